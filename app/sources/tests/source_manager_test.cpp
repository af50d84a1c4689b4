#include "sources/source_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <thread>

#include "fake_block_devices.h"
#include "memory_secrets.h"
#include "own_namespace.h"
#include "python.h"
#include "sources/scan_checkpoint.h"
#include "status_seam.h"
#include "test_support.h"

namespace pw::sources {
namespace {

using namespace std::chrono_literals;
using platform::testing::runUntil;
using platform::testing::ScopedEnv;
using platform::testing::TempDir;
using Paths = std::set<std::string>;

// A clock that moves 0.1 s forward on every reading, so that a loop's
// deadlines pass as its steps go by.
class TickingClock final : public platform::Clock {
 public:
  Duration now() const override { return t_ += 100ms; }
  Duration peek() const { return t_; }

 private:
  mutable Duration t_{0};
};

void touch(const std::string& path) { std::ofstream(path) << "x"; }

// Where a journal sets up its watches: held until released, as a slow
// set-up of a large location is. Its one thread first waits on the latch.
class HeldQueue final : public platform::JobQueue {
 public:
  HeldQueue() {
    worker_.submit([this] { open_.wait(); });
  }
  ~HeldQueue() override { release(); }
  void submit(std::function<void()> job) override {
    ++submitted_;
    worker_.submit(std::move(job));
  }
  void release() {
    if (!released_.exchange(true)) open_.count_down();
  }
  int submitted() const { return submitted_; }

 private:
  std::latch open_{1};
  std::atomic<bool> released_{false};
  std::atomic<int> submitted_{0};
  platform::WorkerQueue worker_{1};  // declared last: it waits for its jobs first
};

class SourceManagerTest : public ::testing::Test {
 protected:
  QCoreApplication& app = platform::testing::coreApplication();
  TempDir tmp;
  ScopedEnv data{"XDG_DATA_HOME", tmp / "data"};
  ScopedEnv config{"XDG_CONFIG_HOME", tmp / "config"};
  ScopedEnv home{"HOME", tmp / "home"};
  platform::SettingsStore settings{tmp / "config/defaults.json"};
  platform::PowerState power{QDBusConnection(QStringLiteral("no bus"))};
  platform::ManualClock manual;
  TickingClock ticking;
  platform::WorkerQueue indexQueue{2};
  platform::WorkerQueue plainQueue{2};
  std::mutex mutex;  // guards budgetMessage
  std::optional<std::string> budgetMessage;
  std::atomic<int> budgetChecks{0};
  std::atomic<bool> holdBudget{false};  // the budget check waits while set
  std::atomic<bool> lowPower{false};
  std::vector<std::string> checked;  // NAS ids checked; guarded by mutex
  testing::MemorySecrets secrets;
  std::unique_ptr<BackgroundRunner> runner;
  std::unique_ptr<platform::ChangeJournal> journal;
  std::unique_ptr<SourceManager> manager;

  void SetUp() override {
    std::filesystem::create_directories(tmp / "root");
    ASSERT_TRUE(settings.set("searchExclusions", std::vector<std::string>{}));
  }
  void TearDown() override {
    manager.reset();
    journal.reset();  // before a held set-up queue of the test goes
  }

  SourceManager& make(platform::Clock* clock = nullptr,
                      std::shared_ptr<const platform::MountTable> mounts = nullptr,
                      platform::JobQueue* watchSetUp = nullptr) {
    manager.reset();
    platform::Clock& c = clock ? *clock : manual;
    runner = std::make_unique<BackgroundRunner>(settings, power, c, indexQueue, plainQueue);
    journal = std::make_unique<platform::ChangeJournal>(manual, std::chrono::minutes(5), 16384,
                                                        watchSetUp);
    SourceEnvironment env{
        settings,
        *runner,
        c,
        *journal,
        [this](const SavedFolder&, const platform::Cancellation& cancel) {
          ++budgetChecks;
          while (holdBudget && !cancel.isCancelled()) std::this_thread::sleep_for(1ms);
          std::lock_guard lock(mutex);
          return budgetMessage;
        },
        [this] { return lowPower.load(); },
        secrets,
        [this](const bindings::NasAccount& account, bool, bindings::Cancellation&) {
          std::lock_guard lock(mutex);
          checked.push_back(account.id);
          return uint64_t{7};
        },
        std::move(mounts)};
    manager = std::make_unique<SourceManager>(env);
    return *manager;
  }

  bool add(const std::string& path, bool withText = false) {
    std::optional<bool> result;
    auto body = [&]() -> platform::Task<void> { result = co_await manager->add(path, withText); };
    auto handle = platform::spawn(body());
    if (!runUntil([&] { return handle.isDone(); })) return false;
    return result.value_or(false);
  }
  bool idle() {
    return runUntil([&] { return manager->runningCount() == 0; });
  }
  const SavedFolder& folderAt(const std::string& path) {
    for (const auto& f : manager->folders()) {
      if (f.path == path) return f;
    }
    throw std::runtime_error("no location at " + path);
  }
  uint64_t hits(const SavedFolder& f, const std::string& name) {
    bindings::SearchOptions options{};
    options.query = name;
    options.limit = 10;
    bindings::Cancellation cancel;
    return bindings::searchCatalogs({manager->sources().at(f.id)->catalog()}, options, cancel)
        .total;
  }
};

TEST(SourceManagerMergeTest, QueuedPathsMergeUnderTheLimit) {
  Paths five12, five13;
  for (int i = 0; i < 512; ++i) five12.insert("/p" + std::to_string(i));
  five13 = five12;
  five13.insert("/extra");
  struct Case {
    std::optional<Paths> queued;
    Paths paths;
    std::optional<Paths> expected;
  };
  Paths first(five12.begin(), std::next(five12.begin(), 300));
  Paths rest(std::next(five12.begin(), 300), five12.end());
  for (const Case& c : std::vector<Case>{
           {std::nullopt, {"/a"}, Paths{"/a"}},
           {Paths{"/a"}, {}, Paths{}},
           {Paths{}, {"/a"}, Paths{}},
           {Paths{"/a"}, {"/b"}, Paths{"/a", "/b"}},
           {Paths{"/extra"}, five12, Paths{}},
           {first, rest, five12},
       }) {
    EXPECT_EQ(SourceManager::merge(c.queued, c.paths), c.expected);
  }
}

TEST_F(SourceManagerTest, ConstructionReadsThePauseAndTheExclusionsOnly) {
  ASSERT_TRUE(settings.remove("searchExclusions"));
  std::filesystem::create_directories(SavedFolder::directory());
  ASSERT_TRUE(SavedFolder::save(
      {{QUuid::createUuid(), tmp / "root", {}, std::nullopt, 1, StorageKind::mac, std::nullopt}}));
  make();
  const std::string h = tmp / "home";
  EXPECT_EQ(manager->exclusions(),
            (std::vector<std::string>{h + "/.cache", h + "/.local/state", h + "/.config",
                                      "/var/cache", "/var/log", "/proc", "/sys", "/dev", "/tmp",
                                      "/var/tmp", "/snap", "/var/lib/flatpak"}));
  EXPECT_FALSE(manager->paused());
  EXPECT_TRUE(manager->folders().empty()) << "the list is read by volume synchronisation";
  EXPECT_TRUE(manager->sources().empty());
  EXPECT_EQ(manager->runningCount(), 0u);

  // A stored empty list stays empty, also in the next process; a value of
  // another type gives the defaults.
  manager->setExcluded("/x", true);
  EXPECT_EQ(settings.stringList("searchExclusions")->size(), 13u);
  ASSERT_TRUE(settings.set("searchExclusions", std::vector<std::string>{}));
  ASSERT_TRUE(settings.set("searchPaused", true));
  make();
  EXPECT_TRUE(manager->exclusions().empty());
  EXPECT_TRUE(manager->paused());
  ASSERT_TRUE(settings.set("searchExclusions", int64_t{3}));
  make();
  EXPECT_EQ(manager->exclusions().size(), 12u);
}

TEST_F(SourceManagerTest, ExclusionsMatchWholeComponents) {
  make();
  manager->setExcluded("/Library/Caches", true);
  manager->setExcluded("/Library/Caches", true);
  EXPECT_EQ(manager->exclusions(), std::vector<std::string>{"/Library/Caches"});
  EXPECT_EQ(settings.stringList("searchExclusions"), manager->exclusions());
  struct Case {
    const char* path;
    bool excluded;
  };
  for (Case c : {Case{"/Library/Caches", true}, Case{"/Library/Caches/x", true},
                 Case{"/Library/CachesOld", false}, Case{"/Library", false}}) {
    EXPECT_EQ(manager->excludes(c.path), c.excluded) << c.path;
  }
  manager->setExcluded("/", true);
  EXPECT_TRUE(manager->excludes("/anything"));
}

TEST_F(SourceManagerTest, AnExclusionRestartsTheLocationsAroundAndInsideItOnly) {
  for (const char* dir : {"u/a/Downloads/x", "other"}) {
    std::filesystem::create_directories(tmp / ("root/" + std::string(dir)));
  }
  make();
  for (const char* dir : {"u", "u/a", "u/a/Downloads/x", "other"}) {
    ASSERT_TRUE(add(tmp / ("root/" + std::string(dir))));
  }
  ASSERT_TRUE(idle());
  const SavedFolder u = folderAt(tmp / "root/u");
  const SavedFolder a = folderAt(tmp / "root/u/a");
  const SavedFolder inside = folderAt(tmp / "root/u/a/Downloads/x");
  const SavedFolder other = folderAt(tmp / "root/other");
  const auto* otherWatcher = manager->watcher(other.id);
  ASSERT_NE(otherWatcher, nullptr);

  // Adding it, adding it again and removing it restart the same locations;
  // the one inside is stopped while excluded.
  for (bool excluded : {true, true, false}) {
    manager->setExcluded(tmp / "root/u/a/Downloads", excluded);
    EXPECT_TRUE(manager->isRunning(u.id)) << excluded;
    EXPECT_TRUE(manager->isRunning(a.id)) << excluded;
    EXPECT_EQ(manager->isRunning(inside.id), !excluded);
    EXPECT_FALSE(manager->isRunning(other.id));
    ASSERT_TRUE(idle());
    EXPECT_EQ(manager->watcher(inside.id) != nullptr, !excluded);
    EXPECT_EQ(manager->watcher(other.id), otherWatcher) << "left alone";
  }
  EXPECT_TRUE(manager->exclusions().empty());
}

TEST(ScanCheckpointTest, ReadsAndWritesTheBinaryPropertyListOfPython) {
  // Made by python's plistlib, independently of our encoder.
  std::string hex = testing::runPython(R"(
import plistlib
d = {"event": 18446744073709551614, "excluded": ["/r/a", "/r/b"], "delegated": ["/r/c"],
     "other": 1}
print(plistlib.dumps(d, fmt=plistlib.FMT_BINARY).hex())
)");
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  auto decoded = ScanCheckpoint::decode(bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, (ScanCheckpoint{18446744073709551614u, {"/r/a", "/r/b"}, {"/r/c"}}));

  ScanCheckpoint ours{(uint64_t{1} << 62) + 5, {"/x"}, {}};
  std::string encodedHex;
  for (uint8_t b : ours.encode()) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    encodedHex += two;
  }
  std::string read = testing::runPython(R"(
import plistlib
d = plistlib.loads(bytes.fromhex(")" + encodedHex +
                                        R"("))
print(sorted(d.keys()), d["event"], d["excluded"], d["delegated"])
)");
  EXPECT_EQ(read, "['delegated', 'event', 'excluded'] 4611686018427387909 ['/x'] []\n");

  // Without "delegated" it is no checkpoint.
  std::string partial = testing::runPython(R"(
import plistlib
print(plistlib.dumps({"event": 5, "excluded": []}, fmt=plistlib.FMT_BINARY).hex())
)");
  std::vector<uint8_t> partialBytes;
  for (size_t i = 0; i + 1 < partial.size(); i += 2) {
    partialBytes.push_back(static_cast<uint8_t>(std::stoi(partial.substr(i, 2), nullptr, 16)));
  }
  EXPECT_FALSE(ScanCheckpoint::decode(partialBytes).has_value());
}

TEST_F(SourceManagerTest, CrawlPublishesAtABoundedRateThenWatchingFindsNewFiles) {
  const std::string root = tmp / "root";
  for (int d = 0; d < 100; ++d) {
    std::string dir = root + "/d" + std::to_string(d);
    std::filesystem::create_directories(dir);
    for (int i = 0; i < 200; ++i) touch(dir + "/f" + std::to_string(i) + ".txt");
  }
  make(&ticking);
  struct Publication {
    platform::Clock::Duration at;
    bool building;
  };
  std::vector<Publication> published;
  QObject::connect(manager.get(), &SourceManager::sourcesChanged, [&] {
    for (const auto& [id, source] : manager->sources()) {
      published.push_back({ticking.peek(), source->stats().building});
    }
  });
  ASSERT_TRUE(add(root));
  ASSERT_TRUE(idle());
  const SavedFolder& f = folderAt(root);
  ASSERT_TRUE(manager->sources().contains(f.id));
  EXPECT_FALSE(manager->sources().at(f.id)->stats().building);
  EXPECT_EQ(manager->errors().count(f.id), 0u);
  EXPECT_EQ(manager->sources().at(f.id)->stats().items, 20000u + 100u);

  // Opening and preparing publish once each; during the crawl the loop
  // publishes at most every 0.4 s of the clock.
  ASSERT_GE(published.size(), 3u);
  for (size_t i = 3; i < published.size(); ++i) {
    if (published[i].building && published[i - 1].building) {
      EXPECT_GE(published[i].at - published[i - 1].at, 400ms) << i;
    }
  }
  ASSERT_NE(manager->watcher(f.id), nullptr);
  EXPECT_EQ(hits(f, "needle"), 0u);

  touch(root + "/d7/needle.txt");
  EXPECT_TRUE(runUntil([&] { return manager->runningCount() == 1 || hits(f, "needle") == 1; }));
  ASSERT_TRUE(idle());
  EXPECT_EQ(hits(f, "needle"), 1u);
}

TEST_F(SourceManagerTest, LocalLocationsStoreSortedCheckpointsAndNeverTheUnstorableIds) {
  std::filesystem::create_directories(tmp / "root/b/inner");
  std::filesystem::create_directories(tmp / "root/a");
  make();
  ASSERT_TRUE(add(tmp / "root"));
  ASSERT_TRUE(idle());
  ASSERT_TRUE(add(tmp / "root/b/inner"));
  ASSERT_TRUE(idle());
  manager->setExcluded(tmp / "root/b", true);
  manager->setExcluded(tmp / "root/a", true);
  manager->setExcluded(tmp / "root/b", false);
  ASSERT_TRUE(idle());
  manager->setExcluded(tmp / "root/b", true);
  ASSERT_TRUE(idle());

  const SavedFolder& outer = folderAt(tmp / "root");
  ASSERT_EQ(outer.location, StorageKind::mac) << "the test folder lies on the computer's disk";
  auto checkpoint = ScanCheckpoint::read(settings, outer.checkpointKey());
  ASSERT_TRUE(checkpoint.has_value());
  std::vector<std::string> excluded{tmp / "root/a", tmp / "root/b"};
  EXPECT_EQ(checkpoint->excluded, excluded);
  EXPECT_EQ(checkpoint->delegated, std::vector<std::string>{tmp / "root/b/inner"});
  EXPECT_NE(checkpoint->event, 0u);
  EXPECT_NE(checkpoint->event, ~uint64_t{0});
}

TEST_F(SourceManagerTest, ABudgetMessageOnTheFirstPassPausesTheLocationBeforeAnyStep) {
  touch(tmp / "root/file.txt");
  make();
  ASSERT_TRUE(add(tmp / "root"));
  ASSERT_TRUE(idle());
  const SavedFolder f = folderAt(tmp / "root");
  ASSERT_NE(manager->watcher(f.id), nullptr);
  ASSERT_TRUE(settings.bytes(f.checkpointKey()).has_value());
  const uint64_t revision = manager->sources().at(f.id)->stats().revision;

  {
    std::lock_guard lock(mutex);
    budgetMessage = "磁盘空间不足。";
  }
  touch(tmp / "root/new.txt");
  manager->refresh(f);
  ASSERT_TRUE(runUntil([&] { return manager->errors().contains(f.id); }));
  ASSERT_TRUE(idle());
  EXPECT_EQ(manager->errors().at(f.id), "更新暂停。磁盘空间不足。");
  EXPECT_EQ(manager->watcher(f.id), nullptr);
  EXPECT_FALSE(settings.bytes(f.checkpointKey()).has_value());
  EXPECT_EQ(manager->sources().at(f.id)->stats().revision, revision) << "no step ran";
  EXPECT_NE(manager->sources().at(f.id)->access(), nullptr) << "keeps its access";
}

TEST_F(SourceManagerTest, AddingAndRemovingLocations) {
  std::filesystem::create_directories(tmp / "root/inner");
  std::filesystem::create_directories(tmp / "root/skip");
  make();
  manager->setExcluded(tmp / "root/skip", true);
  EXPECT_FALSE(add(tmp / "root/skip"));
  EXPECT_EQ(manager->alert(), "此位置已排除，请先在搜索设置中恢复。");
  EXPECT_TRUE(manager->folders().empty());
  manager->setAlert(std::nullopt);
  manager->setUnreadable(true);
  EXPECT_FALSE(add(tmp / "root"));
  EXPECT_EQ(
      manager->alert(),
      "无法添加该目录。若挂载路径已被不同设备占用，请先核对原来源。" +
          std::string(platform::foundationDescription(platform::FileError::fileReadCorruptFile)));
  EXPECT_FALSE(std::filesystem::exists(SavedFolder::settings())) << "no list written";
  manager->setUnreadable(false);
  manager->setAlert(std::nullopt);
  EXPECT_FALSE(add(tmp / "missing"));
  EXPECT_TRUE(manager->alert()->starts_with(
      "无法添加该目录。若挂载路径已被不同设备占用，请先核对原来源。"));
  manager->setAlert(std::nullopt);

  ASSERT_TRUE(add(tmp / "root"));
  ASSERT_TRUE(idle());
  const SavedFolder outer = folderAt(tmp / "root");
  // Adding inside a location restarts the outer one, which delegates the
  // inner one from then on.
  ASSERT_TRUE(add(tmp / "root/inner"));
  EXPECT_TRUE(manager->isRunning(outer.id));
  ASSERT_TRUE(idle());
  const SavedFolder inner = folderAt(tmp / "root/inner");
  EXPECT_EQ(ScanCheckpoint::read(settings, outer.checkpointKey())->delegated,
            std::vector<std::string>{inner.path});
  EXPECT_EQ(SavedFolder::read().value().size(), 2u);

  // Adding it again renews its access without a second record.
  ASSERT_TRUE(add(tmp / "root/inner"));
  ASSERT_TRUE(idle());
  EXPECT_EQ(manager->folders().size(), 2u);

  // Removing while a task runs changes nothing.
  manager->refresh(inner);
  ASSERT_TRUE(manager->isRunning(inner.id));
  EXPECT_FALSE(manager->remove(inner));
  ASSERT_TRUE(idle());
  EXPECT_EQ(manager->folders().size(), 2u);

  manager->setStarred({idText(inner.id) + "/a", idText(outer.id) + "/b"});
  ASSERT_TRUE(settings.set(inner.favoritesKey(), std::vector<std::string>{"x"}));
  ASSERT_TRUE(settings.bytes(inner.checkpointKey()).has_value());
  ASSERT_TRUE(std::filesystem::exists(inner.store()));
  EXPECT_TRUE(manager->remove(inner));
  EXPECT_EQ(manager->folders().size(), 1u);
  EXPECT_EQ(SavedFolder::read().value().size(), 1u);
  EXPECT_FALSE(manager->sources().contains(inner.id));
  EXPECT_EQ(manager->starred(), std::set<std::string>{idText(outer.id) + "/b"});
  EXPECT_FALSE(std::filesystem::exists(inner.store()));
  EXPECT_FALSE(settings.value(inner.favoritesKey()).has_value());
  EXPECT_FALSE(settings.value(inner.checkpointKey()).has_value());
  EXPECT_TRUE(manager->isRunning(outer.id)) << "the outer location walks the inner folder again";
  ASSERT_TRUE(idle());
  EXPECT_TRUE(ScanCheckpoint::read(settings, outer.checkpointKey())->delegated.empty());
}

TEST_F(SourceManagerTest, PausingCancelsWorkQuietlyAndResumingStartsItAgain) {
  for (int i = 0; i < 3000; ++i) touch(tmp / ("root/f" + std::to_string(i)));
  make();
  ASSERT_TRUE(add(tmp / "root"));
  const SavedFolder f = folderAt(tmp / "root");
  ASSERT_TRUE(runUntil([&] { return manager->sources().contains(f.id); }));
  manager->setPaused(true);
  EXPECT_EQ(settings.boolValue("searchPaused"), true);
  EXPECT_EQ(manager->watcher(f.id), nullptr);
  ASSERT_TRUE(idle());
  EXPECT_EQ(manager->errors().count(f.id), 0u) << "a pause leaves no message";

  // While paused, an open location is not refreshed, and feedback for it
  // starts nothing.
  manager->refresh(f);
  manager->apply({FileChange{.to = tmp / "root/f1"}});
  EXPECT_EQ(manager->runningCount(), 0u);

  manager->setPaused(false);
  EXPECT_TRUE(manager->isRunning(f.id));
  ASSERT_TRUE(idle());
  EXPECT_FALSE(manager->sources().at(f.id)->stats().building);
  EXPECT_NE(manager->watcher(f.id), nullptr);
  EXPECT_EQ(manager->errors().count(f.id), 0u);
}

TEST_F(SourceManagerTest, FeedbackRefreshesOrQueuesExactlyTheChangedPaths) {
  std::filesystem::create_directories(tmp / "a");
  std::filesystem::create_directories(tmp / "b");
  make();
  ASSERT_TRUE(add(tmp / "a"));
  ASSERT_TRUE(add(tmp / "b"));
  ASSERT_TRUE(idle());
  const SavedFolder a = folderAt(tmp / "a");
  const SavedFolder b = folderAt(tmp / "b");

  // A move from a to b refreshes a's old path and b's new path.
  touch(tmp / "b/moved.txt");
  manager->apply({FileChange{.from = tmp / "a/moved.txt", .to = tmp / "b/moved.txt"}});
  EXPECT_TRUE(manager->isRunning(a.id));
  EXPECT_TRUE(manager->isRunning(b.id));
  ASSERT_TRUE(idle());
  EXPECT_EQ(hits(b, "moved"), 1u);

  // Renaming the location's folder is a whole refresh; outside changes none.
  manager->apply({FileChange{.from = tmp / "elsewhere/x", .to = tmp / "elsewhere/y"}});
  EXPECT_EQ(manager->runningCount(), 0u);
}

TEST_F(SourceManagerTest, FavouritesFollowMovesAndComeBackOnUndo) {
  std::filesystem::create_directories(tmp / "a/dir");
  std::filesystem::create_directories(tmp / "b");
  make();
  ASSERT_TRUE(add(tmp / "a"));
  ASSERT_TRUE(add(tmp / "b"));
  ASSERT_TRUE(idle());
  const std::string A = idText(folderAt(tmp / "a").id) + "/";
  const std::string B = idText(folderAt(tmp / "b").id) + "/";
  const QUuid history = QUuid::createUuid();
  struct Case {
    const char* what;
    std::vector<FileChange> changes;
    bool undoing;
    std::set<std::string> expected;
  };
  const std::string a = tmp / "a";
  const std::string b = tmp / "b";
  manager->setStarred({A + "f.txt", A + "dir/g.txt", A + "h.txt"});
  std::vector<Case> cases{
      {"rename",
       {{.from = a + "/f.txt", .to = a + "/f2.txt"}},
       false,
       {A + "f2.txt", A + "dir/g.txt", A + "h.txt"}},
      {"a folder moved into another location",
       {{.from = a + "/dir", .to = b + "/dir", .directory = true}},
       false,
       {A + "f2.txt", B + "dir/g.txt", A + "h.txt"}},
      {"to the Trash, undoable",
       {{.from = a + "/h.txt", .undoable = true, .historyID = history}},
       false,
       {A + "f2.txt", B + "dir/g.txt"}},
      {"undone",
       {{.to = a + "/h.txt", .historyID = history}},
       true,
       {A + "f2.txt", B + "dir/g.txt", A + "h.txt"}},
      {"the location itself renamed",
       {{.from = a, .to = tmp / "a2", .directory = true}},
       false,
       {A + "f2.txt", B + "dir/g.txt", A + "h.txt"}},
  };
  for (const Case& c : cases) {
    manager->apply(c.changes, c.undoing);
    EXPECT_EQ(manager->starred(), c.expected) << c.what;
    ASSERT_TRUE(idle());
  }
  auto stored = settings.stringList(folderAt(b).favoritesKey());
  EXPECT_EQ(stored, std::vector<std::string>{B + "dir/g.txt"});
}

}  // namespace
}  // namespace pw::sources

namespace pw::sources {
namespace {

TEST_F(SourceManagerTest, NetworkPollingRunsEveryIntervalOutsidePausesAndPowerSaving) {
  make();
  NASLocation offline{QUuid::createUuid(), "NAS", "https://nas", "s",
                      std::nullopt,        true,  std::nullopt};
  std::filesystem::create_directories(SavedFolder::directory());
  std::optional<platform::Result<uint64_t>> connected;
  auto body = [&]() -> platform::Task<void> {
    connected = co_await manager->nas().connect(offline, "token");
  };
  auto handle = platform::spawn(body());
  ASSERT_TRUE(runUntil([&] { return handle.isDone(); }));
  ASSERT_EQ(connected, 7u);
  auto passes = [&] {
    std::lock_guard lock(mutex);
    return checked.size();
  };
  ASSERT_EQ(passes(), 1u);

  manager->pollNetwork(30);
  EXPECT_EQ(manager->interval(), 30);
  EXPECT_FALSE(manager->polling()) << "below 60 seconds nothing polls";

  manager->pollNetwork(60);
  ASSERT_TRUE(manager->polling());
  // The loop starts at the next turn and then sleeps on the clock.
  ASSERT_TRUE(runUntil([&] { return manual.pendingTimers() == 1; }));
  manual.advance(59s);
  QCoreApplication::processEvents();
  EXPECT_EQ(passes(), 1u) << "the first pass waits a full interval";
  manual.advance(1s);
  ASSERT_TRUE(runUntil([&] { return passes() == 2 && manual.pendingTimers() == 1; }));

  lowPower = true;
  for (int i = 0; i < 2; ++i) {
    manual.advance(60s);
    ASSERT_TRUE(runUntil([&] { return manual.pendingTimers() == 1; }));
  }
  EXPECT_EQ(passes(), 2u) << "power saving skips passes";
  lowPower = false;

  manager->setPaused(true);
  EXPECT_FALSE(manager->polling());
  EXPECT_EQ(manager->interval(), 60) << "the interval is kept";
  ASSERT_TRUE(runUntil([&] { return manual.pendingTimers() == 0; }));
  manager->setPaused(false);
  ASSERT_TRUE(manager->polling());
  ASSERT_TRUE(runUntil([&] { return manual.pendingTimers() == 1; }));
  manual.advance(60s);
  ASSERT_TRUE(runUntil([&] { return passes() == 3; }));

  manager->stop();
  EXPECT_FALSE(manager->polling());
  EXPECT_EQ(manager->interval(), std::nullopt);
}

}  // namespace
}  // namespace pw::sources

namespace pw::sources {
namespace {

TEST_F(SourceManagerTest, StartGuardsAndSwitchingTextOff) {
  std::filesystem::create_directories(tmp / "root/skip");
  touch(tmp / "root/a.txt");
  make();
  ASSERT_TRUE(add(tmp / "root", true));
  ASSERT_TRUE(idle());
  const SavedFolder f = folderAt(tmp / "root");
  ASSERT_TRUE(manager->sources().at(f.id)->withText());

  // A disconnected location with an open catalogue only switches text off.
  manager->setDisconnected(f.id, true);
  manager->refresh(f);
  EXPECT_FALSE(manager->isRunning(f.id));
  manager->refresh(f, SourceManager::Refresh{.withText = false});
  EXPECT_TRUE(manager->isRunning(f.id));
  ASSERT_TRUE(idle());
  EXPECT_FALSE(manager->sources().at(f.id)->withText());
  EXPECT_EQ(manager->errors().count(f.id), 0u);
  manager->setDisconnected(f.id, false);

  // An excluded location never starts.
  manager->setExcluded(tmp / "root", true);
  manager->refresh(f);
  EXPECT_FALSE(manager->isRunning(f.id));
}

TEST_F(SourceManagerTest, AFolderNoLongerTheSameStaysSearchableWithoutAccess) {
  touch(tmp / "root/a.txt");
  make();
  ASSERT_TRUE(add(tmp / "root", true));
  ASSERT_TRUE(idle());
  const SavedFolder f = folderAt(tmp / "root");
  ASSERT_NE(manager->watcher(f.id), nullptr);

  // Another folder of the same name takes its place (the old one kept, so
  // that the new one cannot get its inode number).
  std::filesystem::create_directories(tmp / "new");
  std::filesystem::rename(tmp / "root", tmp / "old");
  std::filesystem::rename(tmp / "new", tmp / "root");
  manager->refresh(f);
  ASSERT_TRUE(runUntil([&] { return manager->errors().contains(f.id); }));
  ASSERT_TRUE(idle());
  const std::string paused = "目录更新暂停。";
  EXPECT_TRUE(manager->errors().at(f.id).starts_with(paused));
  EXPECT_GT(manager->errors().at(f.id).size(), paused.size()) << "with the system's reason";
  EXPECT_EQ(manager->sources().at(f.id)->access(), nullptr);
  EXPECT_EQ(manager->watcher(f.id), nullptr);
  EXPECT_EQ(hits(f, "a.txt"), 1u) << "still searchable";

  // Text switched off without access: the text index goes, nothing is walked.
  manager->refresh(f, SourceManager::Refresh{.withText = false});
  ASSERT_TRUE(idle());
  EXPECT_FALSE(manager->sources().at(f.id)->withText());
  EXPECT_EQ(manager->errors().at(f.id), "目录离线，已清除正文索引。");
  EXPECT_EQ(hits(f, "a.txt"), 1u);
}

// A catalogue whose refresh fails as the core fails a system call.
class RefusingCatalog final : public bindings::Catalog {
 public:
  explicit RefusingCatalog(std::string failure) : Catalog(NoPointer{}), failure_(failure) {}
  void disableText(bindings::Cancellation&) override {}
  void processBatch(const bindings::ScanRoot&, bindings::Cancellation&) override {}
  void rebuild(const bindings::ScanRoot&, bindings::Cancellation&) override {
    throw bindings::IndexError(failure_);
  }
  void refresh(bool, const std::vector<std::string>&, const bindings::ScanRoot&,
               bindings::Cancellation&) override {
    throw bindings::IndexError(failure_);
  }
  bindings::ScanStats stats() override {
    bindings::ScanStats s{};
    s.items = 3;
    return s;
  }
  std::vector<std::string> textIssues() override { return {}; }

 private:
  std::string failure_;
};

// The core describes a system failure in the system's form "… (os error
// N)"; the paused location's status shows errno N's Chinese description.
TEST_F(SourceManagerTest, APausedLocationsStatusDescribesTheSystemFailureInChinese) {
  make();
  ASSERT_TRUE(add(tmp / "root"));
  ASSERT_TRUE(idle());
  const SavedFolder f = folderAt(tmp / "root");
  struct Case {
    std::string failure;
    std::string status;
  };
  const Case cases[] = {
      {"Permission denied (os error 13)", "目录更新暂停。没有访问此项目的权限。"},
      {"No space left on device (os error 28)", "目录更新暂停。磁盘空间不足，无法写入。"},
      {"索引已损坏或版本不兼容", "目录更新暂停。索引已损坏或版本不兼容"},
  };
  const auto open = manager->sources().at(f.id);
  for (const Case& c : cases) {
    manager->setSource(f.id, std::make_shared<const LocalSource>(
                                 f, open->access(), std::make_shared<RefusingCatalog>(c.failure)));
    manager->refresh(f);
    ASSERT_TRUE(runUntil([&] { return manager->errors().contains(f.id); }));
    ASSERT_TRUE(idle());
    EXPECT_EQ(manager->errors().at(f.id), c.status) << c.failure;
  }
}

// A location added with its text index on, whose first task is cancelled
// for a restart before its first step (a volume pass restarts every new
// location): the new task switches the text index on all the same.
TEST_F(SourceManagerTest, ARestartKeepsTheTextChoiceTheCancelledTaskHadNoTimeToApply) {
  touch(tmp / "root/a.txt");
  make();
  holdBudget = true;  // the first task waits before its first step
  ASSERT_TRUE(add(tmp / "root", true));
  const SavedFolder f = folderAt(tmp / "root");
  ASSERT_TRUE(runUntil([&] { return budgetChecks > 0; }));
  ASSERT_TRUE(manager->isRunning(f.id));
  manager->restartFolder(f);
  holdBudget = false;
  ASSERT_TRUE(runUntil([&] {
    return !manager->isRunning(f.id) && manager->sources().contains(f.id) &&
           manager->sources().at(f.id)->withText() &&
           manager->sources().at(f.id)->stats().textFiles == 1;
  }));
  EXPECT_EQ(manager->errors().count(f.id), 0u);

  // A restart of a task started without a choice keeps the catalogue's.
  manager->refresh(f);
  manager->restartFolder(f);
  ASSERT_TRUE(idle());
  EXPECT_TRUE(manager->sources().at(f.id)->withText());
}

TEST_F(SourceManagerTest, ALocationSavedWithoutABirthTimeGetsOneAtItsNextRefresh) {
  touch(tmp / "root/a.txt");
  make();
  ASSERT_TRUE(add(tmp / "root"));
  ASSERT_TRUE(idle());
  SavedFolder f = folderAt(tmp / "root");
  ASSERT_TRUE(f.birth.has_value()) << "this file system records birth times";
  const auto birth = f.birth;
  // As a list written before birth times were kept holds it.
  f.birth.reset();
  ASSERT_TRUE(SavedFolder::save({f}));
  manager->setFolders({f});
  manager->refresh(f);
  ASSERT_TRUE(idle());
  EXPECT_EQ(folderAt(tmp / "root").birth, birth);
  EXPECT_EQ(SavedFolder::read().value().at(0).birth, birth);
  EXPECT_FALSE(manager->errors().contains(f.id));
}

TEST_F(SourceManagerTest, ChangesOfADisconnectedLocationAreTakenAndDropped) {
  std::filesystem::create_directories(tmp / "root/away");
  std::filesystem::create_directories(tmp / "root/back");
  make();
  ASSERT_TRUE(add(tmp / "root"));
  ASSERT_TRUE(idle());
  const SavedFolder f = folderAt(tmp / "root");
  const auto* watching = manager->watcher(f.id);
  ASSERT_NE(watching, nullptr);

  manager->setDisconnected(f.id, true);
  touch(tmp / "root/away/while-away.txt");
  journal->drain();
  ASSERT_TRUE(runUntil([&] { return watching->latestID().has_value(); }));
  QCoreApplication::processEvents();
  EXPECT_EQ(manager->runningCount(), 0u) << "nothing starts";

  // Back again, the next change refreshes only its own folder.
  manager->setDisconnected(f.id, false);
  touch(tmp / "root/back/back.txt");
  ASSERT_TRUE(runUntil([&] { return manager->runningCount() == 1 || hits(f, "back") == 1; }));
  ASSERT_TRUE(idle());
  EXPECT_EQ(hits(f, "back"), 1u);
  EXPECT_EQ(hits(f, "while-away"), 0u) << "that change was dropped";
}

TEST_F(SourceManagerTest, StoppingALocationDropsItsPendingRestartAndClosingACatalogue) {
  touch(tmp / "root/a.txt");
  make();
  ASSERT_TRUE(add(tmp / "root"));
  ASSERT_TRUE(idle());
  const SavedFolder f = folderAt(tmp / "root");
  ASSERT_NE(manager->watcher(f.id), nullptr);

  // A restart asked for while the task runs waits for its end; stopping
  // the location drops it, so no task starts again and nothing watches.
  manager->restartFolder(f);
  ASSERT_TRUE(manager->isRunning(f.id));
  manager->restartFolder(f);
  manager->stopLocation(f.id);
  EXPECT_EQ(manager->watcher(f.id), nullptr);
  ASSERT_TRUE(idle());
  EXPECT_EQ(manager->watcher(f.id), nullptr);

  int sourceSignals = 0, unavailableSignals = 0;
  QObject::connect(manager.get(), &SourceManager::sourcesChanged, [&] { ++sourceSignals; });
  QObject::connect(manager.get(), &SourceManager::unavailableChanged,
                   [&] { ++unavailableSignals; });
  manager->setSource(f.id, nullptr);
  manager->setSource(f.id, nullptr);
  EXPECT_FALSE(manager->sources().contains(f.id));
  EXPECT_EQ(sourceSignals, 1);
  for (int i = 0; i < 2; ++i) manager->setUnavailable({tmp / "gone"});
  EXPECT_EQ(manager->unavailable(), std::vector<std::string>{tmp / "gone"});
  EXPECT_EQ(unavailableSignals, 1);
}

TEST_F(SourceManagerTest, ChangesSeenWhilePausedAreTakenOnResumingFromTheCheckpoint) {
  make();
  ASSERT_TRUE(add(tmp / "root"));
  ASSERT_TRUE(idle());
  const SavedFolder f = folderAt(tmp / "root");
  const auto* watching = manager->watcher(f.id);
  ASSERT_NE(watching, nullptr);

  // Without a running task the watcher stays through the pause.
  manager->setPaused(true);
  EXPECT_EQ(manager->watcher(f.id), watching);
  touch(tmp / "root/while-paused.txt");
  journal->drain();
  ASSERT_TRUE(runUntil([&] { return watching->latestID().has_value(); }));
  EXPECT_EQ(manager->runningCount(), 0u);

  manager->setPaused(false);
  EXPECT_TRUE(manager->isRunning(f.id));
  ASSERT_TRUE(idle());
  EXPECT_EQ(manager->watcher(f.id), watching) << "the task keeps the watcher";
  EXPECT_EQ(hits(f, "while-paused"), 1u);
  // The step over the taken changes records the checkpoint it resumed from.
  EXPECT_LT(ScanCheckpoint::read(settings, f.checkpointKey())->event, *watching->latestID());
}

}  // namespace
}  // namespace pw::sources

namespace pw::sources {
namespace {

TEST_F(SourceManagerTest, ExternalAndNetworkLocationsNeverStoreCheckpoints) {
  touch(tmp / "root/a.txt");
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "root").c_str(), &st), 0);
  const uint32_t maj = major(st.st_dev), min = minor(st.st_dev);
  const std::string dev = std::to_string(maj) + ":" + std::to_string(min);
  struct Case {
    StorageKind kind;
    std::string mountLine;
  };
  for (const Case& c : std::vector<Case>{
           {StorageKind::external, "40 1 " + dev + " / " + tmp.path() + " rw - ext4 /dev/sdz1 rw"},
           {StorageKind::network, "40 1 " + dev + " / " + tmp.path() + " rw - cifs //nas/share rw"},
       }) {
    platform::testing::FakeBlockDevices devices;
    devices.externalDisks.insert({maj, min});
    auto table = std::make_shared<const platform::MountTable>(
        platform::MountTable::parse(c.mountLine + "\n", devices, tmp / "home"));
    make(nullptr, table);
    ASSERT_TRUE(add(tmp / "root"));
    ASSERT_TRUE(idle());
    const SavedFolder f = folderAt(tmp / "root");
    EXPECT_EQ(f.location, c.kind);
    EXPECT_EQ(hits(f, "a.txt"), 1u);
    EXPECT_FALSE(settings.value(f.checkpointKey()).has_value()) << rawValue(c.kind);
    ASSERT_TRUE(manager->remove(f));
  }
}

// The watches of a kept location are set up on a queue held by the test:
// the catalogue is searched meanwhile, and what happens in folders not yet
// watched is found by the reconcile once the set-up has ended.
TEST_F(SourceManagerTest, AKeptCatalogueIsSearchedWhileItsWatchesAreSetUpAndNothingIsLost) {
  const std::string root = tmp / "root";
  for (int d = 0; d < 30; ++d) {
    std::filesystem::create_directories(root + "/d" + std::to_string(d) + "/deep/deeper");
  }
  touch(root + "/d3/kept.txt");
  make();
  ASSERT_TRUE(add(root));
  ASSERT_TRUE(idle());
  const SavedFolder f = folderAt(root);
  EXPECT_EQ(hits(f, "kept"), 1u);

  // The next start: the kept catalogue opens while the watches of the
  // location's folders wait for their set-up.
  manager.reset();
  HeldQueue setUp;
  make(nullptr, nullptr, &setUp);
  auto saved = SavedFolder::read();
  ASSERT_TRUE(saved.has_value());
  manager->setFolders(*saved);
  manager->restartFolder(f);
  ASSERT_TRUE(runUntil([&] { return manager->watcher(f.id) != nullptr; }));
  EXPECT_FALSE(manager->watcher(f.id)->settled());
  EXPECT_EQ(setUp.submitted(), 1);
  EXPECT_EQ(hits(f, "kept"), 1u) << "searched before the watches are all there";
  EXPECT_TRUE(manager->isRunning(f.id)) << "the reconcile waits for them";

  // A file made where no watch is yet; and one in the root, whose own
  // watch is there from the start.
  touch(root + "/d17/deep/deeper/during.txt");
  touch(root + "/top.txt");
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_EQ(hits(f, "during"), 0u);
  EXPECT_FALSE(manager->watcher(f.id)->settled());

  setUp.release();
  ASSERT_TRUE(runUntil([&] { return manager->watcher(f.id)->settled(); }));
  ASSERT_TRUE(idle());
  EXPECT_EQ(hits(f, "during"), 1u) << "the reconcile after the set-up found it";
  EXPECT_EQ(hits(f, "top"), 1u);
  EXPECT_EQ(manager->errors().count(f.id), 0u);

  // From now on the watches report what happens anywhere in the tree.
  touch(root + "/d29/deep/deeper/later.txt");
  ASSERT_TRUE(runUntil([&] { return hits(f, "later") == 1; }));
  manager.reset();
  journal.reset();  // before the set-up queue goes
}

// What text indexing committed before a quit is kept: the next start opens
// the catalogue with its text folder as it was (the refresh of every
// location at start does not make it anew) and the same indexed files.
TEST_F(SourceManagerTest, TheTextIndexedBeforeAQuitIsKeptAtTheNextStart) {
  const std::string root = tmp / "root";
  for (int i = 0; i < 3; ++i) {
    std::ofstream(root + "/note-" + std::to_string(i) + ".txt") << "note " << i;
  }
  make();
  ASSERT_TRUE(add(root, true));
  ASSERT_TRUE(idle());
  const SavedFolder f = folderAt(root);
  const bindings::ScanStats indexed = manager->sources().at(f.id)->stats();
  ASSERT_TRUE(indexed.withText);
  ASSERT_EQ(indexed.textFiles, 3u);
  ASSERT_EQ(indexed.queued, 0u);
  const std::string text = f.store() + "/text";
  struct stat before {};
  ASSERT_EQ(::stat(text.c_str(), &before), 0);

  manager.reset();
  make();
  auto saved = SavedFolder::read();
  ASSERT_TRUE(saved.has_value());
  manager->setFolders(*saved);
  manager->refresh(f);  // as every start does
  ASSERT_TRUE(runUntil([&] { return manager->sources().contains(f.id); }));
  ASSERT_TRUE(idle());
  const bindings::ScanStats started = manager->sources().at(f.id)->stats();
  EXPECT_TRUE(started.withText);
  EXPECT_EQ(started.textFiles, 3u);
  EXPECT_EQ(started.queued, 0u);
  EXPECT_EQ(started.revision, indexed.revision) << "nothing changed, nothing committed";
  struct stat after {};
  ASSERT_EQ(::stat(text.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(manager->errors().count(f.id), 0u);
}

// Runs in a user namespace that allows one watch (see own_namespace.h): the
// root gets it, its folders none.
TEST_F(SourceManagerTest, ALocationOutOfWatchesIsWalkedWholeAndThenPolled) {
  if (!platform::testing::inOwnNamespace()) {
    auto run = platform::testing::runInOwnNamespace(
        "SourceManagerTest.ALocationOutOfWatchesIsWalkedWholeAndThenPolled", {.watchLimit = 1});
    if (!run) GTEST_SKIP() << "no user namespace of our own here";
    EXPECT_TRUE(run->passed()) << run->output;
    return;
  }
  for (const char* dir : {"a", "b"})
    std::filesystem::create_directories(tmp / ("root/" + std::string(dir)));
  touch(tmp / "root/a/first.txt");
  make();
  ASSERT_TRUE(add(tmp / "root"));
  ASSERT_TRUE(idle());
  const SavedFolder f = folderAt(tmp / "root");
  const auto* watching = manager->watcher(f.id);
  ASSERT_NE(watching, nullptr);
  EXPECT_TRUE(watching->exhausted());
  EXPECT_EQ(hits(f, "first"), 1u) << "the full walk";
  EXPECT_EQ(manager->errors().count(f.id), 0u);

  // A file in a folder without a watch is found by the next poll.
  touch(tmp / "root/b/later.txt");
  manager->pollNetwork(60);
  ASSERT_TRUE(runUntil([&] { return manual.pendingTimers() == 1; }));
  EXPECT_EQ(manager->runningCount(), 0u);
  EXPECT_EQ(hits(f, "later"), 0u) << "no watch saw it";
  manual.advance(60s);
  ASSERT_TRUE(runUntil([&] { return manager->isRunning(f.id) || hits(f, "later") == 1; }));
  ASSERT_TRUE(idle());
  EXPECT_EQ(hits(f, "later"), 1u);
  manager->stop();
}

}  // namespace
}  // namespace pw::sources

namespace pw::sources {
namespace {

// A location's catalogue step is seen from the main thread while it runs on
// its thread: the full reconcile of a kept catalogue at the next start, held
// in the middle of its walk (at the status read of one file), and a refresh
// asked later; never while the step is only queued or after it returned.
TEST_F(SourceManagerTest, TheCatalogueStepOfALocationIsSeenWhileItRunsAndOnlyThen) {
  std::filesystem::create_directories(tmp / "root/d");
  touch(tmp / "root/d/held.txt");
  make();
  ASSERT_TRUE(add(tmp / "root"));
  ASSERT_TRUE(idle());
  const SavedFolder f = folderAt(tmp / "root");
  EXPECT_FALSE(manager->stepping(f.id)) << "the build has returned";

  std::mutex holding;
  std::condition_variable changed;
  bool held = false;      // a read is in the hook; guarded by `holding`
  bool released = false;  // guarded by `holding`
  testing::ScopedStatusHook hold([&](std::string_view name) {
    if (testing::lastComponent(name) != "held.txt") return 0;
    std::unique_lock lock(holding);
    held = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    held = false;
    return 0;
  });
  auto heldNow = [&] {
    std::lock_guard lock(holding);
    return held;
  };
  auto release = [&] {
    std::lock_guard lock(holding);
    released = true;
    changed.notify_all();
  };

  struct Case {
    const char* name;
    std::function<void()> start;
  };
  const std::vector<Case> cases = {
      {"the reconcile at the next start",
       [&] {
         manager.reset();
         make();
         auto saved = SavedFolder::read();
         ASSERT_TRUE(saved.has_value());
         manager->setFolders(*saved);
         manager->restartFolder(f);
       }},
      {"a refresh asked", [&] { manager->refresh(f); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(holding);
      released = false;
    }
    c.start();
    EXPECT_FALSE(manager->stepping(f.id)) << "asked, not yet on its thread";
    ASSERT_TRUE(runUntil(heldNow)) << "the walk reads the file";
    EXPECT_TRUE(manager->isRunning(f.id));
    EXPECT_TRUE(manager->stepping(f.id)) << "held in the middle of its walk";
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_TRUE(manager->stepping(f.id)) << "still held";
    release();
    ASSERT_TRUE(idle());
    EXPECT_FALSE(manager->stepping(f.id)) << "returned";
    EXPECT_EQ(manager->errors().count(f.id), 0u);
    EXPECT_EQ(hits(f, "held.txt"), 1u);
  }
}

// A refresh that fails for a passing reason (a read failure that goes away)
// leaves the location searchable, with its access and its watcher, and tries
// again after 1 s, then 2, 4 … 60 s, at once when a change comes after the
// first second; its status text stays until a try succeeds.
TEST_F(SourceManagerTest, AFailedRefreshTriesAgainWithGrowingWaitsUntilOneSucceeds) {
  std::filesystem::create_directories(tmp / "root/d");
  touch(tmp / "root/d/held.txt");
  make();
  ASSERT_TRUE(add(tmp / "root"));
  ASSERT_TRUE(idle());
  const SavedFolder f = folderAt(tmp / "root");
  const platform::FolderWatcher* watching = manager->watcher(f.id);
  ASSERT_NE(watching, nullptr);
  int starts = 0;
  bool was = false;
  QObject::connect(manager.get(), &SourceManager::runningChanged, [&] {
    if (manager->isRunning(f.id) && !was) ++starts;
    was = manager->isRunning(f.id);
  });

  std::atomic<bool> failing{true};
  testing::ScopedStatusHook unreadable([&](std::string_view name) {
    return failing && testing::lastComponent(name) == "held.txt" ? EIO : 0;
  });
  const std::string failure = "目录更新暂停。读写磁盘时出错。";
  manager->refresh(f);
  ASSERT_TRUE(runUntil([&] { return manager->errors().contains(f.id); }));
  ASSERT_TRUE(idle());
  EXPECT_EQ(manager->errors().at(f.id), failure);
  EXPECT_EQ(manager->watcher(f.id), watching) << "still watched";
  EXPECT_NE(manager->sources().at(f.id)->access(), nullptr) << "keeps its access";
  EXPECT_EQ(hits(f, "held.txt"), 1u) << "still searchable";

  for (const int wait : {1, 2, 4, 8, 16, 32, 60, 60}) {
    SCOPED_TRACE("after a wait of " + std::to_string(wait) + " s");
    ASSERT_EQ(manager->retryWait(f.id), std::chrono::seconds(wait));
    const int before = starts;
    manual.advance(std::chrono::seconds(wait) - 1ms);
    QCoreApplication::processEvents();
    EXPECT_EQ(starts, before) << "not yet";
    manual.advance(1ms);
    EXPECT_EQ(starts, before + 1);
    EXPECT_EQ(manager->errors().at(f.id), failure) << "kept while it tries";
    ASSERT_TRUE(idle());
    EXPECT_EQ(manager->errors().at(f.id), failure);
  }

  // A change within the first second after a failure brings the try forward
  // to the end of that second; after it, a change starts the try at once.
  const int before = starts;
  touch(tmp / "root/d/early.txt");
  QTest::qWait(1500);  // the watcher's latency and the listener's turn
  EXPECT_EQ(starts, before);
  manual.advance(1s);
  EXPECT_EQ(starts, before + 1);
  ASSERT_TRUE(idle());
  EXPECT_EQ(manager->errors().at(f.id), failure);
  manual.advance(1s);
  touch(tmp / "root/late.txt");
  ASSERT_TRUE(runUntil([&] { return starts == before + 2; }));
  ASSERT_TRUE(idle());
  EXPECT_EQ(manager->errors().at(f.id), failure);
  EXPECT_EQ(manager->retryWait(f.id), 60s);

  // Once the reads work again, the next try brings everything in and the
  // status text goes.
  failing = false;
  manual.advance(60s);
  ASSERT_TRUE(runUntil([&] { return !manager->errors().contains(f.id); }));
  ASSERT_TRUE(idle());
  EXPECT_EQ(starts, before + 3);
  EXPECT_EQ(manager->retryWait(f.id), std::nullopt);
  EXPECT_EQ(manager->watcher(f.id), watching);
  for (const char* name : {"held.txt", "early.txt", "late.txt"}) EXPECT_EQ(hits(f, name), 1u);

  // The next failure starts over from the first wait.
  failing = true;
  manager->refresh(f);
  ASSERT_TRUE(runUntil([&] { return manager->errors().contains(f.id); }));
  ASSERT_TRUE(idle());
  EXPECT_EQ(manager->retryWait(f.id), 1s);
  failing = false;
  manual.advance(1s);
  ASSERT_TRUE(runUntil([&] { return !manager->errors().contains(f.id); }));
  ASSERT_TRUE(idle());
}

// A failure of the folder itself (gone, or another one in its place) keeps
// the location offline and owes no try.
TEST_F(SourceManagerTest, AFolderThatIsGoneOwesNoTry) {
  touch(tmp / "root/a.txt");
  make();
  ASSERT_TRUE(add(tmp / "root"));
  ASSERT_TRUE(idle());
  const SavedFolder f = folderAt(tmp / "root");
  std::filesystem::rename(tmp / "root", tmp / "away");
  manager->refresh(f);
  ASSERT_TRUE(runUntil([&] { return manager->errors().contains(f.id); }));
  ASSERT_TRUE(idle());
  EXPECT_EQ(manager->retryWait(f.id), std::nullopt);
  EXPECT_EQ(manager->watcher(f.id), nullptr);
  EXPECT_EQ(manager->sources().at(f.id)->access(), nullptr);
}

}  // namespace
}  // namespace pw::sources
