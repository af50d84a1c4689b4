// The window controller with fakes: the keyed tasks on a manual clock, the
// search task's cancellation, drops, the header count, settings shared by
// windows, the layout rules it decides, the column view's request and the
// disk folder reader.
#include "window/browser_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "doubles/fake_volumes.h"
#include "platform/runtime/worker_queue.h"
#include "test_support.h"
#include "window/frame_views.h"

namespace pw::window {
namespace {

using namespace std::chrono_literals;
using platform::testing::runUntil;

// A session that only carries its query; pages come from FakeSearch.
class FakeSession final : public bindings::SearchSessionProtocol {
 public:
  explicit FakeSession(std::string query) : query(std::move(query)) {}
  bindings::ColumnPage columns(const std::string&, const std::string&, uint64_t,
                               bindings::Cancellation&) override {
    return {};
  }
  void includeNas(const std::vector<bindings::NasAccount>&) override {}
  bindings::SearchPage page(std::optional<uint64_t>, std::optional<uint32_t>,
                            bindings::Cancellation&) override {
    return {};
  }
  std::string query;
};

// First pages: a query starting with "slow" waits until its work is
// cancelled; any other answers at once with 7 hits in all, one of them here.
class FakeSearch final : public SearchBackend {
 public:
  struct Start {
    std::string query;
    bool earlierCancelled;  // every earlier search's flag was set when this began
  };
  std::shared_ptr<bindings::SearchSessionProtocol> session(
      const std::vector<std::shared_ptr<const sources::LocalSource>>&,
      const bindings::SearchOptions& options) override {
    return std::make_shared<FakeSession>(options.query);
  }
  platform::Result<bindings::SearchPage> page(bindings::SearchSessionProtocol& s,
                                              std::optional<uint64_t>, std::optional<uint32_t>,
                                              sources::WorkCancellation& cancel) override {
    std::string query = static_cast<FakeSession&>(s).query;
    {
      std::lock_guard lock(mutex);
      bool earlier = true;
      for (const auto& flag : flags) earlier = earlier && flag.isCancelled();
      starts.push_back({query, earlier});
      flags.push_back(cancel.flag());
    }
    if (query.starts_with("slow")) {
      while (!cancel.isCancelled()) std::this_thread::sleep_for(1ms);
      ++cancelledPages;
      return std::unexpected(platform::cancelledError());
    }
    bindings::SearchHit hit{};
    hit.sourceId = "s1";
    hit.relative = "docs/" + query + ".txt";
    bindings::SearchPage page{};
    page.total = 7;
    page.hits = {hit};
    return page;
  }
  std::vector<Start> startsCopy() {
    std::lock_guard lock(mutex);
    return starts;
  }
  std::mutex mutex;  // guards starts and flags
  std::vector<Start> starts;
  std::vector<platform::Cancellation> flags;
  std::atomic<int> cancelledPages = 0;
};

// Folder reads that wait for the test to let them finish.
class GatedFolders final : public FolderReader {
 public:
  platform::Result<std::vector<BrowserFile>> read(const std::string& folder,
                                                  const sources::Device& d, bool,
                                                  const platform::Cancellation& cancel) override {
    std::unique_lock lock(mutex);
    ++reads;
    changed.notify_all();
    changed.wait(lock, [&] { return open || cancel.isCancelled(); });
    if (cancel.isCancelled()) return std::unexpected(platform::cancelledError());
    std::vector<BrowserFile> rows;
    for (const std::string& name : names) {
      rows.push_back(BrowserFile::listing(folder + "/" + name, std::nullopt, d, folder));
    }
    return rows;
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  std::mutex mutex;  // guards everything below
  std::condition_variable changed;
  bool open = false;
  int reads = 0;
  std::vector<std::string> names = {"a.txt"};  // in reading order; "/" marks a folder
};

struct Fixture {
  // `settingsPath`: where the settings are stored; none keeps them in memory.
  explicit Fixture(const std::string& settingsPath = "") : settings(settingsPath) {
    platform::testing::coreApplication();
    // One saved location, so that a query makes a request; its catalogue is
    // not open, so no hit has a device to be shown with.
    registry.folderList.push_back(
        {QUuid::createUuid(), "/home/u", {}, std::nullopt, 1, sources::StorageKind::mac, false});
    volumes.set({platform::Volume{"/", "计算机", platform::VolumeKind::internal, {}, 1, false}});
  }
  ~Fixture() {
    // The windows are gone: their background jobs end first (the queue
    // waits for them), then their cancelled tasks on later turns, while the
    // clock and the fakes still exist.
    queue.reset();
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
  }
  WindowServices services() {
    return {registry, search, commands, connections, folders, settings, clock, *queue, &volumes};
  }
  std::unique_ptr<BrowserController> window(
      std::optional<WindowRequest> request = std::nullopt,
      std::optional<std::vector<sources::Device>> fixed = {}) {
    browser::Browser model(registry);
    model.scope = browser::Scope::directory("/home/u");
    return std::make_unique<BrowserController>(services(), model, request, fixed);
  }
  platform::SettingsStore settings;
  platform::ManualClock clock;
  platform::FakeVolumes volumes;
  RecordingSourceRegistry registry{settings};
  FakeSearch search;
  RecordingFileCommands commands;
  RecordingStorageConnections connections;
  GatedFolders folders;
  std::unique_ptr<platform::WorkerQueue> queue = std::make_unique<platform::WorkerQueue>(2);
};

TEST(BrowserControllerTest, ProgressShowsOnlyForReadsLongerThanTheDelay) {
  struct Case {
    std::chrono::milliseconds readFor;
    bool shown;
  };
  for (const Case& c : {Case{100ms, false}, Case{200ms, true}}) {
    Fixture f;
    auto window = f.window();
    bool everShown = false;
    std::chrono::nanoseconds shownAt{-1};
    QObject::connect(window.get(), &BrowserController::changed, [&] {
      if (window->state().showProgress && !everShown) {
        everShown = true;
        shownAt = f.clock.now();
      }
    });
    window->windowShown();
    ASSERT_TRUE(window->state().reading);
    // The reading indicator waits on the clock while the folder read waits.
    ASSERT_TRUE(runUntil([&] {
      std::lock_guard lock(f.folders.mutex);
      return f.folders.reads == 1 && f.clock.pendingTimers() >= 1;
    }));
    for (auto t = 0ms; t < c.readFor; t += 10ms) f.clock.advance(10ms);
    f.folders.release();
    ASSERT_TRUE(runUntil([&] { return !window->state().reading; }));
    QCoreApplication::processEvents();  // the reconcile that follows the change
    f.clock.advance(1s);
    QCoreApplication::processEvents();
    EXPECT_EQ(everShown, c.shown) << c.readFor.count();
    EXPECT_FALSE(window->state().showProgress);
    if (c.shown) EXPECT_EQ(shownAt, std::chrono::nanoseconds(150ms));
    EXPECT_EQ(window->state().browser.directoryRows().size(), 1u);
  }
}

TEST(BrowserControllerTest, AFolderIsShownInTheListingsNameOrder) {
  Fixture f;
  f.folders.names = {"file10", "README.md", "Zeta/", "file2", "app/", "b.txt"};
  f.folders.release();
  auto window = f.window();
  window->windowShown();
  ASSERT_TRUE(runUntil([&] { return !window->state().reading; }));
  std::vector<std::string> shown;
  for (const auto& row : window->state().browser.directoryRows()) shown.push_back(row.name);
  // Folders first, then names ignoring case, numbers by value.
  EXPECT_EQ(shown,
            (std::vector<std::string>{"app", "Zeta", "b.txt", "file2", "file10", "README.md"}));
}

TEST(BrowserControllerTest, ANewRequestCancelsTheRunningSearchAndItsWorkFirst) {
  Fixture f;
  f.folders.release();
  auto window = f.window();
  window->windowShown();
  window->updateSearch("slow");
  ASSERT_TRUE(runUntil([&] { return f.search.startsCopy().size() == 1; }));
  EXPECT_TRUE(window->state().searching);
  EXPECT_EQ(window->state().browser.directory(), std::nullopt);

  window->updateSearch("slower");
  window->updateSearch("quick");
  ASSERT_TRUE(runUntil([&] { return !window->state().searching && f.search.cancelledPages >= 1; }));
  auto starts = f.search.startsCopy();
  ASSERT_GE(starts.size(), 2u);
  EXPECT_EQ(starts.front().query, "slow");
  EXPECT_EQ(starts.back().query, "quick");
  for (size_t i = 1; i < starts.size(); ++i) EXPECT_TRUE(starts[i].earlierCancelled) << i;

  // Only the last request's page is shown. Its one hit has no device among
  // the searched sources and is left out, yet the header counts the search's
  // total, not the rows loaded.
  const auto& s = window->state();
  EXPECT_TRUE(s.browser.rows().empty());
  EXPECT_EQ(s.browser.total, 7);
  EXPECT_EQ(window->headerCount(), 7u);
  EXPECT_TRUE(s.session);
  EXPECT_EQ(s.activeRequest, s.browser.request());

  // Opening a folder makes no request: the search's rows, total and session go.
  window->open("/home/u");
  ASSERT_TRUE(runUntil([&] { return !window->state().session; }));
  EXPECT_EQ(window->state().browser.total, 0);
  EXPECT_FALSE(window->state().searching);
  EXPECT_EQ(window->state().activeRequest, std::nullopt);
}

TEST(BrowserControllerTest, DropsCopyFileUrlsIntoTheBrowsedFolderOnly) {
  Fixture f;
  auto window = f.window();
  struct Case {
    std::vector<QUrl> urls;
    bool accepted;
  };
  const Case cases[] = {
      {{QUrl::fromLocalFile("/tmp/b.txt"), QUrl::fromLocalFile("/tmp/a.txt")}, true},
      {{QUrl::fromLocalFile("/tmp/a.txt"), QUrl("https://example.org/x")}, false},
      {{}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(window->drop(c.urls), c.accepted);
  // The accepted drop is planned off the main thread, then copied in drop
  // order: nothing of that name lies in the folder.
  ASSERT_TRUE(runUntil([&] { return !f.commands.submissions.empty(); }));
  ASSERT_EQ(f.commands.submissions.size(), 1u);
  EXPECT_EQ(f.commands.submissions[0].edits,
            (Batch{FileEdit::Copy{FileItem(QUrl::fromLocalFile("/tmp/b.txt")),
                                  QUrl::fromLocalFile("/home/u")},
                   FileEdit::Copy{FileItem(QUrl::fromLocalFile("/tmp/a.txt")),
                                  QUrl::fromLocalFile("/home/u")}}));
  EXPECT_FALSE(window->state().preparingCopy);

  window->updateSearch("x");  // search results: every drop is refused
  EXPECT_FALSE(window->drop({QUrl::fromLocalFile("/tmp/a.txt")}));
  EXPECT_FALSE(window->state().preparingCopy);
  EXPECT_EQ(f.commands.submissions.size(), 1u);
}

TEST(BrowserControllerTest, TheNetworkIntervalReachesEveryWindowThatPolls) {
  Fixture f;
  auto first = f.window();
  auto second = f.window();
  auto fixed = f.window(std::nullopt, std::vector<sources::Device>{sources::Device::startup()});
  first->windowShown();
  second->windowShown();
  fixed->windowShown();
  EXPECT_EQ(f.registry.polls, (std::vector<int64_t>{300, 300}));

  ASSERT_TRUE(f.settings.set(keys::networkInterval, int64_t{3600}));
  EXPECT_EQ(f.registry.polls, (std::vector<int64_t>{300, 300, 3600, 3600}));
  EXPECT_EQ(first->state().networkInterval, 3600);
  EXPECT_EQ(fixed->state().networkInterval, 3600);
  ASSERT_TRUE(f.settings.set(keys::skipCopies, true));  // another key polls nothing
  EXPECT_EQ(f.registry.polls.size(), 4u);
  EXPECT_TRUE(second->state().skipCopies);
}

// Settings that cannot be stored are said in the status line of every window:
// from the start when a folder stands where the file belongs, and as soon as
// a write fails later, also one made off the main thread; once a write
// succeeds again the line goes. The alert the line raises tells why.
TEST(BrowserControllerTest, SettingsThatCannotBeStoredAreSaidInTheStatusLine) {
  platform::testing::TempDir tmp;
  const std::string path = tmp / "config/defaults.json";
  std::filesystem::create_directories(path);  // a folder where the file belongs
  Fixture f(path);
  RecordingIndexControl index;
  auto first = f.window();
  auto unsaved = [&](const BrowserController& w) {
    return statusLine(w.state(), index, std::nullopt).unsaved;
  };
  const std::string why =
      "设置无法保存到“" + path + "”：这是一个文件夹，不能当作文件使用。更改的设置不会被保存。";
  EXPECT_EQ(unsaved(*first), why);

  std::filesystem::remove(path);
  first->moveShortcut("/home/u/文稿", 0);  // a change the store writes
  ASSERT_TRUE(runUntil([&] { return !unsaved(*first); }));
  auto second = f.window();
  EXPECT_FALSE(unsaved(*second));

  // The file's folder taken by a file: writes from any thread fail.
  std::filesystem::remove_all(tmp / "config");
  std::ofstream(tmp / "config") << "x";
  std::thread([&] { EXPECT_FALSE(f.settings.set(keys::skipCopies, true)); }).join();
  ASSERT_TRUE(runUntil([&] { return unsaved(*first) && unsaved(*second); }));
  EXPECT_EQ(*unsaved(*second),
            "设置无法保存到“" + path + "”：" +
                platform::foundationError(platform::FileError::fileNoSuchFile).description +
                "更改的设置不会被保存。");
  EXPECT_FALSE(second->state().skipCopies) << "the value that could not be stored is not taken";
}

TEST(BrowserControllerTest, RowHeightsAreEvenAndClamped) {
  Fixture f;
  auto window = f.window();
  struct Case {
    double asked, got;
  };
  for (const Case& c : {Case{17, 18}, Case{19, 20}, Case{21, 22}, Case{50, 48}, Case{-4, 18},
                        Case{33, 34}, Case{48, 48}}) {
    window->resizeRows(c.asked);
    EXPECT_EQ(window->state().rowHeight, c.got) << c.asked;
  }
}

TEST(BrowserControllerTest, RequestsOpenPermittedFoldersAndTabsFollowTheirParent) {
  Fixture f;
  auto plain = f.window();
  EXPECT_EQ(plain->state().browser.directory(), "/home/u");
  EXPECT_EQ(plain->state().request, std::nullopt);
  EXPECT_EQ(plain->state().volumes, std::vector<sources::Device>{sources::Device::startup()});

  auto requested = f.window(WindowRequest{QUuid::createUuid(), -1, "/srv/data"});
  EXPECT_EQ(requested->state().browser.directory(), "/srv/data");
  EXPECT_EQ(requested->tabTitle(), "data");

  std::vector<WindowRequest> opened;
  QObject key;
  plain->setOpenWindow([&](const WindowRequest& r) { opened.push_back(r); });
  plain->openTab("/srv");  // not numbered yet: nothing opens
  EXPECT_TRUE(opened.empty());
  plain->attach(&key, nullptr, 4);
  QObject other;
  plain->newBrowserTab(&other);
  plain->newBrowserTab(nullptr);
  EXPECT_TRUE(opened.empty());
  plain->newBrowserTab(&key);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].parent, 4);
  EXPECT_EQ(opened[0].directory, "/home/u");
}

TEST(BrowserControllerTest, StandAloneWindowsTakeTheSearchFieldOnTheNextTurn) {
  Fixture f;
  f.folders.release();
  auto standalone = f.window(WindowRequest{QUuid::createUuid(), -1, "/home/u"});
  auto tab = f.window(WindowRequest{QUuid::createUuid(), 3, "/home/u"});
  standalone->windowShown();
  tab->windowShown();
  EXPECT_EQ(standalone->state().focus, Focus::results);
  ASSERT_TRUE(runUntil([&] { return standalone->state().focus == Focus::search; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(tab->state().focus, Focus::results);
}

TEST(BrowserControllerTest, InspectorPartFollowsSelectionAndReading) {
  Fixture f;
  auto window = f.window();
  EXPECT_EQ(window->inspectorPart(), InspectorPart::placeholder);  // first read of a folder
  window->setShowInspector(false);
  EXPECT_EQ(window->inspectorPart(), InspectorPart::none);
  window->setShowInspector(true);
  window->updateSearch("x");  // searching, nothing selected
  EXPECT_EQ(window->inspectorPart(), InspectorPart::none);
}

TEST(ColumnRequestTest, OnlyForAPartlyLoadedSearchInTheColumnModeWithAFocusedFile) {
  platform::SettingsStore settings("");
  RecordingSourceRegistry registry(settings);
  const sources::Device disk{"数据", sources::StorageKind::external, "/media/d"};
  auto hit = [&](const std::string& relative) {
    bindings::SearchHit h{};
    h.sourceId = "s1";
    h.relative = relative;
    return BrowserFile::hit(h, disk);
  };
  const auto session = std::make_shared<FakeSession>("");
  // A search of 10 hits with three loaded, in the column mode, focused on a
  // file of "docs".
  auto base = [&] {
    browser::Browser model(registry);
    model.scope = browser::Scope::all();
    model.setRows({hit("docs/a.txt"), hit("docs/b.txt"), hit("pics/c.jpg")});
    model.total = 10;
    WindowState s(model);
    s.mode = ResultMode::columns;
    s.session = session;
    s.selected = FileSelection(std::string("s1/docs/a.txt"));
    return s;
  };
  const ColumnRequest docs{session, disk, "docs", 500};
  EXPECT_EQ(base().columnRequest(), docs);

  struct Case {
    const char* what;
    std::function<void(WindowState&)> change;
    std::optional<ColumnRequest> expected;
  };
  const Case cases[] = {
      {"another file of the same folder",
       [](WindowState& s) { s.selected = FileSelection(std::string("s1/docs/b.txt")); }, docs},
      {"a file of another folder",
       [](WindowState& s) { s.selected = FileSelection(std::string("s1/pics/c.jpg")); },
       ColumnRequest{session, disk, "pics", 500}},
      {"a larger file column", [](WindowState& s) { s.columnLimit = 1000; },
       ColumnRequest{session, disk, "docs", 1000}},
      {"another mode", [](WindowState& s) { s.mode = ResultMode::list; }, std::nullopt},
      {"every hit loaded", [](WindowState& s) { s.browser.total = 3; }, std::nullopt},
      {"no session", [](WindowState& s) { s.session.reset(); }, std::nullopt},
      {"a folder shown",
       [](WindowState& s) { s.browser.scope = browser::Scope::directory("/media/d"); },
       std::nullopt},
      {"nothing focused", [](WindowState& s) { s.selected = FileSelection(); }, std::nullopt},
      {"a focus among no shown row",
       [](WindowState& s) { s.selected = FileSelection(std::string("s1/gone.txt")); },
       std::nullopt},
  };
  for (const Case& c : cases) {
    WindowState s = base();
    c.change(s);
    EXPECT_EQ(s.columnRequest(), c.expected) << c.what;
  }
  // Another session of the same search is another request.
  WindowState other = base();
  other.session = std::make_shared<FakeSession>("");
  EXPECT_NE(other.columnRequest(), docs);
}

TEST(DiskFolderReaderTest, ReadsOneLevelAsTheBrowserListsIt) {
  platform::testing::TempDir tmp;
  const std::string root = std::filesystem::canonical(tmp.path()).string();
  std::ofstream(root + "/a.txt") << "abc";
  std::ofstream(root + "/.hidden") << "x";
  std::filesystem::create_directory(root + "/sub");
  DiskFolderReader reader;
  platform::Cancellation cancel;
  for (bool showHidden : {false, true}) {
    auto rows = reader.read(root, sources::Device::startup(), showHidden, cancel);
    ASSERT_TRUE(rows.has_value());
    std::map<std::string, BrowserFile> byName;
    for (const auto& row : *rows) byName.emplace(row.name, row);
    EXPECT_EQ(byName.size(), showHidden ? 3u : 2u);
    EXPECT_EQ(byName.count(".hidden"), showHidden ? 1u : 0u);
    ASSERT_EQ(byName.count("a.txt"), 1u);
    EXPECT_EQ(byName.at("a.txt").bytes, 3u);
    EXPECT_EQ(byName.at("a.txt").folder, root);
    EXPECT_TRUE(byName.at("sub").isDirectory);
  }
  // A folder that cannot be opened is the listing's code 256.
  auto missing = reader.read(root + "/missing", sources::Device::startup(), false, cancel);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), platform::foundationError(platform::FileError::fileReadUnknown));
}

TEST(BrowserControllerTest, TheColumnTaskRunsWithTheCurrentRequestOnlyWhenItChanges) {
  Fixture f;
  f.folders.release();
  auto window = f.window();
  window->windowShown();
  ASSERT_TRUE(runUntil([&] { return window->columnQueries().size() == 1; }));
  EXPECT_EQ(window->columnQueries()[0], std::nullopt) << "the task also runs without a request";

  // A search in the column mode whose one hit is not shown: no focused file,
  // so the request stays absent and the task is not started again.
  window->setMode(ResultMode::columns);
  window->updateSearch("quick");
  ASSERT_TRUE(runUntil([&] { return !window->state().searching && window->state().session; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(window->state().columnRequest(), std::nullopt);
  EXPECT_EQ(window->columnQueries().size(), 1u);
}

TEST(BrowserControllerTest, AnsweredTrashPromptsRunOrDropTheirEdits) {
  Fixture f;
  auto window = f.window();
  std::vector<FileEdit> edits = {
      FileEdit::Move{FileItem(QUrl::fromLocalFile("/a"), 1), QUrl::fromLocalFile("/b")},
      FileEdit::Trash{FileItem(QUrl::fromLocalFile("/c"), 2)}};
  window->askTrash(edits, true, false);
  ASSERT_TRUE(window->state().trashPrompt);
  window->answerTrash(false);
  EXPECT_FALSE(window->state().trashPrompt);
  EXPECT_TRUE(f.commands.submissions.empty());
  window->askTrash(edits, true, false);
  window->answerTrash(true);
  ASSERT_EQ(f.commands.submissions.size(), 1u);
  EXPECT_EQ(f.commands.submissions[0].edits, edits);  // every edit, not only the trash ones
  EXPECT_TRUE(f.commands.submissions[0].undoing);
  EXPECT_FALSE(f.commands.submissions[0].redoing);
}

}  // namespace
}  // namespace pw::window
