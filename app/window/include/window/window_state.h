// Everything one browser window (or tab) holds, as one plain struct: view
// state that dies with the window, mirrors of the stored settings every
// window shares, and the two values fixed when the window is made. The
// controller (BrowserController) is the only writer; views read it.
#pragma once

#include <QPointer>
#include <QUuid>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bridge/bindings.h"
#include "browser/browser.h"
#include "browser/file_selection.h"
#include "browser/file_table.h"
#include "browser/folder_listing.h"
#include "platform/settings_store.h"
#include "sources/device.h"
#include "window/file_edit.h"
#include "window/preferences.h"
#include "window/result_mode.h"
#include "window/window_request.h"

namespace pw::window {

class FileCommands;
class StorageConnections;
using browser::BrowserFile;
using browser::FileSelection;
using browser::LocalRequest;

// The new-folder or rename dialog; a new id opens a fresh dialog.
struct NamePrompt {
  QUuid id = QUuid::createUuid();
  std::string directory;
  std::optional<FileItem> item;  // the item to rename; none for a new folder
};

// Moving items to the Trash, waiting for the user's yes.
struct TrashPrompt {
  std::vector<FileEdit> edits;  // run all of them once confirmed
  bool undoing = false;
  bool redoing = false;

  // The edits that move something to the Trash.
  size_t trashCount() const;
  // "将 N 项移到废纸篓？", N counting the trash edits only.
  std::string title() const;
  // The first three trash paths on lines of their own, then "另有 X 项" for
  // the trash edits not listed; undoing puts the warning line first.
  std::string message() const;
};

enum class Focus { search, results };

// A copy whose name conflicts wait for the user.
using CopyPlan = fileops::CopyPlan;

// One complete listing of a folder; shared, never changed once made.
using DirectorySnapshot = browser::DirectorySnapshot;
using SharedSnapshot = std::shared_ptr<const DirectorySnapshot>;

// Weak links to the window's top-level widget and its search field, filled
// in by the views, and the window's number.
// What the column view asks the search session for: the rows around the
// focused file. Equal when the session is the same object and the device,
// folder and limit are equal; the focused file itself is no part of it, so
// moving between files of one folder asks nothing new.
struct ColumnRequest {
  std::shared_ptr<bindings::SearchSessionProtocol> session;
  sources::Device device;
  std::string folder;
  int64_t limit = 500;
  friend bool operator==(const ColumnRequest&, const ColumnRequest&) = default;
};

struct WindowReference {
  QPointer<QObject> window;
  QPointer<QObject> search;
  int64_t number = 0;  // 0 until the window manager numbers the window
};

struct WindowState {
  explicit WindowState(browser::Browser browser) : browser(std::move(browser)) {}

  browser::Browser browser;                                    // 1
  std::optional<std::vector<sources::Device>> mountedVolumes;  // 2: fixed by the creator
  FileSelection selected;                                      // 3
  FileCommands* operations = nullptr;                          // 4: the application's queue
  std::optional<NamePrompt> namePrompt;                        // 5
  std::vector<FileItem> batch;                                 // 6: batch-rename sheet
  std::vector<FileItem> tagging;                               // 7: tag sheet
  std::optional<CopyPlan> copies;                              // 8: conflict sheet
  bool preparingCopy = false;                                  // 9
  bool skipCopies = false;                                     // 10: setting
  std::optional<TrashPrompt> trashPrompt;                      // 11
  bool browsingTrash = false;                                  // 12
  std::set<std::string> pendingSelection;                      // 13
  std::function<void(const WindowRequest&)> openWindow;        // 14
  WindowReference reference;                                   // 15
  std::optional<WindowRequest> request;                        // 16: fixed by the creator
  Appearance appearance = Appearance::system;                  // 17: setting
  bool rememberLayout = true;                                  // 18: setting
  int64_t networkInterval = 300;                               // 19: setting
  platform::Bytes places;                                      // 20: setting, JSON
  ResultMode mode = ResultMode::list;                          // 21
  browser::ColumnChoices columns;                              // 22: list columns
  std::string grouping = "不分组";                             // 23
  std::set<std::string> expanded;                              // 24
  std::map<int, std::string> headers;                          // 25
  std::map<std::string, int> depths;                           // 26
  double iconSize = 62;                                        // 27
  int columnReset = 0;                                         // 28
  double rowHeight = 20;                                       // 29
  std::optional<double> zoomStart;                             // 30
  std::optional<std::string> searchError;                      // 31
  bool searching = false;                                      // 32
  std::shared_ptr<bindings::SearchSessionProtocol> session;    // 33
  std::optional<LocalRequest> activeRequest;                   // 34
  std::vector<std::string> searchWarnings;                     // 35
  bool loadingMore = false;                                    // 36
  int64_t rowOffset = 0;                                       // 37
  std::vector<uint64_t> columnPositions;                       // 38
  std::optional<std::string> advanceFrom;                      // 39
  int64_t columnLimit = 500;                                   // 40
  int64_t folderTotal = 0;                                     // 41
  bool collectingFolders = false;                              // 42
  bool selectAllHits = false;                                  // 43
  bool filters = false;                                        // 44
  platform::Bytes history;                                     // 45: setting, JSON
  platform::Bytes saved;                                       // 46: setting, JSON
  std::vector<sources::Device> volumes;                        // 47
  int64_t mountRevision = 0;                                   // 48
  int64_t refreshRevision = 0;                                 // 49
  SharedSnapshot snapshot;                                     // 50
  std::vector<SharedSnapshot> recentDirectories;               // 51: at most 3
  std::optional<std::string> directoryError;                   // 52
  bool reading = true;                                         // 53
  bool showProgress = false;                                   // 54
  bool showHidden = false;                                     // 55
  bool enteringPath = false;                                   // 56
  std::string pathInput;                                       // 57
  bool choosing = false;                                       // 58
  StorageConnections* connections = nullptr;                   // 59
  bool managingStorage = false;                                // 60
  std::optional<std::string> searchLocation;                   // 61
  bool columnSettings = false;                                 // 62
  int gridColumns = 1;                                         // 63
  ResultColumn activeColumn = ResultColumn::files;             // 64
  bool quickLook = false;                                      // 65
  bool showInspector = true;                                   // 66
  bool settings = false;                                       // 67
  std::map<QUuid, int64_t> cacheSizes;                         // 68
  bool tips = false;                                           // 69
  std::optional<std::string> copied;                           // 70
  Focus focus = Focus::results;                                // 71
  // The file that no application opens, while its alert asks what next.
  std::optional<std::string> unopenable;
  // Beside searchError: the search failed because its query does not parse
  // (the same query fails over no catalogue at all).
  bool queryError = false;
  // Why the settings cannot be stored ("设置无法保存到“…”：…"), from the
  // store's write error; none while they can.
  std::optional<std::string> settingsUnsaved;
  // The shown hits were found while a searched location's catalogue was
  // still being opened or built: more may come, their total is not final.
  bool partialResults = false;

  // The primary selected id.
  const std::optional<std::string>& selection() const { return selected.primary; }
  // The position in the shown rows of the primary selected row.
  std::optional<size_t> selectedIndex() const;
  // The column view's query: present in the column mode while a search (no
  // folder) has a session, fewer rows loaded than its total, and a focused
  // file among the shown rows; it asks for that file's device and folder.
  std::optional<ColumnRequest> columnRequest() const;
};

}  // namespace pw::window
