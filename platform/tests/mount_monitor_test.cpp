#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <filesystem>

#include "platform/mounts.h"
#include "test_support.h"

namespace pw::platform {
namespace {

using testing::runUntil;
using testing::TempDir;

// Mounting needs a mount namespace of the test's own, so that nothing outside
// the test process sees the mount; without the right to make one, the test
// cannot run.
bool privateMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

TEST(MountMonitorTest, AMountAndAnUnmountAreSignalled) {
  // Before anything starts threads: a process that shares its file-system
  // context with other threads cannot leave its namespace.
  if (!privateMountNamespace()) GTEST_SKIP() << "no right to make a private mount namespace";
  testing::coreApplication();
  TempDir tmp;
  const std::string point = tmp / "point";
  std::filesystem::create_directory(point);

  MountMonitor monitor;
  int changes = 0;
  QObject::connect(&monitor, &MountMonitor::changed, [&] { ++changes; });
  ASSERT_EQ(::mount("pwtest", point.c_str(), "tmpfs", 0, "size=1m"), 0);
  ASSERT_TRUE(runUntil([&] { return changes >= 1; }));
  SystemBlockDevices disks;
  auto table = MountTable::read(disks);
  ASSERT_TRUE(table.has_value());
  EXPECT_TRUE(std::any_of(table->mounts().begin(), table->mounts().end(),
                          [&](const MountEntry& m) { return m.mountPoint == point; }));

  int seen = changes;
  ASSERT_EQ(::umount(point.c_str()), 0);
  ASSERT_TRUE(runUntil([&] { return changes > seen; }));
  EXPECT_EQ(monitor.revision(), uint64_t(changes));
}

}  // namespace
}  // namespace pw::platform
