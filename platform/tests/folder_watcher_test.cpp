#include "platform/folder_watcher.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>

#include "own_namespace.h"
#include "platform/paths.h"
#include "platform/runtime/task.h"
#include "platform/runtime/worker_queue.h"
#include "test_support.h"

namespace pw::platform {
namespace {

using testing::runUntil;
using testing::TempDir;
using Changes = std::optional<std::vector<std::string>>;

void touch(const std::string& path) { std::ofstream(path) << "x"; }

class FolderWatcherTest : public ::testing::Test {
 protected:
  // Waits until the watcher has something and takes it, sorted.
  Changes next(FolderWatcher& watcher) {
    Changes taken;
    bool ok = runUntil([&] {
      taken = watcher.takeChanges();
      return taken.has_value();
    });
    if (!ok) ADD_FAILURE() << "no change arrived";
    if (taken) std::sort(taken->begin(), taken->end());
    return taken;
  }

  QCoreApplication& app = testing::coreApplication();  // before the journal's notifier
  TempDir tmp;
  ManualClock clock;
  ChangeJournal journal{clock, std::chrono::seconds(60), 64};
};

TEST_F(FolderWatcherTest, WholeTreeReportsPathsOutsideIgnoredSubtreesAndFoldersByTheirDotEntry) {
  const std::string r = tmp / "r";
  for (auto sub : {"cache", "cache2", "docs/deep", ".hidden"}) {
    std::filesystem::create_directories(r + "/" + sub);
  }
  auto watcher = FolderWatcher::make(r, false, std::nullopt, {r + "/cache"}, journal);
  ASSERT_NE(watcher, nullptr);
  EXPECT_EQ(watcher->takeChanges(), std::nullopt) << "nothing right after creation";

  touch(r + "/cache/x");
  touch(r + "/.hidden/y");  // hidden folders below the root get no watch
  // A folder's own attributes and time come as its "." entry, so that the
  // reader reads its record again without walking it; the root's own are
  // of no record, and those of an ignored folder are ignored.
  ::chmod((r + "/docs").c_str(), 0700);
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 0}};
  ::utimensat(AT_FDCWD, (r + "/docs/deep").c_str(), times, 0);
  ::chmod(r.c_str(), 0700);
  ::chmod((r + "/cache").c_str(), 0700);
  touch(r + "/cache2/x");
  touch(r + "/docs/deep/z");
  EXPECT_EQ(next(*watcher), (std::vector<std::string>{r + "/cache2/x", r + "/docs/.",
                                                      r + "/docs/deep/.", r + "/docs/deep/z"}));

  // A new folder is reported by its path and watched from then on.
  std::filesystem::create_directories(r + "/new");
  EXPECT_EQ(next(*watcher), (std::vector<std::string>{r + "/new"}));
  touch(r + "/new/inside");
  EXPECT_EQ(next(*watcher), (std::vector<std::string>{r + "/new/inside"}));

  // A folder moved away takes its watches with it; the old path is reported.
  std::filesystem::rename(r + "/new", r + "/cache/moved");
  EXPECT_EQ(next(*watcher), (std::vector<std::string>{r + "/new"}));
  touch(r + "/cache/moved/later");
  touch(r + "/sentinel");
  EXPECT_EQ(next(*watcher), (std::vector<std::string>{r + "/sentinel"}));
  EXPECT_NE(watcher->latestID(), std::nullopt);
}

TEST_F(FolderWatcherTest, MoreThan512PendingEntriesTurnIntoARescan) {
  // A symbolic link's creation is one event.
  for (bool oneMore : {false, true}) {
    const std::string r = tmp / (oneMore ? "more" : "exact");
    std::filesystem::create_directories(r);
    auto watcher = FolderWatcher::make(r, false, std::nullopt, {}, journal);
    ASSERT_NE(watcher, nullptr);
    for (int i = 0; i < 512; ++i) ::symlink("t", (r + "/l" + std::to_string(i)).c_str());
    // Even an event for an entry already pending.
    if (oneMore) ::unlink((r + "/l0").c_str());
    journal.drain();  // everything the kernel queued so far
    auto taken = watcher->takeChanges();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->size(), oneMore ? 0u : 512u);
  }
}

TEST_F(FolderWatcherTest, CurrentLayerReportsNewChildrenByNameAndRescansOtherwise) {
  const std::string d = tmp / "d";
  std::filesystem::create_directories(d + "/sub/deeper");
  touch(d + "/old");
  touch(d + "/sub/kept");
  auto watcher = FolderWatcher::make(d, true, std::nullopt, {}, journal);
  ASSERT_NE(watcher, nullptr);

  // An entry that comes in a child folder changes that folder's time; one
  // further down, or new contents of a file in it, do not.
  touch(d + "/sub/deeper/x");
  std::ofstream(d + "/sub/kept", std::ios::app) << "more";
  journal.drain();
  EXPECT_EQ(watcher->takeChanges(), std::nullopt);
  touch(d + "/sub/grandchild");
  touch(d + "/child");
  EXPECT_EQ(next(*watcher), (std::vector<std::string>{"child", "sub"}));
  std::filesystem::rename(d + "/sub/grandchild", d + "/sub/renamed");
  EXPECT_EQ(next(*watcher), (std::vector<std::string>{"sub"}));
  // A new child folder is watched as well.
  std::filesystem::create_directories(d + "/fresh");
  EXPECT_EQ(next(*watcher), (std::vector<std::string>{"fresh"}));
  touch(d + "/fresh/inside");
  EXPECT_EQ(next(*watcher), (std::vector<std::string>{"fresh"}));

  struct Case {
    const char* what;
    std::function<void()> change;
  };
  std::vector<Case> cases{
      {"rename of a child", [&] { std::filesystem::rename(d + "/old", d + "/renamed"); }},
      {"delete of a child", [&] { std::filesystem::remove(d + "/child"); }},
      {"the folder's own change", [&] { ::chmod(d.c_str(), 0700); }},
  };
  for (const Case& c : cases) {
    c.change();
    EXPECT_EQ(next(*watcher), std::vector<std::string>{}) << c.what;
    EXPECT_EQ(watcher->takeChanges(), std::nullopt) << c.what << ": the rescan is taken once";
  }
  EXPECT_EQ(FolderWatcher::make(tmp / "missing", true, std::nullopt, {}, journal), nullptr);
}

TEST_F(FolderWatcherTest, ResumesAfterAnIdOfThisProcessAndRescansForOthers) {
  const std::string r = tmp / "r";
  std::filesystem::create_directories(r);
  auto first = FolderWatcher::make(r, false, std::nullopt, {}, journal);
  ASSERT_NE(first, nullptr);
  touch(r + "/a");
  ASSERT_EQ(next(*first), (std::vector<std::string>{r + "/a"}));
  const uint64_t checkpoint = *first->latestID();
  EXPECT_NE(checkpoint, 0u);
  EXPECT_NE(checkpoint, ~uint64_t{0});
  first.reset();  // the root lingers with its events

  touch(r + "/b");
  journal.drain();
  auto resumed = FolderWatcher::make(r, false, checkpoint, {}, journal);
  ASSERT_NE(resumed, nullptr);
  EXPECT_EQ(next(*resumed), (std::vector<std::string>{r + "/b"}));
  EXPECT_GT(*resumed->latestID(), checkpoint);

  // Another process's id, an id ahead of now, and one older than the ring
  // all give a pending rescan.
  auto other = FolderWatcher::make(r, false, checkpoint ^ (uint64_t{1} << 63), {}, journal);
  EXPECT_EQ(other->takeChanges(), std::vector<std::string>{});
  auto ahead = FolderWatcher::make(r, false, journal.now() + 5, {}, journal);
  EXPECT_EQ(ahead->takeChanges(), std::vector<std::string>{});
  for (int i = 0; i < 80; ++i) touch(r + "/n" + std::to_string(i));
  ASSERT_TRUE(next(*resumed).has_value());
  auto old = FolderWatcher::make(r, false, checkpoint, {}, journal);
  EXPECT_EQ(old->takeChanges(), std::vector<std::string>{});

  // A different ignored list is another root, which cannot replay either.
  auto ignoring = FolderWatcher::make(r, false, checkpoint, {r + "/x"}, journal);
  EXPECT_EQ(ignoring->takeChanges(), std::vector<std::string>{});
}

TEST_F(FolderWatcherTest, UnusedRootsLingerThenGoAndDestroyingEndsTheStream) {
  const std::string r = tmp / "r";
  std::filesystem::create_directories(r + "/a/b");
  auto watcher = FolderWatcher::make(r, false, std::nullopt, {}, journal);
  ASSERT_NE(watcher, nullptr);
  EXPECT_EQ(journal.watchCount(), 3u);

  bool ended = false;
  const SignalStream stream = watcher->events();
  auto consumer = [&]() -> Task<void> {
    while (auto more = co_await stream.next()) {
      if (!*more) break;
    }
    ended = true;
  };
  auto handle = spawn(consumer());
  touch(r + "/a/b/c");
  ASSERT_TRUE(runUntil([&] { return watcher->latestID().has_value(); }));
  watcher.reset();
  ASSERT_TRUE(runUntil([&] { return ended; }));
  EXPECT_EQ(journal.rootCount(), 1u) << "kept for a while";
  clock.advance(std::chrono::seconds(61));
  EXPECT_EQ(journal.rootCount(), 0u);
  EXPECT_EQ(journal.watchCount(), 0u);
}

TEST_F(FolderWatcherTest, DeletingOrMovingTheRootAsksForARescan) {
  struct Case {
    std::string what;
    std::function<void(const std::string&)> change;
  };
  const Case cases[] = {
      {"deleted", [](const std::string& r) { std::filesystem::remove_all(r); }},
      {"moved", [](const std::string& r) { std::filesystem::rename(r, r + ".away"); }},
  };
  for (const Case& c : cases) {
    for (bool listed : {false, true}) {
      const std::string r = tmp / (c.what + (listed ? "-listed" : "-tree"));
      std::filesystem::create_directories(r);
      auto watcher = FolderWatcher::make(r, listed, std::nullopt, {}, journal);
      ASSERT_NE(watcher, nullptr);
      c.change(r);
      EXPECT_EQ(next(*watcher), std::vector<std::string>{}) << r;
    }
  }
}

TEST_F(FolderWatcherTest, AnOverflowingKernelQueueReachesEveryRootAsDropped) {
  size_t queued = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  ASSERT_GT(queued, 0u);
  if (queued > 1'000'000) GTEST_SKIP() << "this system queues " << queued << " events";
  std::vector<JournalEvent> events[2];
  std::unique_ptr<ChangeJournal::Subscription> subscriptions[2];
  for (int i = 0; i < 2; ++i) {
    const std::string r = tmp / ("r" + std::to_string(i));
    std::filesystem::create_directories(r);
    subscriptions[i] = journal.subscribe(r, i == 0, {}, std::nullopt, [&events, i](auto& batch) {
      events[i].insert(events[i].end(), batch.begin(), batch.end());
    });
    ASSERT_NE(subscriptions[i], nullptr);
  }
  // One event per link, all in the first root, none read until the end.
  const std::string r = tmp / "r0";
  for (size_t i = 0; i <= queued; ++i) {
    ASSERT_EQ(::symlink("t", (r + "/l" + std::to_string(i)).c_str()), 0);
  }
  journal.drain();
  for (const auto& seen : events) {
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().flags, uint32_t{journalDropped});
  }
  EXPECT_EQ(events[1].size(), 1u) << "the other root saw only the overflow";
  EXPECT_EQ(events[1].back().path, tmp / "r1");
}

// Runs in a user and mount namespace of its own (see own_namespace.h).
TEST_F(FolderWatcherTest, OtherFileSystemsGetNoWatchesAndAnUnmountAsksForARescan) {
  if (!testing::inOwnNamespace()) {
    auto run = testing::runInOwnNamespace(
        "FolderWatcherTest.OtherFileSystemsGetNoWatchesAndAnUnmountAsksForARescan",
        {.mounts = true});
    if (!run) GTEST_SKIP() << "no user namespace of our own here";
    EXPECT_TRUE(run->passed()) << run->output;
    return;
  }
  const std::string r = tmp / "r";
  const std::string drive = r + "/drive";
  std::filesystem::create_directories(drive);
  ASSERT_EQ(::mount("tmpfs", drive.c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
  std::filesystem::create_directories(drive + "/deep");

  // The tree stops at the mount: nothing on the other file system is reported.
  auto tree = FolderWatcher::make(r, false, std::nullopt, {}, journal);
  ASSERT_NE(tree, nullptr);
  auto mounted = FolderWatcher::make(drive, false, std::nullopt, {}, journal);
  ASSERT_NE(mounted, nullptr);
  touch(drive + "/deep/x");
  touch(r + "/here");
  EXPECT_EQ(next(*tree), std::vector<std::string>{r + "/here"});
  EXPECT_EQ(next(*mounted), std::vector<std::string>{drive + "/deep/x"});

  // The drive goes: its own watcher asks for a rescan.
  ASSERT_EQ(::umount(drive.c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(next(*mounted), std::vector<std::string>{});
}

// Runs in a user namespace that allows four watches (see own_namespace.h).
TEST_F(FolderWatcherTest, RunningOutOfWatchesAsksForARescanAndStaysExhausted) {
  if (!testing::inOwnNamespace()) {
    auto run = testing::runInOwnNamespace(
        "FolderWatcherTest.RunningOutOfWatchesAsksForARescanAndStaysExhausted", {.watchLimit = 4});
    if (!run) GTEST_SKIP() << "no user namespace of our own here";
    EXPECT_TRUE(run->passed()) << run->output;
    return;
  }
  // Three folders fit: nothing is pending and the watcher is not exhausted.
  const std::string r = tmp / "r";
  std::filesystem::create_directories(r + "/a");
  std::filesystem::create_directories(r + "/b");
  auto watcher = FolderWatcher::make(r, false, std::nullopt, {}, journal);
  ASSERT_NE(watcher, nullptr);
  EXPECT_FALSE(watcher->exhausted());
  EXPECT_EQ(watcher->takeChanges(), std::nullopt);

  // The fourth new folder gets the last watch, the fifth none: a rescan.
  std::filesystem::create_directories(r + "/c");
  std::filesystem::create_directories(r + "/d");
  journal.drain();  // both creations
  EXPECT_EQ(watcher->takeChanges(), std::vector<std::string>{});
  EXPECT_TRUE(watcher->exhausted());

  // A tree that cannot get its watches starts with a rescan pending.
  const std::string s = tmp / "s";
  std::filesystem::create_directories(s + "/x");
  auto other = FolderWatcher::make(s, false, std::nullopt, {}, journal);
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(other->exhausted());
  EXPECT_EQ(other->takeChanges(), std::vector<std::string>{});
}

}  // namespace
}  // namespace pw::platform

namespace pw::platform {
namespace {

// A tree of more folders than one piece of a set-up, watched through a
// set-up queue that the test holds: the root's own events come at once, the
// watcher settles only once every folder has its watch, and from then on a
// change anywhere is reported. A journal that goes while a set-up waits
// stops it.
TEST_F(FolderWatcherTest, ATreeIsWatchedInPiecesOffTheMainThread) {
  const std::string r = tmp / "r";
  const size_t folders = 2 * ChangeJournal::kSetUpPiece + 40;
  for (size_t i = 0; i < folders; ++i) {
    std::filesystem::create_directories(r + "/d" + std::to_string(i % 37) + "/f" +
                                        std::to_string(i));
  }
  std::latch open{1};
  WorkerQueue setUp{1};
  setUp.submit([&] { open.wait(); });
  auto held = std::make_unique<ChangeJournal>(clock, std::chrono::seconds(60), 64, &setUp);
  auto watcher = FolderWatcher::make(r, false, std::nullopt, {}, *held);
  ASSERT_NE(watcher, nullptr);
  EXPECT_FALSE(watcher->settled());
  EXPECT_EQ(held->watchCount(), 1u) << "only the root, while the set-up waits";
  touch(r + "/top");
  EXPECT_EQ(next(*watcher), (std::vector<std::string>{r + "/top"}));
  EXPECT_FALSE(watcher->settled());

  open.count_down();
  ASSERT_TRUE(runUntil([&] { return watcher->settled(); }));
  EXPECT_EQ(held->watchCount(), 1 + 37 + folders);
  EXPECT_FALSE(watcher->exhausted());
  touch(r + "/d5/f5/deep");
  EXPECT_EQ(next(*watcher), (std::vector<std::string>{r + "/d5/f5/deep"}));
  watcher.reset();
  held.reset();

  // The journal goes with a set-up still waiting on its queue.
  std::latch again{1};
  setUp.submit([&] { again.wait(); });
  held = std::make_unique<ChangeJournal>(clock, std::chrono::seconds(60), 64, &setUp);
  watcher = FolderWatcher::make(r, false, std::nullopt, {}, *held);
  ASSERT_NE(watcher, nullptr);
  watcher.reset();
  again.count_down();
  held.reset();  // waits for the cancelled piece, which watches nothing more
}

TEST_F(FolderWatcherTest, TheWholeTreeNeverReportsTheApplicationsOwnFiles) {
  const std::string r = tmp / "r";
  testing::ScopedEnv data("XDG_DATA_HOME", r + "/data");
  testing::ScopedEnv config("XDG_CONFIG_HOME", r + "/config");
  std::filesystem::create_directories(dataDirectory());
  std::filesystem::create_directories(configDirectory());
  auto watcher = FolderWatcher::make(r, false, std::nullopt, {}, journal);
  ASSERT_NE(watcher, nullptr);
  touch(configDirectory() + "/defaults.json");
  touch(dataDirectory() + "/folder.plist");
  touch(r + "/data/other");
  journal.drain();
  EXPECT_EQ(watcher->takeChanges(), (std::vector<std::string>{r + "/data/other"}));

  // A listed folder reports them like any other child.
  auto listed = FolderWatcher::make(configDirectory(), true, std::nullopt, {}, journal);
  ASSERT_NE(listed, nullptr);
  touch(configDirectory() + "/new.json");
  journal.drain();
  EXPECT_EQ(listed->takeChanges(), std::vector<std::string>{"new.json"});
}

}  // namespace
}  // namespace pw::platform
