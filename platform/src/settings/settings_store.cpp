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

// The values of a settings file, and the keys of those that could not be
// read (of no known form, or with damaged base64).
struct Loaded {
  std::map<std::string, SettingValue> values;
  std::vector<std::string> unreadable;
};

// The settings file at `path` (its bytes in `text`): missing when there is no
// file, damaged when it is not a JSON object.
std::expected<Loaded, Damage> load(const std::string& path, std::string& text) {
  auto bytes = readWholeFile(path);
  if (!bytes)
    return std::unexpected(bytes.error() == foundationError(FileError::fileNoSuchFile)
                               ? Damage::missing
                               : Damage::unreadable);
  text.assign(bytes->begin(), bytes->end());
  Json root = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!root.is_object()) return std::unexpected(Damage::damaged);
  Loaded loaded;
  for (const auto& [key, j] : root.items()) {
    if (auto v = decode(j)) {
      loaded.values.emplace(key, std::move(*v));
    } else {
      loaded.unreadable.push_back(key);
    }
  }
  return loaded;
}

std::string encodeAll(const std::map<std::string, SettingValue>& values) {
  Json root = Json::object();
  for (const auto& [key, value] : values) root[key] = encode(value);
  return root.dump(2) + "\n";
}

// What keeps every write of the settings file at `path` from succeeding,
// as far as can be seen without writing: a folder at its path, or a folder
// of it that cannot be written (a missing one is made when first written).
std::optional<Error> blockedWrite(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return fileError(EISDIR, FileAccess::write);
  const std::string folder = parentOf(path);
  if (::stat(folder.c_str(), &st) != 0)
    return errno == ENOENT ? std::nullopt : std::optional(fileError(errno, FileAccess::write));
  if (!S_ISDIR(st.st_mode)) return fileError(ENOTDIR, FileAccess::write);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return fileError(errno, FileAccess::write);
  return std::nullopt;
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
  for (const std::string& file : {path_, backup})
    if (auto swept = removeLeftoverTemporaries(file); !swept)
      std::fprintf(stderr, "settings: cannot look for leftover temporaries of %s: %s\n",
                   file.c_str(), swept.error().description.c_str());
  writeError_ = blockedWrite(path_);
  if (writeError_)
    std::fprintf(stderr, "settings: %s cannot be written: %s\n", path_.c_str(),
                 writeError_->description.c_str());
  std::string text;
  auto main = load(path_, text);
  if (main && !main->unreadable.empty()) {
    // A value that cannot be read comes from the backup where it is whole
    // there; the file is kept, whole, in a copy of its own before any write
    // leaves the others out.
    values_ = std::move(main->values);
    std::string saved;
    size_t recovered = 0;
    if (auto previous = load(backup, saved)) {
      for (const auto& key : main->unreadable) {
        auto found = previous->values.find(key);
        if (found == previous->values.end()) continue;
        values_.insert(*found);
        ++recovered;
      }
    }
    auto aside = keepCopy(path_, text);
    Result<void> written;
    if (aside) store(values_, written);
    std::fprintf(
        stderr, "settings: %zu value(s) of %s cannot be read, %zu of them taken from %s; %s%s\n",
        main->unreadable.size(), path_.c_str(), recovered, backup.c_str(),
        aside ? "the file is kept as " : "the file is left as it is", aside ? aside->c_str() : "");
    return;
  }
  if (main) {
    values_ = std::move(main->values);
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
    values_ = std::move(previous->values);
    std::optional<std::string> aside;
    if (main.error() == Damage::damaged) aside = keepCopy(path_, text);
    // A backup with values that cannot be read is kept too, and both files
    // are then written without them.
    std::string restored = saved;
    std::optional<std::string> backupAside;
    if (!previous->unreadable.empty()) {
      backupAside = keepCopy(backup, saved);
      if (backupAside) {
        restored = encodeAll(values_);
        (void)replaceFile(backup, pw::as_bytes(restored), 0600);
      }
    }
    // The file is rewritten from the backup only once its bytes are kept: an
    // unreadable file, or one whose copy failed, stays as it is until the
    // next change replaces it.
    const bool rewritten = aside && replaceFile(path_, pw::as_bytes(restored), 0600).has_value();
    std::fprintf(stderr, "settings: %s is %s%s%s; settings restored from %s%s%s%s\n", path_.c_str(),
                 main.error() == Damage::damaged ? "damaged" : "unreadable",
                 aside ? "; kept as " : "", aside ? aside->c_str() : "", backup.c_str(),
                 backupAside ? ", whose unreadable values are kept in " : "",
                 backupAside ? backupAside->c_str() : "",
                 rewritten ? "" : " (the file itself is left as it is)");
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
  Result<void> written;
  bool errorChanged = false;
  {
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    if (found != values_.end() && found->second == value) return {};
    auto next = values_;
    next[key] = std::move(value);
    errorChanged = store(next, written);
    if (written) values_ = std::move(next);
  }
  if (errorChanged) emit writeErrorChanged();
  if (!written) return written;
  emit changed(QString::fromStdString(key));
  return {};
}

Result<void> SettingsStore::remove(const std::string& key) {
  Result<void> written;
  bool errorChanged = false;
  {
    std::lock_guard lock(mutex_);
    if (!values_.contains(key)) return {};
    auto next = values_;
    next.erase(key);
    errorChanged = store(next, written);
    if (written) values_ = std::move(next);
  }
  if (errorChanged) emit writeErrorChanged();
  if (!written) return written;
  emit changed(QString::fromStdString(key));
  return {};
}

std::optional<Error> SettingsStore::writeError() const {
  std::lock_guard lock(mutex_);
  return writeError_;
}

bool SettingsStore::store(const std::map<std::string, SettingValue>& values,
                          Result<void>& written) {
  written = write(values);
  std::optional<Error> now;
  if (!written) now = written.error();
  if (now == writeError_) return false;
  writeError_ = std::move(now);
  return true;
}

Result<void> SettingsStore::write(const std::map<std::string, SettingValue>& values) const {
  if (path_.empty()) return {};
  const std::string text = encodeAll(values);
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
