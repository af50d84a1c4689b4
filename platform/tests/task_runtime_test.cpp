/*
 * Covers the coroutine tasks, the clock sleeps, the background work and the signal stream they
 * await, and the worker queue. A typical test spawns a coroutine that writes what it saw into
 * local variables, then turns the event loop until the task is done and checks them. Spawned tasks
 * start only when the loop turns, so a test that cancels or moves the clock first waits until the
 * task has reached the point in question. Values written by worker threads are atomics wherever
 * the main thread may read them while the work still runs.
 */
#include <gtest/gtest.h>
#include <linux/ioprio.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QThread>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/runtime/signal_stream.h"
#include "platform/runtime/task.h"
#include "platform/runtime/worker_queue.h"
#include "test_support.h"

namespace pw::platform {
namespace {

using namespace std::chrono_literals;
using testing::runUntil;

// Tasks go on from turns of the event loop, so the application object has to exist before a test
// spawns one.
class TaskRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::coreApplication(); }
};

// Gives up the current turn before adding, so a caller that awaits it really is suspended and
// resumed. The flag is written after the resumption, which is the moment whose thread matters.
Task<int> addLater(int a, int b, bool* onMain) {
  auto turn = co_await nextTurn();
  *onMain = onMainThread() && turn.has_value();
  co_return a + b;
}

TEST_F(TaskRuntimeTest, NestedTasksRunOnTheMainThreadAndReturnTheirValues) {
  int result = 0;
  bool childOnMain = false;
  bool started = false;
  auto body = [&]() -> Task<void> {
    started = true;
    int first = co_await addLater(40, 1, &childOnMain);
    // The first child gives 40 + 1 = 41 and the second 0 + 1 = 1, so 42 shows that both values
    // came back.
    result = first + co_await addLater(0, 1, &childOnMain);
  };
  TaskHandle handle = spawn(body());
  EXPECT_FALSE(started) << "a spawned task starts at the next turn, not inside spawn()";
  bool notified = false;
  // Registered before the loop has turned, so the task cannot have ended yet and the callback has
  // to be called at its end.
  handle.onDone([&] { notified = true; });
  ASSERT_TRUE(runUntil([&] { return handle.isDone(); }));
  EXPECT_EQ(result, 42);
  EXPECT_TRUE(childOnMain);
  EXPECT_TRUE(notified);
}

TEST_F(TaskRuntimeTest, SleepEndsWhenTheClockReachesItsDeadline) {
  ManualClock clock;
  std::optional<Result<void>> slept;
  auto body = [&]() -> Task<void> { slept = co_await sleep(clock, 5s); };
  TaskHandle handle = spawn(body());
  // The task must have set its timer before the clock moves, or the 5 s would be counted from a
  // later time and the steps below would fall short.
  ASSERT_TRUE(runUntil([&] { return clock.pendingTimers() == 1; }));
  clock.advance(4s);
  // Gives a task woken too early the chance to run, so that the check below would notice it.
  QCoreApplication::processEvents();
  EXPECT_FALSE(slept.has_value());
  // 4 s + 1 s reaches the deadline exactly. The loop is not turned afterwards, so the test also
  // requires that advancing the clock itself resumes the sleeper and runs it to its end.
  clock.advance(1s);
  ASSERT_TRUE(slept.has_value());
  EXPECT_TRUE(slept->has_value());
  EXPECT_TRUE(handle.isDone());
}

TEST_F(TaskRuntimeTest, CancellingASleepingTaskWakesItAtOnceWithTheCancellationError) {
  ManualClock clock;
  std::optional<Result<void>> slept;
  std::optional<Result<void>> afterwards;
  // The lambda outlives its coroutine, which refers to its captures.
  auto body = [&]() -> Task<void> {
    // The manual clock is never advanced here, so neither sleep can end by its deadline; only the
    // cancellation can wake the task.
    slept = co_await sleep(clock, 3600s);
    afterwards = co_await sleep(clock, 1s);
  };
  TaskHandle handle = spawn(body());
  ASSERT_TRUE(runUntil([&] { return clock.pendingTimers() == 1; }));
  handle.cancel();
  EXPECT_TRUE(handle.isCancelled());
  ASSERT_TRUE(runUntil([&] { return handle.isDone(); }));
  // The outer optional tells that the coroutine went on after its sleep, the inner result how that
  // sleep ended.
  ASSERT_TRUE(slept.has_value());
  ASSERT_FALSE(slept->has_value());
  EXPECT_TRUE(isCancellation(slept->error()));
  // Every later suspension point of a cancelled task fails at once too.
  ASSERT_TRUE(afterwards.has_value());
  EXPECT_FALSE(afterwards->has_value());
  EXPECT_EQ(clock.pendingTimers(), 0u) << "the cancelled sleep dropped its timer";
}

TEST_F(TaskRuntimeTest, BootClockSleepsEnd) {
  Clock& clock = systemClock();
  Clock::Duration before = clock.now();
  bool woke = false;
  // The lambda outlives its coroutine, which refers to its captures.
  auto body = [&]() -> Task<void> {
    auto slept = co_await sleep(clock, 2ms);
    woke = slept.has_value();
  };
  TaskHandle handle = spawn(body());
  ASSERT_TRUE(runUntil([&] { return handle.isDone(); }));
  EXPECT_TRUE(woke);
  EXPECT_GE(clock.now(), before);
}

TEST_F(TaskRuntimeTest, BackgroundWorkRunsOffTheMainThreadAndPassesResultsAndErrors) {
  struct Outcome {
    Result<int> value = 0;
    bool workOnMain = true;
  };
  // The defaults are the opposite of what is expected, so work that never ran fails the checks for
  // the value and the thread.
  Outcome ok, failed;
  bool threw = false;
  Result<int> moved = 0;
  // The lambda outlives its coroutine, which refers to its captures.
  auto body = [&]() -> Task<void> {
    ok.value = co_await runInBackground([&](const Cancellation&) -> Result<int> {
      ok.workOnMain = onMainThread();
      return 7;
    });
    failed.value = co_await runInBackground([&](const Cancellation&) -> Result<int> {
      failed.workOnMain = onMainThread();
      return std::unexpected(coreError("磁盘已满"));
    });
    // Work that owns what cannot be copied, named as it must be.
    auto owning = [owned = std::make_unique<int>(5)](const Cancellation&) -> Result<int> {
      return *owned;
    };
    // Passed as a named variable, which keeps the owned pointer in the coroutine while the work
    // uses it.
    moved = co_await runInBackground(owning);
    try {
      (void)co_await runInBackground(
          [](const Cancellation&) -> Result<int> { throw std::logic_error("fault"); });
    } catch (const std::logic_error&) {
      // An exception thrown on the worker thread surfaces at the co_await, where the task can
      // catch it like one of its own.
      threw = true;
    }
  };
  TaskHandle handle = spawn(body());
  ASSERT_TRUE(runUntil([&] { return handle.isDone(); }));
  EXPECT_EQ(ok.value, 7);
  EXPECT_FALSE(ok.workOnMain);
  ASSERT_FALSE(failed.value.has_value());
  EXPECT_EQ(failed.value.error(), coreError("磁盘已满"));
  EXPECT_FALSE(failed.workOnMain);
  EXPECT_TRUE(threw);
  EXPECT_EQ(moved, 5);
}

// Work that owns something is refused as a temporary (g++ 12 would destroy it
// twice) and taken as a named variable.
struct OwningWork {
  std::string text;
  Result<int> operator()(const Cancellation&) const { return int(text.size()); }
};
// Holds only a pointer to a string that lives elsewhere, so there is nothing for its destructor to
// release, and a temporary is taken.
struct BorrowingWork {
  const std::string* text;
  Result<int> operator()(const Cancellation&) const { return int(text->size()); }
};
// A plain type stands for a temporary and a type with & for a named variable. Refusal has to show
// in the declaration of runInBackground: an assertion inside its body would stop the build instead
// of making this false.
template <typename W>
concept Accepted = requires(W&& work) {
  runInBackground(std::forward<W>(work));
};
static_assert(!Accepted<OwningWork>);
static_assert(Accepted<OwningWork&>);
static_assert(Accepted<BorrowingWork>);

TEST_F(TaskRuntimeTest, CancellingSetsTheWorkFlagAtOnceAndTheResultIsDropped) {
  std::atomic<bool> running{false};
  std::atomic<bool> sawFlag{false};
  std::optional<Result<int>> got;
  // The lambda outlives its coroutine, which refers to its captures.
  auto body = [&]() -> Task<void> {
    got = co_await runInBackground([&](const Cancellation& cancel) -> Result<int> {
      running = true;
      // Looks at the flag about every millisecond. The bound of 60000 rounds, a minute or more,
      // lets the worker thread end even if the flag is never set.
      for (int i = 0; i < 60000 && !cancel.isCancelled(); ++i) std::this_thread::sleep_for(1ms);
      sawFlag = cancel.isCancelled();
      return 99;  // a finished result still loses to the cancellation
    });
  };
  TaskHandle handle = spawn(body());
  // Cancelling before the work has begun would test something else, as the flag is meant to reach
  // work that is already running.
  ASSERT_TRUE(runUntil([&] { return running.load(); }));
  handle.cancel();
  ASSERT_TRUE(runUntil([&] { return handle.isDone(); }));
  EXPECT_TRUE(sawFlag);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_TRUE(isCancellation(got->error()));
}

TEST_F(TaskRuntimeTest, WorkerQueueKeepsToItsLimit) {
  std::atomic<int> running{0}, most{0}, finished{0};
  {
    // The inner scope makes the queue's destructor part of the test: it must let all submitted
    // jobs finish, as the counters are read right after it.
    WorkerQueue queue(2);
    for (int i = 0; i < 8; ++i) {
      queue.submit([&] {
        int now = ++running;
        int seen = most.load();
        // Raises `most` to `now` unless it is already that high. When another thread gets in
        // between, the failed exchange loads the new value into `seen` and the comparison is made
        // again.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(2ms);
        --running;
        ++finished;
      });
    }
    // Lowered while jobs may still be waiting, which must not lose any of them. Two may have run
    // together before this, so the upper bound below remains 2.
    queue.setMaxConcurrent(1);
    EXPECT_EQ(queue.maxConcurrent(), 1);
  }
  EXPECT_EQ(finished, 8);
  EXPECT_LE(most, 2);
  EXPECT_GE(most, 1);
}

TEST_F(TaskRuntimeTest, IndexingThreadsRunAtLowerPriorities) {
  // None of these can be a real reading, as nice values run from -20 to 19, so a job that never
  // ran is noticed.
  std::atomic<int> nice{-100}, ioClass{-1}, ioLevel{-1};
  {
    WorkerQueue queue(1, lowerThreadPriority);
    queue.submit([&] {
      // On Linux the nice value and the I/O priority belong to the single thread, so they are
      // asked for by thread id from within the worker.
      pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
      errno = 0;
      nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
      long prio = ::syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, tid);
      // One number holds both parts: the class in its upper bits and the level in the lower ones.
      ioClass = int(IOPRIO_PRIO_CLASS(prio));
      ioLevel = int(IOPRIO_PRIO_DATA(prio));
    });
  }
  EXPECT_EQ(nice, 10);
  EXPECT_EQ(ioClass, IOPRIO_CLASS_BE);
  // Levels of the best-effort class run from 0 to 7, and 7 is served last.
  EXPECT_EQ(ioLevel, 7);
}

TEST_F(TaskRuntimeTest, SignalStreamCollapsesSignalsIntoOneSlot) {
  SignalStream stream;
  std::vector<Result<bool>> reads;
  std::atomic<bool> readerWaiting{false};
  // The lambda outlives its coroutine, which refers to its captures.
  auto body = [&]() -> Task<void> {
    reads.push_back(co_await stream.next());  // three signals, one read
    readerWaiting = true;
    reads.push_back(co_await stream.next());  // signalled from a thread
    reads.push_back(co_await stream.next());  // finished
  };
  TaskHandle handle = spawn(body());
  std::thread sender([&] {
    for (int i = 0; i < 3; ++i) stream.signal();
  });
  // Joined before the loop turns, so all three signals are there before the task first reads.
  sender.join();
  ASSERT_TRUE(runUntil([&] { return readerWaiting.load(); }));
  // Had the stream kept the other two signals, the waiting reader would get one now and the count
  // would go past 1.
  QCoreApplication::processEvents();
  EXPECT_EQ(reads.size(), 1u);
  std::thread([&] { stream.signal(); }).join();
  ASSERT_TRUE(runUntil([&] { return reads.size() == 2; }));
  // The end of the stream is a value, false, and not an error, so a reader can tell it from a
  // cancellation.
  stream.finish();
  ASSERT_TRUE(runUntil([&] { return handle.isDone(); }));
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0], true);
  EXPECT_EQ(reads[1], true);
  EXPECT_EQ(reads[2], false);
}

TEST_F(TaskRuntimeTest, SignalStreamReaderWakesOnCancellation) {
  SignalStream stream;
  std::optional<Result<bool>> read;
  auto body = [&]() -> Task<void> { read = co_await stream.next(); };
  TaskHandle handle = spawn(body());
  // Lets the task start and wait in next(), so the cancellation meets a reader that is suspended.
  QCoreApplication::processEvents();
  handle.cancel();
  ASSERT_TRUE(runUntil([&] { return handle.isDone(); }));
  ASSERT_TRUE(read.has_value());
  ASSERT_FALSE(read->has_value());
  EXPECT_TRUE(isCancellation(read->error()));
  stream.signal();  // nobody waits: only fills the slot
  QCoreApplication::processEvents();
}

}  // namespace
}  // namespace pw::platform
