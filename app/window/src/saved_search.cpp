#include "window/saved_search.h"

#include <QUrl>
#include <nlohmann/json.hpp>

#include "browser/browser_file.h"
#include "sources/device.h"

namespace pw::window {

using browser::Scope;
using nlohmann::json;

namespace {

// Nothing left once white space and line breaks are trimmed.
bool blank(const std::string& text) {
  return browser::expression(browser::SearchMode::name, text).empty();
}

json toJson(const SavedSearch& s) {
  json o = {{"query", s.query},
            {"mode", browser::rawValue(s.mode)},
            {"all", s.all},
            {"online", s.online}};
  if (s.within) o["within"] = *s.within;
  if (s.deviceID) o["deviceID"] = sources::idText(*s.deviceID);
  if (s.nasDirectory) o["nasDirectory"] = *s.nasDirectory;
  if (s.category) o["category"] = *s.category;
  if (s.recent) o["recent"] = *s.recent;
  if (s.starred) o["starred"] = *s.starred;
  if (s.relevance) o["relevance"] = *s.relevance;
  return o;
}

// The value of an optional key: absent for a missing key or null; false when
// present with another type than `check` accepts.
template <typename T>
bool optionalField(const json& o, const char* key, bool (json::*check)() const,
                   std::optional<T>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!((*it).*check)()) return false;
  out = it->get<T>();
  return true;
}

std::optional<SavedSearch> fromJson(const json& o) {
  if (!o.is_object()) return std::nullopt;
  auto query = o.find("query");
  auto mode = o.find("mode");
  auto all = o.find("all");
  auto online = o.find("online");
  if (query == o.end() || !query->is_string() || mode == o.end() || !mode->is_string() ||
      all == o.end() || !all->is_boolean() || online == o.end() || !online->is_boolean()) {
    return std::nullopt;
  }
  SavedSearch s;
  s.query = query->get<std::string>();
  auto parsed = browser::searchModeFrom(mode->get<std::string>());
  if (!parsed) return std::nullopt;
  s.mode = *parsed;
  s.all = all->get<bool>();
  s.online = online->get<bool>();
  std::optional<std::string> device;
  if (!optionalField(o, "within", &json::is_string, s.within) ||
      !optionalField(o, "deviceID", &json::is_string, device) ||
      !optionalField(o, "nasDirectory", &json::is_string, s.nasDirectory) ||
      !optionalField(o, "category", &json::is_string, s.category) ||
      !optionalField(o, "recent", &json::is_boolean, s.recent) ||
      !optionalField(o, "starred", &json::is_boolean, s.starred) ||
      !optionalField(o, "relevance", &json::is_boolean, s.relevance)) {
    return std::nullopt;
  }
  if (s.within && !SavedSearch::folderOf(*s.within)) return std::nullopt;
  if (device) {
    QUuid id = QUuid::fromString(QString::fromStdString(*device));
    if (id.isNull()) return std::nullopt;
    s.deviceID = id;
  }
  return s;
}

}  // namespace

std::string SavedSearch::folderURL(const std::string& folder) {
  std::string path = folder.ends_with('/') ? folder : folder + "/";
  return QUrl::fromLocalFile(QString::fromStdString(path))
      .toString(QUrl::FullyEncoded)
      .toStdString();
}

std::optional<std::string> SavedSearch::folderOf(const std::string& url) {
  QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
  if (!parsed.isValid() || !parsed.isLocalFile()) return std::nullopt;
  std::string path = parsed.toLocalFile().toStdString();
  if (path.empty() || path.front() != '/') return std::nullopt;
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  return path;
}

SavedSearch SavedSearch::of(const browser::Browser& browser) {
  SavedSearch s;
  s.query = browser.query;
  s.mode = browser.searchMode;
  s.online = browser.onlineOnly;
  if (browser.relevance) s.relevance = true;
  const Scope& scope = browser.scope;
  s.all = scope.is<Scope::All>();
  if (const auto* within = scope.as<Scope::WithinFolder>()) {
    s.within = folderURL(within->path);
  } else if (const auto* device = scope.as<Scope::OnDevice>()) {
    s.deviceID = device->device.sourceID;
  } else if (const auto* kind = scope.as<Scope::OfKind>()) {
    s.category = browser::displayName(kind->kind);
  } else if (const auto* remote = scope.as<Scope::Remote>()) {
    s.deviceID = remote->device.sourceID;
    s.nasDirectory = remote->path;
  } else if (scope.is<Scope::Recent>()) {
    s.recent = true;
  } else if (scope.is<Scope::Starred>()) {
    s.starred = true;
  }
  return s;
}

std::optional<Scope> SavedSearch::scope(const browser::SourceRegistry& registry) const {
  if (!deviceID) {
    if (category) {
      for (browser::FileKind kind : browser::kAllKinds) {
        if (*category == browser::displayName(kind)) return Scope::kind(kind);
      }
      return std::nullopt;
    }
    if (recent.value_or(false)) return Scope::recent();
    if (starred.value_or(false)) return Scope::starred();
    if (within) {
      auto folder = folderOf(*within);
      return folder ? std::optional<Scope>(Scope::withinFolder(*folder)) : std::nullopt;
    }
    return all ? Scope::all() : Scope::mac();
  }
  std::optional<sources::Device> device;
  for (const auto& folder : registry.folders()) {
    if (folder.id == *deviceID) {
      device = folder.device();
      break;
    }
  }
  if (!device) {
    for (const auto& share : registry.shares()) {
      if (share.id == *deviceID) {
        device = browser::shareDevice(share);
        break;
      }
    }
  }
  if (!device) return std::nullopt;
  if (nasDirectory && device->nas) return Scope::remote(*device, *nasDirectory);
  return Scope::device(*device);
}

std::vector<SavedSearch> SavedSearch::read(const platform::Bytes& bytes) {
  json parsed = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (!parsed.is_array()) return {};
  std::vector<SavedSearch> list;
  for (const json& item : parsed) {
    auto entry = fromJson(item);
    if (!entry) return {};
    list.push_back(std::move(*entry));
  }
  return list;
}

platform::Bytes SavedSearch::encode(const std::vector<SavedSearch>& list) {
  json array = json::array();
  for (const auto& entry : list) array.push_back(toJson(entry));
  // Invalid UTF-8 in a query is replaced rather than failing the whole list.
  std::string text = array.dump(-1, ' ', false, json::error_handler_t::replace);
  return platform::Bytes(text.begin(), text.end());
}

platform::Bytes SavedSearch::inserting(const platform::Bytes& bytes) const {
  if (blank(query)) return bytes;
  std::vector<SavedSearch> list{*this};
  for (auto& entry : read(bytes)) {
    if (list.size() == kLimit) break;
    if (entry != *this) list.push_back(std::move(entry));
  }
  return encode(list);
}

platform::Bytes SavedSearch::removing(const platform::Bytes& bytes) const {
  std::vector<SavedSearch> kept;
  for (auto& entry : read(bytes)) {
    if (entry != *this) kept.push_back(std::move(entry));
  }
  return encode(kept);
}

}  // namespace pw::window
