/*
 * Holds where a window stands, either in a folder or in a search, with the folders it opened on
 * the way. open() sets the folder, records it as visited and clears the query, and request() gives
 * a search only while no folder is set.
 */
#include "window/browser_model.h"

#include <algorithm>

namespace pw::window {

FileSelection FileSelection::of(const std::optional<std::string>& id) {
  FileSelection s;
  if (id) {
    s.ids.insert(*id);
    s.primary = id;
    s.anchor = id;
  }
  return s;
}

BrowserModel BrowserModel::at(std::string home) {
  BrowserModel model;
  model.home = std::move(home);
  model.open(model.home);
  return model;
}

namespace {

// Compares whole path components: "/home/ab" is not within "/home/a", because the character after
// the root must be a slash. The root "/" ends in that slash itself and needs its own case.
bool within(const std::string& path, const std::string& root) {
  if (path == root) return true;
  if (root == "/") return !path.empty() && path[0] == '/';
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

}  // namespace

// An empty list of roots permits every path.
bool BrowserModel::permits(const std::string& path) const {
  if (navigationRoots.empty()) return true;
  return std::any_of(navigationRoots.begin(), navigationRoots.end(),
                     [&](const std::string& root) { return within(path, root); });
}

std::string BrowserModel::searchOrigin() const {
  if (directory) return *directory;
  if (!visited.empty()) return visited.back();
  return home;
}

std::string BrowserModel::scopeTitle() const {
  if (!directory) return "这台电脑";
  if (*directory == home) return "个人主目录";
  if (*directory == "/") return "/";
  auto slash = directory->find_last_of('/');
  return slash == std::string::npos ? *directory : directory->substr(slash + 1);
}

std::optional<LocalRequest> BrowserModel::request() const {
  if (directory) return std::nullopt;
  // Also true for an empty query, so neither blanks nor nothing start a search.
  if (std::all_of(query.begin(), query.end(), [](unsigned char c) { return std::isspace(c); })) {
    return std::nullopt;
  }
  LocalRequest r;
  r.options.query = query;
  r.options.sort = bindings::SortField::Name;
  r.options.offset = 0;
  r.options.limit = pageSize;
  return r;
}

void BrowserModel::open(const std::string& folder) {
  directory = folder;
  visited.push_back(folder);
  query.clear();
  page = 0;
}

}  // namespace pw::window
