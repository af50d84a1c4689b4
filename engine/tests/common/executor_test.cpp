/*
 * Runs map over argument lists, first with the single-thread executor and then with thread pools,
 * and compares results, order and failures. Tasks report ordinary errors through Result, while
 * thrown exceptions must come out of map itself.
 */
#include "tessivo/common/executor.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>

namespace tessivo {
namespace {

TEST(Executor, SingleThreadStopsAtTheFirstError) {
  Executor e = Executor::single_thread();
  std::vector<int> visited;
  auto r = e.map<int, int>(
      [&](int x) -> Result<int> {
        visited.push_back(x);
        if (x == 2) return std::unexpected(TessivoError::invalid_argument("two"));
        return x * 10;
      },
      std::vector<int>{1, 2, 3});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "two");
  // The error for 2 ends the run, so 3 is never visited.
  EXPECT_EQ(visited, (std::vector<int>{1, 2}));
  // An empty argument list succeeds with an empty result. The extra parentheses keep the comma in
  // map<int, int> from splitting the macro's arguments.
  EXPECT_TRUE((e.map<int, int>([](int x) -> Result<int> { return x; }, {})->empty()));
}

TEST(Executor, PoolKeepsArgumentOrderAndNamesItsThreads) {
  auto e = Executor::multi_thread(4, "tessivo-search-");
  ASSERT_TRUE(e.has_value());
  // Tasks run on several threads at once, so the shared set of names needs a lock.
  std::mutex m;
  std::set<std::string> names;
  std::vector<int> args;
  for (int i = 0; i < 40; ++i) args.push_back(i);
  auto r = e->map<int, int>(
      [&](int x) -> Result<int> {
        // Later arguments finish first.
        std::this_thread::sleep_for(std::chrono::microseconds(40 * (40 - x)));
        // Linux thread names hold 15 characters plus the terminator. The prefix is exactly 15
        // long, so nothing after it could show, and only the prefix is checked.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard lock(m);
        names.insert(name);
        return x * x;
      },
      args);
  ASSERT_TRUE(r.has_value());
  for (int i = 0; i < 40; ++i) EXPECT_EQ((*r)[i], i * i);
  for (const std::string& n : names) EXPECT_EQ(n.rfind("tessivo-search-", 0), 0u) << n;
  EXPECT_TRUE((e->map<int, int>([](int x) -> Result<int> { return x; }, {})->empty()));
}

TEST(Executor, PoolReportsErrorsAndRethrowsFailures) {
  auto e = Executor::multi_thread(3, "tessivo-warm-").value();
  auto r = e.map<int, int>(
      [](int x) -> Result<int> {
        // Both 4 and 9 fail, and which one is reported depends on scheduling, so either text is
        // accepted.
        if (x % 5 == 4)
          return std::unexpected(TessivoError::internal_error("bad " + std::to_string(x)));
        return x;
      },
      std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text() == "bad 4" || r.error().text() == "bad 9") << r.error().text();
  EXPECT_THROW((e.map<int, int>(
                   [](int x) -> Result<int> {
                     if (x == 1) throw std::runtime_error("task failed");
                     return x;
                   },
                   std::vector<int>{0, 1, 2})),
               std::runtime_error);
  // The pool still works afterwards.
  EXPECT_EQ((e.map<int, int>([](int x) -> Result<int> { return x + 1; }, {1})->at(0)), 2);
  // A pool with no threads is refused when it is created.
  EXPECT_FALSE(Executor::multi_thread(0, "x").has_value());
}

}  // namespace
}  // namespace tessivo
