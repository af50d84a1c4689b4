// The B-tree code's page seam (page_source.h) over the real page store: read
// views of one snapshot through `TransactionalMemory`, and the write view of
// one write transaction through its `PageAllocator`.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "tree_store/page_source.h"
#include "tree_store/page_store/page_manager.h"

namespace velk {

// Reads pages of one open file with a fixed read hint. `ReadHint::Clean` is
// for readers of committed snapshots (their pages never sit in the write
// buffer); `MaybeDirty` for reads inside the running write transaction.
// Shares the transactional memory; cheap to create per tree.
class MemoryPageReader final : public PageReader {
 public:
  MemoryPageReader(std::shared_ptr<TransactionalMemory> mem, ReadHint hint)
      : mem_(std::move(mem)), hint_(hint) {}

  std::expected<PageImpl, StorageError> get_page(PageNumber page) override;
  // From the read cache only, and only for committed snapshots (a page the
  // running transaction may have written is never guessed at).
  std::optional<PageImpl> get_cached_page(PageNumber page) override;
  // Only for committed snapshots, and only for a run inside the file's
  // layout.
  std::vector<PageImpl> read_run(PageNumber first, size_t count) override;
  // From the read cache under its stripe's shared lock, and only for
  // committed snapshots.
  bool lend_cached_page(PageNumber page, LentPageFn fn, void* ctx,
                        const LikelySpans& likely) override;

 private:
  std::shared_ptr<TransactionalMemory> mem_;
  ReadHint hint_;
};

// The page allocator of one write transaction as the tree code uses it.
// Holds a copy of the allocator: copies share the transaction's uncommitted
// set and memory, so this is the same allocator, not a second one. Reads see
// the transaction's own unwritten pages.
class AllocatorPageWriter final : public PageWriter {
 public:
  explicit AllocatorPageWriter(PageAllocator allocator) : allocator_(std::move(allocator)) {}

  std::expected<PageImpl, StorageError> get_page(PageNumber page) override;
  std::expected<PageMut, StorageError> allocate(size_t bytes, PageTracker& tracker) override;
  std::expected<PageMut, StorageError> get_page_mut(PageNumber page) override;
  bool free_if_uncommitted(PageNumber page, PageTracker& tracker) override;
  bool uncommitted(PageNumber page) const override;
  uint32_t get_page_size() const override { return allocator_.get_page_size(); }

  // The underlying allocator, for the transaction-level calls the seam does
  // not carry (lowest-address allocation, rollback).
  PageAllocator& allocator() { return allocator_; }

 private:
  // Mutable: asking whether a page is uncommitted takes a shard lock.
  mutable PageAllocator allocator_;
};

}  // namespace velk
