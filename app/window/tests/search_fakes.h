// Fakes for driving a window's searches: open sources over stand-in
// catalogues, a search backend that answers from one scripted list
// of hits (pages, columns, failures, warnings, held calls), tokens in
// memory, and a fixture that makes windows over them on a manual clock.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "platform/runtime/worker_queue.h"
#include "platform/secrets.h"
#include "test_support.h"
#include "token_secrets.h"
#include "window/browser_controller.h"
#include "window/dialogs.h"

namespace pw::window::testing {

using namespace std::chrono_literals;

// A catalogue that only reports statistics.
class StubCatalog final : public bindings::Catalog {
 public:
  StubCatalog() : Catalog(NoPointer{}) {}
  void disableText(bindings::Cancellation&) override {}
  void processBatch(const bindings::ScanRoot&, bindings::Cancellation&) override {}
  void rebuild(const bindings::ScanRoot&, bindings::Cancellation&) override {}
  void refresh(bool, const std::vector<std::string>&, const bindings::ScanRoot&,
               bindings::Cancellation&) override {}
  bindings::ScanStats stats() override { return {}; }
  std::vector<std::string> textIssues() override { return {}; }
};

// Opens `saved` in `registry` with a stand-in catalogue and metadata id
// `metadata` (a new object, as after indexing it again).
inline void openSource(RecordingSourceRegistry& registry, const sources::SavedFolder& saved,
                       QUuid metadata = QUuid::createUuid()) {
  registry.sourceMap[saved.id] = std::make_shared<const sources::LocalSource>(
      saved, nullptr, std::make_shared<StubCatalog>(), metadata);
}

// Saves `path` as a location of `registry` and opens it.
inline sources::SavedFolder addSource(RecordingSourceRegistry& registry, const std::string& path) {
  sources::SavedFolder saved{QUuid::createUuid(),       path, {}, std::nullopt, 1,
                             sources::StorageKind::mac, false};
  registry.folderList.push_back(saved);
  openSource(registry, saved);
  return saved;
}

// A session's identity and what it was made with; the backend answers for it.
class ScriptedSession final : public bindings::SearchSessionProtocol {
 public:
  ScriptedSession(bindings::SearchOptions options, size_t catalogs)
      : options(std::move(options)), catalogs(catalogs) {}
  bindings::ColumnPage columns(const std::string&, const std::string&, uint64_t,
                               bindings::Cancellation&) override {
    ADD_FAILURE() << "asked through the backend only";
    return {};
  }
  void includeNas(const std::vector<bindings::NasAccount>&) override {
    ADD_FAILURE() << "asked through the backend only";
  }
  bindings::SearchPage page(std::optional<uint64_t>, std::optional<uint32_t>,
                            bindings::Cancellation&) override {
    ADD_FAILURE() << "asked through the backend only";
    return {};
  }
  const bindings::SearchOptions options;
  const size_t catalogs;
};

// Every search has the same result list, `hits`, in this order.
class ScriptedSearch final : public SearchBackend {
 public:
  struct Call {
    std::string what;  // "page", "columns", "nas", "query"
    const bindings::SearchSessionProtocol* session = nullptr;
    std::string query;
    std::optional<uint64_t> offset;
    std::optional<uint32_t> limit;
    std::string selected;  // columns: the focused relative path
    uint64_t columnLimit = 0;
    std::vector<std::string> accounts;  // nas: the account ids
  };

  std::shared_ptr<bindings::SearchSessionProtocol> session(
      const std::vector<std::shared_ptr<const sources::LocalSource>>& sources,
      const bindings::SearchOptions& options) override {
    ++sessions;
    return std::make_shared<ScriptedSession>(options, sources.size());
  }

  platform::Result<bindings::SearchPage> page(bindings::SearchSessionProtocol& s,
                                              std::optional<uint64_t> offset,
                                              std::optional<uint32_t> limit,
                                              sources::WorkCancellation& cancel) override {
    const auto& options = static_cast<ScriptedSession&>(s).options;
    Call call{"page", &s, options.query, offset, limit};
    if (auto stop = enter(call, cancel)) return std::unexpected(*stop);
    std::lock_guard lock(mutex);
    bindings::SearchPage out;
    out.total = hits.size();
    out.warnings = warnings;
    uint64_t from = offset.value_or(options.offset);
    uint64_t count = limit ? *limit : firstPageSize.value_or(options.limit);
    for (uint64_t i = from; i < hits.size() && i < from + count; ++i) out.hits.push_back(hits[i]);
    return out;
  }

  platform::Result<void> includeNas(bindings::SearchSessionProtocol& s,
                                    const std::vector<bindings::NasAccount>& accounts) override {
    Call call{"nas", &s, static_cast<ScriptedSession&>(s).options.query};
    for (const auto& a : accounts) call.accounts.push_back(a.id);
    std::lock_guard lock(mutex);
    calls.push_back(call);
    return {};
  }

  // The first hit of every other (source, folder), the first `limit` hits of
  // the selected hit's folder and the selected hit, with their positions.
  platform::Result<bindings::ColumnPage> columns(bindings::SearchSessionProtocol& s,
                                                 const std::string& source,
                                                 const std::string& selected, uint64_t limit,
                                                 sources::WorkCancellation& cancel) override {
    Call call{"columns", &s, static_cast<ScriptedSession&>(s).options.query};
    call.selected = selected;
    call.columnLimit = limit;
    if (auto stop = enter(call, cancel)) return std::unexpected(*stop);
    std::lock_guard lock(mutex);
    auto folderOf = [](const std::string& relative) {
      auto slash = relative.rfind('/');
      return slash == std::string::npos ? std::string(".") : relative.substr(0, slash);
    };
    const std::string focused = folderOf(selected);
    bindings::ColumnPage out;
    std::set<std::pair<std::string, std::string>> seen;
    for (uint64_t i = 0; i < hits.size(); ++i) {
      const auto& hit = hits[i];
      std::string folder = folderOf(hit.relative);
      bool mine = hit.sourceId == source && folder == focused;
      if (mine) {
        bool take = out.folderTotal < limit || hit.relative == selected;
        ++out.folderTotal;
        if (!take) continue;
      } else if (!seen.insert({hit.sourceId, folder}).second) {
        continue;
      }
      out.rows.push_back(hit);
      out.positions.push_back(i);
    }
    return out;
  }

  // The query check: true for the queries of `failingQueries`.
  bool queryFails(const bindings::SearchOptions& options, sources::WorkCancellation&) override {
    std::lock_guard lock(mutex);
    calls.push_back(Call{.what = "query", .query = options.query});
    return failingQueries.contains(options.query);
  }

  // Holds the next page call until release(); a held call also ends when
  // its work is cancelled.
  void holdNext() {
    std::lock_guard lock(mutex);
    holding = true;
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  bool held() {
    std::lock_guard lock(mutex);
    return waiting;
  }
  std::vector<Call> callsOf(const std::string& what) {
    std::lock_guard lock(mutex);
    std::vector<Call> out;
    for (const auto& c : calls) {
      if (c.what == what) out.push_back(c);
    }
    return out;
  }

  std::mutex mutex;  // guards everything below
  std::condition_variable changed;
  std::vector<bindings::SearchHit> hits;
  std::optional<uint32_t> firstPageSize;   // answers a page without a limit with this many
  std::vector<std::string> warnings;       // carried by every page
  std::optional<platform::Error> failure;  // every later call fails with it
  std::set<std::string> failingQueries;    // queries that fail on their own
  std::vector<Call> calls;
  std::atomic<int> sessions = 0;

 private:
  std::optional<platform::Error> enter(const Call& call, sources::WorkCancellation& cancel) {
    std::unique_lock lock(mutex);
    calls.push_back(call);
    if (call.what == "page" && holding) {
      holding = false;
      waiting = true;
      changed.wait_for(lock, 10s, [&] { return released || cancel.isCancelled(); });
      waiting = false;
      released = false;
      if (cancel.isCancelled()) return platform::cancelledError();
    }
    return failure;
  }
  bool holding = false;
  bool released = false;
  bool waiting = false;
};

// `count` hits of `source` in result order; hit i lies in folder "d<i / perFolder>".
inline std::vector<bindings::SearchHit> makeHits(const std::string& source, size_t count,
                                                 size_t perFolder) {
  std::vector<bindings::SearchHit> hits;
  for (size_t i = 0; i < count; ++i) {
    bindings::SearchHit hit{};
    hit.sourceId = source;
    hit.relative = "d" + std::to_string(i / perFolder) + "/f" + std::to_string(i) + ".txt";
    hit.bytes = i;
    hit.modified = static_cast<int64_t>(i);
    hits.push_back(hit);
  }
  return hits;
}

// A shown window over `services` at `scope` with `query`, over the startup
// device.
inline std::unique_ptr<BrowserController> shownWindow(const WindowServices& services,
                                                      browser::Scope scope,
                                                      const std::string& query) {
  browser::Browser model(services.registry);
  model.scope = std::move(scope);
  model.query = query;
  auto w = std::make_unique<BrowserController>(
      services, model, std::nullopt, std::vector<sources::Device>{sources::Device::startup()});
  w->windowShown();
  return w;
}

// The event loop as the window fixtures turn it.
struct EventTurns {
  // Runs the event loop until `done`, failing the test after 10 s.
  static bool until(const std::function<bool()>& done) { return platform::testing::runUntil(done); }
  // Lets every queued turn run (tasks start a turn after they are made).
  static void settle() {
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  }
};

// Windows over one open location "/data" searched with the scripted backend.
struct SearchFixture : EventTurns {
  SearchFixture() {
    platform::testing::coreApplication();
    folder = addSource(registry, "/data");
    sourceId = sources::idText(folder.id);
  }
  ~SearchFixture() {
    search.release();
    queue.reset();
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
  }
  WindowServices services() {
    WindowServices s{registry, search, commands, connections, folders, settings, clock, *queue};
    s.dialogs = &dialogs;
    s.secrets = &secrets;
    return s;
  }
  // A shown window searching `scope` for `query` (none: a folder).
  std::unique_ptr<BrowserController> window(browser::Scope scope = browser::Scope::mac(),
                                            const std::string& query = "") {
    return shownWindow(services(), std::move(scope), query);
  }

  platform::SettingsStore settings{""};
  platform::ManualClock clock;
  RecordingSourceRegistry registry{settings};
  ScriptedSearch search;
  RecordingFileCommands commands;
  RecordingStorageConnections connections;
  DiskFolderReader folders;
  ScriptedDialogs dialogs;
  TokenSecrets secrets;
  sources::SavedFolder folder;
  std::string sourceId;
  std::unique_ptr<platform::WorkerQueue> queue = std::make_unique<platform::WorkerQueue>(2);
};

}  // namespace pw::window::testing
