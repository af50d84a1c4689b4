#include "core/catalogue/snapshot.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "base/internal_fault.h"
#include "base/poison_mutex.h"
#include "catalogue/freed_memory.h"

namespace pw::core {

namespace {

// The most threads that decode the rows of one load besides the thread that
// loads (which reads the rows, or reads and decodes its share of them):
// decoding a large catalogue at start-up should leave most of the processor
// to the rest of the system.
constexpr unsigned kMostDecoders = 8;

// One stored row on its way to a block: its bytes until a decoder takes
// them, then the block or the reason it could not be had.
struct LoadingBlock {
  BlockRow stored;
  std::shared_ptr<Block> block;
  std::optional<CatalogError> error;
};

// The rows of one load waiting for a decoder, and the threads that decode
// them. Decoders sleep on a condition variable while no row waits, so an
// idle decoder costs nothing. A row the store still holds goes back to it
// once decoded; the bytes of a row copied out go to a spare list, and the
// reader copies later rows into their memory. Reading is quicker than
// decoding: a reader that finds as many rows waiting as there are decoders
// decodes one itself, so that the rows in memory at once stay few and later
// rows land in memory already faulted in.
class DecodeQueue {
 public:
  DecodeQueue(const std::atomic<bool>& cancel, unsigned decoders)
      : cancel_(cancel), waiting_most_(std::max(1u, decoders)) {
    threads_.reserve(decoders);
    for (unsigned t = 0; t < decoders; ++t) threads_.emplace_back([this] { work(); });
  }
  DecodeQueue(const DecodeQueue&) = delete;
  DecodeQueue& operator=(const DecodeQueue&) = delete;
  // Joins the decoders; also when the reader leaves by an exception, as the
  // rows they decode belong to the reader's slots.
  ~DecodeQueue() {
    finish();
    size_t freed = 0;
    for (const std::vector<uint8_t>& bytes : state_.lock_or_fault("decode queue lock")->spare)
      freed += bytes.capacity();
    note_freed(freed);
  }

  void push(LoadingBlock& slot) {
    LoadingBlock* own = nullptr;
    {
      auto state = state_.lock_or_fault("decode queue lock");
      state->waiting.push_back(&slot);
      if (state->waiting.size() > waiting_most_) {
        own = state->waiting.front();
        state->waiting.pop_front();
      }
    }
    ready_.notify_one();
    if (own != nullptr) run(*own);
  }

  // Memory of a row a decoder is done with, or none.
  std::vector<uint8_t> spare() {
    auto state = state_.lock_or_fault("decode queue lock");
    if (state->spare.empty()) return {};
    std::vector<uint8_t> bytes = std::move(state->spare.back());
    state->spare.pop_back();
    return bytes;
  }

  // After the last row: decodes on this thread what still waits, then waits
  // for the decoders. Rethrows the first exception a decode threw.
  void finish() {
    if (finished_) return;
    finished_ = true;
    state_.lock_or_fault("decode queue lock")->closed = true;
    ready_.notify_all();
    if (std::uncaught_exceptions() == 0) work();
    threads_.clear();  // joins
    if (failure_ && std::uncaught_exceptions() == 0) std::rethrow_exception(failure_);
  }

 private:
  struct State {
    std::deque<LoadingBlock*> waiting;
    std::vector<std::vector<uint8_t>> spare;
    bool closed = false;
  };

  void work() {
    for (;;) {
      LoadingBlock* slot = nullptr;
      {
        auto state = state_.lock_or_fault("decode queue lock");
        state.wait(ready_, [&] { return !state->waiting.empty() || state->closed; });
        if (state->waiting.empty()) return;
        slot = state->waiting.front();
        state->waiting.pop_front();
      }
      run(*slot);
    }
  }

  // Decodes one row on this thread; its bytes then go to the spare list, or
  // back to the store that holds them.
  void run(LoadingBlock& slot) {
    try {
      decode(slot);
    } catch (...) {
      auto state = state_.lock_or_fault("decode queue lock");
      if (!failure_) failure_ = std::current_exception();
      // The reader rethrows it; the rows still waiting are not decoded.
      for (LoadingBlock* left : state->waiting) left->error = CatalogError::cancelled();
      state->waiting.clear();
      return;
    }
    slot.stored.holder.reset();
    slot.stored.held = {};
    if (slot.stored.value.capacity() == 0) return;
    auto state = state_.lock_or_fault("decode queue lock");
    state->spare.push_back(std::move(slot.stored.value));
  }

  void decode(LoadingBlock& slot) {
    if (auto c = check_cancelled(cancel_); !c) {
      slot.error = c.error();
    } else if (auto decoded = Block::decode(slot.stored.bytes(), &pages_); decoded) {
      slot.block = std::make_shared<Block>(std::move(*decoded));
    } else {
      slot.error = decoded.error();
    }
  }

  const std::atomic<bool>& cancel_;
  BlockPages pages_;           // the decoded blocks' memory
  const size_t waiting_most_;  // rows that may wait before the reader decodes one
  Mutex<State> state_;
  std::condition_variable ready_;  // a row waits, or the queue closed
  std::exception_ptr failure_;     // set under the lock, read after the joins
  std::vector<std::jthread> threads_;
  bool finished_ = false;
};

// Reads rows 0 to `count` - 1 by key and decodes each on the thread that
// read it: `helpers` threads besides the calling one take rows in turn. No
// one thread reads every row: with one reader, the load of a catalogue of a
// million paths waited for it most of the time. The first failure in key
// order is reported, as a load in order would report it; an internal fault
// stops every thread and is thrown again here.
std::expected<std::vector<std::shared_ptr<Block>>, CatalogError> load_by_key(
    const BlockRows& rows, uint64_t count, unsigned helpers, const std::atomic<bool>& cancel) {
  std::vector<LoadingBlock> slots(count);
  BlockPages pages;
  std::atomic<uint64_t> next{0};
  std::atomic<bool> stop{false};  // a row failed: the rows after it are not read
  std::mutex failure_lock;
  std::exception_ptr failure;  // guarded by failure_lock
  const auto work = [&] {
    while (!stop.load(std::memory_order_relaxed)) {
      const uint64_t k = next.fetch_add(1, std::memory_order_relaxed);
      if (k >= count) return;
      LoadingBlock& slot = slots[k];
      try {
        if (auto c = check_cancelled(cancel); !c) {
          slot.error = c.error();
        } else if (auto row = rows.row(k); !row) {
          slot.error = row.error();
        } else if (!*row) {
          slot.error = CatalogError::invalid_data();
        } else if (auto decoded = Block::decode((*row)->bytes(), &pages); decoded) {
          slot.block = std::make_shared<Block>(std::move(*decoded));
        } else {
          slot.error = decoded.error();
        }
      } catch (...) {
        const std::lock_guard lock(failure_lock);
        if (!failure) failure = std::current_exception();
        stop.store(true, std::memory_order_relaxed);
        return;
      }
      if (slot.error) stop.store(true, std::memory_order_relaxed);
    }
  };
  {
    std::vector<std::jthread> threads;
    threads.reserve(helpers);
    for (unsigned t = 0; t < helpers; ++t) threads.emplace_back(work);
    work();
  }  // joined
  if (failure) std::rethrow_exception(failure);
  std::vector<std::shared_ptr<Block>> loaded;
  loaded.reserve(slots.size());
  for (LoadingBlock& slot : slots) {
    if (slot.error) return std::unexpected(*slot.error);
    // Every row before the first failed one was taken, and finished, by some
    // thread; rows are left untaken only after a failure.
    PW_ASSERT(slot.block != nullptr);
    loaded.push_back(std::move(slot.block));
  }
  return loaded;
}

// Reads the rows one after another on this thread (the store's range is a
// cursor); each row is decoded by one of `decoders` as soon as it is read,
// so the reading of later rows overlaps the decoding of earlier ones.
std::expected<std::vector<std::shared_ptr<Block>>, CatalogError> load_in_order(
    BlockRows& rows, uint64_t count, unsigned decoders, const std::atomic<bool>& cancel) {
  std::deque<LoadingBlock> slots;       // a deque: addresses stay put while it grows
  std::optional<CatalogError> stopped;  // why reading stopped before the end
  {
    DecodeQueue queue(cancel, decoders);
    for (uint64_t k = 0;; ++k) {
      if (auto c = check_cancelled(cancel); !c) {
        stopped = c.error();
        break;
      }
      if (std::vector<uint8_t> spare = queue.spare(); spare.capacity() > 0)
        rows.give_back(std::move(spare));
      auto row = rows.next();
      if (!row) {
        stopped = row.error();
        break;
      }
      if (!*row) break;
      if ((*row)->key != k) {
        stopped = CatalogError::invalid_data();
        break;
      }
      LoadingBlock& slot = slots.emplace_back();
      slot.stored = std::move(**row);
      queue.push(slot);
    }
    queue.finish();
  }
  // The row bytes are not needed again.
  for (const LoadingBlock& slot : slots) note_freed(slot.stored.value.capacity());
  // What a serial load would have reported: the first row in key order that
  // failed to decode, else the reason reading stopped.
  for (const LoadingBlock& slot : slots)
    if (slot.error) return std::unexpected(*slot.error);
  if (stopped) return std::unexpected(*stopped);

  std::vector<std::shared_ptr<Block>> loaded;
  loaded.reserve(slots.size());
  for (LoadingBlock& slot : slots) loaded.push_back(std::move(slot.block));
  // The table may not yield more rows than it said it holds.
  if (loaded.size() != count) return std::unexpected(CatalogError::invalid_data());
  return loaded;
}

}  // namespace

std::expected<std::optional<BlockRow>, CatalogError> BlockRows::row(uint64_t) const {
  pw::internal_fault("rows read by key from a table that serves them in order only");
}

uint64_t Index::count() const {
  uint64_t total = 0;
  for (const auto& b : blocks_) total += b->size();
  return total;
}

IndexStats Index::stats() const {
  IndexStats s;
  s.extended_text = extended;
  s.revision = revision;
  s.items = count();
  s.building = crawl_cursor.has_value();
  s.with_text = with_text;
  s.queued = queued;
  s.skipped = skipped;
  s.text_files = text_files();
  // Candidates − indexed − queued, never below 0 (the index may hold more
  // documents than there are candidates after a schema change).
  const uint64_t accounted = s.text_files + queued;
  s.skipped_text =
      text_candidates > accounted && accounted >= s.text_files ? text_candidates - accounted : 0;
  return s;
}

Block& Index::mutable_block(size_t k) {
  PW_ASSERT(k < blocks_.size());
  std::shared_ptr<Block>& slot = blocks_[k];
  // Only this snapshot holds the block: nobody can take a new reference to it
  // concurrently, so the count cannot rise under us.
  if (slot.use_count() != 1) slot = std::make_shared<Block>(*slot);
  return *slot;
}

Block& Index::append_block() {
  blocks_.push_back(std::make_shared<Block>());
  return *blocks_.back();
}

void Index::append_block(Block block) {
  blocks_.push_back(std::make_shared<Block>(std::move(block)));
}

void Index::drop_empty_tail() {
  while (!blocks_.empty() && blocks_.back()->empty()) blocks_.pop_back();
}

std::expected<void, PushRefusal> Index::push(std::string_view relative_path, uint64_t size,
                                             FileTime time) {
  const bool opened = blocks_.empty() || blocks_.back()->full();
  if (opened) {
    // A full block only shrinks from here on: give back its spare capacity,
    // unless a published snapshot reads it.
    if (!blocks_.empty() && blocks_.back().use_count() == 1) blocks_.back()->shrink_to_fit();
    append_block();
  }
  auto result = mutable_block(blocks_.size() - 1).push(relative_path, size, time);
  if (!result && opened) blocks_.pop_back();
  return result;
}

std::expected<void, CatalogError> Index::load_blocks(BlockRows& rows, uint64_t expected_blocks,
                                                     const std::atomic<bool>& cancel) {
  PW_ASSERT(blocks_.empty());
  auto opened = rows.open();
  if (!opened) {
    if (opened.error().missing) return std::unexpected(CatalogError::invalid_data());
    return std::unexpected(opened.error().error);
  }
  if (*opened != expected_blocks) return std::unexpected(CatalogError::invalid_data());

  // Last to go, after the rows and buffers: a load frees a stored row per
  // decoder and some more, given back to the system when they add up to more
  // than a few megabytes (the decode buffers unmap themselves).
  const ReturnFreedOnExit release;
  const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  const unsigned decoders = static_cast<unsigned>(std::min<uint64_t>(
      {kMostDecoders, std::max(1u, hardware / 2), expected_blocks > 0 ? expected_blocks - 1 : 0}));
  auto read = rows.reads_by_key() ? load_by_key(rows, expected_blocks, decoders, cancel)
                                  : load_in_order(rows, expected_blocks, decoders, cancel);
  if (!read) return std::unexpected(read.error());
  std::vector<std::shared_ptr<Block>> loaded = std::move(*read);

  if (crawl_cursor) {
    uint64_t total = 0;
    for (size_t i = 0; i < loaded.size(); ++i) {
      total += loaded[i]->size();
      if (i + 1 < loaded.size() && loaded[i]->size() != kBlockRecords)
        return std::unexpected(CatalogError::invalid_data());
    }
    if (loaded.empty() ? *crawl_cursor != 0 : total < *crawl_cursor)
      return std::unexpected(CatalogError::invalid_data());
  }
  blocks_ = std::move(loaded);
  return {};
}

}  // namespace pw::core
