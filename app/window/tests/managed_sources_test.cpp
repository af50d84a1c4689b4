// Windows over the application's real source registry: a SourceManager on
// temporary data and settings folders, seen through ManagedSourceRegistry
// and driven through ManagedIndexControl by the frame's controls.
#include "window/managed_sources.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <filesystem>
#include <fstream>

#include "search_fakes.h"
#include "window/frame_actions.h"
#include "window/result_views.h"

namespace pw::window {
namespace {

using platform::testing::ScopedEnv;
using platform::testing::TempDir;
using testing::EventTurns;

struct ManagedFixture : EventTurns {
  ManagedFixture() {
    platform::testing::coreApplication();
    std::filesystem::create_directories(tmp / "home");
    std::filesystem::create_directories(tmp / "root");
    // The temporary folder lies where the default exclusions would hide it.
    EXPECT_TRUE(settings.set("searchExclusions", std::vector<std::string>{}));
    sources::SourceEnvironment env{
        settings,
        runner,
        clock,
        journal,
        [](const sources::SavedFolder&, const platform::Cancellation&) {
          return std::optional<std::string>();
        },
        [] { return false; },
        secrets,
        [](const bindings::NasAccount&, bool, bindings::Cancellation&) { return uint64_t{3}; }};
    manager = std::make_unique<sources::SourceManager>(env);
    registry = std::make_unique<ManagedSourceRegistry>(*manager, runner);
    index = std::make_unique<ManagedIndexControl>(*manager);
  }
  ~ManagedFixture() {
    frames.clear();
    windows.clear();
    index.reset();
    registry.reset();
    manager.reset();
    queue.reset();
    settle();
  }

  // A folder of the test with one file in it, its path as the registry keeps
  // it (links resolved).
  std::string folderWith(const std::string& name, const std::string& file) {
    std::filesystem::create_directories(tmp / name);
    std::ofstream(tmp / name + "/" + file) << "text";
    return std::filesystem::canonical(tmp / name).string();
  }

  // A shown window over the registry with its frame's controls.
  FrameActions& window() {
    WindowServices s{*registry, search, commands, connections, folders, settings, clock, *queue};
    s.index = index.get();
    browser::Browser model(*registry);
    windows.push_back(std::make_unique<BrowserController>(
        s, model, std::nullopt, std::vector<sources::Device>{sources::Device::startup()}));
    windows.back()->windowShown();
    frames.push_back(std::make_unique<FrameActions>(*windows.back(), index.get()));
    return *frames.back();
  }

  const sources::SavedFolder* folderAt(const std::string& path) const {
    for (const auto& f : registry->folders()) {
      if (f.path == path) return &f;
    }
    return nullptr;
  }

  // The location at `path` has an open catalogue and no running update.
  bool indexed(const std::string& path) {
    return until([&] {
      const auto* f = folderAt(path);
      return f && registry->source(f->id) && !manager->isRunning(f->id);
    });
  }

  TempDir tmp;
  ScopedEnv data{"XDG_DATA_HOME", tmp / "data"};
  ScopedEnv config{"XDG_CONFIG_HOME", tmp / "config"};
  platform::SettingsStore settings{""};
  platform::ManualClock clock;
  platform::PowerState power{QDBusConnection(QStringLiteral("no bus"))};
  platform::WorkerQueue indexQueue{2};
  platform::WorkerQueue plainQueue{2};
  sources::BackgroundRunner runner{settings, power, clock, indexQueue, plainQueue};
  platform::ChangeJournal journal{clock};
  testing::TokenSecrets secrets;
  std::unique_ptr<sources::SourceManager> manager;
  std::unique_ptr<ManagedSourceRegistry> registry;
  std::unique_ptr<ManagedIndexControl> index;
  CoreSearchBackend search;
  RecordingFileCommands commands;
  RecordingStorageConnections connections;
  DiskFolderReader folders;
  std::unique_ptr<platform::WorkerQueue> queue = std::make_unique<platform::WorkerQueue>(2);
  std::vector<std::unique_ptr<BrowserController>> windows;
  std::vector<std::unique_ptr<FrameActions>> frames;
};

TEST(ManagedSourcesTest, AFolderAddedInOneWindowIsListedAndSearchedInIt) {
  ManagedFixture f;
  FrameActions& frame = f.window();
  FrameActions& other = f.window();
  const std::string docs = f.folderWith("Docs", "needle-report.txt");

  frame.chooseFolder(false);
  frame.folderChosen(docs, false);
  ASSERT_TRUE(f.indexed(docs));
  // The addition succeeded: the window moved to every device.
  EXPECT_EQ(frame.state().browser.scope, browser::Scope::all());

  // Both windows' panes list the location, with its catalogue open.
  for (FrameActions* w : {&frame, &other}) {
    auto pane = w->pane();
    auto section = std::find_if(pane.sections.begin(), pane.sections.end(),
                                [&](const LocationSection& s) { return s.folder.path == docs; });
    ASSERT_NE(section, pane.sections.end());
    EXPECT_TRUE(section->catalogue);
    EXPECT_FALSE(section->running);
    EXPECT_EQ(section->removeTitle.empty(), false);
  }

  // Typing in the window searches the new catalogue.
  BrowserController& c = frame.controller();
  c.updateSearch("needle");
  ASSERT_TRUE(f.until([&] {
    const auto& s = c.state();
    return s.session && !s.searching && s.activeRequest == s.browser.request();
  }));
  ASSERT_EQ(c.state().browser.rows().size(), 1u);
  EXPECT_EQ(c.state().browser.rows()[0].name, "needle-report.txt");
  EXPECT_EQ(c.state().browser.rows()[0].device.root, docs);
}

// Over the real core: a query that does not parse fails its search, and the
// window tells the user to check the query, not the index; a query that
// parses but finds nothing keeps the ordinary texts.
TEST(ManagedSourcesTest, AQueryThatDoesNotParseIsTheQuerysError) {
  ManagedFixture f;
  FrameActions& frame = f.window();
  const std::string docs = f.folderWith("Docs", "报告.txt");
  frame.chooseFolder(false);
  frame.folderChosen(docs, false);
  ASSERT_TRUE(f.indexed(docs));
  BrowserController& c = frame.controller();
  struct Case {
    std::string query;
    bool queryError;
  };
  const Case cases[] = {
      {"\"报告", true},
      {"size:>1zb", true},
      {"报告 OR", true},
      {"regex:([a-z", true},
      {std::string(10'000, 'x'), true},
      {"报告 size:>1zb", true},
      {"找不到的名字", false},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.query.substr(0, 40));
    c.updateSearch(t.query);
    ASSERT_TRUE(f.until([&] {
      const auto& s = c.state();
      return !s.searching && s.activeRequest == s.browser.request();
    }));
    EXPECT_EQ(c.state().searchError.has_value(), t.queryError);
    EXPECT_EQ(c.state().queryError, t.queryError);
    auto text = emptyResultsText(c.state(), false);
    if (t.query.starts_with("regex:")) {
      // The library's own description, under a title of ours.
      EXPECT_EQ(text.title, "正则表达式无效");
      EXPECT_EQ(text.subtitle, *c.state().searchError);
      EXPECT_NE(text.subtitle, "搜索条件无效，请检查引号、单位、日期和运算符");
      continue;
    }
    EXPECT_EQ(text.subtitle, t.queryError ? "请检查搜索条件" : "试试其他关键词或存储位置");
  }
}

TEST(ManagedSourcesTest, ANewCatalogueRestartsTheSearchOfAWindowAlreadySearching) {
  ManagedFixture f;
  FrameActions& frame = f.window();
  BrowserController& c = frame.controller();
  c.updateSearch("needle");
  f.settle();
  EXPECT_TRUE(c.state().browser.rows().empty()) << "no location yet";

  // Added elsewhere (another window's chooser): this window sees the
  // registry change and searches the new catalogue without any input.
  const std::string docs = f.folderWith("Later", "needle.md");
  QSignalSpy changed(f.registry.get(), &SourceRegistry::locationsChanged);
  std::optional<bool> added;
  auto add = [&]() -> platform::Task<void> { added = co_await f.index->add(docs, false); };
  platform::spawn(add());
  ASSERT_TRUE(f.indexed(docs));
  EXPECT_EQ(added, true);
  EXPECT_GT(changed.count(), 0);
  ASSERT_TRUE(f.until([&] { return c.state().browser.rows().size() == 1; }));
  EXPECT_EQ(c.state().browser.rows()[0].name, "needle.md");
}

TEST(ManagedSourcesTest, RemovingTheShownDevicesLocationMovesToAllDevices) {
  ManagedFixture f;
  FrameActions& frame = f.window();
  BrowserController& c = frame.controller();
  const std::string docs = f.folderWith("Docs", "a.txt");
  frame.chooseFolder(false);
  frame.folderChosen(docs, false);
  ASSERT_TRUE(f.indexed(docs));
  const sources::SavedFolder folder = *f.folderAt(docs);

  // The window shows the location's device, which is in both of its
  // histories too: device, computer, device, then back twice.
  const browser::Scope device = browser::Scope::device(folder.device());
  auto showScope = [&](browser::Scope scope) {
    frame.chooseScope({"", "", std::move(scope), false, false});
  };
  showScope(device);
  showScope(browser::Scope::mac());
  showScope(device);
  c.travel(true);
  c.travel(true);
  f.settle();
  ASSERT_EQ(c.state().browser.scope, device);
  auto holds = [&](const std::vector<browser::Visit>& visits) {
    return std::any_of(visits.begin(), visits.end(),
                       [&](const browser::Visit& v) { return v.scope == device; });
  };
  ASSERT_TRUE(holds(c.state().browser.future));

  const auto exclusions = f.registry->exclusions();
  frame.removeLocation(folder);
  EXPECT_EQ(f.folderAt(docs), nullptr);
  EXPECT_EQ(c.state().browser.scope, browser::Scope::all());
  EXPECT_FALSE(holds(c.state().browser.past));
  EXPECT_FALSE(holds(c.state().browser.future));
  // A location the user added leaves no exclusion behind.
  EXPECT_EQ(f.registry->exclusions(), exclusions);
  EXPECT_TRUE(frame.pane().sections.empty());
}

TEST(ManagedSourcesTest, AutomaticLocationsComeOnlyOnceStartedAndLeaveAnExclusionWhenRemoved) {
  ManagedFixture f;
  std::filesystem::create_directories(f.tmp / "root/Projects");
  FrameActions& frame = f.window();
  // Before start a window's volume list is only kept: nothing is offered,
  // nothing written.
  f.registry->updateVolumes({sources::Device::startup()}, f.tmp / "home");
  f.settle();
  EXPECT_FALSE(f.registry->started());
  EXPECT_TRUE(f.registry->folders().empty());
  EXPECT_FALSE(std::filesystem::exists(sources::SavedFolder::settings()));

  // Started without a Volumes object: the kept list is reconciled at once.
  const std::string projects = std::filesystem::canonical(f.tmp / "root/Projects").string();
  const std::string home = std::filesystem::canonical(f.tmp / "home").string();
  f.registry->start({f.tmp / "root", home}, nullptr);
  ASSERT_TRUE(f.indexed(projects));
  ASSERT_TRUE(f.indexed(home));
  EXPECT_TRUE(std::filesystem::exists(sources::SavedFolder::settings()));
  EXPECT_TRUE(f.folderAt(projects)->automatic.value_or(false));

  frame.removeLocation(*f.folderAt(projects));
  EXPECT_EQ(f.folderAt(projects), nullptr);
  EXPECT_TRUE(f.registry->excludes(projects));
  const auto& excluded = f.registry->exclusions();
  EXPECT_NE(std::find(excluded.begin(), excluded.end(), projects), excluded.end());
}

TEST(ManagedSourcesTest, OneAlertIsSharedWithTheManager) {
  ManagedFixture f;
  FrameActions& frame = f.window();
  const browser::Scope shown = frame.state().browser.scope;
  // A refused addition: the manager's alert is every window's.
  frame.chooseFolder(false);
  frame.folderChosen(f.tmp / "missing", false);
  ASSERT_TRUE(f.until([&] { return f.registry->alert().has_value(); }));
  EXPECT_EQ(f.registry->alert(), f.manager->alert());
  EXPECT_EQ(frame.state().browser.scope, shown) << "a refusal stays put";
  // A window dismissing it clears the manager's too.
  frame.controller().dismissAlert();
  EXPECT_EQ(f.manager->alert(), std::nullopt);
  EXPECT_EQ(f.registry->alert(), std::nullopt);
}

TEST(ManagedSourcesTest, TheIndexControlPausesAndExcludesThroughTheManager) {
  ManagedFixture f;
  FrameActions& frame = f.window();
  QSignalSpy changed(&frame, &FrameActions::indexChanged);
  EXPECT_EQ(frame.pane().pauseTitle, "暂停更新");
  frame.togglePaused();
  EXPECT_TRUE(f.manager->paused());
  EXPECT_EQ(f.settings.boolValue("searchPaused"), true);
  EXPECT_EQ(frame.pane().pauseTitle, "继续更新");
  EXPECT_GT(changed.count(), 0);

  const std::string docs = f.folderWith("Hidden", "x.txt");
  frame.chooseFolder(true);
  frame.folderChosen(docs, false);
  EXPECT_TRUE(f.manager->excludes(docs));
  EXPECT_EQ(frame.pane().exclusions, f.manager->exclusions());
  frame.restoreExclusion(docs);
  EXPECT_FALSE(f.manager->excludes(docs));
}

TEST(ManagedSourcesTest, PollingAndTheSharesRevisionReachTheRegistry) {
  ManagedFixture f;
  f.registry->pollNetwork(600);
  EXPECT_EQ(f.manager->interval(), 600);
  EXPECT_TRUE(f.manager->polling());
  f.registry->pollNetwork(0);
  EXPECT_FALSE(f.manager->polling());

  const QUuid before = f.registry->sharesRevision();
  QSignalSpy changed(f.registry.get(), &SourceRegistry::locationsChanged);
  f.registry->renewSharesRevision();
  EXPECT_NE(f.registry->sharesRevision(), before);
  EXPECT_EQ(changed.count(), 1);
}

TEST(ManagedSourcesTest, TheWindowsSeeTheManagersBackgroundWork) {
  ManagedFixture f;
  const std::string docs = f.folderWith("Docs", "a.txt");
  std::optional<bool> added;
  auto add = [&]() -> platform::Task<void> { added = co_await f.index->add(docs, false); };
  platform::spawn(add());
  ASSERT_TRUE(f.indexed(docs));
  const sources::SavedFolder folder = *f.folderAt(docs);
  EXPECT_EQ(f.registry->runningCount(), 0u);

  QSignalSpy work(f.registry.get(), &SourceRegistry::workChanged);
  f.registry->refresh(folder);
  EXPECT_TRUE(f.registry->isRunning(folder.id));
  EXPECT_EQ(f.registry->runningCount(), 1u);
  EXPECT_GT(work.count(), 0);
  ASSERT_TRUE(f.until([&] { return !f.registry->isRunning(folder.id); }));
  EXPECT_EQ(&f.registry->errors(), &f.manager->errors());
  EXPECT_EQ(&f.registry->unavailable(), &f.manager->unavailable());
}

}  // namespace
}  // namespace pw::window
