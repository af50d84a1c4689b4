// The window's folder side on real temporary folders: the folder task (first
// rows early, watching, re-reads by name, failures), the display filter, the
// volume scan of a confined window, navigation and history, the go-to-folder
// sheet, breadcrumbs and per-folder layout memory.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "browser/file_table.h"
#include "platform/paths.h"
#include "platform/runtime/worker_queue.h"
#include "test_support.h"
#include "window/browser_controller.h"
#include "window_fixtures.h"

namespace pw::window {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::runUntil;
using platform::testing::TempDir;

// The disk reader, counting its reads and keeping the change lists they got,
// and the event streams of the watchers it made.
class RecordingDisk final : public FolderReader {
 public:
  // Passes straight through without being recorded, so the counts the tests take from reads and
  // completed cover readListing alone.
  platform::Result<std::vector<BrowserFile>> read(const std::string& folder,
                                                  const sources::Device& device, bool hidden,
                                                  const platform::Cancellation& cancel) override {
    return disk.read(folder, device, hidden, cancel);
  }
  // Notes the change list on entry, before the gate, so a test can see that a read has begun while
  // it is still held back. An empty list stands for a read of the whole folder. A read that
  // arrives already cancelled passes the gate without waiting.
  platform::Result<browser::DirectorySnapshot> readListing(
      const browser::DirectoryRequest& request, const browser::DirectorySnapshot* previous,
      const std::vector<std::string>& changes, const browser::FirstBatch& firstBatch,
      const platform::Cancellation& cancel) override {
    {
      std::unique_lock lock(mutex);
      reads.push_back(changes);
      // Waiting releases the mutex, so hold() and readsCopy() can be called while a read is
      // stopped here. The enclosing block also drops the lock before the disk is touched, so a
      // slow listing never blocks them.
      gate.wait(lock, [&] { return !held || cancel.isCancelled(); });
    }
    auto read = disk.readListing(request, previous, changes, firstBatch, cancel);
    // Counted only after the disk reader has returned, outside the mutex, which is why the counter
    // is atomic. A read shows up in reads first and in completed later.
    ++completed;
    return read;
  }
  // Keeps a handle to each watcher's event stream next to the watcher handed to the window, so a
  // test can still ask the stream whether it has ended after the window let go of the watcher. A
  // null watcher leaves no entry.
  std::unique_ptr<browser::DirectoryWatcher> watch(
      const browser::DirectoryRequest& request) override {
    auto watcher = FolderReader::watch(request);
    if (watcher) streams.push_back(watcher->events());
    return watcher;
  }
  std::vector<std::vector<std::string>> readsCopy() {
    std::lock_guard lock(mutex);
    return reads;
  }
  // Reads wait while held.
  void hold(bool on) {
    // The flag changes under the mutex the gate waits with. Without it a reader could test the old
    // value, miss the notification and sleep on.
    std::lock_guard lock(mutex);
    held = on;
    gate.notify_all();
  }
  DiskFolderReader disk;
  std::mutex mutex;  // guards reads and held
  std::condition_variable gate;
  bool held = false;
  std::atomic<int> completed = 0;
  std::vector<std::vector<std::string>> reads;
  std::vector<platform::SignalStream> streams;  // main thread
};

// Builds a device from its root, name and kind and leaves the three optional fields empty. A test
// that needs a source id sets it on the returned value.
sources::Device volume(const std::string& root, const std::string& name,
                       sources::StorageKind kind = sources::StorageKind::external) {
  return {name, kind, root, std::nullopt, std::nullopt, std::nullopt};
}

// Holds everything a window needs and tears it down in a fixed order. Windows go first because
// they hold references to the services, then the worker queue, and then the event loop runs a few
// rounds so that work already posted to this thread finishes while the disk, clock and settings
// still exist.
struct Fixture : testing::RecordedServices {
  Fixture() { platform::testing::coreApplication(); }
  ~Fixture() {
    windows.clear();
    queue.reset();
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
  }
  // A shown window at `folder` (search scope when empty), confined to
  // `roots` when given, with a fixed volume list when given.
  BrowserController& window(const std::string& folder, std::vector<std::string> roots = {},
                            std::optional<std::vector<sources::Device>> fixed = {}) {
    // An empty folder string picks the computer-wide search scope; any other text becomes a
    // directory scope.
    return window(folder.empty() ? browser::Scope::mac() : browser::Scope::directory(folder),
                  std::move(roots), std::move(fixed));
  }
  BrowserController& window(browser::Scope scope, std::vector<std::string> roots = {},
                            std::optional<std::vector<sources::Device>> fixed = {}) {
    browser::Browser model(registry);
    model.navigationRoots = std::move(roots);
    model.scope = std::move(scope);
    WindowServices services{registry, search, commands, connections, disk,
                            settings, clock,  *queue,   nullptr};
    // Each window is held by its own pointer, so the reference returned here stays valid when a
    // test opens a second window and the vector grows. Without a fixed volume list the window gets
    // the startup device alone, which keeps the volumes mounted on the test machine out of the
    // results.
    windows.push_back(std::make_unique<BrowserController>(
        services, model, std::nullopt,
        fixed ? fixed : std::optional(std::vector<sources::Device>{sources::Device::startup()})));
    windows.back()->windowShown();
    return *windows.back();
  }
  // Needs a listing as well as an idle reader. A folder whose read failed has reading false and a
  // null snapshot, so it never counts as settled; tests of failures wait on directoryError
  // instead.
  static bool settled(BrowserController& w) {
    return !w.state().reading && w.state().snapshot != nullptr;
  }
  RecordingDisk disk;
  std::unique_ptr<platform::WorkerQueue> queue = std::make_unique<platform::WorkerQueue>(2);
  std::vector<std::unique_ptr<BrowserController>> windows;
};

void touchFile(const std::string& path) { std::ofstream(path) << "x"; }

std::vector<std::string> names(const std::vector<BrowserFile>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.name);
  return out;
}

// The two sizes lie on either side of a first batch of 512 rows. With 600 files the window shows
// 512 rows in read order and then all 600 sorted; with 400 the first batch never fills, so the
// sorted listing is the only one shown.
TEST(FolderTaskTest, ALargeFolderShowsItsFirstRowsInReadOrderThenTheSortedListing) {
  struct Case {
    size_t entries;
    bool firstBatchShown;
  };
  for (const Case& c : {Case{600, true}, Case{400, false}}) {
    TempDir dir;
    for (size_t i = 0; i < c.entries; ++i) touchFile(dir / ("f" + std::to_string(i) + ".txt"));
    // The enumeration order, as the listing reads it, independently of the window.
    auto unsorted = browser::readDirectory({dir.path(), sources::Device::startup(), false, 0},
                                           nullptr, {}, nullptr, platform::Cancellation());
    ASSERT_TRUE(unsorted);
    std::vector<std::string> readOrder = names(unsorted->entries);

    Fixture f;
    std::vector<std::vector<std::string>> shown;  // every distinct row list, in order
    auto& w = f.window(dir.path());
    // Empty lists are skipped and a list equal to the last one is not added again, so shown counts
    // different screens of rows rather than signals. The changed signal may fire for state that
    // leaves the rows alone.
    QObject::connect(&w, &BrowserController::changed, [&] {
      auto now = names(w.state().browser.directoryRows());
      if (!now.empty() && (shown.empty() || shown.back() != now)) shown.push_back(now);
    });
    ASSERT_TRUE(runUntil([&] { return Fixture::settled(w); })) << c.entries;
    ASSERT_FALSE(shown.empty());
    std::vector<std::string> sorted = readOrder;
    // Sorts with the browser's own name comparison, since a plain byte order would put f10 and f2,
    // or upper and lower case, by different rules.
    std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
      return browser::compareNames(a, b) < 0;
    });
    EXPECT_EQ(shown.back(), sorted) << c.entries;
    if (c.firstBatchShown) {
      ASSERT_EQ(shown.size(), 2u) << c.entries;
      EXPECT_EQ(shown.front(),
                std::vector<std::string>(readOrder.begin(), readOrder.begin() + 512));
    } else {
      EXPECT_EQ(shown.size(), 1u) << c.entries;
    }
  }
}

TEST(FolderTaskTest, TheDisplayFilterKeepsWhatEveryWordMatches) {
  TempDir dir;
  // report.pdf and REPORT.pdf must be two files, so the temporary folder has to be on a
  // case-sensitive file system.
  for (const char* name : {"report.pdf", "REPORT.pdf", "report.txt", "report.doc", "notes.txt",
                           "Résumé report.TXT", "archive.pdf"}) {
    touchFile(dir / name);
  }
  struct Case {
    std::string filter;
    std::vector<std::string> kept;  // sorted by name
  };
  // Words are separated by spaces and all of them must match, while the commas after ext: list
  // alternatives. In the first case archive.pdf and notes.txt fail on "report" and report.doc
  // fails on its extension. Case and accents are ignored, so "resume" finds "Résumé". A bare
  // "ext:" keeps nothing, a filter of spaces keeps everything, and the empty item in "ext:,doc" is
  // passed over.
  const Case cases[] = {
      {"ext:pdf,txt report", {"report.pdf", "REPORT.pdf", "report.txt", "Résumé report.TXT"}},
      {"ext:", {}},
      {"   ",
       {"archive.pdf", "notes.txt", "report.doc", "report.pdf", "REPORT.pdf", "report.txt",
        "Résumé report.TXT"}},
      {"resume", {"Résumé report.TXT"}},
      {"ext:,doc", {"report.doc"}},
  };
  Fixture f;
  auto& w = f.window(dir.path());
  ASSERT_TRUE(runUntil([&] { return Fixture::settled(w); }));
  size_t readsBefore = f.disk.readsCopy().size();
  for (const Case& c : cases) {
    w.filterFolder(c.filter);
    // Both lists are sorted the same way because only the set of rows matters here. Comparing the
    // query too makes sure the rows belong to this filter and are not left over from the previous
    // case.
    ASSERT_TRUE(runUntil([&] {
      auto shown = names(w.state().browser.directoryRows());
      std::sort(shown.begin(), shown.end());
      auto want = c.kept;
      std::sort(want.begin(), want.end());
      return shown == want && w.directoryFilter()->query == c.filter;
    })) << c.filter;
  }
  // Filtering works on the listing in memory: the folder is not read again.
  EXPECT_EQ(f.disk.readsCopy().size(), readsBefore);
}

// Drives the merge pause with the fixture's manual clock: 79 ms must not start a read, and the
// 80th must. A local folder is then re-read by the changed name alone, a network folder as a
// whole.
TEST(FolderTaskTest, ACreatedFileIsReadAgainAfterTheMergePauseAndSelectedWhenPending) {
  struct Case {
    sources::StorageKind kind;
    std::vector<std::string> changes;  // what the re-read is given
    bool cached;                       // the listing joins the recent listings
  };
  const Case cases[] = {
      {sources::StorageKind::external, {"new.txt"}, true},  // local: by name
      {sources::StorageKind::network, {}, false},           // network: whole
  };
  for (const Case& c : cases) {
    TempDir dir;
    touchFile(dir / "a.txt");
    Fixture f;
    auto& w = f.window(dir.path(), {}, std::vector{volume(dir.path(), "V", c.kind)});
    // Waiting for zero timers as well as a settled listing gives a clean start, so the single
    // timer seen after the file is created can only be the merge pause.
    ASSERT_TRUE(runUntil([&] { return Fixture::settled(w) && f.clock.pendingTimers() == 0; }));
    ASSERT_EQ(f.disk.readsCopy().size(), 1u);
    EXPECT_EQ(w.state().recentDirectories.size(), c.cached ? 1u : 0u);

    // Asked for before the file exists, so the name has to stay pending until a listing contains
    // it. The name is given alone, while the selection it turns into is the full path.
    w.selectWhenListed({"new.txt"});
    touchFile(dir / "new.txt");
    // The watcher's event starts the merge pause on the window's clock.
    ASSERT_TRUE(runUntil([&] { return f.clock.pendingTimers() == 1; }));
    f.clock.advance(79ms);
    // Turns the event loop so that a read started too early would have the chance to show up
    // before the count is checked.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(f.disk.readsCopy().size(), 1u) << "read before the pause ended";
    f.clock.advance(1ms);
    ASSERT_TRUE(runUntil([&] { return f.disk.readsCopy().size() >= 2; }));
    EXPECT_EQ(f.disk.readsCopy()[1], c.changes);
    std::string added = dir / "new.txt";
    ASSERT_TRUE(runUntil([&] { return w.state().selected.primary == added; }));
    EXPECT_EQ(names(w.state().browser.directoryRows()),
              (std::vector<std::string>{"a.txt", "new.txt"}));
    EXPECT_TRUE(w.state().pendingSelection.empty());
  }
}

// A change the watcher reports after its window is gone wakes a task that
// was cancelled with the window: it must end without touching the window.
TEST(FolderTaskTest, AChangeSeenAfterTheWindowClosedEndsItsTaskQuietly) {
  TempDir dir;
  touchFile(dir / "a.txt");
  Fixture f;
  auto& w = f.window(dir.path(), {}, std::vector{volume(dir.path(), "V")});
  ASSERT_TRUE(runUntil([&] { return Fixture::settled(w) && f.clock.pendingTimers() == 0; }));
  touchFile(dir / "new.txt");
  // Let the change reach the watcher before the window goes, unread.
  std::this_thread::sleep_for(50ms);
  // Only the window goes; the clock, disk and queue stay alive, so the event rounds that follow
  // let the woken task run and the checks can see whether it started a timer or a read.
  f.windows.clear();
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(f.clock.pendingTimers(), 0u) << "the merge pause started for a closed window";
  EXPECT_EQ(f.disk.readsCopy().size(), 1u);
}

// A rename removes one name and adds another, and the window answers it with an empty change list,
// meaning a full read, even though the folder is local.
TEST(FolderTaskTest, ARenameIsReadAgainWhole) {
  TempDir dir;
  touchFile(dir / "a.txt");
  touchFile(dir / "b.txt");
  Fixture f;
  auto& w = f.window(dir.path());
  ASSERT_TRUE(runUntil([&] { return Fixture::settled(w) && f.clock.pendingTimers() == 0; }));
  fs::rename(dir / "a.txt", dir / "c.txt");
  ASSERT_TRUE(runUntil([&] { return f.clock.pendingTimers() == 1; }));
  f.clock.advance(80ms);
  ASSERT_TRUE(runUntil([&] {
    return names(w.state().browser.directoryRows()) == std::vector<std::string>{"b.txt", "c.txt"};
  }));
  EXPECT_EQ(f.disk.readsCopy().back(), std::vector<std::string>{});  // a full re-read
}

// Takes one signal from the stream and reports it through out, which must outlive the task. The
// stream is passed by value so that the coroutine keeps its own handle after spawn returns. out
// stays empty until next() yields a value; true is an event, false the end of the stream.
platform::Task<void> nextSignal(platform::SignalStream stream, std::optional<bool>* out) {
  auto got = co_await stream.next();
  *out = got ? std::optional(*got) : std::nullopt;
}

// A folder that vanishes must leave nothing of itself behind: its rows, its snapshot and its entry
// among the recent listings all go, and the error text takes their place.
TEST(FolderTaskTest, DeletingTheShownFolderShowsItsErrorAndStopsWatching) {
  TempDir parent;
  std::string folder = parent / "shown";
  fs::create_directory(folder);
  touchFile(folder + "/a.txt");
  Fixture f;
  auto& w = f.window(folder);
  ASSERT_TRUE(runUntil([&] { return Fixture::settled(w) && f.clock.pendingTimers() == 0; }));
  // Checked before the deletion so that the empty list further down proves a removal and not a
  // listing that was never remembered.
  ASSERT_EQ(w.state().recentDirectories.size(), 1u);
  ASSERT_EQ(f.disk.streams.size(), 1u);

  fs::remove_all(folder);
  ASSERT_TRUE(runUntil([&] { return f.clock.pendingTimers() == 1; }));
  f.clock.advance(80ms);
  // The snapshot is cleared on failure, so settled() would never turn true here; the error itself
  // is the sign that the re-read ended.
  ASSERT_TRUE(runUntil([&] { return w.state().directoryError.has_value(); }));
  EXPECT_EQ(*w.state().directoryError,
            platform::foundationDescription(platform::FileError::fileReadUnknown));
  EXPECT_TRUE(w.state().browser.directoryRows().empty());
  EXPECT_FALSE(w.state().reading);
  EXPECT_EQ(w.state().snapshot, nullptr);
  EXPECT_TRUE(w.state().recentDirectories.empty());
  // The watcher's stream has finished: nothing follows the folder any more.
  std::optional<bool> signal;
  platform::spawn(nextSignal(f.disk.streams.front(), &signal));
  ASSERT_TRUE(runUntil([&] { return signal.has_value(); }));
  EXPECT_FALSE(*signal);
}

// Visits a, b, c and d in turn. The recent listings run from newest to oldest and hold three, so
// d, c and b remain and a has been dropped.
TEST(FolderTaskTest, RecentListingsShowAtOnceAndHoldThreeFolders) {
  TempDir root;
  std::vector<std::string> folders;
  for (const char* name : {"a", "b", "c", "d"}) {
    folders.push_back(root / name);
    fs::create_directory(folders.back());
    touchFile(folders.back() + "/" + name + ".txt");
  }
  Fixture f;
  auto& w = f.window(folders[0]);
  ASSERT_TRUE(runUntil([&] { return Fixture::settled(w); }));
  for (size_t i = 1; i < folders.size(); ++i) {
    w.go(folders[i]);
    ASSERT_TRUE(runUntil([&] { return Fixture::settled(w); }));
  }
  std::vector<std::string> cached;
  for (const auto& listing : w.state().recentDirectories) cached.push_back(listing->request.url);
  EXPECT_EQ(cached, (std::vector<std::string>{folders[3], folders[2], folders[1]}));

  // Back to b: its cached rows are on screen while its read is held.
  auto remembered = w.state().recentDirectories[2];
  // Taken before the visit because readListing records a read on entry. One more entry while the
  // gate is closed shows that the read has started but has delivered nothing, so the rows on
  // screen must come from the remembered listing.
  size_t reads = f.disk.readsCopy().size();
  f.disk.hold(true);
  w.go(folders[1]);
  ASSERT_TRUE(runUntil([&] {
    return names(w.state().browser.directoryRows()) == std::vector<std::string>{"b.txt"} &&
           f.disk.readsCopy().size() == reads + 1;
  }));
  f.disk.hold(false);
  // completed counts from the start of the fixture, so the target is every earlier read plus the
  // one just let through.
  ASSERT_TRUE(runUntil([&] { return f.disk.completed == int(reads) + 1; }));
  // The read has returned on its worker, but its result still has to reach the window through the
  // event loop.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(w.state().snapshot->id, remembered->id);  // the read found it unchanged
  EXPECT_EQ(w.state().recentDirectories.front()->id, remembered->id);
}

// The first letter leaves the folder and puts it on the past list. Further letters change the
// query in place, so "r", "re" and "rep" together cost one step back.
TEST(NavigationTest, TypingInAFolderSearchesTheComputerWithOneHistoryEntry) {
  TempDir dir;
  Fixture f;
  auto& w = f.window(dir.path());
  ASSERT_TRUE(runUntil([&] { return Fixture::settled(w); }));
  w.updateSearch("r");
  EXPECT_TRUE(w.state().browser.scope.is<browser::Scope::Mac>());
  EXPECT_EQ(w.state().browser.query, "r");
  EXPECT_EQ(w.state().focus, Focus::search);
  ASSERT_EQ(w.state().browser.past.size(), 1u);
  EXPECT_EQ(w.state().browser.past.back().scope, browser::Scope::directory(dir.path()));
  w.updateSearch("re");
  w.updateSearch("rep");
  EXPECT_EQ(w.state().browser.past.size(), 1u);
  EXPECT_EQ(w.state().browser.query, "rep");

  // Escape returns to the folder; the search becomes the forward entry.
  w.endSearch();
  EXPECT_EQ(w.state().browser.directory(), dir.path());
  EXPECT_TRUE(w.state().browser.past.empty());
  ASSERT_EQ(w.state().browser.future.size(), 1u);
  EXPECT_EQ(w.state().focus, Focus::results);
}

TEST(NavigationTest, BackWithoutHistoryAndUpAtTheRootChangeNothing) {
  Fixture f;
  auto& w = f.window("/");
  // Waits for the read to end rather than for settled(), so the test does not depend on whether
  // "/" can be listed.
  ASSERT_TRUE(runUntil([&] { return !w.state().reading; }));
  auto revision = w.state().refreshRevision;
  // A selection is made first because navigation replaces it. Finding it unchanged, along with the
  // revision, shows that neither call did anything.
  w.select("/tmp");
  w.travel(true);
  w.goUp();
  EXPECT_EQ(w.state().browser.directory(), "/");
  EXPECT_EQ(w.state().refreshRevision, revision);
  EXPECT_EQ(w.state().selected.primary, "/tmp");
  EXPECT_TRUE(w.state().browser.past.empty());
}

TEST(NavigationTest, UpSelectsTheFolderLeftAndBackReturnsWithItsSelection) {
  TempDir dir;
  std::string inner = dir / "inner";
  fs::create_directory(inner);
  touchFile(inner + "/x.txt");
  Fixture f;
  auto& w = f.window(inner);
  ASSERT_TRUE(runUntil([&] { return Fixture::settled(w); }));
  w.select(inner + "/x.txt");
  // The checks follow without running the event loop: scope and selection change inside the call,
  // before the parent folder has been listed.
  w.goUp();
  EXPECT_EQ(w.state().browser.directory(), dir.path());
  EXPECT_EQ(w.state().selected.primary, inner);
  // true travels back. The history entry carries the selection made before leaving, so x.txt is
  // selected again and not merely its folder.
  w.travel(true);
  EXPECT_EQ(w.state().browser.directory(), inner);
  EXPECT_EQ(w.state().selected.primary, inner + "/x.txt");
  EXPECT_FALSE(w.state().quickLook);
  EXPECT_EQ(w.state().activeColumn, ResultColumn::files);
}

// Within a share the parent is found by cutting the relative path: "a/b" becomes "a", and above
// "a" comes the device scope itself. The folder just left is selected by the source id followed by
// its path in the share, not by a local path.
TEST(NavigationTest, UpInANasFolderGoesToItsParentThenTheShare) {
  QUuid id = QUuid::createUuid();
  sources::Device share = volume("/", "NAS", sources::StorageKind::network);
  share.sourceID = id;
  Fixture f;
  auto& w = f.window(browser::Scope::remote(share, "a/b"));
  w.goUp();
  EXPECT_EQ(w.state().browser.scope, browser::Scope::remote(share, "a"));
  EXPECT_EQ(w.state().selected.primary, sources::idText(id) + "/a/b");
  w.goUp();
  EXPECT_EQ(w.state().browser.scope, browser::Scope::device(share));
  EXPECT_EQ(w.state().selected.primary, sources::idText(id) + "/a");
}

TEST(GoToFolderTest, TypedPathsResolveAgainstTheShownFolder) {
  std::string home = platform::homeDirectory();
  // getpwuid returns null when the user has no entry, which would make the case built from its
  // name and folder impossible.
  passwd* me = getpwuid(getuid());
  ASSERT_NE(me, nullptr);
  struct Case {
    std::string typed, base, opened;
  };
  // Plain "~" means the home folder and "~name" that user's folder, but an unknown user name is
  // taken as an ordinary relative name. Dots and doubled or trailing slashes are removed, and ".."
  // at "/" stays there. The bases need not exist, so the result comes from the text. The cases
  // copy the passwd strings before any lookup in resolveFolderInput, since another passwd call may
  // overwrite that record.
  const Case cases[] = {
      {"../x", "/a/b", "/a/x"},
      {"x", "/a/b", "/a/b/x"},
      {"~/x", "/a/b", home + "/x"},
      {"~", "/a/b", home},
      {std::string("~") + me->pw_name + "/y", "/a", std::string(me->pw_dir) + "/y"},
      {"~no-such-user-here/z", "/a", "/a/~no-such-user-here/z"},
      {"/etc/./ssl/../", "/a/b", "/etc"},
      {"../../../..", "/a/b", "/"},
      {"c//d/", "/", "/c/d"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolveFolderInput(c.typed, c.base), c.opened) << c.typed << " from " << c.base;
  }
}

// One window goes through the sheet's outcomes in turn, each starting from the folder the previous
// step left open. "../x" typed in a/b gives a/x.
TEST(GoToFolderTest, TheSheetOpensTheTypedFolderOrClosesWithoutChange) {
  TempDir root;
  fs::create_directories(root / "a/b");
  fs::create_directories(root / "a/x");
  fs::create_directories(root / "outside");
  Fixture f;
  auto& w = f.window(root / "a/b");
  w.showPathDialog();
  EXPECT_TRUE(w.state().enteringPath);
  EXPECT_EQ(w.state().pathInput, root / "a/b");
  w.setPathInput("../x");
  w.goToPath();
  EXPECT_FALSE(w.state().enteringPath);
  EXPECT_EQ(w.state().browser.directory(), root / "a/x");

  w.showPathDialog();
  w.setPathInput(root / "outside");
  w.goToPath();
  EXPECT_EQ(w.state().browser.directory(), root / "outside");  // absolute: the base is ignored

  // "取消" closes and keeps the text; an empty field opens nothing.
  w.showPathDialog();
  w.setPathInput("elsewhere");
  w.cancelPathDialog();
  EXPECT_FALSE(w.state().enteringPath);
  EXPECT_EQ(w.state().pathInput, "elsewhere");
  w.showPathDialog();
  w.setPathInput("");
  w.goToPath();
  // An empty field also keeps the sheet open, unlike cancelling or a path that was accepted.
  EXPECT_TRUE(w.state().enteringPath);
  EXPECT_EQ(w.state().browser.directory(), root / "outside");

  // While searching the base is the home folder.
  auto& searching = f.window("");
  // Opened beside the first window, with search as its scope, so there is no shown folder to offer
  // as a base.
  searching.showPathDialog();
  EXPECT_EQ(searching.state().pathInput, browser::Browser::home());
}

TEST(GoToFolderTest, AConfinedWindowRefusesFoldersOutsideItsRoots) {
  TempDir root;
  fs::create_directories(root / "a/inner");
  fs::create_directories(root / "b");
  Fixture f;
  auto& w = f.window(root / "a", {root / "a"});
  auto revision = w.state().refreshRevision;
  w.showPathDialog();
  w.setPathInput("../b");
  // "../b" resolves to a folder beside the only root. The sheet closes as usual, but folder,
  // revision and history stay as they were, so a refusal leaves no trace to go back to.
  w.goToPath();
  EXPECT_FALSE(w.state().enteringPath);
  EXPECT_EQ(w.state().browser.directory(), root / "a");
  EXPECT_EQ(w.state().refreshRevision, revision);
  EXPECT_TRUE(w.state().browser.past.empty());
  w.showPathDialog();
  w.setPathInput("inner");
  // The same window still accepts a folder below its root, which shows that a root covers
  // everything under it.
  w.goToPath();
  EXPECT_EQ(w.state().browser.directory(), root / "a/inner");
}

// The volume list passed in is fixed, so each case compares the roots before and after one scan.
// In the second case a window open to "/" keeps it and gains the root of A behind it.
TEST(VolumeScanTest, AConfinedWindowIsNeverWidenedByTheVolumeList) {
  TempDir root;
  fs::create_directories(root / "a");
  fs::create_directories(root / "b");
  struct Case {
    std::vector<std::string> roots;
    std::vector<sources::Device> volumes;
    std::vector<std::string> after;
  };
  const Case cases[] = {
      // "/" is always listed; it never becomes a root of its own.
      {{root / "a"}, {sources::Device::startup(), volume(root / "a", "A")}, {root / "a"}},
      // A root that was "/" stays.
      {{"/"}, {sources::Device::startup(), volume(root / "a", "A")}, {"/", root / "a"}},
      // Only "/" listed: the roots the window had stay.
      {{root / "a"}, {sources::Device::startup()}, {root / "a"}},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto& w = f.window(root / "a", c.roots, c.volumes);
    // An entry in the registry's updates marks the end of the scan; before that the window may
    // still hold the roots it was opened with.
    ASSERT_TRUE(runUntil([&] { return !f.registry.volumeUpdates.empty(); }));
    EXPECT_EQ(w.state().browser.navigationRoots, c.after);
    EXPECT_EQ(w.state().volumes, c.volumes);
    EXPECT_EQ(f.registry.volumeUpdates.back(), c.volumes);
    bool rootPermitted = c.after.front() == "/";
    // A probe for what the new roots allow. The scope is checked directly after the call, with no
    // listing awaited, and /home is reached only when "/" is a root.
    w.go("/home");
    EXPECT_EQ(w.state().browser.directory() == "/home", rootPermitted);
  }
}

TEST(VolumeScanTest, AVolumeScanLeavesAFolderNoLongerPermitted) {
  TempDir root;
  fs::create_directories(root / "a");
  fs::create_directories(root / "b");
  // The window was confined to b, which is not among the volumes any more;
  // a is. The home folder is outside a too, so the window stays.
  Fixture f;
  auto& w = f.window(root / "b", {root / "b"}, std::vector{volume(root / "a", "A")});
  ASSERT_TRUE(runUntil([&] { return !f.registry.volumeUpdates.empty(); }));
  // The scan replaces the old roots and does not add to them: b is not a listed volume, so [b]
  // becomes [a] and b loses its permission even though the window was opened there.
  EXPECT_EQ(w.state().browser.navigationRoots, std::vector<std::string>{root / "a"});
  EXPECT_FALSE(w.state().browser.permits(root / "b"));
}

TEST(BreadcrumbTest, ComponentsRunFromTheRootWithChevronsAndTheCurrentLast) {
  TempDir root;
  fs::create_directories(root / "r/child/current");
  struct Case {
    std::string shown;
    std::vector<std::string> roots;
    std::vector<sources::Device> volumes;
    std::vector<Crumb> crumbs;
  };
  std::string r = root / "r";
  // Each crumb holds a path, a title, an icon, whether a chevron precedes it and whether it is the
  // current folder. A confined window starts at its root r, an open one at "/". Only "/" has an
  // icon, and its title is "计算机" when the startup device is listed and "/" otherwise. The first
  // crumb has no chevron, and a lone crumb is both first and current.
  const Case cases[] = {
      {r + "/child/current",
       {r},
       {sources::Device::startup()},
       {{r, "r", std::nullopt, false, false},
        {r + "/child", "child", std::nullopt, true, false},
        {r + "/child/current", "current", std::nullopt, true, true}}},
      {"/", {}, {sources::Device::startup()}, {{"/", "计算机", "internaldrive", false, true}}},
      {"/", {}, {volume("/media/x", "X")}, {{"/", "/", "internaldrive", false, true}}},
      {r, {r}, {sources::Device::startup()}, {{r, "r", std::nullopt, false, true}}},
      {"/usr/local",
       {},
       {sources::Device::startup()},
       {{"/", "计算机", "internaldrive", false, false},
        {"/usr", "usr", std::nullopt, true, false},
        {"/usr/local", "local", std::nullopt, true, true}}},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto& w = f.window(c.shown, c.roots, c.volumes);
    ASSERT_TRUE(runUntil([&] { return !f.registry.volumeUpdates.empty(); }));
    EXPECT_EQ(w.breadcrumbs(), c.crumbs) << c.shown;
  }
  Fixture f;
  // A search shows no folder, so there is no path to break up.
  EXPECT_TRUE(f.window("").breadcrumbs().empty());
}

TEST(FolderLayoutTest, TheRememberedPathsStopAtTwoHundred) {
  platform::SettingsStore store("");
  FolderLayout layout;
  // Saves /f0 to /f200, which is 201 folders and one more than the list holds. The newest goes to
  // the front, so /f0 falls off the end.
  for (int i = 0; i <= 200; ++i) ASSERT_TRUE(layout.save(store, "/f" + std::to_string(i)));
  auto paths = store.stringList("layoutPaths");
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->size(), 200u);
  EXPECT_EQ(paths->front(), "/f200");
  EXPECT_EQ(paths->back(), "/f1");
  // The stored document goes together with its path; otherwise layouts that no list mentions would
  // pile up in the settings.
  EXPECT_FALSE(store.bytes("layout:/f0"));
  EXPECT_TRUE(store.bytes("layout:/f1"));
  // Saving a listed folder again moves it to the front, once.
  ASSERT_TRUE(layout.save(store, "/f5"));
  paths = store.stringList("layoutPaths");
  // /f5 was already listed, so saving it moves the entry and pushes no other folder out.
  EXPECT_EQ(paths->size(), 200u);
  EXPECT_EQ(paths->front(), "/f5");
  EXPECT_EQ(std::count(paths->begin(), paths->end(), "/f5"), 1);
}

// Decoding accepts a whole document or nothing. The unknown key "extra" is ignored, and whole
// numbers such as 80 pass where the size is a floating-point value.
TEST(FolderLayoutTest, StoredDocumentsReadOnlyWithAllSevenKeysOfTheirTypes) {
  const std::string full =
      R"({"mode":3,"rowHeight":24.5,"iconSize":80,"visible":["name","size"],"sort":"size",)"
      R"("reverse":true,"grouping":"类型","extra":1})";
  auto bytes = [](const std::string& text) { return platform::Bytes(text.begin(), text.end()); };
  auto read = FolderLayout::decode(bytes(full));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (FolderLayout{3, 24.5, 80, {"name", "size"}, "size", true, "类型"}));
  // In order: grouping missing, reverse given as text, mode with a fraction, text that is not
  // JSON, and JSON that is not an object.
  for (const std::string& broken :
       {std::string(R"({"mode":3,"rowHeight":24,"iconSize":80,"visible":[],"sort":"name",)"
                    R"("reverse":false})"),
        std::string(R"({"mode":3,"rowHeight":24,"iconSize":80,"visible":[],"sort":"name",)"
                    R"("reverse":"yes","grouping":"不分组"})"),
        std::string(R"({"mode":2.5,"rowHeight":24,"iconSize":80,"visible":[],"sort":"name",)"
                    R"("reverse":false,"grouping":"不分组"})"),
        std::string("{not json"), std::string("[]")}) {
    EXPECT_FALSE(FolderLayout::decode(bytes(broken))) << broken;
  }
  // What we store is an object of exactly the seven keys.
  auto stored = nlohmann::json::parse(read->encode());
  // Both sides are compared as parsed JSON, so key order does not matter and 80 equals 80.0.
  // "extra" from the input must not come back.
  EXPECT_EQ(stored, nlohmann::json::parse(R"({"mode":3,"rowHeight":24.5,"iconSize":80.0,)"
                                          R"("visible":["name","size"],"sort":"size",)"
                                          R"("reverse":true,"grouping":"类型"})"));
}

TEST(FolderLayoutTest, RestoringFallsBackForValuesThatNameNothing) {
  TempDir dir;
  struct Case {
    std::string document;
    ResultMode mode;
    std::vector<browser::SortDescriptor> order;
    std::string grouping;
    std::vector<std::string> visible;  // captured afterwards
  };
  // Unknown values fall back one by one and do not void the document: mode 7 becomes the list,
  // "nosuch" sorts by name, an unknown grouping becomes "不分组" and "bogus" is dropped from the
  // columns. "name" is put first when missing. The flag in the sort descriptor is the opposite of
  // the stored reverse, so "size" with reverse false gives bytes with true.
  const Case cases[] = {
      {R"({"mode":7,"rowHeight":30,"iconSize":70,"visible":["name","kind"],"sort":"nosuch",)"
       R"("reverse":true,"grouping":"none of them"})",
       ResultMode::list,
       {{browser::RowField::name, false}},
       "不分组",
       {"name", "kind"}},
      {R"({"mode":0,"rowHeight":30,"iconSize":70,"visible":[],"sort":"size",)"
       R"("reverse":false,"grouping":"大小"})",
       ResultMode::list,
       {{browser::RowField::bytes, true}},
       "大小",
       {"name"}},
      {R"({"mode":4,"rowHeight":30,"iconSize":70,"visible":["date","opened","bogus"],)"
       R"("sort":"date","reverse":true,"grouping":"修改日期"})",
       ResultMode::gallery,
       {{browser::RowField::modified, false}},
       "修改日期",
       {"name", "date", "opened"}},
  };
  for (const Case& c : cases) {
    Fixture f;
    (void)f.settings.set("layout:" + dir.path(),
                         platform::Bytes(c.document.begin(), c.document.end()));
    // The layout has to be in the settings before this call, since the window takes it on while
    // opening and the checks follow at once.
    auto& w = f.window(dir.path());
    EXPECT_EQ(w.state().mode, c.mode) << c.document;
    EXPECT_EQ(w.state().browser.sortOrder(), c.order) << c.document;
    EXPECT_EQ(w.state().grouping, c.grouping) << c.document;
    EXPECT_EQ(w.state().rowHeight, 30);
    EXPECT_EQ(w.state().iconSize, 70);
    // layout() captures the window's present state, so this shows the columns after the fallbacks
    // and not the stored text.
    EXPECT_EQ(w.layout().visible, c.visible) << c.document;
  }
}

// Runs the same steps with remembering on and off. The mode set in a is stored only when it is on,
// which decides what the window shows on its return to a.
TEST(FolderLayoutTest, AChangedLayoutIsStoredForTheShownFolderOnlyWhileRemembering) {
  TempDir root;
  fs::create_directories(root / "a");
  fs::create_directories(root / "b");
  for (bool remember : {true, false}) {
    Fixture f;
    (void)f.settings.set(keys::rememberLayout, remember);
    auto& w = f.window(root / "a");
    QCoreApplication::processEvents();
    w.setMode(ResultMode::icons);
    // The check right after this reads the settings, so reconcile() has to have stored the new
    // mode by the time it returns.
    w.reconcile();
    auto stored = FolderLayout::read(f.settings, root / "a");
    EXPECT_EQ(stored.has_value(), remember);
    if (stored) {
      EXPECT_EQ(stored->mode, 1);
    }
    // A folder without a layout keeps the window's; one with a layout takes it.
    w.go(root / "b");
    EXPECT_EQ(w.state().mode, ResultMode::icons);
    w.setMode(ResultMode::columns);
    // Called while b is still shown, so the columns mode is stored under b and the icons layout of
    // a is left alone.
    w.reconcile();
    w.go(root / "a");
    // With remembering on, a brings its icons back; with it off there is no stored layout, so the
    // window keeps the columns it had in b.
    EXPECT_EQ(w.state().mode, remember ? ResultMode::icons : ResultMode::columns);
  }
}

}  // namespace
}  // namespace pw::window
