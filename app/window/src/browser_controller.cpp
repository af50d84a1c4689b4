#include "window/browser_controller.h"

#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "browser/folder_listing.h"
#include "platform/paths.h"

namespace pw::window {

using namespace std::chrono_literals;

namespace {

constexpr size_t kRecentLimit = 50;

// A stored JSON list; bytes that do not decode read as an empty list.
nlohmann::json decodeList(const platform::Bytes& bytes) {
  auto parsed = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  return parsed.is_array() ? parsed : nlohmann::json::array();
}

// A task is started a turn after it was made, and a turn may pass between a
// cancellation and the resume that follows it: every body checks its flag
// before it touches the window, which may be gone by then.
platform::Task<bool> stopped() {
  auto cancellation = co_await platform::currentCancellation();
  co_return cancellation.isCancelled();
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
      filterTask_([this](const FilterKey& key) { return displayDirectory(key); }),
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

std::optional<DirectoryRequest> BrowserController::directoryRequest() const {
  auto dir = state_.browser.directory();
  if (!dir) return std::nullopt;
  return DirectoryRequest{*dir, sources::Device::containing(*dir, state_.volumes),
                          state_.showHidden, state_.refreshRevision};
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
  filterTask_.update(state_.snapshot ? std::optional<FilterKey>(FilterKey{state_.snapshot->id})
                                     : std::nullopt);
  readingTask_.update(state_.reading);
  volumeTask_.update(state_.mountRevision);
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

// Folders.

platform::Task<void> BrowserController::loadDirectory(DirectoryRequest request) {
  if (co_await stopped()) co_return;
  state_.reading = state_.browser.directoryRows().empty();
  touch();
  FolderReader* reader = &services_.folders;
  auto work = [reader, request](const platform::Cancellation& cancel) {
    return reader->read(request.url, request.volume, request.showHidden, cancel);
  };
  auto rows = co_await platform::runInBackground(services_.queue, work);
  if (!rows && platform::isCancellation(rows.error())) co_return;
  if (directoryRequest() != request) co_return;
  if (!rows) {
    state_.directoryError = rows.error().description;
    state_.browser.setDirectoryRows({});
    state_.reading = false;
    touch();
    co_return;
  }
  state_.directoryError.reset();
  state_.snapshot = DirectorySnapshot{QUuid::createUuid(), request.url, std::move(*rows)};
  touch();
}

platform::Task<void> BrowserController::displayDirectory(FilterKey key) {
  if (co_await stopped()) co_return;
  if (!state_.snapshot || state_.snapshot->id != key.snapshot) co_return;
  // The listing's order, in the background: a name key lists folders first
  // and compares names as people read them ("file2" before "file10").
  auto listing = std::make_shared<const browser::DirectorySnapshot>(
      browser::DirectoryRequest{state_.snapshot->url,
                                sources::Device::containing(state_.snapshot->url, state_.volumes),
                                state_.showHidden, state_.refreshRevision},
      state_.snapshot->entries, std::vector<browser::SortDescriptor>{});
  auto work = [listing, order = state_.browser.sortOrder()](const platform::Cancellation& cancel) {
    return listing->sorted(order, cancel);
  };
  auto sorted = co_await platform::runInBackground(services_.queue, work);
  if (!sorted) co_return;  // only a cancellation fails
  if (!state_.snapshot || state_.snapshot->id != key.snapshot) co_return;
  state_.browser.setDirectoryRows(std::move(sorted->entries));
  state_.reading = false;
  updateSelection(state_.browser.directoryRows());
  touch();
}

platform::Task<void> BrowserController::readingIndicator(bool reading) {
  if (co_await stopped()) co_return;
  if (state_.showProgress) {
    state_.showProgress = false;
    touch();
  }
  if (!reading) co_return;
  auto slept = co_await platform::sleep(services_.clock, 150ms);
  if (!slept || co_await stopped()) co_return;
  state_.showProgress = true;
  touch();
}

platform::Task<void> BrowserController::scanVolumes(int64_t) {
  if (co_await stopped()) co_return;
  if (state_.mountedVolumes) {
    state_.volumes = *state_.mountedVolumes;
  } else if (platform::Volumes* volumes = services_.volumes) {
    // On the window's own queue, so that the work ends before the services go.
    auto work =
        [volumes](const platform::Cancellation&) -> platform::Result<std::vector<sources::Device>> {
      auto read = volumes->read();
      if (!read) return std::vector<sources::Device>{sources::Device::startup()};
      return sources::Device::fromVolumes(*read);
    };
    auto devices = co_await platform::runInBackground(services_.queue, work);
    if (!devices) co_return;  // only a cancellation fails
    state_.volumes = std::move(*devices);
  } else {
    auto devices = co_await sources::Device::mounted();
    if (!devices && platform::isCancellation(devices.error())) co_return;
    if (devices) state_.volumes = std::move(*devices);
  }
  services_.registry.updateVolumes(state_.volumes, browser::Browser::home());
  touch();
}

platform::Task<void> BrowserController::focusNextTurn(Focus focus) {
  auto turned = co_await platform::nextTurn();
  if (!turned || co_await stopped()) co_return;
  state_.focus = focus;
  emit changed();
}

// Operations.

void BrowserController::changeLocation(Focus focus) {
  state_.expanded.clear();
  state_.headers.clear();
  state_.depths.clear();
  state_.quickLook = false;
  state_.activeColumn = ResultColumn::files;
  const auto& results = state_.browser.results();
  state_.selected = FileSelection(state_.browser.directory() || results.empty()
                                      ? std::nullopt
                                      : std::optional<std::string>(results[0].id));
  state_.pendingSelection.clear();
  state_.focus = focus;
  state_.snapshot.reset();
  state_.directoryError.reset();
  state_.reading = state_.browser.directory().has_value();
  state_.browser.setDirectoryRows({});
  ++state_.refreshRevision;
  touch();
}

void BrowserController::updateSearch(const std::string& text) {
  if (!state_.browser.directory() || text.empty()) {
    state_.browser.query = text;
    state_.browser.page = 0;
    touch();
    return;
  }
  state_.browser.navigate(browser::Scope::mac(), state_.selected.primary, text);
  changeLocation(Focus::search);
}

void BrowserController::open(const std::string& folder) {
  if (!state_.browser.permits(folder)) return;
  state_.browser.navigate(browser::Scope::directory(folder), state_.selected.primary);
  changeLocation(Focus::results);
}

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

bool BrowserController::handleKey(const KeyPress& key) {
  Qt::KeyboardModifiers mods = key.modifiers & (Qt::ControlModifier | Qt::AltModifier |
                                                Qt::ShiftModifier | Qt::MetaModifier);
  if (mods == Qt::ControlModifier && key.key == Qt::Key_F) {
    focusSearch();
    return true;
  }
  if (mods == Qt::ControlModifier && key.key >= Qt::Key_1 && key.key <= Qt::Key_4 && !key.keypad) {
    setMode(*resultModeFrom(key.key - Qt::Key_0));
    return true;
  }
  return false;
}

void BrowserController::focusSearch() {
  state_.focus = Focus::search;
  touch();
  emit selectSearchText();
}

void BrowserController::showSheet(Sheet sheet) {
  switch (sheet) {
    case Sheet::goToFolder:
      state_.enteringPath = true;
      break;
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
