#include "browser/volume_sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "browser/browser.h"
#include "doubles/fake_volumes.h"
#include "fake_registry.h"
#include "test_support.h"

namespace pw::browser {
namespace {

using platform::testing::ScopedEnv;
using platform::testing::TempDir;
using sources::Device;
using sources::StorageKind;
using testing::FakeRegistry;
namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

Device volume(const std::string& name, StorageKind kind, const std::string& root,
              std::optional<std::string> uuid = std::nullopt) {
  return Device{name, kind, root, std::nullopt, std::move(uuid), std::nullopt};
}

class VolumeSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::testing::coreApplication();
    for (const char* dir :
         {"home", "opt", "srv", "Zed", "bin", "lost+found", ".hidden", "usr/local", "disk"}) {
      fs::create_directories(tmp / ("root/" + std::string(dir)));
    }
    fs::create_directories(tmp / "disk");
    fs::create_directory_symlink(tmp / "root/opt", tmp / "root/data");
    std::ofstream(tmp / "root/notes.txt") << "x";
    fs::remove(tmp / "root/disk");
    root = fs::canonical(tmp / "root").string();
    disk = fs::canonical(tmp / "disk").string();
  }

  // One pass, to its end.
  void pass(std::vector<Device> devices, const std::string& home) {
    sync.updateVolumes(std::move(devices), home);
    ASSERT_TRUE(platform::testing::runUntil([&] { return sync.pass().isDone(); }));
  }
  Paths folderPaths() const {
    Paths paths;
    for (const auto& f : registry.folderList) paths.push_back(f.path);
    return paths;
  }
  const SavedFolder& folderAt(const std::string& path) const {
    return *std::find_if(registry.folderList.begin(), registry.folderList.end(),
                         [&](const auto& f) { return f.path == path; });
  }
  void openCatalog(const SavedFolder& folder) { registry.openCatalog(folder, false); }
  static long countOf(const Paths& paths, const std::string& path) {
    return std::count(paths.begin(), paths.end(), path);
  }
  Paths restarted() const {
    Paths paths;
    for (const auto& call : registry.calls) {
      if (call.starts_with("restart ")) paths.push_back(call.substr(8));
    }
    return paths;
  }

  TempDir tmp;
  ScopedEnv data{"XDG_DATA_HOME", tmp / "data"};
  std::string root, disk;
  FakeRegistry registry;
  platform::PowerState power{QDBusConnection(QStringLiteral("no bus"))};
  platform::ManualClock clock;
  platform::WorkerQueue indexQueue{2};
  platform::WorkerQueue plainQueue{2};
  sources::BackgroundRunner runner{registry.store, power, clock, indexQueue, plainQueue};
  VolumeSync sync{registry, runner, (tmp / "root")};
};

TEST_F(VolumeSyncTest, CandidatesOfTheComputerAndOtherVolumes) {
  const std::vector<Device> startup{Device::startup()};
  const std::string home = root + "/home/u";
  fs::create_directories(home);
  // Links, hidden items, files and system names are never offered;
  // /usr/local is, after the top-level folders (by name) and home.
  EXPECT_EQ(search_locations::startupFolders(root, home, startup),
            (Paths{root + "/Zed", root + "/home", root + "/opt", root + "/srv", home,
                   root + "/usr/local"}));
  // A folder on a network volume is not; a missing /usr/local is skipped.
  fs::remove(root + "/usr/local");
  auto withShare = startup;
  withShare.push_back(volume("Share", StorageKind::network, root + "/srv"));
  EXPECT_EQ(search_locations::startupFolders(root, home, withShare),
            (Paths{root + "/Zed", root + "/home", root + "/opt", home}));
  EXPECT_EQ(search_locations::startupFolders(root + "/none", home, startup), (Paths{home}))
      << "an unreadable root offers no top-level folders";

  const Device stick = volume("Stick", StorageKind::external, disk);
  std::vector<std::pair<std::string, StorageKind>> expected;
  for (const auto& p : search_locations::startupFolders(root, home, withShare)) {
    expected.emplace_back(p, StorageKind::mac);
  }
  expected.emplace_back(disk, StorageKind::external);
  withShare.push_back(stick);
  EXPECT_EQ(search_locations::candidates(withShare, home, root), expected);
  EXPECT_EQ(search_locations::candidates({stick}, home, root),
            (std::vector<std::pair<std::string, StorageKind>>{{disk, StorageKind::external}}))
      << "no device at / : no startup folders";
}

TEST_F(VolumeSyncTest, FirstPassSavesEveryCandidateAndAFolderAddedInsideRestartsItsHost) {
  const std::string home = root + "/home/u";  // not there yet
  const std::string gone = tmp / "gone";
  pass({Device::startup(), volume("Gone", StorageKind::external, gone)}, home);
  const Paths first{root + "/Zed", root + "/home", root + "/opt", root + "/srv",
                    root + "/usr/local"};
  EXPECT_EQ(folderPaths(), first);
  EXPECT_EQ(registry.folderAssignments, 1 + 5) << "the read, then one per added location";
  auto stored = SavedFolder::read();
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, registry.folderList);
  for (const auto& f : registry.folderList) {
    EXPECT_EQ(f.automatic, true);
    EXPECT_EQ(f.location, StorageKind::mac);
  }
  EXPECT_EQ(restarted(), first) << "the first pass restarts every location";
  EXPECT_EQ(registry.unavailable, Paths{gone});

  // Every location has its catalogue open; home appears inside /home.
  for (const auto& f : registry.folderList) openCatalog(f);
  fs::create_directories(home);
  registry.calls.clear();
  pass({Device::startup()}, home);
  EXPECT_EQ(folderPaths().back(), home);
  EXPECT_EQ(restarted(), (Paths{root + "/home", home}));
  EXPECT_TRUE(registry.unavailable.empty());

  // Nothing new: nothing restarted, nothing written.
  registry.calls.clear();
  int assignments = registry.folderAssignments;
  openCatalog(folderAt(home));
  pass({Device::startup()}, home);
  EXPECT_TRUE(registry.calls.empty());
  EXPECT_EQ(registry.folderAssignments, assignments);
}

TEST_F(VolumeSyncTest, ExcludedCandidatesAreNotAdded) {
  registry.exclusionList = {root + "/opt", root + "/home"};
  pass({Device::startup()}, root + "/home");
  EXPECT_EQ(folderPaths(), (Paths{root + "/Zed", root + "/srv", root + "/usr/local"}));
  // A new process with no list yet, "/" excluded.
  ScopedEnv otherData{"XDG_DATA_HOME", tmp / "other"};
  VolumeSync other{registry, runner, root};
  registry.folderList.clear();
  registry.exclusionList = {"/"};
  other.updateVolumes({Device::startup()}, root + "/home");
  ASSERT_TRUE(platform::testing::runUntil([&] { return other.pass().isDone(); }));
  EXPECT_TRUE(registry.folderList.empty());
}

TEST_F(VolumeSyncTest, ADamagedListStopsEveryPassUntilItReads) {
  fs::create_directories(SavedFolder::directory());
  std::ofstream(SavedFolder::settings()) << "not a list";
  const auto reason = SavedFolder::read().error().description;
  pass({Device::startup()}, root + "/home");
  EXPECT_EQ(registry.alert, std::string(VolumeSync::kUnreadableAlert) + reason);
  EXPECT_TRUE(sync.unreadable());
  EXPECT_TRUE(registry.unreadableList) << "the registry refuses to add";
  EXPECT_TRUE(registry.folderList.empty());
  EXPECT_TRUE(registry.calls.empty());

  // Mended: the next pass reads it, with the favourites of its locations.
  SavedFolder kept{QUuid::createUuid(), root + "/opt", {}, std::nullopt, 0,
                   StorageKind::mac,    false};
  ASSERT_TRUE(SavedFolder::save({kept}));
  ASSERT_TRUE(registry.store.set(kept.favoritesKey(),
                                 std::vector<std::string>{sources::idText(kept.id) + "/a.txt"}));
  pass({Device::startup()}, root + "/home");
  EXPECT_FALSE(sync.unreadable());
  EXPECT_FALSE(registry.unreadableList);
  ASSERT_FALSE(registry.folderList.empty());
  EXPECT_EQ(registry.folderList.front(), kept);
  EXPECT_EQ(registry.starredSet, std::set<std::string>{sources::idText(kept.id) + "/a.txt"});
  EXPECT_EQ(countOf(folderPaths(), root + "/opt"), 1)
      << "a candidate already saved is not added again";
}

TEST_F(VolumeSyncTest, ADriveThatGoesStaysSearchableOfflineAndComesBack) {
  const Device stick = volume("Stick", StorageKind::external, disk);
  const std::string home = root + "/home";
  pass({Device::startup(), stick}, home);
  const SavedFolder drive = folderAt(disk);
  EXPECT_EQ(drive.location, StorageKind::external);
  openCatalog(drive);
  auto online = registry.sources[drive.id];
  registry.running.insert(drive.id);
  registry.errors[drive.id] = "更新暂停。";
  registry.calls.clear();

  // Unplugged.
  pass({Device::startup()}, home);
  EXPECT_TRUE(registry.disconnected().contains(drive.id));
  EXPECT_EQ(countOf(registry.calls, "stop " + disk), 1) << "task and watcher stopped";
  auto offline = registry.sources.at(drive.id);
  EXPECT_EQ(offline->catalog(), online->catalog()) << "the catalogue stays open";
  EXPECT_EQ(offline->access(), nullptr);
  EXPECT_NE(offline->metadataID(), online->metadataID());
  EXPECT_FALSE(registry.errors.contains(drive.id));
  EXPECT_EQ(countOf(restarted(), disk), 0);
  Browser window{registry};
  window.navigate(Scope::all(), std::nullopt);
  EXPECT_EQ(window.searchDevices().count(sources::idText(drive.id)), 1u) << "still searched";
  EXPECT_TRUE(window.offline().contains(drive.device()));

  // Plugged in again.
  registry.calls.clear();
  pass({Device::startup(), stick}, home);
  EXPECT_FALSE(registry.disconnected().contains(drive.id));
  EXPECT_EQ(countOf(restarted(), disk), 1);

  // Another disk mounted at the same place.
  for (auto& f : registry.folderList) {
    if (f.id == drive.id) f.volume = "MINE";
  }
  pass({Device::startup(), volume("Other", StorageKind::external, disk, "OTHER")}, home);
  EXPECT_TRUE(registry.disconnected().contains(drive.id));
  EXPECT_EQ(registry.errors.at(drive.id), VolumeSync::kReplacedVolume);
}

TEST_F(VolumeSyncTest, ANewerPassReplacesOneThatHasNotFinished) {
  sync.updateVolumes({Device::startup(), volume("Stick", StorageKind::external, disk)},
                     root + "/home");
  pass({Device::startup()}, root + "/home");
  ASSERT_TRUE(platform::testing::runUntil([&] { return sync.pass().isDone(); }));
  EXPECT_EQ(countOf(folderPaths(), disk), 0);
  EXPECT_EQ(folderPaths().size(), 5u);
}

TEST_F(VolumeSyncTest, FollowsTheMountLayer) {
  registry.exclusionList = {Browser::home()};
  platform::FakeVolumes volumes;
  volumes.set({{"/", "计算机", platform::VolumeKind::internal, std::nullopt, 1, false},
               {disk, "Stick", platform::VolumeKind::external, std::nullopt, 2, false}});
  sync.follow(volumes, Browser::home());
  auto has = [&](const std::string& path) { return countOf(folderPaths(), path) == 1; };
  ASSERT_TRUE(platform::testing::runUntil([&] { return has(disk); }));
  const QUuid drive = folderAt(disk).id;
  EXPECT_TRUE(has(root + "/opt"));

  volumes.set({{"/", "计算机", platform::VolumeKind::internal, std::nullopt, 1, false}});
  ASSERT_TRUE(platform::testing::runUntil([&] { return registry.disconnected().contains(drive); }));
}

}  // namespace
}  // namespace pw::browser
