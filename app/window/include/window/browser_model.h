// The part of a window's browser model that the window itself drives: where
// it is (a browsed folder or a search), the query, the rows and the search
// request derived from them. The full model, with scopes, history and the
// sources a search covers, replaces this when it lands; the window reads only
// these members of it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bridge/bindings.h"
#include "browser/browser_file.h"

namespace pw::window {

using browser::BrowserFile;

// The search a window's model asks for: the core's options and the sources
// they go to. Equal requests share one search.
struct LocalRequest {
  std::vector<std::string> sources;
  bool online = false;
  bindings::SearchOptions options{};
  friend bool operator==(const LocalRequest&, const LocalRequest&) = default;
};

// The selected rows: ids, the focused (primary) row and the anchor of ranges.
struct FileSelection {
  std::set<std::string> ids;
  std::optional<std::string> primary;
  std::optional<std::string> anchor;

  // A selection of the one row `id`, or an empty one.
  static FileSelection of(const std::optional<std::string>& id);
  friend bool operator==(const FileSelection&, const FileSelection&) = default;
};

struct BrowserModel {
  static constexpr uint32_t pageSize = 200;

  std::string home;                      // the user's home folder
  std::optional<std::string> directory;  // the browsed folder; none while searching
  std::string query;
  int page = 0;
  uint64_t total = 0;                        // hits of the whole search
  std::vector<BrowserFile> rows;             // loaded search rows
  std::vector<BrowserFile> directoryRows;    // rows of the browsed folder
  std::vector<std::string> navigationRoots;  // empty: every folder is permitted
  std::vector<std::string> visited;          // folders shown, oldest first
  std::set<std::string> starred;
  bool onlineOnly = false;
  std::map<std::string, sources::Device> searchDevices;  // source id -> its device

  // A model at the home folder.
  static BrowserModel at(std::string home);

  // The folder rows while a folder is browsed, else the search rows.
  const std::vector<BrowserFile>& results() const { return directory ? directoryRows : rows; }
  // True without roots, else when `path` is a root or lies below one.
  bool permits(const std::string& path) const;
  // Where a new tab or search starts: the browsed folder, else the latest
  // folder visited, else home.
  std::string searchOrigin() const;
  // The title of the window's tab: the folder's name ("个人主目录" for home,
  // "/" for the root); "这台电脑" while searching.
  std::string scopeTitle() const;
  // None while a folder is browsed or the query is blank; else offset 0,
  // limit pageSize, sorted by name.
  std::optional<LocalRequest> request() const;
  // Shows `folder` (remembered as visited) and clears the query.
  void open(const std::string& folder);
};

}  // namespace pw::window
