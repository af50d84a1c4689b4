// The model of one browser window: where it is (a folder listing or a search
// scope), its query and history, its rows and sort orders, and what its
// search covers. A plain value owned by the window's state and changed on the
// main thread only; the source registry it reads is shared by every window.
#pragma once

#include <QUuid>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "browser/browser_file.h"
#include "browser/search_request.h"
#include "browser/sort_order.h"
#include "browser/source_registry.h"
#include "sources/local_source.h"
#include "sources/nas_location.h"
#include "sources/saved_folder.h"

namespace pw::browser {

using sources::LocalSource;
using sources::NASLocation;
using sources::SavedFolder;

// What a window shows. Folder paths are absolute, without a trailing "/"
// ("/" for the root); the factories below normalise them so that two scopes
// of one folder compare equal.
struct Scope {
  struct Mac {  // the locations on this computer (saved folders of kind mac)
    friend bool operator==(const Mac&, const Mac&) = default;
  };
  struct WithinFolder {  // a search below one folder
    std::string path;
    friend bool operator==(const WithinFolder&, const WithinFolder&) = default;
  };
  struct All {
    friend bool operator==(const All&, const All&) = default;
  };
  struct Recent {  // changed in the last seven days
    friend bool operator==(const Recent&, const Recent&) = default;
  };
  struct Starred {
    friend bool operator==(const Starred&, const Starred&) = default;
  };
  struct OnDevice {
    Device device;
    friend bool operator==(const OnDevice&, const OnDevice&) = default;
  };
  struct OfKind {
    FileKind kind = FileKind::Document;
    friend bool operator==(const OfKind&, const OfKind&) = default;
  };
  struct Directory {  // a folder listing
    std::string path;
    friend bool operator==(const Directory&, const Directory&) = default;
  };
  struct Remote {  // a folder inside a NAS share; path relative to the share
    Device device;
    std::string path;
    friend bool operator==(const Remote&, const Remote&) = default;
  };

  using Value =
      std::variant<Mac, WithinFolder, All, Recent, Starred, OnDevice, OfKind, Directory, Remote>;
  Value value;

  static Scope mac() { return {Mac{}}; }
  static Scope withinFolder(const std::string& path);
  static Scope all() { return {All{}}; }
  static Scope recent() { return {Recent{}}; }
  static Scope starred() { return {Starred{}}; }
  static Scope device(Device device) { return {OnDevice{std::move(device)}}; }
  static Scope kind(FileKind kind) { return {OfKind{kind}}; }
  static Scope directory(const std::string& path);
  static Scope remote(Device device, std::string path) {
    return {Remote{std::move(device), std::move(path)}};
  }

  template <typename Case>
  bool is() const {
    return std::holds_alternative<Case>(value);
  }
  template <typename Case>
  const Case* as() const {
    return std::get_if<Case>(&value);
  }

  // "这台电脑", the folder's last component, "所有设备", "最近 7 天",
  // "我的收藏", the device's name, the kind's name, or the device's name, " / "
  // and the path of a remote folder.
  std::string title() const;
  // The folder a search below one folder is limited to.
  std::optional<std::string> within() const;
  // The folder inside a NAS share that a search is limited to: "" for a
  // device with a share, the path of a remote folder, none otherwise.
  std::optional<std::string> nasDirectory() const;

  friend bool operator==(const Scope&, const Scope&) = default;
};

struct ScopeHash {
  size_t operator()(const Scope& scope) const;
};

// One entry of the back or forward history.
struct Visit {
  Scope scope;
  std::string query;
  int64_t page = 0;
  std::optional<std::string> selection;  // id of the primary selected row when left
  friend bool operator==(const Visit&, const Visit&) = default;
};

// A hold on access to the folder a window was opened on; the window keeps it
// and never looks inside.
using FolderLease = std::shared_ptr<const void>;

class Browser {
 public:
  // Results asked for per page.
  static constexpr uint32_t pageSize = 200;

  // A window at the home folder, reading `storage`, which must outlive every
  // copy of the model.
  explicit Browser(SourceRegistry& storage);

  // The user's home folder (platform::homeDirectory) with every link
  // resolved, unchanged when that fails; computed once per process.
  static const std::string& home();
  // `home` resolved the same way; for tests.
  static std::string resolveHome(const std::string& home);

  SourceRegistry& storage() const { return *storage_; }

  // --- where the window is -------------------------------------------------
  // The listed folder of a directory scope; none for a search scope.
  std::optional<std::string> directory() const;
  // The breadcrumbs, from the topmost folder (a navigation root or "/") down
  // to the listed folder; empty for a search scope.
  std::vector<std::string> ancestors() const;
  // Records the current scope, query and page with `selection` in the back
  // history when the scope or query changes (the forward history is then
  // dropped); always goes to page 0.
  void navigate(Scope to, const std::optional<std::string>& selection, std::string query = "");
  // One step back or forward: the visit arrived at (its selection is the one
  // to restore), none when there is nothing to go to (nothing changes then).
  std::optional<Visit> travel(bool back, const std::optional<std::string>& selection);
  // Whether the window may show `path`: always when not confined, else when
  // its canonical path is a navigation root or lies inside one.
  bool permits(const std::string& path) const;
  // The folder that counts as the window's location: the listed folder, else
  // the newest folder in the back history, else home.
  std::string searchOrigin() const;

  // --- rows ----------------------------------------------------------------
  const std::vector<BrowserFile>& rows() const { return rows_; }
  const std::optional<std::vector<BrowserFile>>& columnRows() const { return columnRows_; }
  const std::vector<BrowserFile>& directoryRows() const { return directoryRows_; }
  // Each assignment counts in rowRevision, also of an equal value.
  void setRows(std::vector<BrowserFile> rows);
  void setColumnRows(std::optional<std::vector<BrowserFile>> rows);
  void setDirectoryRows(std::vector<BrowserFile> rows);
  int64_t rowRevision() const { return rowRevision_; }
  // The listing's rows in a directory scope; else the column rows when
  // present, else the search's rows.
  const std::vector<BrowserFile>& results() const;

  // The listing order in a directory scope, the search order otherwise;
  // setting writes the list that reading returns.
  const std::vector<SortDescriptor>& sortOrder() const;
  void setSortOrder(std::vector<SortDescriptor> order);

  // --- what a search covers ------------------------------------------------
  // Saved folders the scope takes, in the registry's order, exclusions left out.
  std::vector<SavedFolder> searchFolders() const;
  // NAS shares the scope takes; none while the window is confined.
  std::vector<NASLocation> selectedNAS() const;
  // The open catalogues of searchFolders(), less the folders searched through
  // a selected share, less those without access when onlineOnly is set.
  std::vector<std::shared_ptr<const LocalSource>> selectedSources() const;
  // Id text of each searched source or share -> its device, for making rows.
  std::map<std::string, Device> searchDevices() const;
  // Devices to mark offline: saved folders without an open catalogue or
  // without access, and selected shares that answered from their offline copy.
  std::unordered_set<Device, sources::DeviceHash> offline() const;

  // --- favourites ----------------------------------------------------------
  const std::set<std::string>& starred() const;
  // Stars or unstars `file`. When its device stands for a location with an
  // open catalogue, that location's favourites are written to the settings.
  // Fails only when the settings cannot be written (the registry's set has
  // changed all the same).
  platform::Result<void> toggleStar(const BrowserFile& file);

  // --- the search request --------------------------------------------------
  // None while a folder is listed, or when there is no saved folder and the
  // scope takes no share. Recomputed on every call.
  std::optional<LocalRequest> request() const;
  // The same, with "today" taken from `now` (seconds since 1970) in the
  // local time zone; for tests.
  std::optional<LocalRequest> request(int64_t now) const;
  // Whether the search asks for text: its mode is not names alone, or its
  // query has a "content:" term.
  bool searchesContent() const;

  // --- stored state, free to read and write --------------------------------
  FolderLease lease;
  int64_t page = 0;
  int64_t total = 0;
  std::vector<Visit> past;    // oldest first
  std::vector<Visit> future;  // the next to revisit last
  std::string query;
  SearchMode searchMode = SearchMode::name;
  bool relevance = false;
  Scope scope;
  std::vector<std::string> navigationRoots;
  bool onlineOnly = false;
  std::set<std::string> cachedShares;  // id texts of shares answered offline

 private:
  SourceRegistry* storage_;
  int64_t rowRevision_ = 0;
  std::vector<BrowserFile> rows_;
  std::optional<std::vector<BrowserFile>> columnRows_;
  std::vector<BrowserFile> directoryRows_;
  std::vector<SortDescriptor> directoryOrder_{{RowField::name, true}};
  std::vector<SortDescriptor> searchOrder_{{RowField::modified, false}};
};

// The device standing for a NAS share in the sidebar and in its rows.
Device shareDevice(const NASLocation& share);

}  // namespace pw::browser
