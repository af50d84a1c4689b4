// The controller of one browser window: owns its WindowState, carries out the
// window's operations and runs its background tasks. After every operation
// one coalesced reconcile (next event-loop turn) recomputes the keys of the
// tasks; a key that changed cancels the running task, and the cancellation it
// gave the background runner, and starts the task of the new key. Main
// thread only; views call operations and re-read state() on changed().
#pragma once

#include <QObject>
#include <QUrl>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser/folder_grouping.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/keyed_task.h"
#include "platform/runtime/task.h"
#include "platform/secrets.h"
#include "platform/settings_store.h"
#include "platform/volumes.h"
#include "window/dialogs.h"
#include "window/folder_layout.h"
#include "window/folder_path.h"
#include "window/frame_services.h"
#include "window/key_press.h"
#include "window/saved_search.h"
#include "window/services.h"
#include "window/window_state.h"
#include "window/workspace_actions.h"

namespace pw::window {

// What a window needs of the application; every reference outlives it.
struct WindowServices {
  SourceRegistry& registry;
  SearchBackend& search;
  FileCommands& commands;
  StorageConnections& connections;
  FolderReader& folders;
  platform::SettingsStore& settings;
  platform::Clock& clock;
  platform::JobQueue& queue;             // the background runner's queue
  platform::Volumes* volumes = nullptr;  // the system's mount table when none
  Workspace* workspace = nullptr;        // the desktop's open and reveal; none: nothing opens
  Dialogs* dialogs = nullptr;            // save panels; none: nothing is exported
  platform::Secrets* secrets = nullptr;  // NAS tokens; none: the desktop keyring
  // The frame's indexing controls and its network and cloud entries; none:
  // the frame's stand-ins.
  IndexControl* index = nullptr;
  StoragePlaces* places = nullptr;
};

// The key of the folder task: which folder, how, and which read of it.
using DirectoryRequest = browser::DirectoryRequest;

// What sits right of the results.
enum class InspectorPart { inspector, placeholder, none };

class BrowserController : public QObject {
  Q_OBJECT
  // The controls of the window's frame (sidebar, panes, bars) write its state.
  friend class FrameActions;

 public:
  // A window for `request` (none for a plain window): opens its folder when
  // the model permits it. `mountedVolumes`, when given, replaces the system's
  // volumes and stops the window from polling the network.
  BrowserController(WindowServices services, browser::Browser browser,
                    std::optional<WindowRequest> request = std::nullopt,
                    std::optional<std::vector<sources::Device>> mountedVolumes = std::nullopt,
                    QObject* parent = nullptr);
  ~BrowserController() override;

  const WindowState& state() const { return state_; }
  const WindowServices& services() const { return services_; }

  // The window appeared: starts polling and the tasks; a stand-alone window
  // (request parent −1) moves the keyboard to the search field next turn.
  void windowShown();
  // The window closes: every task is cancelled.
  void windowClosed();

  // Sets the links the views fill in, and the opener of new windows.
  void attach(QObject* window, QObject* search, int64_t number);
  void setOpenWindow(std::function<void(const WindowRequest&)> open);

  // The user edited the query: searching from a folder leaves the folder.
  void updateSearch(const std::string& text);
  void open(const std::string& folder);
  void setFocus(Focus focus);
  void setMode(ResultMode mode);
  void setShowInspector(bool on);
  void setShowHidden(bool on);
  void select(const std::optional<std::string>& id);
  // Row height from a requested height: even, 18 to 48.
  void resizeRows(double height);

  // Opens a tab of this window on `folder`, when permitted and the window is
  // numbered. The new-tab command: answered only by the window `keyWindow`.
  void openTab(const std::string& folder);
  void newBrowserTab(const QObject* keyWindow);

  // Files dropped on the result area: file URLs onto a browsed folder start
  // one copy preparation in drop order; anything else is refused (false).
  bool drop(const std::vector<QUrl>& urls);

  // Asks the user before moving to the Trash; answering runs or drops it.
  void askTrash(std::vector<FileEdit> edits, bool undoing, bool redoing);
  void answerTrash(bool confirmed);
  // "好" or any other closing of the error alert.
  void dismissAlert();

  // The count in the result header: the search's total while searching, the
  // rows shown while a folder is browsed.
  uint64_t headerCount() const;
  InspectorPart inspectorPart() const;
  // The title of the window's tab.
  std::string tabTitle() const { return state_.browser.scope.title(); }

  // Keys, window commands, menus and opening items.
  // A key pressed in this window (or a sheet of it): true when it matched a
  // row of the key table (the event is then consumed), false to let it through.
  bool handleKey(const KeyPress& key);
  // Moves the focused row by `offset` rows (extending from the anchor when
  // `extend`); past the loaded rows it asks for the next or previous page.
  void moveSelection(int64_t offset, bool extend);
  // What the Quick Look sheet shows: the focused row, whether its location
  // is offline, its position and the count it is shown among.
  struct QuickLookContent {
    BrowserFile file;
    bool offline = false;
    int64_t index = 0;
    int64_t count = 0;
  };
  std::optional<QuickLookContent> quickLookContent() const;
  // The Quick Look sheet was closed.
  void closeQuickLook();
  // The bundle the menu bar shows while this window is active.
  WorkspaceActions workspaceActions();
  // Selects every row (with search results, every hit, loaded or not),
  // keeping the focused row.
  void selectAll();
  // The window's own commands behind the edit menu, each set while it can act.
  WindowEdits windowEdits();
  // The edit commands for the selection (no row), one row, or the empty
  // background of a listing; commands that do not apply are left out.
  std::vector<FileAction> editActions(const BrowserFile* row, bool background);
  // The context menu of one row.
  std::vector<FileAction> actions(const BrowserFile& row);
  // A click on a row: Shift extends, Ctrl toggles.
  void click(const BrowserFile& row, Qt::KeyboardModifiers modifiers);
  // Selects exactly `row` in `column`; `preview` also opens Quick Look.
  void select(const BrowserFile& row, ResultColumn column, bool preview);
  // Opens a row: browses a NAS folder, previews an offline row, enters a
  // folder, follows a link (resolved off the main thread), opens a NAS row's
  // mapped original (`mapped`), else opens the file in its application.
  void openItem(const BrowserFile& row, bool mapped = false);
  // Opens `path` in its default application. A file no application opens
  // raises the window's own alert, which offers "打开方式…"; any other
  // refusal goes to the registry's alert.
  void openInDefaultApp(const std::string& path);
  // The alert about a file no application opens was answered: with
  // `openWith`, the user picks an application for it.
  void answerUnopenable(bool openWith);
  // The operations whose bodies are still to come, as the keys and menus
  // called them, and the queue facts the menus read.
  PendingOperations& pending() { return pending_; }
  // The state itself, for tests that set a window up; views never write it.
  WindowState& stateForTests() { return state_; }
  // "搜索文件…": the keyboard to the search field, its text selected.
  void focusSearch();

  // Sheets shown while their flag is set; closing one writes it back.
  enum class Sheet { goToFolder, trashBrowser, storage };
  void showSheet(Sheet sheet);
  void sheetClosed(Sheet sheet);

  // Search results: paging, the notice, CSV export, saved and recent
  // searches, the filter form.
  // More rows: in the column view a larger file column (when `after`, only
  // from the focused folder's last file), else the page of up to 500 hits
  // after the loaded rows or, for `previous`, before them (when `after`,
  // only from the last loaded row). `step` and `extend` move the selection
  // once the rows have arrived.
  void loadMore(const std::optional<BrowserFile>& after, int64_t step, bool extend, bool previous);
  // The short notice `text`, gone 1.8 s later unless replaced meanwhile.
  void showCopied(const std::string& text);
  // "导出全部命中…": every hit to a CSV file the user picks.
  void exportResults();
  // Reopens a saved or recent search; an entry whose place is gone raises
  // the alert instead.
  void restoreSearch(const SavedSearch& entry);
  // "保存为智能文件夹", "移除智能文件夹", "清除搜索记录".
  void saveSearch();
  void removeSavedSearch(const SavedSearch& entry);
  void clearRecentSearches();
  // The filter form's popover, and its "应用筛选": the query in the current
  // mode's expression, then the clause line, searched in the name mode.
  void setFiltersShown(bool shown);
  void applyFilters(const std::string& clauses);
  // The search bar's mode picker.
  void setSearchMode(browser::SearchMode mode);

  // The coalesced reconcile, run now (tests; views never need it).
  void reconcile();

  // Navigation, the folder listing and per-folder layout memory.
  // Opens `folder` (when permitted) with a history entry, selecting the entry
  // named `selecting` once it is listed.
  void go(const std::string& folder, const std::optional<std::string>& selecting = std::nullopt);
  // Resets what belongs to one place after the model moved: selection, rows,
  // listing, layout; every navigation ends here.
  void changeLocation(const std::optional<std::string>& selecting, Focus focus);
  // Escape in the search field: clears a NAS query, returns to the folder a
  // search started from, or clears the query.
  void endSearch();
  // Back (true) or forward through the history.
  void travel(bool back);
  // The enclosing folder (or NAS folder), selecting the one left.
  void goUp();
  // The sidebar's pinned folders, stored for every window: removes `path`
  // and, with an offset, puts it back that far from where it was (0: where
  // it was, at the end when it was not pinned), clamped to the list.
  void moveShortcut(const std::string& path, std::optional<int> offset);
  // Which folder the folder task lists, and how the listing is shown.
  std::optional<DirectoryRequest> directoryRequest() const;
  std::optional<browser::DirectoryFilter> directoryFilter() const;
  // The window's layout as it would be remembered for the shown folder, and
  // the remembered layout of the shown folder applied.
  FolderLayout layout() const;
  void restoreLayout();
  // The go-to-folder sheet: opened with the shown folder's (or home's) path;
  // "前往" opens the typed folder, "取消" only closes.
  void showPathDialog();
  void setPathInput(const std::string& text);
  void goToPath();
  void cancelPathDialog();
  // The breadcrumb row of the shown folder.
  std::vector<Crumb> breadcrumbs() const;
  // The filter text of the shown folder ("ext:pdf,txt report"): the listing
  // is shown again without a new read. Nothing while searching.
  void filterFolder(const std::string& text);
  // Entries to select as soon as the listing holds them (a new folder, a
  // pasted file), by name.
  void selectWhenListed(std::set<std::string> names);

  // Result views: list expansion, pinch and row sizes, list options, the
  // column browser's arrows, the grid's column count and placeholder buttons.
  // Expands or collapses a folder row of a browsed folder (collapsing also
  // forgets every expanded folder below it); other rows change nothing.
  void toggleExpansion(const BrowserFile& row);
  // A pinch of magnification `m` from the height the pinch began at; the
  // end of the pinch forgets that height.
  void pinch(double m);
  void pinchEnded();
  // The list options: a size button's step, the slider, the grouping, the
  // column toggles and "还原默认列"; the popover's flag.
  void stepRows(int delta);
  void setGrouping(const std::string& title);
  void setColumns(browser::ColumnChoices choices);
  void resetColumns();
  void setColumnSettings(bool shown);
  // The list's sort order chosen in its header: first page, no relevance.
  void chooseSortOrder(std::vector<browser::SortDescriptor> order);
  // The rows chosen in the list, with the focused one.
  void chooseRows(const std::vector<BrowserFile>& rows, const std::optional<std::string>& focus);
  // The arrows in the column browser over search results.
  void moveInColumns(int64_t step, bool horizontal);
  // The number of columns the icon grid shows now.
  void setGridColumns(int columns);
  // List title and placeholder buttons: re-read the folder, the search
  // settings popover, "显示全部文件", "清除筛选", "搜索所有设备".
  void refreshFolder();
  void openSearchSettings();
  void showAllFiles();
  void clearFolderFilter();
  void searchAllDevices();
  // "刷新" over search results: a new NAS revision, so every search runs
  // again, and an update of every saved folder the scope searches.
  void refreshLocations();

  // File commands: the items a command acts on, the clipboard, pasting,
  // copy plans, the Trash confirmation, undo, redo, retry, the one way into
  // the operation queue, and the sheets that hand edits back.
  using ItemAction = std::function<void(BrowserController&, std::vector<FileItem>)>;
  // Runs `action` once with the items of `row` alone (an unselected row) or
  // of the selection in result order, first fetching every hit when all hits
  // are selected; offline and NAS rows refuse unless only `paths` are wanted.
  void withItems(const BrowserFile* row, bool paths, ItemAction action);
  // The items on the clipboard ("已复制 N 项"), or their paths as text.
  void copyFiles(const std::vector<FileItem>& items);
  void copyPaths(const std::vector<FileItem>& items);
  // The clipboard's items into the browsed folder, moved or copied.
  void paste(bool moving);
  // Plans copying `items` into `folder` off the main thread: conflicts open
  // the conflict sheet, else the copies run. Dropped while one is planned.
  void prepareCopy(std::vector<FileItem> items, const std::string& folder);
  // Asks before moving `items` to the Trash.
  void confirmTrash(const std::vector<FileItem>& items);
  // Undoes the last batch (or redoes the last undone one); a batch that
  // moves anything to the Trash asks first. Nothing while a batch runs.
  void undoEdits(bool redo);
  // Runs what the last batch left over again ("重试未完成项目…").
  void retry();
  // The one way into the queue. Its completion shows the summary, updates
  // the catalogues, selects the results and reads the folder again.
  void submit(Batch edits, bool undoing, bool redoing, bool skip, bool restoring);
  // A row's context menu.
  std::vector<FileAction> fileActions(const BrowserFile& row) { return actions(row); }
  // The inspector's two row commands: copy path, and the star.
  void copyInspectedPath(const BrowserFile& row);
  void toggleStar(const BrowserFile& row);
  // Opens the rename dialog for one item, the batch-rename sheet for more;
  // the batch-rename and tag sheets for `items`.
  void renameItems(std::vector<FileItem> items);
  void batchRename(std::vector<FileItem> items);
  void tagItems(std::vector<FileItem> items);
  // The name dialog: opened for a new folder in the browsed folder (none)
  // or for renaming `item`; nothing when there is no folder.
  void promptName(const std::optional<FileItem>& item);
  // Whether `name` may be accepted, and the edit it makes.
  static bool nameValid(const NamePrompt& prompt, const QString& name);
  // The current name of an item (a folder's too: its URL ends in "/").
  static QString nameOf(const FileItem& item);
  static std::optional<FileEdit> nameEdit(const NamePrompt& prompt, const QString& name);
  // The dialog of prompt `id` accepted `edit`: closes it and runs the edit;
  // dropped when that prompt is no longer the window's.
  void acceptName(const QUuid& id, FileEdit edit);
  // The sheets of the file commands were closed by the user.
  enum class CommandSheet { name, tags, batchRename, copyConflicts };
  void commandSheetClosed(CommandSheet sheet);
  // What the tag, conflict and batch-rename sheets hand back (skip only
  // from batch rename), and the Trash browser's restore (true: put back).
  void submitFromSheet(Batch edits, bool skip);
  void restoreFromTrash(Batch edits, bool toOriginal);

  // The requests the column task ran with, in order (none counts: the task
  // also runs without one). Its body, the core-built column view, belongs to
  // the column browser; until then the task only records them.
  const std::vector<std::optional<ColumnRequest>>& columnQueries() const { return columnQueries_; }

 signals:
  // Window state changed; views re-read what they show.
  void changed();
  // The search field should select its whole text.
  void selectSearchText();

 private:
  struct SearchKey {
    std::optional<LocalRequest> request;
    friend bool operator==(const SearchKey&, const SearchKey&) = default;
  };
  struct RecentKey {
    SavedSearch search;  // what the model searches
    bool folderShown = false;
    friend bool operator==(const RecentKey&, const RecentKey&) = default;
  };
  struct ColumnKey {
    std::optional<ColumnRequest> request;
    friend bool operator==(const ColumnKey&, const ColumnKey&) = default;
  };
  void touch();  // state changed: tell views, schedule one reconcile
  // Follows the search task to the window's request now, not at the next
  // reconcile; true when a new search started. The search's work is then on
  // its way and the caller tells the views.
  bool startSearch();
  void settingChanged(const QString& key);
  void readSettings();
  void updateSelection(const std::vector<BrowserFile>& rows);

  platform::Task<void> search(SearchKey key);
  platform::Task<void> collectFolders(ColumnKey key);
  platform::Task<void> loadDirectory(DirectoryRequest request);
  platform::Task<void> displayDirectory(std::optional<browser::DirectoryFilter> filter);
  // The first rows of a read still running, shown while nothing else is.
  void displayFirstBatch(std::vector<BrowserFile> rows, const DirectoryRequest& request,
                         const platform::Cancellation& task);
  // Remembers the layout for the shown folder when it changed.
  void storeLayout();
  platform::Task<void> readingIndicator(bool reading);
  platform::Task<void> scanVolumes(int64_t revision);
  platform::Task<void> recordRecent(RecentKey key);
  // Search results.
  struct PageFetch {
    std::shared_ptr<bindings::SearchSessionProtocol> session;  // compared by pointer
    int64_t start = 0;
    int64_t limit = 0;
    int64_t end = 0;  // the loaded rows' end when asked
    std::map<std::string, sources::Device> devices;
    bool previous = false;
    int64_t step = 0;
    bool extend = false;
  };
  RecentKey recentKey() const;
  platform::Task<void> fetchPage(PageFetch fetch);
  platform::Task<void> clearCopied(std::string text);
  platform::Task<void> writeExport(std::shared_ptr<bindings::SearchSessionProtocol> session,
                                   std::string path, std::map<std::string, std::string> roots);
  // The first row of the results that is the primary selection.
  const BrowserFile* focusedResult() const;
  void clearColumns();
  // Starts a task cancelled only when the window closes.
  void keepOneShot(platform::Task<void> task);
  // Moves the focus to `focus` a turn later, unless it has been moved from
  // `asked` (the focus when it was asked) meanwhile: the user's Ctrl+F or
  // click is never taken back.
  platform::Task<void> focusNextTurn(Focus focus, Focus asked);

  WindowServices services_;
  WindowState state_;
  bool shown_ = false;
  bool closed_ = false;
  bool reconcileQueued_ = false;

  platform::KeyedTask<SearchKey> searchTask_;
  platform::KeyedTask<ColumnKey> columnTask_;
  platform::KeyedTask<RecentKey> recentTask_;
  platform::KeyedTask<DirectoryRequest> directoryTask_;
  platform::KeyedTask<browser::DirectoryFilter> filterTask_;
  platform::KeyedTask<bool> readingTask_;
  platform::KeyedTask<int64_t> volumeTask_;
  // Keys, commands and opening items.
  struct KeyRow;
  struct KeyContext;
  static const std::vector<KeyRow>& keyTable();
  bool arrowKey(const KeyContext& key);
  std::vector<BrowserFile> filesColumn(const BrowserFile& focused) const;
  std::vector<std::string> sidebarShortcuts() const;
  Workspace& workspace() { return services_.workspace ? *services_.workspace : noWorkspace_; }
  // File commands: the rows handed over, the fetch of every hit, the plan.
  void deliverItems(const std::vector<BrowserFile>& rows, bool paths, const ItemAction& action);
  platform::Task<void> gatherHits(std::shared_ptr<bindings::SearchSessionProtocol> session,
                                  int64_t total, std::map<std::string, sources::Device> devices,
                                  bool paths, ItemAction action);
  platform::Task<void> planCopy(std::vector<FileItem> items, std::string folder, bool skip);
  // Opens `folder` (when permitted), selecting the entry `name` once listed.
  void enter(const std::string& folder, const std::optional<std::string>& name = std::nullopt);
  platform::Task<void> followLink(BrowserFile row);
  platform::Task<void> openMapped(BrowserFile row);
  PendingOperations pending_;
  RecordingWorkspace noWorkspace_;

  std::vector<platform::TaskHandle> oneShots_;  // focus moves; cancelled at close
  // The session of the window's last search, while anything holds it: the
  // next search shares its hit memory.
  std::weak_ptr<bindings::SearchSessionProtocol> lastSession_;
  std::vector<std::optional<ColumnRequest>> columnQueries_;
  std::optional<FolderLayout> shownLayout_;  // the layout last seen by storeLayout
  // Callbacks from reading threads hold this weakly: gone with the window.
  std::shared_ptr<BrowserController*> self_ = std::make_shared<BrowserController*>(this);
};

}  // namespace pw::window
