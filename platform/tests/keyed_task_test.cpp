#include "platform/runtime/keyed_task.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace pw::platform
