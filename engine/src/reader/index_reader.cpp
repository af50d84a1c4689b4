#include "tessivo/reader/index_reader.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/poison_mutex.h"
#include "common/thread_name.h"
#include "index/messages.h"
#include "tessivo/common/log.h"

namespace tessivo {

namespace {

// Wakes the collection thread when its warming state goes, so that it ends
// at once instead of at its next tick.
struct GcStopSignal {
  std::mutex mutex;  // guards `stopped`; a leaf lock
  std::condition_variable cv;
  bool stopped = false;

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopped = true;
    }
    cv.notify_all();
  }
  // Waits up to `period`; true once stopped.
  bool wait_stopped(std::chrono::milliseconds period) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, period, [&] { return stopped; });
  }
};

std::vector<std::shared_ptr<Warmer>> prune_warmers(std::vector<std::weak_ptr<Warmer>>& warmers) {
  std::vector<std::shared_ptr<Warmer>> live;
  std::vector<std::weak_ptr<Warmer>> kept;
  for (const auto& weak : warmers) {
    if (auto strong = weak.lock()) {
      kept.push_back(weak);
      live.push_back(std::move(strong));
    }
  }
  warmers = std::move(kept);
  return live;
}

}  // namespace

struct WarmingState::Inner {
  struct Data {
    size_t num_warming_threads = 1;
    std::vector<std::weak_ptr<Warmer>> warmers;  // pruned of dead warmers whenever read
    bool gc_thread_started = false;
    std::set<uint64_t> warmed_generation_ids;  // handed to warmers, not yet collected
    SearcherGenerationInventory inventory;
  };
  // Taken for a whole warming and for each collection tick; warmers run
  // under it and must not reload the reader that warms them.
  pw::Mutex<Data> data;
  std::shared_ptr<GcStopSignal> gc_stop = std::make_shared<GcStopSignal>();

  explicit Inner(Data d) : data(std::move(d)) {}
  ~Inner() { gc_stop->stop(); }
};

namespace {

// One collection: when a warmed generation died, tell the warmers which are
// still live.
void gc_maybe(WarmingState::Inner::Data& data) {
  std::vector<TrackedGeneration> live = data.inventory.list();
  std::set<uint64_t> live_ids;
  for (const auto& g : live) live_ids.insert(g->generation_id);
  if (std::includes(live_ids.begin(), live_ids.end(), data.warmed_generation_ids.begin(),
                    data.warmed_generation_ids.end()))
    return;
  for (const auto& warmer : prune_warmers(data.warmers)) warmer->garbage_collect(live);
  data.warmed_generation_ids = std::move(live_ids);
}

void gc_loop(std::weak_ptr<WarmingState::Inner> weak, std::shared_ptr<GcStopSignal> stop) {
  set_current_thread_name("tessivo-warm-gc");
  while (!stop->wait_stopped(std::chrono::seconds(1))) {
    auto state = weak.lock();
    if (!state) return;
    try {
      auto data = state->data.lock_or_fault("warming state");
      gc_maybe(*data);
    } catch (const std::exception& e) {
      TESSIVO_LOG(Error, messages::kWarmingTarget, fmt::runtime(messages::kWarmerGcPanic),
                  pw::json::debug_quote(e.what()));
    }
  }
}

}  // namespace

Result<WarmingState> WarmingState::create(size_t num_warming_threads,
                                          std::vector<std::weak_ptr<Warmer>> warmers,
                                          SearcherGenerationInventory inventory) {
  return WarmingState(std::make_shared<Inner>(
      Inner::Data{num_warming_threads, std::move(warmers), false, {}, std::move(inventory)}));
}

Result<void> WarmingState::warm_new_searcher_generation(const Searcher& searcher) const {
  auto data = inner_->data.lock_or_fault("warming state");
  std::vector<std::shared_ptr<Warmer>> warmers = prune_warmers(data->warmers);
  if (warmers.empty()) return {};
  if (!data->gc_thread_started) {
    try {
      std::thread gc(gc_loop, std::weak_ptr<Inner>(inner_), inner_->gc_stop);
      // Named here as well, so that the thread bears its name as soon as it
      // exists.
      pthread_setname_np(gc.native_handle(), "tessivo-warm-gc");
      gc.detach();
    } catch (const std::system_error&) {
      return std::unexpected(TessivoError::system_error(messages::kSpawnGcFailed));
    }
    data->gc_thread_started = true;
  }
  data->warmed_generation_ids.insert(searcher.generation().generation_id);
  size_t n = std::min(data->num_warming_threads, warmers.size());
  if (n < 2) {
    for (const auto& warmer : warmers)
      if (auto r = warmer->warm(searcher); !r) return r;
    return {};
  }
  auto pool = Executor::multi_thread(n, "tessivo-warm-");
  if (!pool) return std::unexpected(std::move(pool.error()));
  auto done = pool->map<bool>(
      [&](const std::shared_ptr<Warmer>& warmer) -> Result<bool> {
        if (auto r = warmer->warm(searcher); !r) return std::unexpected(std::move(r.error()));
        return true;
      },
      std::move(warmers));
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// ---- IndexReader ------------------------------------------------------------

struct IndexReader::Inner {
  size_t doc_store_cache_num_blocks = 100;
  Index index;
  WarmingState warming_state;
  // The current searcher, replaced whole on reload. Held only to copy or
  // swap the pointer (a leaf lock): taking a searcher never waits for a
  // reload. (The standard atomic shared pointer of our library hides its
  // lock from the thread sanitizer.)
  mutable std::mutex searcher_mutex;
  std::shared_ptr<const Searcher> searcher;
  std::atomic<uint64_t> generation_counter{0};
  SearcherGenerationInventory generation_inventory;

  Inner(size_t blocks, Index idx, WarmingState warming, SearcherGenerationInventory inventory)
      : doc_store_cache_num_blocks(blocks),
        index(std::move(idx)),
        warming_state(std::move(warming)),
        generation_inventory(std::move(inventory)) {}

  Result<Searcher> create_searcher() {
    std::vector<SegmentReader> readers;
    {
      // Garbage collection chooses its files under the same lock, so the
      // segments read here count as living.
      auto lock = index.directory().acquire_lock(META_LOCK());
      if (!lock)
        return std::unexpected(TessivoError::lock_failure(std::move(lock.error()), std::nullopt));
      auto segments = index.searchable_segments();
      if (!segments) return std::unexpected(std::move(segments.error()));
      for (const Segment& segment : *segments) {
        auto reader = SegmentReader::open(segment);
        if (!reader) return std::unexpected(std::move(reader.error()));
        readers.push_back(std::move(*reader));
      }
    }
    uint64_t id = generation_counter.fetch_add(1);
    TrackedGeneration generation =
        generation_inventory.track(SearcherGeneration::from_segment_readers(readers, id));
    auto searcher = Searcher::create(index.schema(), index, std::move(readers),
                                     std::move(generation), doc_store_cache_num_blocks);
    if (!searcher) return std::unexpected(TessivoError(std::move(searcher.error())));
    if (auto r = warming_state.warm_new_searcher_generation(*searcher); !r)
      return std::unexpected(std::move(r.error()));
    return std::move(*searcher);
  }

  Result<void> reload() {
    auto fresh = create_searcher();
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    set_searcher(std::make_shared<const Searcher>(std::move(*fresh)));
    return {};
  }

  void set_searcher(std::shared_ptr<const Searcher> fresh) {
    std::lock_guard lock(searcher_mutex);
    searcher.swap(fresh);
    // The old searcher is released outside the lock, as `fresh` goes.
  }

  std::shared_ptr<const Searcher> current() const {
    std::lock_guard lock(searcher_mutex);
    return searcher;
  }
};

Searcher IndexReader::searcher() const { return *inner_->current(); }

Result<void> IndexReader::reload() const { return inner_->reload(); }

Result<IndexReader> IndexReaderBuilder::try_into() const {
  SearcherGenerationInventory inventory;
  auto warming = WarmingState::create(num_warming_threads_, warmers_, inventory);
  if (!warming) return std::unexpected(std::move(warming.error()));
  auto inner = std::make_shared<IndexReader::Inner>(doc_store_cache_num_blocks_, index_,
                                                    std::move(*warming), inventory);
  auto first = inner->create_searcher();
  if (!first) return std::unexpected(std::move(first.error()));
  inner->set_searcher(std::make_shared<const Searcher>(std::move(*first)));
  std::optional<WatchHandle> watch;
  if (reload_policy_ == ReloadPolicy::OnCommitWithDelay) {
    auto handle = index_.directory().watch(WatchCallback([inner] {
      if (auto r = inner->reload(); !r)
        TESSIVO_LOG(Error, messages::kIndexReaderTarget, fmt::runtime(messages::kReloadFailedLog),
                    r.error().debug_string());
    }));
    if (!handle) return std::unexpected(std::move(handle.error()));
    watch = std::move(*handle);
  }
  return IndexReader(std::move(inner), std::move(watch));
}

IndexReaderBuilder Index::reader_builder() const { return IndexReaderBuilder(*this); }

Result<IndexReader> Index::reader() const { return reader_builder().try_into(); }

}  // namespace tessivo
