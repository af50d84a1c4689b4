// Write and read transactions.
//
// A `WriteTransaction` is the working state of the one writer of a database:
// the user and system table directories it edits, the lists of pages it
// frees, the page allocator it draws from and the flags that steer its
// commit. A durable commit writes the freed user pages into
// `data_pages_unreachable` (also those of earlier non-durable commits, under
// their own ids), releases the listed pages no reader can see any more,
// deletes (and, when asked, saves again) the `allocator_state` table and
// commits both roots to the file; right after, it gives back the user pages
// this very commit made unreachable and publishes the changed system tree as
// an in-memory commit with the next id. A non-durable commit keeps its freed
// user pages in memory and records the new roots in memory only. Abort, or
// dropping an uncommitted transaction, gives back every page it allocated.
//
// A `ReadTransaction` registers the latest committed snapshot with the
// tracker and reads its tables; the snapshot's pages stay allocated until
// the transaction and every handle and range opened from it are gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/poison_mutex.h"
#include "system_table_memo.h"
#include "table.h"
#include "transaction_tracker.h"
#include "tree_store/page_adapters.h"
#include "tree_store/table_tree.h"
#include "velk/error.h"

namespace velk {

// How a commit reaches the file.
enum class Durability : uint8_t {
  // In the file before the commit answers.
  Immediate,
  // In memory only: visible to later transactions of this process, made
  // durable by the next durable commit or by closing the database.
  NonDurable,
};

// One read reference on a committed transaction, registered with the
// tracker; dropping it removes the reference unless it was kept.
class ReadRegistration final : public ReadGuard {
 public:
  ReadRegistration(std::shared_ptr<TransactionalMemory> mem,
                   std::shared_ptr<TransactionTracker> tracker, uint64_t id)
      : mem_(std::move(mem)), tracker_(std::move(tracker)), id_(id) {}
  ReadRegistration(const ReadRegistration&) = delete;
  ReadRegistration& operator=(const ReadRegistration&) = delete;
  ~ReadRegistration() override {
    if (!kept_) tracker_->deallocate_read_transaction(*mem_, id_);
  }
  uint64_t id() const { return id_; }
  // Leaves the reference registered after the drop: a persistent savepoint
  // hands it to the tracker, which ends it when the savepoint is deleted.
  void keep() { kept_ = true; }

 private:
  std::shared_ptr<TransactionalMemory> mem_;
  std::shared_ptr<TransactionTracker> tracker_;
  uint64_t id_;
  bool kept_ = false;
};

// A captured committed state that a later write transaction can return the
// database to. While it lives (or, once persistent, while it is stored) the
// pages of that state stay allocated. Dropping an ephemeral savepoint ends
// its registration; a persistent one stays registered until it is deleted.
class Savepoint {
 public:
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  ~Savepoint();

  uint64_t id() const { return id_; }
  // The committed transaction whose state it captured.
  uint64_t transaction_id() const { return guard_->id(); }
  bool persistent() const { return persistent_; }

 private:
  friend class WriteTransaction;
  Savepoint(std::shared_ptr<TransactionTracker> tracker, std::shared_ptr<ReadRegistration> guard,
            uint64_t id, uint64_t local_id, std::optional<BtreeHeader> user_root, uint8_t version)
      : tracker_(std::move(tracker)),
        guard_(std::move(guard)),
        id_(id),
        local_id_(local_id),
        user_root_(user_root),
        version_(version) {}

  std::shared_ptr<TransactionTracker> tracker_;
  std::shared_ptr<ReadRegistration> guard_;
  uint64_t id_;
  uint64_t local_id_;
  std::optional<BtreeHeader> user_root_;
  uint8_t version_;
  bool persistent_ = false;
};

// The stored savepoints of the `persistent_savepoints` table under
// `table_root` (none: no table): savepoint id -> transaction id. A record
// that does not decode answers Corrupted.
std::expected<std::map<uint64_t, uint64_t>, StorageError> read_stored_savepoints(
    const std::optional<BtreeHeader>& table_root, std::shared_ptr<PageReader> pages);

class WriteTransaction final : public TableOwner {
 public:
  // Requires the tracker's write slot to be Live(`id`) for this transaction
  // and `writer` to be held; the transaction frees the slot when it is
  // dropped. `allocate_lowest` takes every new page at the lowest free
  // address (the closing commit, which then shrinks the file). `memo`, the
  // database's memo of system-table look-ups, must be used by no other live
  // transaction; without one the transaction has a memo of its own.
  WriteTransaction(std::shared_ptr<TransactionalMemory> mem,
                   std::shared_ptr<TransactionTracker> tracker, std::shared_ptr<WriterLock> writer,
                   uint64_t id, bool allocate_lowest = false,
                   std::shared_ptr<SystemTableMemo> memo = nullptr);
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  // Aborts unless committed or aborted (errors are discarded; while the
  // thread unwinds only the repair mark is set), then frees the write slot.
  ~WriteTransaction();

  uint64_t id() const { return id_; }

  // Opens (creating when new) a table of key type K and value type V. A
  // table still open in this transaction answers TableAlreadyOpen with the
  // place of the first open; stored types that differ answer the mismatch.
  template <typename K, typename V>
  std::expected<Table<K, V>, TableError> open_table(
      TableDefinition<K, V> definition,
      std::source_location where = std::source_location::current()) {
    std::string name(definition.name);
    if (auto it = open_tables_.find(name); it != open_tables_.end())
      return std::unexpected(TableError::table_already_open(name, it->second));
    auto opened = user_->get_or_create_table<K, V>(name, TableType::Normal);
    if (!opened) return std::unexpected(opened.error());
    user_->clear_pending_table_update(name);
    open_tables_.emplace(name, where);
    set_dirty();
    BtreeMut<Codec<K>> tree(opened->first, pages_, Codec<V>::fixed_width, user_allocated_,
                            user_freed_, poison_);
    return Table<K, V>(std::move(name), std::move(tree), *this);
  }

  // Deletes a table; false when it does not exist. An open table answers
  // TableAlreadyOpen; a storage failure poisons the transaction.
  std::expected<bool, TableError> delete_table(std::string_view name) {
    return delete_table_of(name, TableType::Normal);
  }
  std::expected<bool, TableError> delete_multimap_table(std::string_view name) {
    return delete_table_of(name, TableType::Multimap);
  }
  // Moves a table, its pages untouched, to `new_name`. A missing table
  // answers TableDoesNotExist, a taken name TableExists, an open table
  // TableAlreadyOpen; a storage failure poisons the transaction.
  std::expected<void, TableError> rename_table(std::string_view name, std::string_view new_name) {
    return rename_table_of(name, new_name, TableType::Normal);
  }
  std::expected<void, TableError> rename_multimap_table(std::string_view name,
                                                        std::string_view new_name) {
    return rename_table_of(name, new_name, TableType::Multimap);
  }
  // The names of the tables of one kind, ascending bytewise.
  std::expected<std::vector<std::string>, StorageError> list_tables() const {
    return user_->list_tables(TableType::Normal);
  }
  std::expected<std::vector<std::string>, StorageError> list_multimap_tables() const {
    return user_->list_tables(TableType::Multimap);
  }

  // Figures of the whole database as this transaction sees it: the user
  // directory's height and leaf figures, the system trees and free pages
  // counted as overhead.
  std::expected<DatabaseStats, StorageError> stats() const;
  // Whether freed pages wait in either freed-page table.
  std::expected<bool, StorageError> pending_free_pages() const;

  // After this, commit aborts and answers TransactionPoisoned.
  void poison() { poison_->store(true, std::memory_order_release); }
  bool is_poisoned() const { return poison_->load(std::memory_order_acquire); }

  // Immediate (the default) or NonDurable. NonDurable answers
  // SharedNonDurableCommit when the file is shared with other processes;
  // the setting then stays as it was.
  std::expected<void, SetDurabilityError> set_durability(Durability durability);
  Durability durability() const { return durability_; }

  // Makes the changes the new committed state, in the file or (NonDurable)
  // in memory. A poisoned transaction, or one with a table handle still
  // open, is aborted and answers TransactionPoisoned. A storage failure
  // before the state is committed invalidates the in-memory allocator state
  // until the database is reopened. Once a durable commit is in the file it
  // answers success: a failure of the release that follows only invalidates
  // the allocator state, which the next begin_write reports.
  std::expected<void, CommitError> commit();
  // Throws the changes away and gives back the pages of this transaction.
  std::expected<void, StorageError> abort();

  // ---- savepoints
  //
  // A savepoint can be taken only before the transaction changed anything
  // (opened, deleted or renamed a table): otherwise SavepointUnusable.
  // Ephemeral savepoints live as long as their handle; a file shared with
  // other writers answers SharedEphemeralSavepoint.
  std::expected<std::unique_ptr<Savepoint>, SavepointError> ephemeral_savepoint();
  // Stores a savepoint of the current committed state in the file, where it
  // survives reopening until it is deleted; answers its id. Requires
  // Immediate durability (else ImmediateDurabilityRequired). The creating
  // transaction's abort forgets it again.
  std::expected<uint64_t, SavepointError> persistent_savepoint();
  // The stored savepoint `id`; SavepointUnusable when there is none.
  std::expected<std::unique_ptr<Savepoint>, SavepointError> get_persistent_savepoint(uint64_t id);
  // The ids of the stored savepoints, ascending.
  std::expected<std::vector<uint64_t>, StorageError> list_persistent_savepoints() const;
  // Deletes a stored savepoint; false when there is none. Requires Immediate
  // durability. Its pages stay allocated until this transaction commits.
  std::expected<bool, SavepointError> delete_persistent_savepoint(uint64_t id);
  // Returns every table to its content at the savepoint (no table may be
  // open here). Savepoints taken after it become unusable, and stored ones
  // newer than it are deleted, once this transaction commits. The pages
  // allocated since the savepoint are freed by this commit. A failure part
  // way poisons the transaction.
  std::expected<void, SavepointError> restore_savepoint(const Savepoint& savepoint);
  // The next savepoint id kept in the file, none before the first
  // persistent savepoint.
  std::expected<std::optional<uint64_t>, StorageError> next_persistent_savepoint_id() const;
  // Stored savepoint id -> its transaction id.
  std::expected<std::map<uint64_t, uint64_t>, StorageError> persistent_savepoint_transactions()
      const;

  // ---- compaction
  //
  // Copies the pages at the highest addresses to free pages lower in the
  // file, for as long as a lower page is free, and points the trees at the
  // copies. Answers whether any page moved.
  std::expected<bool, StorageError> compact_pages();

  // Flags of the database's own commits: save the allocator state (the
  // clean close) and how far to shrink the file.
  void set_save_allocator_state(bool on) { save_allocator_state_ = on; }
  void set_shrink_policy(ShrinkPolicy policy) { shrink_policy_ = policy; }
  // Syncs before the commit slot flips even without a saved allocator state.
  void set_two_phase(bool on) { force_two_phase_ = on; }
  // Keeps the pages freed up to this transaction listed after a durable
  // commit instead of releasing them at once (the closing commit).
  void set_skip_post_commit_release(bool on) { skip_post_commit_release_ = on; }

  void close_table(std::string_view name, std::optional<BtreeHeader> root,
                   uint64_t length) override;

 private:
  // Tests write system-table values that the store never writes itself
  // (damaged records) through it.
  friend struct SystemTableWriter;

  // Marks the transaction dirty; with no savepoint anywhere, allocated user
  // pages need no record any more.
  void set_dirty();
  std::expected<bool, TableError> delete_table_of(std::string_view name, TableType type);
  std::expected<void, TableError> rename_table_of(std::string_view name, std::string_view new_name,
                                                  TableType type);
  std::expected<void, StorageError> commit_inner();
  std::expected<void, StorageError> commit_durable(ClosedDirectory& closed);
  std::expected<void, StorageError> commit_non_durable(ClosedDirectory& closed);
  std::expected<void, StorageError> abort_inner();
  std::expected<void, StorageError> save_allocator_state();

  // Whether the page-list table `name` exists and its root, from the memo
  // when it knows the system directory as it is now.
  std::expected<SystemTableEntry, StorageError> system_table_entry(std::string_view name) const;
  // The root of a system table; none when it is missing or empty.
  std::expected<std::optional<BtreeHeader>, StorageError> system_table_root(
      std::string_view name) const;
  // Deletes `allocator_state` unless the memo knows it is absent.
  std::expected<void, StorageError> delete_allocator_state();
  // Writes `pages` into `data_pages_unreachable` under `id` (the table is
  // created when missing, also for an empty list). Consumes the list.
  std::expected<void, StorageError> store_data_freed_pages_for(uint64_t id,
                                                               std::vector<PageNumber>& pages);
  // Drains the system freed-page list into `system_pages_unreachable` under
  // `id`; pages of not yet durable commits go to `unpersisted` instead when
  // it is given. An empty list touches no table. Answers whether a page was
  // written.
  std::expected<bool, StorageError> store_system_freed_pages(uint64_t id,
                                                             std::vector<PageNumber>* unpersisted);
  // Whether the page-list table `name` holds an entry of a transaction
  // below `bound`; false when the table is missing or empty.
  std::expected<bool, StorageError> has_entry_below(std::string_view name, uint64_t bound) const;
  // Removes the entries of `name` below `bound`, releasing their pages;
  // answers the transaction ids met. A table with no such entry is not
  // opened for writing.
  std::expected<std::vector<uint64_t>, StorageError> extract_freed_pages(std::string_view name,
                                                                         uint64_t bound);
  // Records the allocations of this and earlier non-durable commits while a
  // savepoint may need them, and drops the records older than every
  // savepoint. Answers the oldest savepoint's transaction id.
  std::expected<std::optional<uint64_t>, StorageError> flush_data_allocated_pages(
      const PageNumberSet& allocated);
  // Frees the pages that non-durable commits freed and allocated, when no
  // reader of a non-durable state can see them.
  std::expected<void, StorageError> process_freed_pages_nondurable();
  // After the durable commit: releases the user pages freed up to `bound`
  // and publishes the changed system tree as the in-memory commit id + 1.
  std::expected<void, StorageError> process_data_freed_pages_after_commit(
      std::optional<BtreeHeader> user_root, std::optional<uint64_t> oldest_savepoint);
  // True when nothing but the state before this commit can reach the user
  // pages it frees: no reader, savepoint or pending non-durable commit,
  // exclusive access, and no allocator state saved by this commit.
  bool freed_pages_unreachable_once_durable();
  // Releases to the allocator at once (pages of committed trees that no
  // reader can reach, or system pages after the commit is durable).
  void release(PageNumber page);

  std::expected<std::unique_ptr<Savepoint>, SavepointError> create_savepoint();
  // The root of the system table `name`: none when absent or empty.
  template <typename K, typename V>
  std::expected<std::optional<BtreeHeader>, StorageError> system_root_of(
      std::string_view name) const;
  // Forgets the savepoint bookkeeping of this transaction after a commit
  // (deleted savepoints end, invalidated ones are forgotten) or an abort
  // (savepoints created here end).
  void apply_savepoint_state_on_commit();
  void apply_savepoint_state_on_abort();
  std::expected<void, StorageError> restore_savepoint_inner(const Savepoint& savepoint);

  std::shared_ptr<TransactionalMemory> mem_;
  std::shared_ptr<TransactionTracker> tracker_;
  std::shared_ptr<WriterLock> writer_;
  uint64_t id_;
  DatabaseLayout start_layout_;
  PageAllocator allocator_;
  std::shared_ptr<AllocatorPageWriter> pages_;
  std::shared_ptr<std::atomic<bool>> poison_ = std::make_shared<std::atomic<bool>>(false);
  // The user directory and the lists every user tree shares.
  std::shared_ptr<SharedFreedPages> user_freed_ = std::make_shared<SharedFreedPages>();
  std::shared_ptr<PageTracker> user_allocated_ = PageTracker::new_tracking();
  std::optional<TableTreeMut> user_;
  // The system directory and the lists every system tree shares.
  std::shared_ptr<SharedFreedPages> system_freed_ = std::make_shared<SharedFreedPages>();
  std::shared_ptr<PageTracker> system_allocated_ = PageTracker::new_disabled();
  std::optional<TableTreeMut> system_;
  // System-table look-ups, kept between the transactions of one database.
  std::shared_ptr<SystemTableMemo> system_memo_;
  // Tables whose handles are alive -> where they were opened.
  std::map<std::string, std::source_location, std::less<>> open_tables_;
  // Frees a released page; records nothing.
  std::shared_ptr<PageTracker> no_record_ = PageTracker::new_disabled();
  // Savepoint bookkeeping: stored savepoints deleted and created here
  // (savepoint id -> transaction id), savepoints a restore here invalidated,
  // and the transaction of the restored savepoint.
  std::vector<std::pair<uint64_t, uint64_t>> deleted_persistent_;
  std::map<uint64_t, uint64_t> created_persistent_;
  std::set<uint64_t> invalidated_savepoints_;
  std::optional<uint64_t> restored_transaction_;
  bool dirty_ = false;
  bool completed_ = false;
  bool save_allocator_state_ = false;
  bool skip_post_commit_release_ = false;
  bool two_phase_ = false;
  bool force_two_phase_ = false;
  Durability durability_ = Durability::Immediate;
  ShrinkPolicy shrink_policy_ = ShrinkPolicy::Default;
};

class ReadTransaction {
 public:
  // Registers the latest committed snapshot. Fails when the page store
  // cannot be locked or read.
  static std::expected<std::unique_ptr<ReadTransaction>, StorageError> begin(
      std::shared_ptr<TransactionalMemory> mem, std::shared_ptr<TransactionTracker> tracker);
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

  uint64_t id() const { return snapshot_.transaction_id; }

  // The table of the snapshot; "Table '...' does not exist" when absent.
  template <typename K, typename V>
  std::expected<ReadOnlyTable<K, V>, TableError> open_table(
      TableDefinition<K, V> definition) const {
    auto found = directory_.get_table<K, V>(definition.name, TableType::Normal);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(TableError::table_does_not_exist(definition.name));
    return ReadOnlyTable<K, V>(std::string(definition.name), (*found)->table_root(), pages_,
                               guard_);
  }
  std::expected<std::vector<std::string>, StorageError> list_tables() const {
    return directory_.list_tables(TableType::Normal);
  }
  std::expected<std::vector<std::string>, StorageError> list_multimap_tables() const {
    return directory_.list_tables(TableType::Multimap);
  }

  // The table of the snapshot without its types (length and statistics);
  // "Table '...' does not exist" when absent, TableIsMultimap or
  // TableIsNotMultimap when it is of the other kind.
  std::expected<ReadOnlyUntypedTable, TableError> open_untyped_table(std::string_view name) const {
    return open_untyped(name, TableType::Normal);
  }
  std::expected<ReadOnlyUntypedTable, TableError> open_untyped_multimap_table(
      std::string_view name) const {
    return open_untyped(name, TableType::Multimap);
  }

 private:
  ReadTransaction(ReaderSnapshot snapshot, std::shared_ptr<PageReader> pages,
                  std::shared_ptr<ReadGuard> guard)
      : snapshot_(snapshot),
        pages_(pages),
        guard_(std::move(guard)),
        directory_(snapshot.data_root, std::move(pages)) {}

  std::expected<ReadOnlyUntypedTable, TableError> open_untyped(std::string_view name,
                                                               TableType type) const {
    auto found = directory_.get_table_untyped(name, type);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(TableError::table_does_not_exist(name));
    return ReadOnlyUntypedTable(std::string(name), (*found)->table_root(),
                                (*found)->fixed_key_size(), (*found)->fixed_value_size(),
                                type == TableType::Multimap, pages_, guard_);
  }

  ReaderSnapshot snapshot_;
  std::shared_ptr<PageReader> pages_;
  std::shared_ptr<ReadGuard> guard_;
  TableTree directory_;
};

}  // namespace velk
