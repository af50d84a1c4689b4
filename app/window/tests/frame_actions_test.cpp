// What the frame's controls do to a window: the folder chooser and its
// answer (the addition judged by the registry's own outcome), removing a
// location, cache sizes measured off the main thread, the text issue list,
// the scope bar's folder button, search tips, sidebar rows and pins.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "frame_fakes.h"
#include "platform/paths.h"
#include "window/text_issue_list.h"

namespace pw::window {
namespace {

using browser::Scope;
using testing::FrameFixture;
using testing::stats;

// Each test builds a window over the fixture's fakes, hands it to a FrameActions and then reads
// two places: the window's state, and the calls that index recorded. Some actions finish before
// they return and are checked at once. Others answer later through the worker queue and the event
// loop, so a test waits with until() for a result that must arrive, and calls settle() before
// checking that something did not happen.
class FrameActionsTest : public ::testing::Test, public FrameFixture {
 protected:
  // Alert texts raised by the index control end up in the registry, where the tests read them and
  // where a window finds them. The lambda keeps a pointer to this fixture, which also owns index.
  FrameActionsTest() {
    index.alert = [this](std::string text) { registry.setAlert(std::move(text)); };
  }
};

// The settings popover is opened first so that chooseFolder has something to close. An answer of
// nullopt stands for a cancelled chooser.
TEST_F(FrameActionsTest, ChooserClosesThePopoverAndCancelChangesNothing) {
  auto w = window(Scope::mac(), "報告");
  FrameActions frame(*w, &index);
  frame.setSettingsShown(true);
  frame.chooseFolder(false);
  EXPECT_FALSE(w->state().settings);
  EXPECT_TRUE(w->state().choosing);
  ASSERT_TRUE(frame.folderChoice());
  EXPECT_FALSE(frame.folderChoice()->excluding);
  frame.folderChosen(std::nullopt, true);
  // An addition is requested later than folderChosen returns, so the event loop must turn before
  // the empty lists below prove anything.
  settle();
  EXPECT_FALSE(w->state().choosing);
  EXPECT_TRUE(index.added.empty());
  EXPECT_TRUE(index.exclusionCalls.empty());
  EXPECT_EQ(w->state().browser.scope, Scope::mac());
}

// The chooser was opened with true, so the chosen folder is excluded and not added. What is stored
// is the link's target, since a rule kept under the link's own path would not match files listed
// under the real one.
TEST_F(FrameActionsTest, ExcludingStoresTheRealPathOfALink) {
  std::filesystem::create_directory(temp / "real");
  std::filesystem::create_directory_symlink(temp / "real", temp / "link");
  auto w = window();
  FrameActions frame(*w, &index);
  frame.chooseFolder(true);
  frame.folderChosen(temp / "link", false);
  // Read without waiting, so the exclusion must be recorded by the time folderChosen returns. An
  // addition, by contrast, is polled for in the next test.
  ASSERT_EQ(index.exclusionCalls.size(), 1u);
  // The expected path is made canonical too, because the temporary folder may itself be reached
  // through a link on some systems.
  EXPECT_EQ(index.exclusionCalls[0].first, std::filesystem::canonical(temp / "real").string());
  EXPECT_TRUE(index.exclusionCalls[0].second);
  EXPECT_TRUE(index.added.empty());
}

// The addition moves the window only on the registry's own success: an
// alert left by another window neither spoils a success nor lets a failure
// that raised the same text pass.
TEST_F(FrameActionsTest, AddingMovesToAllDevicesOnlyWhenTheRegistryAdded) {
  struct Case {
    const char* name;
    std::optional<std::string> pending;  // another window's alert
    bool answer;
    bool moves;
  };
  // This text serves both as the refusal the index gives and as the alert pending in the last
  // case. There the alert reads the same before and after the failure, so code that compared the
  // two would take the refusal for a success.
  const std::string refusal = "此位置已排除，请先在搜索设置中恢复。";
  const Case cases[] = {
      {"success", std::nullopt, true, true},
      {"success with a pending alert", "网络位置无法连接", true, true},
      {"refused", std::nullopt, false, false},
      {"refused with the same text pending", refusal, false, false},
  };
  for (const Case& c : cases) {
    // The registry and the index outlive each round. Clearing the recorded additions matters most:
    // an entry left from the previous case would end the wait below at once.
    registry.setAlert(c.pending);
    index.addAnswer = c.answer;
    index.refusal = refusal;
    index.added.clear();
    // A new window per case starts again at this computer with its own history, so a move made in
    // one case cannot show up in the next.
    auto w = window(Scope::mac(), "季度");
    FrameActions frame(*w, &index);
    frame.chooseFolder(false);
    frame.folderChosen(temp.path(), true);
    ASSERT_TRUE(until([&] { return !index.added.empty(); })) << c.name;
    // The wait above ends when the request is recorded, which may be before the answer reaches the
    // window. The scope is compared after these turns.
    settle();
    EXPECT_EQ(index.added[0], (RecordingIndexControl::Added{temp.path(), true})) << c.name;
    EXPECT_EQ(w->state().browser.scope == Scope::all(), c.moves) << c.name;
    EXPECT_EQ(w->state().browser.query, "季度") << c.name;
    if (c.moves) {
      EXPECT_EQ(w->state().focus, Focus::results);
      ASSERT_FALSE(w->state().browser.past.empty());
      // The move goes through the history, so the scope left behind is its newest entry and going
      // back returns to it.
      EXPECT_EQ(w->state().browser.past.back().scope, Scope::mac());
    }
  }
  registry.setAlert(std::nullopt);
}

// A location that was found automatically is also excluded when removed. One the user added is
// just removed. When the removal fails, neither the exclusions nor the window change.
TEST_F(FrameActionsTest, RemovingALocation) {
  struct Case {
    const char* name;
    bool automatic;
    bool answer;
    bool excluded;
  };
  const Case cases[] = {
      {"automatic", true, true, true},
      {"user-added", false, true, false},
      {"failed", true, false, false},
  };
  for (const Case& c : cases) {
    index.exclusionCalls.clear();
    // location() appends a new folder with a new id, so without this the same path would be saved
    // once per round.
    registry.folderList.clear();
    auto folder = location("/Volumes/Disk", sources::StorageKind::external, c.automatic);
    index.removeAnswer = c.answer;
    // The window stands inside the location being removed and has entries for it on both sides of
    // its history, so each place that could still lead there is covered.
    auto w = window(Scope::device(folder.device()), "x");
    auto& s = w->stateForTests();
    s.browser.past = {{Scope::device(folder.device()), "", 0, std::nullopt},
                      {Scope::mac(), "", 0, std::nullopt}};
    s.browser.future = {{Scope::device(folder.device()), "y", 0, std::nullopt}};
    BrowserFile mine;
    mine.id = "on-disk";
    mine.device = folder.device();
    BrowserFile other;
    other.id = "elsewhere";
    other.device = sources::Device::startup();
    s.browser.setRows({mine, other});
    FrameActions frame(*w, &index);
    frame.removeLocation(folder);
    const auto& b = w->state().browser;
    if (c.excluded) {
      ASSERT_EQ(index.exclusionCalls.size(), 1u) << c.name;
      // The flag is true for adding an exclusion and false for lifting one, as restoreExclusion
      // does further down.
      EXPECT_EQ(index.exclusionCalls[0], std::make_pair(std::string("/Volumes/Disk"), true));
    } else {
      EXPECT_TRUE(index.exclusionCalls.empty()) << c.name;
    }
    // After a failed removal the scope, the query and both history lists must be as they were set
    // up. The continue skips the expectations for a removal that worked.
    if (!c.answer) {
      EXPECT_EQ(b.scope, Scope::device(folder.device())) << c.name;
      EXPECT_EQ(b.past.size(), 2u);
      EXPECT_EQ(b.future.size(), 1u);
      EXPECT_EQ(b.query, "x");
      continue;
    }
    // The window leaves for all devices with an empty query. Of the two past entries the one for
    // the removed device goes and the one for this computer stays; the single future entry pointed
    // at the device, so that list ends up empty.
    EXPECT_EQ(b.scope, Scope::all()) << c.name;
    EXPECT_EQ(b.query, "");
    ASSERT_EQ(b.past.size(), 1u) << c.name;
    EXPECT_EQ(b.past[0].scope, Scope::mac());
    EXPECT_TRUE(b.future.empty());
  }
}

// The window searches all devices here, so it need not leave. From two rows it goes to one, the
// row whose device is not that of the removed folder.
TEST_F(FrameActionsTest, RemovingAnotherLocationDropsOnlyItsRows) {
  auto folder = location("/Volumes/Disk", sources::StorageKind::external);
  auto w = window(Scope::all(), "x");
  BrowserFile mine;
  mine.id = "on-disk";
  mine.device = folder.device();
  BrowserFile other;
  other.id = "elsewhere";
  w->stateForTests().browser.setRows({mine, other});
  FrameActions frame(*w, &index);
  frame.removeLocation(folder);
  ASSERT_EQ(w->state().browser.rows().size(), 1u);
  EXPECT_EQ(w->state().browser.rows()[0].id, "elsewhere");
  EXPECT_EQ(w->state().browser.query, "x");  // the scope stays
}

TEST_F(FrameActionsTest, CacheSizesAreMeasuredWhileIdleAndKeptWhileRunning) {
  auto a = location("/a", sources::StorageKind::external);
  auto b = location("/b", sources::StorageKind::external);
  index.cacheSizes = {{a.id, 4096}, {b.id, 12}};
  // One location is idle and the other busy from the start, so a single call to followCacheSizes
  // shows both treatments.
  index.running.insert(b.id);
  auto w = window();
  FrameActions frame(*w, &index);
  frame.followCacheSizes();
  ASSERT_TRUE(until([&] { return w->state().cacheSizes.contains(a.id); }));
  // The size of the idle location has arrived; these turns give a size for the busy one the chance
  // to arrive as well, if it had been measured by mistake.
  settle();
  EXPECT_EQ(w->state().cacheSizes.at(a.id), 4096);
  EXPECT_FALSE(w->state().cacheSizes.contains(b.id));  // busy: not measured
  const int before = index.measured;
  frame.followCacheSizes();  // nothing changed: no new measurement
  settle();
  EXPECT_EQ(index.measured, before);

  // The fake is brought to its new state before the signal goes out, because a directly connected
  // slot runs inside the emit and would otherwise still see the location as busy.
  index.running.erase(b.id);
  index.cacheSizes[b.id] = 99;
  emit index.changed();  // the update ended
  ASSERT_TRUE(until([&] { return w->state().cacheSizes.contains(b.id); }));
  EXPECT_EQ(w->state().cacheSizes.at(b.id), 99);

  // A busy location keeps its last size.
  index.running.insert(a.id);
  // A size of 1 is planted so that a measurement of the busy location would show: the state must
  // still say 4096, not 1.
  index.cacheSizes[a.id] = 1;
  emit index.changed();
  settle();
  EXPECT_EQ(w->state().cacheSizes.at(a.id), 4096);
}

// The list fetches from the catalogue once it is expanded. The issues are what the catalogue
// returns, the failure is what it throws instead, and the last field is what the reader sees.
TEST_F(FrameActionsTest, TextIssueListLoadsWhileOpen) {
  struct Case {
    const char* name;
    std::vector<std::string> issues;
    std::optional<std::string> failure;
    std::vector<std::string> shown;
  };
  // An empty answer still gives one line, kNoIssues, and a failure gives its text, so the wait for
  // a non-empty list ends in each case. Equal issues are not merged: two in, two out. In "a ·
  // b.pdf · Permission denied" the name itself holds the separator, and only the reason after the
  // last one is translated.
  const Case cases[] = {
      {"none", {}, std::nullopt, {TextIssueList::kNoIssues}},
      {"some",
       {"a.pdf · 无法读取", "a.pdf · 无法读取"},
       std::nullopt,
       {"a.pdf · 无法读取", "a.pdf · 无法读取"}},
      {"failing", {}, "无法读取正文索引。", {"无法读取正文索引。"}},
      // A system failure's reason and a failing list read show in Chinese.
      {"system reasons",
       {"a · b.pdf · Permission denied (os error 13)", "c.txt · 超过 16 MiB"},
       std::nullopt,
       {"a · b.pdf · 没有访问此项目的权限。", "c.txt · 超过 16 MiB"}},
      {"system failure", {}, "Input/output error (os error 5)", {"读写磁盘时出错。"}},
  };
  for (const Case& c : cases) {
    auto catalog = std::make_shared<testing::FactsCatalog>(stats(1, true));
    catalog->issues = c.issues;
    catalog->failure = c.failure;
    TextIssueList list(*queue, catalog, 7);
    settle();
    EXPECT_EQ(catalog->calls, 0) << c.name;  // closed: nothing fetched
    list.setExpanded(true);
    ASSERT_TRUE(until([&] { return !list.messages().empty(); })) << c.name;
    EXPECT_EQ(list.messages(), c.shown) << c.name;
    // FactsCatalog counts the call before it throws, so a failed fetch counts as one too, and it
    // is not tried again.
    EXPECT_EQ(catalog->calls, 1);
  }
}

// The number of fetches tells the story: one on opening, still one for the same revision, two
// after the new revision, and three on reopening.
TEST_F(FrameActionsTest, TextIssueListReloadsOnANewRevisionAndKeepsLinesWhenClosed) {
  auto catalog = std::make_shared<testing::FactsCatalog>(stats(1, true));
  catalog->issues = {"one · 超过 16 MiB"};
  TextIssueList list(*queue, catalog, 1);
  list.setExpanded(true);
  ASSERT_TRUE(until([&] { return !list.messages().empty(); }));
  // The catalogue now answers differently under an unchanged revision, so a needless fetch would
  // show both in the count and in the text.
  catalog->issues = {"two · 格式不支持"};
  list.setCatalog(catalog, 1);  // same revision: no new fetch
  settle();
  EXPECT_EQ(catalog->calls, 1);
  list.setCatalog(catalog, 2);
  ASSERT_TRUE(
      until([&] { return list.messages() == std::vector<std::string>{"two · 格式不支持"}; }));
  list.setExpanded(false);
  EXPECT_EQ(list.messages(), std::vector<std::string>{"two · 格式不支持"});
  list.setExpanded(true);  // reopening fetches again
  ASSERT_TRUE(until([&] { return catalog->calls == 3; }));
}

// The buttons are, in order, this computer, the current folder and all devices. Each carries the
// scope it leads to, taken from the browser when the bar was built, so the bar is built again
// after a move.
TEST_F(FrameActionsTest, ScopeButtons) {
  auto w = window(Scope::mac(), "季度");
  FrameActions frame(*w, &index);
  auto bar = scopeBar(w->state().browser);
  const size_t history = w->state().browser.past.size();
  frame.chooseScope(bar.buttons[0]);  // the current scope: only the focus moves
  EXPECT_EQ(w->state().focus, Focus::search);
  EXPECT_EQ(w->state().browser.past.size(), history);

  frame.chooseScope(bar.buttons[2]);
  EXPECT_EQ(w->state().browser.scope, Scope::all());
  EXPECT_EQ(w->state().browser.query, "季度");

  // "当前文件夹" without a folder in the history: within the home folder.
  bar = scopeBar(w->state().browser);
  frame.chooseScope(bar.buttons[1]);
  // The folder button offers the home path as it is, but the window ends up at its canonical form,
  // or at the plain path when that cannot be found. The move comes later, hence the wait.
  const std::string home =
      platform::canonicalPath(browser::Browser::home()).value_or(browser::Browser::home());
  ASSERT_TRUE(until([&] { return w->state().browser.scope == Scope::withinFolder(home); }));
  EXPECT_EQ(w->state().browser.query, "季度");

  // A navigation before the path is known wins.
  bar = scopeBar(w->state().browser);
  frame.chooseScope(bar.buttons[0]);
  bar = scopeBar(w->state().browser);
  frame.chooseScope(bar.buttons[1]);
  // Pressed before any event is handled, so the home path asked for by the previous button is
  // still outstanding. When it does arrive it must not pull the window away from all devices.
  frame.chooseScope(bar.buttons[2]);
  settle();
  settle();
  EXPECT_EQ(w->state().browser.scope, Scope::all());
}

TEST_F(FrameActionsTest, TipsSearchAllDevicesInNameMode) {
  auto w = window(Scope::mac(), "旧");
  auto& s = w->stateForTests();
  // Content mode and the online filter are set beforehand so that their reset by the tip is
  // visible. Left on, either could hide the hits the tip promises.
  s.browser.searchMode = browser::SearchMode::content;
  s.browser.onlineOnly = true;
  FrameActions frame(*w, &index);
  frame.setTipsShown(true);
  EXPECT_TRUE(w->state().tips);
  frame.runTip("ywxj");
  EXPECT_FALSE(w->state().tips);
  EXPECT_EQ(w->state().browser.scope, Scope::all());
  EXPECT_EQ(w->state().browser.query, "ywxj");
  EXPECT_EQ(w->state().browser.searchMode, browser::SearchMode::name);
  EXPECT_FALSE(w->state().browser.onlineOnly);
  EXPECT_EQ(w->state().focus, Focus::results);
  ASSERT_FALSE(w->state().browser.past.empty());
  EXPECT_EQ(w->state().browser.past.back().query, "旧");
}

TEST_F(FrameActionsTest, SidebarRowsNavigateOpenAndShowSheets) {
  auto w = window(Scope::mac(), "季度");
  FrameActions frame(*w, &index);
  auto rows = frame.sidebar();
  // Returns a copy of the row, so it stays usable after the window moves. The title must be one
  // that is in rows, as the search result is dereferenced directly.
  auto find = [&](const std::string& title) {
    return *std::find_if(rows.begin(), rows.end(),
                         [&](const SidebarRow& r) { return r.title == title; });
  };
  frame.choose(find("最近 7 天"));
  EXPECT_EQ(w->state().browser.scope, Scope::recent());
  EXPECT_EQ(w->state().browser.query, "季度");  // the query stays
  frame.choose(find("个人主目录"));
  EXPECT_EQ(w->state().browser.directory(), browser::Browser::home());
  frame.choose(find("废纸篓"));
  EXPECT_TRUE(w->state().browsingTrash);
  frame.manageStorage();
  EXPECT_TRUE(w->state().managingStorage);

  // A network entry that cannot be reached raises the alert.
  SidebarRow gone;
  gone.place = NetworkPlace{"share", temp / "missing", false};
  gone.scope = Scope::directory(temp / "missing");
  frame.choose(gone);
  ASSERT_TRUE(until([&] { return registry.alert().has_value(); }));
  EXPECT_EQ(*registry.alert(), "请确认网盘已连接，或在「存储管理」中重新选择文件夹。");
  registry.setAlert(std::nullopt);
  SidebarRow there = gone;
  // Only the path of the place is changed; the row's scope still names the missing folder.
  // Arriving at the temporary folder therefore shows that a network row is opened by its place.
  there.place->path = temp.path();
  frame.choose(there);
  ASSERT_TRUE(until([&] { return w->state().browser.directory() == temp.path(); }));
}

// In moveShortcut an offset of 0 pins a folder at the end, a non-zero one shifts a pinned folder,
// and nullopt removes the pin.
TEST_F(FrameActionsTest, PinsExclusionsPauseAndRefresh) {
  auto a = location("/a", sources::StorageKind::external);
  auto w = window(Scope::all(), "x");
  FrameActions frame(*w, &index);
  frame.moveShortcut("/p", 0);
  frame.moveShortcut("/q", 0);
  // The list grows to /p, /q by the two calls above, and moving /q up by one gives /q, /p. The
  // window's state and the stored setting must agree on it.
  frame.moveShortcut("/q", -1);
  EXPECT_EQ(pinnedFolders(w->state().places), (std::vector<std::string>{"/q", "/p"}));
  EXPECT_EQ(pinnedFolders(settings.bytes(keys::sidebarPlaces).value_or(platform::Bytes{})),
            (std::vector<std::string>{"/q", "/p"}));
  // A folder whose name is not UTF-8 is pinned by its bytes, and unpinned.
  frame.moveShortcut("/\xc8\xfd", 0);
  EXPECT_EQ(pinnedFolders(settings.bytes(keys::sidebarPlaces).value_or(platform::Bytes{})),
            (std::vector<std::string>{"/q", "/p", "/\xc8\xfd"}));
  frame.moveShortcut("/\xc8\xfd", std::nullopt);
  EXPECT_EQ(pinnedFolders(w->state().places), (std::vector<std::string>{"/q", "/p"}));

  // Lifting an exclusion raises this counter by one. The test compares with the value before, as
  // earlier steps may have raised it too.
  const int64_t revision = w->state().mountRevision;
  frame.restoreExclusion("/hidden");
  EXPECT_EQ(index.exclusionCalls.back(), std::make_pair(std::string("/hidden"), false));
  EXPECT_EQ(w->state().mountRevision, revision + 1);

  frame.togglePaused();
  EXPECT_TRUE(index.paused());
  frame.togglePaused();
  EXPECT_FALSE(index.paused());

  frame.refreshSearched();
  EXPECT_EQ(registry.renewals, 1);
  ASSERT_EQ(index.refreshes.size(), 1u);
  // The middle field is the wish about text: nullopt leaves it alone, false turns it off. The last
  // field asks for a rebuild, which is how the next call differs from this one.
  EXPECT_EQ(index.refreshes[0], (RecordingIndexControl::Refresh{a.id, std::nullopt, false}));
  frame.rebuild(a);
  EXPECT_EQ(index.refreshes.back(), (RecordingIndexControl::Refresh{a.id, std::nullopt, true}));
  // switchText asks for the opposite of what the open catalogue reports, so a catalogue with text
  // has to be open first. With text on, the request carries false.
  open(a, stats(1, true), false);
  frame.switchText(a);
  EXPECT_EQ(index.refreshes.back(), (RecordingIndexControl::Refresh{a.id, false, false}));

  w->stateForTests().searchWarnings = {"甲 · 无法连接", "乙 · 超时"};
  frame.showSearchWarnings();
  EXPECT_EQ(registry.alert(), "甲 · 无法连接\n乙 · 超时");
  registry.setAlert(std::nullopt);

  // The size is not stored as asked: 33 becomes 34 and 400 becomes 144. Callers have to read it
  // back from the state.
  frame.setIconSize(33);
  EXPECT_EQ(w->state().iconSize, 34);
  frame.setIconSize(400);
  EXPECT_EQ(w->state().iconSize, 144);
}

}  // namespace
}  // namespace pw::window
