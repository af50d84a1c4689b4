// The database's upkeep: compaction (pages moved toward the start of the
// file, whose freed end is then cut off) and the integrity check (every
// checksum verified, the allocator state compared with one rebuilt from the
// trees, and what differs mended by a commit).
#include "base/internal_fault.h"
#include "db.h"
#include "messages.h"
#include "tree_store/page_store/page_manager.h"

namespace velk {

namespace {

// Whether `candidate` lies before `page` in the file.
bool lies_lower(PageNumber candidate, PageNumber page) {
  if (candidate.region != page.region) return candidate.region < page.region;
  const uint64_t a = uint64_t(candidate.page_index) << candidate.page_order;
  const uint64_t b = uint64_t(page.page_index) << page.page_order;
  PW_ASSERT_MSG(a != b || candidate.page_order == page.page_order,
                "pages of different orders at one offset: {} and {}", a, b);
  return a < b;
}

// Pages a compaction pass considers at most.
constexpr size_t kCompactionCandidates = 1'000'000;
// Empty commits of one drain at most; each releases what the one before it
// listed, so a handful always suffices.
constexpr int kMaxDrainCommits = 64;

}  // namespace

std::expected<bool, StorageError> WriteTransaction::compact_pages() {
  HighestPages highest;
  if (auto r = user_->highest_index_pages(kCompactionCandidates, highest); !r)
    return std::unexpected(r.error());
  if (auto r = system_->highest_index_pages(kCompactionCandidates, highest); !r)
    return std::unexpected(r.error());
  RelocationMap moves;
  const size_t page_size = mem_->get_page_size();
  for (auto it = highest.rbegin(); it != highest.rend(); ++it) {
    bool stop = false;
    for (PageNumber page : it->second) {
      if (moves.contains(page)) continue;
      auto copy = allocator_.allocate_lowest(page_size << page.page_order, *no_record_);
      if (!copy) return std::unexpected(copy.error());
      const PageNumber target = copy->get_page_number();
      if (!lies_lower(target, page)) {
        // The buffer goes back to the pending writes before the page is
        // given back.
        { PageMut done = std::move(*copy); }
        allocator_.free(target, *no_record_);
        stop = true;
        break;
      }
      moves.emplace(page, target);
    }
    if (stop) break;
  }
  if (moves.empty()) return false;
  if (auto r = user_->relocate_tables(moves); !r) return std::unexpected(r.error());
  if (auto r = system_->relocate_tables(moves); !r) return std::unexpected(r.error());
  // The system tables' new roots go into their directory now: the commit
  // edits those tables in place.
  if (auto r = system_->flush_table_root_updates(); !r) return std::unexpected(r.error());
  return true;
}

std::expected<void, StorageError> Database::drain_pending_free_pages(
    const std::shared_ptr<WriterLock>& writer) {
  auto begin = [&]() -> std::expected<std::unique_ptr<WriteTransaction>, StorageError> {
    auto txn = begin_write_holding(writer);
    if (!txn) return std::unexpected(txn.error().into_storage_error());
    return std::move(*txn);
  };
  auto txn = begin();
  if (!txn) return std::unexpected(txn.error());
  for (int round = 0;; ++round) {
    (*txn)->set_two_phase(true);
    (*txn)->set_shrink_policy(ShrinkPolicy::Maximum);
    // A multi-writer commit saves the allocator state, which frees the pages
    // of the state before it: every drain commit would leave pages pending
    // again. The compaction saves the state once, at its end.
    (*txn)->set_save_allocator_state(false);
    if (auto c = (*txn)->commit(); !c) return std::unexpected(c.error().storage_error());
    txn->reset();
    txn = begin();
    if (!txn) return std::unexpected(txn.error());
    auto pending = (*txn)->pending_free_pages();
    if (!pending) return std::unexpected(pending.error());
    if (!*pending || round + 1 >= kMaxDrainCommits) return (*txn)->abort();
  }
}

std::expected<bool, CompactionError> Database::compact() {
  if (tracker_->any_persistent_savepoint_exists())
    return std::unexpected(CompactionError::persistent_savepoint_present());
  if (tracker_->any_savepoint_exists())
    return std::unexpected(CompactionError::ephemeral_savepoint_present());
  if (tracker_->any_user_read_reference_exists() || tracker_->write_transaction_live())
    return std::unexpected(CompactionError::transaction_active());
  std::shared_ptr<WriterLock> writer;
  auto locked = mem_->lock_writer();
  if (!locked) return std::unexpected(CompactionError::storage(locked.error()));
  writer = std::move(*locked);
  return compact_inner(writer);
}

std::expected<bool, CompactionError> Database::compact_inner(
    const std::shared_ptr<WriterLock>& writer) {
  auto storage = [](StorageError e) { return std::unexpected(CompactionError::storage(e)); };
  {
    // Checked again with the writer lock held: another writer of the file
    // may have stored a savepoint, and other processes' readers count too.
    auto txn = begin_write_holding(writer);
    if (!txn) return storage(txn.error().into_storage_error());
    auto stored = (*txn)->list_persistent_savepoints();
    if (!stored) return storage(stored.error());
    std::optional<CompactionError> refused;
    if (!stored->empty()) {
      refused = CompactionError::persistent_savepoint_present();
    } else if (tracker_->any_savepoint_exists()) {
      refused = CompactionError::ephemeral_savepoint_present();
    } else if (tracker_->any_user_read_reference_exists()) {
      refused = CompactionError::transaction_active();
    } else if (mem_->sharing() != ProcessSharing::Exclusive) {
      auto held = mem_->oldest_active_transaction(std::nullopt);
      if (!held) return storage(held.error());
      if (*held) refused = CompactionError::transaction_active();
    }
    if (auto aborted = (*txn)->abort(); !aborted) return storage(aborted.error());
    if (refused) return std::unexpected(*refused);
  }
  if (auto drained = drain_pending_free_pages(writer); !drained) return storage(drained.error());
  bool moved_any = false;
  for (;;) {
    auto txn = begin_write_holding(writer);
    if (!txn) return storage(txn.error().into_storage_error());
    (*txn)->set_save_allocator_state(false);
    auto moved = (*txn)->compact_pages();
    if (!moved) {
      // Nothing of this pass is committed; the transaction gives its pages
      // back and the last commit stays as it was.
      (void)(*txn)->abort();
      return storage(moved.error());
    }
    if (*moved) {
      if (auto c = (*txn)->commit(); !c) return storage(c.error().storage_error());
    } else if (auto aborted = (*txn)->abort(); !aborted) {
      return storage(aborted.error());
    }
    txn->reset();
    if (auto drained = drain_pending_free_pages(writer); !drained) return storage(drained.error());
    if (!*moved) break;
    moved_any = true;
  }
  if (mem_->sharing() == ProcessSharing::MultiWriter) {
    if (auto saved = commit_and_trim(mem_, tracker_, writer, true); !saved)
      return storage(saved.error());
  }
  return moved_any;
}

// ---- integrity check

namespace {

// Whether the durable commit slot is intact and its trees match their
// checksums.
std::expected<bool, StorageError> durable_state_clean(
    const std::shared_ptr<TransactionalMemory>& mem) {
  auto corrupt = mem->durable_primary_slot_corrupt();
  if (!corrupt) return std::unexpected(corrupt.error());
  if (*corrupt) return false;
  auto ok = verify_checksums(mem, mem->get_durable_data_root(), mem->get_durable_system_root());
  if (!ok && ok.error().kind() == StorageError::Kind::Corrupted) return false;
  return ok;
}

}  // namespace

std::expected<bool, DatabaseError> Database::check_integrity() {
  // The database handle must hold the page store alone: every transaction,
  // table, range and savepoint handle shares it.
  if (mem_.use_count() > 1 || tracker_->write_transaction_live() ||
      tracker_->any_ephemeral_savepoint_exists())
    return std::unexpected(DatabaseError::transaction_in_progress());
  if (auto io = mem_->check_io_errors(); !io)
    return std::unexpected(DatabaseError::storage(io.error()));
  if (mem_->allocator_state_invalidated())
    return std::unexpected(
        DatabaseError::storage(StorageError::corrupted(msg::kAllocatorStateDiscarded)));
  auto writer = mem_->lock_writer();
  if (!writer) return std::unexpected(DatabaseError::storage(writer.error()));
  auto clean = check_integrity_inner(*writer);
  if (!clean) {
    mem_->invalidate_allocator_state();
    return std::unexpected(DatabaseError::storage(clean.error()));
  }
  return *clean;
}

std::expected<bool, StorageError> Database::check_integrity_inner(
    const std::shared_ptr<WriterLock>& writer) {
  auto rebuild = [&]() { return rebuild_allocator_state(mem_, [](RepairSession&) {}); };
  if (mem_->pending_non_durable_commit()) {
    // The state in memory is newer than the file: check it as it is and
    // make it durable, unless something is off (then the full check runs).
    auto fast = [&]() -> std::expected<std::optional<bool>, StorageError> {
      mem_->clear_read_cache();
      auto matches = mem_->file_len_matches_layout();
      if (!matches) return std::unexpected(matches.error());
      if (!*matches) return std::nullopt;
      auto verified = verify_checksums(mem_, mem_->get_data_root(), mem_->get_system_root());
      if (!verified) {
        if (verified.error().kind() == StorageError::Kind::Corrupted) return std::nullopt;
        return std::unexpected(verified.error());
      }
      if (!*verified) return std::nullopt;
      const u128 before = mem_->allocator_hash();
      const RebuiltRoots current{mem_->get_data_root(), mem_->get_system_root()};
      auto roots = rebuild();
      if (!roots) {
        StorageError e = roots.error().into_storage_error_or_corrupted();
        if (e.kind() == StorageError::Kind::Corrupted) return std::nullopt;
        return std::unexpected(e);
      }
      if (*roots != current) return std::nullopt;
      const u128 after = mem_->allocator_hash();
      auto durable_clean = durable_state_clean(mem_);
      if (!durable_clean) return std::unexpected(durable_clean.error());
      auto txn = begin_write_holding(writer);
      if (!txn) return std::unexpected(txn.error().into_storage_error());
      (*txn)->set_skip_post_commit_release(true);
      if (auto c = (*txn)->commit(); !c) return std::unexpected(c.error().storage_error());
      txn->reset();
      mem_->clear_needs_repair();
      return std::optional<bool>(*durable_clean && before == after);
    };
    auto answered = fast();
    if (!answered) return std::unexpected(answered.error());
    if (*answered) return **answered;
  }

  u128 expected_hash = mem_->allocator_hash();
  auto reloaded = mem_->clear_cache_and_reload();
  if (!reloaded) return std::unexpected(reloaded.error());
  // When the file changed under the state in memory (another writer, or a
  // non-durable state thrown away), the state saved with the file is what
  // the trees are compared with.
  const bool examine_saved = reloaded->transaction_id_changed;
  bool compare_hash = true;
  bool can_be_clean = true;
  if (examine_saved) {
    compare_hash = false;
    auto verified = primary_verifies(mem_);
    if (!verified) return std::unexpected(verified.error());
    if (*verified) {
      auto loaded = load_saved_allocator_state(mem_);
      if (!loaded) return std::unexpected(loaded.error().into_storage_error_or_corrupted());
      if (*loaded) {
        expected_hash = mem_->allocator_hash();
        compare_hash = true;
      }
    }
    if (!compare_hash && mem_->sharing() == ProcessSharing::MultiWriter) can_be_clean = false;
  }
  const RebuiltRoots before{mem_->get_data_root(), mem_->get_system_root()};
  auto roots = do_repair(mem_, [](RepairSession&) {});
  if (!roots) {
    if (roots.error().kind() != DatabaseError::Kind::Storage)
      pw::internal_fault("integrity check repair: {}", roots.error().to_string());
    return std::unexpected(roots.error().into_storage_error_or_corrupted());
  }
  bool clean = *roots == before && !mem_->pending_non_durable_commit() && reloaded->clean &&
               can_be_clean && (!compare_hash || mem_->allocator_hash() == expected_hash);
  if (!clean) {
    auto last = mem_->get_last_committed_transaction_id();
    if (!last) return std::unexpected(last.error());
    const uint64_t id = *last + 1;
    if (auto c = mem_->commit(roots->data, roots->system, id, true, ShrinkPolicy::Never); !c)
      return std::unexpected(c.error());
    tracker_->reserve_repair_transaction_id(id);
  }
  mem_->clear_needs_repair();
  if (auto w = mem_->begin_writable(); !w) return std::unexpected(w.error());
  if (examine_saved) {
    if (auto synced = sync_persistent_savepoints(mem_, tracker_); !synced)
      return std::unexpected(synced.error());
  }
  if (!clean && mem_->sharing() == ProcessSharing::MultiWriter) {
    if (auto saved = commit_and_trim(mem_, tracker_, writer, true); !saved)
      return std::unexpected(saved.error());
  }
  return clean;
}

}  // namespace velk
