// Volume synchronisation against the application's own source registry, on
// temp folders with made-up device lists.
#include "browser/managed_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "browser/browser.h"
#include "browser/volume_sync.h"
#include "memory_secrets.h"
#include "test_support.h"

namespace pw::browser {
namespace {

using namespace std::chrono_literals;
using platform::testing::runUntil;
using platform::testing::ScopedEnv;
using platform::testing::TempDir;
using sources::Device;
using sources::SavedFolder;
using sources::StorageKind;
namespace fs = std::filesystem;

// Wires a real source manager, registry and volume sync to a temporary tree, in which root stands
// in for the file system's root and disk for a drive. Tests pass their device lists in by hand, so
// the mounts of the machine play no part.
class ManagedRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::testing::coreApplication();
    for (const char* dir : {"root/home", "root/opt", "disk"}) fs::create_directories(tmp / dir);
    std::ofstream(tmp / "disk/report.txt") << "quarterly figures";
    root = fs::canonical(tmp / "root").string();
    disk = fs::canonical(tmp / "disk").string();
    ASSERT_TRUE(settings.set("searchExclusions", std::vector<std::string>{}));

    runner =
        std::make_unique<sources::BackgroundRunner>(settings, power, clock, indexQueue, plainQueue);
    journal = std::make_unique<platform::ChangeJournal>(clock);
    sources::SourceEnvironment env{
        settings,
        *runner,
        clock,
        *journal,
        [this](const SavedFolder& folder, const platform::Cancellation& cancel) {
          // Keeps the drive's task running while the test holds it.
          while (folder.path == disk && hold && !cancel.isCancelled()) {
            // Tells the test that a task of the drive is now inside this loop. The loop ends when
            // hold is cleared or the task is cancelled, so a test can see which of the two stopped
            // it.
            held = true;
            std::this_thread::sleep_for(5ms);
          }
          return std::optional<std::string>();
        },
        [] { return false; },
        secrets,
        [](const bindings::NasAccount&, bool, bindings::Cancellation&) { return uint64_t{1}; }};
    // Each of these three is built on the one before it, so TearDown releases them in the opposite
    // order.
    manager = std::make_unique<sources::SourceManager>(env);
    registry = std::make_unique<ManagedRegistry>(*manager);
    sync = std::make_unique<VolumeSync>(*registry, *runner, root);
  }
  void TearDown() override {
    // Lets go of a task that may still wait in the loop above before the objects around it are
    // destroyed.
    hold = false;
    sync.reset();
    registry.reset();
    manager.reset();
  }

  // One pass to its end, then every task it started to its end.
  void pass(std::vector<Device> devices, const std::string& home) {
    sync->updateVolumes(std::move(devices), home);
    // The event loop has to run here, because the pass finishes asynchronously. A failing assert
    // leaves this helper only, and the calling test goes on.
    ASSERT_TRUE(runUntil([&] { return sync->pass().isDone(); }));
  }
  // The count is also 0 before any task has started, so call this after pass has ended, not in
  // place of it.
  bool idle() {
    return runUntil([&] { return manager->runningCount() == 0; });
  }
  // The reference points into the manager's list, so copy the folder if it is needed after another
  // pass. An unknown path throws, which fails the test at once.
  const SavedFolder& folderAt(const std::string& path) const {
    for (const auto& f : manager->folders()) {
      if (f.path == path) return f;
    }
    throw std::runtime_error("no location at " + path);
  }
  // Searches the catalog of this one source directly. No access to the files is involved, so the
  // same check works while the drive is away.
  uint64_t hits(const QUuid& id, const std::string& text) const {
    bindings::SearchOptions options{};
    options.query = text;
    options.limit = 10;
    bindings::Cancellation cancel;
    return bindings::searchCatalogs({manager->sources().at(id)->catalog()}, options, cancel).total;
  }

  // The order of declaration matters. The paths below are built from tmp, and the environment
  // variables are set before the settings and the services are created. The pointers at the end
  // are destroyed first, while the queues, clock and settings they were given still exist.
  TempDir tmp;
  ScopedEnv data{"XDG_DATA_HOME", tmp / "data"};
  ScopedEnv config{"XDG_CONFIG_HOME", tmp / "config"};
  ScopedEnv homeEnv{"HOME", tmp / "root/home"};
  std::string root, disk;
  platform::SettingsStore settings{tmp / "config/defaults.json"};
  // No connection of this name has been opened, so the power state has no bus through which the
  // real machine could influence the test.
  platform::PowerState power{QDBusConnection(QStringLiteral("no bus"))};
  platform::ManualClock clock;
  platform::WorkerQueue indexQueue{2};
  platform::WorkerQueue plainQueue{2};
  sources::testing::MemorySecrets secrets;
  // Both flags cross threads: the test sets hold and a worker reads it, while held goes the other
  // way.
  std::atomic<bool> hold{false};
  std::atomic<bool> held{false};
  std::unique_ptr<sources::BackgroundRunner> runner;
  std::unique_ptr<platform::ChangeJournal> journal;
  std::unique_ptr<sources::SourceManager> manager;
  std::unique_ptr<ManagedRegistry> registry;
  std::unique_ptr<VolumeSync> sync;
};

TEST_F(ManagedRegistryTest, HomeAppearingInsideHomeIsAddedAndItsHostRestartsInTheSamePass) {
  const std::string home = root + "/home/u";  // not there yet
  // As home does not exist yet, this pass finds just the two folders directly below root.
  pass({Device::startup()}, home);
  ASSERT_TRUE(idle());
  std::vector<std::string> paths;
  for (const auto& f : manager->folders()) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{root + "/home", root + "/opt"}));
  auto stored = SavedFolder::read();
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, manager->folders()) << "the list is written before it is published";
  for (const auto& f : manager->folders()) {
    EXPECT_TRUE(f.automatic);
    EXPECT_TRUE(manager->sources().contains(f.id)) << f.path;
    EXPECT_NE(manager->watcher(f.id), nullptr) << f.path;
  }
  const QUuid host = folderAt(root + "/home").id;
  const QUuid opt = folderAt(root + "/opt").id;

  // Which of the watched locations lose their watcher: that is what a
  // restart does first, and what a change seen by the watcher never does.
  std::set<QUuid> unwatched;
  // The watchers are sampled whenever they change. A restarted location has a watcher again at the
  // end, so a single look after the pass would miss that it was gone in between.
  auto watching = QObject::connect(manager.get(), &sources::SourceManager::watchersChanged, [&] {
    for (const QUuid& id : {host, opt}) {
      if (!manager->watcher(id)) unwatched.insert(id);
    }
  });
  fs::create_directories(home);
  // The device list is the same as before. The one difference is that home now exists, and that
  // alone must lead to the new location.
  pass({Device::startup()}, home);
  ASSERT_EQ(manager->folders().size(), 3u);
  const SavedFolder added = manager->folders().back();
  EXPECT_EQ(added.path, home);
  EXPECT_TRUE(added.automatic);
  EXPECT_EQ(added.location, StorageKind::mac);
  EXPECT_EQ(unwatched, std::set<QUuid>{host}) << "/home restarts, /opt is left alone";
  // Disconnected here because the manager lives until TearDown, whereas the set captured by
  // reference ends with the test body.
  QObject::disconnect(watching);
  ASSERT_TRUE(idle());
  EXPECT_TRUE(manager->sources().contains(added.id));
  EXPECT_NE(manager->watcher(host), nullptr);
  EXPECT_NE(manager->watcher(added.id), nullptr);
  EXPECT_TRUE(manager->unavailable().empty());
  EXPECT_TRUE(manager->errors().empty());
}

TEST_F(ManagedRegistryTest, ADriveThatGoesStaysSearchableOfflineAndComesBack) {
  const Device stick{"Stick",      StorageKind::external, disk,
                     std::nullopt, std::nullopt,          std::nullopt};
  const std::string home = root + "/home";
  pass({Device::startup(), stick}, home);
  ASSERT_TRUE(idle());
  // Copied, since the entry is used through several passes that may change the manager's list.
  const SavedFolder drive = folderAt(disk);
  EXPECT_EQ(drive.location, StorageKind::external);
  EXPECT_EQ(hits(drive.id, "report"), 1u);
  // The source as it was while plugged in, kept for comparison with the one that replaces it
  // offline.
  const auto online = manager->sources().at(drive.id);
  ASSERT_NE(online->access(), nullptr);
  ASSERT_NE(manager->watcher(drive.id), nullptr);

  // A task of the drive is running, with a status text, when it is unplugged.
  hold = true;
  // hold is set before the restart, so the new task gets caught in the fixture's loop. Waiting for
  // held then makes sure that the drive goes away while its task is really running.
  manager->restartFolder(drive);
  ASSERT_TRUE(runUntil([&] { return held.load(); }));
  manager->setError(drive.id, "更新暂停。磁盘空间不足。");
  pass({Device::startup()}, home);
  EXPECT_TRUE(manager->disconnected().contains(drive.id));
  EXPECT_EQ(manager->watcher(drive.id), nullptr);
  // hold is still set at this point, so the task can leave its loop only by being cancelled.
  ASSERT_TRUE(runUntil([&] { return !manager->isRunning(drive.id); })) << "the task stops";
  ASSERT_TRUE(idle());
  EXPECT_FALSE(manager->errors().contains(drive.id))
      << "neither the old text nor the cancellation's";
  // The offline source shares the catalog, which keeps the search working, but has no access and
  // carries a new metadata id, by which the two states can be told apart.
  const auto offline = manager->sources().at(drive.id);
  EXPECT_EQ(offline->catalog(), online->catalog());
  EXPECT_EQ(offline->access(), nullptr);
  EXPECT_NE(offline->metadataID(), online->metadataID());
  EXPECT_EQ(hits(drive.id, "report"), 1u) << "still searchable without access";
  Browser window{*registry};
  window.navigate(Scope::all(), std::nullopt);
  EXPECT_EQ(window.searchDevices().count(sources::idText(drive.id)), 1u);
  EXPECT_TRUE(window.offline().contains(drive.device()));
  EXPECT_EQ(manager->watcher(drive.id), nullptr) << "nothing starts it again while it is away";

  // Plugged in again.
  hold = false;
  // hold has to be cleared before this pass, or the task it starts would wait in the loop and the
  // running count would not get back to 0.
  pass({Device::startup(), stick}, home);
  EXPECT_FALSE(manager->disconnected().contains(drive.id));
  ASSERT_TRUE(idle());
  EXPECT_NE(manager->sources().at(drive.id)->access(), nullptr);
  EXPECT_NE(manager->watcher(drive.id), nullptr);
  EXPECT_FALSE(manager->errors().contains(drive.id));
  EXPECT_EQ(hits(drive.id, "report"), 1u);
}

TEST_F(ManagedRegistryTest, ADamagedListIsNeverWrittenOverByAdding) {
  // The damaged file must be in place before the first pass, because that is when the list is
  // read.
  fs::create_directories(SavedFolder::directory());
  std::ofstream(SavedFolder::settings()) << "damaged";
  pass({Device::startup()}, root + "/home");
  ASSERT_TRUE(manager->unreadable());
  // Clears whatever alert the pass left, so the text checked below can only come from the attempt
  // to add.
  manager->setAlert(std::nullopt);
  // Runs the coroutine to its end while driving the event loop. It writes to locals captured by
  // reference, so the helper must not return before it is done. If no result was stored, that
  // counts as not added.
  auto add = [&](const std::string& path) {
    std::optional<bool> added;
    auto body = [&]() -> platform::Task<void> { added = co_await manager->add(path, false); };
    auto handle = platform::spawn(body());
    EXPECT_TRUE(runUntil([&] { return handle.isDone(); }));
    return added.value_or(false);
  };
  EXPECT_FALSE(add(disk));
  EXPECT_EQ(manager->alert(),
            "无法添加该目录。若挂载路径已被不同设备占用，请先核对原来源。文件已损坏或格式不正确，无"
            "法读取。");
  std::ifstream in(SavedFolder::settings());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "damaged");
  EXPECT_TRUE(manager->folders().empty());

  // Mended, the next pass reads it and adding works again.
  ASSERT_TRUE(SavedFolder::save({}));
  pass({Device::startup()}, root + "/home");
  EXPECT_FALSE(manager->unreadable());
  EXPECT_TRUE(add(disk));
  // Read from disk and not from the manager, which shows that the addition was stored as well.
  EXPECT_EQ(SavedFolder::read()->back().path, disk);
  ASSERT_TRUE(idle());
}

}  // namespace
}  // namespace pw::browser
