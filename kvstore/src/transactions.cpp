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

// Closes an allocated-pages record whose set nobody needs.
std::expected<void, StorageError> close_record(PageTracker& record) {
  auto closed = record.close();
  if (!closed) return std::unexpected(closed.error());
  return {};
}

}  // namespace

WriteTransaction::WriteTransaction(std::shared_ptr<TransactionalMemory> mem,
                                   std::shared_ptr<TransactionTracker> tracker,
                                   std::shared_ptr<WriterLock> writer, uint64_t id,
                                   bool allocate_lowest, std::shared_ptr<SystemTableMemo> memo)
    : mem_(std::move(mem)),
      tracker_(std::move(tracker)),
      writer_(std::move(writer)),
      id_(id),
      start_layout_(mem_->get_layout()),
      allocator_(mem_, allocate_lowest),
      pages_(std::make_shared<AllocatorPageWriter>(allocator_)),
      system_memo_(memo ? std::move(memo) : std::make_shared<SystemTableMemo>()),
      save_allocator_state_(mem_->sharing() == ProcessSharing::MultiWriter) {
  user_.emplace(mem_->get_data_root(), pages_, user_freed_, user_allocated_, poison_);
  system_.emplace(mem_->get_system_root(), pages_, system_freed_, system_allocated_, poison_);
}

WriteTransaction::~WriteTransaction() {
  // Nothing of this transaction may stay out of the write buffer once the
  // next writer can begin.
  pages_->give_back_kept_page();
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
  // Empty after a commit or an abort.
  apply_savepoint_state_on_abort();
  tracker_->begin_finalizing();
  // A close that waited for this transaction runs now.
  if (auto deferred = tracker_->end_write_transaction()) (void)close_database(deferred, tracker_);
}

void WriteTransaction::set_dirty() {
  dirty_ = true;
  // Allocation records serve savepoint restores only.
  if (!tracker_->any_savepoint_exists()) user_allocated_->disable();
}

std::expected<bool, TableError> WriteTransaction::delete_table_of(std::string_view name,
                                                                  TableType type) {
  set_dirty();
  if (auto it = open_tables_.find(name); it != open_tables_.end())
    return std::unexpected(TableError::table_already_open(name, it->second));
  auto deleted = user_->delete_table(name, type);
  if (!deleted && deleted.error().kind() == TableError::Kind::Storage) poison();
  return deleted;
}

std::expected<void, TableError> WriteTransaction::rename_table_of(std::string_view name,
                                                                  std::string_view new_name,
                                                                  TableType type) {
  set_dirty();
  if (auto it = open_tables_.find(name); it != open_tables_.end())
    return std::unexpected(TableError::table_already_open(name, it->second));
  auto renamed = user_->rename_table(name, new_name, type);
  if (!renamed && renamed.error().kind() == TableError::Kind::Storage) poison();
  return renamed;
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

void WriteTransaction::release(PageNumber page) {
  pages_->give_back_kept_page();
  allocator_.free(page, *no_record_);
}

std::expected<void, SetDurabilityError> WriteTransaction::set_durability(Durability durability) {
  if (durability == Durability::NonDurable) {
    // Stored savepoints created or deleted here must reach the file.
    if (!created_persistent_.empty() || !deleted_persistent_.empty())
      return std::unexpected(SetDurabilityError::savepoint_modified());
    if (mem_->sharing() != ProcessSharing::Exclusive)
      return std::unexpected(SetDurabilityError::shared_non_durable_commit());
  }
  durability_ = durability;
  return {};
}

std::expected<void, CommitError> WriteTransaction::commit() {
  completed_ = true;
  if (is_poisoned() || !open_tables_.empty()) {
    if (auto aborted = abort_inner(); !aborted)
      return std::unexpected(CommitError::storage(aborted.error()));
    return std::unexpected(CommitError::transaction_poisoned());
  }
  auto done = commit_inner();
  // The steps after the commit's write may have appended again.
  pages_->give_back_kept_page();
  if (!done) {
    // Pages of this transaction may now be neither free nor referenced:
    // every later writer must fail until the next open repairs.
    mem_->invalidate_allocator_state();
    return std::unexpected(CommitError::storage(done.error()));
  }
  return {};
}

std::expected<void, StorageError> WriteTransaction::commit_inner() {
  two_phase_ =
      force_two_phase_ || save_allocator_state_ || mem_->sharing() != ProcessSharing::Exclusive;
  // User pages that non-durable commits after the restored savepoint freed
  // are live again.
  if (restored_transaction_) mem_->drop_unpersisted_data_freed_after(*restored_transaction_);
  auto closed = user_->flush_and_close();
  if (!closed) return std::unexpected(closed.error());
  auto done =
      durability_ == Durability::Immediate ? commit_durable(*closed) : commit_non_durable(*closed);
  if (!done) return done;
  PW_ASSERT_MSG(system_freed_->lock_or_fault("system freed pages")->empty(),
                "assertion failed: the system freed-page list is empty");
  PW_ASSERT_MSG(user_freed_->lock_or_fault("user freed pages")->empty(),
                "assertion failed: the user freed-page list is empty");
  return {};
}

std::expected<SystemTableEntry, StorageError> WriteTransaction::system_table_entry(
    std::string_view name) const {
  auto looked_up = [&]() -> std::expected<SystemTableEntry, StorageError> {
    auto found = system_->get_table<PageListKey, PageList>(name, TableType::Normal);
    if (!found) return std::unexpected(found.error().into_storage_error_or_corrupted(name));
    if (!*found) return SystemTableEntry{};
    return SystemTableEntry{true, (*found)->table_root()};
  };
  const std::optional<BtreeHeader>& directory = system_->root();
  if (auto known = system_memo_->find(directory, name)) {
#ifdef PW_SANITIZER_BUILD
    auto real = looked_up();
    PW_ASSERT_MSG(real.has_value() && *real == *known, msg::kAssertSystemMemoStale, name);
#endif
    return *known;
  }
  auto entry = looked_up();
  if (entry) system_memo_->remember(directory, name, *entry);
  return entry;
}

std::expected<std::optional<BtreeHeader>, StorageError> WriteTransaction::system_table_root(
    std::string_view name) const {
  auto entry = system_table_entry(name);
  if (!entry) return std::unexpected(entry.error());
  return entry->root;
}

std::expected<void, StorageError> WriteTransaction::delete_allocator_state() {
  auto known = system_memo_->find(system_->root(), kAllocatorStateTable);
#ifdef PW_SANITIZER_BUILD
  if (known) {
    auto real = system_->get_table_untyped(kAllocatorStateTable, TableType::Normal);
    PW_ASSERT_MSG(real.has_value() && real->has_value() == known->exists,
                  msg::kAssertSystemMemoStale, kAllocatorStateTable);
  }
#endif
  if (known && !known->exists) return {};
  if (auto deleted = system_->delete_table(kAllocatorStateTable, TableType::Normal); !deleted) {
    if (deleted.error().kind() == TableError::Kind::Storage)
      return std::unexpected(deleted.error().storage_error());
    return std::unexpected(StorageError::corrupted(
        fmt::format(msg::kUnexpectedTableError, deleted.error().to_string())));
  }
  // Absent now, whatever it was: remembered when the directory is as it
  // was (nothing was deleted).
  system_memo_->remember(system_->root(), kAllocatorStateTable, SystemTableEntry{});
  return {};
}

std::expected<void, StorageError> WriteTransaction::store_data_freed_pages_for(
    uint64_t id, std::vector<PageNumber>& pages) {
  if (pages.empty()) {
    // Nothing to list: an existing table stays as it is (its directory entry
    // is not rewritten); a missing one is still created.
    auto found = system_table_entry(kDataPagesUnreachable);
    if (!found) return std::unexpected(found.error());
    if (found->exists) return {};
  }
  return system_->open_table_and_flush_table_root<PageListKey, PageList>(
      kDataPagesUnreachable, [&](PageListTree& tree) -> std::expected<void, StorageError> {
        auto next = next_pagination_id(tree, id);
        if (!next) return std::unexpected(next.error());
        return store_page_list(tree, id, pages, kDataPagesPerEntry, *next);
      });
}

std::expected<bool, StorageError> WriteTransaction::store_system_freed_pages(
    uint64_t id, std::vector<PageNumber>* unpersisted) {
  if (system_freed_->lock_or_fault("system freed pages")->empty()) return false;
  std::function<bool(PageNumber)> is_unpersisted = [this](PageNumber p) {
    return mem_->unpersisted(p);
  };
  bool wrote = false;
  auto stored = system_->open_table_and_flush_table_root<PageListKey, PageList>(
      kSystemPagesUnreachable, [&](PageListTree& tree) -> std::expected<void, StorageError> {
        auto w = velk::store_system_freed_pages(
            tree, id, *system_freed_, unpersisted ? &is_unpersisted : nullptr, unpersisted);
        if (!w) return std::unexpected(w.error());
        wrote = *w;
        return {};
      });
  if (!stored) return std::unexpected(stored.error());
  return wrote;
}

std::expected<bool, StorageError> WriteTransaction::has_entry_below(std::string_view name,
                                                                    uint64_t bound) const {
  auto root = system_table_root(name);
  if (!root) return std::unexpected(root.error());
  if (!*root) return false;
  BtreeCursorRange<Codec<PageListKey>> below((*root)->root, pages_, Codec<PageList>::fixed_width,
                                             Bound::unbounded(),
                                             Bound::excluded(page_list_key(bound, 0)));
  auto first = below.next();
  if (!first) return std::unexpected(first.error());
  return first->has_value();
}

std::expected<std::vector<uint64_t>, StorageError> WriteTransaction::extract_freed_pages(
    std::string_view name, uint64_t bound) {
  // A table with nothing below the bound is left untouched: opening it for
  // writing would copy its directory entry's page for no change.
  auto any = has_entry_below(name, bound);
  if (!any) return std::unexpected(any.error());
  std::vector<uint64_t> ids;
  if (!*any) return ids;
  auto extracted = system_->open_table_and_flush_table_root<PageListKey, PageList>(
      name, [&](PageListTree& tree) -> std::expected<void, StorageError> {
        auto met = velk::extract_freed_pages(tree, bound, [&](PageNumber p) { release(p); });
        if (!met) return std::unexpected(met.error());
        ids = std::move(*met);
        return {};
      });
  if (!extracted) return std::unexpected(extracted.error());
  return ids;
}

std::expected<std::optional<uint64_t>, StorageError> WriteTransaction::flush_data_allocated_pages(
    const PageNumberSet& allocated) {
  std::map<uint64_t, PageNumberSet> earlier = mem_->take_unpersisted_allocations();
  std::optional<uint64_t> oldest;
  std::set<uint64_t> deleted;
  for (const auto& entry : deleted_persistent_) deleted.insert(entry.first);
  if (auto savepoint = tracker_->oldest_savepoint_excluding(deleted)) oldest = savepoint->second;
  auto root = system_table_root(kDataPagesAllocated);
  if (!root) return std::unexpected(root.error());
  // Without a savepoint every record written here would be removed again
  // below: write none, and only clear what is left from earlier commits.
  if (!oldest && !*root) return oldest;
  auto flushed = system_->open_table_and_flush_table_root<PageListKey, PageList>(
      kDataPagesAllocated, [&](PageListTree& tree) -> std::expected<void, StorageError> {
        if (oldest) {
          for (const auto& [id, pages] : earlier) {
            std::vector<PageNumber> list(pages.begin(), pages.end());
            if (auto r = store_page_list(tree, id, list, kDataPagesPerEntry); !r) return r;
          }
          std::vector<PageNumber> own(allocated.begin(), allocated.end());
          if (auto r = store_page_list(tree, id_, own, kDataPagesPerEntry); !r) return r;
        }
        // Records older than every savepoint can no longer be needed.
        return remove_entries(
            tree, Bound::unbounded(),
            oldest ? Bound::excluded(page_list_key(*oldest, 0)) : Bound::unbounded());
      });
  if (!flushed) return std::unexpected(flushed.error());
  return oldest;
}

std::expected<void, StorageError> WriteTransaction::commit_durable(ClosedDirectory& closed) {
  // Pages the release after the previous durable commit allocated are this
  // commit's to carry into the file.
  PageNumberSet post_commit = mem_->take_post_commit_allocations();
  allocator_.adopt_unpersisted(std::vector<PageNumber>(post_commit.begin(), post_commit.end()));

  // The user pages freed here, and those earlier non-durable commits kept
  // in memory, wait in the file (each under its own id) until no reader
  // can reach them. With no reader and no savepoint before this commit,
  // nothing will ever read this commit's freed pages once it is durable:
  // they go straight back to the allocator after the write instead of
  // being listed here and released again by an in-memory commit right
  // after it. A crash before the next durable commit reopens at this commit
  // or an earlier one, and the repair walks them out as free either way.
  std::vector<PageNumber> release_after_write;
  if (freed_pages_unreachable_once_durable()) release_after_write.swap(closed.freed);
  if (auto stored = store_data_freed_pages_for(id_, closed.freed); !stored) return stored;
  for (auto& [id, pages] : mem_->take_unpersisted_data_freed())
    if (auto stored = store_data_freed_pages_for(id, pages); !stored) return stored;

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
  std::vector<uint64_t> processed;
  for (const char* name : {kDataPagesUnreachable, kSystemPagesUnreachable}) {
    auto ids = extract_freed_pages(name, bound);
    if (!ids) return std::unexpected(ids.error());
    processed.insert(processed.end(), ids->begin(), ids->end());
  }
  tracker_->mark_non_durable_freed_pages_processed(processed);

  auto oldest_savepoint = flush_data_allocated_pages(closed.allocated);
  if (!oldest_savepoint) return std::unexpected(oldest_savepoint.error());

  if (auto flushed = system_->flush_table_root_updates(); !flushed) return flushed;
  if (auto deleted = delete_allocator_state(); !deleted) return deleted;
  if (save_allocator_state_ && !mem_->needs_repair()) {
    if (auto saved = save_allocator_state(); !saved) return saved;
  }
  auto system_root = system_->finalize_dirty_checksums();
  if (!system_root) return std::unexpected(system_root.error());

  pages_->give_back_kept_page();
  if (auto done = mem_->commit(closed.root, *system_root, id_, two_phase_, shrink_policy_); !done)
    return done;
  allocator_.forget_allocated_since_commit();
  if (!release_after_write.empty()) {
    // A reader that began while the commit was written reads the snapshot
    // before it: the pages then wait in memory, and the next durable commit
    // lists them under this commit's id like any other freed pages.
    auto reader = tracker_->oldest_local_referenced_transaction();
    if (reader && *reader < id_) {
      mem_->record_unpersisted_data_freed(id_, release_after_write);
    } else {
      for (PageNumber page : release_after_write) release(page);
    }
  }
  // Every earlier non-durable commit is durable now.
  tracker_->clear_pending_non_durable_commits(*mem_);
  // System pages are read only by writers: free them now that the commit
  // is durable.
  std::vector<PageNumber> system_pages;
  {
    auto list = system_freed_->lock_or_fault("system freed pages");
    system_pages.swap(*list);
  }
  for (PageNumber page : system_pages) release(page);
  apply_savepoint_state_on_commit();

  if (!skip_post_commit_release_ && mem_->sharing() == ProcessSharing::Exclusive) {
    if (auto released = process_data_freed_pages_after_commit(closed.root, *oldest_savepoint);
        !released) {
      // The commit is in the file and stays committed. The allocator state
      // may now disagree with the trees: every later writer fails until a
      // reopen repairs it.
      mem_->invalidate_allocator_state();
    }
  }
  return close_record(*system_allocated_);
}

bool WriteTransaction::freed_pages_unreachable_once_durable() {
  // The closing commit saves the allocator state before its write, which
  // must then still count these pages: they stay listed. A shared file's
  // other processes keep their readers to themselves.
  if (two_phase_ || skip_post_commit_release_ || mem_->sharing() != ProcessSharing::Exclusive)
    return false;
  if (tracker_->any_savepoint_exists() || tracker_->any_persistent_savepoint_exists()) return false;
  // Readers and pending non-durable commits (which hold their durable
  // ancestor) reference ids below this one.
  return !tracker_->oldest_local_referenced_transaction().has_value();
}

std::expected<void, StorageError> WriteTransaction::process_data_freed_pages_after_commit(
    std::optional<BtreeHeader> user_root, std::optional<uint64_t> oldest_savepoint) {
  std::optional<uint64_t> oldest = tracker_->oldest_local_referenced_transaction();
  uint64_t bound = (oldest ? *oldest : id_) + 1;
  if (oldest_savepoint) bound = std::min(bound, *oldest_savepoint + 1);

  auto ids = extract_freed_pages(kDataPagesUnreachable, bound);
  if (!ids) return std::unexpected(ids.error());
  // Nothing below the bound (every entry names its transaction): no
  // release, no in-memory commit, no id used.
  if (ids->empty()) return {};

  const uint64_t published = id_ + 1;
  if (auto flushed = system_->flush_table_root_updates(); !flushed) return flushed;
  auto wrote = store_system_freed_pages(published, nullptr);
  if (!wrote) return std::unexpected(wrote.error());
  auto system_root = system_->finalize_dirty_checksums();
  if (!system_root) return std::unexpected(system_root.error());

  pages_->give_back_kept_page();
  PageNumberSet allocated = allocator_.take_allocated_since_commit();
  mem_->record_post_commit_allocations(allocated);
  if (auto c = mem_->non_durable_commit(user_root, *system_root, published, allocated); !c)
    return c;
  tracker_->reserve_transaction_id(published, id_);
  if (auto r = tracker_->register_non_durable_commit(*mem_, published, id_, *wrote); !r) return r;
  tracker_->mark_non_durable_freed_pages_processed(*ids);
  return {};
}

std::expected<void, StorageError> WriteTransaction::process_freed_pages_nondurable() {
  auto reader = tracker_->oldest_live_read_nondurable_transaction();
  const uint64_t bound = reader ? *reader + 1 : id_;
  auto free_if_unpersisted = [this](PageNumber p) {
    return mem_->free_if_unpersisted(p, *no_record_);
  };
  // User pages that non-durable commits both allocated and freed.
  std::vector<uint64_t> processed = mem_->process_unpersisted_data_freed(
      tracker_->oldest_unprocessed_non_durable_commit().value_or(bound), bound,
      [&](PageNumber p) { return !free_if_unpersisted(p); });

  // System pages they listed: entries of unprocessed non-durable commits.
  const uint64_t from = tracker_->oldest_unprocessed_non_durable_commit().value_or(bound);
  if (from < bound) {
    auto stored = system_->open_table_and_flush_table_root<PageListKey, PageList>(
        kSystemPagesUnreachable, [&](PageListTree& tree) -> std::expected<void, StorageError> {
          std::vector<uint64_t> ids;
          {
            auto range = tree.range(Bound::included(page_list_key(from, 0)),
                                    Bound::excluded(page_list_key(bound, 0)));
            for (;;) {
              auto next = range.next();
              if (!next) return std::unexpected(next.error());
              if (!*next) break;
              auto key = Codec<PageListKey>::from_bytes((*next)->key());
              if (!key) return std::unexpected(key.error());
              uint64_t id = key->transaction_id;
              if ((ids.empty() || ids.back() != id) &&
                  tracker_->is_unprocessed_non_durable_commit(id))
                ids.push_back(id);
            }
          }
          for (uint64_t id : ids) {
            for (uint64_t p = 0;; ++p) {
              std::vector<uint8_t> key = page_list_key(id, p);
              std::vector<PageNumber> kept;
              size_t freed = 0;
              {
                auto found = tree.get(key);
                if (!found) return std::unexpected(found.error());
                if (!*found) break;
                auto pages = PageList((*found)->bytes()).pages();
                if (!pages) return std::unexpected(pages.error());
                for (PageNumber page : *pages) {
                  if (free_if_unpersisted(page)) {
                    ++freed;
                  } else {
                    kept.push_back(page);
                  }
                }
              }
              if (freed == 0) continue;
              if (kept.empty()) {
                auto removed = tree.remove(key);
                if (!removed) return std::unexpected(removed.error());
                continue;
              }
              auto entry = tree.insert_reserve(key, PageList::required_bytes(kept.size()));
              if (!entry) return std::unexpected(entry.error());
              PageListMut list(entry->as_mut());
              list.clear();
              for (PageNumber page : kept) list.push(page);
            }
            processed.push_back(id);
          }
          return {};
        });
    if (!stored) return stored;
  }
  tracker_->mark_non_durable_freed_pages_processed(processed);
  return {};
}

std::expected<void, StorageError> WriteTransaction::commit_non_durable(ClosedDirectory& closed) {
  const bool freed_user_pages = !closed.freed.empty();
  if (freed_user_pages) mem_->record_unpersisted_data_freed(id_, closed.freed);
  closed.freed.clear();
  if (auto released = process_freed_pages_nondurable(); !released) return released;

  if (auto flushed = system_->flush_table_root_updates(); !flushed) return flushed;
  // System pages of not yet durable commits are read by no snapshot that
  // survives a crash: they go back to the allocator once this commit is
  // recorded. The others wait in `system_pages_unreachable`.
  std::vector<PageNumber> unpersisted;
  {
    auto list = system_freed_->lock_or_fault("system freed pages");
    std::erase_if(*list, [&](PageNumber p) {
      if (!mem_->unpersisted(p)) return false;
      unpersisted.push_back(p);
      return true;
    });
  }
  auto wrote = store_system_freed_pages(id_, &unpersisted);
  if (!wrote) return std::unexpected(wrote.error());
  if (auto flushed = system_->flush_table_root_updates(); !flushed) return flushed;
  auto system_root = system_->finalize_dirty_checksums();
  if (!system_root) return std::unexpected(system_root.error());

  pages_->give_back_kept_page();
  PageNumberSet allocated = allocator_.take_allocated_since_commit();
  if (auto c = mem_->non_durable_commit(closed.root, *system_root, id_, allocated); !c) return c;
  mem_->record_unpersisted_allocations(id_, closed.allocated);
  auto durable = mem_->get_last_durable_transaction_id();
  if (!durable) return std::unexpected(durable.error());
  if (auto r =
          tracker_->register_non_durable_commit(*mem_, id_, *durable, freed_user_pages || *wrote);
      !r)
    return r;
  for (PageNumber page : unpersisted)
    PW_ASSERT_MSG(mem_->free_if_unpersisted(page, *no_record_), "assertion failed: removed");
  apply_savepoint_state_on_commit();
  return close_record(*system_allocated_);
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
          if (auto listed = store_system_freed_pages(id_, nullptr); !listed)
            return std::unexpected(listed.error());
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
  apply_savepoint_state_on_abort();
  if (mem_->storage_failure()) return std::unexpected(StorageError::previous_io());
  pages_->give_back_kept_page();
  allocator_.rollback_all();
  if (auto r = mem_->rollback_growth(start_layout_); !r) return r;
  if (!needed_repair) mem_->clear_needs_repair();
  return {};
}

std::expected<std::unique_ptr<ReadTransaction>, StorageError> ReadTransaction::begin(
    std::shared_ptr<TransactionalMemory> mem, std::shared_ptr<TransactionTracker> tracker) {
  auto snapshot = tracker->register_read_transaction(*mem);
  if (!snapshot) return std::unexpected(snapshot.error());
  auto guard = std::make_shared<ReadRegistration>(mem, tracker, snapshot->transaction_id);
  auto pages = std::make_shared<MemoryPageReader>(mem, ReadHint::Clean);
  return std::unique_ptr<ReadTransaction>(
      new ReadTransaction(*snapshot, std::move(pages), std::move(guard)));
}

}  // namespace velk
