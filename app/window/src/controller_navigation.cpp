// Moving a window between places (folders, search scopes, NAS folders), its
// history, the go-to-folder sheet, the breadcrumb row and per-folder layout
// memory.
#include <algorithm>

#include "sources/device.h"
#include "window/browser_controller.h"

namespace pw::window {

void BrowserController::go(const std::string& folder, const std::optional<std::string>& selecting) {
  // A refused folder leaves everything as it was: no history entry, no change of selection and no
  // error.
  if (!state_.browser.permits(folder)) return;
  state_.browser.navigate(browser::Scope::directory(folder), state_.selected.primary, "");
  changeLocation(selecting, Focus::results);
}

void BrowserController::open(const std::string& folder) { go(folder); }

// Resets the window for a place the browser has already moved to. Callers must change the scope
// first, because the lease, layout, selection and reading state below are all derived from it.
void BrowserController::changeLocation(const std::optional<std::string>& selecting, Focus focus) {
  WindowState& s = state_;
  s.browser.lease = services_.connections.lease(s.browser.searchOrigin(), s.browser.lease);
  s.expanded.clear();
  s.headers.clear();
  s.depths.clear();
  restoreLayout();
  s.quickLook = false;
  s.activeColumn = ResultColumn::files;
  const auto& results = s.browser.results();
  // A requested selection is set even though its row may not be listed yet. Without one, a search
  // starts on its first result and a folder starts with nothing selected.
  if (selecting) {
    s.selected = FileSelection(selecting);
  } else if (!s.browser.directory() && !results.empty()) {
    s.selected = FileSelection(results.front().id);
  } else {
    s.selected = FileSelection(std::nullopt);
  }
  // Names still waiting from the previous place are dropped, so `selectWhenListed` has to be
  // called after the move, not before.
  s.pendingSelection.clear();
  s.focus = focus;
  s.snapshot.reset();
  s.directoryError.reset();
  s.reading = s.browser.directory().has_value();
  // Must come after the selection above, which still reads the results through a reference.
  s.browser.setDirectoryRows({});
  ++s.refreshRevision;
  // A search the new location asks is asked before the views re-read, as a
  // typed query's is: its page is made while they draw the new location.
  if (s.browser.request()) startSearch();
  touch();
}

void BrowserController::updateSearch(const std::string& text) {
  // A search already under way is edited in place. Typing "a" in a folder navigates once, and
  // going on to "ab" lands here, so one search adds one history entry rather than one per letter.
  if (!state_.browser.directory() || text.empty()) {
    state_.browser.query = text;
    state_.browser.page = 0;
    // A typed query is asked before the views re-read: its page is on its
    // way while they draw the field.
    startSearch();
    touch();
    return;
  }
  // Typing in a folder searches the whole computer; the folder becomes the
  // last history entry and the keyboard stays in the field.
  state_.browser.navigate(browser::Scope::mac(), state_.selected.primary, text);
  changeLocation(std::nullopt, Focus::search);
}

// Leaves a search in one of three ways: a NAS folder just loses its query, any other search
// returns to the last folder in the history, and without such a folder the query is cleared in
// place.
void BrowserController::endSearch() {
  auto& b = state_.browser;
  if (b.scope.nasDirectory() && !b.query.empty()) {
    updateSearch("");
    state_.focus = Focus::results;
    touch();
    return;
  }
  if (!b.directory()) {
    auto folderVisit = std::find_if(b.past.rbegin(), b.past.rend(), [](const browser::Visit& v) {
      return v.scope.is<browser::Scope::Directory>();
    });
    if (folderVisit != b.past.rend()) {
      // The base of a reverse iterator points just past the element found, so the folder itself
      // survives. With a past of F1, S1, F2, S2, S3 (F folders, S searches) this removes S2 and
      // S3, and the step back then lands on F2.
      b.past.erase(folderVisit.base(), b.past.end());
      travel(true);
      return;
    }
  }
  b.page = 0;
  b.query.clear();
  state_.focus = Focus::results;
  touch();
}

void BrowserController::travel(bool back) {
  auto& b = state_.browser;
  auto visit = b.travel(back, state_.selected.primary);
  if (!visit) return;
  // A folder that may no longer be shown (its volume is gone from the
  // roots) gives way to the home folder.
  if (auto dir = b.directory(); dir && !b.permits(*dir)) {
    b.scope = browser::Scope::directory(browser::Browser::home());
  }
  changeLocation(visit->selection, Focus::results);
}

// Goes to the parent and selects the folder just left, so that the user keeps their bearings.
void BrowserController::goUp() {
  auto& b = state_.browser;
  if (const auto* remote = b.scope.as<browser::Scope::Remote>()) {
    const std::string& path = remote->path;
    size_t slash = path.rfind('/');
    // For "a/b/c" the parent is "a/b". For "a" there is no slash, the parent is empty, and the
    // device itself becomes the destination.
    std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
    std::optional<std::string> left;
    if (remote->device.sourceID) left = sources::idText(*remote->device.sourceID) + "/" + path;
    browser::Scope up = parent.empty() ? browser::Scope::device(remote->device)
                                       : browser::Scope::remote(remote->device, parent);
    // `remote` and `path` point into the scope that this call replaces, so the parent scope and
    // the id to select must be built beforehand.
    b.navigate(std::move(up), state_.selected.primary, "");
    changeLocation(left, Focus::results);
    return;
  }
  auto dir = b.directory();
  if (!dir || *dir == "/") return;
  size_t slash = dir->rfind('/');
  // For "/home" the slash is at 0 and an empty parent would result, hence the explicit "/".
  // "/home/docs" gives "/home".
  go(slash == 0 ? "/" : dir->substr(0, slash), *dir);
}

// The go-to-folder sheet.

void BrowserController::showPathDialog() {
  state_.pathInput = state_.browser.directory().value_or(browser::Browser::home());
  // While this is set, `handleKey` declines every key, which leaves them to the sheet.
  state_.enteringPath = true;
  touch();
}

void BrowserController::setPathInput(const std::string& text) {
  state_.pathInput = text;
  touch();
}

void BrowserController::cancelPathDialog() {
  state_.enteringPath = false;
  touch();
}

void BrowserController::goToPath() {
  // Empty input leaves the sheet open.
  if (state_.pathInput.empty()) return;
  // The input is resolved against the folder shown, or against home when search results are shown.
  std::string base = state_.browser.directory().value_or(browser::Browser::home());
  std::string folder = resolveFolderInput(state_.pathInput, base);
  state_.enteringPath = false;
  touch();
  go(folder);
}

void BrowserController::filterFolder(const std::string& text) {
  // Narrows the folder in place: the query is set without navigating or starting a search, whereas
  // `updateSearch` would leave the folder.
  if (!state_.browser.directory()) return;
  state_.browser.query = text;
  touch();
}

void BrowserController::selectWhenListed(std::set<std::string> names) {
  state_.pendingSelection = std::move(names);
  touch();
}

std::vector<Crumb> BrowserController::breadcrumbs() const {
  return window::breadcrumbs(state_.browser, state_.volumes);
}

// Per-folder layout memory.

FolderLayout BrowserController::layout() const {
  FolderLayout layout;
  layout.mode = rawValue(state_.mode);
  layout.rowHeight = state_.rowHeight;
  layout.iconSize = state_.iconSize;
  for (browser::FileColumn column : browser::kAllColumns) {
    if (browser::isVisible(column, state_.columns)) layout.visible.push_back(rawValue(column));
  }
  const auto& order = state_.browser.sortOrder();
  layout.sort = "name";
  layout.reverse = false;
  if (!order.empty()) {
    // The stored sort is a column name, so the first sort key is traced back to the column that
    // compares the same field. If none does, "name" stands, with the direction still taken from
    // the key.
    for (browser::FileColumn column : browser::kAllColumns) {
      if (browser::comparator(column).field == order.front().field) {
        layout.sort = rawValue(column);
        break;
      }
    }
    layout.reverse = !order.front().ascending;
  }
  layout.grouping = state_.grouping;
  return layout;
}

void BrowserController::restoreLayout() {
  auto dir = state_.browser.directory();
  // Outside a folder, with the memory turned off or with nothing stored, the window keeps the
  // layout it has.
  if (!dir || !state_.rememberLayout) return;
  auto stored = FolderLayout::read(services_.settings, *dir);
  if (!stored) return;
  // Stored values that are not recognised fall back: the mode to list, the grouping to none and
  // the sort column to name.
  state_.mode = resultModeFrom(int(stored->mode)).value_or(ResultMode::list);
  state_.rowHeight = stored->rowHeight;
  state_.iconSize = stored->iconSize;
  state_.grouping = browser::title(
      browser::groupingNamed(stored->grouping).value_or(browser::FileGrouping::none));
  state_.columns.clear();
  for (browser::FileColumn column : browser::kAllColumns) {
    const char* id = rawValue(column);
    bool shown =
        std::find(stored->visible.begin(), stored->visible.end(), id) != stored->visible.end();
    // Each column gets an explicit entry, hidden ones included, since the map was just emptied.
    state_.columns[id] =
        shown ? browser::ColumnVisibility::visible : browser::ColumnVisibility::hidden;
  }
  browser::SortDescriptor key =
      browser::comparator(browser::columnNamed(stored->sort).value_or(browser::FileColumn::name));
  key.ascending = !stored->reverse;
  state_.browser.setSortOrder({key});
  touch();
}

void BrowserController::storeLayout() {
  FolderLayout now = layout();
  // The first call has nothing to compare with and only records the layout. If a later call finds
  // icons where list was recorded, that counts as a change and is saved for the current folder.
  bool changed = shownLayout_ && *shownLayout_ != now;
  // Recorded even when the memory is off, so turning it on later does not save changes made
  // before.
  shownLayout_ = now;
  if (!changed || !state_.rememberLayout) return;
  if (auto dir = state_.browser.directory()) (void)now.save(services_.settings, *dir);
}

}  // namespace pw::window
