#include "transactions.h"

#include "db.h"
#include "freed_page_lists.h"
#include "messages.h"
#include "system_types.h"
#include "tree_store/saved_allocator_state.h"

namespace velk {

namespace {

inline constexpr char kAllocatorStateTable[] = "allocator_state";

using PageListKey = TransactionIdWithPagination;

// Keeps one read reference registered with the tracker.
class Registration final : public ReadGuard {
 public:
  Registration(std::shared_ptr<TransactionalMemory> mem,
               std::shared_ptr<TransactionTracker> tracker, uint64_t id)
      : mem_(std::move(mem)), tracker_(std::move(tracker)), id_(id) {}
  ~Registration() override { tracker_->deallocate_read_transaction(*mem_, id_); }

 private:
  std::shared_ptr<TransactionalMemory> mem_;
  std::shared_ptr<TransactionTracker> tracker_;
  uint64_t id_;
};

}  // namespace

WriteTransaction::WriteTransaction(std::shared_ptr<TransactionalMemory> mem,
                                   std::shared_ptr<TransactionTracker> tracker,
                                   std::shared_ptr<WriterLock> writer, uint64_t id)
    : mem_(std::move(mem)),
      tracker_(std::move(tracker)),
      writer_(std::move(writer)),
      id_(id),
      start_layout_(mem_->get_layout()),
      allocator_(mem_, false),
      pages_(std::make_shared<AllocatorPageWriter>(allocator_)) {
  user_.emplace(mem_->get_data_root(), pages_, user_freed_, user_allocated_, poison_);
  system_.emplace(mem_->get_system_root(), pages_, system_freed_, system_allocated_, poison_);
}

WriteTransaction::~WriteTransaction() {
  if (!completed_) {
    if (pw::panicking()) {
      // Half-done changes of a failing thread: let the next open repair.
      mem_->mark_needs_repair();
    } else {
      (void)abort_inner();
    }
  }
  user_.reset();
  system_.reset();
  tracker_->begin_finalizing();
  // A close that waited for this transaction runs now.
  if (auto deferred = tracker_->end_write_transaction()) (void)close_database(deferred, tracker_);
}

std::expected<bool, TableError> WriteTransaction::delete_table(std::string_view name) {
  dirty_ = true;
  if (auto it = open_tables_.find(name); it != open_tables_.end())
    return std::unexpected(TableError::table_already_open(name, it->second));
  auto deleted = user_->delete_table(name, TableType::Normal);
  if (!deleted && deleted.error().kind() == TableError::Kind::Storage) poison();
  return deleted;
}

void WriteTransaction::close_table(std::string_view name, std::optional<BtreeHeader> root,
                                   uint64_t length) {
  auto it = open_tables_.find(name);
  PW_ASSERT(it != open_tables_.end());
  open_tables_.erase(it);
  if (!is_poisoned()) user_->stage_update_table_root(name, root, length);
}

std::expected<DatabaseStats, StorageError> WriteTransaction::stats() const {
  auto allocated = mem_->count_allocated_pages();
  if (!allocated) return std::unexpected(allocated.error());
  auto free = mem_->count_free_pages();
  if (!free) return std::unexpected(free.error());
  auto user = user_->stats(*allocated);
  if (!user) return user;
  auto system = system_->stats(*allocated);
  if (!system) return system;
  DatabaseStats s = *user;
  s.metadata_bytes += system->metadata_bytes + system->stored_leaf_bytes;
  s.fragmented_bytes += system->fragmented_bytes + *free * mem_->get_page_size();
  return s;
}

std::expected<bool, StorageError> WriteTransaction::pending_free_pages() const {
  for (const char* name : {kDataPagesUnreachable, kSystemPagesUnreachable}) {
    auto found = system_->get_table<PageListKey, PageList>(name, TableType::Normal);
    if (!found) return std::unexpected(found.error().into_storage_error_or_corrupted(name));
    if (*found && (*found)->table_root()) return true;
  }
  return false;
}

void WriteTransaction::release(PageNumber page) { allocator_.free(page, *no_record_); }

std::expected<void, CommitError> WriteTransaction::commit() {
  completed_ = true;
  if (is_poisoned() || !open_tables_.empty()) {
    if (auto aborted = abort_inner(); !aborted)
      return std::unexpected(CommitError::storage(aborted.error()));
    return std::unexpected(CommitError::transaction_poisoned());
  }
  if (auto done = commit_inner(); !done) {
    // Pages of this transaction may now be neither free nor referenced:
    // every later writer must fail until the next open repairs.
    mem_->invalidate_allocator_state();
    return std::unexpected(CommitError::storage(done.error()));
  }
  return {};
}

std::expected<void, StorageError> WriteTransaction::commit_inner() {
  auto closed = user_->flush_and_close();
  if (!closed) return std::unexpected(closed.error());

  // The user pages this transaction freed wait in the file until no reader
  // can reach them.
  std::vector<PageNumber> freed = std::move(closed->freed);
  auto stored = system_->open_table_and_flush_table_root<PageListKey, PageList>(
      kDataPagesUnreachable, [&](PageListTree& tree) -> std::expected<void, StorageError> {
        auto next = next_pagination_id(tree, id_);
        if (!next) return std::unexpected(next.error());
        return store_page_list(tree, id_, freed, kDataPagesPerEntry, *next);
      });
  if (!stored) return stored;

  // Pages freed before the oldest live snapshot are unreachable now.
  std::optional<uint64_t> oldest;
  {
    auto header = mem_->lock_header_exclusive();
    if (!header) return std::unexpected(header.error());
    auto widened = mem_->oldest_active_transaction(tracker_->oldest_local_referenced_transaction());
    if (!widened) return std::unexpected(widened.error());
    oldest = *widened;
  }
  uint64_t bound = oldest ? *oldest + 1 : id_;
  for (const char* name : {kDataPagesUnreachable, kSystemPagesUnreachable}) {
    auto found = system_->get_table<PageListKey, PageList>(name, TableType::Normal);
    if (!found) return std::unexpected(found.error().into_storage_error_or_corrupted(name));
    if (!*found || !(*found)->table_root()) continue;
    auto extracted = system_->open_table_and_flush_table_root<PageListKey, PageList>(
        name, [&](PageListTree& tree) -> std::expected<void, StorageError> {
          auto ids = extract_freed_pages(tree, bound, [&](PageNumber p) { release(p); });
          if (!ids) return std::unexpected(ids.error());
          return {};
        });
    if (!extracted) return extracted;
  }

  if (auto flushed = system_->flush_table_root_updates(); !flushed) return flushed;
  if (auto deleted = system_->delete_table(kAllocatorStateTable, TableType::Normal); !deleted) {
    if (deleted.error().kind() == TableError::Kind::Storage)
      return std::unexpected(deleted.error().storage_error());
    return std::unexpected(StorageError::corrupted(
        fmt::format(msg::kUnexpectedTableError, deleted.error().to_string())));
  }
  if (save_allocator_state_ && !mem_->needs_repair()) {
    if (auto saved = save_allocator_state(); !saved) return saved;
  }
  auto system_root = system_->finalize_dirty_checksums();
  if (!system_root) return std::unexpected(system_root.error());
  if (auto c = system_allocated_->close(); !c) return std::unexpected(c.error());

  if (auto done =
          mem_->commit(closed->root, *system_root, id_, save_allocator_state_, shrink_policy_);
      !done)
    return done;
  (void)allocator_.take_allocated_since_commit();
  // System pages are read only by writers: free them now that the commit
  // is durable.
  std::vector<PageNumber> system_pages;
  {
    auto list = system_freed_->lock_or_fault("system freed pages");
    system_pages.swap(*list);
  }
  for (PageNumber page : system_pages) release(page);
  return {};
}

std::expected<void, StorageError> WriteTransaction::save_allocator_state() {
  return system_->create_table_and_flush_table_root<AllocatorStateKey, Bytes>(
      kAllocatorStateTable,
      [&](BtreeMut<Codec<AllocatorStateKey>>& tree) -> std::expected<void, StorageError> {
        for (;;) {
          AllocatorStateTreeWriter table(tree);
          auto regions = mem_->reserve_allocator_state(table, id_);
          if (!regions) return std::unexpected(regions.error());
          // The system pages freed so far are listed now, so that none
          // changes its state after the allocators are taken.
          auto listed = system_->open_table_and_flush_table_root<PageListKey, PageList>(
              kSystemPagesUnreachable,
              [&](PageListTree& list) -> std::expected<void, StorageError> {
                auto wrote = store_system_freed_pages(list, id_, *system_freed_);
                if (!wrote) return std::unexpected(wrote.error());
                return {};
              });
          if (!listed) return listed;
          auto saved = mem_->try_save_allocator_state(table, *regions);
          if (!saved) return std::unexpected(saved.error());
          if (*saved) return {};
          // The allocators outgrew the reservation: empty the table, last
          // key first, and reserve again.
          for (;;) {
            auto last = tree.last();
            if (!last) return std::unexpected(last.error());
            if (!*last) break;
            Bytes k = (*last)->first.bytes();
            std::vector<uint8_t> key(k.begin(), k.end());
            last->reset();
            if (auto removed = tree.remove(key); !removed) return std::unexpected(removed.error());
          }
        }
      });
}

std::expected<void, StorageError> WriteTransaction::abort() {
  completed_ = true;
  return abort_inner();
}

std::expected<void, StorageError> WriteTransaction::abort_inner() {
  bool needed_repair = mem_->needs_repair();
  mem_->mark_needs_repair();
  if (user_) user_->clear_root_updates_and_close();
  if (system_) system_->clear_root_updates_and_close();
  if (mem_->storage_failure()) return std::unexpected(StorageError::previous_io());
  allocator_.rollback_all();
  if (auto r = mem_->rollback_growth(start_layout_); !r) return r;
  if (!needed_repair) mem_->clear_needs_repair();
  return {};
}

std::expected<std::unique_ptr<ReadTransaction>, StorageError> ReadTransaction::begin(
    std::shared_ptr<TransactionalMemory> mem, std::shared_ptr<TransactionTracker> tracker) {
  auto snapshot = tracker->register_read_transaction(*mem);
  if (!snapshot) return std::unexpected(snapshot.error());
  auto guard = std::make_shared<Registration>(mem, tracker, snapshot->transaction_id);
  auto pages = std::make_shared<MemoryPageReader>(mem, ReadHint::Clean);
  return std::unique_ptr<ReadTransaction>(
      new ReadTransaction(*snapshot, std::move(pages), std::move(guard)));
}

}  // namespace velk
