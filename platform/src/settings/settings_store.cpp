#include "platform/settings_store.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <QByteArray>
#include <cerrno>
#include <cstdio>
#include <expected>
#include <nlohmann/json.hpp>

#include "base/byte_io.h"
#include "base/utf8.h"
#include "platform/file_io.h"
#include "platform/paths.h"

namespace pw::platform {

namespace {

using Json = nlohmann::json;

std::string toBase64(const void* data, size_t size) {
  return QByteArray(static_cast<const char*>(data), static_cast<qsizetype>(size))
      .toBase64()
      .toStdString();
}

std::optional<std::string> fromBase64(const Json& text) {
  if (!text.is_string()) return std::nullopt;
  const auto& s = text.get_ref<const std::string&>();
  auto decoded = QByteArray::fromBase64Encoding(QByteArray(s.data(), qsizetype(s.size())),
                                                QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  return decoded.decoded.toStdString();
}

Json encodeString(const std::string& s) {
  if (is_utf8(s)) return s;
  return Json{{"s", toBase64(s.data(), s.size())}};
}

std::optional<std::string> decodeString(const Json& j) {
  if (j.is_string()) return j.get<std::string>();
  if (j.is_object() && j.size() == 1 && j.contains("s")) return fromBase64(j["s"]);
  return std::nullopt;
}

Json encode(const SettingValue& value) {
  return std::visit(
      [](const auto& v) -> Json {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          return encodeString(v);
        } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
          Json list = Json::array();
          for (const auto& s : v) list.push_back(encodeString(s));
          return list;
        } else if constexpr (std::is_same_v<V, Bytes>) {
          return Json{{"b", toBase64(v.data(), v.size())}};
        } else {
          return v;
        }
      },
      value);
}

std::optional<SettingValue> decode(const Json& j) {
  if (j.is_boolean()) return j.get<bool>();
  if (j.is_number_integer()) {
    if (j.is_number_unsigned() && j.get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
    return j.get<int64_t>();
  }
  if (j.is_array()) {
    std::vector<std::string> list;
    for (const auto& item : j) {
      auto s = decodeString(item);
      if (!s) return std::nullopt;
      list.push_back(std::move(*s));
    }
    return list;
  }
  if (j.is_object() && j.size() == 1 && j.contains("b")) {
    auto raw = fromBase64(j["b"]);
    if (!raw) return std::nullopt;
    return Bytes(raw->begin(), raw->end());
  }
  if (auto s = decodeString(j)) return *s;
  return std::nullopt;
}

std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

enum class Damage { missing, damaged, unreadable };

// The values of the settings file at `path` (its bytes in `text`): missing
// when there is no file, damaged when it is not a JSON object.
std::expected<std::map<std::string, SettingValue>, Damage> load(const std::string& path,
                                                                std::string& text) {
  auto bytes = readWholeFile(path);
  if (!bytes)
    return std::unexpected(bytes.error() == foundationError(FileError::fileNoSuchFile)
                               ? Damage::missing
                               : Damage::unreadable);
  text.assign(bytes->begin(), bytes->end());
  Json root = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!root.is_object()) return std::unexpected(Damage::damaged);
  std::map<std::string, SettingValue> values;
  for (const auto& [key, j] : root.items()) {
    if (auto v = decode(j)) values.emplace(key, std::move(*v));
  }
  return values;
}

std::string backupOf(const std::string& path) { return path + ".bak"; }

// "20240305T101112Z": now, in UTC.
std::string utcNow() {
  time_t now = ::time(nullptr);
  struct tm utc {};
  ::gmtime_r(&now, &utc);
  char text[32];
  ::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

// The names a damaged copy of `path` may take: `path` + ".damaged-<UTC
// time>", then with "-2", "-3"... when one is taken.
std::string damagedName(const std::string& path, const std::string& time, int n) {
  return path + ".damaged-" + time + (n > 1 ? "-" + std::to_string(n) : "");
}

void syncFolderOf(const std::string& path) {
  int dir = ::open(parentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  ::fsync(dir);
  ::close(dir);
}

// Writes `text` to a new damaged-copy name beside `path`; never replaces a file.
std::optional<std::string> keepCopy(const std::string& path, const std::string& text) {
  const std::string time = utcNow();
  for (int n = 1; n < 1000; ++n) {
    std::string name = damagedName(path, time, n);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    bool ok = true;
    for (size_t done = 0; ok && done < text.size();) {
      ssize_t w = ::write(fd, text.data() + done, text.size() - done);
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      if (ok) done += static_cast<size_t>(w);
    }
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
      ::unlink(name.c_str());
      return std::nullopt;
    }
    syncFolderOf(name);
    return name;
  }
  return std::nullopt;
}

// Renames `path` to a new damaged-copy name; never over another file.
std::optional<std::string> moveAside(const std::string& path) {
  const std::string time = utcNow();
  for (int n = 1; n < 1000; ++n) {
    std::string name = damagedName(path, time, n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
      syncFolderOf(name);
      return name;
    }
    if (errno == EEXIST) continue;
    // A file system that cannot rename exclusively: a hard link cannot replace either.
    if (errno != EINVAL || ::link(path.c_str(), name.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    ::unlink(path.c_str());
    syncFolderOf(name);
    return name;
  }
  return std::nullopt;
}

template <typename T>
std::optional<T> as(std::optional<SettingValue> v) {
  if (v && std::holds_alternative<T>(*v)) return std::get<T>(std::move(*v));
  return std::nullopt;
}

}  // namespace

SettingsStore::SettingsStore(std::string path, QObject* parent)
    : QObject(parent), path_(std::move(path)) {
  if (path_.empty()) return;
  const std::string backup = backupOf(path_);
  std::string text;
  auto main = load(path_, text);
  if (main) {
    values_ = std::move(*main);
    // The backup is the last file read or written whole.
    std::string kept;
    if (!load(backup, kept) || kept != text)
      if (auto copied = replaceFile(backup, pw::as_bytes(text), 0600); !copied)
        std::fprintf(stderr, "settings: cannot write the backup %s: %s\n", backup.c_str(),
                     copied.error().description.c_str());
    return;
  }
  if (main.error() == Damage::missing) return;

  // A damaged file is kept for the user under a name of its own, never
  // written over, and the settings come from the backup.
  std::string saved;
  auto previous = load(backup, saved);
  if (previous) {
    values_ = std::move(*previous);
    std::optional<std::string> aside;
    if (main.error() == Damage::damaged) aside = keepCopy(path_, text);
    // The file is rewritten from the backup only once its bytes are kept: an
    // unreadable file, or one whose copy failed, stays as it is until the
    // next change replaces it.
    const bool restored = aside && replaceFile(path_, pw::as_bytes(saved), 0600).has_value();
    std::fprintf(stderr, "settings: %s is %s%s%s; settings restored from %s%s\n", path_.c_str(),
                 main.error() == Damage::damaged ? "damaged" : "unreadable",
                 aside ? "; kept as " : "", aside ? aside->c_str() : "", backup.c_str(),
                 restored ? "" : " (the file itself is left as it is)");
    return;
  }
  auto aside = main.error() == Damage::damaged ? moveAside(path_) : std::nullopt;
  auto backupAside =
      previous.error() == Damage::damaged ? moveAside(backup) : std::optional<std::string>();
  const char* backupState = previous.error() == Damage::missing   ? "there is no backup"
                            : previous.error() == Damage::damaged ? "its backup is damaged too"
                                                                  : "its backup is unreadable";
  std::fprintf(stderr, "settings: %s is %s%s%s, and %s%s%s; starting empty\n", path_.c_str(),
               main.error() == Damage::damaged ? "damaged" : "unreadable",
               aside ? "; kept as " : "", aside ? aside->c_str() : "", backupState,
               backupAside ? ", kept as " : "", backupAside ? backupAside->c_str() : "");
}

SettingsStore& SettingsStore::standard() {
  static SettingsStore* store = new SettingsStore(configDirectory() + "/defaults.json");
  return *store;
}

std::optional<SettingValue> SettingsStore::value(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto found = values_.find(key);
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

std::optional<bool> SettingsStore::boolValue(const std::string& key) const {
  return as<bool>(value(key));
}
std::optional<int64_t> SettingsStore::integer(const std::string& key) const {
  return as<int64_t>(value(key));
}
std::optional<std::string> SettingsStore::string(const std::string& key) const {
  return as<std::string>(value(key));
}
std::optional<std::vector<std::string>> SettingsStore::stringList(const std::string& key) const {
  return as<std::vector<std::string>>(value(key));
}
std::optional<Bytes> SettingsStore::bytes(const std::string& key) const {
  return as<Bytes>(value(key));
}

Result<void> SettingsStore::set(const std::string& key, SettingValue value) {
  {
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    if (found != values_.end() && found->second == value) return {};
    auto next = values_;
    next[key] = std::move(value);
    if (auto written = write(next); !written) return written;
    values_ = std::move(next);
  }
  emit changed(QString::fromStdString(key));
  return {};
}

Result<void> SettingsStore::remove(const std::string& key) {
  {
    std::lock_guard lock(mutex_);
    if (!values_.contains(key)) return {};
    auto next = values_;
    next.erase(key);
    if (auto written = write(next); !written) return written;
    values_ = std::move(next);
  }
  emit changed(QString::fromStdString(key));
  return {};
}

Result<void> SettingsStore::write(const std::map<std::string, SettingValue>& values) const {
  if (path_.empty()) return {};
  Json root = Json::object();
  for (const auto& [key, value] : values) root[key] = encode(value);
  std::string text = root.dump(2) + "\n";

  if (auto made = makePrivateFolders(parentOf(path_)); !made) return made;
  if (auto written = replaceFile(path_, pw::as_bytes(text), 0600); !written) return written;
  // The backup follows every replacement; the setting is stored without it.
  const std::string backup = backupOf(path_);
  if (auto copied = replaceFile(backup, pw::as_bytes(text), 0600); !copied)
    std::fprintf(stderr, "settings: cannot write the backup %s: %s\n", backup.c_str(),
                 copied.error().description.c_str());
  return {};
}

}  // namespace pw::platform
