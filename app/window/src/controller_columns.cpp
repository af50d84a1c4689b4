// The column view of search results: the rows around the focused file asked
// of the session, and the neighbourhood page loaded when the view is left.
#include <algorithm>

#include "search_rows.h"
#include "window/browser_controller.h"

namespace pw::window {

namespace {

// Hits before the focused one in the page loaded when the column view is left.
constexpr uint64_t kNeighbourhood = 200;
// With 200 hits before the focused file, a page of 500 leaves room for the file itself and 299
// hits after it.
constexpr uint32_t kNeighbourhoodPage = 500;

// Result of the background query, handed back whole so that window state is changed only after the
// await. The rows and positions are used as parallel lists: positions[i] is the place of rows[i]
// among the session's hits.
struct ColumnRows {
  std::vector<BrowserFile> rows;
  std::vector<uint64_t> positions;
  int64_t folderTotal = 0;
};

// Splits at slashes and drops empty segments, so "a//b/" gives "a" and "b", and an empty id gives
// no parts. Callers must check for an empty result before taking the front.
std::vector<std::string> idParts(const std::string& id) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= id.size()) {
    size_t slash = id.find('/', start);
    if (slash == std::string::npos) slash = id.size();
    if (slash > start) parts.push_back(id.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

}  // namespace

// The pointer leads into the browser's own result list and is valid only until those rows are
// replaced, so don't keep it across a co_await. Null means that nothing is focused or that the
// focused id is not among the current results.
const BrowserFile* BrowserController::focusedResult() const {
  if (!state_.selected.primary) return nullptr;
  const auto& results = state_.browser.results();
  auto it = std::find_if(results.begin(), results.end(),
                         [&](const BrowserFile& r) { return r.id == *state_.selected.primary; });
  return it == results.end() ? nullptr : &*it;
}

void BrowserController::clearColumns() {
  WindowState& s = state_;
  s.browser.setColumnRows(std::nullopt);
  s.columnPositions.clear();
  s.advanceFrom.reset();
  // Select-all covers whichever rows are on show, so the selection is rebuilt from the plain list.
  // Rows must therefore be set before this method is called, as collectFolders does when it leaves
  // the view.
  if (s.selectAllHits) s.selected.replace(s.browser.rows(), s.selected.primary);
  s.collectingFolders = false;
  s.folderTotal = 0;
  touch();
}

// Runs in one of two ways: with a request and a usable focused file it fetches the column rows;
// otherwise it tears the column state down, first loading a page around the focused file if the
// list needs one.
platform::Task<void> BrowserController::collectFolders(ColumnKey key) {
  auto cancellation = co_await platform::currentCancellation();
  if (cancellation.isCancelled()) co_return;
  columnQueries_.push_back(key.request);
  WindowState& s = state_;
  const BrowserFile* focused = focusedResult();
  auto parts = focused ? idParts(focused->id) : std::vector<std::string>{};
  SearchBackend* backend = &services_.search;

  if (key.request && s.session && focused && focused->relative && !parts.empty()) {
    s.collectingFolders = true;
    touch();
    // The work runs in the background, so it captures copies of the session, devices and path
    // rather than the focused pointer, whose row may be gone by then. The first segment of the id
    // serves as the source.
    auto work = [backend, session = s.session, devices = s.browser.searchDevices(),
                 source = parts.front(), selected = *focused->relative, limit = key.request->limit](
                    const platform::Cancellation& flag) -> platform::Result<ColumnRows> {
      sources::WorkCancellation cancel(flag);
      auto page =
          backend->columns(*session, source, selected, static_cast<uint64_t>(limit), cancel);
      if (!page) return std::unexpected(page.error());
      ColumnRows out;
      for (const auto& hit : page->rows) {
        auto device = devices.find(hit.sourceId);
        if (device == devices.end()) {
          // One hit from a source without a known device fails the whole query; no partial column
          // is shown.
          return std::unexpected(platform::foundationError(platform::FileError::fileNoSuchFile));
        }
        out.rows.push_back(BrowserFile::hit(hit, device->second));
      }
      out.positions = std::move(page->positions);
      out.folderTotal = static_cast<int64_t>(page->folderTotal);
      return out;
    };
    auto got = co_await platform::runInBackground(services_.queue, work);
    if (cancellation.isCancelled()) co_return;
    // The wanted columns may have changed while the query ran. An outdated answer, good or bad, is
    // dropped and only the busy flag below is cleared.
    if (key.request == s.columnRequest()) {
      if (got) {
        s.browser.setColumnRows(std::move(got->rows));
        s.columnPositions = std::move(got->positions);
        s.folderTotal = got->folderTotal;
        if (s.selectAllHits) s.selected.replace(*s.browser.columnRows(), s.selected.primary);
        // A step forward that was waiting for these rows is taken now, but only if the focus is
        // still on the file it started from. The mark is cleared either way so that it cannot fire
        // on a later load.
        if (s.advanceFrom && s.advanceFrom == s.selected.primary) moveSelection(1, false);
        s.advanceFrom.reset();
      } else {
        // A failed query ends the search session: both row lists and the total are emptied, so no
        // hits remain on show beside the error.
        s.session.reset();
        s.browser.setColumnRows(std::nullopt);
        s.browser.setRows({});
        s.browser.total = 0;
        s.searchError = got.error().description;
        s.queryError = false;
      }
    }
    s.collectingFolders = false;
    touch();
    co_return;
  }

  if (s.mode == ResultMode::columns || !s.session) {
    clearColumns();
    co_return;
  }
  // Leaving the column view: the list shows the page around the focused file
  // when it lies outside the loaded rows.
  const auto& columnRows = s.browser.columnRows();
  if (!columnRows || columnRows->empty() || !focused) {
    clearColumns();
    co_return;
  }
  // The offset within the column rows also indexes columnPositions, which is why it is checked
  // against both sizes before use.
  size_t index = static_cast<size_t>(focused - columnRows->data());
  const auto& rows = s.browser.rows();
  bool loaded = std::any_of(rows.begin(), rows.end(),
                            [&](const BrowserFile& r) { return r.id == focused->id; });
  if (index >= columnRows->size() || index >= s.columnPositions.size() || loaded) {
    clearColumns();
    co_return;
  }
  uint64_t position = s.columnPositions[index];
  // Clamped at zero because the subtraction is unsigned: position 1000 starts the page at 800,
  // position 150 starts it at 0.
  uint64_t start = position < kNeighbourhood ? 0 : position - kNeighbourhood;
  auto devices = s.browser.searchDevices();
  auto session = s.session;
  auto work = [backend, session, start](const platform::Cancellation& flag) {
    sources::WorkCancellation cancel(flag);
    return backend->page(*session, start, kNeighbourhoodPage, cancel);
  };
  auto page = co_await platform::runInBackground(services_.queue, work);
  if (cancellation.isCancelled()) co_return;
  // The page belongs to the session it was read from; if another has taken its place, its rows
  // must not be mixed in.
  if (s.session != session) co_return;
  if (page) {
    // The offset records where the loaded rows begin among all hits, so it has to change together
    // with the rows.
    s.rowOffset = static_cast<int64_t>(start);
    s.browser.setRows(rowsOf(page->hits, devices));
  } else {
    s.session.reset();
    s.browser.setRows({});
    s.browser.total = 0;
    s.searchError = page.error().description;
    s.queryError = false;
  }
  clearColumns();
}

}  // namespace pw::window
