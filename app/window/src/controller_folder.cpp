// The folder side of a window: the folder task (read, first rows early,
// watching and re-reading), the display of a listing (sort, filter, group,
// the three recent listings), the reading indicator and the volume scan.
#include <algorithm>
#include <chrono>

#include "task_checks.h"
#include "window/browser_controller.h"

namespace pw::window {

using namespace std::chrono_literals;

namespace {

// Events closer together than this are read as one change.
constexpr auto kChangeMerge = 80ms;
// Reads shorter than this show no progress indicator.
constexpr auto kProgressDelay = 150ms;
constexpr size_t kRecentListings = 3;

}  // namespace

std::optional<DirectoryRequest> BrowserController::directoryRequest() const {
  auto dir = state_.browser.directory();
  if (!dir) return std::nullopt;
  return DirectoryRequest{*dir, sources::Device::containing(*dir, state_.volumes),
                          state_.showHidden, state_.refreshRevision};
}

std::optional<browser::DirectoryFilter> BrowserController::directoryFilter() const {
  if (!state_.browser.directory()) return std::nullopt;
  browser::DirectoryFilter filter;
  filter.query = state_.browser.query;
  filter.order = state_.browser.sortOrder();
  if (state_.mode == ResultMode::list) {
    filter.grouping = browser::groupingNamed(state_.grouping).value_or(browser::FileGrouping::none);
    filter.expanded = state_.expanded;
  }
  return filter;
}

platform::Task<void> BrowserController::loadDirectory(DirectoryRequest request) {
  auto cancellation = co_await platform::currentCancellation();
  if (cancellation.isCancelled()) co_return;
  WindowState& s = state_;
  s.reading = s.browser.directoryRows().empty();
  touch();

  std::unique_ptr<browser::DirectoryWatcher> watcher = services_.folders.watch(request);
  // The watcher stops on every way out of the run.
  struct StopWatching {
    browser::DirectoryWatcher* watcher;
    ~StopWatching() {
      if (watcher) watcher->cancel();
    }
  } stop{watcher.get()};
  auto current = [&] { return !cancellation.isCancelled() && directoryRequest() == request; };
  if (!current()) co_return;

  // A recent listing of this folder in the current order shows at once; the
  // read below only confirms it. Without a watcher it could go stale unseen.
  if (watcher && !s.snapshot) {
    std::shared_ptr<const DirectorySnapshot> recent;
    for (const auto& listing : s.recentDirectories) {
      if (listing->request.matches(request) && listing->order == s.browser.sortOrder()) {
        recent = listing;
        break;
      }
    }
    if (recent) {
      s.snapshot = recent;
      co_await displayDirectory(directoryFilter());
      if (cancellation.isCancelled()) co_return;
    }
  }

  std::vector<std::string> changes;
  for (;;) {
    if (!current()) co_return;
    std::shared_ptr<const DirectorySnapshot> previous = s.snapshot;
    // The first rows hop to the main thread and are shown there if the run
    // still waits for them; the read goes on meanwhile.
    std::weak_ptr<BrowserController*> self = self_;
    browser::FirstBatch firstBatch = [self, request,
                                      cancellation](const std::vector<BrowserFile>& rows) {
      platform::postToMain([self, request, cancellation, rows] {
        if (auto window = self.lock()) (*window)->displayFirstBatch(rows, request, cancellation);
      });
    };
    FolderReader* reader = &services_.folders;
    auto work = [reader, request, previous, changes,
                 firstBatch](const platform::Cancellation& cancel) {
      return reader->readListing(request, previous.get(), changes, firstBatch, cancel);
    };
    auto read = co_await platform::runInBackground(services_.queue, work);
    if (!read && platform::isCancellation(read.error())) co_return;
    if (!current()) co_return;
    if (!read) {
      // A folder that cannot be read is not watched any more; the next
      // navigation or refresh tries again.
      s.directoryError = read.error().description;
      std::erase_if(s.recentDirectories,
                    [&](const auto& listing) { return listing->request.url == request.url; });
      s.snapshot.reset();
      s.pendingSelection.clear();
      s.browser.setDirectoryRows({});
      s.reading = false;
      touch();
      co_return;
    }
    s.directoryError.reset();
    if (!s.snapshot || s.snapshot->id != read->id) {
      s.snapshot = std::make_shared<const DirectorySnapshot>(std::move(*read));
      co_await displayDirectory(directoryFilter());
      if (cancellation.isCancelled()) co_return;
    } else {
      s.reading = false;
      if (!s.pendingSelection.empty()) updateSelection(s.browser.directoryRows());
      touch();
    }

    if (!watcher) co_return;
    // Wait for a change; a burst is merged over a short pause, then only the
    // names the watcher saw are read again (all when it cannot name them).
    std::optional<std::vector<std::string>> taken;
    while (!taken) {
      auto event = co_await watcher->events().next();
      // A wake that comes after the window closed must not reach its services.
      if (!event || !*event || cancellation.isCancelled()) co_return;
      (void)co_await platform::sleep(services_.clock, kChangeMerge);
      taken = watcher->takeChanges();
      if (cancellation.isCancelled()) co_return;
    }
    changes = std::move(*taken);
  }
}

void BrowserController::displayFirstBatch(std::vector<BrowserFile> rows,
                                          const DirectoryRequest& request,
                                          const platform::Cancellation& task) {
  if (closed_ || task.isCancelled() || directoryRequest() != request || state_.snapshot ||
      !state_.reading) {
    return;
  }
  state_.browser.setDirectoryRows(std::move(rows));
  touch();
}

platform::Task<void> BrowserController::displayDirectory(
    std::optional<browser::DirectoryFilter> filter) {
  auto cancellation = co_await platform::currentCancellation();
  if (cancellation.isCancelled() || !filter || !state_.snapshot) co_return;
  WindowState& s = state_;
  std::shared_ptr<const DirectorySnapshot> start = s.snapshot;
  auto stillCurrent = [&] {
    return !cancellation.isCancelled() && directoryFilter() == filter && s.snapshot &&
           s.snapshot->id == start->id;
  };

  struct Shown {
    std::shared_ptr<const DirectorySnapshot> sorted;
    std::vector<BrowserFile> files;
  };
  auto order = [start, filter](const platform::Cancellation& cancel) -> platform::Result<Shown> {
    std::shared_ptr<const DirectorySnapshot> sorted = start;
    if (start->order != filter->order) {
      auto resorted = start->sorted(filter->order, cancel);
      if (!resorted) return std::unexpected(resorted.error());
      sorted = std::make_shared<const DirectorySnapshot>(std::move(*resorted));
    }
    auto files = sorted->filtered(filter->query, cancel);
    if (!files) return std::unexpected(files.error());
    return Shown{std::move(sorted), std::move(*files)};
  };
  auto shown = co_await platform::runInBackground(services_.queue, order);
  if (!shown || !stillCurrent()) co_return;  // sorting and filtering fail only when cancelled

  auto sorted = shown->sorted;
  auto build = [sorted, files = std::move(shown->files),
                filter](const platform::Cancellation& cancel) {
    return browser::DirectoryRows::build(files, sorted->request, *filter, cancel);
  };
  auto rows = co_await platform::runInBackground(services_.queue, build);
  if (!rows && platform::isCancellation(rows.error())) co_return;
  if (!stillCurrent()) co_return;
  if (!rows) {
    // An expanded folder could not be read: everything collapses (a new
    // display follows) and the rows shown stay.
    s.expanded.clear();
    services_.registry.setAlert(rows.error().description);
    touch();
    co_return;
  }

  s.snapshot = sorted;
  if (s.recentDirectories.empty() || s.recentDirectories.front()->id != sorted->id) {
    std::erase_if(s.recentDirectories,
                  [&](const auto& listing) { return listing->request.url == sorted->request.url; });
    if (sorted->cacheable()) s.recentDirectories.insert(s.recentDirectories.begin(), sorted);
    if (s.recentDirectories.size() > kRecentListings) s.recentDirectories.pop_back();
  }
  s.headers.clear();
  for (const auto& [index, title] : rows->headers) s.headers[int(index)] = title;
  s.depths.clear();
  for (const auto& [id, depth] : rows->depths) s.depths[id] = int(depth);
  s.browser.setDirectoryRows(std::move(rows->files));
  s.reading = false;
  updateSelection(s.browser.directoryRows());
  touch();
}

platform::Task<void> BrowserController::readingIndicator(bool reading) {
  if (co_await stopped()) co_return;
  if (state_.showProgress) {
    state_.showProgress = false;
    touch();
  }
  if (!reading) co_return;
  auto slept = co_await platform::sleep(services_.clock, kProgressDelay);
  if (!slept || co_await stopped()) co_return;
  state_.showProgress = true;
  touch();
}

platform::Task<void> BrowserController::scanVolumes(int64_t) {
  auto cancellation = co_await platform::currentCancellation();
  if (cancellation.isCancelled()) co_return;
  std::vector<sources::Device> list;
  if (state_.mountedVolumes) {
    list = *state_.mountedVolumes;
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
    list = std::move(*devices);
  } else {
    auto devices = co_await sources::Device::mounted();
    if (!devices) co_return;  // only a cancellation fails
    list = std::move(*devices);
  }
  if (cancellation.isCancelled()) co_return;
  WindowState& s = state_;
  s.volumes = list;

  auto& roots = s.browser.navigationRoots;
  if (!roots.empty()) {
    // A confined window never widens: the volume list always holds "/",
    // which would permit every folder, so "/" stays a root only when it was
    // one; and a scan that leaves no root keeps the roots it had.
    bool rootAllowed = std::find(roots.begin(), roots.end(), "/") != roots.end();
    std::vector<std::string> next;
    for (const auto& device : list) {
      if (device.root != "/" || rootAllowed) next.push_back(device.root);
    }
    if (!next.empty()) roots = std::move(next);
    auto dir = s.browser.directory();
    if (dir && !s.browser.permits(*dir)) go(browser::Browser::home());
  }
  services_.registry.updateVolumes(s.volumes, browser::Browser::home());
  touch();
}

}  // namespace pw::window
