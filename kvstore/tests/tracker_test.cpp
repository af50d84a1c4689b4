/*
 * Drives a transaction tracker directly and checks the three things it keeps: the single write
 * slot, the counted references to transaction ids, and the savepoints. The slot goes from free
 * through initializing, live and finalizing back to free, and a step out of order is a fault.
 * Readers, savepoints and non-durable commits all add to an id's count, and in shared mode plain
 * readers also hold a file lock on the id. Most tests walk one fixed sequence; two use threads,
 * and one compares random traffic with a model.
 */
#include "transaction_tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "base/internal_fault.h"
#include "support/memory_store.h"
#include "test_util.h"
#include "tree_store/page_store/file_backend.h"

namespace velk {
namespace {

using testing::TempFile;

// A database file shared with other processes, plus a second descriptor of
// the same file through which the test sees which transaction bytes are
// locked (open-file-description locks conflict across descriptors).
struct SharedFile {
  TempFile file;
  // Members are built in this order and destroyed in reverse, so the file exists before either
  // user opens it and is removed only after both are gone.
  std::shared_ptr<TransactionalMemory> mem =
      testing::open_store(FileBackend::from_file(file.open()), ProcessSharing::SingleWriter);
  std::unique_ptr<FileBackend> observer = FileBackend::from_file(file.open());

  bool transaction_locked(uint64_t id) {
    // Each transaction id has one byte of its own: id 3 is the range from kTransactionLockBase + 3
    // up to, but not including, kTransactionLockBase + 4. The query goes through the second
    // descriptor because a descriptor does not conflict with its own locks.
    auto held = observer->query_lock_range(
        LockRange::half_open(kTransactionLockBase + id, kTransactionLockBase + id + 1));
    EXPECT_TRUE(held);
    return held && *held;
  }
};

// ---- write slot

TEST(TransactionTracker, IssuedIdIsOneAboveTheLargerOfFloorAndLastId) {
  struct Case {
    uint64_t last;
    uint64_t floor;
    uint64_t expected;
  };
  // The rows put the floor below, at and above the last id. With last id 5 and floor 9 the answer
  // is 10, so ids may jump ahead but do not go back.
  const Case cases[] = {{5, 2, 6}, {5, 5, 6}, {5, 9, 10}, {0, 0, 1}};
  for (const Case& c : cases) {
    TransactionTracker tracker(c.last);
    // An id can be issued only after the slot is taken; issuing one moves the slot from
    // initializing to live and stores the id as the last one.
    tracker.take_write_slot();
    EXPECT_EQ(tracker.issue_write_transaction_id(c.floor), c.expected) << c.last << " " << c.floor;
    EXPECT_EQ(tracker.last_transaction_id(), c.expected);
    EXPECT_EQ(tracker.write_slot(), (WriteSlotState{WriteSlotState::Kind::Live, c.expected}));
  }
}

TEST(TransactionTracker, SlotMovesThroughItsStates) {
  TransactionTracker tracker(3);
  EXPECT_FALSE(tracker.write_transaction_live());
  EXPECT_TRUE(tracker.try_take_write_slot());
  // The slot is already held by this very thread, so the try variant answers false at once where
  // take_write_slot would block.
  EXPECT_FALSE(tracker.try_take_write_slot());
  EXPECT_EQ(tracker.write_slot().debug_string(), "Initializing");
  uint64_t id = tracker.issue_write_transaction_id(2);
  EXPECT_EQ(id, 4u);
  EXPECT_EQ(tracker.write_slot().debug_string(), "Live(4)");
  // Reserves the id directly after the live one, 5 after 4. The live id is passed along and must
  // match the slot; this raises the last id and lets the slot be finalized as usual.
  tracker.reserve_transaction_id(5, id);
  EXPECT_EQ(tracker.last_transaction_id(), 5u);
  tracker.begin_finalizing();
  EXPECT_EQ(tracker.write_slot().debug_string(), "Finalizing");
  EXPECT_TRUE(tracker.write_transaction_live());
  // A null answer means that no close of the store was put off while this writer ran.
  EXPECT_EQ(tracker.end_write_transaction(), nullptr);
  EXPECT_EQ(tracker.write_slot().debug_string(), "Free");

  // Repair ids are reserved while the slot is free and only ever raise the last id: 3 is below 5
  // and changes nothing, 20 replaces it.
  tracker.reserve_repair_transaction_id(3);
  EXPECT_EQ(tracker.last_transaction_id(), 5u);
  tracker.reserve_repair_transaction_id(20);
  EXPECT_EQ(tracker.last_transaction_id(), 20u);

  // A transaction that fails to start goes back from Initializing to Free.
  tracker.take_write_slot();
  tracker.end_write_transaction();
  EXPECT_FALSE(tracker.write_transaction_live());
}

// Each wrong step is an internal fault, and the fault leaves the tracker
// poisoned: every later call faults too.
TEST(TransactionTracker, WrongSlotStepsAreFaultsThatPoisonTheTracker) {
  enum Setup { FreeSlot, Initializing, Live };
  struct Case {
    const char* name;
    Setup setup;
    std::function<void(TransactionTracker&)> step;
  };
  // The tracker starts at last id 3, so a live writer has id 4. Reserving 6 then skips 5, and
  // reserving 5 on behalf of 3 names a writer that is not the live one. Ending a live transaction
  // faults because it has to pass through finalizing first.
  const Case cases[] = {
      {"issue while free", FreeSlot, [](auto& t) { t.issue_write_transaction_id(0); }},
      {"finalize while free", FreeSlot, [](auto& t) { t.begin_finalizing(); }},
      {"end while free", FreeSlot, [](auto& t) { t.end_write_transaction(); }},
      {"finalize while initializing", Initializing, [](auto& t) { t.begin_finalizing(); }},
      {"repair id while initializing", Initializing,
       [](auto& t) { t.reserve_repair_transaction_id(9); }},
      {"end while live", Live, [](auto& t) { t.end_write_transaction(); }},
      {"reserve a gap", Live, [](auto& t) { t.reserve_transaction_id(6, 4); }},
      {"reserve under another id", Live, [](auto& t) { t.reserve_transaction_id(5, 3); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own tracker, since the fault makes the tracker unusable for the next
    // one.
    TransactionTracker tracker(3);
    if (c.setup != FreeSlot) tracker.take_write_slot();
    if (c.setup == Live) {
      ASSERT_EQ(tracker.issue_write_transaction_id(0), 4u);
    }
    EXPECT_THROW(c.step(tracker), pw::InternalFault);
    // A plain query that is valid in every slot state is used here, so a throw can only come from
    // the poisoning.
    EXPECT_THROW(tracker.write_transaction_live(), pw::InternalFault);
  }
}

TEST(TransactionTracker, WaitingWritersProceedOneAtATime) {
  TransactionTracker tracker(0);
  tracker.take_write_slot();
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  std::atomic<int> done{0};
  auto writer = [&] {
    tracker.take_write_slot();
    int now = ++inside;
    // Raises max_inside to `now` unless another thread has stored a larger value. A failed
    // exchange reloads `seen`, so the loop ends as soon as the stored maximum is at least `now`.
    int seen = max_inside.load();
    while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
    }
    tracker.issue_write_transaction_id(0);
    tracker.begin_finalizing();
    // Both counters change before the slot is released. Were `inside` lowered afterwards, the next
    // writer could enter first and the maximum would read 2 although the slot worked.
    --inside;
    ++done;
    tracker.end_write_transaction();
  };
  std::thread second(writer);
  std::thread third(writer);
  // Neither can enter while the first slot is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(done.load(), 0);
  tracker.end_write_transaction();
  second.join();
  third.join();
  EXPECT_EQ(done.load(), 2);
  EXPECT_EQ(max_inside.load(), 1);
  // The first holder ended without asking for an id, so the two waiting writers got 1 and 2.
  EXPECT_EQ(tracker.last_transaction_id(), 2u);
  EXPECT_FALSE(tracker.write_transaction_live());
}

TEST(TransactionTracker, CloseIsDeferredOnlyWhileAWriterIsLive) {
  auto mem = testing::open_store();
  ASSERT_TRUE(mem);
  TransactionTracker tracker(0);
  // With no writer the answer is false and the tracker keeps nothing. With a writer holding the
  // slot it keeps the store, and ending that write transaction hands the store back to the caller.
  EXPECT_FALSE(tracker.defer_close_if_write_transaction_live(mem));
  tracker.take_write_slot();
  EXPECT_TRUE(tracker.defer_close_if_write_transaction_live(mem));
  EXPECT_EQ(tracker.end_write_transaction(), mem);
  // The deferred close is handed out once.
  tracker.take_write_slot();
  // A second writer ends with null, so the store is not handed out for closing twice.
  EXPECT_EQ(tracker.end_write_transaction(), nullptr);
}

// ---- read references

TEST(TransactionTracker, TwoReadersOfOneSnapshotShareOneLock) {
  SharedFile shared;
  ASSERT_TRUE(shared.mem);
  TransactionTracker tracker(1);
  auto first = tracker.register_read_transaction(*shared.mem);
  ASSERT_TRUE(first) << first.error().to_string();
  auto second = tracker.register_read_transaction(*shared.mem);
  ASSERT_TRUE(second);
  // The id comes from the snapshot the store answered and is not assumed. No commit happens
  // between the two registrations, so both readers get the same one.
  uint64_t id = first->transaction_id;
  EXPECT_EQ(second->transaction_id, id);
  EXPECT_EQ(tracker.live_read_count(id), 2u);
  EXPECT_TRUE(shared.transaction_locked(id));
  // Dropping the first of two references must keep the lock. Releasing it here would tell other
  // processes that the snapshot is unused while the second reader still depends on it.
  tracker.deallocate_read_transaction(*shared.mem, id);
  EXPECT_TRUE(shared.transaction_locked(id));
  tracker.deallocate_read_transaction(*shared.mem, id);
  EXPECT_FALSE(shared.transaction_locked(id));
  EXPECT_EQ(tracker.live_read_count(id), 0u);
  EXPECT_EQ(tracker.oldest_local_referenced_transaction(), std::nullopt);
  // Dropping a reference nobody holds is a fault of the store.
  EXPECT_THROW(tracker.deallocate_read_transaction(*shared.mem, id), pw::InternalFault);
}

TEST(TransactionTracker, PersistentSavepointKeepsTheEntryButNotTheLock) {
  SharedFile shared;
  ASSERT_TRUE(shared.mem);
  TransactionTracker tracker(1);
  auto reader = tracker.register_read_transaction(*shared.mem);
  ASSERT_TRUE(reader);
  uint64_t id = reader->transaction_id;
  // The savepoint's own read reference, then its registration.
  ASSERT_TRUE(tracker.register_read_reference(*shared.mem, id));
  auto savepoint = tracker.allocate_savepoint(id);
  // The conversion keeps the savepoint's reference in the count but gives up its share of the file
  // lock. What remains of the lock belongs to the reader alone.
  tracker.convert_savepoint_to_persistent(*shared.mem, savepoint.savepoint_id);
  EXPECT_TRUE(tracker.any_persistent_savepoint_exists());
  EXPECT_FALSE(tracker.any_ephemeral_savepoint_exists());
  // The reader still holds the lock.
  EXPECT_TRUE(shared.transaction_locked(id));
  tracker.deallocate_read_transaction(*shared.mem, id);
  EXPECT_FALSE(shared.transaction_locked(id));
  // The lock is gone with the last reader, yet the entry stays at 1, so the id still counts as the
  // oldest referenced one in this process.
  EXPECT_EQ(tracker.live_read_count(id), 1u);
  EXPECT_EQ(tracker.oldest_local_referenced_transaction(), id);
  tracker.deallocate_persistent_savepoint(savepoint.savepoint_id, id);
  EXPECT_EQ(tracker.live_read_count(id), 0u);
  EXPECT_FALSE(tracker.any_savepoint_exists());
}

TEST(TransactionTracker, ConvertingAnUnknownSavepointIsAFault) {
  auto mem = testing::open_store();
  ASSERT_TRUE(mem);
  TransactionTracker tracker(0);
  // No savepoint was ever allocated on this tracker, so 42 cannot name one.
  EXPECT_THROW(tracker.convert_savepoint_to_persistent(*mem, 42), pw::InternalFault);
}

TEST(TransactionTracker, NonDurableCommitsHoldTheirDurableAncestor) {
  auto mem = testing::open_store();
  ASSERT_TRUE(mem);
  TransactionTracker tracker(7);
  // Commits 8 and 9 both rest on durable transaction 7. The last argument decides whether the
  // commit is listed as having freed pages still to process, which is why only 8 shows up as
  // unprocessed below.
  ASSERT_TRUE(tracker.register_non_durable_commit(*mem, 8, 7, true));
  ASSERT_TRUE(tracker.register_non_durable_commit(*mem, 9, 7, false));
  // Each non-durable commit adds one reference to its durable ancestor, so two commits give 2.
  EXPECT_EQ(tracker.live_read_count(7), 2u);
  // Held only by non-durable commits: no user reference.
  EXPECT_FALSE(tracker.any_user_read_reference_exists());
  EXPECT_EQ(tracker.oldest_live_read_nondurable_transaction(), std::nullopt);
  ASSERT_TRUE(tracker.register_read_reference(*mem, 9));
  EXPECT_EQ(tracker.oldest_live_read_nondurable_transaction(), 9u);
  EXPECT_TRUE(tracker.any_user_read_reference_exists());
  tracker.deallocate_read_transaction(*mem, 9);
  EXPECT_FALSE(tracker.any_user_read_reference_exists());
  // Transaction 7 now has three references, of which non-durable commits explain two. The surplus
  // is what counts as a user's reference, so holds by commits and by readers can share one id.
  ASSERT_TRUE(tracker.register_read_reference(*mem, 7));
  EXPECT_TRUE(tracker.any_user_read_reference_exists());
  tracker.deallocate_read_transaction(*mem, 7);

  EXPECT_TRUE(tracker.is_unprocessed_non_durable_commit(8));
  EXPECT_FALSE(tracker.is_unprocessed_non_durable_commit(9));
  EXPECT_EQ(tracker.oldest_unprocessed_non_durable_commit(), 8u);
  // Processing takes 8 off the list. Commit 9 was never on it, so nothing is left.
  tracker.mark_non_durable_freed_pages_processed(std::vector<uint64_t>{8});
  EXPECT_EQ(tracker.oldest_unprocessed_non_durable_commit(), std::nullopt);

  // Registering one id twice is a fault.
  EXPECT_THROW((void)tracker.register_non_durable_commit(*mem, 9, 7, false), pw::InternalFault);
}

TEST(TransactionTracker, DurableCommitClearsPendingNonDurableCommits) {
  auto mem = testing::open_store();
  ASSERT_TRUE(mem);
  TransactionTracker tracker(3);
  ASSERT_TRUE(tracker.register_non_durable_commit(*mem, 4, 3, false));
  ASSERT_TRUE(tracker.register_non_durable_commit(*mem, 5, 3, false));
  // Drops the references that commits 4 and 5 held on transaction 3 and forgets both ids. Without
  // the second part, registering 4 again would be the fault shown in the previous test.
  tracker.clear_pending_non_durable_commits(*mem);
  EXPECT_EQ(tracker.live_read_count(3), 0u);
  EXPECT_EQ(tracker.oldest_local_referenced_transaction(), std::nullopt);
  // The same ids may be registered again afterwards.
  EXPECT_TRUE(tracker.register_non_durable_commit(*mem, 4, 3, false));
}

// ---- savepoints

TEST(TransactionTracker, SavepointIdsAndQueries) {
  TransactionTracker tracker(0);
  tracker.restore_savepoint_counter_state(10);
  // The counter only moves up: after 10, restoring 4 has no effect, so the next savepoint gets 11.
  // This keeps a lower stored value from leading to an id being given out twice.
  tracker.restore_savepoint_counter_state(4);
  auto a = tracker.allocate_savepoint(3);
  auto b = tracker.allocate_savepoint(5);
  auto c = tracker.allocate_savepoint(6);
  EXPECT_EQ(a.savepoint_id, 11u);
  EXPECT_EQ(b.savepoint_id, 12u);
  EXPECT_EQ(c.savepoint_id, 13u);
  EXPECT_NE(a.local_id, b.local_id);
  // The bound itself is left out: after 11 come 12 and 13.
  EXPECT_EQ(tracker.list_savepoints_after(11), (std::vector<uint64_t>{12, 13}));
  // The answer pairs the savepoint's id with its transaction id: leaving out 11, the oldest is
  // savepoint 12 on transaction 5.
  EXPECT_EQ(tracker.oldest_savepoint_excluding({11}), (std::pair<uint64_t, uint64_t>{12, 5}));
  EXPECT_EQ(tracker.oldest_savepoint_excluding({11, 12, 13}), std::nullopt);
  tracker.invalidate_savepoints({11, 13});
  EXPECT_EQ(tracker.savepoint_local_id(11), std::nullopt);
  EXPECT_EQ(tracker.savepoint_local_id(12), b.local_id);
  EXPECT_TRUE(tracker.any_ephemeral_savepoint_exists());
  tracker.remove_savepoint_registration(12);
  EXPECT_FALSE(tracker.any_savepoint_exists());
}

TEST(TransactionTracker, SyncReplacesStaleAndAddsStoredPersistentSavepoints) {
  TransactionTracker tracker(0);
  // The argument maps savepoint ids to transaction ids. Entries that are new to the tracker get a
  // registration and one reference on their transaction.
  tracker.sync_persistent_savepoints({{1, 10}, {2, 20}});
  auto first_local = tracker.savepoint_local_id(1);
  auto second_local = tracker.savepoint_local_id(2);
  ASSERT_TRUE(first_local && second_local);
  EXPECT_EQ(tracker.live_read_count(10), 1u);
  EXPECT_EQ(tracker.live_read_count(20), 1u);
  EXPECT_TRUE(tracker.any_persistent_savepoint_exists());

  // Savepoint 1 moved to transaction 11, savepoint 2 vanished, 3 appeared.
  tracker.sync_persistent_savepoints({{1, 11}, {3, 30}});
  auto moved = tracker.savepoint_local_id(1);
  ASSERT_TRUE(moved);
  EXPECT_NE(*moved, *first_local);
  EXPECT_EQ(tracker.savepoint_local_id(2), std::nullopt);
  EXPECT_TRUE(tracker.savepoint_local_id(3));
  EXPECT_EQ(tracker.live_read_count(10), 0u);
  EXPECT_EQ(tracker.live_read_count(20), 0u);
  EXPECT_EQ(tracker.live_read_count(11), 1u);
  EXPECT_EQ(tracker.oldest_local_referenced_transaction(), 11u);

  // Unchanged entries keep their registration.
  tracker.sync_persistent_savepoints({{1, 11}, {3, 30}});
  EXPECT_EQ(tracker.savepoint_local_id(1), moved);
  EXPECT_EQ(tracker.live_read_count(11), 1u);
}

// Random reference traffic against a model: the oldest referenced id is the
// smallest key with a positive count, and in a shared mode an id's lock is
// held exactly while it has a reference that is not persistent.
TEST(TransactionTracker, RandomReferencesMatchAModel) {
  SharedFile shared;
  ASSERT_TRUE(shared.mem);
  uint64_t seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  TransactionTracker tracker(0);
  std::map<uint64_t, uint64_t> readers;       // id -> plain read references
  std::map<uint64_t, uint64_t> persistent;    // id -> persistent savepoints
  std::map<uint64_t, uint64_t> savepoint_of;  // savepoint id -> id
  for (int step = 0; step < 400; ++step) {
    // Only six ids are used, so readers and persistent savepoints often share one, which is where
    // count and lock come apart.
    uint64_t id = 1 + rng() % 6;
    switch (rng() % 4) {
      case 0:
      case 1:
        ASSERT_TRUE(tracker.register_read_reference(*shared.mem, id));
        ++readers[id];
        break;
      case 2:
        // The model guards each release, since dropping a reference nobody holds is a fault that
        // would poison the tracker.
        if (readers[id] > 0) {
          tracker.deallocate_read_transaction(*shared.mem, id);
          --readers[id];
        }
        break;
      default:
        if (rng() % 2 && !savepoint_of.empty()) {
          // Picks a random live savepoint. The iterator is erased only after both of its values
          // have been used.
          auto it = std::next(savepoint_of.begin(), rng() % savepoint_of.size());
          tracker.deallocate_persistent_savepoint(it->first, it->second);
          --persistent[it->second];
          savepoint_of.erase(it);
        } else {
          // A savepoint starts with a read reference of its own, which the conversion turns into a
          // persistent one. It is therefore counted under `persistent` and not under `readers`.
          ASSERT_TRUE(tracker.register_read_reference(*shared.mem, id));
          auto sp = tracker.allocate_savepoint(id);
          tracker.convert_savepoint_to_persistent(*shared.mem, sp.savepoint_id);
          ++persistent[id];
          savepoint_of[sp.savepoint_id] = id;
        }
    }
    std::optional<uint64_t> oldest;
    for (uint64_t t = 1; t <= 6; ++t) {
      uint64_t total = readers[t] + persistent[t];
      ASSERT_EQ(tracker.live_read_count(t), total) << "step " << step << " id " << t;
      // The lock follows plain readers alone. An id with two persistent savepoints and no reader
      // has count 2 and must be unlocked.
      ASSERT_EQ(shared.transaction_locked(t), readers[t] > 0) << "step " << step << " id " << t;
      // Ids are scanned upward, so the first one with a positive count is the oldest.
      if (total > 0 && !oldest) oldest = t;
    }
    ASSERT_EQ(tracker.oldest_local_referenced_transaction(), oldest) << "step " << step;
  }
}

TEST(TransactionTracker, ReadersOnManyThreadsBalanceOut) {
  auto mem = testing::open_store_with_allocators();
  ASSERT_TRUE(mem);
  TransactionTracker tracker(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto snapshot = tracker.register_read_transaction(*mem);
        ASSERT_TRUE(snapshot);
        // Other threads may hold the same snapshot, so the exact count is unknown; this thread's
        // own reference guarantees at least 1.
        EXPECT_GE(tracker.live_read_count(snapshot->transaction_id), 1u);
        tracker.deallocate_read_transaction(*mem, snapshot->transaction_id);
      }
    });
  // A writer cycles its slot meanwhile.
  for (int i = 0; i < 50; ++i) {
    // Nothing is committed to the store, so the readers' snapshot stays the same. The loop only
    // makes slot changes and reference counting compete for the tracker at the same time.
    tracker.take_write_slot();
    tracker.issue_write_transaction_id(0);
    tracker.begin_finalizing();
    tracker.end_write_transaction();
  }
  for (auto& t : threads) t.join();
  // Checked after all threads have joined: 800 registrations and 800 releases must leave no
  // reference behind.
  EXPECT_EQ(tracker.oldest_local_referenced_transaction(), std::nullopt);
}

}  // namespace
}  // namespace velk
