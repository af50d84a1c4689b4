/*
 * Carries out what the sidebar, the settings popover, the search and scope bars and the header ask
 * for. The methods change the controller's state directly or through its own operations, and touch
 * it so that the views follow. Index work goes through index_ and network places through places_.
 * Work that has to wait runs as coroutines held in tasks_ or measuring_; these check for
 * cancellation after the wait, before they use the controller again, because the object may be
 * gone by then.
 */
#include "window/frame_actions.h"

#include <algorithm>
#include <cmath>

#include "platform/paths.h"
#include "window/result_views.h"

namespace pw::window {

using browser::Scope;

namespace {

const char* const kUnreachablePlace = "请确认网盘已连接，或在「存储管理」中重新选择文件夹。";

}  // namespace

// A null index or places is replaced by a member of this object, so the other methods use both
// pointers without a check. Objects passed in are not owned here and have to outlive this one.
FrameActions::FrameActions(BrowserController& controller, IndexControl* index,
                           StoragePlaces* places, QObject* parent)
    : QObject(parent),
      controller_(controller),
      index_(index ? index : &noIndex_),
      places_(places ? places : &mounted_) {
  connect(index_, &IndexControl::changed, this, [this] {
    // An index change may mean that an update began or ended, so the size tasks get their new keys
    // before the views are told.
    followCacheSizesIfMeasuring();
    emit indexChanged();
  });
  places_->follow(this, [this] { emit indexChanged(); });
}

// The coroutines hold this object's address. Cancelling them here is what makes their later checks
// stop before they use it.
FrameActions::~FrameActions() {
  measuring_.clear();
  for (const auto& task : tasks_) task.cancel();
}

void FrameActions::keep(platform::Task<void> task) {
  // Finished handles are dropped whenever a task is added, so the list does not grow with each
  // action.
  std::erase_if(tasks_, [](const platform::TaskHandle& h) { return h.isDone(); });
  tasks_.push_back(platform::spawn(std::move(task)));
}

void FrameActions::moveTo(Scope scope, std::string query, Focus focus) {
  auto& s = controller_.state_;
  s.browser.navigate(std::move(scope), s.selected.primary, std::move(query));
  controller_.changeLocation(std::nullopt, focus);
}

std::vector<NetworkPlace> FrameActions::networkPlaces() const {
  return places_->places(state().volumes);
}

std::vector<SidebarRow> FrameActions::sidebar(const UserFolders& folders) const {
  return sidebarRows(state(), folders, networkPlaces());
}

IndexPane FrameActions::pane() const { return indexPane(state(), *index_); }

StatusLine FrameActions::status(const std::optional<TransferFacts>& transfer) const {
  return statusLine(state(), *index_, transfer, opening());
}

bool FrameActions::opening() const {
  // Only a search counts locations and hits.
  return !state().browser.directory() && openingLocations(state(), controller_.services().registry);
}

ResultHeader FrameActions::header() const {
  return resultHeader(state(), controller_.headerCount(), *index_, opening());
}

// --- sidebar -----------------------------------------------------------------

void FrameActions::choose(const SidebarRow& row) {
  switch (row.kind) {
    case SidebarRow::Kind::heading:
      return;
    case SidebarRow::Kind::trash:
      controller_.showSheet(BrowserController::Sheet::trashBrowser);
      return;
    case SidebarRow::Kind::smartFolder:
      if (row.search) controller_.restoreSearch(*row.search);
      return;
    case SidebarRow::Kind::navigation:
      break;
  }
  // A place comes before a scope: its folder has to be resolved first, so navigation follows later
  // in openPlace.
  if (row.place) {
    keep(openPlace(*row.place));
    return;
  }
  if (!row.scope) return;
  // A directory is opened by its path, while any other scope carries the current query along.
  if (const auto* folder = row.scope->as<Scope::Directory>()) {
    controller_.go(folder->path);
    return;
  }
  moveTo(*row.scope, state().browser.query, Focus::results);
}

// The place is taken by value because the coroutine can outlast the sidebar row it came from.
platform::Task<void> FrameActions::openPlace(NetworkPlace place) {
  auto cancellation = co_await platform::currentCancellation();
  auto folder = co_await places_->resolve(std::move(place));
  if (cancellation.isCancelled()) co_return;
  if (folder) {
    controller_.go(*folder);
  } else {
    controller_.services().registry.setAlert(kUnreachablePlace);
  }
}

void FrameActions::moveShortcut(const std::string& path, std::optional<int> offset) {
  controller_.moveShortcut(path, offset);
}

void FrameActions::removeSmartFolder(const SavedSearch& search) {
  controller_.removeSavedSearch(search);
}

void FrameActions::manageStorage() { controller_.showSheet(BrowserController::Sheet::storage); }

void FrameActions::setSettingsShown(bool shown) {
  auto& s = controller_.state_;
  // An unchanged value returns early, without a touch. Hiding the settings also ends the cache
  // measurements.
  if (s.settings == shown) return;
  s.settings = shown;
  if (!shown) stopMeasuring();
  controller_.touch();
}

// --- search-and-index popover ------------------------------------------------

void FrameActions::togglePaused() { index_->setPaused(!index_->paused()); }

void FrameActions::excludeCurrentFolder() {
  index_->setExcluded(state().browser.searchOrigin(), true);
}

void FrameActions::restoreExclusion(const std::string& path) {
  index_->setExcluded(path, false);
  ++controller_.state_.mountRevision;
  controller_.touch();
}

// Starts a folder choice that folderChosen completes. The flag kept in choice_ decides there
// whether the folder is excluded or added as a location.
void FrameActions::chooseFolder(bool excluding, std::optional<std::string> start) {
  auto& s = controller_.state_;
  s.settings = false;
  stopMeasuring();
  s.choosing = true;
  choice_ = FolderChoice{excluding, std::move(start)};
  controller_.touch();
}

void FrameActions::folderChosen(const std::optional<std::string>& path, bool withText) {
  controller_.state_.choosing = false;
  // Taking the choice out means one request is answered at most once; a second call finds nothing
  // and returns. The choosing flag is cleared even when no folder was picked.
  auto choice = std::exchange(choice_, std::nullopt);
  controller_.touch();
  if (!path || path->empty() || !choice) return;
  if (choice->excluding) {
    // The exclusion uses the canonical path, or the path as given if that cannot be determined.
    index_->setExcluded(platform::canonicalPath(*path).value_or(*path), true);
    return;
  }
  keep(addLocation(*path, withText));
}

void FrameActions::authorize(const std::string& folder) {
  controller_.state_.searchLocation = folder;
  // The storage sheet is closed before the chooser opens, which then starts at this folder and
  // adds the one picked.
  controller_.sheetClosed(BrowserController::Sheet::storage);
  chooseFolder(false, folder);
}

platform::Task<void> FrameActions::addLocation(std::string path, bool withText) {
  auto cancellation = co_await platform::currentCancellation();
  if (cancellation.isCancelled()) co_return;
  // Only the registry's own answer decides: an alert that another window
  // left pending says nothing about this addition.
  const bool added = co_await index_->add(std::move(path), withText);
  // A refused addition leaves the scope and query alone. After a successful one the query is read
  // afresh, so text typed during the wait is kept.
  if (cancellation.isCancelled() || !added) co_return;
  moveTo(Scope::all(), state().browser.query, Focus::results);
}

void FrameActions::cancelUpdate(const sources::SavedFolder& folder) {
  index_->cancelUpdate(folder.id);
}

void FrameActions::switchText(const sources::SavedFolder& folder) {
  auto source = state().browser.storage().source(folder.id);
  // A source that is not found counts as having no text, so the refresh then asks for it.
  const bool withText = source && source->withText();
  index_->refresh(folder, !withText, false);
}

void FrameActions::recheck(const sources::SavedFolder& folder) {
  // Passing nullopt states no choice about text, unlike switchText. A rebuild differs from this
  // only in the last flag.
  index_->refresh(folder, std::nullopt, false);
}

void FrameActions::rebuild(const sources::SavedFolder& folder) {
  index_->refresh(folder, std::nullopt, true);
}

void FrameActions::removeLocation(const sources::SavedFolder& location) {
  // A copy: the caller's may be an entry of the registry's own list, which
  // removing replaces.
  const sources::SavedFolder folder = location;
  // Nothing in the window changes unless the index agreed to the removal. After that the rows,
  // scope, history and cached size of the device are cleared in turn.
  if (!index_->remove(folder)) return;
  // A folder without the flag counts as not automatic and is removed without being excluded.
  if (folder.automatic.value_or(false)) index_->setExcluded(folder.path, true);
  auto& s = controller_.state_;
  auto& b = s.browser;
  const sources::Device device = folder.device();
  auto rows = b.rows();
  std::erase_if(rows, [&](const BrowserFile& row) { return row.device == device; });
  // The rows are set again only if some belonged to the device, which spares the views a needless
  // replacement.
  if (rows.size() != b.rows().size()) b.setRows(std::move(rows));
  const Scope gone = Scope::device(device);
  if (b.scope == gone) moveTo(Scope::all(), "", Focus::results);
  auto onDevice = [&](const browser::Visit& visit) { return visit.scope == gone; };
  // The history is cleaned after the move above, so that a visit to the removed scope recorded by
  // navigating goes as well.
  std::erase_if(b.past, onDevice);
  std::erase_if(b.future, onDevice);
  s.cacheSizes.erase(folder.id);
  // Dropping the task keeps a measurement still under way from putting the erased size back.
  measuring_.erase(folder.id);
  controller_.touch();
}

// Keeps one measuring task per storage folder: tasks of vanished folders are dropped, missing ones
// are created, and each is then given its current key.
void FrameActions::followCacheSizes() {
  const auto& folders = state().browser.storage().folders();
  std::erase_if(measuring_, [&](const auto& entry) {
    return std::none_of(folders.begin(), folders.end(),
                        [&](const sources::SavedFolder& f) { return f.id == entry.first; });
  });
  for (const auto& folder : folders) {
    auto& task = measuring_[folder.id];
    // Indexing the map above inserts a null pointer for a new folder, and only then is a task
    // made.
    if (!task) {
      task = std::make_unique<platform::KeyedTask<bool>>(
          [this, folder](const bool& idle) { return measure(folder, idle); });
    }
    // The key is whether the folder is idle, so it changes when an update starts and again when it
    // ends; measure does its work only for the idle key.
    task->update(!index_->isRunning(folder.id));
  }
}

void FrameActions::followCacheSizesIfMeasuring() {
  // An empty map means that sizes are not being followed, and an index change alone must not start
  // that.
  if (!measuring_.empty()) followCacheSizes();
}

void FrameActions::stopMeasuring() { measuring_.clear(); }

platform::Task<void> FrameActions::measure(sources::SavedFolder folder, bool idle) {
  if (!idle) co_return;  // the last size stays shown while an update runs
  auto cancellation = co_await platform::currentCancellation();
  // Cancelled before its first turn (the frame went): this object is gone.
  if (cancellation.isCancelled()) co_return;
  const IndexControl* index = index_;
  auto work = [index, folder](const platform::Cancellation& cancel) -> platform::Result<int64_t> {
    return index->cacheBytes(folder, cancel);
  };
  auto bytes = co_await platform::runInBackground(controller_.services().queue, work);
  // A failed measurement keeps the size shown before.
  if (cancellation.isCancelled() || !bytes) co_return;
  controller_.state_.cacheSizes[folder.id] = *bytes;
  controller_.touch();
}

// --- search bar, tips, scope bar, header ---------------------------------------

void FrameActions::setTipsShown(bool shown) {
  auto& s = controller_.state_;
  if (s.tips == shown) return;
  s.tips = shown;
  controller_.touch();
}

void FrameActions::runTip(const std::string& query) {
  auto& s = controller_.state_;
  s.browser.searchMode = browser::SearchMode::name;
  // The filters are reset first, so the tip's query runs by name over everything, whatever was set
  // before.
  s.browser.onlineOnly = false;
  moveTo(Scope::all(), query, Focus::results);
  s.tips = false;
  controller_.touch();
}

void FrameActions::chooseScope(ScopeButton button) {
  auto& s = controller_.state_;
  s.focus = Focus::search;
  // A button already selected only brings the focus back to the search field.
  if (button.selected) {
    controller_.touch();
    return;
  }
  if (!button.folder) {
    moveTo(button.scope, s.browser.query, Focus::search);
    return;
  }
  controller_.touch();
  // A button with its folder flag set must carry a scope that has a folder within it, as the
  // result is dereferenced unchecked. The present scope goes along so that scopeWithin can notice
  // a later navigation.
  keep(scopeWithin(*button.scope.within(), s.browser.scope));
}

platform::Task<void> FrameActions::scopeWithin(std::string origin, Scope seen) {
  auto cancellation = co_await platform::currentCancellation();
  // Resolving the path may have to wait for the disk, so it runs in the background. A folder that
  // cannot be resolved is searched under the path it came with.
  auto resolve = [origin](const platform::Cancellation&) -> platform::Result<std::string> {
    return platform::canonicalPath(origin).value_or(origin);
  };
  auto path = co_await platform::runInBackground(controller_.services().queue, resolve);
  if (cancellation.isCancelled() || !path) co_return;
  if (state().browser.scope != seen) co_return;  // another navigation came first
  moveTo(Scope::withinFolder(*path), state().browser.query, Focus::search);
}

void FrameActions::setRelevance(bool on) {
  controller_.state_.browser.relevance = on;
  controller_.touch();
}

void FrameActions::setOnlineOnly(bool on) {
  controller_.state_.browser.onlineOnly = on;
  controller_.touch();
}

void FrameActions::setIconSize(double size) {
  // Rounds to an even size: 45 is halved to 22.5, rounded to 23 and doubled to 46. Both limits are
  // even too, so 150 ends at 144.
  const double even = 2 * std::round(size / 2);
  controller_.state_.iconSize = std::clamp(even, 32.0, 144.0);
  controller_.touch();
}

void FrameActions::refreshSearched() {
  // The shares get a new revision as well, since the loop below refreshes only the folders in the
  // search scope.
  controller_.services().registry.renewSharesRevision();
  for (const auto& folder : state().browser.searchFolders()) {
    index_->refresh(folder, std::nullopt, false);
  }
  controller_.touch();
}

void FrameActions::showSearchWarnings() {
  std::string text;
  for (const auto& warning : state().searchWarnings) {
    if (!text.empty()) text += "\n";
    text += warning;
  }
  controller_.services().registry.setAlert(text);
}

}  // namespace pw::window
