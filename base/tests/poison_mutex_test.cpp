/*
 * Checks locks that own their data and become poisoned when a holder is left by an exception.
 * Access goes through guards whose destruction releases the lock, so the scopes and temporaries in
 * these tests decide when it is free. Poison then turns later lock calls into errors or faults
 * until it is cleared.
 */
#include "base/poison_mutex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace pw {
namespace {

// Leaves m poisoned: the guard is destroyed by the unwinding, after 41 was written. The exception
// is caught here, so the caller goes on and can look at both the flag and the value.
void fail_while_holding(Mutex<int>& m) {
  try {
    auto guard = m.lock();
    ASSERT_TRUE(guard.has_value());
    **guard = 41;
    throw std::runtime_error("failure inside the critical section");
  } catch (const std::runtime_error&) {
  }
}

TEST(PoisonMutex, GuardsItsData) {
  Mutex<std::vector<int>> m;
  {
    auto guard = m.lock();
    ASSERT_TRUE(guard);
    (*guard)->push_back(1);
  }
  // The block above has ended and released its guard; locking again while it was held would block
  // this thread on itself.
  auto guard = m.lock_or_fault("freed pages mutex");
  EXPECT_EQ(guard->size(), 1u);
  EXPECT_FALSE(m.is_poisoned());
}

TEST(PoisonMutex, UnwindingWhileHeldPoisons) {
  Mutex<int> m;
  fail_while_holding(m);
  EXPECT_TRUE(m.is_poisoned());

  auto again = m.lock();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), LockFailure::Poisoned);

  try {
    m.lock_or_fault("state mutex");
    FAIL() << "no fault";
  } catch (const InternalFault& fault) {
    EXPECT_EQ(fault.message(), "state mutex poisoned");
  }

  // The paths that must run regardless still get in, and see what was left.
  EXPECT_EQ(*m.lock_ignoring_poison(), 41);
  // Getting in while ignoring the poison did not remove it; only this call makes an ordinary lock
  // succeed again.
  m.clear_poison();
  EXPECT_TRUE(m.lock().has_value());
}

TEST(PoisonMutex, ReleasingNormallyInsideACatchDoesNotPoison) {
  // A guard taken and released inside a handler is not unwinding, even though
  // an exception is being handled.
  Mutex<int> m;
  try {
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
    auto guard = m.lock();
    ASSERT_TRUE(guard);
  }
  EXPECT_FALSE(m.is_poisoned());
}

TEST(PoisonMutex, TryLockReportsBusyAndPoisoned) {
  Mutex<> m;
  {
    auto held = m.lock();
    ASSERT_TRUE(held);
    // The attempt is made from a second thread while this one holds the lock, and the join comes
    // before held is released, so the result must be WouldBlock.
    std::thread other([&] {
      auto attempt = m.try_lock();
      ASSERT_FALSE(attempt);
      EXPECT_EQ(attempt.error(), LockFailure::WouldBlock);
    });
    other.join();
  }
  // The guard is a temporary and is gone at the end of this statement, so the lock below does not
  // wait.
  EXPECT_TRUE(m.try_lock().has_value());
  try {
    auto guard = m.lock();
    throw 1;
  } catch (int) {
  }
  auto attempt = m.try_lock();
  ASSERT_FALSE(attempt);
  EXPECT_EQ(attempt.error(), LockFailure::Poisoned);
}

TEST(PoisonMutex, SerialisesConcurrentWriters) {
  Mutex<long> counter;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // The temporary guard lives until the whole increment is done, so no update is lost and 8
      // threads of 10000 steps give 80000.
      for (int i = 0; i < 10000; ++i) ++*counter.lock_or_fault();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(*counter.lock_or_fault(), 80000);
}

TEST(PoisonMutex, WaitsOnConditionVariables) {
  Mutex<bool> ready;
  std::condition_variable cv;
  std::thread producer([&] {
    *ready.lock_or_fault() = true;
    cv.notify_all();
  });
  {
    auto guard = ready.lock_or_fault();
    // The predicate covers a producer that finished before this thread got here, when no
    // notification would come any more, as well as spurious wakeups.
    guard.wait(cv, [&] { return *guard; });
    EXPECT_TRUE(*guard);
  }
  producer.join();
}

TEST(RwLock, OnlyAnUnwindingWriterPoisons) {
  RwLock<int> lock(5);
  try {
    auto reader = lock.read();
    ASSERT_TRUE(reader);
    throw std::runtime_error("reader fails");
  } catch (const std::runtime_error&) {
  }
  // A reader cannot leave the data half changed, so its failure leaves the lock usable; the writer
  // below does poison it, for readers and writers alike.
  EXPECT_FALSE(lock.is_poisoned());
  EXPECT_EQ(**lock.read(), 5);

  try {
    auto writer = lock.write();
    **writer = 6;
    throw std::runtime_error("writer fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lock.is_poisoned());
  EXPECT_FALSE(lock.read().has_value());
  EXPECT_THROW(lock.write_or_fault("Could not acquire write lock."), InternalFault);
}

TEST(RwLock, ReadersShare) {
  RwLock<int> lock(1);
  auto first = lock.read();
  ASSERT_TRUE(first);
  std::thread other([&] {
    auto second = lock.read();
    ASSERT_TRUE(second);
    EXPECT_EQ(**second, 1);
  });
  // first is still held during this join, so the test would hang if readers shut each other out.
  other.join();
}

}  // namespace
}  // namespace pw
