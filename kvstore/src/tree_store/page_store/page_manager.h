// The transactional memory: the page store of one open database file. It owns
// the in-memory header and allocator state, takes the byte-range locks
// through which handles and processes coordinate, hands out pages for reading
// and writing, allocates and frees them, and commits transactions durably
// (two-phase or one-phase) or non-durably. Shared by reference count by the
// database, its transactions and their page allocators.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "base/poison_mutex.h"
#include "tree_store/btree_header.h"
#include "tree_store/page_store/allocator_state.h"
#include "tree_store/page_store/base.h"
#include "tree_store/page_store/cached_file.h"
#include "tree_store/page_store/header.h"
#include "tree_store/page_store/region.h"
#include "velk/error.h"

namespace velk {

// Who else may have the file open.
enum class ProcessSharing : uint8_t { Exclusive = 0, SingleWriter = 1, MultiWriter = 2 };
// Whether a page read may see the running write transaction's pages.
enum class ReadHint : uint8_t { MaybeDirty = 0, Clean = 1 };
// How far a durable commit shrinks the file.
enum class ShrinkPolicy : uint8_t { Default = 0, Maximum = 1, Never = 2 };

// Offsets of the lock area, far beyond any real file length.
inline constexpr uint64_t LOCK_AREA_BASE = uint64_t(1) << 62;
inline constexpr uint64_t kTransactionLockBase = LOCK_AREA_BASE + 0x400;
// Transaction ids from here on have no lock byte below 2^63.
inline constexpr uint64_t kFirstUnlockableTransactionId = 0x3ffffffffffffc00ull;
inline constexpr uint64_t kDefaultRegionSizeCap = uint64_t(1) << 32;

// A held writer lock. Shared by reference count; the last reference unlocks
// its byte (an Exclusive handle's writer lock has none: its open locks
// already exclude everyone).
class WriterLock {
 public:
  WriterLock(std::optional<LockRange> range, std::shared_ptr<PagedCachedFile> storage)
      : range_(range), storage_(std::move(storage)) {}
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  // Unlocks the range unless the backend is closed; a failed unlock latches
  // the backend (no other process could begin a write transaction).
  ~WriterLock();

 private:
  std::optional<LockRange> range_;
  std::shared_ptr<PagedCachedFile> storage_;
};

// A held header lock: the in-process mutex plus, in shared modes, the byte
// range [0, 320). Moves; never copies. Releases the range, then the mutex.
class HeaderGuard {
 public:
  HeaderGuard(pw::Mutex<>::Guard mutex, std::shared_ptr<PagedCachedFile> range_owner)
      : mutex_(std::move(mutex)), range_owner_(std::move(range_owner)) {}
  HeaderGuard(HeaderGuard&&) noexcept = default;
  HeaderGuard& operator=(HeaderGuard&&) noexcept = delete;
  HeaderGuard(const HeaderGuard&) = delete;
  HeaderGuard& operator=(const HeaderGuard&) = delete;
  ~HeaderGuard();

 private:
  pw::Mutex<>::Guard mutex_;
  // Set in shared modes: the page cache through which [0, 320) is unlocked.
  std::shared_ptr<PagedCachedFile> range_owner_;
};

// Pages of non-durable commits that no durable commit has covered yet.
struct UnpersistedState {
  PageNumberSet pages;
  std::unordered_map<PageNumber, uint64_t, PageNumberHash> allocation_txn;
  std::map<uint64_t, PageNumberSet> allocations_by_txn;
  PageNumberSet post_commit_allocations;
  std::map<uint64_t, std::vector<PageNumber>> data_freed;

  // Takes `page` out of the bookkeeping; false (nothing changed) when it is
  // not a page of a non-durable commit.
  bool claim(PageNumber page);
  void clear();
};

// The allocator state: not loaded yet, loaded, or invalidated.
struct AllocatorsNotLoaded {};
struct AllocatorsInvalidated {};
using AllocatorState = std::variant<AllocatorsNotLoaded, Allocators, AllocatorsInvalidated>;

// Where the next single pages of writers go: a cursor that starts at the
// first page of a free buddy block and moves up page by page for as long as
// the pages it meets are free, so that the pages one commit writes (and
// those of the release after it, which the next commit writes) lie side by
// side in the file and reach the disk as one extent. A page the cursor
// handed out since the last durable commit and that was freed again (a leaf
// copied, then split) is handed out again first, so no gap stays behind.
// Only a placement hint: pages ahead of the cursor stay free in the
// allocators until their turn comes and each is allocated only if it is
// still free, so the allocators never hold a page nobody was given.
struct PlacementRun {
  // Order of the free block a new run prefers to start in: at least 16 free
  // pages in a row.
  static constexpr uint8_t kOrder = 4;
  // Free pages a batch wants ahead of the cursor when it begins; with fewer
  // the batch starts a new run, so that a small commit's pages are not cut in
  // two by the first allocated page the cursor meets.
  static constexpr uint32_t kBatchRoom = 8;
  uint32_t region = 0;
  // Page index of the next candidate.
  uint32_t next = 0;
  // Where the pages of the coming commit begin (gaps are only taken from
  // [batch_start, next)).
  uint32_t batch_start = 0;
  bool active = false;
  // A batch began and its first page has not been handed out yet.
  bool batch_fresh = false;
  // Pages in [batch_start, next) freed since they were handed out, every
  // one of them (a large transaction that merges leaves frees thousands,
  // and each one left behind is a hole the file's extents break at), as a
  // heap whose top is the lowest.
  std::vector<uint32_t> gaps;

  // Starts a new batch at the cursor (after a durable commit).
  void begin_batch() {
    batch_start = next;
    gaps.clear();
    batch_fresh = true;
  }
  // Notes a freed page; only single pages of the current batch count.
  void note_free(PageNumber page) {
    if (active && page.page_order == 0 && page.region == region && page.page_index >= batch_start &&
        page.page_index < next) {
      gaps.push_back(page.page_index);
      std::push_heap(gaps.begin(), gaps.end(), std::greater<>());
    }
  }
  // Takes the lowest noted gap out; none when there is none.
  std::optional<uint32_t> take_lowest_gap() {
    if (gaps.empty()) return std::nullopt;
    std::pop_heap(gaps.begin(), gaps.end(), std::greater<>());
    const uint32_t gap = gaps.back();
    gaps.pop_back();
    return gap;
  }
};

struct InMemoryState {
  DatabaseHeader header;
  AllocatorState allocators;
  PlacementRun run;
  // The secondary slot holds a non-durable commit newer than the primary.
  bool secondary_is_latest = false;

  const TransactionHeader& latest() const {
    return secondary_is_latest ? header.secondary() : header.primary();
  }
  // The loaded allocators; fatal when not loaded or invalidated.
  Allocators& loaded();
};

// What a new reader reads: one commit's id and roots.
struct ReaderSnapshot {
  uint64_t transaction_id = 0;
  std::optional<BtreeHeader> data_root;
  std::optional<BtreeHeader> system_root;
};

// The pages a write transaction allocated since its last commit, in 64
// shards by page index so that threads rarely share a lock. A mask of the
// shards that may hold pages lets a small commit visit only those.
class UncommittedPages {
 public:
  static constexpr size_t kShards = 64;
  // Fatal when the page is already present.
  void insert(PageNumber page);
  bool remove(PageNumber page);
  bool contains(PageNumber page);
  // Hands over every page and leaves the set empty.
  PageNumberSet take_all();
  // Empties the set without handing the pages over.
  void clear();

 private:
  // Slots per shard of pages known to be present, read without the lock.
  static constexpr size_t kHits = 4;
  // No page: order 31 is above every order a page can have.
  static constexpr uint64_t kNoPage = ~uint64_t{0};
  struct alignas(64) Shard {
    Shard() {
      for (auto& hit : hits) hit.store(kNoPage, std::memory_order_relaxed);
    }
    // Guards the shard's pages. Taken alone; the shard's bit of `used_` and
    // its `hits` change only while it is held.
    pw::Mutex<PageNumberSet> pages;
    // Pages (as `to_le_bytes`) that are in `pages`: a page is stored here
    // after it went in and cleared before it goes out, so that `contains`
    // may answer true from here without the lock.
    std::array<std::atomic<uint64_t>, kHits> hits;
  };
  static size_t shard_index(PageNumber page) { return page.page_index % kShards; }
  static size_t hit_slot(uint64_t key) { return FastHasher64::hash(key) % kHits; }
  // Calls visit(set) for every shard whose bit is set, under its lock, and
  // clears the bit.
  template <typename Visit>
  void drain(Visit visit);
  std::array<Shard, kShards> shards_;
  // Bit s set: shard s may hold pages; clear: it is empty.
  std::atomic<uint64_t> used_{0};
};

class TransactionalMemory : public std::enable_shared_from_this<TransactionalMemory> {
 public:
  struct Options {
    bool allow_initialize = true;
    uint32_t page_size = 4096;
    std::optional<uint64_t> region_size;
    size_t cache_size = size_t(8) << 20;
    bool read_only = false;
    ProcessSharing sharing = ProcessSharing::Exclusive;
    // The folder holding the file. When set, it is synced after a new file
    // has been initialised, so the file's name survives a power cut too.
    std::optional<std::string> directory;
  };

  // Opens `backend`: takes the open locks of the sharing mode, creates a new
  // file when the backend is empty (and allow_initialize), else reads and,
  // where needed, repairs the header. Page size and region size must be
  // powers of two, the page size at least 320 (internal fault otherwise).
  static std::expected<std::shared_ptr<TransactionalMemory>, DatabaseError> create(
      std::unique_ptr<StorageBackend> backend, const Options& options);
  TransactionalMemory(const TransactionalMemory&) = delete;
  TransactionalMemory& operator=(const TransactionalMemory&) = delete;
  ~TransactionalMemory();

  // Clean shutdown. With the writer lock given, an intact backend and loaded
  // allocators the file is flushed and `recovery_required` cleared on disk;
  // then the page cache is closed.
  std::expected<void, StorageError> close(const std::shared_ptr<WriterLock>* writer);

  // ---- locks
  std::expected<HeaderGuard, StorageError> lock_header(bool exclusive);
  std::expected<HeaderGuard, StorageError> lock_header_shared() { return lock_header(false); }
  std::expected<HeaderGuard, StorageError> lock_header_exclusive() { return lock_header(true); }
  std::expected<std::shared_ptr<WriterLock>, StorageError> lock_writer();
  std::expected<std::shared_ptr<WriterLock>, StorageError> try_lock_writer();
  // The writer lock taken for the open procedure; the caller drops it when
  // the procedure ends.
  std::shared_ptr<WriterLock> take_open_writer_lock() { return std::move(open_writer_lock_); }
  std::expected<void, StorageError> lock_mp_transaction(uint64_t id);
  std::expected<void, StorageError> unlock_mp_transaction(uint64_t id);
  // The lowest transaction id below `bound` that another process still reads.
  std::expected<std::optional<uint64_t>, StorageError> oldest_active_transaction(
      std::optional<uint64_t> bound);
  std::expected<void, StorageError> mark_consistent();

  // ---- open and repair
  bool needs_repair() const { return needs_repair_.load(); }
  void mark_needs_repair() { needs_repair_.store(true); }
  void clear_needs_repair() { needs_repair_.store(false); }
  void mark_recovery_required();
  std::expected<void, StorageError> clear_recovery_required();
  // Sets `recovery_required` durably; a clean close clears it.
  std::expected<void, StorageError> begin_writable();
  bool used_two_phase_commit();
  std::expected<bool, StorageError> durable_primary_slot_corrupt();
  bool repair_primary_corrupted();
  bool never_committed();
  std::expected<bool, StorageError> file_len_matches_layout();
  std::expected<bool, StorageError> reload_for_write();
  struct ReloadResult {
    bool clean;
    bool transaction_id_changed;
  };
  std::expected<ReloadResult, StorageError> clear_cache_and_reload();

  // ---- allocator state (saved in the `allocator_state` table, loaded at
  // open, or rebuilt by the database from its trees)
  //
  // Installs a given state directly (tests and benchmarks that set up a
  // file without a database).
  void install_allocators(Allocators allocators);
  // An empty set for the pages of a new write transaction: the one the last
  // transaction gave back when its last holder let go, else a new one
  // (building one zeroes 12 KiB and 64 locks, a tenth of a small commit).
  std::shared_ptr<UncommittedPages> lend_uncommitted_pages();
  bool allocators_loaded();
  // Reserves room for the current state in `table`: zero-filled Region(n)
  // values of each region's serialised length, a RegionTracker value of the
  // tracker's, and TransactionId = `transaction_id`. The sizes are taken
  // first, since the inserts themselves may allocate. Answers the number of
  // regions reserved; insert errors are returned. Requires loaded
  // allocators.
  std::expected<uint32_t, StorageError> reserve_allocator_state(AllocatorStateTableMut& table,
                                                                uint64_t transaction_id);
  // Writes the current state into the reserved values in place, holding the
  // state lock throughout so that nothing allocates meanwhile (`table` must
  // not call back into this object). False when the region count changed
  // since the reservation or a serialised allocator outgrew its reserved
  // value; the caller then clears the table and reserves again. A reserved
  // entry that is missing is an internal fault.
  std::expected<bool, StorageError> try_save_allocator_state(AllocatorStateTableMut& table,
                                                             uint32_t reserved_regions);
  // True when `table` holds a TransactionId equal to the latest committed
  // transaction id. A stored id that is not 8 bytes is an internal fault.
  std::expected<bool, StorageError> is_valid_allocator_state(AllocatorStateTable& table);
  // Loads a valid saved state (an invalid one is an internal fault), fits it
  // to the header's layout and clears `recovery_required` in memory. A value
  // that does not decode, a missing tracker, or allocators that do not fit
  // the layout answer Corrupted "Malformed allocator state".
  std::expected<void, StorageError> load_allocator_state(AllocatorStateTable& table);
  // Fresh allocators for the in-memory layout, every page free: the start of
  // a rebuild, which then marks every reachable page allocated.
  void reset_allocator_state();
  // reset_allocator_state, then `recovery_required` cleared in memory: the
  // state of a database that never committed.
  void load_empty_allocator_state();
  // Marks the in-memory allocators untrustworthy (also when the state lock is
  // poisoned); the next write transaction rebuilds them.
  void invalidate_allocator_state();
  bool allocator_state_invalidated();
  // XOR of the region allocators' hashes (the tracker is not part of it).
  // Requires loaded allocators.
  u128 allocator_hash();

  // ---- accessors
  // The page's bytes through the cache. An order above 20 is Corrupted.
  std::expected<PageImpl, StorageError> get_page(PageNumber page, ReadHint hint);
  // A writable buffer of an allocated page, with its current contents.
  std::expected<PageMut, StorageError> get_page_mut(PageNumber page);
  uint32_t get_page_size() const { return page_size_; }
  DatabaseLayout get_layout();
  // Whether `page` lies inside the current layout: a page number read from
  // a record no checksum covers is checked before it is read.
  bool page_in_layout(PageNumber page);
  uint8_t get_version();
  bool storage_failure() const { return storage_->file().io_failed(); }
  std::expected<void, StorageError> check_io_errors() { return storage_->check_io_errors(); }
  void clear_read_cache() { storage_->invalidate_cache_all(); }
  static std::expected<UnrepairedDatabaseHeader, HeaderError> read_file_header(
      PagedCachedFile& storage, uint32_t page_size);
  PagedCachedFile& storage() { return *storage_; }
  ProcessSharing sharing() const { return sharing_; }
  // Byte offset of a page in the file.
  uint64_t page_offset(PageNumber page) const {
    return page.address(page_size_, region_size_, region_header_size_);
  }

  // ---- allocation
  struct Allocated {
    WritablePage buffer;
    PageNumber page;
  };
  std::expected<Allocated, StorageError> allocate_helper(size_t size, bool lowest);
  void free_helper(PageNumber page, PageTracker& tracker);
  bool free_if_unpersisted(PageNumber page, PageTracker& tracker);
  std::expected<void, StorageError> mark_page_allocated(PageNumber page);
  std::expected<uint64_t, StorageError> count_free_pages();
  std::expected<uint64_t, StorageError> count_allocated_pages();
  // Gives back file growth since `layout` (abort).
  std::expected<void, StorageError> rollback_growth(const DatabaseLayout& layout);
  // The order of a request of `size` bytes.
  uint8_t order_for(size_t size) const;

  // ---- commit
  std::expected<void, StorageError> commit(std::optional<BtreeHeader> data_root,
                                           std::optional<BtreeHeader> system_root,
                                           uint64_t transaction_id, bool two_phase,
                                           ShrinkPolicy shrink_policy,
                                           const HeaderGuard* held = nullptr);
  std::expected<void, StorageError> non_durable_commit(std::optional<BtreeHeader> data_root,
                                                       std::optional<BtreeHeader> system_root,
                                                       uint64_t transaction_id,
                                                       const PageNumberSet& pages);
  bool pending_non_durable_commit();
  std::expected<void, StorageError> write_header(const DatabaseHeader& header);
  std::optional<BtreeHeader> get_data_root();
  std::optional<BtreeHeader> get_system_root();
  std::optional<BtreeHeader> get_durable_data_root();
  std::optional<BtreeHeader> get_durable_system_root();
  std::expected<uint64_t, StorageError> get_last_committed_transaction_id();
  std::expected<uint64_t, StorageError> get_last_durable_transaction_id();
  std::expected<ReaderSnapshot, StorageError> latest_committed_snapshot();
  std::expected<void, StorageError> check_active_transaction_id(uint64_t id);

  // ---- unpersisted bookkeeping
  bool unpersisted(PageNumber page);
  bool claim_unpersisted(PageNumber page);
  void record_unpersisted_allocations(uint64_t id, const PageNumberSet& pages);
  void record_post_commit_allocations(const PageNumberSet& pages);
  void record_unpersisted_data_freed(uint64_t id, const std::vector<PageNumber>& pages);
  // Applies `keep` (true = page not freed, keep it) to the pages freed by
  // non-durable commits with lo <= id < hi, outside the lock; answers the ids
  // processed in ascending order.
  std::vector<uint64_t> process_unpersisted_data_freed(uint64_t lo, uint64_t hi,
                                                       const std::function<bool(PageNumber)>& keep);
  std::map<uint64_t, std::vector<PageNumber>> take_unpersisted_data_freed();
  PageNumberSet take_post_commit_allocations();
  std::map<uint64_t, PageNumberSet> take_unpersisted_allocations();
  std::vector<PageNumber> unpersisted_data_freed_pages();
  void drop_unpersisted_data_freed_after(uint64_t id);
  std::vector<PageNumber> unpersisted_allocations_after(uint64_t id);

 private:
  TransactionalMemory(std::shared_ptr<PagedCachedFile> storage, const Options& options,
                      uint64_t region_size);

  std::expected<void, DatabaseError> take_open_locks();
  std::expected<void, DatabaseError> take_exclusive_writable_locks();
  std::expected<void, DatabaseError> take_exclusive_read_only_locks();
  std::expected<void, DatabaseError> take_shared_locks();
  std::expected<void, StorageError> initialize_new_file();
  std::expected<DatabaseHeader, DatabaseError> read_header();
  std::optional<PageNumber> allocate_helper_retry(InMemoryState& state, uint8_t order, bool lowest);
  // The lowest gap of the placement run's batch that is still free, else the
  // page under its cursor when free (at the start of a batch: when the
  // batch's room ahead of it is free); otherwise a new run from the first page
  // of the lowest free block of the run's order or larger (lowest region
  // first), else of the largest smaller order down to two pages; nothing when
  // no region has two free pages in one block.
  std::optional<PageNumber> allocate_from_run(InMemoryState& state);
  // Shrinks the in-memory layout at commit; true when it changed.
  bool shrink(InMemoryState& state, ShrinkPolicy policy);
  std::expected<std::optional<uint64_t>, StorageError> lowest_held(uint64_t lo, uint64_t hi);
  // Sums count(allocator) over every region. Requires loaded allocators.
  template <typename Count>
  uint64_t sum_over_regions(Count count);
  bool shared_mode() const { return sharing_ != ProcessSharing::Exclusive; }

  std::shared_ptr<PagedCachedFile> storage_;
  // Guards the header and the allocators. Lock order: after the header
  // lock, before `unpersisted_`.
  pw::Mutex<InMemoryState> state_;
  // Guards the bookkeeping of non-durable commits. Lock order: last; taken
  // alone except right after `state_` in non_durable_commit.
  pw::Mutex<UnpersistedState> unpersisted_;
  // In-process half of the header lock. Lock order: after the writer lock,
  // before the header byte range and `state_`.
  pw::Mutex<> header_mutex_;
  // Guards the last answer of oldest_active_transaction. Taken alone.
  pw::Mutex<uint64_t> lowest_held_hint_;
  // Guards the page set the last finished write transaction gave back, kept
  // for the next one. Taken alone.
  pw::Mutex<std::unique_ptr<UncommittedPages>> spare_uncommitted_;
  std::shared_ptr<WriterLock> writer_lock_;
  std::shared_ptr<WriterLock> open_writer_lock_;
  uint64_t region_size_;
  uint64_t region_header_size_ = 0;
  uint32_t page_size_;
  std::atomic<bool> needs_repair_{false};
  ProcessSharing sharing_;
  bool read_only_;
  bool allow_initialize_;
};

// The allocator of one write transaction: new pages, frees, and whether a
// page is the transaction's own (editable in place).
class PageAllocator {
 public:
  PageAllocator(std::shared_ptr<TransactionalMemory> mem, bool allocate_lowest)
      : mem_(std::move(mem)),
        uncommitted_(mem_->lend_uncommitted_pages()),
        allocate_lowest_(allocate_lowest) {}

  // A fresh page of the smallest order holding `size` bytes; its previous
  // contents are not read. Recorded in `tracker` and the uncommitted set.
  std::expected<PageMut, StorageError> allocate(size_t size, PageTracker& tracker);
  std::expected<PageMut, StorageError> allocate_lowest(size_t size, PageTracker& tracker);
  void free(PageNumber page, PageTracker& tracker);
  bool free_if_uncommitted(PageNumber page, PageTracker& tracker);
  // Frees a page of this transaction now; defers any other to `pending`.
  void conditional_free(PageNumber page, PageTracker& tracker, std::vector<PageNumber>& pending);
  bool uncommitted(PageNumber page) { return uncommitted_->contains(page); }
  std::expected<PageImpl, StorageError> get_page(PageNumber page, ReadHint hint) {
    return mem_->get_page(page, hint);
  }
  std::expected<PageMut, StorageError> get_page_mut(PageNumber page) {
    return mem_->get_page_mut(page);
  }
  // The current bytes of the `count` single pages from `first` on (see
  // PagedCachedFile::read_run_current): fewer, perhaps none, when a page is
  // lent out or a read fails, or when the run leaves the layout.
  std::vector<PageImpl> read_run_current(PageNumber first, size_t count);
  uint32_t get_page_size() const { return mem_->get_page_size(); }
  PageNumberSet take_allocated_since_commit() { return uncommitted_->take_all(); }
  // The same for a caller that needs no list of the pages.
  void forget_allocated_since_commit() { uncommitted_->clear(); }
  // Frees every page allocated since the last commit (abort).
  void rollback_all();
  // Takes over pages of earlier non-durable commits.
  void adopt_unpersisted(const std::vector<PageNumber>& pages);

 private:
  std::expected<PageMut, StorageError> allocate_with(size_t size, bool lowest,
                                                     PageTracker& tracker);
  std::shared_ptr<TransactionalMemory> mem_;
  std::shared_ptr<UncommittedPages> uncommitted_;
  bool allocate_lowest_;
};

// Read-only view of the page store for readers.
class PageResolver {
 public:
  explicit PageResolver(std::shared_ptr<TransactionalMemory> mem) : mem_(std::move(mem)) {}
  std::expected<PageImpl, StorageError> get_page(PageNumber page, ReadHint hint) {
    return mem_->get_page(page, hint);
  }
  std::expected<uint64_t, StorageError> count_allocated_pages() {
    return mem_->count_allocated_pages();
  }
  uint64_t page_capacity();

 private:
  std::shared_ptr<TransactionalMemory> mem_;
};

}  // namespace velk
