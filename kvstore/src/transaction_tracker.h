// The in-process registry of everything that keeps old pages alive or keeps
// other writers out: the single write slot, read references on committed
// transactions (readers, savepoints, pending non-durable commits), savepoint
// registrations, non-durable commits not yet covered by a durable one, and a
// close deferred until the running write transaction ends. One per open
// database, shared by reference count by the database, every transaction and
// every write slot.
//
// In the shared concurrency modes every locally read transaction id is also
// held as a shared byte-range lock of the page store, so that other processes
// see which transactions this one still reads; in the exclusive mode the page
// store makes those calls no-ops.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/poison_mutex.h"
#include "tree_store/page_store/page_manager.h"
#include "velk/error.h"

namespace velk {

// Where the write slot stands. `Live` carries the running transaction's id.
struct WriteSlotState {
  enum class Kind : uint8_t { Free, Initializing, Live, Finalizing };
  Kind kind = Kind::Free;
  uint64_t id = 0;  // meaningful for Live only

  // "Free", "Initializing", "Live(7)", "Finalizing".
  std::string debug_string() const;
  friend bool operator==(const WriteSlotState&, const WriteSlotState&) = default;
};

// One savepoint registered in this process: a local number that tells apart
// registrations of the same savepoint id, and the snapshot's transaction.
struct SavepointRegistration {
  uint64_t local_id = 0;
  uint64_t transaction_id = 0;
};

class TransactionTracker {
 public:
  // `last_transaction_id` is the highest id already issued: the open passes
  // the last committed id + 1.
  explicit TransactionTracker(uint64_t last_transaction_id);
  TransactionTracker(const TransactionTracker&) = delete;
  TransactionTracker& operator=(const TransactionTracker&) = delete;

  // ---- write slot

  // Waits until the slot is free, then marks it Initializing.
  void take_write_slot();
  // Free -> Initializing and true; otherwise false at once.
  bool try_take_write_slot();
  // Requires Initializing. Issues max(floor, last id) + 1 and makes the slot
  // Live with it. `floor` is the page store's last committed id.
  uint64_t issue_write_transaction_id(uint64_t floor);
  // Requires Live(live_id) and id == last id + 1; records id as issued (the
  // in-memory commit that publishes released pages uses it).
  void reserve_transaction_id(uint64_t id, uint64_t live_id);
  // Requires Free; raises the last id to at least `floor`.
  void reserve_repair_transaction_id(uint64_t floor);
  // Requires Live; moves to Finalizing.
  void begin_finalizing();
  // Requires Initializing or Finalizing; frees the slot, wakes one waiting
  // writer and hands back the deferred close, if any.
  std::shared_ptr<TransactionalMemory> end_write_transaction();
  bool write_transaction_live();
  // While the slot is not free, keeps `mem` as the deferred close (replacing
  // an earlier one) and answers true; otherwise false.
  bool defer_close_if_write_transaction_live(std::shared_ptr<TransactionalMemory> mem);
  WriteSlotState write_slot();
  uint64_t last_transaction_id();

  // ---- read references

  // Registers a reader of the latest committed snapshot. Takes the page
  // store's shared header lock first, then the tracker mutex. On failure
  // nothing is registered.
  std::expected<ReaderSnapshot, StorageError> register_read_transaction(TransactionalMemory& mem);
  // Adds one reference on an id already known to be committed (savepoints).
  std::expected<void, StorageError> register_read_reference(TransactionalMemory& mem, uint64_t id);
  // Drops one reference taken by one of the two calls above.
  void deallocate_read_transaction(TransactionalMemory& mem, uint64_t id);
  // The smallest id with a live reference.
  std::optional<uint64_t> oldest_local_referenced_transaction();
  // The smallest referenced id that is itself a pending non-durable commit.
  std::optional<uint64_t> oldest_live_read_nondurable_transaction();
  // Live reference count of `id` (0 when none); for diagnostics and tests.
  uint64_t live_read_count(uint64_t id);

  // ---- non-durable commits

  // Records a non-durable commit that keeps `durable_ancestor` alive. Takes
  // the header lock, then the mutex. On failure nothing is registered.
  std::expected<void, StorageError> register_non_durable_commit(TransactionalMemory& mem,
                                                                uint64_t id,
                                                                uint64_t durable_ancestor,
                                                                bool has_unprocessed_freed_pages);
  // A durable commit: forgets every pending non-durable commit and its
  // reference on its durable ancestor.
  void clear_pending_non_durable_commits(TransactionalMemory& mem);
  bool is_unprocessed_non_durable_commit(uint64_t id);
  std::optional<uint64_t> oldest_unprocessed_non_durable_commit();
  void mark_non_durable_freed_pages_processed(uint64_t id);
  void mark_non_durable_freed_pages_processed(const std::vector<uint64_t>& ids);

  // ---- savepoints

  struct AllocatedSavepoint {
    uint64_t savepoint_id;
    uint64_t local_id;
  };
  // Registers a new savepoint on `transaction_id`. The caller holds the read
  // reference that keeps the snapshot alive.
  AllocatedSavepoint allocate_savepoint(uint64_t transaction_id);
  std::optional<uint64_t> savepoint_local_id(uint64_t savepoint_id);
  void remove_savepoint_registration(uint64_t savepoint_id);
  // Requires a registration. Counts the savepoint's reference as persistent;
  // releases the id's byte-range lock once no local reader is left.
  void convert_savepoint_to_persistent(TransactionalMemory& mem, uint64_t savepoint_id);
  void deallocate_persistent_savepoint(uint64_t savepoint_id, uint64_t transaction_id);
  // Forgets the registrations; reference counts stay.
  void invalidate_savepoints(const std::set<uint64_t>& savepoint_ids);
  std::vector<uint64_t> list_savepoints_after(uint64_t savepoint_id);
  std::optional<std::pair<uint64_t, uint64_t>> oldest_savepoint_excluding(
      const std::set<uint64_t>& excluded);
  bool any_savepoint_exists();
  bool any_persistent_savepoint_exists();
  bool any_ephemeral_savepoint_exists();
  // True when some id has more references than the pending non-durable
  // commits that name it as their durable ancestor.
  bool any_user_read_reference_exists();
  void restore_savepoint_counter_state(uint64_t savepoint_id);
  // Makes the persistent registrations match `stored` (savepoint id ->
  // transaction id, as kept in the file).
  void sync_persistent_savepoints(const std::map<uint64_t, uint64_t>& stored);

 private:
  struct State {
    WriteSlotState write_slot;
    uint64_t last_savepoint_id = 0;
    uint64_t next_local_id = 0;
    std::map<uint64_t, uint64_t> live_read_references;
    // The persistent savepoints' share of live_read_references.
    std::map<uint64_t, uint64_t> persistent_savepoint_references;
    uint64_t last_transaction_id = 0;
    std::map<uint64_t, SavepointRegistration> valid_savepoints;
    std::set<uint64_t> persistent_savepoint_ids;
    // Non-durable commit id -> the durable transaction it keeps alive.
    std::map<uint64_t, uint64_t> pending_non_durable_commits;
    std::set<uint64_t> unprocessed_non_durable_commits;
    std::shared_ptr<TransactionalMemory> deferred_close;

    uint64_t persistent_count(uint64_t id) const;
    std::expected<void, StorageError> add_active_transaction_lock_reference(
        TransactionalMemory& mem, uint64_t id);
    void remove_active_transaction_lock_reference(TransactionalMemory& mem, uint64_t id);
    void dereference_persistent_savepoint(uint64_t id);
    uint64_t take_local_id();
    void register_savepoint(uint64_t savepoint_id, SavepointRegistration registration);
  };

  pw::Mutex<State>::Guard lock();

  // Guards the whole state. Lock order: innermost of the database layer,
  // taken after the page store's header lock, never before it.
  pw::Mutex<State> state_;
  // Writers of this process wait here for the write slot.
  std::condition_variable write_slot_freed_;
};

}  // namespace velk
