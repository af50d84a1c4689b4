/*
 * Checks that a broadcast runs the callbacks of live handles on a separate named thread and
 * reports through wait() whether they succeeded. Waiting also orders the threads, so the tests may
 * then read what the callbacks recorded. Dropping a WatchHandle ends its subscription.
 */
#include "tessivo/directory/watch_callback.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <thread>

namespace tessivo {
namespace {

// Linux limits a thread name to 16 bytes with its terminator; "watch-callbacks" has 15 characters
// and just fits.
std::string current_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(WatchCallbackList, EmptyBroadcastCompletesAtOnce) {
  WatchCallbackList list;
  EXPECT_TRUE(list.broadcast().wait().has_value());
}

TEST(WatchCallbackList, CallsLiveSubscribersInOrderOnOneThread) {
  WatchCallbackList list;
  std::mutex m;
  std::vector<std::pair<int, std::string>> calls;
  auto record = [&](int id) {
    // id is copied because it dies when record returns, before the callback runs.
    return WatchCallback([&, id] {
      std::lock_guard lock(m);
      calls.emplace_back(id, current_thread_name());
    });
  };
  WatchHandle first = list.subscribe(record(1));
  WatchHandle second = list.subscribe(record(2));
  { WatchHandle gone = list.subscribe(record(3)); }
  ASSERT_TRUE(list.broadcast().wait().has_value());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].first, 1);
  EXPECT_EQ(calls[1].first, 2);
  EXPECT_EQ(calls[0].second, "watch-callbacks");
  EXPECT_EQ(calls[1].second, "watch-callbacks");
  EXPECT_EQ(list.num_entries(), 2u);  // the dead entry was removed
}

TEST(WatchCallbackList, ThrowingCallbackFailsThatBroadcastOnly) {
  WatchCallbackList list;
  bool fail = true;
  int calls = 0;
  WatchHandle h = list.subscribe(WatchCallback([&] {
    ++calls;
    if (fail) throw std::runtime_error("boom");
  }));
  auto r = list.broadcast().wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "System error.'One of the callback panicked.'");
  // The subscriber survived its own exception, so the next broadcast calls it again.
  fail = false;
  EXPECT_TRUE(list.broadcast().wait().has_value());
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace tessivo
