// Savepoints of a write transaction: taking ephemeral and stored ones,
// listing, reading back and deleting the stored ones, and returning the
// database to one.
#include "base/internal_fault.h"
#include "freed_page_lists.h"
#include "messages.h"
#include "system_types.h"
#include "transactions.h"

namespace velk {

namespace {

using PageListKey = TransactionIdWithPagination;
using SavepointTree = BtreeMut<Codec<SavepointId>>;
using SavepointCodec = Codec<SavepointId>;

// Both savepoint tables are searched with this encoding, and SavepointCodec::from_bytes reads it
// back. An id takes eight bytes with the lowest first, so 5 becomes a 5 followed by seven zero
// bytes.
std::vector<uint8_t> savepoint_key(uint64_t id) {
  std::vector<uint8_t> key;
  SavepointCodec::encode(SavepointId{id}, key);
  return key;
}

SavepointError storage(StorageError e) { return SavepointError::storage(std::move(e)); }

}  // namespace

Savepoint::~Savepoint() {
  // A stored savepoint has to stay registered after its handle is gone, because its record can
  // still be read back and restored. Only an ephemeral one ends together with its handle.
  if (!persistent_) tracker_->remove_savepoint_registration(id_);
}

// Keeps two outcomes apart: an error when the look-up itself fails, and an empty optional when
// there is no root to read. Callers take the empty optional as a table without entries, not as
// damage.
template <typename K, typename V>
std::expected<std::optional<BtreeHeader>, StorageError> WriteTransaction::system_root_of(
    std::string_view name) const {
  auto found = system_->get_table<K, V>(name, TableType::Normal);
  if (!found)
    return std::unexpected(
        found.error().into_storage_error_or_corrupted(msg::kSystemTableCorrupted));
  if (!*found) return std::optional<BtreeHeader>();
  return (*found)->table_root();
}

std::expected<std::unique_ptr<Savepoint>, SavepointError> WriteTransaction::create_savepoint() {
  // The snapshot below comes from the tracker and holds none of this transaction's own changes. A
  // savepoint taken after a change would therefore not describe what the transaction sees, so it
  // is refused.
  if (dirty_) return std::unexpected(SavepointError::savepoint_unusable());
  auto snapshot = tracker_->register_read_transaction(*mem_);
  if (!snapshot) return std::unexpected(storage(snapshot.error()));
  // The guard takes over the read registration made just above. The handle shares it, so dropping
  // the handle ends the registration unless the guard has been told to keep it.
  auto guard = std::make_shared<ReadRegistration>(mem_, tracker_, snapshot->transaction_id);
  auto ids = tracker_->allocate_savepoint(snapshot->transaction_id);
  return std::unique_ptr<Savepoint>(new Savepoint(tracker_, std::move(guard), ids.savepoint_id,
                                                  ids.local_id, snapshot->data_root,
                                                  mem_->get_version()));
}

std::expected<std::unique_ptr<Savepoint>, SavepointError> WriteTransaction::ephemeral_savepoint() {
  // An ephemeral savepoint lives only in this tracker and leaves no record in the database, which
  // is why this sharing mode refuses it. persistent_savepoint calls create_savepoint directly and
  // is not held back by this check.
  if (mem_->sharing() == ProcessSharing::MultiWriter)
    return std::unexpected(SavepointError::shared_ephemeral_savepoint());
  return create_savepoint();
}

// Captures the state first, then writes two system tables, the next id and the record, and only
// then turns the in-memory registration into a lasting one. Both writes belong to this
// transaction, so an abort discards them, and created_persistent_ lets the abort undo the
// tracker's side as well.
std::expected<uint64_t, SavepointError> WriteTransaction::persistent_savepoint() {
  if (durability_ == Durability::NonDurable)
    return std::unexpected(SavepointError::immediate_durability_required());
  // Dropped unpersisted (ending its registration) on every failure below.
  auto savepoint = create_savepoint();
  if (!savepoint) return std::unexpected(savepoint.error());
  const uint64_t id = (*savepoint)->id();
  auto stored_next = system_->open_table_and_flush_table_root<Unit, SavepointId>(
      kNextSavepointId, [&](BtreeMut<Codec<Unit>>& tree) -> std::expected<void, StorageError> {
        // The stored next id may rise but never fall, so that an id is not issued twice. With id 4
        // and a stored 9 it stays 9; with id 9 and a stored 9 it becomes 10.
        uint64_t next = id + 1;
        {
          // The inner scope ends this borrowed view of the tree before the insert below changes
          // it.
          auto found = tree.get({});
          if (!found) return std::unexpected(found.error());
          if (*found) {
            auto stored = SavepointCodec::from_bytes((*found)->bytes());
            if (!stored) return std::unexpected(stored.error());
            next = std::max(next, stored->value);
          }
        }
        auto inserted = tree.insert({}, savepoint_key(next));
        if (!inserted) return std::unexpected(inserted.error());
        return {};
      });
  if (!stored_next) return std::unexpected(storage(stored_next.error()));
  // The record holds the root of the user tables only. A restore works out the system tables' side
  // from the page lists kept per transaction id.
  auto record =
      SerializedSavepoint::encode({SerializedSavepoint::kVersion, id,
                                   (*savepoint)->transaction_id(), (*savepoint)->user_root_});
  auto stored = system_->open_table_and_flush_table_root<SavepointId, SerializedSavepoint>(
      kPersistentSavepoints, [&](SavepointTree& tree) -> std::expected<void, StorageError> {
        auto inserted = tree.insert(savepoint_key(id), record);
        if (!inserted) return std::unexpected(inserted.error());
        return {};
      });
  if (!stored) return std::unexpected(storage(stored.error()));
  (*savepoint)->persistent_ = true;
  (*savepoint)->guard_->keep();
  // The handle is destroyed on return. The persistent mark and the kept guard must be in place by
  // then, or its destructor would remove the registration of a savepoint that is now stored.
  tracker_->convert_savepoint_to_persistent(*mem_, id);
  created_persistent_.emplace(id, (*savepoint)->transaction_id());
  return id;
}

// Builds a new handle from the stored record. A missing table and a missing id give the same
// unusable error, while a record that does not decode or names another id is reported as a storage
// error.
std::expected<std::unique_ptr<Savepoint>, SavepointError>
WriteTransaction::get_persistent_savepoint(uint64_t id) {
  auto root = system_root_of<SavepointId, SerializedSavepoint>(kPersistentSavepoints);
  if (!root) return std::unexpected(storage(root.error()));
  if (!*root) return std::unexpected(SavepointError::savepoint_unusable());
  std::optional<SavepointRecord> record;
  {
    Btree<SavepointCodec> tree(*root, pages_, std::nullopt);
    auto found = tree.get(savepoint_key(id));
    if (!found) return std::unexpected(storage(found.error()));
    if (!*found) return std::unexpected(SavepointError::savepoint_unusable());
    auto parsed = SerializedSavepoint((*found)->bytes()).parse();
    if (!parsed) return std::unexpected(storage(parsed.error()));
    if (parsed->savepoint_id != id)
      return std::unexpected(storage(StorageError::corrupted(msg::kCorruptedSavepoint)));
    // Copied out so that the record outlives the tree and the page view it was parsed from.
    record = *parsed;
  }
  // The handle takes a read reference of its own, apart from the one held for the stored
  // savepoint, so dropping the handle leaves the latter in place. It comes before the guard, which
  // must only stand for a reference that was really taken.
  if (auto r = tracker_->register_read_reference(*mem_, record->transaction_id); !r)
    return std::unexpected(storage(r.error()));
  auto guard = std::make_shared<ReadRegistration>(mem_, tracker_, record->transaction_id);
  // A registration that does not name this record's transaction (or none)
  // makes the handle unusable for a restore.
  auto local = tracker_->savepoint_local_id(id);
  // Without a registration the local id is filled with UINT64_MAX. The handle can still be
  // inspected, but restore_savepoint looks the id up again and refuses it.
  auto handle = std::unique_ptr<Savepoint>(new Savepoint(tracker_, std::move(guard), id,
                                                         local.value_or(UINT64_MAX),
                                                         record->user_root, record->version));
  handle->persistent_ = true;
  return handle;
}

// Maps each stored savepoint id to the transaction it captured. The first unreadable or misfiled
// record fails the whole call, so a caller never gets a partial map that looks complete.
std::expected<std::map<uint64_t, uint64_t>, StorageError> read_stored_savepoints(
    const std::optional<BtreeHeader>& table_root, std::shared_ptr<PageReader> pages) {
  std::map<uint64_t, uint64_t> out;
  if (!table_root) return out;
  BtreeCursorRange<SavepointCodec> range(table_root->root, std::move(pages), std::nullopt);
  for (;;) {
    auto next = range.next();
    if (!next) return std::unexpected(next.error());
    if (!*next) return out;
    auto ids = SerializedSavepoint((*next)->value()).get_ids();
    if (!ids) return std::unexpected(ids.error());
    // A record filed under another id than its own is as damaged as one
    // that does not decode.
    auto key = SavepointCodec::from_bytes((*next)->key());
    if (!key) return std::unexpected(key.error());
    if (key->value != ids->savepoint_id)
      return std::unexpected(StorageError::corrupted(msg::kCorruptedSavepoint));
    out[ids->savepoint_id] = ids->transaction_id;
  }
}

// The ids come out in ascending order because they are taken from a std::map. restore_savepoint
// relies on this when it reads the last one as the highest.
std::expected<std::vector<uint64_t>, StorageError> WriteTransaction::list_persistent_savepoints()
    const {
  auto stored = persistent_savepoint_transactions();
  if (!stored) return std::unexpected(stored.error());
  std::vector<uint64_t> ids;
  for (const auto& entry : *stored) ids.push_back(entry.first);
  return ids;
}

std::expected<std::map<uint64_t, uint64_t>, StorageError>
WriteTransaction::persistent_savepoint_transactions() const {
  auto root = system_root_of<SavepointId, SerializedSavepoint>(kPersistentSavepoints);
  if (!root) return std::unexpected(root.error());
  return read_stored_savepoints(*root, pages_);
}

std::expected<std::optional<uint64_t>, StorageError>
WriteTransaction::next_persistent_savepoint_id() const {
  auto root = system_root_of<Unit, SavepointId>(kNextSavepointId);
  if (!root) return std::unexpected(root.error());
  if (!*root) return std::optional<uint64_t>();
  // The table has a single possible key, the empty one, and values of fixed width, so that width
  // is passed here where the savepoint records pass none.
  Btree<Codec<Unit>> tree(*root, pages_, SavepointCodec::fixed_width);
  auto found = tree.get({});
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<uint64_t>();
  auto id = SavepointCodec::from_bytes((*found)->bytes());
  if (!id) return std::unexpected(id.error());
  return std::optional(id->value);
}

// Removes the record within this transaction but leaves the tracker alone until commit. Returns
// false, not an error, when the id is not stored.
std::expected<bool, SavepointError> WriteTransaction::delete_persistent_savepoint(uint64_t id) {
  if (durability_ == Durability::NonDurable)
    return std::unexpected(SavepointError::immediate_durability_required());
  auto root = system_root_of<SavepointId, SerializedSavepoint>(kPersistentSavepoints);
  if (!root) return std::unexpected(storage(root.error()));
  if (!*root) return false;
  std::optional<uint64_t> transaction;
  auto removed = system_->open_table_and_flush_table_root<SavepointId, SerializedSavepoint>(
      kPersistentSavepoints, [&](SavepointTree& tree) -> std::expected<void, StorageError> {
        {
          auto found = tree.get(savepoint_key(id));
          if (!found) return std::unexpected(found.error());
          // Leaves transaction empty, which is how the code after the callback tells "not there"
          // from "removed".
          if (!*found) return {};
          auto ids = SerializedSavepoint((*found)->bytes()).get_ids();
          if (!ids) return std::unexpected(ids.error());
          transaction = ids->transaction_id;
        }
        auto gone = tree.remove(savepoint_key(id));
        if (!gone) return std::unexpected(gone.error());
        return {};
      });
  if (!removed) return std::unexpected(storage(removed.error()));
  if (!transaction) return false;
  // The registration must hold until the commit: if the transaction aborts, the record is still
  // stored and its pages must still be protected.
  deleted_persistent_.emplace_back(id, *transaction);
  return true;
}

// Every check that can refuse the savepoint runs before set_dirty, so a refusal leaves the
// transaction as it was. From there on a failure may leave the state half changed, and the
// transaction is poisoned.
std::expected<void, SavepointError> WriteTransaction::restore_savepoint(
    const Savepoint& savepoint) {
  if (savepoint.tracker_ != tracker_) return std::unexpected(SavepointError::savepoint_unusable());
  // Matching the id is not enough. The local id must also be the one the tracker holds now, so a
  // handle from an earlier registration of the same id is turned away.
  auto local = tracker_->savepoint_local_id(savepoint.id());
  if (invalidated_savepoints_.contains(savepoint.id()) || !local || *local != savepoint.local_id_)
    return std::unexpected(SavepointError::savepoint_unusable());
  // Restoring deletes the stored savepoints with higher ids, which a non-durable transaction may
  // not do. With 1, 3 and 5 stored, restoring 3 is refused because of 5; with only 1 and 3 it goes
  // ahead. Found later, the same refusal would poison the transaction.
  if (durability_ == Durability::NonDurable) {
    auto stored = list_persistent_savepoints();
    if (!stored) return std::unexpected(storage(stored.error()));
    if (!stored->empty() && stored->back() > savepoint.id())
      return std::unexpected(SavepointError::immediate_durability_required());
  }
  PW_ASSERT_MSG(savepoint.version_ == mem_->get_version(), "savepoint version {} differs from {}",
                savepoint.version_, mem_->get_version());
  // The captured root is trusted only once its pages still match it.
  if (savepoint.user_root_ && !mem_->page_in_layout(savepoint.user_root_->root))
    return std::unexpected(storage(StorageError::corrupted(msg::kSavepointRootCorrupted)));
  // This reads pages starting at the captured root, so the layout check on that root has to come
  // first.
  auto verified = TableTree(savepoint.user_root_, pages_).verify_directory_checksum();
  if (!verified) return std::unexpected(storage(verified.error()));
  if (!*verified)
    return std::unexpected(storage(StorageError::corrupted(msg::kSavepointRootCorrupted)));
  set_dirty();
  if (auto restored = restore_savepoint_inner(savepoint); !restored) {
    poison();
    return std::unexpected(storage(restored.error()));
  }
  return {};
}

std::expected<void, StorageError> WriteTransaction::restore_savepoint_inner(
    const Savepoint& savepoint) {
  // An open table would go on working on the tree that the next step replaces.
  PW_ASSERT_MSG(open_tables_.empty(), "assertion failed: self.open_tables.is_empty()");
  const uint64_t captured = savepoint.transaction_id();
  user_->set_root(savepoint.user_root_);

  // Pages freed after the savepoint are part of the restored state again.
  auto unreachable = system_root_of<PageListKey, PageList>(kDataPagesUnreachable);
  if (!unreachable) return std::unexpected(unreachable.error());
  if (*unreachable) {
    auto kept = system_->open_table_and_flush_table_root<PageListKey, PageList>(
        kDataPagesUnreachable, [&](PageListTree& tree) {
          // Keys sort by transaction, then by pagination. For a savepoint that captured
          // transaction 10 the range starts at (11, 0), so the lists of 10 and earlier stay.
          return remove_entries(tree, Bound::included(page_list_key(captured + 1, 0)),
                                Bound::unbounded());
        });
    if (!kept) return kept;
  }

  // What this transaction allocated so far goes back at once; what it freed
  // was live at the savepoint or is among the pages allocated since.
  pages_->give_back_kept_page();
  // No committed root can refer to these pages, so they are freed directly. Pages from commits
  // since the savepoint go through the freed list below instead, as older readers may still use
  // them.
  for (PageNumber page : user_allocated_->reset()) allocator_.free(page, *no_record_);
  std::vector<PageNumber> allocated_since;
  auto allocated = system_root_of<PageListKey, PageList>(kDataPagesAllocated);
  if (!allocated) return std::unexpected(allocated.error());
  if (*allocated) {
    // The records stay: while an older savepoint lives, its own restore
    // needs them (the pages they list stay allocated until then, listed as
    // freed by this transaction, whose entry such a restore drops again).
    BtreeCursorRange<Codec<PageListKey>> range((*allocated)->root, pages_, std::nullopt,
                                               Bound::included(page_list_key(captured + 1, 0)),
                                               Bound::unbounded());
    for (;;) {
      auto next = range.next();
      if (!next) return std::unexpected(next.error());
      if (!*next) break;
      auto listed = PageList((*next)->value()).pages();
      if (!listed) return std::unexpected(listed.error());
      allocated_since.insert(allocated_since.end(), listed->begin(), listed->end());
    }
  }
  // Allocations that have not been persisted are asked of mem_ and added to those read from the
  // stored records.
  std::vector<PageNumber> unpersisted = mem_->unpersisted_allocations_after(captured);
  {
    // The list is replaced, not extended: pages this transaction had freed may be live again under
    // the restored root, and freeing them would damage it.
    auto freed = user_freed_->lock_or_fault("user freed pages");
    freed->clear();
    freed->insert(freed->end(), allocated_since.begin(), allocated_since.end());
    freed->insert(freed->end(), unpersisted.begin(), unpersisted.end());
  }

  // Later savepoints describe a state that the restore undoes. They are refused within this
  // transaction from now on, but the tracker drops them only at commit. The restored savepoint and
  // earlier ones stay usable.
  for (uint64_t id : tracker_->list_savepoints_after(savepoint.id()))
    invalidated_savepoints_.insert(id);
  // The ids are collected before the loop because each deletion changes the tree they come from.
  auto stored = list_persistent_savepoints();
  if (!stored) return std::unexpected(stored.error());
  for (uint64_t id : *stored) {
    if (id <= savepoint.id()) continue;
    auto deleted = delete_persistent_savepoint(id);
    // Only a storage error can arrive here; the durability refusal was ruled out by
    // restore_savepoint before any change was made.
    if (!deleted) return std::unexpected(deleted.error().storage_error());
  }
  restored_transaction_ = captured;
  return {};
}

// Brings the tracker in line with what was committed. Created savepoints need no step beyond
// forgetting them here, since they were registered as persistent when they were stored.
void WriteTransaction::apply_savepoint_state_on_commit() {
  for (const auto& [id, transaction] : deleted_persistent_)
    tracker_->deallocate_persistent_savepoint(id, transaction);
  if (!invalidated_savepoints_.empty()) tracker_->invalidate_savepoints(invalidated_savepoints_);
  deleted_persistent_.clear();
  created_persistent_.clear();
  invalidated_savepoints_.clear();
}

void WriteTransaction::apply_savepoint_state_on_abort() {
  // A savepoint both created and deleted in this transaction is in both lists, yet it is released
  // once: here on abort, or through deleted_persistent_ on commit.
  for (const auto& [id, transaction] : created_persistent_)
    tracker_->deallocate_persistent_savepoint(id, transaction);
  deleted_persistent_.clear();
  created_persistent_.clear();
  invalidated_savepoints_.clear();
}

}  // namespace velk
