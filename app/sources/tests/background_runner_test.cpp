#include "sources/background_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test_support.h"

namespace pw::sources {
namespace {

using namespace std::chrono_literals;
using platform::Result;
using platform::Task;
using platform::testing::runUntil;
using platform::testing::TempDir;

class BackgroundRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::testing::coreApplication(); }

  TempDir tmp;
  platform::SettingsStore settings{tmp / "defaults.json"};
  platform::PowerState power{QDBusConnection(QStringLiteral("no bus"))};
  platform::ManualClock clock;
  platform::WorkerQueue indexQueue{2};
  platform::WorkerQueue plainQueue{2};
  BackgroundRunner runner{settings, power, clock, indexQueue, plainQueue};
};

TEST_F(BackgroundRunnerTest, CoreErrorsArriveAsParrowindOneWithTheMessageUnchanged) {
  std::vector<Result<int>> results;
  bool voidOk = false;
  auto body = [&]() -> Task<void> {
    for (bool indexing : {false, true}) {
      results.push_back(co_await runner.run(indexing, [](WorkCancellation&) -> int {
        throw bindings::IndexError("索引已损坏或版本不兼容");
      }));
      results.push_back(co_await runner.run(indexing, [](WorkCancellation&) { return 7; }));
    }
    auto done = co_await runner.run(true, [](WorkCancellation&) {});
    voidOk = done.has_value();
  };
  auto handle = platform::spawn(body());
  ASSERT_TRUE(runUntil([&] { return handle.isDone(); }));
  ASSERT_EQ(results.size(), 4u);
  for (int i : {0, 2}) {
    ASSERT_FALSE(results[i].has_value());
    EXPECT_EQ(results[i].error(), (platform::Error{"Parrowind", 1, "索引已损坏或版本不兼容"}));
    EXPECT_EQ(results[i + 1], 7);
  }
  EXPECT_TRUE(voidOk);
  EXPECT_EQ(indexQueue.maxConcurrent(), 2);
}

TEST_F(BackgroundRunnerTest,
       WorkCancelledWhileQueuedStillRunsSeesItsFlagAndTheCallerGetsCancellation) {
  ASSERT_TRUE(settings.set("conserveIndexing", true));  // one slot, 0.18 s before each step
  std::atomic<bool> firstRunning{false}, releaseFirst{false}, secondRan{false},
      secondSawFlag{false};
  std::optional<Result<int>> first, second;

  auto firstBody = [&]() -> Task<void> {
    first = co_await runner.run(true, [&](WorkCancellation&) {
      firstRunning = true;
      for (int i = 0; i < 60000 && !releaseFirst; ++i) std::this_thread::sleep_for(1ms);
      return 1;
    });
  };
  auto secondBody = [&]() -> Task<void> {
    second = co_await runner.run(true, [&](WorkCancellation& cancel) {
      secondRan = true;
      secondSawFlag = cancel.isCancelled();
      return 2;
    });
  };
  auto a = platform::spawn(firstBody());
  ASSERT_TRUE(runUntil([&] { return clock.pendingTimers() == 1; }));
  clock.advance(180ms);
  ASSERT_TRUE(runUntil([&] { return firstRunning.load(); }));
  EXPECT_EQ(indexQueue.maxConcurrent(), 1);

  auto b = platform::spawn(secondBody());
  ASSERT_TRUE(runUntil([&] { return clock.pendingTimers() == 1; }));
  clock.advance(180ms);  // the second step is now queued behind the first
  QCoreApplication::processEvents();
  b.cancel();
  releaseFirst = true;
  ASSERT_TRUE(runUntil([&] { return a.isDone() && b.isDone(); }));
  EXPECT_EQ(first, 1);
  EXPECT_TRUE(secondRan);
  EXPECT_TRUE(secondSawFlag);
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(second->has_value());
  EXPECT_TRUE(platform::isCancellation(second->error()));
}

TEST_F(BackgroundRunnerTest, CancelledDuringTheReducedWaitTheWorkNeverRuns) {
  ASSERT_TRUE(settings.set("conserveIndexing", true));
  bool ran = false;
  std::optional<Result<int>> got;
  auto body = [&]() -> Task<void> {
    got = co_await runner.run(true, [&](WorkCancellation&) {
      ran = true;
      return 1;
    });
  };
  auto handle = platform::spawn(body());
  ASSERT_TRUE(runUntil([&] { return clock.pendingTimers() == 1; }));
  handle.cancel();
  ASSERT_TRUE(runUntil([&] { return handle.isDone(); }));
  EXPECT_FALSE(ran);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(platform::isCancellation(got->error()));
}

// A step that starts soon after the previous step's wait is measured from the
// end of that wait, so the CPU spent in between is paced with it; after a
// wait cut at its cap it is measured from where the unpaid span began; after a
// longer gap, or with no step before, from its own start.
TEST(PaceLedgerTest, StepsCloseTogetherAreMeasuredFromWhereTheBudgetWasLastMet) {
  using Clock = PaceLedger::Clock;
  using std::chrono::milliseconds;
  const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);
  const IndexUsage began{1.0, 50, 0};
  const IndexUsage waited{2.0, 100, 0};
  const IndexUsage now{2.5, 300, 0};

  PaceLedger fresh;
  auto first = fresh.begin(now, t0);
  EXPECT_EQ(first.from.cpuSeconds, 2.5);
  EXPECT_EQ(first.start, t0);

  const PaceLedger::Span span{began, t0 - std::chrono::seconds(8)};
  struct Case {
    bool paid;
    Clock::duration after;
    double cpu;
    uint64_t disk;
    Clock::time_point start;
  };
  const Case cases[] = {
      {true, milliseconds(0), 2.0, 100, t0},
      {true, milliseconds(300), 2.0, 100, t0},
      {true, PaceLedger::kCarry, 2.0, 100, t0},
      {true, PaceLedger::kCarry + milliseconds(1), 2.5, 300,
       t0 + PaceLedger::kCarry + milliseconds(1)},
      {true, std::chrono::seconds(30), 2.5, 300, t0 + std::chrono::seconds(30)},
      {true, -milliseconds(1), 2.5, 300, t0 - milliseconds(1)},  // a clock that went back
      {false, milliseconds(300), 1.0, 50, span.start},
      {false, std::chrono::seconds(30), 2.5, 300, t0 + std::chrono::seconds(30)},
  };
  for (const auto& c : cases) {
    PaceLedger ledger;
    ledger.end(span, c.paid, waited, t0);
    auto got = ledger.begin(now, t0 + c.after);
    EXPECT_EQ(got.from.cpuSeconds, c.cpu) << c.paid << " " << c.after.count();
    EXPECT_EQ(got.from.diskBytes, c.disk) << c.paid << " " << c.after.count();
    EXPECT_EQ(got.start, c.start) << c.paid << " " << c.after.count();
  }
}

// A build's start begins a span unless one is running, so the first step
// pays for what the build spent before it; long before the step it does not.
TEST(PaceLedgerTest, ABuildsStartBeginsASpanUnlessOneIsRunning) {
  using Clock = PaceLedger::Clock;
  using std::chrono::milliseconds;
  const Clock::time_point t0 = Clock::now();
  const IndexUsage started{1.0, 100, 0}, later{1.5, 200, 0}, now{2.0, 300, 0};

  PaceLedger fresh;
  fresh.start(started, t0);
  auto got = fresh.begin(now, t0 + milliseconds(300));
  EXPECT_EQ(got.from.cpuSeconds, 1.0);
  EXPECT_EQ(got.start, t0);
  got = fresh.begin(now, t0 + PaceLedger::kCarry + milliseconds(1));
  EXPECT_EQ(got.from.cpuSeconds, 2.0);

  PaceLedger running;  // a step's wait ended just before: its span goes on
  running.end({started, t0}, false, later, t0);
  running.start(later, t0 + milliseconds(10));
  got = running.begin(now, t0 + milliseconds(20));
  EXPECT_EQ(got.from.cpuSeconds, 1.0);
  EXPECT_EQ(got.start, t0);
}

// Work between the last step and the end of a build (publishing, the
// checkpoint) is paid for by `settle`: before it the ledger still measures
// from the end of the step's wait, afterwards from a sample that includes
// that work.
TEST_F(BackgroundRunnerTest, SettlePaysForWhatWasSpentAfterTheLastStep) {
  auto burn = [] {
    const auto start = IndexUsage::current();
    volatile uint64_t x = 0;
    while (IndexUsage::current()->cpuSeconds - start->cpuSeconds < 0.03) x = x + 1;
  };
  ASSERT_TRUE(settings.set("indexCPUPercent", int64_t{50}));
  double afterBurn = 0, unpaid = 0;
  auto body = [&]() -> Task<void> {
    (void)co_await runner.run(true, [&](WorkCancellation&) { burn(); });
    burn();  // on the main thread, as publishing is
    afterBurn = IndexUsage::current()->cpuSeconds;
    unpaid =
        runner.ledger().begin(*IndexUsage::current(), PaceLedger::Clock::now()).from.cpuSeconds;
    (void)co_await runner.settle();
  };
  auto handle = platform::spawn(body());
  ASSERT_TRUE(runUntil([&] { return handle.isDone(); }));
  EXPECT_LT(unpaid, afterBurn);
  const auto span = runner.ledger().begin(*IndexUsage::current(), PaceLedger::Clock::now());
  EXPECT_GE(span.from.cpuSeconds, afterBurn);
}

}  // namespace
}  // namespace pw::sources
