// The catalogue database of one location: opening, loading the stored blocks,
// committing only what changed and publishing snapshots.
#include "core/location/source.h"

#include <linux/capability.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>
#include <oneapi/tbb/task_scheduler_observer.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/os_error.h"
#include "base/poison_mutex.h"
#include "base/private_folder.h"
#include "base/utf8.h"
#include "catalogue/freed_memory.h"
#include "catalogue/store_result.h"
#include "core/content/content.h"
#include "core/search/search.h"

namespace pw::core {

namespace {

using velk::api::Bytes;
using velk::api::SourceRowValue;
using velk::api::StampValue;

constexpr std::string_view kSourceTable = "source";
constexpr std::string_view kCrawlTable = "crawl";
constexpr std::string_view kBlocksTable = "blocks";
constexpr std::string_view kPendingTable = "pending";
constexpr std::string_view kIssuesTable = "text_issues";
constexpr uint8_t kSourceKey = 1;
constexpr uint8_t kCursorKey = 0;
constexpr uint8_t kExtendedKey = 1;

// Creates `path` and its missing parents, each the owner's alone (0700).
std::expected<void, CatalogError> make_directories(const std::string& path) {
  if (auto made = make_private_folders(path); !made)
    return std::unexpected(CatalogError::other(os_error_text(made.error())));
  return {};
}

std::string join(std::string_view directory, std::string_view name) {
  std::string out(directory);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// The rows of table "blocks" of one read transaction, for `Index::load_blocks`.
class StoredBlockRows final : public BlockRows {
 public:
  explicit StoredBlockRows(const velk::api::ReadTransaction& txn) : txn_(txn) {}

  std::expected<uint64_t, BlockTableError> open() override {
    auto table = txn_.open_table<uint64_t, Bytes>(kBlocksTable);
    if (!table) {
      bool missing = table.error().kind() == velk::TableError::Kind::TableDoesNotExist;
      return std::unexpected(BlockTableError{missing, store_error(table.error())});
    }
    uint64_t rows = table->len();
    table_.emplace(std::move(*table));
    return rows;
  }

  // Rows are read by the threads that decode them, each row staying in the
  // page the store read it into until its decoder is done. One thread
  // reading and copying out every row held up the load of a catalogue of a
  // million paths.
  bool reads_by_key() const override { return true; }
  std::expected<std::optional<BlockRow>, CatalogError> row(uint64_t key) const override {
    std::vector<uint8_t> encoded;
    velk::Codec<uint64_t>::encode(key, encoded);
    auto held = table_->raw().get_held(velk::Bytes(encoded));
    if (!held) return std::unexpected(store_error(held.error()));
    if (!*held) return std::nullopt;
    BlockRow row;
    row.key = key;
    row.holder = std::move((*held)->page);
    row.held = (*held)->value;
    return row;
  }

  // The same rows in order, without a copy either. The range is begun by
  // the first call: a load by key reads no row through it.
  std::expected<std::optional<BlockRow>, CatalogError> next() override {
    if (!range_) range_.emplace(table_->raw().range());
    auto step = range_->next_held();
    if (!step) return std::unexpected(store_error(step.error()));
    if (!*step) return std::nullopt;
    auto key = velk::Codec<uint64_t>::from_bytes((*step)->key);
    if (!key) return std::unexpected(CatalogError::invalid_data());
    BlockRow row;
    row.key = *key;
    row.holder = std::move((*step)->page);
    row.held = (*step)->value;
    return row;
  }

 private:
  const velk::api::ReadTransaction& txn_;
  std::optional<velk::api::ReadOnlyTable<uint64_t, Bytes>> table_;
  std::optional<velk::api::RawRange> range_;
};

using CrawlTable = velk::api::Table<uint8_t, uint64_t>;

std::expected<void, CatalogError> set_row(CrawlTable& table, uint8_t key, uint64_t value) {
  if (auto put = table.insert(key, value); !put) return std::unexpected(store_error(put.error()));
  return {};
}

std::expected<void, CatalogError> clear_row(CrawlTable& table, uint8_t key) {
  if (auto gone = table.remove(key); !gone) return std::unexpected(store_error(gone.error()));
  return {};
}

bool same_cursor(const std::optional<uint64_t>& a, const std::optional<uint64_t>& b) {
  return a == b;
}

using PendingTable = velk::api::Table<std::string_view, StampValue>;

StampValue stamp_of(const Record& record) {
  return {record.size, record.modified_secs, record.modified_nanos};
}

// The queue maintenance of one commit: queues the text changes of each
// rewritten block position against the new snapshot's text candidates.
class QueueWriter {
 public:
  QueueWriter(PendingTable& pending, Index& next, bool reset_text)
      : pending_(pending), next_(next), reset_text_(reset_text) {}

  // Queues the text of one block position: with `old_block` (unless text is
  // reset) the eligible files it held leave the candidates; every eligible
  // file of `new_block` joins them and is queued unless `old_block` held it
  // with the same size and time; files only `old_block` held are queued for
  // removal, after the additions.
  std::expected<void, CatalogError> queue(const Block* old_block, const Block* new_block) {
    gone_.clear();
    if (old_block && !reset_text_) {
      for (const Record& record : old_block->records()) {
        if (record.is_folder()) continue;
        const std::string_view path = relative(record, old_block->pool());
        if (content::eligible(path, next_.extended)) gone_.emplace(path, stamp_of(record));
      }
      next_.text_candidates -= std::min<uint64_t>(next_.text_candidates, gone_.size());
    }
    if (new_block) {
      for (const Record& record : new_block->records()) {
        if (record.is_folder()) continue;
        const std::string_view path = relative(record, new_block->pool());
        if (!content::eligible(path, next_.extended)) continue;
        next_.text_candidates += 1;
        const StampValue stamp = stamp_of(record);
        if (auto it = gone_.find(path); it != gone_.end()) {
          const bool same = it->second == stamp;
          gone_.erase(it);
          if (same) continue;
        }
        if (auto put = write(path, stamp); !put) return put;
        if (!reset_text_) queued_.emplace(path);
      }
    }
    for (const auto& [path, stamp] : gone_) {
      // A path that an earlier position of this commit queued with its new
      // record moved between blocks: its text stays queued, not removed.
      if (queued_.contains(path)) continue;
      if (auto put = write(path, StampValue{0, 0, 0}); !put) return put;
    }
    return {};
  }

  // Queues a changed file again even when its record did not change.
  std::expected<void, CatalogError> requeue(std::string_view path, const Record& record) {
    return write(path, stamp_of(record));
  }

 private:
  std::expected<void, CatalogError> write(std::string_view path, const StampValue& stamp) {
    if (auto put = pending_.insert(path, stamp); !put)
      return std::unexpected(store_error(put.error()));
    return {};
  }

  PendingTable& pending_;
  Index& next_;
  const bool reset_text_;
  // The eligible files of the old block not (yet) seen in the new one.
  std::unordered_map<std::string_view, StampValue> gone_;
  // Paths this commit queued with a record, for the removals that follow.
  std::unordered_set<std::string_view> queued_;
};

// A commit that writes at least this many blocks gives the store's cache
// back (megabytes of the pages it wrote).
constexpr size_t kReleasingCommit = 8;

// How many blocks a commit encodes at once before it writes them, when it
// writes more than a crawl step's few: one for every two threads the
// machine runs at once (not the threads of the arena the commit runs in,
// which in the application is the background's few), 2 to 8, so that the
// stored forms it holds beside the catalogue stay about a hundred megabytes
// however many blocks it writes (every block of a catalogue committed
// whole), not a second copy of the catalogue. Measured at 1M entries: the
// commit takes as long with 4, 8 or 15 blocks at once as with all 123, and
// holds 1.24x, 1.41x, 1.59x and 3.06x the catalogue at its peak.
size_t blocks_encoded_at_once() {
#if defined(PW_TSAN_BUILD)
  return 2;
#else
  return std::clamp<size_t>(static_cast<size_t>(tbb::info::default_concurrency()) / 2, 2, 8);
#endif
}

// Whether a commit writes block k of `next`: it is new, or no longer the
// block `old` holds at k.
bool rewritten(const Index& old, const Index& next, size_t k) {
  return k >= old.block_count() || &old.block(k) != &next.block(k);
}

// How a commit of `next` compresses block k: quickly when a later crawl
// step is bound to write it again (the growing last block while the build
// goes on), for good otherwise, a full block the build grew in place as the
// pieces it was compressed in as it grew.
Block::Compression compression_of(const Index& next, size_t k) {
  const bool growing = next.crawl_cursor && k + 1 == next.block_count() && !next.block(k).full();
  return growing ? Block::Compression::Fast : Block::Compression::Joined;
}

// Encodes blocks `changed` of `next` into `buffers` (the stored form of
// changed[j] in buffers[j].out), on the thread pool (on this thread when
// there is only one, or with `scratch`). A block left out because `cancel`
// was set has an empty `out`. Unless the buffers are `kept` for the next
// commit, each keeps only the memory its stored form needs. With `scratch`, the payloads are
// assembled in its buffers, which go back there afterwards: the buffers
// then carry only the stored forms to the commit (a first build keeps
// several steps in flight, and a payload is a whole block's bytes).
void encode_blocks(const Index& next, const std::vector<size_t>& changed,
                   std::vector<EncodeBuffer>& buffers, bool kept, const std::atomic<bool>& cancel,
                   std::vector<std::vector<uint8_t>>* scratch = nullptr) {
  if (buffers.size() < changed.size()) buffers.resize(changed.size());
  for (EncodeBuffer& buffer : buffers) buffer.size = 0;
  if (scratch != nullptr) {
    for (size_t j = 0; j < changed.size() && !scratch->empty(); ++j) {
      if (buffers[j].payload.capacity() != 0) continue;
      buffers[j].payload = std::move(scratch->back());
      scratch->pop_back();
    }
  }
  struct ToScratch {
    std::vector<EncodeBuffer>& buffers;
    std::vector<std::vector<uint8_t>>* scratch;
    ~ToScratch() {
      if (scratch == nullptr) return;
      for (EncodeBuffer& buffer : buffers)
        if (buffer.payload.capacity() != 0) scratch->push_back(std::move(buffer.payload));
    }
  } to_scratch{buffers, scratch};
  const auto encode = [&](const tbb::blocked_range<size_t>& range) {
    for (size_t j = range.begin(); j != range.end(); ++j) {
      if (cancel.load(std::memory_order_relaxed)) return;
      const size_t k = changed[j];
      EncodeBuffer& buffer = buffers[j];
      buffer.block = k;
      buffer.size = next.block(k).encode_into(buffer.out, buffer.payload, compression_of(next, k));
      if (!kept) {
        const size_t held = buffer.out.capacity() + buffer.payload.capacity();
        buffer.out.resize(buffer.size);
        buffer.out.shrink_to_fit();
        std::vector<uint8_t>().swap(buffer.payload);
        note_freed(held - buffer.out.capacity());
      }
    }
  };
  const tbb::blocked_range<size_t> all(0, changed.size(), 1);
#if defined(PW_TSAN_BUILD)
  // The pool's library is not built for ThreadSanitizer, which then cannot
  // see how its tasks hand data between threads: encode on this thread.
  encode(all);
#else
  // The first build's encoding threads encode their steps side by side,
  // each a step's block or two: on the pool, the thread waited spinning for
  // the worker that took the other block (a tenth of their processor time
  // on a loaded machine), for no gain.
  if (changed.size() <= 1 || scratch != nullptr)
    encode(all);
  else
    tbb::this_task_arena::isolate([&] { tbb::parallel_for(all, encode); });
#endif
}

// The blocks of `next` a commit against `old` writes: those `rewritten`,
// and, when the commit completes the first build, also the last block when
// an earlier crawl step stored it (compressed quickly, as it was still
// growing) and this one leaves it as it was: it is stored for good now.
std::vector<size_t> blocks_to_write(const Index& old, const Index& next) {
  std::vector<size_t> out;
  for (size_t k = 0; k < next.block_count(); ++k)
    if (rewritten(old, next, k)) out.push_back(k);
  const bool completes = old.crawl_cursor && !next.crawl_cursor;
  if (completes && next.block_count() > 0) {
    const size_t last = next.block_count() - 1;
    if (!next.block(last).full() && (out.empty() || out.back() != last)) out.push_back(last);
  }
  return out;
}

// Search summaries of blocks built on the thread pool in the background; the
// destructor waits for those still running. `background` ones go to a small
// low-priority part of the pool, for summaries that no one waits for soon.
// Under ThreadSanitizer (which cannot see the pool's hand-offs) nothing is
// started: the publication that needs the summaries builds them.
class SummaryTasks {
 public:
  explicit SummaryTasks(bool background = false) {
#if !defined(PW_TSAN_BUILD)
    // Two threads of the pool besides the one that hands the tasks over.
    if (background) arena_.emplace(3, 1, tbb::task_arena::priority::low);
#else
    static_cast<void>(background);
#endif
  }
  SummaryTasks(const SummaryTasks&) = delete;
  SummaryTasks& operator=(const SummaryTasks&) = delete;
  // A summary that failed here is built again, and fails for good, where a
  // publication needs it.
  ~SummaryTasks() {
    try {
      within([&] { group_.wait(); });
    } catch (...) {
    }
  }

  void run(std::shared_ptr<const Block> block) {
#if !defined(PW_TSAN_BUILD)
    within([&] { group_.run([block = std::move(block)] { static_cast<void>(block->sketch()); }); });
#else
    static_cast<void>(block);
#endif
  }

 private:
  template <typename Run>
  void within(Run&& run) {
    if (arena_)
      arena_->execute(run);
    else
      run();
  }

  std::optional<tbb::task_arena> arena_;
  tbb::task_group group_;
};

// One stage of the first build's pipeline: a callable run on a thread of
// its own, named `name` (at most 15 bytes) so that a profile
// tells the stages apart. `join` waits for it; a fault thrown inside is
// thrown again by `join`. Joined on destruction (without rethrowing) when
// still running.
class Stage {
 public:
  Stage() = default;
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;
  ~Stage() {
    if (thread_.joinable()) thread_.join();
  }

  template <typename Run>
  void start(const char* name, Run run) {
    thread_ = std::thread([this, name, run = std::move(run)]() mutable {
      ::pthread_setname_np(::pthread_self(), name);
      try {
        run();
      } catch (...) {
        fault_ = std::current_exception();
      }
    });
  }

  void join() {
    if (!thread_.joinable()) return;
    thread_.join();
    if (fault_) std::rethrow_exception(std::exchange(fault_, nullptr));
  }

 private:
  std::thread thread_;
  std::exception_ptr fault_;
};

// Hands freed memory back to the system on a thread of its own whenever it
// is asked to, so that whoever asks goes on at once: a return walks the
// allocator's heaps and waits, page range by page range, for every processor
// running the process to drop its cached mappings of them, which took most
// of a first build's commit stage on a deep tree. Asks that come while a
// return runs make one more return after it.
class BackgroundReturns {
 public:
  BackgroundReturns() {
    returning_.start("pw-build-return", [this] { run(); });
  }
  BackgroundReturns(const BackgroundReturns&) = delete;
  BackgroundReturns& operator=(const BackgroundReturns&) = delete;
  // Waits for a return that runs, and makes the one asked for, if any.
  ~BackgroundReturns() {
    state_.lock_ignoring_poison()->ended = true;
    changed_.notify_one();
  }

  void ask() {
    state_.lock_ignoring_poison()->asked = true;
    changed_.notify_one();
  }

  // The returns done so far.
  size_t done() const { return done_.load(std::memory_order_relaxed); }

 private:
  void run() {
    for (;;) {
      {
        auto state = state_.lock_ignoring_poison();
        state.wait(changed_, [&] { return state->asked || state->ended; });
        if (!state->asked) return;
        state->asked = false;
      }
      return_freed_memory(true);
      done_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  struct State {
    bool asked = false;  // a return is wanted
    bool ended = false;  // no more asks
  };
  // Taken alone, and never while memory is handed back.
  Mutex<State> state_;
  std::condition_variable changed_;  // asked, or ended
  std::atomic<size_t> done_{0};      // returns done
  Stage returning_;                  // last: joined before the state goes
};

// Hands crawl steps from one stage of the first build's pipeline to the
// next, in order, holding at most `capacity` of them so that the walk runs
// only a few steps ahead of the commits. `close` ends the hand-over once what
// is queued is taken; `abort` ends it at once, dropping what is queued.
template <typename T>
class Handover {
 public:
  explicit Handover(size_t capacity) : capacity_(capacity) {}
  Handover(const Handover&) = delete;
  Handover& operator=(const Handover&) = delete;

  // Waits for room and queues `item`; answers false (dropping it) once the
  // hand-over is closed or aborted.
  bool push(T item) {
    auto state = state_.lock_ignoring_poison();
    state.wait(changed_, [&] { return state->ended || state->items.size() < capacity_; });
    if (state->ended) return false;
    state->items.push_back(std::move(item));
    changed_.notify_all();
    return true;
  }

  // Waits for the next item; nothing once the hand-over ended and nothing
  // queued is left.
  std::optional<T> pop() {
    auto state = state_.lock_ignoring_poison();
    state.wait(changed_, [&] { return state->ended || !state->items.empty(); });
    if (state->items.empty()) return std::nullopt;
    T item = std::move(state->items.front());
    state->items.pop_front();
    changed_.notify_all();
    return item;
  }

  void close() {
    auto state = state_.lock_ignoring_poison();
    state->ended = true;
    changed_.notify_all();
  }

  void abort() {
    std::deque<T> dropped;
    {
      auto state = state_.lock_ignoring_poison();
      state->ended = true;
      dropped.swap(state->items);
      changed_.notify_all();
    }
  }

 private:
  struct State {
    std::deque<T> items;
    bool ended = false;  // no more pushes
  };
  const size_t capacity_;
  // Guards the queued items and the end mark. Taken alone: no other lock is
  // taken while it is held (items are dropped outside it).
  Mutex<State> state_;
  std::condition_variable changed_;  // an item came or went, or the hand-over ended
};

// Crawl steps each hand-over of the first build holds at most: enough to
// ride over a commit that waits for the disk or a step that fills a block
// (its normal compression) without the walk waiting for them.
constexpr size_t kStepsInHandover = 4;

// Threads of the first build that encode crawl steps, each a step at a time,
// so that two steps are encoded at once: on a busy machine one thread gets
// a share of a processor, and re-encoding the growing last block at every
// step took more processor time than the walk itself. Each holds a step's
// payloads besides: measured at 1M entries, three raised the build's peak
// by about 1.5% of the catalogue more than two did.
constexpr size_t kStepEncoders = 2;

// The memory the blocks of `index` hold.
size_t catalogue_bytes(const Index& index) {
  size_t bytes = 0;
  for (size_t k = 0; k < index.block_count(); ++k) bytes += index.block(k).memory_bytes();
  return bytes;
}

// Gives `walked`, a crawl step walked from a catalogue that was not yet
// published, what that catalogue's commit and publication changed in it
// (the revision, the text state and queue view, the discard mark), so that
// it equals the step walked from `published` itself: the walk changes only
// the blocks, the crawl cursor and the skipped count.
void adopt_published(Index& walked, const Index& published) {
  walked.content = published.content;
  walked.pending = published.pending;
  walked.text_generation = published.text_generation;
  walked.text_candidates = published.text_candidates;
  walked.queued = published.queued;
  walked.revision = published.revision;
  walked.discard = published.discard;
  walked.with_text = published.with_text;
  walked.extended = published.extended;
}

// The batch limits: rows per batch, the byte budget, and the largest file
// the basic schema extracts.
constexpr size_t kBatchRows = 8192;
constexpr uint64_t kBatchBudget = 33'554'432;
constexpr uint64_t kBasicLargestFile = 1'048'576;
// How dear a queued row's text is to read: a removal reads nothing.
extract::DecodeCost read_cost(const PendingRow& row) {
  return row.removal() ? extract::DecodeCost::text : extract::decode_cost(row.relative);
}
// The niceness of the thread that makes a loaded catalogue's search sketches.
constexpr int kSketcherNice = 10;

}  // namespace

Source::Source(std::string id, std::string root, std::string text_folder,
               std::unique_ptr<velk::api::Database> db)
    : id_(std::move(id)),
      root_(std::move(root)),
      text_folder_(std::move(text_folder)),
      db_(std::move(db)) {
  // The snapshot before anything is loaded: no blocks, no crawl cursor.
  auto empty = std::make_shared<Index>();
  empty->crawl_cursor.reset();
  *published_.write_or_fault("catalogue snapshot lock poisoned") = std::move(empty);
}

Source::~Source() = default;

namespace {
// Loads of stored catalogues running in the process. The store's page
// buffers that a load read its rows into go back to the system only once a
// loaded catalogue's sketches are made and no load runs: given back at the
// end of each load, they were faulted in again by the next one, giving
// them back held up the loads running beside, and the open waited for it
// (ten locations opened one after another took a quarter to a third
// longer).
std::atomic<int> loads_running{0};

// One load of a stored catalogue while it runs.
class RunningLoad {
 public:
  RunningLoad() { loads_running.fetch_add(1, std::memory_order_relaxed); }
  RunningLoad(const RunningLoad&) = delete;
  RunningLoad& operator=(const RunningLoad&) = delete;
  ~RunningLoad() { end(); }
  // Ends the load; later calls do nothing.
  void end() {
    if (!ended_) loads_running.fetch_sub(1, std::memory_order_acq_rel);
    ended_ = true;
  }

 private:
  bool ended_ = false;
};

// Held while a loaded catalogue's sketch is made in the background: one at
// a time in the process. Ten locations opened at start-up would otherwise
// make theirs on ten threads beside the later locations' loads, which took
// half as long again for them.
std::mutex background_sketch;

#if !defined(PW_TSAN_BUILD)
// The niceness of the pool's threads while they do a catalogue's background
// work: that of the indexing threads that hand it over.
constexpr int kBackgroundNice = 10;

// Whether a thread of the process may lower its niceness to `nice` again
// after it raised it: the limit the system sets on that allows it, or the
// process holds the privilege.
bool may_return_to(int nice) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NICE, &limit) == 0 &&
      (limit.rlim_cur == RLIM_INFINITY || rlim_t(20 - nice) <= limit.rlim_cur))
    return true;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
  if (::syscall(SYS_capget, &header, data.data()) != 0) return false;
  return (data[CAP_SYS_NICE / 32].effective & (1u << (CAP_SYS_NICE % 32))) != 0;
}

// Pool threads that join the background part of the pool run at
// kBackgroundNice while in it and at their own niceness again once they
// leave it. A pool thread keeps the niceness of whoever started it, and the
// searches share the pool: a scan's folder reads on one of them competed
// with a search's tasks on the others as their equal. Where the process may
// not give a thread its niceness back (an ordinary user, as a rule), the
// pool's threads keep theirs: one left at kBackgroundNice would slow every
// search after.
class BackgroundNiceness final : public tbb::task_scheduler_observer {
 public:
  explicit BackgroundNiceness(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) {
    observe(true);
  }
  ~BackgroundNiceness() override { observe(false); }

  void on_scheduler_entry(bool worker) override {
    if (!worker) return;  // an indexing thread, already at its own
    const auto tid = static_cast<id_t>(::gettid());
    errno = 0;
    const int was = ::getpriority(PRIO_PROCESS, tid);
    if (errno != 0 || was >= kBackgroundNice || !may_return_to(was)) return;
    if (::setpriority(PRIO_PROCESS, tid, kBackgroundNice) == 0) restore_ = was;
  }
  void on_scheduler_exit(bool worker) override {
    if (!worker || !restore_) return;
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), *restore_);
    restore_.reset();
  }

 private:
  static thread_local std::optional<int> restore_;
};
thread_local std::optional<int> BackgroundNiceness::restore_;

// Starts every thread of the pool, once, from the first thread that opens a
// catalogue at the process's own niceness (a window's, not an indexing
// thread). A pool thread takes the niceness of the thread that starts it
// (the pool's threads start one another) and keeps it: started on demand of
// an indexing step or the sketcher, at 10, they ran the searches' tasks at
// 10 ever after, no faster than the scans beside them.
void start_pool_threads() {
  static std::once_flag started;
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  const int process = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  if (errno != 0 || own > process) return;
  std::call_once(started, [] {
    // A task on each thread at once, each waiting for all (a short while
    // at most: a pool another part of the process holds is not waited for).
    const int threads = tbb::info::default_concurrency();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    std::atomic<int> arrived{0};
    tbb::parallel_for(
        tbb::blocked_range<int>(0, threads, 1),
        [&](const tbb::blocked_range<int>&) {
          arrived.fetch_add(1, std::memory_order_relaxed);
          while (arrived.load(std::memory_order_relaxed) < threads &&
                 std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        },
        tbb::simple_partitioner());
  });
}
#endif
}  // namespace

void run_as_background(const std::function<void()>& work) {
#if !defined(PW_TSAN_BUILD)
  // Two threads that hand work over (two indexing steps run at once) and at
  // least one of the pool's.
  static tbb::task_arena arena(std::max(3, tbb::info::default_concurrency() / 4), 2,
                               tbb::task_arena::priority::low);
  // Never destroyed, and in static storage: taken off the arena at exit,
  // its record in the pool may still be held by a pool thread that is never
  // joined, and would go unfreed and unreachable.
  alignas(BackgroundNiceness) static std::byte niceness[sizeof(BackgroundNiceness)];
  static const bool observing = (new (niceness) BackgroundNiceness(arena), true);
  (void)observing;
  arena.execute(work);
#else
  work();  // the pool is not used under ThreadSanitizer (see SummaryTasks)
#endif
}

void Source::sketch_in_background() {
  sketcher_ = std::jthread([this](const std::stop_token& stop) {
    // Below the searches and the rest of the system: a start with a large
    // catalogue does not keep a core busy at their expense.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kSketcherNice);
    for (size_t k = 0; !stop.stop_requested(); ++k) {
      // The snapshot of now: blocks a later publication replaced are not
      // worth a sketch, and the others are mostly the same blocks.
      const std::shared_ptr<const Index> now = snapshot();
      if (k >= now->block_count()) break;
      try {
        const std::lock_guard one_at_a_time(background_sketch);
        if (stop.stop_requested()) break;
        static_cast<void>(now->block(k).sketch());
      } catch (...) {
        // Made again, and failing for good, where a search needs it.
        break;
      }
    }
    // This thread starts once its load has ended: the last load's thread
    // finds none running, unless a later load runs, whose thread comes
    // after it.
    if (loads_running.load(std::memory_order_acquire) == 0)
      velk::api::Database::release_free_buffers();
  });
}

std::expected<std::unique_ptr<Source>, CatalogError> Source::open(std::string_view directory,
                                                                  std::string_view id,
                                                                  std::string_view root,
                                                                  std::optional<Index> imported,
                                                                  const std::atomic<bool>& cancel) {
  if (auto c = check_cancelled(cancel); !c) return std::unexpected(c.error());
  tune_allocator();
#if !defined(PW_TSAN_BUILD)
  start_pool_threads();
#endif
  std::string dir(directory);
  if (auto made = make_directories(dir); !made) return std::unexpected(made.error());

  velk::api::OpenOptions options;
  options.cache_size = kCatalogCacheBytes;
  options.replace_unfinished = true;
  auto db = velk::api::Database::open(join(dir, kCatalogFileName), options);
  if (!db) return std::unexpected(store_error(db.error()));
  std::unique_ptr<Source> source(
      new Source(std::string(id), std::string(root), join(dir, kTextFolderName), std::move(*db)));

  auto read = lift(source->db_->begin_read());
  if (!read) return std::unexpected(read.error());
  auto tables = lift((*read)->list_tables());
  if (!tables) return std::unexpected(tables.error());

  if (tables->empty()) {
    read->reset();
    Changes first;
    if (imported) {
      first.index = std::move(*imported);
    } else {
      first.index = Index();
      first.index.crawl_cursor = 0;
    }
    if (auto c = source->commit(std::move(first), false, nullptr, cancel); !c)
      return std::unexpected(c.error());
    return source;
  }

  // The catalogue's own row.
  auto source_table = lift((*read)->open_table<uint8_t, SourceRowValue>(kSourceTable));
  if (!source_table) return std::unexpected(source_table.error());
  auto row = lift(source_table->get(kSourceKey));
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(CatalogError::invalid_data());
  const auto& [stored_id, stored_root, revision, skipped, with_text, candidates, generation,
               block_count] = **row;
  if (stored_id != id || !same_path(stored_root, root))
    return std::unexpected(CatalogError::other(std::string(kSourceMismatchMessage)));

  Index index;
  index.crawl_cursor.reset();
  index.revision = revision;
  index.skipped = skipped;
  index.with_text = with_text;
  index.text_candidates = candidates;
  index.text_generation = generation;

  auto crawl = (*read)->open_table<uint8_t, uint64_t>(kCrawlTable);
  if (crawl) {
    auto extended = lift(crawl->get(kExtendedKey));
    if (!extended) return std::unexpected(extended.error());
    index.extended = extended->has_value();
    auto cursor = lift(crawl->get(kCursorKey));
    if (!cursor) return std::unexpected(cursor.error());
    if (*cursor) index.crawl_cursor = **cursor;
  } else if (crawl.error().kind() != velk::TableError::Kind::TableDoesNotExist) {
    return std::unexpected(store_error(crawl.error()));
  }

  RunningLoad load;
  StoredBlockRows rows(**read);
  if (auto loaded = index.load_blocks(rows, block_count, cancel); !loaded) {
    if (loaded.error().kind != CatalogErrorKind::InvalidData)
      return std::unexpected(loaded.error());
    // The stored blocks cannot be trusted: start the first build again and
    // let the next commit replace the stored blocks and restart text.
    Index recovery;
    recovery.crawl_cursor = 0;
    recovery.revision = revision;
    recovery.with_text = with_text;
    recovery.extended = index.extended;
    recovery.discard = true;
    source->swap_in(std::move(recovery));
    return source;
  }
  read->reset();

  if (auto pending = source->load_pending(index); !pending) return std::unexpected(pending.error());

  // The full-text index must be the one of this location and generation (or
  // one generation ahead while the batch that made it is still queued);
  // anything else resets text, which queues every file again.
  bool text_mismatch = false;
  if (index.with_text && index.text_generation != 0) {
    auto content =
        Content::open(source->text_folder_, source->id_, index.text_generation, index.queued > 0);
    if (content)
      index.content = std::move(*content);
    else
      text_mismatch = true;
  }
  source->swap_in(std::move(index));

  if (text_mismatch) {
    Changes again(*source->snapshot(), 0);
    if (auto c = source->commit(std::move(again), true, nullptr, cancel); !c)
      return std::unexpected(c.error());
  } else if (!source->snapshot()->with_text) {
    if (auto c = source->clear_text(); !c) return std::unexpected(c.error());
  }
  // The rows read for the load are decoded: the store's cache holds nothing
  // later reads need (megabytes of stored blocks). Its buffers go back to
  // the system after the sketches, unless another load needs them.
  load.end();
  source->db_->drop_cache();
  source->sketch_in_background();
  return source;
}

std::shared_ptr<const Index> Source::snapshot() const {
  return *published_.read_or_fault("catalogue snapshot lock poisoned");
}

std::expected<void, CatalogError> Source::check_root(const Root& root) const {
  if (!same_path(root.folder(), root_)) return std::unexpected(CatalogError::invalid_data());
  return {};
}

std::expected<void, CatalogError> Source::refresh(const Root& root,
                                                  std::span<const std::string> paths,
                                                  bool with_text, const std::atomic<bool>& cancel) {
  // Runs last, once the snapshot this call replaced is gone.
  const ReturnFreedOnExit release;
  auto writer = writer_.lock_or_fault("catalogue writer lock");
  if (auto ok = check_root(root); !ok) return ok;
  if (auto fresh = reload_stale_pending(); !fresh) return fresh;
  auto old = snapshot();
  auto changes = old->crawl_cursor ? old->seed(root, cancel) : old->reconcile(root, paths, cancel);
  if (!changes) return std::unexpected(changes.error());
  Index& next = changes->index;
  next.with_text = with_text;
  next.extended = with_text && (old->extended || !old->with_text);
  bool reset_text = with_text != old->with_text;
  auto committed = commit(std::move(*changes), reset_text, &root, cancel);
  return committed;
}

std::expected<void, CatalogError> Source::complete_build(const Root& root, bool with_text,
                                                         const std::atomic<bool>& cancel) {
  // Runs last, once the snapshot this call replaced is gone.
  const ReturnFreedOnExit release;
  auto writer = writer_.lock_or_fault("catalogue writer lock");
  if (auto ok = check_root(root); !ok) return ok;
  if (auto fresh = reload_stale_pending(); !fresh) return fresh;
  if (!snapshot()->crawl_cursor) return {};
  // The build runs as a pipeline of stages on threads of their own, handing
  // crawl steps on: this thread walks step after step, the encoding stage
  // (a few threads, each taking the next step walked) encodes the blocks
  // each step writes, the last stage commits and publishes the steps in the
  // order they were walked, each once it is encoded. The hand-overs are
  // bounded, so the walk runs only a few steps ahead, and it never waits for
  // one slow commit or encoding. Each stage sees only what the stage before
  // it finished, so the steps are committed and published in order, exactly
  // as successive `refresh` calls make them.
  struct Walked {
    Changes changes;
    // The catalogue the step was walked from: it has the blocks the
    // published snapshot will have when this step is committed, so the
    // commit writes what is encoded against it.
    Index from;
    std::vector<EncodeBuffer> encoded;  // the stored forms its commit writes
    size_t reads_freed = 0;             // heap bytes the folder reads freed while it was walked
    bool ready = false;                 // `encoded` holds the stored forms; guarded by `encoding`
  };
  // Held by the commit stage's queue (in the order walked) and, until it is
  // encoded, by the encoding stage's.
  using Step = std::shared_ptr<Walked>;
  Handover<Step> to_encode(kStepsInHandover);
  // Every step walked and not yet committed, whether encoded or not: as many
  // in flight as with one encoding thread between two hand-overs.
  Handover<Step> to_commit(2 * kStepsInHandover + 1);
  // Guards `Walked::ready` of the steps in flight; taken alone.
  Mutex<> encoding;
  std::condition_variable step_encoded;  // a step was encoded, or the build stops
  // The buffers of committed steps, kept for the encodings of later ones
  // (no fresh megabyte buffers and their page faults per step). Guards only
  // the list; taken alone.
  Mutex<std::vector<std::vector<EncodeBuffer>>> spare;
  // Set when a commit failed or a stage met an internal fault: the walk stops.
  std::atomic<bool> stopped{false};
  // The first failed commit. Written by the commit stage before it ends,
  // read here after it was joined.
  std::expected<void, CatalogError> committed;
  // The first failure of a walk: the steps walked before it are still
  // committed, as a caller stepping one by one would commit them.
  std::optional<CatalogError> walk_failure;
  // The search summaries of the blocks the build fills, built in the
  // background while it goes on, handed over by the commit stage (which
  // sees a step once its records are written): a full block never changes
  // again in the build, so the completing step's publication, which needs
  // every block's summary, finds most of them built (each is built once,
  // whoever asks).
  SummaryTasks summaries(true);
  size_t summarized = 0;  // blocks [0, summarized) were handed to `summaries`
  const auto summarize_full = [&](const Index& index) {
    for (; summarized < index.block_count() && index.block(summarized).full(); ++summarized)
      summaries.run(index.shared_block(summarized));
  };
  // A stage that ends by a fault stops the others; one that ends normally
  // ends the hand-over it feeds once what it queued is taken.
  const auto stop_all = [&] {
    {
      const auto held = encoding.lock_ignoring_poison();
      stopped.store(true, std::memory_order_relaxed);
    }
    step_encoded.notify_all();
    to_encode.abort();
    to_commit.abort();
  };
  // What the process held resident before the build, against which the
  // build's own growth is set.
  const std::optional<size_t> resident_before = resident_bytes();
  std::array<Stage, kStepEncoders> encoders;
  // Declared before the commit stage, which asks it for returns: it outlives it.
  BackgroundReturns returns;
  Stage committing;
  // Declared after the stages, so that leaving this function by a fault of
  // the walk stops them before they are joined.
  struct StopOnUnwind {
    const decltype(stop_all)& stop;
    const int uncaught = std::uncaught_exceptions();
    ~StopOnUnwind() {
      if (std::uncaught_exceptions() > uncaught) stop();
    }
  } stop_on_unwind{stop_all};
  for (Stage& encoder : encoders) {
    encoder.start("pw-build-encode", [&] {
      // Where the payloads are assembled: one per block encoded at once.
      std::vector<std::vector<uint8_t>> payloads;
      try {
        while (std::optional<Step> step = to_encode.pop()) {
          Walked& walked = **step;
          // The walk went on while the reading threads wrote its last records.
          walked.changes.await_written();
          const Index& later = walked.changes.index;
          encode_blocks(later, blocks_to_write(walked.from, later), walked.encoded,
                        later.crawl_cursor.has_value(), cancel, &payloads);
          {
            // The commit stage still holds the step: it waits for this.
            const auto held = encoding.lock_ignoring_poison();
            walked.ready = true;
            step->reset();
          }
          step_encoded.notify_all();
        }
      } catch (...) {
        stop_all();
        throw;
      }
    });
  }
  committing.start("pw-build-commit", [&] {
    size_t reads_freed = 0;  // by the folder reads, since memory was handed back
    // The freed bytes after which memory goes back: it only rises as the
    // catalogue grows, so it is worked out again only once they pass it.
    size_t threshold = build_return_threshold(0);
    ReturnPacing pacing;
    try {
      while (std::optional<Step> step = to_commit.pop()) {
        {
          // Steps are encoded in any order; they are committed in the order walked.
          auto held = encoding.lock_ignoring_poison();
          held.wait(step_encoded,
                    [&] { return (*step)->ready || stopped.load(std::memory_order_relaxed); });
          if (!(*step)->ready) return;
        }
        // Its records are written: the blocks it filled are summarised from here.
        summarize_full((*step)->changes.index);
        // The step was walked from the published snapshot (or from the
        // step published since): settle its text state against it as
        // `refresh` does.
        std::shared_ptr<const Index> old = snapshot();
        Index& next = (*step)->changes.index;
        adopt_published(next, *old);
        next.with_text = with_text;
        next.extended = with_text && (old->extended || !old->with_text);
        const bool reset_text = with_text != old->with_text;
        const bool completes = !next.crawl_cursor.has_value();
        std::swap(encode_buffers_, (*step)->encoded);
        committed = commit(std::move((*step)->changes), reset_text, &root, cancel, true);
        std::swap(encode_buffers_, (*step)->encoded);
        // A failed commit leaves everything as it was before its step: the
        // steps behind it are thrown away, as a caller stepping one by one
        // stops there.
        if (!committed) {
          stop_all();
          return;
        }
        spare.lock_ignoring_poison()->push_back(std::move((*step)->encoded));
        // What the step replaced goes once the step and the snapshot before
        // it are gone, each block counted freed by itself as it goes; with
        // what the folder reads freed, freed memory is handed back now and
        // then (beside the commits, not in their way) instead of piling up in
        // the allocator's heaps for the rest of the build.
        reads_freed += (*step)->reads_freed;
        old.reset();
        step->reset();
        // Whether freed memory goes back is looked at every few megabytes
        // freed while the catalogue is small, more rarely as it grows. It
        // goes back once the build's resident memory has grown past what it
        // needs (see `ReturnPacing`), where the system tells, and when the
        // build completes: the build's peak stays near the finished
        // catalogue's size, and what it freed below that it uses again
        // without fresh pages.
        const size_t freed = freed_since_returned() + reads_freed;
        bool wanted = completes;
        if (!wanted && freed >= threshold) {
          const size_t held = catalogue_bytes(*snapshot());
          threshold = build_return_threshold(held);
          const std::optional<size_t> resident = resident_bytes();
          wanted =
              freed >= threshold &&
              (!resident_before || !resident ||
               pacing.due(*resident - std::min(*resident, *resident_before), held, returns.done()));
        }
        if (wanted) {
          returns.ask();
          reads_freed = 0;
        }
      }
    } catch (...) {
      stop_all();
      throw;
    }
  });

  // The step to walk from: the published catalogue, then each step walked.
  Index walk_from = snapshot()->clone();
  {
    // The folder reads go on from one step to the next; their threads are
    // stopped once the walk ends, before the steps still queued are encoded.
    // A step is handed on while the reading threads still write its last
    // records: the encoding stage waits for them, and the next step looks
    // only at what they wrote.
    CrawlAhead ahead(root, cancel, true);
    while (!stopped.load(std::memory_order_relaxed)) {
      auto walked = walk_from.seed(root, cancel, ahead);
      if (!walked) {
        walk_failure = std::move(walked.error());
        break;
      }
      const bool last = !walked->index.crawl_cursor.has_value();
      Index from = std::exchange(walk_from, walked->index.clone());
      std::vector<EncodeBuffer> buffers;
      {
        auto kept = spare.lock_ignoring_poison();
        if (!kept->empty()) {
          buffers = std::move(kept->back());
          kept->pop_back();
        }
      }
      auto step = std::make_shared<Walked>(
          Walked{std::move(*walked), std::move(from), std::move(buffers), ahead.take_freed()});
      // Queued for its commit first: the commit stage waits for the steps in
      // the order they were walked, which every encoding thread takes them in.
      if (!to_commit.push(step) || !to_encode.push(std::move(step)) || last) break;
    }
  }
  to_encode.close();
  for (Stage& encoder : encoders) encoder.join();
  to_commit.close();
  committing.join();
  // A finished build holds the catalogue in memory, as a load does: the
  // store's cache of the pages its last steps wrote goes back.
  if (!snapshot()->crawl_cursor) db_->release_cache();
  if (!committed) return committed;
  if (walk_failure) return std::unexpected(std::move(*walk_failure));
  return {};
}

std::expected<void, CatalogError> Source::reload_stale_pending() {
  if (!pending_stale_) return {};
  // A queue that could not be read after an earlier commit: read it now.
  Index current = snapshot()->clone();
  if (auto loaded = load_pending(current); !loaded) return loaded;
  swap_in(std::move(current));
  pending_stale_ = false;
  return {};
}

std::expected<void, CatalogError> Source::rebuild(const Root& root,
                                                  const std::atomic<bool>& cancel) {
  // Runs last, once the snapshot this call replaced is gone.
  const ReturnFreedOnExit release;
  auto writer = writer_.lock_or_fault("catalogue writer lock");
  if (auto ok = check_root(root); !ok) return ok;
  Index empty;
  empty.crawl_cursor.reset();
  auto changes = empty.reconcile(root, {}, cancel);
  if (!changes) return std::unexpected(changes.error());
  auto old = snapshot();
  changes->index.revision = old->revision;
  changes->index.with_text = old->with_text;
  changes->index.extended = old->extended;
  return commit(std::move(*changes), true, &root, cancel);
}

std::expected<void, CatalogError> Source::commit(Changes changes, bool reset_text, const Root* root,
                                                 const std::atomic<bool>& cancel, bool encoded) {
  std::shared_ptr<const Index> old = snapshot();
  Index& next = changes.index;
  // Every block this commit writes is encoded before the write transaction
  // begins (unless that was done ahead); the inserts below keep block order.
  // While the first build goes on, the next step needs the buffers again;
  // any other commit gives each one's memory back once it is inserted.
  const bool keep = next.crawl_cursor.has_value();
  const std::vector<size_t> to_write = blocks_to_write(*old, next);
  // A commit whose publication builds search summaries (any but an
  // unfinished crawl step's) starts building those of its new blocks now, on
  // the pool, beside its encoding, writing and waiting for the disk; the
  // publication then waits only for what is still running.
  SummaryTasks summaries;
  if (!next.crawl_cursor) {
    for (size_t k = 0; k < next.block_count(); ++k)
      if (rewritten(*old, next, k)) summaries.run(next.shared_block(k));
  }
  // A crawl step that writes a step's few blocks encodes them all at once
  // and keeps the buffers for the step after it. Any other commit (and a
  // crawl step that writes more than a window, such as a whole catalogue
  // committed with its build unfinished) encodes them a window at a time, as
  // the writes below reach them, into buffers each window uses again
  // (`encode_window_` of them): it holds the stored forms of one window
  // beside the catalogue, never those of every block.
  const size_t window = encode_window_ != 0 ? encode_window_ : blocks_encoded_at_once();
  const bool windowed = !encoded && (!keep || to_write.size() > window);
  // The writes [window_start, window_end) the buffers hold, when windowed.
  size_t window_start = 0;
  size_t window_end = 0;
  if (!encoded && !windowed) encode_blocks(next, to_write, encode_buffers_, keep, cancel);
  if (!windowed && encode_buffers_.size() < to_write.size())
    encode_buffers_.resize(to_write.size());
  struct Release {
    std::vector<EncodeBuffer>& buffers;
    const bool keep;
    ~Release() {
      if (keep) return;
      // Hundreds of megabytes when every block was written: counted, so that
      // the call's return of freed memory hands them back.
      size_t freed = 0;
      for (const EncodeBuffer& buffer : buffers)
        freed += buffer.out.capacity() + buffer.payload.capacity();
      std::vector<EncodeBuffer>().swap(buffers);
      note_freed(freed);
    }
  } release{encode_buffers_, keep && !windowed};
  // The stored form of block i, the j-th written; encoded on this thread
  // when the cancel flag stopped the encoding before it (a flag cleared
  // again since then does not stop this commit) or when what was encoded
  // ahead is not this block.
  const auto stored = [&](size_t i, size_t j, Block::Compression compression) {
    if (windowed && j >= window_end) {
      window_start = j;
      window_end = j + std::min(window, to_write.size() - j);
      const std::vector<size_t> ahead(to_write.begin() + static_cast<ptrdiff_t>(window_start),
                                      to_write.begin() + static_cast<ptrdiff_t>(window_end));
      encode_blocks(next, ahead, encode_buffers_, true, cancel);
      if (on_window_) on_window_(window_start);
    }
    EncodeBuffer& buffer = encode_buffers_[windowed ? j - window_start : j];
    if (buffer.size == 0 || buffer.block != i) {
      buffer.block = i;
      buffer.size = next.block(i).encode_into(buffer.out, buffer.payload, compression);
    }
    return Bytes(buffer.stored());
  };
  // A windowed buffer keeps its memory for the next window.
  const auto inserted = [&](size_t j) {
    if (!keep && !windowed) {
      std::vector<uint8_t>().swap(encode_buffers_[j].out);
      encode_buffers_[j].size = 0;
    }
  };
  // A crawl step that leaves the build unfinished need not wait for the disk:
  // a crash loses at most the steps since the last durable commit, and the
  // build continues from that commit's crawl cursor. The step that completes
  // the build and every other kind of commit are durable.
  const auto now = std::chrono::steady_clock::now();
  const bool durable =
      !(old->crawl_cursor && next.crawl_cursor) || now - last_durable_ >= durable_interval_;
  auto txn = lift(db_->begin_write());
  if (!txn) return std::unexpected(txn.error());
  bool changed = false;
  {
    if (old->discard) {
      if (auto deleted = lift((*txn)->delete_table(kBlocksTable)); !deleted)
        return std::unexpected(deleted.error());
      reset_text = true;
      next.discard = false;
    }
    auto blocks = lift((*txn)->open_table<uint64_t, Bytes>(kBlocksTable));
    if (!blocks) return std::unexpected(blocks.error());
    if (reset_text) {
      for (std::string_view name : {kPendingTable, kIssuesTable})
        if (auto deleted = lift((*txn)->delete_table(name)); !deleted)
          return std::unexpected(deleted.error());
      next.text_generation = 0;
      next.text_candidates = 0;
      next.content.reset();
    }
    auto pending = lift((*txn)->open_table<std::string_view, StampValue>(kPendingTable));
    if (!pending) return std::unexpected(pending.error());

    changed = next.revision == 0 || reset_text || next.skipped != old->skipped ||
              !same_cursor(next.crawl_cursor, old->crawl_cursor);
    const size_t old_blocks = old->block_count();
    const size_t new_blocks = next.block_count();
    const bool text = next.with_text;
    QueueWriter queue(*pending, next, reset_text);
    auto writes = to_write.begin();
    for (size_t i = 0; i < std::max(old_blocks, new_blocks); ++i) {
      if (auto c = check_cancelled(cancel); !c) return std::unexpected(c.error());
      const Block* old_block = i < old_blocks ? &old->block(i) : nullptr;
      const bool written = writes != to_write.end() && *writes == i;
      const size_t j = static_cast<size_t>(writes - to_write.begin());
      if (written) ++writes;
      if (i < new_blocks && !rewritten(*old, next, i)) {
        // The same shared block, stored again only to be compressed for
        // good; its records and so the text queue are unchanged.
        if (written) {
          if (auto put = lift(blocks->insert(i, stored(i, j, compression_of(next, i)))); !put)
            return std::unexpected(put.error());
          inserted(j);
          changed = true;
        }
        // The same shared block: unchanged. Only a reset visits it.
        if (text && reset_text) {
          if (auto q = queue.queue(nullptr, &next.block(i)); !q) return q;
        }
        continue;
      }
      if (i < new_blocks) {
        if (auto put = lift(blocks->insert(i, stored(i, j, compression_of(next, i)))); !put)
          return std::unexpected(put.error());
        inserted(j);
        if (text) {
          if (auto q = queue.queue(old_block, &next.block(i)); !q) return q;
        }
      } else {
        if (auto gone = lift(blocks->remove(i)); !gone) return std::unexpected(gone.error());
        if (text && !reset_text) {
          if (auto q = queue.queue(old_block, nullptr); !q) return q;
        }
      }
      changed = true;
    }
    // Files a reconciliation reported as changed are extracted again, even
    // when their size and time stayed.
    if (text) {
      for (const auto& [path, record] : changes.changed) {
        if (record.is_folder() || !content::eligible(path, next.extended)) continue;
        if (auto q = queue.requeue(path, record); !q) return q;
        changed = true;
      }
    }
    if (auto c = check_cancelled(cancel); !c) return std::unexpected(c.error());
  }
  if (changed) {
    if (auto p = publish(std::move(*txn), std::move(next), root, cancel, durable); !p) return p;
    // The store's cache then holds the pages this commit wrote, megabytes
    // when it rewrote many blocks, which no later read needs: the catalogue
    // is read from memory. A crawl step keeps it for the step after it, and a
    // commit of a few blocks for the next one, which reads its pages again.
    if (!keep && to_write.size() >= kReleasingCommit) db_->release_cache();
  } else {
    txn->reset();  // nothing to write: abandon the transaction
  }
  if (snapshot()->text_generation == 0) return clear_text();
  return {};
}

std::expected<void, CatalogError> Source::publish(std::unique_ptr<velk::api::WriteTransaction> txn,
                                                  Index next, const Root* root,
                                                  const std::atomic<bool>& cancel, bool durable) {
  next.revision += 1;
  if (validate_utf8(std::span(reinterpret_cast<const uint8_t*>(root_.data()), root_.size())))
    return std::unexpected(CatalogError::invalid_data());
  {
    auto source = lift(txn->open_table<uint8_t, SourceRowValue>(kSourceTable));
    if (!source) return std::unexpected(source.error());
    SourceRowValue row{id_,
                       root_,
                       next.revision,
                       next.skipped,
                       next.with_text,
                       next.text_candidates,
                       next.text_generation,
                       next.block_count()};
    if (auto put = lift(source->insert(kSourceKey, row)); !put) return std::unexpected(put.error());
    auto crawl = lift(txn->open_table<uint8_t, uint64_t>(kCrawlTable));
    if (!crawl) return std::unexpected(crawl.error());
    if (auto put =
            next.extended ? set_row(*crawl, kExtendedKey, 1) : clear_row(*crawl, kExtendedKey);
        !put)
      return put;
    if (auto put = next.crawl_cursor ? set_row(*crawl, kCursorKey, *next.crawl_cursor)
                                     : clear_row(*crawl, kCursorKey);
        !put)
      return put;
  }
  if (root) {
    if (auto valid = root->validate(); !valid) return valid;
  }
  if (auto c = check_cancelled(cancel); !c) return c;
  // A file the store cannot commit to without waiting for the disk (one
  // shared with another process) refuses and stays durable.
  const bool waits = durable || !txn->set_durable(false);
  if (auto committed = lift(txn->commit()); !committed) return committed;
  txn.reset();
  if (waits) last_durable_ = std::chrono::steady_clock::now();

  // The search summaries of changed blocks are built now, so that the first
  // search after this publication does not pay for them. Not during the first
  // build: every crawl step changes the growing last block again, so its
  // summary would be thrown away at the next step; the step that completes
  // the build prepares every block at once (on the thread pool).
  if (!next.crawl_cursor) search::prepare_search(next);
  auto pending = load_pending(next);
  if (!pending) {
    // The database holds the new state: publish it all the same, without a
    // queue view, and read the queue again before the next writer step.
    next.pending.reset();
    next.queued = 0;
    swap_in(std::move(next));
    pending_stale_ = true;
    return pending;
  }
  swap_in(std::move(next));
  return {};
}

void Source::swap_in(Index next) {
  auto fresh = std::make_shared<const Index>(std::move(next));
  std::shared_ptr<const Index> previous;
  {
    auto guard = published_.write_or_fault("catalogue snapshot lock poisoned");
    previous = std::exchange(*guard, fresh);
  }
  // The previous snapshot is released outside the lock; searches may keep it.
  if (on_publish_) on_publish_(*fresh);
}

std::expected<void, CatalogError> Source::disable_text(const std::atomic<bool>& cancel) {
  auto writer = writer_.lock_or_fault("catalogue writer lock");
  Changes changes(*snapshot(), 0);
  changes.index.with_text = false;
  changes.index.extended = false;
  return commit(std::move(changes), true, nullptr, cancel);
}

std::expected<void, CatalogError> Source::process_batch(const Root& root,
                                                        const std::atomic<bool>& cancel) {
  auto writer = writer_.lock_or_fault("catalogue writer lock");
  if (auto ok = check_root(root); !ok) return ok;
  if (auto c = check_cancelled(cancel); !c) return c;
  if (auto valid = root.validate(); !valid) return valid;
  if (auto fresh = reload_stale_pending(); !fresh) return fresh;

  Index next = snapshot()->clone();
  if (!next.pending) return {};

  // The batch: rows in key order, at most kBatchRows, with a byte budget
  // spent on files the content index will read (larger ones it refuses
  // with an issue). The first row always fits.
  std::vector<PendingRow> batch;
  {
    auto range = next.pending->table().range();
    uint64_t budget = kBatchBudget;
    while (batch.size() < kBatchRows) {
      auto row = lift(range.next());
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto& [path, stamp] = **row;
      auto [size, seconds, nanos] = stamp;
      if (size <= kMaxTextFileBytes) {
        if (size > budget) break;
        budget -= size;
      }
      if (size > kBasicLargestFile && !next.extended) {
        size = 0;
        seconds = 0;
        nanos = 0;
      }
      batch.push_back({std::move(path), size, seconds, nanos});
    }
  }

  // Files read directly go before those whose text OCR reads, so that a
  // batch that ends at its time bound has done the cheap ones.
  std::stable_sort(batch.begin(), batch.end(), [](const PendingRow& a, const PendingRow& b) {
    return read_cost(a) < read_cost(b);
  });

  next.text_generation += 1;
  const std::string payload = content::payload(id_, next.text_generation);
  const auto* current = dynamic_cast<const Content*>(next.content.get());
  const BatchBounds bounds{std::chrono::steady_clock::now() + batch_time_, decode_};
  auto applied =
      Content::apply(current, text_folder_, root, batch, payload, next.extended, cancel, bounds);
  if (!applied) return std::unexpected(applied.error());
  next.content = std::move(applied->content);
  batch.resize(applied->applied);  // the rest stays queued for the next batch

  auto txn = lift(db_->begin_write());
  if (!txn) return std::unexpected(txn.error());
  {
    auto pending = lift((*txn)->open_table<std::string_view, StampValue>(kPendingTable));
    if (!pending) return std::unexpected(pending.error());
    auto issues = lift((*txn)->open_table<std::string_view, std::string_view>(kIssuesTable));
    if (!issues) return std::unexpected(issues.error());
    for (const PendingRow& row : batch) {
      if (auto gone = lift(pending->remove(row.relative)); !gone)
        return std::unexpected(gone.error());
      if (auto gone = lift(issues->remove(row.relative)); !gone)
        return std::unexpected(gone.error());
    }
    for (const TextIssue& issue : applied->issues) {
      if (auto put = lift(issues->insert(issue.relative, issue.message)); !put)
        return std::unexpected(put.error());
    }
  }
  return publish(std::move(*txn), std::move(next), &root, cancel);
}

std::expected<std::vector<std::string>, CatalogError> Source::text_issues(size_t limit) const {
  std::vector<std::string> out;
  auto read = lift(db_->begin_read());
  if (!read) return std::unexpected(read.error());
  auto issues = (*read)->open_table<std::string_view, std::string_view>(kIssuesTable);
  if (!issues) {
    if (issues.error().kind() == velk::TableError::Kind::TableDoesNotExist) return out;
    return std::unexpected(store_error(issues.error()));
  }
  auto pending = lift((*read)->open_table<std::string_view, StampValue>(kPendingTable));
  if (!pending) return std::unexpected(pending.error());
  auto range = issues->range();
  for (size_t taken = 0; taken < limit; ++taken) {
    auto row = lift(range.next());
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto& [path, message] = **row;
    auto queued = lift(pending->get(path));
    if (!queued) return std::unexpected(queued.error());
    if (!*queued) out.push_back(path + " · " + message);
  }
  return out;
}

std::expected<void, CatalogError> Source::load_pending(Index& index) {
  auto read = lift(db_->begin_read());
  if (!read) return std::unexpected(read.error());
  auto table = lift((*read)->open_table<std::string_view, StampValue>(kPendingTable));
  if (!table) return std::unexpected(table.error());
  index.queued = table->len();
  if (index.queued > 0)
    index.pending = std::make_shared<const PendingView>(std::move(*table));
  else
    index.pending.reset();
  return {};
}

std::expected<void, CatalogError> Source::clear_text() { return remove_folder(text_folder_); }

}  // namespace pw::core
