// The search task and what follows from it: paging through the results,
// the notice after copying or exporting, the CSV export, recent and saved
// searches, and the filter form's clauses.
#include <algorithm>
#include <chrono>

#include "platform/secrets.h"
#include "search_rows.h"
#include "window/browser_controller.h"
#include "window/result_export.h"
#include "window/result_views.h"
#include "window/saved_search.h"

namespace pw::window {

using namespace std::chrono_literals;

namespace {

// Further pages hold up to this many hits before or after the loaded rows.
constexpr int64_t kPageStep = 500;
// With NAS shares in scope a typed query waits this long before it asks.
constexpr auto kNasWait = 220ms;
constexpr auto kRecentWait = 2s;
constexpr auto kNoticeTime = 1800ms;
constexpr const char* kKeyringWarning = " · 无法读取密钥环授权";
constexpr const char* kExported = "已导出搜索结果";
constexpr const char* kExportName = "帕翎搜索结果.csv";
constexpr const char* kRemovedScope = "原搜索位置已移除。请重新选择搜索范围。";

// The shown results can stay for `next` when it asks what `shown` asked:
// catalogue versions alone do not count.
bool sameSearch(const LocalRequest& next, const LocalRequest& shown) {
  return next.options == shown.options && next.sources == shown.sources &&
         next.online == shown.online && next.revision == shown.revision;
}

// A first page, its rows and the warnings of the shares whose token could
// not be read; or the page's failure, and whether the query itself is at
// fault.
struct FirstPage {
  bindings::SearchPage page;
  std::vector<BrowserFile> rows;
  std::vector<std::string> accountWarnings;
  std::optional<platform::Error> failure;
  bool queryError = false;
};

}  // namespace

void BrowserController::keepOneShot(platform::Task<void> task) {
  std::erase_if(oneShots_, [](const platform::TaskHandle& h) { return h.isDone(); });
  oneShots_.push_back(platform::spawn(std::move(task)));
}

platform::Task<void> BrowserController::search(SearchKey key) {
  auto cancellation = co_await platform::currentCancellation();
  if (cancellation.isCancelled()) co_return;
  WindowState& s = state_;
  // The keep rule: more than the first page, the column view, a select-all
  // or a page on its way stay while the search itself is the same.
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
  // The rows on screen stay as they are until the page comes: the views
  // have nothing new to show.
  if (s.browser.columnRows()) s.browser.setColumnRows(std::nullopt);
  s.columnLimit = 500;
  s.folderTotal = 0;
  s.searchWarnings.clear();
  s.browser.cachedShares.clear();
  s.loadingMore = false;
  s.selectAllHits = false;
  s.searchError.reset();
  s.queryError = false;
  if (!key.request) {
    s.browser.setRows({});
    s.browser.total = 0;
    s.partialResults = false;
    s.searching = false;
    touch();
    co_return;
  }
  // A catalogue of the scope not yet open or built: the hits are those of
  // the others, or what is there so far.
  const bool partial = openingLocations(s, services_.registry);
  auto sources = s.browser.selectedSources();
  auto devices = s.browser.searchDevices();
  auto shares = s.browser.selectedNAS();
  s.searching = true;
  // After the window's previous search, so that a query that extends it is
  // answered from its hits.
  const std::shared_ptr<bindings::SearchSessionProtocol> previous = lastSession_.lock();
  std::shared_ptr<bindings::SearchSessionProtocol> session =
      previous ? services_.search.sessionAfter(*previous, sources, key.request->options)
               : services_.search.session(sources, key.request->options);
  lastSession_ = session;
  // The views are told by whoever started this search (the reconcile, a
  // typed query), once its work below is on its way.
  if (!shares.empty() && !key.request->options.query.empty()) {
    auto slept = co_await platform::sleep(services_.clock, kNasWait);
    if (!slept) co_return;  // only a cancellation ends a sleep early
  }

  SearchBackend* backend = &services_.search;
  platform::Secrets* secrets =
      services_.secrets ? services_.secrets : &platform::KeyringSecrets::shared();
  const bool allowCache = !key.request->online;
  // The rows are made here too, off the main thread, with the device map
  // read above.
  auto work = [backend, session, shares, secrets, allowCache, devices,
               options = key.request->options](
                  const platform::Cancellation& flag) -> platform::Result<FirstPage> {
    sources::WorkCancellation cancel(flag);
    FirstPage first;
    std::vector<bindings::NasAccount> accounts;
    for (const auto& share : shares) {
      auto account = share.account(std::nullopt, allowCache, true, *secrets);
      if (account) {
        accounts.push_back(std::move(*account));
      } else {
        first.accountWarnings.push_back(share.name + kKeyringWarning);
      }
    }
    if (!accounts.empty()) {
      if (auto joined = backend->includeNas(*session, accounts); !joined) {
        return std::unexpected(joined.error());
      }
    }
    auto page = backend->page(*session, std::nullopt, std::nullopt, cancel);
    if (!page && platform::isCancellation(page.error())) return std::unexpected(page.error());
    if (!page) {
      first.failure = page.error();
      // Asked only after a failure: does the query fail on its own?
      first.queryError = !cancel.isCancelled() && backend->queryFails(options, cancel);
      return first;
    }
    first.page = std::move(*page);
    first.rows = rowsOf(first.page.hits, devices);
    return first;
  };
  auto first = co_await platform::runInBackground(services_.queue, work);
  if (cancellation.isCancelled()) co_return;  // the window may be gone

  if (key.request == s.browser.request()) {
    if (first && !first->failure) {
      s.session = session;
      const auto& page = first->page;
      s.browser.cachedShares = {page.offline.begin(), page.offline.end()};
      s.searchWarnings = page.warnings;
      s.searchWarnings.insert(s.searchWarnings.end(), first->accountWarnings.begin(),
                              first->accountWarnings.end());
      s.browser.total = static_cast<int64_t>(page.total);
      s.partialResults = partial;
      s.browser.setRows(std::move(first->rows));
      updateSelection(s.browser.rows());
    } else {
      s.browser.setRows({});
      s.browser.total = 0;
      s.partialResults = false;
      s.searchError = first ? first->failure->description : first.error().description;
      s.queryError = first && first->queryError;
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

BrowserController::RecentKey BrowserController::recentKey() const {
  return RecentKey{SavedSearch::of(state_.browser), state_.browser.directory().has_value()};
}

platform::Task<void> BrowserController::recordRecent(RecentKey key) {
  auto cancellation = co_await platform::currentCancellation();
  if (cancellation.isCancelled()) co_return;
  if (key.folderShown || key.search.query.empty()) co_return;
  auto slept = co_await platform::sleep(services_.clock, kRecentWait);
  if (!slept || cancellation.isCancelled()) co_return;
  // The model as it is now; the key was taken from the same model.
  SavedSearch now = SavedSearch::of(state_.browser);
  (void)services_.settings.set(keys::recentSearches, now.inserting(state_.history));
}

// Paging.

void BrowserController::loadMore(const std::optional<BrowserFile>& after, int64_t step, bool extend,
                                 bool previous) {
  WindowState& s = state_;
  if (s.mode == ResultMode::columns && s.browser.columnRows()) {
    if (s.collectingFolders || s.columnLimit >= s.folderTotal) return;
    if (after) {
      const auto& results = s.browser.results();
      auto focused = std::find_if(results.begin(), results.end(), [&](const BrowserFile& r) {
        return s.selected.primary && r.id == *s.selected.primary;
      });
      if (focused == results.end()) return;
      auto last = std::find_if(results.rbegin(), results.rend(), [&](const BrowserFile& r) {
        return r.device == focused->device && r.folder == focused->folder;
      });
      if (last->id != after->id) return;
    }
    s.advanceFrom = step >= 1 ? s.selected.primary : std::nullopt;
    s.columnLimit += kPageStep;
    touch();
    return;
  }
  const auto& rows = s.browser.rows();
  const int64_t end = s.rowOffset + static_cast<int64_t>(rows.size());
  if (!s.session || s.browser.directory() || s.searching || s.loadingMore ||
      s.browser.columnRows()) {
    return;
  }
  if (previous ? s.rowOffset < 1 : end >= s.browser.total) return;
  if (after && (rows.empty() || rows.back().id != after->id)) return;
  PageFetch fetch;
  fetch.session = s.session;
  fetch.start = previous ? std::max<int64_t>(0, s.rowOffset - kPageStep) : end;
  fetch.limit = previous ? s.rowOffset - fetch.start : kPageStep;
  fetch.end = end;
  fetch.devices = s.browser.searchDevices();
  fetch.previous = previous;
  fetch.step = step;
  fetch.extend = extend;
  s.loadingMore = true;
  touch();
  keepOneShot(fetchPage(std::move(fetch)));
}

platform::Task<void> BrowserController::fetchPage(PageFetch fetch) {
  auto cancellation = co_await platform::currentCancellation();
  if (cancellation.isCancelled()) co_return;
  SearchBackend* backend = &services_.search;
  auto work = [backend, session = fetch.session, start = fetch.start,
               limit = fetch.limit](const platform::Cancellation& flag) {
    sources::WorkCancellation cancel(flag);
    return backend->page(*session, static_cast<uint64_t>(start), static_cast<uint32_t>(limit),
                         cancel);
  };
  auto page = co_await platform::runInBackground(services_.queue, work);
  if (cancellation.isCancelled()) co_return;
  WindowState& s = state_;
  if (s.session != fetch.session) co_return;  // a new search: it reset everything
  if (!page) {
    s.session.reset();
    s.browser.setRows({});
    s.browser.total = 0;
    s.partialResults = false;
    s.loadingMore = false;
    s.selectAllHits = false;
    s.quickLook = false;
    s.searchError = page.error().description;
    s.queryError = false;
    touch();
    co_return;
  }
  const auto& rows = s.browser.rows();
  if (s.rowOffset + static_cast<int64_t>(rows.size()) == fetch.end && !s.browser.columnRows()) {
    auto added = rowsOf(page->hits, fetch.devices);
    const size_t count = added.size();
    std::vector<BrowserFile> all;
    all.reserve(rows.size() + count);
    if (fetch.previous) {
      s.rowOffset = fetch.start;
      all = std::move(added);
      all.insert(all.end(), rows.begin(), rows.end());
    } else {
      all = rows;
      all.insert(all.end(), std::make_move_iterator(added.begin()),
                 std::make_move_iterator(added.end()));
    }
    s.browser.setRows(std::move(all));
    if (s.selectAllHits) s.selected.replace(s.browser.rows(), s.selected.primary);
    if (fetch.step != 0 && count > 0) moveSelection(fetch.step, fetch.extend);
  }
  s.loadingMore = false;
  touch();
}

// Notices and export.

void BrowserController::showCopied(const std::string& text) {
  state_.copied = text;
  touch();
  keepOneShot(clearCopied(text));
}

platform::Task<void> BrowserController::clearCopied(std::string text) {
  auto cancellation = co_await platform::currentCancellation();
  if (cancellation.isCancelled()) co_return;
  auto slept = co_await platform::sleep(services_.clock, kNoticeTime);
  if (!slept || cancellation.isCancelled()) co_return;
  if (state_.copied != text) co_return;  // a later notice keeps its own time
  state_.copied.reset();
  touch();
}

void BrowserController::exportResults() {
  if (!state_.session || !services_.dialogs) return;
  auto path = services_.dialogs->saveFile(state_.reference.window.data(), kExportName);
  if (!path || path->empty()) return;
  std::map<std::string, std::string> roots;
  for (const auto& [id, device] : state_.browser.searchDevices()) roots[id] = device.root;
  keepOneShot(writeExport(state_.session, *path, std::move(roots)));
}

platform::Task<void> BrowserController::writeExport(
    std::shared_ptr<bindings::SearchSessionProtocol> session, std::string path,
    std::map<std::string, std::string> roots) {
  auto cancellation = co_await platform::currentCancellation();
  if (cancellation.isCancelled()) co_return;
  SearchBackend* backend = &services_.search;
  auto work = [backend, session, path, roots](const platform::Cancellation& flag) {
    sources::WorkCancellation cancel(flag);
    auto pages = [&](uint64_t offset, uint32_t limit) {
      return backend->page(*session, offset, limit, cancel);
    };
    return ResultExport::write(pages, path, roots);
  };
  auto written = co_await platform::runInBackground(services_.queue, work);
  if (cancellation.isCancelled()) co_return;
  if (written) {
    showCopied(kExported);
  } else {
    services_.registry.setAlert(written.error().description);
  }
}

// Saved and recent searches, filters.

void BrowserController::restoreSearch(const SavedSearch& entry) {
  auto scope = entry.scope(services_.registry);
  if (!scope) {
    services_.registry.setAlert(kRemovedScope);
    return;
  }
  auto& model = state_.browser;
  model.searchMode = entry.mode;
  model.onlineOnly = entry.online;
  model.relevance = entry.relevance.value_or(false);
  model.navigate(*scope, state_.selected.primary, entry.query);
  changeLocation(std::nullopt, Focus::results);
}

void BrowserController::saveSearch() {
  auto bytes = SavedSearch::of(state_.browser).inserting(state_.saved);
  (void)services_.settings.set(keys::savedSearches, bytes);
}

void BrowserController::removeSavedSearch(const SavedSearch& entry) {
  (void)services_.settings.set(keys::savedSearches, entry.removing(state_.saved));
}

void BrowserController::clearRecentSearches() {
  (void)services_.settings.set(keys::recentSearches, platform::Bytes{});
}

void BrowserController::setFiltersShown(bool shown) {
  state_.filters = shown;
  touch();
}

void BrowserController::setSearchMode(browser::SearchMode mode) {
  state_.browser.searchMode = mode;
  touch();
}

void BrowserController::applyFilters(const std::string& clauses) {
  state_.filters = false;
  std::string text = browser::expression(state_.browser.searchMode, state_.browser.query);
  state_.browser.searchMode = browser::SearchMode::name;
  if (!text.empty() && !clauses.empty()) text += ' ';
  text += clauses;
  updateSearch(text);
}

}  // namespace pw::window
