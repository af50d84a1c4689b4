#include "platform/runtime/keyed_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_support.h"

namespace pw::platform {
namespace {

using namespace std::chrono_literals;
using testing::runUntil;

struct Log {
  ManualClock clock;
  std::vector<std::string> events;
};

// One keyed job: waits a minute, then records that it finished.
Task<void> job(Log& log, int key) {
  log.events.push_back("start " + std::to_string(key));
  auto slept = co_await sleep(log.clock, 60s);
  log.events.push_back((slept ? "done " : "cancelled ") + std::to_string(key));
}

// A keyed job that ends without waiting.
Task<void> note(Log& log, int key) {
  log.events.push_back("instant " + std::to_string(key));
  co_return;
}

TEST(KeyedTaskTest, ANewKeyReplacesTheTaskAndAnEqualKeyKeepsIt) {
  testing::coreApplication();
  Log log;
  KeyedTask<int> task([&log](const int& key) { return job(log, key); });

  EXPECT_TRUE(task.update(1));
  EXPECT_FALSE(task.update(1));
  ASSERT_TRUE(runUntil([&] { return log.clock.pendingTimers() == 1; }));

  EXPECT_TRUE(task.update(2));
  ASSERT_TRUE(runUntil([&] { return log.events.size() == 3 && log.clock.pendingTimers() == 1; }));
  log.clock.advance(60s);
  ASSERT_TRUE(runUntil([&] { return task.handle().isDone(); }));
  // A finished task is not started again for the same key.
  EXPECT_FALSE(task.update(2));

  EXPECT_TRUE(task.update(3));
  ASSERT_TRUE(runUntil([&] { return log.clock.pendingTimers() == 1; }));
  TaskHandle third = task.handle();
  task.reset();
  EXPECT_EQ(task.key(), std::nullopt);
  ASSERT_TRUE(runUntil([&] { return third.isDone(); }));

  EXPECT_EQ(log.events, (std::vector<std::string>{"start 1", "cancelled 1", "start 2", "done 2",
                                                  "start 3", "cancelled 3"}));
}

// Started at once, a new key's body has run up to its first wait when
// update() returns, with no turn of the event loop between; a body that ends
// without waiting is done by then.
TEST(KeyedTaskTest, AKeyStartedAtOnceRunsItsBodyInsideTheUpdate) {
  testing::coreApplication();
  Log log;
  KeyedTask<int> later([&log](const int& key) { return job(log, key); });
  KeyedTask<int> atOnce([&log](const int& key) { return job(log, key); }, /*atOnce=*/true);

  EXPECT_TRUE(later.update(1));
  EXPECT_TRUE(log.events.empty()) << "spawned: the body waits for the next turn";
  EXPECT_TRUE(atOnce.update(2));
  EXPECT_EQ(log.events, (std::vector<std::string>{"start 2"}));
  EXPECT_EQ(log.clock.pendingTimers(), 1u) << "its wait has begun";

  // The next key cancels the waiting body and starts its own, again at once.
  EXPECT_TRUE(atOnce.update(3));
  EXPECT_EQ(log.events.back(), "start 3");
  ASSERT_TRUE(runUntil([&] { return log.events.size() == 4; }));
  log.clock.advance(60s);
  ASSERT_TRUE(runUntil([&] { return atOnce.handle().isDone() && later.handle().isDone(); }));
  std::vector<std::string> sorted = log.events;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"cancelled 2", "done 1", "done 3", "start 1",
                                              "start 2", "start 3"}));

  KeyedTask<int> instant([&log](const int& key) { return note(log, key); }, /*atOnce=*/true);
  EXPECT_TRUE(instant.update(4));
  EXPECT_EQ(log.events.back(), "instant 4");
  EXPECT_TRUE(instant.handle().isDone());
}

}  // namespace
}  // namespace pw::platform
