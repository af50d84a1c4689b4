#include "platform/settings_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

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

template <typename T>
std::optional<T> as(std::optional<SettingValue> v) {
  if (v && std::holds_alternative<T>(*v)) return std::get<T>(std::move(*v));
  return std::nullopt;
}

}  // namespace

SettingsStore::SettingsStore(std::string path, QObject* parent)
    : QObject(parent), path_(std::move(path)) {
  if (path_.empty()) return;
  std::ifstream in(path_, std::ios::binary);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  Json root = Json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (!root.is_object()) {
    // Keep the damaged file for the user rather than overwrite it.
    std::string aside = path_ + ".damaged";
    std::rename(path_.c_str(), aside.c_str());
    std::fprintf(stderr, "settings: %s is damaged; moved aside to %s\n", path_.c_str(),
                 aside.c_str());
    return;
  }
  for (const auto& [key, j] : root.items()) {
    if (auto v = decode(j)) values_.emplace(key, std::move(*v));
  }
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

  if (auto made = makeFolders(parentOf(path_), 0700); !made) return made;
  return replaceFile(path_, pw::as_bytes(text), 0600);
}

}  // namespace pw::platform
