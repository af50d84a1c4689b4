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

namespace {

constexpr size_t kRecentLimit = 50;

// A stored JSON list; bytes that do not decode read as an empty list.
nlohmann::json decodeList(const platform::Bytes& bytes) {
  auto parsed = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  return parsed.is_array() ? parsed : nlohmann::json::array();
}

bool sameSearch(const LocalRequest& a, const LocalRequest& b) {
  return a.options == b.options && a.sources == b.sources && a.online == b.online;
}

}  // namespace

BrowserController::BrowserController(WindowServices services, browser::Browser browser,
                                     std::optional<WindowRequest> request,
                                     std::optional<std::vector<sources::Device>> mountedVolumes,
                                     QObject* parent)
    : QObject(parent),
      services_(services),
      state_(std::move(browser)),
      searchTask_([this](const SearchKey& key) { return search(key); }),
      columnTask_([this](const ColumnKey& key) { return collectFolders(key); }),
      recentTask_([this](const RecentKey& key) { return recordRecent(key); }),
      directoryTask_([this](const DirectoryRequest& key) { return loadDirectory(key); }),
      filterTask_([this](const browser::DirectoryFilter& key) { return displayDirectory(key); }),
      readingTask_([this](const bool& key) { return readingIndicator(key); }),
      volumeTask_([this](const int64_t& key) { return scanVolumes(key); }) {
  if (request) {
    std::string folder = platform::canonicalPath(request->directory).value_or(request->directory);
    if (state_.browser.permits(folder)) state_.browser.scope = browser::Scope::directory(folder);
  }
  state_.request = request;
  state_.connections = &services_.connections;
  state_.operations = &services_.commands;
  state_.volumes =
      mountedVolumes ? *mountedVolumes : std::vector<sources::Device>{sources::Device::startup()};
  state_.mountedVolumes = std::move(mountedVolumes);
  state_.reading = true;
  readSettings();

  connect(&services_.settings, &platform::SettingsStore::changed, this,
          &BrowserController::settingChanged);
  connect(&services_.registry, &SourceRegistry::alertChanged, this, &BrowserController::changed);
  if (services_.volumes && !state_.mountedVolumes) {
    connect(services_.volumes, &platform::Volumes::changed, this, [this] {
      ++state_.mountRevision;
      state_.recentDirectories.clear();
      ++state_.refreshRevision;
      touch();
    });
  }
}

BrowserController::~BrowserController() { windowClosed(); }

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
}

void BrowserController::settingChanged(const QString& key) {
  int64_t interval = state_.networkInterval;
  readSettings();
  if (key == keys::networkInterval && shown_ && !closed_ && !state_.mountedVolumes &&
      state_.networkInterval != interval) {
    services_.registry.pollNetwork(state_.networkInterval);
  }
  emit changed();
}

void BrowserController::windowShown() {
  if (shown_ || closed_) return;
  shown_ = true;
  if (!state_.mountedVolumes) services_.registry.pollNetwork(state_.networkInterval);
  restoreLayout();
  setMode(state_.mode);
  if (state_.request && state_.request->parent == -1) {
    oneShots_.push_back(platform::spawn(focusNextTurn(Focus::search)));
  }
  reconcile();
}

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

void BrowserController::attach(QObject* window, QObject* search, int64_t number) {
  state_.reference.window = window;
  state_.reference.search = search;
  state_.reference.number = number;
}

void BrowserController::setOpenWindow(std::function<void(const WindowRequest&)> open) {
  state_.openWindow = std::move(open);
}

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
  if (!shown_ || closed_) return;
  searchTask_.update(SearchKey{state_.browser.request()});
  columnTask_.update(ColumnKey{state_.columnRequest()});
  RecentKey recent;
  if (!state_.browser.directory() && !state_.browser.query.empty()) {
    recent.query = state_.browser.query;
  }
  recentTask_.update(recent);
  directoryTask_.update(directoryRequest());
  filterTask_.update(directoryFilter());
  readingTask_.update(state_.reading);
  volumeTask_.update(state_.mountRevision);
  storeLayout();
}

// Searching.

platform::Task<void> BrowserController::search(SearchKey key) {
  if (co_await stopped()) co_return;
  WindowState& s = state_;
  if (key.request && s.activeRequest && s.session &&
      (s.browser.rows().size() > browser::Browser::pageSize || s.browser.columnRows() ||
       s.selectAllHits || s.loadingMore) &&
      sameSearch(*key.request, *s.activeRequest)) {
    co_return;
  }
  s.activeRequest = key.request;
  s.session.reset();
  s.rowOffset = 0;
  s.columnPositions.clear();
  s.advanceFrom.reset();
  s.columnLimit = 500;
  s.folderTotal = 0;
  s.searchWarnings.clear();
  s.loadingMore = false;
  s.selectAllHits = false;
  s.searchError.reset();
  s.browser.setColumnRows(std::nullopt);
  s.browser.cachedShares.clear();
  if (!key.request) {
    s.browser.setRows({});
    s.browser.total = 0;
    s.searching = false;
    touch();
    co_return;
  }
  auto devices = s.browser.searchDevices();
  std::shared_ptr<bindings::SearchSessionProtocol> session = services_.search.session(*key.request);
  s.searching = true;
  touch();

  SearchBackend* backend = &services_.search;
  auto work = [backend, session](const platform::Cancellation& flag) {
    sources::WorkCancellation cancel(flag);
    return backend->firstPage(*session, cancel);
  };
  auto page = co_await platform::runInBackground(services_.queue, work);
  if (!page && platform::isCancellation(page.error())) co_return;  // the window may be gone

  if (key.request == s.browser.request()) {
    if (page) {
      s.session = session;
      s.browser.cachedShares = {page->offline.begin(), page->offline.end()};
      s.searchWarnings = page->warnings;
      s.browser.total = static_cast<int64_t>(page->total);
      std::vector<BrowserFile> rows;
      for (const auto& hit : page->hits) {
        auto device = devices.find(hit.sourceId);
        if (device != devices.end()) rows.push_back(BrowserFile::hit(hit, device->second));
      }
      s.browser.setRows(std::move(rows));
      updateSelection(s.browser.rows());
    } else {
      s.browser.setRows({});
      s.browser.total = 0;
      s.searchError = page.error().description;
    }
  }
  s.searching = false;
  touch();
}

void BrowserController::updateSelection(const std::vector<BrowserFile>& rows) {
  auto before = state_.selected.primary;
  if (state_.browser.directory() && !state_.pendingSelection.empty()) {
    std::vector<BrowserFile> matched;
    for (const auto& row : rows) {
      if (state_.pendingSelection.contains(row.name)) matched.push_back(row);
    }
    state_.pendingSelection.clear();
    if (!matched.empty()) state_.selected.replace(matched, std::nullopt);
  }
  state_.selected.reconcile(rows);
  if (state_.selected.primary != before) state_.quickLook = false;
}

platform::Task<void> BrowserController::recordRecent(RecentKey key) {
  if (co_await stopped()) co_return;
  if (!key.query) co_return;
  auto slept = co_await platform::sleep(services_.clock, 2s);
  if (!slept || co_await stopped()) co_return;
  nlohmann::json list = decodeList(state_.history);
  nlohmann::json entry = {{"query", *key.query}};
  nlohmann::json updated = nlohmann::json::array({entry});
  for (const auto& item : list) {
    if (item != entry && updated.size() < kRecentLimit) updated.push_back(item);
  }
  std::string text = updated.dump();
  (void)services_.settings.set(keys::recentSearches, platform::Bytes(text.begin(), text.end()));
}

// The column view's query around the focused file.

platform::Task<void> BrowserController::collectFolders(ColumnKey key) {
  // The flag is read in place: with `co_await stopped()` this short body
  // trapped on its first resume in the sanitizer build (g++ 12).
  auto cancellation = co_await platform::currentCancellation();
  if (cancellation.isCancelled()) co_return;
  columnQueries_.push_back(std::move(key.request));
}

platform::Task<void> BrowserController::focusNextTurn(Focus focus) {
  auto turned = co_await platform::nextTurn();
  if (!turned || co_await stopped()) co_return;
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
  if (!kept) {
    state_.selected =
        FileSelection(rows.empty() ? std::nullopt : std::optional<std::string>(rows[0].id));
  }
  state_.activeColumn = ResultColumn::files;
  if (shown_ && !closed_) oneShots_.push_back(platform::spawn(focusNextTurn(Focus::results)));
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

void BrowserController::resizeRows(double height) {
  double even = std::round(height / 2) * 2;
  state_.rowHeight = std::clamp(even, 18.0, 48.0);
  touch();
}

void BrowserController::openTab(const std::string& folder) {
  if (!state_.browser.permits(folder) || state_.reference.number < 1) return;
  if (!state_.openWindow) return;
  state_.openWindow(WindowRequest{QUuid::createUuid(), state_.reference.number, folder});
}

void BrowserController::newBrowserTab(const QObject* keyWindow) {
  if (!keyWindow || keyWindow != state_.reference.window.data()) return;
  openTab(state_.browser.searchOrigin());
}

bool BrowserController::drop(const std::vector<QUrl>& urls) {
  auto folder = state_.browser.directory();
  if (!folder || urls.empty()) return false;
  if (!std::all_of(urls.begin(), urls.end(), [](const QUrl& u) { return u.isLocalFile(); })) {
    return false;
  }
  std::vector<FileItem> items;
  for (const QUrl& url : urls) items.push_back({url.toLocalFile().toStdString(), std::nullopt});
  services_.commands.prepareCopy(items, *folder);
  return true;
}

void BrowserController::askTrash(std::vector<FileEdit> edits, bool undoing, bool redoing) {
  state_.trashPrompt = TrashPrompt{std::move(edits), undoing, redoing};
  touch();
}

void BrowserController::answerTrash(bool confirmed) {
  auto prompt = std::move(state_.trashPrompt);
  state_.trashPrompt.reset();
  if (confirmed && prompt)
    services_.commands.submit(prompt->edits, prompt->undoing, prompt->redoing);
  touch();
}

void BrowserController::dismissAlert() { services_.registry.setAlert(std::nullopt); }

void BrowserController::focusSearch() {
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
      if (!state_.searchLocation) {
        state_.focus = Focus::results;
      } else {
        // Offering the picked folder as a search location belongs to the
        // folder chooser; until it exists the pick is only dropped.
        state_.searchLocation.reset();
      }
      break;
  }
  touch();
}

uint64_t BrowserController::headerCount() const {
  if (state_.browser.directory()) return state_.browser.results().size();
  return static_cast<uint64_t>(std::max<int64_t>(state_.browser.total, 0));
}

InspectorPart BrowserController::inspectorPart() const {
  if (state_.showInspector && state_.selectedIndex()) return InspectorPart::inspector;
  if (state_.showInspector && state_.reading && state_.browser.directory()) {
    return InspectorPart::placeholder;
  }
  return InspectorPart::none;
}

}  // namespace pw::window
