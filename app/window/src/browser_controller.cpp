/*
 * Holds the commands of a browser window and keeps its background work in step with its state. A
 * command changes state_ and calls touch(), which emits changed() at once and queues a single
 * reconcile() for the next turn of the event loop. reconcile() derives a key for each task from
 * the state and hands it over, then stores the layout. This runs only between windowShown() and
 * windowClosed(), and closing is final. Settings are mirrored into the state by readSettings(),
 * again after each change in the store.
 */
#include "window/browser_controller.h"

#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "browser/folder_listing.h"
#include "platform/paths.h"
#include "task_checks.h"

namespace pw::window {

using namespace std::chrono_literals;

namespace {}  // namespace

// The tasks are only built here, with the body each runs for a key. reconcile() and startSearch()
// hand them no keys before windowShown().
BrowserController::BrowserController(WindowServices services, browser::Browser browser,
                                     std::optional<WindowRequest> request,
                                     std::optional<std::vector<sources::Device>> mountedVolumes,
                                     QObject* parent)
    : QObject(parent),
      services_(services),
      state_(std::move(browser)),
      // A new request's search starts inside the reconcile that saw it: its
      // page is asked before the event loop turns (and paints) again.
      searchTask_([this](const SearchKey& key) { return search(key); }, /*atOnce=*/true),
      columnTask_([this](const ColumnKey& key) { return collectFolders(key); }),
      recentTask_([this](const RecentKey& key) { return recordRecent(key); }),
      directoryTask_([this](const DirectoryRequest& key) { return loadDirectory(key); }),
      filterTask_([this](const browser::DirectoryFilter& key) { return displayDirectory(key); }),
      readingTask_([this](const bool& key) { return readingIndicator(key); }),
      volumeTask_([this](const int64_t& key) { return scanVolumes(key); }) {
  // A path that cannot be made canonical is used as it was given. When the browser does not permit
  // the folder, the scope the browser came with stays.
  if (request) {
    std::string folder = platform::canonicalPath(request->directory).value_or(request->directory);
    if (state_.browser.permits(folder)) state_.browser.scope = browser::Scope::directory(folder);
  }
  state_.request = request;
  state_.connections = &services_.connections;
  state_.operations = &services_.commands;
  state_.volumes =
      mountedVolumes ? *mountedVolumes : std::vector<sources::Device>{sources::Device::startup()};
  // Moved only after the line above has copied the list. From here on the member tells whether the
  // volumes are fixed; without a list the window starts with the startup device alone.
  state_.mountedVolumes = std::move(mountedVolumes);
  state_.reading = true;
  readSettings();

  connect(&services_.settings, &platform::SettingsStore::changed, this,
          &BrowserController::settingChanged);
  // Sent from whichever thread wrote; the state follows on the main thread.
  connect(&services_.settings, &platform::SettingsStore::writeErrorChanged, this, [this] {
    readSettings();
    emit changed();
  });
  connect(&services_.registry, &SourceRegistry::alertChanged, this, &BrowserController::changed);
  // New locations or catalogues: the views re-read, and the search runs
  // again when its sources' versions moved.
  connect(&services_.registry, &SourceRegistry::locationsChanged, this, [this] {
    // touch() emits changed() even for a closed window, so the check has to be made here.
    if (!closed_) touch();
  });
  if (services_.volumes && !state_.mountedVolumes) {
    connect(services_.volumes, &platform::Volumes::changed, this, [this] {
      // mountRevision is the key of volumeTask_, so raising it gives the next reconcile() a new
      // key to scan for. The recent listings predate the change and are dropped.
      ++state_.mountRevision;
      state_.recentDirectories.clear();
      ++state_.refreshRevision;
      touch();
    });
  }
}

// Does nothing more when the window was already closed, because windowClosed() returns at once the
// second time.
BrowserController::~BrowserController() { windowClosed(); }

// Reads all mirrored settings afresh, whichever one changed; absent byte values become empty. It
// emits nothing, so callers tell the views themselves.
void BrowserController::readSettings() {
  Preferences prefs(services_.settings);
  state_.skipCopies = prefs.skipCopies();
  state_.appearance = prefs.appearance();
  state_.rememberLayout = prefs.rememberLayout();
  state_.networkInterval = prefs.networkInterval();
  auto& store = services_.settings;
  state_.places = store.bytes(keys::sidebarPlaces).value_or(platform::Bytes{});
  state_.history = store.bytes(keys::recentSearches).value_or(platform::Bytes{});
  state_.saved = store.bytes(keys::savedSearches).value_or(platform::Bytes{});
  // Cleared first, so that an error that has gone leaves no old text behind.
  state_.settingsUnsaved.reset();
  if (auto error = store.writeError()) {
    state_.settingsUnsaved = "设置无法保存到“" + store.path() + "”：" +
                             platform::shownDescription(error->description) +
                             "更改的设置不会被保存。";
  }
}

void BrowserController::settingChanged(const QString& key) {
  // Taken before readSettings() overwrites it, so that polling restarts only for a different
  // value: 300 to 60 does, 300 written again does not. Before the window is shown nothing needs
  // restarting, as windowShown() starts polling with the value of that moment.
  int64_t interval = state_.networkInterval;
  readSettings();
  if (key == keys::networkInterval && shown_ && !closed_ && !state_.mountedVolumes &&
      state_.networkInterval != interval) {
    services_.registry.pollNetwork(state_.networkInterval);
  }
  emit changed();
}

// Works once per controller. shown_ is set first because setMode(), touch() and reconcile() test
// it, and setMode() is given the mode as it stands after restoreLayout().
void BrowserController::windowShown() {
  if (shown_ || closed_) return;
  shown_ = true;
  if (!state_.mountedVolumes) services_.registry.pollNetwork(state_.networkInterval);
  restoreLayout();
  setMode(state_.mode);
  // setMode() has just queued a move of the focus to the results, and both tasks hold the same
  // asked value. When that is Focus::results, the earlier task leaves it unchanged, so this one
  // still finds it and can move on to the search field. A parent of 0 does not get this.
  if (state_.request && state_.request->parent == -1) {
    oneShots_.push_back(platform::spawn(focusNextTurn(Focus::search, state_.focus)));
  }
  reconcile();
}

// closed_ is set before the tasks are dropped, so anything that calls touch() or reconcile() from
// then on starts no new work.
void BrowserController::windowClosed() {
  if (closed_) return;
  closed_ = true;
  searchTask_.reset();
  columnTask_.reset();
  recentTask_.reset();
  directoryTask_.reset();
  filterTask_.reset();
  readingTask_.reset();
  volumeTask_.reset();
  for (auto& task : oneShots_) task.cancel();
  oneShots_.clear();
}

// The widgets are held weakly and read as null once deleted. openTab() needs a number of at least
// 1 from here.
void BrowserController::attach(QObject* window, QObject* search, int64_t number) {
  state_.reference.window = window;
  state_.reference.search = search;
  state_.reference.number = number;
}

void BrowserController::setOpenWindow(std::function<void(const WindowRequest&)> open) {
  state_.openWindow = std::move(open);
}

// Three changes in one turn emit changed() three times but queue one reconcile(). The flag is
// cleared before that call, so a touch() made inside it queues another pass instead of being lost.
void BrowserController::touch() {
  emit changed();
  if (reconcileQueued_ || !shown_ || closed_) return;
  reconcileQueued_ = true;
  QTimer::singleShot(0, this, [this] {
    reconcileQueued_ = false;
    reconcile();
  });
}

void BrowserController::reconcile() {
  // The window may have closed between the queueing in touch() and this call.
  if (!shown_ || closed_) return;
  // The views learn of a search that started here once its work is on its
  // way (the search itself tells them nothing before it asks).
  const bool searchStarted = startSearch();
  columnTask_.update(ColumnKey{state_.columnRequest()});
  recentTask_.update(recentKey());
  directoryTask_.update(directoryRequest());
  filterTask_.update(directoryFilter());
  readingTask_.update(state_.reading);
  volumeTask_.update(state_.mountRevision);
  storeLayout();
  if (searchStarted) touch();
}

// The tests come first, so a window that is hidden or closed never hands its request to the task.
bool BrowserController::startSearch() {
  return shown_ && !closed_ && searchTask_.update(SearchKey{state_.browser.request()});
}

// asked is the focus at the time of the call. The move is dropped if the focus differs from it by
// the next turn, or if the wait fails or the task is stopped.
platform::Task<void> BrowserController::focusNextTurn(Focus focus, Focus asked) {
  auto turned = co_await platform::nextTurn();
  if (!turned || co_await stopped()) co_return;
  // The turn may come after the user's first keys (a busy start serves the
  // window system's events first): a focus given meanwhile stays.
  if (state_.focus != asked) co_return;
  state_.focus = focus;
  emit changed();
}

// Operations.

void BrowserController::setFocus(Focus focus) {
  if (state_.focus == focus) return;
  state_.focus = focus;
  touch();
}

void BrowserController::setMode(ResultMode mode) {
  state_.mode = mode;
  const auto& rows = state_.browser.results();
  bool kept = state_.selected.primary &&
              std::any_of(rows.begin(), rows.end(),
                          [&](const BrowserFile& r) { return r.id == *state_.selected.primary; });
  // While the primary row is still shown, the whole selection stays, its other ids included.
  // Otherwise the first row is selected, or nothing when there are no rows.
  if (!kept) {
    state_.selected =
        FileSelection(rows.empty() ? std::nullopt : std::optional<std::string>(rows[0].id));
  }
  state_.activeColumn = ResultColumn::files;
  if (shown_ && !closed_)
    oneShots_.push_back(platform::spawn(focusNextTurn(Focus::results, state_.focus)));
  touch();
}

void BrowserController::setShowInspector(bool on) {
  state_.showInspector = on;
  touch();
}

void BrowserController::setShowHidden(bool on) {
  state_.showHidden = on;
  touch();
}

void BrowserController::select(const std::optional<std::string>& id) {
  state_.selected = FileSelection(id);
  touch();
}

// Rounds to an even height, then limits it to 18 to 48: 21 gives 22, 15 gives 16 and so 18. Both
// limits are even, so the result stays even.
void BrowserController::resizeRows(double height) {
  double even = std::round(height / 2) * 2;
  state_.rowHeight = std::clamp(even, 18.0, 48.0);
  touch();
}

void BrowserController::openTab(const std::string& folder) {
  // The window's number becomes the request's parent, and 0 or −1 there would ask for a window of
  // its own instead of a tab.
  if (!state_.browser.permits(folder) || state_.reference.number < 1) return;
  if (!state_.openWindow) return;
  state_.openWindow(WindowRequest{QUuid::createUuid(), state_.reference.number, folder});
}

void BrowserController::newBrowserTab(const QObject* keyWindow) {
  // The stored pointer is null before attach() and after the widget is deleted, so a null
  // keyWindow would match it without the first test.
  if (!keyWindow || keyWindow != state_.reference.window.data()) return;
  openTab(state_.browser.searchOrigin());
}

// Takes all the urls or none: a single one that is not a local file refuses the whole drop.
// Outside a folder there is nowhere to copy to.
bool BrowserController::drop(const std::vector<QUrl>& urls) {
  auto folder = state_.browser.directory();
  if (!folder || urls.empty()) return false;
  if (!std::all_of(urls.begin(), urls.end(), [](const QUrl& u) { return u.isLocalFile(); })) {
    return false;
  }
  std::vector<FileItem> items;
  for (const QUrl& url : urls) items.emplace_back(url);
  prepareCopy(std::move(items), *folder);
  return true;
}

void BrowserController::dismissAlert() { services_.registry.setAlert(std::nullopt); }

void BrowserController::focusSearch() {
  // Unlike setFocus(), this goes on when the search field already has the focus, so its text is
  // selected again.
  state_.focus = Focus::search;
  touch();
  emit selectSearchText();
}

void BrowserController::showSheet(Sheet sheet) {
  switch (sheet) {
    case Sheet::goToFolder:
      showPathDialog();
      return;
    case Sheet::trashBrowser:
      state_.browsingTrash = true;
      break;
    case Sheet::storage:
      state_.managingStorage = true;
      break;
  }
  touch();
}

void BrowserController::sheetClosed(Sheet sheet) {
  switch (sheet) {
    case Sheet::goToFolder:
      state_.enteringPath = false;
      break;
    case Sheet::trashBrowser:
      state_.browsingTrash = false;
      break;
    case Sheet::storage:
      state_.managingStorage = false;
      // Without a picked folder the focus returns to the results; with one it stays where it is.
      if (!state_.searchLocation) {
        state_.focus = Focus::results;
      } else {
        // The folder picked to be searched leaves the state here; the
        // frame's folder chooser opens at it (FrameActions::authorize).
        state_.searchLocation.reset();
      }
      break;
  }
  touch();
}

// In a folder this counts the rows at hand, in a search the total, loaded or not. A negative total
// becomes 0, since the cast would turn −1 into a huge number.
uint64_t BrowserController::headerCount() const {
  if (state_.browser.directory()) return state_.browser.results().size();
  return static_cast<uint64_t>(std::max<int64_t>(state_.browser.total, 0));
}

// A selected row wins even while a folder is being read. The placeholder is for a folder still
// being read with no selected row; a search without one gets no part.
InspectorPart BrowserController::inspectorPart() const {
  if (state_.showInspector && state_.selectedIndex()) return InspectorPart::inspector;
  if (state_.showInspector && state_.reading && state_.browser.directory()) {
    return InspectorPart::placeholder;
  }
  return InspectorPart::none;
}

}  // namespace pw::window
