// The B-tree code's page seam (page_source.h) over the real page store: read
// views of one snapshot through `TransactionalMemory`, and the write view of
// one write transaction through its `PageAllocator`.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "tree_store/btree_mutator.h"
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
  // From the file's mapping; only for committed snapshots.
  std::optional<PageImpl> lend_in_place(PageNumber page) override;
  std::expected<void, StorageError> check_lent() override;
  const std::atomic<bool>* lent_fault_mark() const override;
  // From the read cache under its stripe's shared lock, else from the
  // file's mapping; only for committed snapshots.
  std::expected<bool, StorageError> lend_page(PageNumber page, LentPageFn fn, void* ctx,
                                              const LikelySpans& likely) override;

 private:
  std::shared_ptr<TransactionalMemory> mem_;
  ReadHint hint_;
};

// One writable page kept out of the write buffer between uses: the leaf an
// ascending load appends to, pair after pair, with the pairs appended since
// it was kept gathered aside (LeafAppends) and laid in when it goes back.
// Its write-buffer slot stays marked as lent out while it is kept, so a
// flush or a read of it would be an internal fault: whoever keeps one hands
// it back (`give_back`) before anything else touches the page store.
// Thread-safe.
class KeptPage {
 public:
  KeptPage() = default;
  KeptPage(const KeptPage&) = delete;
  KeptPage& operator=(const KeptPage&) = delete;
  // Hands a kept page back to the write buffer.
  ~KeptPage() { give_back(); }

  // Appends (key, value) to the kept leaf when it is `page` (see
  // LeafAppends::append); none when another page or nothing is kept.
  std::optional<bool> append(PageNumber page, Bytes key, Bytes value);
  // Keeps `page` (a handle from the write buffer) instead of letting it go
  // back when dropped, and appends (key, value) to it; false, with the page
  // back in the write buffer unchanged, when the leaf does not qualify or
  // the pair does not go there. A page kept before goes back first.
  bool keep_and_append(PageMut page, const TreeDescriptor& desc, size_t page_size, Bytes key,
                       Bytes value);
  // Lays the gathered pairs into the kept page and hands it back to the
  // write buffer.
  void give_back() noexcept;

 private:
  // Guards both members. Innermost: held only while gathering or laying in.
  std::mutex mutex_;
  std::optional<PageMut::Loan> kept_;
  // The pairs appended to the kept leaf, not laid in yet.
  LeafAppends appends_;
};
// The page allocator of one write transaction as the tree code uses it.
// Holds a copy of the allocator: copies share the transaction's uncommitted
// set and memory, so this is the same allocator, not a second one. Reads see
// the transaction's own unwritten pages.
//
// The leaf an ascending load appends to is kept between appends (see
// KeptPage): every other call of this writer gives it back first, and the
// transaction gives it back (`give_back_kept_page`) before it commits, aborts
// or frees pages without this writer.
class AllocatorPageWriter final : public PageWriter {
 public:
  explicit AllocatorPageWriter(PageAllocator allocator)
      : allocator_(std::move(allocator)), kept_(std::make_unique<KeptPage>()) {}

  std::expected<PageImpl, StorageError> get_page(PageNumber page) override;
  std::expected<PageMut, StorageError> allocate(size_t bytes, PageTracker& tracker) override;
  std::expected<PageMut, StorageError> get_page_mut(PageNumber page) override;
  std::expected<bool, StorageError> append_pair(PageNumber page, const TreeDescriptor& desc,
                                                Bytes key, Bytes value) override;
  bool free_if_uncommitted(PageNumber page, PageTracker& tracker) override;
  std::vector<PageImpl> read_run_current(PageNumber first, size_t count) override;
  bool uncommitted(PageNumber page) const override;
  uint32_t get_page_size() const override { return allocator_.get_page_size(); }

  void give_back_kept_page() { kept_->give_back(); }

  // The underlying allocator, for the transaction-level calls the seam does
  // not carry (lowest-address allocation, rollback).
  PageAllocator& allocator() { return allocator_; }

 private:
  // Mutable: asking whether a page is uncommitted takes a shard lock.
  mutable PageAllocator allocator_;
  std::unique_ptr<KeptPage> kept_;
};

}  // namespace velk
