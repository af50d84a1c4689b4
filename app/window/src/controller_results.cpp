// The result views' operations: folder expansion in the list, the pinch and
// the list options, the column browser's arrows, the grid's column count and
// the buttons of the list title and the placeholders.
#include <algorithm>

#include "window/browser_controller.h"
#include "window/result_views.h"

namespace pw::window {

// Only a folder can expand, and only while a directory is shown; otherwise the call does nothing.
// Collapsing also forgets the expanded folders beneath, so reopening the parent shows its children
// closed.
void BrowserController::toggleExpansion(const BrowserFile& row) {
  WindowState& s = state_;
  if (!row.isDirectory || !s.browser.directory()) return;
  if (s.expanded.contains(row.id)) {
    // The slash keeps siblings apart: collapsing "a/b" drops "a/b/c" but leaves "a/bc" expanded.
    std::string below = row.id + "/";
    std::erase_if(s.expanded,
                  [&](const std::string& id) { return id == row.id || id.starts_with(below); });
  } else {
    s.expanded.insert(row.id);
  }
  touch();
}

// Each call computes from the height held when the gesture began, not from the last result, so
// successive calls do not compound. That height stays in zoomStart until pinchEnded clears it.
void BrowserController::pinch(double m) {
  WindowState& s = state_;
  double start = s.zoomStart.value_or(s.rowHeight);
  s.zoomStart = start;
  s.rowHeight = pinchRowHeight(start, m);
  touch();
}

void BrowserController::pinchEnded() {
  state_.zoomStart.reset();
  touch();
}

void BrowserController::stepRows(int delta) {
  state_.rowHeight = stepRowHeight(state_.rowHeight, delta);
  touch();
}

// A title that groupingNamed does not know leaves the current grouping in place.
void BrowserController::setGrouping(const std::string& title) {
  if (!browser::groupingNamed(title)) return;
  state_.grouping = title;
  touch();
}

void BrowserController::setColumns(browser::ColumnChoices choices) {
  state_.columns = std::move(choices);
  touch();
}

void BrowserController::resetColumns() {
  state_.columns = {};
  // The counter moves on each reset, even when the columns already had their default value.
  ++state_.columnReset;
  touch();
}

void BrowserController::setColumnSettings(bool shown) {
  state_.columnSettings = shown;
  touch();
}

void BrowserController::chooseSortOrder(std::vector<browser::SortDescriptor> order) {
  WindowState& s = state_;
  s.browser.page = 0;
  s.browser.relevance = false;
  s.browser.setSortOrder(std::move(order));
  s.focus = Focus::results;
  touch();
}

void BrowserController::chooseRows(const std::vector<BrowserFile>& rows,
                                   const std::optional<std::string>& focus) {
  WindowState& s = state_;
  // A selection made by hand ends select-all; otherwise the next page to arrive in fetchPage would
  // replace it with the loaded rows.
  s.selectAllHits = false;
  s.selected.replace(rows, focus);
  s.focus = Focus::results;
  touch();
}

void BrowserController::moveInColumns(int64_t step, bool horizontal) {
  WindowState& s = state_;
  if (horizontal) {
    auto next = resultColumnFrom(rawValue(s.activeColumn) + static_cast<int>(step));
    if (!next) return;
    s.activeColumn = *next;
    touch();
    return;
  }
  const BrowserFile* focused = focusedResult();
  if (!focused) return;
  BrowserFile selected = *focused;  // the rows may be replaced below
  ColumnContents column = contents(s.activeColumn, s.browser.results(), selected);
  auto at = std::find_if(column.rows.begin(), column.rows.end(),
                         [&](const BrowserFile& r) { return r.id == column.current; });
  // With three rows and the current one at index 2, a step of 1 gives target 3, which is out of
  // range and falls through to the loading below.
  if (at != column.rows.end()) {
    int64_t target = (at - column.rows.begin()) + step;
    if (target >= 0 && target < static_cast<int64_t>(column.rows.size())) {
      select(column.rows[static_cast<size_t>(target)], s.activeColumn, false);
      return;
    }
  }
  // Only a downward step in the files column loads more. The step is passed along so that the
  // selection can advance once the new rows are in.
  if (step > 0 && s.activeColumn == ResultColumn::files) loadMore(std::nullopt, step, false, false);
}

void BrowserController::setGridColumns(int columns) {
  columns = std::max(columns, 1);
  // An unchanged count returns without a touch, so reporting the same width repeatedly causes no
  // further updates.
  if (state_.gridColumns == columns) return;
  state_.gridColumns = columns;
  touch();
}

void BrowserController::refreshFolder() {
  ++state_.refreshRevision;
  touch();
}

void BrowserController::openSearchSettings() {
  state_.settings = true;
  touch();
}

void BrowserController::showAllFiles() {
  WindowState& s = state_;
  s.browser.onlineOnly = false;
  s.browser.navigate(browser::Scope::all(), s.selected.primary, "");
  changeLocation(std::nullopt, Focus::results);
}

void BrowserController::clearFolderFilter() {
  state_.browser.query.clear();
  touch();
}

void BrowserController::searchAllDevices() {
  WindowState& s = state_;
  // Copied out before navigate changes the model that holds it. Unlike showAllFiles, this keeps
  // the query and the online filter.
  std::string query = s.browser.query;
  s.browser.navigate(browser::Scope::all(), s.selected.primary, query);
  changeLocation(std::nullopt, Focus::results);
}

void BrowserController::refreshLocations() {
  services_.registry.renewSharesRevision();
  for (const auto& folder : state_.browser.searchFolders()) services_.registry.refresh(folder);
  touch();
}

}  // namespace pw::window
