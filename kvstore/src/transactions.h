// Write and read transactions.
//
// A `WriteTransaction` is the working state of the one writer of a database:
// the user and system table directories it edits, the lists of pages it
// frees, the page allocator it draws from and the flags that steer its
// commit. Commit writes the freed user pages into `data_pages_unreachable`,
// releases the listed pages no reader can see any more, deletes (and, when
// asked, saves again) the `allocator_state` table and commits both roots
// durably. Abort, or dropping an uncommitted transaction, gives back every
// page it allocated.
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
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/poison_mutex.h"
#include "table.h"
#include "transaction_tracker.h"
#include "tree_store/page_adapters.h"
#include "tree_store/table_tree.h"
#include "velk/error.h"

namespace velk {

class WriteTransaction final : public TableOwner {
 public:
  // Requires the tracker's write slot to be Live(`id`) for this transaction
  // and `writer` to be held; the transaction frees the slot when it is
  // dropped.
  WriteTransaction(std::shared_ptr<TransactionalMemory> mem,
                   std::shared_ptr<TransactionTracker> tracker, std::shared_ptr<WriterLock> writer,
                   uint64_t id);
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
    dirty_ = true;
    BtreeMut<Codec<K>> tree(opened->first, pages_, Codec<V>::fixed_width, user_allocated_,
                            user_freed_, poison_);
    return Table<K, V>(std::move(name), std::move(tree), *this);
  }

  // Deletes a table; false when it does not exist. An open table answers
  // TableAlreadyOpen; a storage failure poisons the transaction.
  std::expected<bool, TableError> delete_table(std::string_view name);
  // The names of the tables, ascending bytewise.
  std::expected<std::vector<std::string>, StorageError> list_tables() const {
    return user_->list_tables(TableType::Normal);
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

  // Makes the changes durable. A poisoned transaction, or one with a table
  // handle still open, is aborted and answers TransactionPoisoned. Any
  // storage failure invalidates the in-memory allocator state until the
  // database is reopened.
  std::expected<void, CommitError> commit();
  // Throws the changes away and gives back the pages of this transaction.
  std::expected<void, StorageError> abort();

  // Flags of the database's own commits: save the allocator state (the
  // clean close) and how far to shrink the file.
  void set_save_allocator_state(bool on) { save_allocator_state_ = on; }
  void set_shrink_policy(ShrinkPolicy policy) { shrink_policy_ = policy; }

  void close_table(std::string_view name, std::optional<BtreeHeader> root,
                   uint64_t length) override;

 private:
  std::expected<void, StorageError> commit_inner();
  std::expected<void, StorageError> abort_inner();
  std::expected<void, StorageError> save_allocator_state();
  // Releases to the allocator at once (pages of committed trees that no
  // reader can reach, or system pages after the commit is durable).
  void release(PageNumber page);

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
  std::shared_ptr<PageTracker> user_allocated_ = PageTracker::new_disabled();
  std::optional<TableTreeMut> user_;
  // The system directory and the lists every system tree shares.
  std::shared_ptr<SharedFreedPages> system_freed_ = std::make_shared<SharedFreedPages>();
  std::shared_ptr<PageTracker> system_allocated_ = PageTracker::new_disabled();
  std::optional<TableTreeMut> system_;
  // Tables whose handles are alive -> where they were opened.
  std::map<std::string, std::source_location, std::less<>> open_tables_;
  // Frees a released page; records nothing.
  std::shared_ptr<PageTracker> no_record_ = PageTracker::new_disabled();
  bool dirty_ = false;
  bool completed_ = false;
  bool save_allocator_state_ = false;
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

 private:
  ReadTransaction(ReaderSnapshot snapshot, std::shared_ptr<PageReader> pages,
                  std::shared_ptr<ReadGuard> guard)
      : snapshot_(snapshot),
        pages_(pages),
        guard_(std::move(guard)),
        directory_(snapshot.data_root, std::move(pages)) {}

  ReaderSnapshot snapshot_;
  std::shared_ptr<PageReader> pages_;
  std::shared_ptr<ReadGuard> guard_;
  TableTree directory_;
};

}  // namespace velk
