/*
 * Checks how settings and the power state become limits for background indexing, and how these
 * limits decide the number of workers, the waits between pieces of work and the reasons to pause.
 * The table-driven tests pass plain numbers to `IndexBudget::make`, so each edge can be hit
 * exactly. The last two tests use live inputs instead: the running process with its disk, and a
 * fake power service on a private bus.
 */
#include "sources/index_budget.h"

#include <gtest/gtest.h>

#include <cmath>

#include "fake_power_service.h"
#include "test_support.h"

namespace pw::sources {
namespace {

using platform::testing::TempDir;

constexpr int64_t kGiB = int64_t{1} << 30;

TEST(IndexBudgetTest, SettingsAreClampedIntoTheBudget) {
  struct Case {
    bool low, conserve;
    int64_t cacheGiB, memoryGiB, cpu, disk;
    IndexBudget expected;
    int workers;
  };
  // 5000 GiB of cache is cut to 1024 and negative settings become 0, which stands for no limit.
  // Two workers run by default; reduced mode, a CPU share or a disk rate each bring that down to
  // one.
  const Case cases[] = {
      {false, false, 0, 0, 0, 0, {false, 0, 0, 0, 0}, 2},
      {false, false, 5000, 2, 0, 0, {false, 1024 * kGiB, 2 * uint64_t(kGiB), 0, 0}, 2},
      {false, false, -3, -1, -5, -7, {false, 0, 0, 0, 0}, 2},
      {true, false, 1, 0, 0, 0, {true, kGiB, 0, 0, 0}, 1},
      {false, true, 0, 0, 0, 0, {true, 0, 0, 0, 0}, 1},
      {false, false, 0, 0, 400, 0, {false, 0, 0, 400, 0}, 1},
      {false, false, 0, 0, 0, 20, {false, 0, 0, 0, 20}, 1},
  };
  for (const auto& c : cases) {
    IndexBudget b = IndexBudget::make(c.low, c.conserve, c.cacheGiB, c.memoryGiB, c.cpu, c.disk);
    EXPECT_EQ(b.reduced, c.expected.reduced);
    EXPECT_EQ(b.cacheLimit, c.expected.cacheLimit) << c.cacheGiB;
    EXPECT_EQ(b.memoryLimit, c.expected.memoryLimit) << c.memoryGiB;
    EXPECT_EQ(b.cpuPercent, c.expected.cpuPercent);
    EXPECT_EQ(b.diskMiB, c.expected.diskMiB);
    EXPECT_EQ(b.workers(), c.workers);
  }
}

TEST(IndexBudgetTest, PacingWaitsForTheLargerTargetWithinFiveSeconds) {
  constexpr uint64_t MiB = 1 << 20;
  struct Case {
    int64_t cpu, disk;
    IndexUsage from, to;
    double elapsed, expected;
  };
  // The wait is the time the work should have taken minus the time it took. Half a CPU second at
  // 25 percent should take 2 s, so after 1 s another 1 s is due; at 5 percent the target is 10 s,
  // and the remaining 9 s are capped at 5. With both limits set the longer wait counts, not the
  // sum: 1 s for the CPU and 2 s for the disk give 2 s. A NaN reading gives no wait.
  const Case cases[] = {
      {25, 0, {1.0, 0, 0}, {1.5, 0, 0}, 1.0, 1.0},
      {5, 0, {1.0, 0, 0}, {1.5, 0, 0}, 1.0, 5.0},
      {0, 10, {0, 0, 0}, {0, 30 * MiB, 0}, 1.0, 2.0},
      {25, 10, {1.0, 0, 0}, {1.5, 30 * MiB, 0}, 1.0, 2.0},  // the disk's wait is longer
      {50, 10, {1.0, 0, 0}, {2.5, 10 * MiB, 0}, 1.0, 2.0},  // the CPU's is
      {0, 0, {0, 0, 0}, {100, 100 * MiB, 0}, 0.0, 0.0},
      {25, 0, {1.0, 0, 0}, {1.1, 0, 0}, 1.0, 0.0},  // already slow enough
      {25, 0, {0, 0, 0}, {NAN, 0, 0}, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    IndexBudget b = IndexBudget::make(false, false, 0, 0, c.cpu, c.disk);
    EXPECT_DOUBLE_EQ(b.delay(c.from, c.to, c.elapsed), c.expected) << c.cpu << " " << c.disk;
  }
}

TEST(IndexBudgetTest, PauseReasonsInTheirOrderAndAtTheirEdges) {
  const std::string memory = "应用内存达到后台索引暂停阈值。降低内存占用或调高阈值后请重新核对。";
  const std::string disk = "索引所在磁盘的可用空间不足 512 MiB。释放空间后请重新核对。";
  const std::string cache =
      "此位置的缓存达到容量上限。请在设置中调高上限或清理缓存，然后重新核对。";
  IndexBudget limited = IndexBudget::make(false, false, 1, 1, 0, 0);
  IndexBudget open = IndexBudget::make(false, false, 0, 0, 0, 0);
  struct Case {
    const IndexBudget& budget;
    std::optional<int64_t> available;
    int64_t used;
    std::optional<uint64_t> footprint;
    std::optional<std::string> expected;
  };
  // 536870912 bytes are exactly 512 MiB and still enough; one byte less pauses. Memory and cache
  // pause as soon as they reach their 1 GiB. An unknown value skips its check. The last two rows
  // fix the order: memory before disk, disk before cache.
  const Case cases[] = {
      {open, 536870912, 1 << 30, 1ull << 40, std::nullopt},
      {open, 536870911, 0, std::nullopt, disk},
      {open, std::nullopt, 0, std::nullopt, std::nullopt},
      {limited, 1ll << 40, 0, 1ull << 30, memory},
      {limited, 1ll << 40, 0, (1ull << 30) - 1, std::nullopt},
      {limited, 1ll << 40, 0, std::nullopt, std::nullopt},
      {limited, 1ll << 40, 1 << 30, 0, cache},
      {limited, 1ll << 40, (1 << 30) - 1, 0, std::nullopt},
      {limited, 0, 1 << 30, 1ull << 30, memory},
      {limited, 0, 1 << 30, 0, disk},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.budget.pauseReason(c.available, c.used, c.footprint), c.expected);
  }
}

TEST(IndexBudgetTest, UsageAndChecksReadTheRunningProcess) {
  auto usage = IndexUsage::current();
  ASSERT_TRUE(usage.has_value());
  EXPECT_GT(usage->footprint, 0u);
  TempDir tmp;
  platform::testing::ScopedEnv data("XDG_DATA_HOME", tmp / "data");
  SavedFolder folder{QUuid::createUuid(), "/", {}, std::nullopt, 2, std::nullopt, std::nullopt};
  platform::Cancellation cancel;
  // The catalogue folder does not exist yet: the free space of the nearest
  // folder above it counts. A limit of 1 GiB of cache is far from reached.
  IndexBudget budget = IndexBudget::make(false, false, 1, 0, 0, 0);
  auto expected = budget.pauseReason(std::nullopt, 0, std::nullopt);
  EXPECT_EQ(expected, std::nullopt);
  auto reason = budget.check(folder, cancel);
  // The result depends on the machine's disk, so no pause is fine too. No memory limit is set and
  // the cache is new, which leaves disk space as the only possible reason.
  if (reason) {
    // Only a nearly full disk may pause here.
    EXPECT_EQ(*reason, "索引所在磁盘的可用空间不足 512 MiB。释放空间后请重新核对。");
  }
}

TEST(IndexBudgetTest, PowerSaverProfileOnThePrivateBusGivesOneWorker) {
  platform::testing::coreApplication();
  if (!platform::testing::PrivateBus::supported()) GTEST_SKIP() << "no private bus in this build";
  platform::testing::PrivateBus bus;
  ASSERT_TRUE(bus.running());
  TempDir tmp;
  platform::SettingsStore settings(tmp / "defaults.json");
  {
    // The inner block ends the first client's lifetime before the second profile is set up on the
    // same bus.
    auto profiles = platform::testing::fakeProfiles(bus, "power-saver");
    ASSERT_TRUE(profiles->ok());
    platform::PowerState power(bus.connect("budget-client"));
    IndexBudget budget = IndexBudget::current(settings, power);
    EXPECT_TRUE(budget.reduced);
    EXPECT_EQ(budget.workers(), 1);
  }
  auto balanced = platform::testing::fakeProfiles(bus, "balanced");
  platform::PowerState power(bus.connect("budget-client-2"));
  EXPECT_EQ(IndexBudget::current(settings, power).workers(), 2);
  ASSERT_TRUE(settings.set("indexCPUPercent", int64_t{50}));
  ASSERT_TRUE(settings.set("indexCacheGiB", std::string("5")));  // wrong type: absent
  IndexBudget paced = IndexBudget::current(settings, power);
  // One worker here comes from the CPU share alone: the profile is balanced, so `reduced` stays
  // false.
  EXPECT_EQ(paced.workers(), 1);
  EXPECT_EQ(paced.cacheLimit, 0);
  EXPECT_FALSE(paced.reduced);
}

}  // namespace
}  // namespace pw::sources
