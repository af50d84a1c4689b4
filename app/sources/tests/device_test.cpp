/*
 * Checks how mounted volumes become a sorted list of devices and how a path is matched to one of
 * them. The tests hand in volumes or a parsed fixture table, so their results are the same on
 * every machine; the last one reads the real system table and can assert only general properties.
 * The two tests of the asynchronous `Device::mounted` create the application object first, then
 * spawn a coroutine and wait until its handle is done before they look at the result.
 */
#include "sources/device.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <sstream>

#include "doubles/fake_volumes.h"
#include "fake_block_devices.h"
#include "test_support.h"

namespace pw::sources {
namespace {

// Leaves the three trailing optional fields empty, so comparing a whole device with the result
// also demands that it carries no volume ID.
Device volume(std::string name, StorageKind kind, std::string root) {
  return Device{std::move(name), kind, std::move(root), std::nullopt, std::nullopt, std::nullopt};
}

TEST(DeviceTest, MountedDevicesOfTheDesktopFixture) {
  std::ifstream in(std::string(PW_PLATFORM_FIXTURES) + "/mountinfo_desktop");
  std::stringstream text;
  text << in.rdbuf();
  platform::testing::FakeBlockDevices disks;
  // Major 8, minor 17 is the number Linux gives /dev/sdb1, so this entry and the next describe the
  // same partition: one supplies its UUID, the other makes it count as external.
  disks.uuids["/dev/sdb1"] = "7F3A-19C2";
  disks.externalDisks.insert({8, 17});
  auto table = platform::MountTable::parse(text.str(), disks, "/home/u");
  auto devices = Device::fromVolumes(table.volumes());

  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0], volume("计算机", StorageKind::mac, "/"));
  EXPECT_EQ(devices[1].root, "/media/u/Disk");
  EXPECT_EQ(devices[1].kind, StorageKind::external);
  EXPECT_EQ(devices[1].volumeID, "7F3A-19C2");
  EXPECT_EQ(devices[2].root, "/mnt/nas");
  EXPECT_EQ(devices[2].kind, StorageKind::network);
  EXPECT_FALSE(devices[2].isLocal());
}

TEST(DeviceTest, ListsWithoutARootGetTheStartupDeviceFirstAndKeepTheirOrder) {
  // No volume is mounted at "/", so the startup device has to be added and three volumes give four
  // devices. Sorting by root puts /media/a before /mnt/b; A2 stays ahead of A1 although a sort by
  // name would swap them.
  std::vector<platform::Volume> volumes = {
      {"/mnt/b", "B", platform::VolumeKind::internal, std::nullopt, 1, false},
      {"/media/a", "A2", platform::VolumeKind::external, std::nullopt, 2, false},
      {"/media/a", "A1", platform::VolumeKind::external, std::nullopt, 3, false},
  };
  auto devices = Device::fromVolumes(volumes);
  ASSERT_EQ(devices.size(), 4u);
  EXPECT_EQ(devices[0], Device::startup());
  EXPECT_EQ(devices[1].rawValue, "A2");  // equal roots keep their order
  EXPECT_EQ(devices[2].rawValue, "A1");
  EXPECT_EQ(devices[3].rawValue, "B");
  EXPECT_EQ(Device::fromVolumes({}), std::vector<Device>{Device::startup()});
}

TEST(DeviceTest, ContainingPicksTheLongestWholeComponentRoot) {
  const Device root = volume("计算机", StorageKind::mac, "/");
  const Device disk = volume("Disk", StorageKind::external, "/media/u/Disk");
  const Device twin = volume("Twin", StorageKind::external, "/media/u/Disk");
  struct Case {
    std::string path;
    std::vector<Device> devices;
    Device expected;
  };
  // "/media/u/Disk2/x" starts with the text of the disk's root, but the next character is not a
  // slash, so it belongs to "/". A path equal to a root counts as inside it, the first of two
  // equal roots wins, and a path that no device holds falls back to the startup device.
  const Case cases[] = {
      {"/media/u/Disk2/x", {root, disk}, root}, {"/media/u/Disk/x", {root, disk}, disk},
      {"/media/u/Disk", {disk, root}, disk},    {"/media/u/Disk/x", {twin, disk}, twin},
      {"/anything", {}, Device::startup()},     {"/elsewhere", {disk}, Device::startup()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Device::containing(c.path, c.devices), c.expected) << c.path;
  }
}

TEST(DeviceTest, StorageKindsKeepTheirExactRawValuesAndSymbols) {
  struct Case {
    StorageKind kind;
    const char* raw;
    const char* symbol;
    bool local;
  };
  const Case cases[] = {{StorageKind::mac, "mac", "internaldrive", true},
                        {StorageKind::external, "external", "externaldrive", true},
                        {StorageKind::network, "network", "server.rack", false}};
  for (const auto& c : cases) {
    EXPECT_STREQ(rawValue(c.kind), c.raw);
    EXPECT_STREQ(symbol(c.kind), c.symbol);
    EXPECT_EQ(storageKindFrom(c.raw), c.kind);
    EXPECT_EQ(volume("x", c.kind, "/x").isLocal(), c.local);
  }
  // Matching is exact, case included; unknown text gives no kind instead of a default one.
  EXPECT_EQ(storageKindFrom("Mac"), std::nullopt);
  EXPECT_EQ(storageKindFrom(""), std::nullopt);
}

TEST(DeviceTest, EqualDevicesHashAlikeAndAVolumeIdMakesADifference) {
  Device a = volume("Disk", StorageKind::external, "/media/u/Disk");
  Device b = a;
  b.volumeID = "7F3A-19C2";
  EXPECT_NE(a, b);
  EXPECT_EQ(DeviceHash{}(a), DeviceHash{}(Device(a)));
  // C++ does not promise different hashes for unequal values; the check shows for this pair that
  // the volume ID goes into the hash.
  EXPECT_NE(DeviceHash{}(a), DeviceHash{}(b));
}

TEST(DeviceTest, MountedFollowsTheVolumesItIsGiven) {
  platform::testing::coreApplication();
  platform::FakeVolumes volumes;
  int changes = 0;
  QObject::connect(&volumes, &platform::Volumes::changed, [&] { ++changes; });
  volumes.set({{"/media/u/Disk", "Disk", platform::VolumeKind::external, "7F3A-19C2", 5, false}});
  EXPECT_EQ(changes, 1);
  std::optional<platform::Result<std::vector<Device>>> devices;
  // The coroutine reaches its captures through the closure object, so the lambda is a named local
  // that lives until the coroutine is done.
  auto body = [&]() -> platform::Task<void> { devices = co_await Device::mounted(&volumes); };
  auto handle = platform::spawn(body());
  ASSERT_TRUE(platform::testing::runUntil([&] { return handle.isDone(); }));
  // The outer optional tells whether the coroutine got as far as its assignment, the inner result
  // whether the listing succeeded.
  ASSERT_TRUE(devices && devices->has_value());
  ASSERT_EQ((*devices)->size(), 2u);
  EXPECT_EQ((*devices)->at(0), Device::startup());
  EXPECT_EQ((*devices)->at(1).volumeID, "7F3A-19C2");
}

}  // namespace
}  // namespace pw::sources

namespace pw::sources {
namespace {

TEST(DeviceTest, MountedReadsTheSystemTableOffTheMainThread) {
  platform::testing::coreApplication();
  std::optional<platform::Result<std::vector<Device>>> devices;
  auto body = [&]() -> platform::Task<void> { devices = co_await Device::mounted(); };
  auto handle = platform::spawn(body());
  ASSERT_TRUE(platform::testing::runUntil([&] { return handle.isDone(); }));
  ASSERT_TRUE(devices.has_value());
  ASSERT_TRUE(devices->has_value());
  ASSERT_FALSE((*devices)->empty());
  EXPECT_EQ((*devices)->front().root, "/");
  EXPECT_EQ((*devices)->front().kind, StorageKind::mac);
  // The comparison is strict, so two mounts on the same root still count as sorted.
  EXPECT_TRUE(std::is_sorted((*devices)->begin(), (*devices)->end(),
                             [](const Device& a, const Device& b) { return a.root < b.root; }));
}

}  // namespace
}  // namespace pw::sources
