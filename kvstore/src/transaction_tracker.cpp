/*
 * Tracks, under one mutex, who may write and which transaction ids are still referenced. A writer
 * takes the slot through Free, Initializing, Live and Finalizing back to Free, and gets its id on
 * the way to Live. Readers, savepoints and pending non-durable commits all add to one count per
 * transaction id; persistent savepoints are also counted apart. The id's byte-range lock follows
 * the difference of the two counts: it is taken when the difference rises from 0 to 1 and released
 * when it returns to 0. The public methods lock the state themselves, while the `State` helpers
 * expect the mutex to be held already.
 */
#include "transaction_tracker.h"

#include <algorithm>

#include "base/internal_fault.h"
#include "messages.h"

namespace velk {

std::string WriteSlotState::debug_string() const {
  switch (kind) {
    case Kind::Free:
      return "Free";
    case Kind::Initializing:
      return "Initializing";
    case Kind::Live:
      return fmt::format("Live({})", id);
    case Kind::Finalizing:
      return "Finalizing";
  }
  // Reached only if `kind` holds a value outside the enumerators.
  return "?";
}

// The id counts as already issued: after construction with 7, the first write transaction gets at
// least 8.
TransactionTracker::TransactionTracker(uint64_t last_transaction_id) {
  state_.lock_ignoring_poison()->last_transaction_id = last_transaction_id;
}

pw::Mutex<TransactionTracker::State>::Guard TransactionTracker::lock() {
  return state_.lock_or_fault("transaction tracker");
}

// ---- State helpers (called with the mutex held)

uint64_t TransactionTracker::State::persistent_count(uint64_t id) const {
  // A missing entry means zero, because an entry is erased when its count drops to zero.
  auto it = persistent_savepoint_references.find(id);
  return it == persistent_savepoint_references.end() ? 0 : it->second;
}

std::expected<void, StorageError> TransactionTracker::State::add_active_transaction_lock_reference(
    TransactionalMemory& mem, uint64_t id) {
  // Creates the entry at zero for a first reference, which is why the failure path below has to
  // take it out again.
  uint64_t& live = live_read_references[id];
  ++live;
  uint64_t persistent = persistent_count(id);
  PW_ASSERT_MSG(persistent <= live, msg::kPersistentExceedsReads);
  // A difference of 1 means this is the first local reader. With live 2 and persistent 2, the new
  // reference makes live 3 and the lock is taken; the next one makes live 4 and only counts.
  if (live - persistent == 1) {
    if (auto locked = mem.lock_mp_transaction(id); !locked) {
      // Undoes the increment. An entry left at zero would be reported as referenced by
      // oldest_local_referenced_transaction, which looks only at the keys.
      if (--live == 0) live_read_references.erase(id);
      return std::unexpected(locked.error());
    }
  }
  return {};
}

void TransactionTracker::State::remove_active_transaction_lock_reference(TransactionalMemory& mem,
                                                                         uint64_t id) {
  auto it = live_read_references.find(id);
  PW_ASSERT(it != live_read_references.end());
  // Copied out because the iterator is dead once the entry is erased. Example: live 3 with
  // persistent 2 leaves 2, equal to the persistent share, so the lock is released below.
  uint64_t remaining = --it->second;
  if (remaining == 0) live_read_references.erase(it);
  uint64_t persistent = persistent_count(id);
  PW_ASSERT_MSG(persistent <= remaining, msg::kPersistentExceedsReads);
  // The lock is held exactly while a local reader is left; failures to
  // release are discarded (the page store latches them itself).
  if (remaining == persistent) (void)mem.unlock_mp_transaction(id);
}

// Lowers the live and persistent counts of `id` together. Their difference stays the same, so the
// byte-range lock needs no change and no page store is passed in. The limit is checked only after
// both have moved, since in between persistent may exceed live by one.
void TransactionTracker::State::dereference_persistent_savepoint(uint64_t id) {
  auto it = live_read_references.find(id);
  PW_ASSERT(it != live_read_references.end());
  --it->second;
  uint64_t live = it->second;
  if (live == 0) live_read_references.erase(it);
  if (auto p = persistent_savepoint_references.find(id); p != persistent_savepoint_references.end())
    if (--p->second == 0) persistent_savepoint_references.erase(p);
  PW_ASSERT_MSG(persistent_count(id) <= live, msg::kPersistentExceedsReads);
}

// Local ids start at 0 and are not reused during the tracker's life; the check stops the counter
// before it could wrap.
uint64_t TransactionTracker::State::take_local_id() {
  PW_ASSERT(next_local_id != UINT64_MAX);
  return next_local_id++;
}

void TransactionTracker::State::register_savepoint(uint64_t savepoint_id,
                                                   SavepointRegistration registration) {
  // emplace leaves an existing registration untouched, so a duplicate id trips the assertion
  // instead of replacing the earlier entry.
  bool inserted = valid_savepoints.emplace(savepoint_id, registration).second;
  PW_ASSERT(inserted);
}

// ---- write slot

void TransactionTracker::take_write_slot() {
  auto state = lock();
  // The wait gives up the mutex while it sleeps and tests the slot again on waking, which covers
  // spurious wake-ups and a try_take_write_slot that got in first. The slot is marked before the
  // mutex is released, so two writers cannot both see it free.
  state.wait(write_slot_freed_,
             [&] { return state->write_slot.kind == WriteSlotState::Kind::Free; });
  state->write_slot = {WriteSlotState::Kind::Initializing, 0};
}

bool TransactionTracker::try_take_write_slot() {
  auto state = lock();
  if (state->write_slot.kind != WriteSlotState::Kind::Free) return false;
  state->write_slot = {WriteSlotState::Kind::Initializing, 0};
  return true;
}

uint64_t TransactionTracker::issue_write_transaction_id(uint64_t floor) {
  auto state = lock();
  PW_ASSERT_MSG(state->write_slot.kind == WriteSlotState::Kind::Initializing,
                "write slot is {}, expected Initializing", state->write_slot.debug_string());
  // With last id 7, a floor of 5 gives 8 and a floor of 9 gives 10. The id is recorded under the
  // same lock, so ids issued here strictly increase.
  uint64_t id = std::max(floor, state->last_transaction_id) + 1;
  state->last_transaction_id = id;
  state->write_slot = {WriteSlotState::Kind::Live, id};
  return id;
}

// Only the last issued id moves; the slot stays Live with `live_id`. With Live(8) and last id 8,
// reserving 9 means the next write transaction gets at least 10.
void TransactionTracker::reserve_transaction_id(uint64_t id, uint64_t live_id) {
  auto state = lock();
  PW_ASSERT_MSG(state->write_slot == (WriteSlotState{WriteSlotState::Kind::Live, live_id}),
                "write slot is {}, expected Live({})", state->write_slot.debug_string(), live_id);
  PW_ASSERT_MSG(id == state->last_transaction_id + 1,
                "reserved transaction id {} does not follow the last id {}", id,
                state->last_transaction_id);
  state->last_transaction_id = id;
}

void TransactionTracker::reserve_repair_transaction_id(uint64_t floor) {
  auto state = lock();
  PW_ASSERT_MSG(state->write_slot.kind == WriteSlotState::Kind::Free,
                "write slot is {}, expected Free", state->write_slot.debug_string());
  // No 1 is added here, unlike in issue_write_transaction_id: the floor itself becomes the last
  // issued id, and a higher last id is kept.
  state->last_transaction_id = std::max(floor, state->last_transaction_id);
}

void TransactionTracker::begin_finalizing() {
  auto state = lock();
  PW_ASSERT(state->write_slot.kind == WriteSlotState::Kind::Live);
  // From here reserve_transaction_id fails its check, as the slot no longer carries the live id.
  state->write_slot = {WriteSlotState::Kind::Finalizing, 0};
}

std::shared_ptr<TransactionalMemory> TransactionTracker::end_write_transaction() {
  // Declared outside the locked block so that the caller receives the page store, and may drop it,
  // after the mutex is released.
  std::shared_ptr<TransactionalMemory> deferred;
  {
    auto state = lock();
    // A Live transaction has to pass through begin_finalizing first. Initializing is accepted so
    // that a start given up before an id was issued can still free the slot.
    PW_ASSERT(state->write_slot.kind == WriteSlotState::Kind::Initializing ||
              state->write_slot.kind == WriteSlotState::Kind::Finalizing);
    state->write_slot = {WriteSlotState::Kind::Free, 0};
    deferred = std::move(state->deferred_close);
    state->deferred_close.reset();
  }
  // One free slot can admit one writer, so a single wake-up is enough. It comes after the unlock
  // so that the woken thread need not wait for this one to let go of the mutex.
  write_slot_freed_.notify_one();
  return deferred;
}

// Answers true for Initializing and Finalizing too, not only for Live.
bool TransactionTracker::write_transaction_live() {
  return lock()->write_slot.kind != WriteSlotState::Kind::Free;
}

bool TransactionTracker::defer_close_if_write_transaction_live(
    std::shared_ptr<TransactionalMemory> mem) {
  auto state = lock();
  // The test and the store share one critical section. Otherwise the writer could end between
  // them, and its end_write_transaction would miss the deferred close.
  if (state->write_slot.kind == WriteSlotState::Kind::Free) return false;
  state->deferred_close = std::move(mem);
  return true;
}

WriteSlotState TransactionTracker::write_slot() { return lock()->write_slot; }

uint64_t TransactionTracker::last_transaction_id() { return lock()->last_transaction_id; }

// ---- read references

std::expected<ReaderSnapshot, StorageError> TransactionTracker::register_read_transaction(
    TransactionalMemory& mem) {
  auto header = mem.lock_header_shared();
  if (!header) return std::unexpected(header.error());
  auto state = lock();
  // The snapshot is read and counted under the same mutex hold, so no other thread using this
  // tracker can look at the counts between the two steps.
  auto snapshot = mem.latest_committed_snapshot();
  if (!snapshot) return std::unexpected(snapshot.error());
  if (auto added = state->add_active_transaction_lock_reference(mem, snapshot->transaction_id);
      !added)
    return std::unexpected(added.error());
  return snapshot;
}

std::expected<void, StorageError> TransactionTracker::register_read_reference(
    TransactionalMemory& mem, uint64_t id) {
  auto header = mem.lock_header_shared();
  if (!header) return std::unexpected(header.error());
  return lock()->add_active_transaction_lock_reference(mem, id);
}

// Needs an existing reference on `id`, takes no header lock and reports no failure.
void TransactionTracker::deallocate_read_transaction(TransactionalMemory& mem, uint64_t id) {
  lock()->remove_active_transaction_lock_reference(mem, id);
}

std::optional<uint64_t> TransactionTracker::oldest_local_referenced_transaction() {
  auto state = lock();
  if (state->live_read_references.empty()) return std::nullopt;
  // The map is ordered and holds no zero counts, so its first key is the smallest id still
  // referenced, whether by a reader, a savepoint or a pending commit.
  return state->live_read_references.begin()->first;
}

std::optional<uint64_t> TransactionTracker::oldest_live_read_nondurable_transaction() {
  auto state = lock();
  // Ids come in ascending order, so the first match is the smallest. References on 4, 6 and 9 with
  // pending commits 6 and 7 give 6.
  for (const auto& [id, count] : state->live_read_references)
    if (state->pending_non_durable_commits.contains(id)) return id;
  return std::nullopt;
}

uint64_t TransactionTracker::live_read_count(uint64_t id) {
  auto state = lock();
  auto it = state->live_read_references.find(id);
  return it == state->live_read_references.end() ? 0 : it->second;
}

// ---- non-durable commits

std::expected<void, StorageError> TransactionTracker::register_non_durable_commit(
    TransactionalMemory& mem, uint64_t id, uint64_t durable_ancestor,
    bool has_unprocessed_freed_pages) {
  auto header = mem.lock_header_shared();
  if (!header) return std::unexpected(header.error());
  auto state = lock();
  // The ancestor is referenced before the commit is recorded, so a failure leaves both sets
  // untouched. Each commit adds its own reference: commits 11 and 12 on ancestor 10 raise its
  // count by 2.
  if (auto added = state->add_active_transaction_lock_reference(mem, durable_ancestor); !added)
    return std::unexpected(added.error());
  PW_ASSERT(state->pending_non_durable_commits.emplace(id, durable_ancestor).second);
  if (has_unprocessed_freed_pages) state->unprocessed_non_durable_commits.insert(id);
  return {};
}

void TransactionTracker::clear_pending_non_durable_commits(TransactionalMemory& mem) {
  auto state = lock();
  auto pending = std::move(state->pending_non_durable_commits);
  state->pending_non_durable_commits.clear();
  // Drops one reference per commit, matching the one each registration added, so a shared ancestor
  // is released as often as it was named. The unprocessed set is left as it is.
  for (const auto& [id, ancestor] : pending)
    state->remove_active_transaction_lock_reference(mem, ancestor);
}

bool TransactionTracker::is_unprocessed_non_durable_commit(uint64_t id) {
  return lock()->unprocessed_non_durable_commits.contains(id);
}

std::optional<uint64_t> TransactionTracker::oldest_unprocessed_non_durable_commit() {
  auto state = lock();
  if (state->unprocessed_non_durable_commits.empty()) return std::nullopt;
  // The set is ordered, so its first element is the smallest id.
  return *state->unprocessed_non_durable_commits.begin();
}

void TransactionTracker::mark_non_durable_freed_pages_processed(uint64_t id) {
  lock()->unprocessed_non_durable_commits.erase(id);
}

void TransactionTracker::mark_non_durable_freed_pages_processed(const std::vector<uint64_t>& ids) {
  auto state = lock();
  // Ids that are not in the set are skipped without effect.
  for (uint64_t id : ids) state->unprocessed_non_durable_commits.erase(id);
}

// ---- savepoints

TransactionTracker::AllocatedSavepoint TransactionTracker::allocate_savepoint(
    uint64_t transaction_id) {
  auto state = lock();
  // Raised before use, so a fresh tracker hands out savepoint id 1 first.
  uint64_t savepoint_id = ++state->last_savepoint_id;
  uint64_t local_id = state->take_local_id();
  state->register_savepoint(savepoint_id, {local_id, transaction_id});
  return {savepoint_id, local_id};
}

// Comparing the answer with a remembered local id tells whether the savepoint is still the same
// registration: an id dropped and registered again gets a new number.
std::optional<uint64_t> TransactionTracker::savepoint_local_id(uint64_t savepoint_id) {
  auto state = lock();
  auto it = state->valid_savepoints.find(savepoint_id);
  if (it == state->valid_savepoints.end()) return std::nullopt;
  return it->second.local_id;
}

// Leaves the reference counts alone; the savepoint's reference has to be dropped separately. An
// unknown id is ignored.
void TransactionTracker::remove_savepoint_registration(uint64_t savepoint_id) {
  auto state = lock();
  state->valid_savepoints.erase(savepoint_id);
  state->persistent_savepoint_ids.erase(savepoint_id);
}

void TransactionTracker::convert_savepoint_to_persistent(TransactionalMemory& mem,
                                                         uint64_t savepoint_id) {
  auto state = lock();
  auto it = state->valid_savepoints.find(savepoint_id);
  PW_ASSERT(it != state->valid_savepoints.end());
  uint64_t id = it->second.transaction_id;
  state->persistent_savepoint_ids.insert(savepoint_id);
  uint64_t persistent = ++state->persistent_savepoint_references[id];
  auto live = state->live_read_references.find(id);
  uint64_t live_count = live == state->live_read_references.end() ? 0 : live->second;
  PW_ASSERT_MSG(persistent <= live_count, msg::kPersistentExceedsReads);
  // The live count is unchanged; one of its references merely counts as persistent now. With live
  // 1 and persistent raised to 1 the lock is released; a further reader, live 2, keeps it.
  if (live_count == persistent) (void)mem.unlock_mp_transaction(id);
}

void TransactionTracker::deallocate_persistent_savepoint(uint64_t savepoint_id,
                                                         uint64_t transaction_id) {
  // Each step takes the mutex on its own. The registration goes first, so other threads may
  // briefly see a reference without its savepoint, but not a savepoint whose reference is already
  // gone.
  remove_savepoint_registration(savepoint_id);
  lock()->dereference_persistent_savepoint(transaction_id);
}

void TransactionTracker::invalidate_savepoints(const std::set<uint64_t>& savepoint_ids) {
  auto state = lock();
  for (uint64_t id : savepoint_ids) {
    state->valid_savepoints.erase(id);
    state->persistent_savepoint_ids.erase(id);
  }
}

std::vector<uint64_t> TransactionTracker::list_savepoints_after(uint64_t savepoint_id) {
  auto state = lock();
  std::vector<uint64_t> out;
  // upper_bound leaves out `savepoint_id` itself, which need not be registered. With 2, 5 and 8
  // registered, both 5 and 6 give just 8.
  for (auto it = state->valid_savepoints.upper_bound(savepoint_id);
       it != state->valid_savepoints.end(); ++it)
    out.push_back(it->first);
  return out;
}

std::optional<std::pair<uint64_t, uint64_t>> TransactionTracker::oldest_savepoint_excluding(
    const std::set<uint64_t>& excluded) {
  auto state = lock();
  // Oldest means the smallest savepoint id, not the smallest transaction id. The pair holds the
  // savepoint id, then its transaction id.
  for (const auto& [savepoint_id, registration] : state->valid_savepoints)
    if (!excluded.contains(savepoint_id))
      return std::pair{savepoint_id, registration.transaction_id};
  return std::nullopt;
}

bool TransactionTracker::any_savepoint_exists() { return !lock()->valid_savepoints.empty(); }

bool TransactionTracker::any_persistent_savepoint_exists() {
  return !lock()->persistent_savepoint_ids.empty();
}

// A savepoint counts as ephemeral when it is registered but absent from the persistent set.
bool TransactionTracker::any_ephemeral_savepoint_exists() {
  auto state = lock();
  for (const auto& [savepoint_id, registration] : state->valid_savepoints)
    if (!state->persistent_savepoint_ids.contains(savepoint_id)) return true;
  return false;
}

bool TransactionTracker::any_user_read_reference_exists() {
  auto state = lock();
  std::map<uint64_t, uint64_t> held_by_non_durable;
  for (const auto& [id, ancestor] : state->pending_non_durable_commits)
    ++held_by_non_durable[ancestor];
  for (const auto& [id, count] : state->live_read_references) {
    auto it = held_by_non_durable.find(id);
    // With commits 11 and 12 pending on ancestor 10, a count of 2 on id 10 is fully explained by
    // them; a count of 3 means something else, such as a reader or savepoint, holds it too.
    if (count > (it == held_by_non_durable.end() ? 0 : it->second)) return true;
  }
  return false;
}

void TransactionTracker::restore_savepoint_counter_state(uint64_t savepoint_id) {
  auto state = lock();
  // The counter only rises: at 7, restoring 4 keeps 7, so the next savepoint gets 8.
  state->last_savepoint_id = std::max(state->last_savepoint_id, savepoint_id);
}

// Works in two passes. With 3 on transaction 20 and 4 on 21 registered, and the file holding 3 on
// 20, 4 on 25 and 5 on 26, the first pass drops 4 and its reference on 21. The second adds 4 on 25
// and 5 on 26 with new local ids; 3 keeps its local id.
void TransactionTracker::sync_persistent_savepoints(const std::map<uint64_t, uint64_t>& stored) {
  auto state = lock();
  // Collected first, because erasing from the set inside the loop over it would invalidate the
  // loop's iterator.
  std::vector<uint64_t> stale;
  for (uint64_t savepoint_id : state->persistent_savepoint_ids) {
    auto registration = state->valid_savepoints.find(savepoint_id);
    PW_ASSERT(registration != state->valid_savepoints.end());
    auto it = stored.find(savepoint_id);
    if (it == stored.end() || it->second != registration->second.transaction_id)
      stale.push_back(savepoint_id);
  }
  for (uint64_t savepoint_id : stale) {
    state->persistent_savepoint_ids.erase(savepoint_id);
    auto registration = state->valid_savepoints.find(savepoint_id);
    PW_ASSERT(registration != state->valid_savepoints.end());
    uint64_t transaction_id = registration->second.transaction_id;
    state->valid_savepoints.erase(registration);
    state->dereference_persistent_savepoint(transaction_id);
  }
  for (const auto& [savepoint_id, transaction_id] : stored) {
    if (state->valid_savepoints.contains(savepoint_id)) continue;
    // Both counts rise together, so the number of local readers is unchanged and no byte-range
    // lock is taken.
    ++state->live_read_references[transaction_id];
    ++state->persistent_savepoint_references[transaction_id];
    uint64_t local_id = state->take_local_id();
    state->register_savepoint(savepoint_id, {local_id, transaction_id});
    state->persistent_savepoint_ids.insert(savepoint_id);
  }
}

}  // namespace velk
