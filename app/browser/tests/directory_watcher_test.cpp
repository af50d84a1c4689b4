/*
 * Runs real watchers on a temporary folder and pumps runUntil until the expected signals or names
 * arrive. The flag given to make picks the mode: with false, takeChanges answers an empty list,
 * which asks for a full read. With true it hands out changed names once and answers nullopt when
 * nothing is pending. After cancel, both modes answer the empty list.
 */
#include "browser/directory_watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/runtime/task.h"
#include "test_support.h"

namespace pw::browser {
namespace {

using platform::testing::runUntil;
using platform::testing::TempDir;
namespace fs = std::filesystem;
using Changes = std::optional<std::vector<std::string>>;

void touch(const std::string& path) { std::ofstream(path) << "x"; }

// Counts the seen of a watcher's stream until it finishes.
platform::Task<void> countSignals(platform::SignalStream events, int* seen, bool* finished) {
  for (;;) {
    auto next = co_await events.next();
    // Both an empty result and one holding a false value end the count, so only true signals raise
    // seen.
    if (!next || !*next) break;
    ++*seen;
  }
  *finished = true;
}

class DirectoryWatcherTest : public ::testing::Test {
 protected:
  QCoreApplication& app = platform::testing::coreApplication();
  TempDir tmp;
  // Declared after tmp because its initialiser reads tmp.path(), and members are initialised in
  // declaration order.
  const std::string root = fs::canonical(tmp.path()).string();
};

TEST_F(DirectoryWatcherTest, OnANetworkVolumeEverySignalAsksForAFullRead) {
  auto watcher = DirectoryWatcher::make(root, false);
  ASSERT_NE(watcher, nullptr);
  EXPECT_FALSE(watcher->namesChanges());
  int seen = 0;
  bool finished = false;
  auto task = platform::spawn(countSignals(watcher->events(), &seen, &finished));
  for (int round = 1; round <= 2; ++round) {
    for (int i = 0; i < 3; ++i) touch(root + "/f" + std::to_string(round) + std::to_string(i));
    // Three files may arrive as one signal or as several, so the count is only a lower bound.
    ASSERT_TRUE(runUntil([&] { return seen >= round; }));
    EXPECT_EQ(watcher->takeChanges(), Changes(std::vector<std::string>{}));
  }
  watcher->cancel();
  ASSERT_TRUE(runUntil([&] { return finished; })) << "cancel ends the stream";
  EXPECT_EQ(watcher->takeChanges(), Changes(std::vector<std::string>{}));
  // Cancelling again after the stream has ended must be tolerated.
  watcher->cancel();
}

TEST_F(DirectoryWatcherTest, OnALocalVolumeChangedNamesComeOnce) {
  auto watcher = DirectoryWatcher::make(root, true);
  ASSERT_NE(watcher, nullptr);
  EXPECT_TRUE(watcher->namesChanges());
  EXPECT_EQ(watcher->takeChanges(), std::nullopt);
  const std::vector<std::string> five = {"a", "b", "c", "d", "e"};
  for (const auto& name : five) touch(root + "/" + name);
  Changes taken;
  // The five names may come in several batches, so each poll appends to taken. Comparing the
  // sorted list with five then also catches a name reported twice.
  ASSERT_TRUE(runUntil([&] {
    auto more = watcher->takeChanges();
    if (more) {
      if (!taken) taken.emplace();
      taken->insert(taken->end(), more->begin(), more->end());
    }
    return taken && taken->size() >= five.size();
  }));
  std::sort(taken->begin(), taken->end());
  EXPECT_EQ(taken, Changes(five));
  EXPECT_EQ(watcher->takeChanges(), std::nullopt);
  watcher->cancel();
  EXPECT_EQ(watcher->takeChanges(), Changes(std::vector<std::string>{}));
}

// A child folder's time changes when an entry comes, goes or is renamed in
// it: its row is read again, nothing deeper counts.
TEST_F(DirectoryWatcherTest, OnALocalVolumeAChildFolderIsNamedWhenItsEntriesChange) {
  // Made before the watcher, so that creating them is not among the changes it reports.
  fs::create_directories(root + "/sub/deeper");
  touch(root + "/sub/old");
  auto watcher = DirectoryWatcher::make(root, true);
  ASSERT_NE(watcher, nullptr);
  // Writing deeper/x touches the time of deeper, not of sub. Only the rename below changes sub, so
  // "sub" is expected once and "sub/deeper" not at all.
  touch(root + "/sub/deeper/x");
  fs::rename(root + "/sub/old", root + "/sub/new");
  Changes taken;
  ASSERT_TRUE(runUntil([&] { return (taken = watcher->takeChanges()).has_value(); }));
  EXPECT_EQ(taken, Changes(std::vector<std::string>{"sub"}));
  watcher->cancel();
}

TEST_F(DirectoryWatcherTest, WhatCannotBeWatchedGivesNoWatcher) {
  touch(root + "/file");
  for (bool local : {false, true}) {
    EXPECT_EQ(DirectoryWatcher::make(root + "/file", local), nullptr) << local;
    EXPECT_EQ(DirectoryWatcher::make(root + "/missing", local), nullptr) << local;
  }
}

}  // namespace
}  // namespace pw::browser
