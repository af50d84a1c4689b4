#include "core/snapshot.h"

#include <oneapi/tbb/task_group.h>

#include <deque>

#include "base/internal_fault.h"
#include "base/poison_mutex.h"
#include "freed_memory.h"

namespace pw::core {

namespace {

// The decompression buffers of one load, handed from decode to decode: as
// many exist as decodes ran at once, whatever the number of blocks, and they
// go with the load.
class ScratchBuffers {
 public:
  Block::DecodeBuffer take() {
    auto free = free_.lock_or_fault("decode buffers lock");
    if (free->empty()) return {};
    Block::DecodeBuffer buffer = std::move(free->back());
    free->pop_back();
    return buffer;
  }
  void give(Block::DecodeBuffer buffer) {
    free_.lock_or_fault("decode buffers lock")->push_back(std::move(buffer));
  }

 private:
  Mutex<std::vector<Block::DecodeBuffer>> free_;  // taken alone
};

// One stored row on its way to a block: its bytes until a worker decodes
// them, then the block or the reason it could not be had.
struct LoadingBlock {
  std::vector<uint8_t> stored;
  std::shared_ptr<Block> block;
  std::optional<CatalogError> error;

  void decode(const std::atomic<bool>& cancel, ScratchBuffers& buffers) {
    Block::DecodeBuffer scratch = buffers.take();
    if (auto c = check_cancelled(cancel); !c) {
      error = c.error();
    } else if (auto decoded = Block::decode(stored, scratch); decoded) {
      block = std::make_shared<Block>(std::move(*decoded));
      // The search's sketch is made while the block's strings are still in
      // the processor's caches: made after the whole load, it read every
      // pool from memory again.
      static_cast<void>(block->sketch());
    } else {
      error = decoded.error();
    }
    // The row's bytes are not needed again; the heap keeps them for the
    // rows read after this one.
    note_freed(stored.capacity());
    std::vector<uint8_t>().swap(stored);
    buffers.give(std::move(scratch));
  }
};

// A task group that is always waited for, also when the thread that runs it
// leaves by an exception: the tasks refer to the caller's slots.
class DecodeGroup {
 public:
  DecodeGroup() = default;
  DecodeGroup(const DecodeGroup&) = delete;
  DecodeGroup& operator=(const DecodeGroup&) = delete;
  ~DecodeGroup() {
    if (waited_) return;
    group_.cancel();
    try {
      group_.wait();
    } catch (...) {
      // Already unwinding from the caller's exception: the first one wins.
    }
  }

  template <typename F>
  void run(F&& task) {
#if defined(PW_TSAN_BUILD)
    // The pool's library is not built for ThreadSanitizer, which then cannot
    // see how its tasks hand data between threads: decode on this thread.
    std::forward<F>(task)();
#else
    group_.run(std::forward<F>(task));
#endif
  }
  // Waits for every task; rethrows the first exception one of them threw.
  void wait() {
    waited_ = true;
    group_.wait();
  }

 private:
  tbb::task_group group_;
  bool waited_ = false;
};

}  // namespace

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

  // Rows are read one after another on this thread (the store's range is a
  // cursor); each row is decoded by a worker as soon as it is read, so the
  // reading of later rows overlaps the decoding of earlier ones.
  // Last to go, after the rows and buffers: a load frees a stored row per
  // block, given back to the system when they add up to more than a few
  // megabytes (the decode buffers unmap themselves).
  const ReturnFreedOnExit release;
  std::deque<LoadingBlock> slots;  // a deque: addresses stay put while it grows
  ScratchBuffers buffers;          // outlives the decoders, which use it
  DecodeGroup decoders;
  std::optional<CatalogError> stopped;  // why reading stopped before the end
  for (uint64_t k = 0;; ++k) {
    if (auto c = check_cancelled(cancel); !c) {
      stopped = c.error();
      break;
    }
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
    slot.stored = std::move((*row)->value);
    decoders.run([&slot, &cancel, &buffers] { slot.decode(cancel, buffers); });
  }
  decoders.wait();
  // What a serial load would have reported: the first row in key order that
  // failed to decode, else the reason reading stopped.
  for (const LoadingBlock& slot : slots)
    if (slot.error) return std::unexpected(*slot.error);
  if (stopped) return std::unexpected(*stopped);

  std::vector<std::shared_ptr<Block>> loaded;
  loaded.reserve(slots.size());
  for (LoadingBlock& slot : slots) loaded.push_back(std::move(slot.block));
  // The table may not yield more rows than it said it holds.
  if (loaded.size() != expected_blocks) return std::unexpected(CatalogError::invalid_data());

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
