/*
 * Keeps where a window is (scope, query, page), its back and forward history, and works out from
 * the scope which rows, folders, shares and catalogues apply. navigate() and travel() move between
 * visits; they leave the rows alone, which the row setters replace separately. A search narrows in
 * steps: searchFolders() filters the registry's locations, selectedNAS() its shares, and
 * selectedSources() combines both into open catalogues. Locations, catalogues and favourites are
 * read from the registry on each call, so nothing here needs refreshing when they change.
 */
#include "browser/browser.h"

#include <algorithm>
#include <functional>

#include "platform/paths.h"

namespace pw::browser {
namespace {

using sources::idText;
using sources::StorageKind;

// `path` without trailing slashes ("/" stays).
std::string folderPath(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // An empty path becomes the root, so callers always get a non-empty one: "/home/a//" gives
  // "/home/a" and "" gives "/".
  return p.empty() ? "/" : p;
}

// Expects a path without a trailing slash, as folderPath() leaves it; "/a/" would give an empty
// name.
std::string lastComponent(const std::string& path) {
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  // "/usr" has its only slash at 0 and yields "/", as does text with no slash. Repeated calls
  // therefore always reach "/", which ends the loop in ancestors().
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// Whether a search scope takes the saved folder.
bool accepts(const Scope& scope, const SavedFolder& folder) {
  auto isMac = [&] { return folder.location == StorageKind::mac; };
  if (const auto* within = scope.as<Scope::WithinFolder>()) {
    // Every absolute path lies below "/", so a prefix test would also take other volumes; the root
    // stands for the computer's own folders instead.
    if (within->path == "/") return isMac();
    // Matches in both directions: a location that contains the folder, or one lying inside it. The
    // added slash keeps "/home/ab" out of a search in "/home/a".
    return folder.contains(within->path) || folder.path.starts_with(within->path + "/");
  }
  if (scope.is<Scope::Mac>()) return isMac();
  if (const auto* on = scope.as<Scope::OnDevice>()) {
    return on->device.sourceID && folder.id == *on->device.sourceID;
  }
  // What is left takes every folder, except a remote scope, which is served by shares alone.
  return !scope.is<Scope::Remote>();
}

}  // namespace

// --- Scope -------------------------------------------------------------------

Scope Scope::withinFolder(const std::string& path) { return {WithinFolder{folderPath(path)}}; }
// Trimming on entry makes "/a/" and "/a" equal scopes, so navigate() records no second visit for
// the same folder.
Scope Scope::directory(const std::string& path) { return {Directory{folderPath(path)}}; }

// One overload per kind of scope: a new kind needs its own here before std::visit compiles.
std::string Scope::title() const {
  struct Title {
    std::string operator()(const Mac&) const { return "这台电脑"; }
    std::string operator()(const WithinFolder& s) const { return lastComponent(s.path); }
    std::string operator()(const All&) const { return "所有设备"; }
    std::string operator()(const Recent&) const { return "最近 7 天"; }
    std::string operator()(const Starred&) const { return "我的收藏"; }
    std::string operator()(const OnDevice& s) const { return s.device.rawValue; }
    std::string operator()(const OfKind& s) const { return displayName(s.kind); }
    std::string operator()(const Directory& s) const { return lastComponent(s.path); }
    std::string operator()(const Remote& s) const { return s.device.rawValue + " / " + s.path; }
  };
  return std::visit(Title{}, value);
}

std::optional<std::string> Scope::within() const {
  if (const auto* s = as<WithinFolder>()) return s->path;
  return std::nullopt;
}

// An empty string means the top of a share, while none means the scope is not on a NAS; callers
// must keep the two apart.
std::optional<std::string> Scope::nasDirectory() const {
  if (const auto* s = as<OnDevice>(); s && s->device.nas) return std::string();
  if (const auto* s = as<Remote>()) return s->path;
  return std::nullopt;
}

size_t ScopeHash::operator()(const Scope& scope) const {
  // Starting from the kind's index separates a folder search from a plain directory of the same
  // path. Kinds without data hash to the index alone.
  size_t h = scope.value.index();
  auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Scope::WithinFolder> ||
                      std::is_same_v<S, Scope::Directory>) {
          mix(std::hash<std::string>{}(s.path));
        } else if constexpr (std::is_same_v<S, Scope::OnDevice>) {
          mix(sources::DeviceHash{}(s.device));
        } else if constexpr (std::is_same_v<S, Scope::OfKind>) {
          mix(static_cast<size_t>(s.kind));
        } else if constexpr (std::is_same_v<S, Scope::Remote>) {
          mix(sources::DeviceHash{}(s.device));
          mix(std::hash<std::string>{}(s.path));
        }
      },
      scope.value);
  return h;
}

// Presents a share as a device. Its id goes into sourceID, which selectedNAS() compares later, and
// `nas` is what makes nasDirectory() recognise it. An unmapped share named "media" gets the root
// "/media".
Device shareDevice(const NASLocation& share) {
  Device device;
  device.rawValue = share.name;
  device.kind = StorageKind::network;
  device.root = share.mapping ? *share.mapping : "/" + share.name;
  device.sourceID = share.id;
  device.nas = share;
  return device;
}

// --- Browser -----------------------------------------------------------------

Browser::Browser(SourceRegistry& storage) : scope(Scope::directory(home())), storage_(&storage) {}

std::string Browser::resolveHome(const std::string& home) {
  // When the path cannot be resolved, it is used as given rather than failing.
  return folderPath(platform::canonicalPath(home).value_or(home));
}

const std::string& Browser::home() {
  // Resolved once, on the first call; a home directory changed later is not noticed by this
  // process.
  static const std::string value = resolveHome(platform::homeDirectory());
  return value;
}

std::optional<std::string> Browser::directory() const {
  if (const auto* s = scope.as<Scope::Directory>()) return s->path;
  return std::nullopt;
}

// The path from the outermost folder down to the current one. The walk stops at a navigation root:
// "/usr/local/lib" gives "/", "/usr", "/usr/local" and itself, but only the last two when
// "/usr/local" is a root.
std::vector<std::string> Browser::ancestors() const {
  auto folder = directory();
  if (!folder) return {};
  std::vector<std::string> chain{*folder};
  while (chain.back() != "/") {
    const std::string& last = chain.back();
    if (std::find(navigationRoots.begin(), navigationRoots.end(), last) != navigationRoots.end()) {
      break;
    }
    // `last` points into `chain` and may dangle once the vector grows. The parent is computed
    // before that, and `last` is not used afterwards.
    chain.push_back(parentOf(last));
  }
  return {chain.rbegin(), chain.rend()};
}

void Browser::navigate(Scope to, const std::optional<std::string>& selection,
                       std::string newQuery) {
  // Going to the same scope with the same query adds no visit and keeps the forward history, but
  // still returns to the first page.
  if (to != scope || newQuery != query) {
    past.push_back(Visit{scope, query, page, selection});
    future.clear();
  }
  scope = std::move(to);
  query = std::move(newQuery);
  page = 0;
}

// Moves one visit between the two stacks. The visit is returned so that the caller can restore its
// selection, which is not stored here; none means there was nowhere to go and nothing changed.
std::optional<Visit> Browser::travel(bool back, const std::optional<std::string>& selection) {
  auto& from = back ? past : future;
  auto& to = back ? future : past;
  if (from.empty()) return std::nullopt;
  Visit visit = std::move(from.back());
  from.pop_back();
  // The current place must be saved before the next lines overwrite it, or the opposite direction
  // could not return to it.
  to.push_back(Visit{scope, query, page, selection});
  scope = visit.scope;
  query = visit.query;
  page = visit.page;
  return visit;
}

bool Browser::permits(const std::string& path) const {
  if (navigationRoots.empty()) return true;
  // Links and ".." are resolved first, so the comparison is made on the real location; a path that
  // cannot be resolved is refused when roots are set.
  auto resolved = platform::canonicalPath(path);
  if (!resolved) return false;
  for (const auto& root : navigationRoots) {
    // The root "/" already ends in a slash; adding another would give "//", which no resolved path
    // starts with. The roots are compared as they stand, so they must be canonical.
    if (*resolved == root || resolved->starts_with(root == "/" ? root : root + "/")) return true;
  }
  return false;
}

// Where a search starts from: the current directory, else the most recently visited one in the
// back history, else home.
std::string Browser::searchOrigin() const {
  if (auto folder = directory()) return *folder;
  for (auto it = past.rbegin(); it != past.rend(); ++it) {
    if (const auto* s = it->scope.as<Scope::Directory>()) return s->path;
  }
  return home();
}

void Browser::setRows(std::vector<BrowserFile> rows) {
  rows_ = std::move(rows);
  // All three row setters raise this one counter, even when the new rows equal the old, so a
  // changed value means that rows were replaced, not that they differ.
  ++rowRevision_;
}

void Browser::setColumnRows(std::optional<std::vector<BrowserFile>> rows) {
  columnRows_ = std::move(rows);
  ++rowRevision_;
}

void Browser::setDirectoryRows(std::vector<BrowserFile> rows) {
  directoryRows_ = std::move(rows);
  ++rowRevision_;
}

// A directory scope always shows its own rows. Otherwise column rows win once set, even when the
// list is empty; only none falls back to the search rows. The reference points at a member that
// the setters replace.
const std::vector<BrowserFile>& Browser::results() const {
  if (directory()) return directoryRows_;
  return columnRows_ ? *columnRows_ : rows_;
}

// Directories and searches keep separate orders, so sorting one leaves the other as it was.
const std::vector<SortDescriptor>& Browser::sortOrder() const {
  return directory() ? directoryOrder_ : searchOrder_;
}

void Browser::setSortOrder(std::vector<SortDescriptor> order) {
  (directory() ? directoryOrder_ : searchOrder_) = std::move(order);
}

std::vector<SavedFolder> Browser::searchFolders() const {
  std::vector<SavedFolder> kept;
  for (const auto& folder : storage_->folders()) {
    if (!storage_->excludes(folder.path) && accepts(scope, folder)) kept.push_back(folder);
  }
  return kept;
}

std::vector<NASLocation> Browser::selectedNAS() const {
  // A window limited to navigation roots searches no shares at all.
  if (!navigationRoots.empty()) return {};
  const auto& shares = storage_->shares();
  // These scopes take the whole share list; a kind is not compared here. The remaining scopes
  // without a device get none.
  if (scope.is<Scope::All>() || scope.is<Scope::Recent>() || scope.is<Scope::OfKind>()) {
    return shares;
  }
  const Device* device = nullptr;
  if (const auto* on = scope.as<Scope::OnDevice>()) device = &on->device;
  if (const auto* remote = scope.as<Scope::Remote>()) device = &remote->device;
  std::vector<NASLocation> kept;
  if (!device || !device->sourceID) return kept;
  for (const auto& share : shares) {
    if (share.id == *device->sourceID) kept.push_back(share);
  }
  return kept;
}

std::vector<std::shared_ptr<const LocalSource>> Browser::selectedSources() const {
  const auto shares = selectedNAS();
  std::vector<std::shared_ptr<const LocalSource>> kept;
  for (const auto& folder : searchFolders()) {
    bool viaShare = std::any_of(shares.begin(), shares.end(), [&](const auto& share) {
      // A location that is the mount point of a selected share is left out, since the share
      // already covers it and its files would otherwise be found twice.
      return share.mapping && *share.mapping == folder.path;
    });
    if (viaShare) continue;
    auto source = storage_->source(folder.id);
    if (!source) continue;
    // A catalogue without access can still be searched offline, unless the window asks for online
    // sources only.
    if (onlineOnly && !source->access()) continue;
    kept.push_back(std::move(source));
  }
  return kept;
}

std::map<std::string, Device> Browser::searchDevices() const {
  std::map<std::string, Device> devices;
  for (const auto& source : selectedSources())
    devices[idText(source->saved().id)] = source->device();
  // Shares are written last, so a share replaces a local source that has the same id.
  for (const auto& share : selectedNAS()) devices[idText(share.id)] = shareDevice(share);
  return devices;
}

// Looks at all saved locations whatever the scope, but only at the shares the scope selects. A
// location with no open catalogue counts as offline, so its device comes from the saved folder.
std::unordered_set<Device, sources::DeviceHash> Browser::offline() const {
  std::unordered_set<Device, sources::DeviceHash> devices;
  for (const auto& folder : storage_->folders()) {
    auto source = storage_->source(folder.id);
    if (!source || !source->access()) devices.insert(folder.device());
  }
  for (const auto& share : selectedNAS()) {
    if (cachedShares.contains(idText(share.id))) devices.insert(shareDevice(share));
  }
  return devices;
}

const std::set<std::string>& Browser::starred() const { return storage_->starred(); }

platform::Result<void> Browser::toggleStar(const BrowserFile& file) {
  std::set<std::string> starred = storage_->starred();
  // erase() returns 0 when the id was not there, which is the case for adding it.
  if (!starred.erase(file.id)) starred.insert(file.id);
  // The registry takes its own copy; the local set is still needed below to pick out what is
  // saved.
  storage_->setStarred(starred);

  if (!file.device.sourceID) return {};
  auto source = storage_->source(*file.device.sourceID);
  if (!source) return {};
  // Favourites are saved per location, so only ids of this file's location are written. The slash
  // ends the id, leaving a plain prefix match exact. The stored list is replaced as a whole, and
  // is empty once the last star is removed.
  const std::string prefix = idText(*file.device.sourceID) + "/";
  std::vector<std::string> own;
  for (const auto& id : starred) {
    if (id.starts_with(prefix)) own.push_back(id);
  }
  return storage_->settings().set(source->saved().favoritesKey(), std::move(own));
}

}  // namespace pw::browser
