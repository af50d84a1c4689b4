// The window frame's derived values: status-line texts, hints and paging,
// the search bar's enabled states and placeholder, the result header, the
// scope bar, the sidebar's rows and selection, pinned-folder moves, and the
// search-and-index pane's location sections.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "frame_fakes.h"
#include "window/frame_views.h"

namespace pw::window {
namespace {

using browser::Scope;
using testing::FrameFixture;
using testing::stats;

// The id doubles as the name. Without a device the row belongs to the startup device, which the
// offline count leaves out.
BrowserFile row(const std::string& id, const sources::Device& device = sources::Device::startup()) {
  BrowserFile f;
  f.id = id;
  f.name = id;
  f.device = device;
  return f;
}

// Rows r0 to r(n-1) with distinct ids, so a test can set how many rows are loaded apart from the
// total it claims.
std::vector<BrowserFile> rows(size_t n) {
  std::vector<BrowserFile> out;
  for (size_t i = 0; i < n; ++i) out.push_back(row("r" + std::to_string(i)));
  return out;
}

// The tests set up a WindowState by hand, adjust the registry and the index fake, and compare what
// the view functions derive from the three. No controller or search runs, so results can be read
// at once. The browser model is built over the fixture's registry, so a location saved or opened
// after the state was made still counts, and several tests rely on that.
class FrameViewsTest : public ::testing::Test, public FrameFixture {
 protected:
  // The query is what makes the search bar offer its clear button. Tests that need another query
  // or mode overwrite it afterwards.
  WindowState searchState(Scope scope = Scope::mac()) {
    browser::Browser model(registry);
    model.scope = std::move(scope);
    model.query = "x";
    return WindowState(std::move(model));
  }
  // The scope is set without reading the folder, and the query stays empty. Tests supply the
  // listing with setDirectoryRows and a failure with directoryError.
  WindowState folderState(const std::string& folder) {
    browser::Browser model(registry);
    model.scope = Scope::directory(folder);
    return WindowState(std::move(model));
  }
};

// --- status line --------------------------------------------------------------

TEST_F(FrameViewsTest, SelectionNoteCountsIdsOrEveryHitUnderSelectAll) {
  struct Case {
    std::set<std::string> ids;
    bool selectAll;
    std::optional<std::string> note;
  };
  // With select-all the number is the total of the search: three ids are held and 200 rows are
  // loaded, yet the note says 1000. Without it the ids are counted, so two ids give 2.
  const Case cases[] = {
      {{"r0"}, false, std::nullopt},
      {{"r0", "r1"}, false, "已选 2 项"},
      {{"r0", "r1", "r2"}, true, "已选 1000 项"},
      {{"r0"}, true, std::nullopt},  // one selected id never shows the note
  };
  for (const Case& c : cases) {
    WindowState s = searchState();
    s.browser.setRows(rows(200));
    s.browser.total = 1000;
    s.selected.ids = c.ids;
    s.selectAllHits = c.selectAll;
    EXPECT_EQ(statusLine(s, index, std::nullopt).selection, c.note) << c.ids.size();
  }
}

TEST_F(FrameViewsTest, PagingLinksFollowOffsetTotalAndLoading) {
  // A saved location has to exist, for without one the status line shows a plain file count and
  // offers no link to further rows, as the count block test shows.
  open(location("/data", sources::StorageKind::external), stats(1), false);
  struct Case {
    // Position of the first loaded row within the whole result, so the loaded rows end at offset
    // plus loaded.
    int64_t offset;
    size_t loaded;
    int64_t total;
    bool loading;
    bool previous;
    std::optional<std::string> next;
    bool enabled;
  };
  // In the second case 200 + 500 gives 700 of 1000, and the offset above zero brings the link to
  // earlier rows. In the fourth, 800 + 200 reaches the total and the next link goes. While a page
  // loads, the link stays as a disabled notice.
  const Case cases[] = {
      {0, 200, 1000, false, false, "继续加载 200 / 1000", true},
      {200, 500, 1000, false, true, "继续加载 700 / 1000", true},
      {0, 200, 1000, true, false, "加载中…", false},
      {800, 200, 1000, false, true, std::nullopt, true},  // the loaded rows reach the total
      {0, 0, 0, false, false, std::nullopt, true},
  };
  for (const Case& c : cases) {
    WindowState s = searchState(Scope::all());
    s.browser.setRows(rows(c.loaded));
    s.browser.total = c.total;
    s.rowOffset = c.offset;
    s.loadingMore = c.loading;
    auto line = statusLine(s, index, std::nullopt);
    EXPECT_EQ(line.count, "1 个位置");
    EXPECT_EQ(line.previous, c.previous) << c.offset;
    EXPECT_EQ(line.next, c.next) << c.offset;
    EXPECT_EQ(line.pagingEnabled, c.enabled) << c.offset;
  }
}

TEST_F(FrameViewsTest, CountBlockByViewAndLocations) {
  // No saved folder: only the row count "个文件", nothing else in slot 2.
  WindowState bare = searchState();
  bare.browser.setRows(rows(3));
  // The total is far above the loaded rows, yet the line says 3: without locations it counts what
  // is loaded. The warning set next is held back as well.
  bare.browser.total = 3000;
  bare.searchWarnings = {"NAS · 无法连接"};
  auto line = statusLine(bare, index, std::nullopt);
  EXPECT_EQ(line.count, "3 个文件");
  EXPECT_FALSE(line.warnings);
  EXPECT_FALSE(line.next);

  // Browsing a folder: "个项目", the running sum over every open catalogue.
  auto a = location("/a", sources::StorageKind::external);
  auto b = location("/b", sources::StorageKind::external);
  open(a, stats(40), false);
  open(b, stats(2), false);
  WindowState folder = folderState(temp.path());
  folder.browser.setDirectoryRows(rows(7));
  line = statusLine(folder, index, std::nullopt);
  EXPECT_EQ(line.count, "7 个项目");
  EXPECT_FALSE(line.indexing);
  // One running update is enough for the progress text. Its figure still covers both open
  // catalogues, 40 + 2 = 42, though the second one is idle.
  index.running.insert(a.id);
  line = statusLine(folder, index, std::nullopt);
  EXPECT_EQ(line.indexing, "正在整理 · 已发现 42 项");
  EXPECT_FALSE(line.offline);

  // Searching with locations: warnings, paused updates, text totals.
  WindowState search = searchState(Scope::all());
  search.searchWarnings = {"NAS · 无法连接"};
  // The paused count comes from the updates that ended in an error, here one, while the other
  // location is still running.
  index.errorMap[b.id] = "已停止";
  line = statusLine(search, index, std::nullopt);
  EXPECT_EQ(line.count, "2 个位置");
  EXPECT_TRUE(line.warnings);
  EXPECT_EQ(line.paused, "1 个更新暂停");
  // Neither catalogue keeps text, so no text total is shown, not even a zero.
  EXPECT_FALSE(line.fullText);
}

// While the search's catalogues are still being opened (the saved locations
// restored at start-up, perhaps not even read yet), the count block shows the
// working state, never "0 个位置" or "0 个文件"; a browsed folder counts its
// rows all the same. Once they are open, the count of locations.
TEST_F(FrameViewsTest, CountBlockWhileTheLocationsOpen) {
  struct Case {
    const char* what;
    bool saved;   // a saved location exists
    bool folder;  // a folder is browsed
    // Passed to statusLine as its last argument. The other status-line tests leave it out and
    // count as not opening.
    bool opening;
    std::string count;
    bool counting;
  };
  const Case cases[] = {
      {"not read yet", false, false, true, "正在整理文件…", true},
      {"read, not open", true, false, true, "正在整理文件…", true},
      {"open", true, false, false, "1 个位置", false},
      {"no location", false, false, false, "0 个文件", false},
      {"a folder", true, true, true, "7 个项目", false},
  };
  for (const auto& c : cases) {
    // Both lists are emptied in each round. A folder or an open source left from an earlier case
    // would change the count of the next.
    registry.folderList.clear();
    registry.sourceMap.clear();
    if (c.saved) {
      auto saved = location("/a", sources::StorageKind::external);
      // While opening, the location is saved but has no entry in the source map, so the registry
      // answers null for it.
      if (!c.opening) open(saved, stats(3), false);
    }
    WindowState s = c.folder ? folderState(temp.path()) : searchState(Scope::all());
    if (c.folder) s.browser.setDirectoryRows(rows(7));
    const auto line = statusLine(s, index, std::nullopt, c.opening);
    EXPECT_EQ(line.count, c.count) << c.what;
    // The flag goes with the working text alone. A browsed folder reports its seven rows and is
    // not counting, although its locations are still opening.
    EXPECT_EQ(line.counting, c.counting) << c.what;
  }
}

TEST_F(FrameViewsTest, FullTextSumsEverySelectedCatalogueOnceOneKeepsText) {
  auto a = location("/a", sources::StorageKind::external);
  auto b = location("/b", sources::StorageKind::external);
  auto sa = stats(1, true);
  sa.textFiles = 5;
  // This catalogue does not keep text, yet its 3 files are added to the 5 of the other one. The
  // first catalogue decides whether the total appears, and then both are summed to 8.
  auto sb = stats(1, false);
  sb.textFiles = 3;
  // One skipped file in one of the two catalogues is enough to set the skipped mark.
  sb.skippedText = 1;
  open(a, sa, false);
  open(b, sb, false);
  auto line = statusLine(searchState(Scope::all()), index, std::nullopt);
  EXPECT_EQ(line.fullText, "· 正文 8");
  EXPECT_TRUE(line.skipped);
}

TEST_F(FrameViewsTest, ColumnModePaging) {
  location("/data", sources::StorageKind::external);
  WindowState s = searchState();
  s.mode = ResultMode::columns;
  // While the matching folders are being gathered, the note says so and gives no count, since the
  // total is not known yet.
  s.collectingFolders = true;
  EXPECT_EQ(statusLine(s, index, std::nullopt).columnNote, "正在整理匹配目录…");
  s.collectingFolders = false;
  s.browser.setColumnRows(rows(3));
  // The link to more entries compares the limit with the total, not with the rows at hand: 900
  // entries against a limit of 500 offer it, against 1000 they do not, and three rows are set both
  // times.
  s.folderTotal = 900;
  s.columnLimit = 500;
  auto line = statusLine(s, index, std::nullopt);
  EXPECT_EQ(line.columnNote, "当前目录 900 项");
  EXPECT_TRUE(line.loadMoreColumn);
  s.columnLimit = 1000;
  EXPECT_FALSE(statusLine(s, index, std::nullopt).loadMoreColumn);
}

TEST_F(FrameViewsTest, RightBlockPrefersTransferThenNoticeThenHint) {
  struct Case {
    bool folder;
    Focus focus;
    ResultMode mode;
    std::string hint;
  };
  // A browsed folder gives the same hint whatever the focus and the mode. In a search the focus
  // chooses between the typing keys and the result keys, and the gallery adds the left and right
  // arrows.
  const Case cases[] = {
      {true, Focus::results, ResultMode::list,
       "Alt+↑ 上一级     Ctrl+↓ 打开     空格 预览     Ctrl+F 搜索"},
      {true, Focus::search, ResultMode::icons,
       "Alt+↑ 上一级     Ctrl+↓ 打开     空格 预览     Ctrl+F 搜索"},
      {false, Focus::search, ResultMode::list, "↑ ↓ 选择     回车 预览     Esc 返回"},
      {false, Focus::results, ResultMode::list, "↑ ↓ 选择     空格 预览     Ctrl+F 搜索"},
      {false, Focus::results, ResultMode::gallery, "← ↑ ↓ → 选择     空格 预览     Ctrl+F 搜索"},
  };
  for (const Case& c : cases) {
    WindowState s = c.folder ? folderState(temp.path()) : searchState();
    s.focus = c.focus;
    s.mode = c.mode;
    EXPECT_EQ(statusLine(s, index, std::nullopt).hint, c.hint);
  }
  WindowState s = searchState();
  s.copied = "已复制 2 项";
  EXPECT_EQ(statusLine(s, index, std::nullopt).copied, "已复制 2 项");
  // The copied notice is still set in the state, so its absence here comes from the transfer
  // taking precedence.
  auto busy = statusLine(s, index, TransferFacts{"正在拷贝 a.txt", 2, "42%", false, false});
  ASSERT_TRUE(busy.transfer);
  EXPECT_FALSE(busy.copied);  // a running batch hides the notice
}

TEST_F(FrameViewsTest, OfflineRowsCountOnlyWhileSearching) {
  // Saved but never opened, so rows from its device can come from the cache alone. That is what
  // makes them offline.
  auto away = location("/away", sources::StorageKind::external);  // no open catalogue
  sources::Device gone = away.device();
  WindowState s = searchState(Scope::all());
  // Two of the three rows belong to the unopened location, which gives the count of 2. The middle
  // one is on the startup device.
  s.browser.setRows({row("a", gone), row("b"), row("c", gone)});
  EXPECT_EQ(offlineRowCount(s), 2);
  EXPECT_EQ(statusLine(s, index, std::nullopt).offline, "·  2 个离线缓存");
  WindowState folder = folderState(temp.path());
  // The same kind of row in a folder listing counts as zero, because the offline note belongs to
  // searches.
  folder.browser.setDirectoryRows({row("a", gone)});
  EXPECT_EQ(offlineRowCount(folder), 0);
}

// --- search bar and header ------------------------------------------------------

TEST_F(FrameViewsTest, UpAndGoToFolderByPlaceAndRoots) {
  struct Case {
    std::optional<std::string> folder;  // none: a search scope
    // The folders a window is confined to. An empty list means it may go anywhere.
    std::vector<std::string> roots;
    bool up;
    bool goTo;
  };
  // Going up needs a folder that is neither the top of the file system nor one of the roots: /usr
  // may go up when free but not when it is itself the root, while /usr/share below that root may.
  // Going to a typed folder is off as soon as there are roots, wherever the window stands.
  const Case cases[] = {
      {"/", {}, false, true},
      {"/usr", {}, true, true},
      {std::nullopt, {}, false, true},
      {"/usr", {"/usr"}, false, false},
      {"/usr/share", {"/usr"}, true, false},
  };
  for (const Case& c : cases) {
    WindowState s = c.folder ? folderState(*c.folder) : searchState();
    s.browser.navigationRoots = c.roots;
    auto bar = searchBar(s);
    EXPECT_EQ(bar.up, c.up) << c.folder.value_or("search");
    EXPECT_EQ(bar.goToFolder, c.goTo) << c.folder.value_or("search");
  }
}

TEST_F(FrameViewsTest, PlaceholderBadgeAndHistoryButtons) {
  WindowState folder = folderState("/usr");
  EXPECT_EQ(searchBar(folder).prompt, "搜索这台电脑上的文件和文件夹");
  // The button to clear depends on the query, which is empty in a folder and "x" in the search
  // below.
  EXPECT_FALSE(searchBar(folder).clear);
  WindowState s = searchState(Scope::all());
  EXPECT_EQ(searchBar(s).prompt, "搜索文件名、路径或拼音");
  EXPECT_TRUE(searchBar(s).clear);
  EXPECT_FALSE(searchBar(s).back);
  s.browser.past.push_back({Scope::mac(), "", 0, std::nullopt});
  EXPECT_TRUE(searchBar(s).back);
  auto text = location("/t", sources::StorageKind::external);
  // The state was made before this location existed, yet its prompt changes now, as the registry
  // is asked on each call. A catalogue that reports text is enough; the folder itself need not be
  // reachable.
  open(text, stats(1, true), false);
  EXPECT_EQ(searchBar(s).prompt, "文件名、拼音或 content:正文");
  EXPECT_EQ(modeHelp(ResultMode::gallery), "画廊（Ctrl+4）");
}

TEST_F(FrameViewsTest, HeaderBadgeTitleAndSearchTools) {
  WindowState s = searchState(Scope::all());
  auto h = resultHeader(s, 12345, index);
  EXPECT_EQ(h.badge, "12345");  // no grouping separators
  EXPECT_EQ(h.title, "所有设备");
  EXPECT_FALSE(h.onlineSwitch);  // no locations: title, badge and space only
  EXPECT_FALSE(h.refresh);
  EXPECT_TRUE(h.listOptions);
  // Saving a location brings in the online switch and the refresh button, even though it has no
  // open catalogue yet.
  auto folder = location("/data", sources::StorageKind::external);
  h = resultHeader(s, 0, index);
  EXPECT_EQ(h.badge, "0");
  EXPECT_TRUE(h.onlineSwitch);
  EXPECT_TRUE(h.refresh);
  EXPECT_TRUE(h.refreshEnabled);
  // Pausing disables the refresh button. A running update goes further and puts its count in the
  // button's place.
  index.pausedFlag = true;
  EXPECT_FALSE(resultHeader(s, 0, index).refreshEnabled);
  index.running.insert(folder.id);
  h = resultHeader(s, 0, index);
  EXPECT_EQ(h.running, "更新中 1");  // also while paused
  EXPECT_FALSE(h.refresh);
  // The size slider belongs to the icon view. The column view has neither the slider nor the list
  // options.
  s.mode = ResultMode::icons;
  EXPECT_TRUE(resultHeader(s, 0, index).slider);
  s.mode = ResultMode::columns;
  EXPECT_FALSE(resultHeader(s, 0, index).slider);
  EXPECT_FALSE(resultHeader(s, 0, index).listOptions);

  WindowState listing = folderState(temp.path());
  EXPECT_TRUE(resultHeader(listing, 3, index).folder);
  EXPECT_TRUE(resultHeader(listing, 3, index).fileMenuEnabled);
  // A listing that failed has nothing for the file menu to act on, so the menu is disabled.
  listing.directoryError = "文件不存在。";
  EXPECT_FALSE(resultHeader(listing, 3, index).fileMenuEnabled);
}

// The count is the moving bar only while something can still change it: a
// first page on its way for an empty result or for hits found while a
// catalogue was being opened, or a searched catalogue still opening (or its
// search about to run again now that it is open). A failed query and an
// answer over open catalogues show their count at once, whatever updates
// run meanwhile.
TEST_F(FrameViewsTest, TheCountWaitsOnlyForWhatCanStillChangeIt) {
  auto saved = location("/data", sources::StorageKind::external);
  open(saved, stats(3), false);
  index.running.insert(saved.id);  // an update of the open catalogue runs throughout
  struct Case {
    const char* what;
    bool searching;
    size_t rows;
    bool partial;  // the shown hits were found while a catalogue opened
    bool failed;
    bool opening;
    bool asked;  // the shown answer is the one the window asks for now
    bool counting;
  };
  // Neighbouring cases differ in little, to show which flag decides. The two "opened" cases have
  // the same row and the same partial mark, and asked alone settles it: if the shown answer is not
  // the one now wanted, another search is coming. A failure wins over a catalogue that is still
  // opening, since its hits could not change the answer.
  const Case cases[] = {
      {"a first page on its way", true, 0, false, false, false, true, true},
      {"typing over a complete answer", true, 4, false, false, false, true, false},
      {"typing over hits found while a catalogue opened", true, 4, true, false, false, true, true},
      {"a catalogue opening under the hits of the others", false, 1, true, false, true, true, true},
      {"a catalogue opening under nothing found yet", false, 0, true, false, true, true, true},
      {"a catalogue opening under a query that fails", false, 0, false, true, true, true, false},
      {"opened, its search about to run", false, 1, true, false, false, false, true},
      {"opened, nothing more to ask", false, 1, true, false, false, true, false},
      {"nothing found over open catalogues", false, 0, false, false, false, true, false},
      {"a failed query over open catalogues", false, 0, false, true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WindowState s = searchState(Scope::all());
    s.searching = c.searching;
    s.browser.setRows(rows(c.rows));
    s.browser.total = int64_t(c.rows);
    s.partialResults = c.partial;
    if (c.failed) s.searchError = "搜索条件无效，请检查引号、单位、日期和运算符";
    // The window's current request is recorded as the one already answered. Without this the two
    // differ, which is how a search about to run again is recognised.
    if (c.asked) s.activeRequest = s.browser.request();
    EXPECT_EQ(countPending(s, c.opening), c.counting);
    const ResultHeader h = resultHeader(s, uint64_t(c.rows), index, c.opening);
    EXPECT_EQ(h.counting, c.counting);
    // While the count is pending the badge is empty and not "0", which would read as nothing
    // found. Once settled, an empty result does show "0".
    EXPECT_EQ(h.badge, c.counting ? "" : std::to_string(c.rows));
    EXPECT_EQ(h.running, "更新中 1");
  }
  WindowState listing = folderState(temp.path());
  // Searching and opening are both on, and still a folder's count is not pending, because a
  // listing does not depend on the catalogues.
  listing.searching = true;
  EXPECT_FALSE(countPending(listing, true));
}

// While updates run, a search's status line shows their progress beside the
// answer; a content search over text still being indexed adds its note.
TEST_F(FrameViewsTest, SearchesShowTheUpdatesProgressAndTheTextStillIndexed) {
  auto saved = location("/notes", sources::StorageKind::external);
  // Twelve items, four files with text and nine still waiting. The three numbers differ so that
  // each text below can be traced to its source.
  auto facts = stats(12, true);
  facts.textFiles = 4;
  facts.queued = 9;
  open(saved, facts, false);
  WindowState s = searchState(Scope::all());
  // The prefix turns this into a content search although the mode is still by name. Further down
  // the same is reached through the mode with a plain query.
  s.browser.query = "content:报告";
  auto line = statusLine(s, index, std::nullopt);
  EXPECT_FALSE(line.indexing);
  EXPECT_FALSE(line.textNote);  // queued, but nothing indexes it now
  // The files were queued all along. The note about text still being indexed appears now because
  // an update is running that can work them off.
  index.running.insert(saved.id);
  line = statusLine(s, index, std::nullopt);
  EXPECT_EQ(line.indexing, "正在整理 · 已发现 12 项");
  EXPECT_EQ(line.fullText, "· 正文 4");
  EXPECT_EQ(line.textNote, std::string(kIndexingTextNote));
  // A name search does not wait for text.
  s.browser.query = "报告";
  line = statusLine(s, index, std::nullopt);
  EXPECT_EQ(line.indexing, "正在整理 · 已发现 12 项");
  EXPECT_FALSE(line.textNote);
  s.browser.searchMode = browser::SearchMode::content;
  EXPECT_EQ(statusLine(s, index, std::nullopt).textNote, std::string(kIndexingTextNote));
}

// --- scope bar and tips ------------------------------------------------------------

TEST_F(FrameViewsTest, ScopeBarFolderButtonAndRelevance) {
  WindowState s = searchState(Scope::mac());
  auto bar = scopeBar(s.browser);
  ASSERT_EQ(bar.buttons.size(), 3u);
  EXPECT_EQ(bar.buttons[0].title, "这台电脑");
  EXPECT_TRUE(bar.buttons[0].selected);
  EXPECT_EQ(bar.buttons[1].title, "当前文件夹");
  // No folder in the history: the folder button searches within home.
  EXPECT_EQ(bar.buttons[1].scope, Scope::withinFolder(browser::Browser::home()));
  // The button offers the home path unresolved. Its canonical form is looked up when the button is
  // pressed.
  EXPECT_EQ(bar.buttons[1].tooltip, browser::Browser::home());
  EXPECT_FALSE(bar.path);

  struct Case {
    browser::SearchMode mode;
    std::string query;
    bool relevance;
  };
  // In name mode the content: prefix makes relevance available, and it is matched with its case,
  // so "Content:x" does not count. In the other two modes the mode alone is enough, even with an
  // empty query.
  const Case cases[] = {
      {browser::SearchMode::name, "content:x", true},
      {browser::SearchMode::name, "Content:x", false},
      {browser::SearchMode::name, "x", false},
      {browser::SearchMode::content, "x", true},
      {browser::SearchMode::both, "", true},
  };
  for (const Case& c : cases) {
    s.browser.searchMode = c.mode;
    s.browser.query = c.query;
    EXPECT_EQ(scopeBar(s.browser).relevance, c.relevance) << c.query;
  }
  // This is not the folder the button would offer, yet the button is marked as selected and the
  // bar gains its path line.
  s.browser.scope = Scope::withinFolder("/elsewhere");
  bar = scopeBar(s.browser);
  EXPECT_TRUE(bar.buttons[1].selected);  // any within-folder scope selects it
  EXPECT_TRUE(bar.path);
}

TEST_F(FrameViewsTest, TipsTableAndNote) {
  // Checked with an assertion that ends the test, as the entries at 1 and 7 are read next.
  ASSERT_EQ(searchTips().size(), 8u);
  EXPECT_STREQ(searchTips()[1].query, "ywxj");
  EXPECT_STREQ(searchTips()[7].caption, "仅文件夹");
  // The note is for a window that is browsing a folder. One that already searches does not get it.
  EXPECT_FALSE(tipsNote(searchState().browser));
  EXPECT_EQ(tipsNote(folderState("/usr").browser),
            "直接输入关键词搜索这台电脑。可切换到当前文件夹及子目录，或搜索所有设备。以下示例跨设备"
            "搜索。");
}

// --- sidebar ---------------------------------------------------------------------

UserFolders fakeFolders(const std::string& home) {
  // Filled by position, so the order has to match the fields of UserFolders. The last one is what
  // the applications row opens. The paths below home are just text here; this function does not
  // create them.
  return {home,
          home + "/Desktop",
          home + "/Documents",
          home + "/Downloads",
          home + "/Pictures",
          home + "/Music",
          home + "/Videos",
          "/usr/share/applications"};
}

// Keeps the order of the rows, so a test can also check which selected row comes first.
std::vector<std::string> selectedTitles(const std::vector<SidebarRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    if (r.selected) out.push_back(r.title);
  }
  return out;
}

// A heading opens its section and the next one closes it. For the rows H1, a, H2, b, asking for H2
// gives b alone. The result is also empty when the heading is missing, which is why hasHeading
// exists beside it.
std::vector<std::string> titlesUnder(const std::vector<SidebarRow>& rows,
                                     const std::string& heading) {
  std::vector<std::string> out;
  bool inside = false;
  for (const auto& r : rows) {
    if (r.kind == SidebarRow::Kind::heading) {
      inside = r.title == heading;
    } else if (inside) {
      out.push_back(r.title);
    }
  }
  return out;
}

bool hasHeading(const std::vector<SidebarRow>& rows, const std::string& heading) {
  return std::any_of(rows.begin(), rows.end(), [&](const SidebarRow& r) {
    return r.kind == SidebarRow::Kind::heading && r.title == heading;
  });
}

TEST_F(FrameViewsTest, SidebarSelectsRowsOfTheCurrentScope) {
  const std::string home = temp.path();
  WindowState recent = searchState(Scope::recent());
  EXPECT_EQ(selectedTitles(sidebarRows(recent, fakeFolders(home), {})),
            std::vector<std::string>{"最近 7 天"});

  WindowState browsing = folderState(home);
  // Pins are kept as the bytes of a JSON array, the form the setting is stored in, so the state is
  // given those bytes and not a list.
  const std::string pinned = nlohmann::json(std::vector<std::string>{home}).dump();
  browsing.places.assign(pinned.begin(), pinned.end());
  auto rows = sidebarRows(browsing, fakeFolders(home), {});
  const std::string last = Scope::directory(home).title();
  // The pinned folder and the home row lead to the same scope, so both are selected, the pin
  // first. The pin takes its title from the folder while the home row keeps its fixed one.
  EXPECT_EQ(selectedTitles(rows), (std::vector<std::string>{last, "个人主目录"}));
  auto pin = std::find_if(rows.begin(), rows.end(), [](const SidebarRow& r) { return r.pinned; });
  ASSERT_NE(pin, rows.end());
  EXPECT_EQ(pin->path, home);
  EXPECT_EQ(pin->tooltip, home);

  WindowState kind = searchState(Scope::kind(core::FileKind::Image));
  rows = sidebarRows(kind, fakeFolders(home), {});
  // Found by its tint and kind because the title would not do: 图片 names both the pictures folder
  // and the image type in this sidebar.
  auto image = std::find_if(rows.begin(), rows.end(), [](const SidebarRow& r) {
    return r.tint == SidebarRow::Tint::kind && r.fileKind == core::FileKind::Image;
  });
  ASSERT_NE(image, rows.end());
  EXPECT_TRUE(image->selected);
  EXPECT_EQ(image->symbol, "photo.fill");
}

TEST_F(FrameViewsTest, SidebarSearchSectionLeavesOutStartupAndExcludedFolders) {
  // Of the four folders two drop out: the one on the startup storage and the excluded one. The
  // third has no storage kind set and is still listed. The share comes before the folders.
  location("/Users/me", sources::StorageKind::mac);
  location("/Volumes/Disk", sources::StorageKind::external);
  location("/Volumes/Gone", std::nullopt);
  location("/Volumes/Hidden", sources::StorageKind::external);
  registry.exclusionList = {"/Volumes/Hidden"};
  sources::NASLocation nas;
  nas.id = QUuid::createUuid();
  nas.name = "库房 NAS";
  nas.endpoint = "https://nas.local";
  nas.share = "photos";
  registry.shareList = {nas};
  WindowState s = searchState(Scope::all());
  auto rows = sidebarRows(s, fakeFolders(temp.path()), {});
  EXPECT_EQ(titlesUnder(rows, "搜索"),
            (std::vector<std::string>{"所有设备", "库房 NAS", "Disk", "Gone"}));
  auto share = std::find_if(rows.begin(), rows.end(),
                            [](const SidebarRow& r) { return r.title == "库房 NAS"; });
  // The tooltip joins the endpoint and the share's name with a slash.
  EXPECT_EQ(share->tooltip, "https://nas.local/photos");
  ASSERT_TRUE(share->online);
  EXPECT_TRUE(*share->online);
  // Shares are listed here by the text form of their id. The mark belongs to the browser's last
  // answer, so the share goes offline in the sidebar without any change in the registry.
  s.browser.cachedShares = {sources::idText(nas.id)};  // answered from its offline copy
  rows = sidebarRows(s, fakeFolders(temp.path()), {});
  share = std::find_if(rows.begin(), rows.end(),
                       [](const SidebarRow& r) { return r.title == "库房 NAS"; });
  EXPECT_FALSE(*share->online);
  auto disk =
      std::find_if(rows.begin(), rows.end(), [](const SidebarRow& r) { return r.title == "Disk"; });
  EXPECT_EQ(disk->symbol, "externaldrive");
  EXPECT_EQ(disk->tooltip, "/Volumes/Disk");
}

TEST_F(FrameViewsTest, SidebarNetworkHeadingOnlyWithEntries) {
  WindowState s = searchState(Scope::all());
  EXPECT_FALSE(hasHeading(sidebarRows(s, fakeFolders(temp.path()), {}), "网络与网盘"));
  MountedNetworkPlaces mounted;
  // One local and one network volume go in. places() returns just the network one, and the local
  // one must not turn up among the network entries.
  s.volumes = {sources::Device::startup(),
               {"share", sources::StorageKind::network, "/mnt/share", std::nullopt, std::nullopt,
                std::nullopt}};
  auto places = mounted.places(s.volumes);
  ASSERT_EQ(places.size(), 1u);
  // The network places are a separate argument. The volumes in the state also feed the list of
  // local places, so the share could appear twice if it were not left out there.
  auto rows = sidebarRows(s, fakeFolders(temp.path()), places);
  EXPECT_TRUE(hasHeading(rows, "网络与网盘"));
  EXPECT_EQ(titlesUnder(rows, "网络与网盘"), std::vector<std::string>{"share"});
  // The network volume is no local place under "位置".
  EXPECT_EQ(titlesUnder(rows, "位置"), (std::vector<std::string>{"这台电脑", "计算机"}));
}

TEST_F(FrameViewsTest, SidebarFixedRowsAndConfinedWindows) {
  WindowState s = searchState(Scope::all());
  auto rows = sidebarRows(s, fakeFolders(temp.path()), {});
  // The whole section is compared, so a new, missing or moved row fails the test.
  EXPECT_EQ(titlesUnder(rows, "个人收藏"),
            (std::vector<std::string>{"最近 7 天", "我的收藏", "个人主目录", "桌面", "文稿", "下载",
                                      "图片", "音乐", "影片", "废纸篓", "应用程序"}));
  EXPECT_EQ(titlesUnder(rows, "类型"),
            (std::vector<std::string>{"文件夹", "文档", "图片", "视频", "音频", "压缩包"}));
  auto apps = std::find_if(rows.begin(), rows.end(),
                           [](const SidebarRow& r) { return r.title == "应用程序"; });
  EXPECT_EQ(apps->scope, Scope::directory("/usr/share/applications"));
  // Confining the window removes the applications row even though its folder lies below this root.
  // Having roots at all decides it, not where they are.
  s.browser.navigationRoots = {"/"};
  rows = sidebarRows(s, fakeFolders(temp.path()), {});
  auto favourites = titlesUnder(rows, "个人收藏");
  EXPECT_EQ(std::count(favourites.begin(), favourites.end(), "应用程序"), 0);

  // Smart folders only while "savedSearches" holds bytes, titled by query.
  SavedSearch saved;
  saved.query = "报告";
  // The saved searches go in encoded, as the setting holds them. With no title given, the row
  // shows the query.
  s.saved = SavedSearch::encode({saved});
  rows = sidebarRows(s, fakeFolders(temp.path()), {});
  auto smart = std::find_if(rows.begin(), rows.end(), [](const SidebarRow& r) {
    return r.kind == SidebarRow::Kind::smartFolder;
  });
  ASSERT_NE(smart, rows.end());
  EXPECT_EQ(smart->title, "报告");
  EXPECT_FALSE(smart->selected);
}

// Works on bytes alone, so it needs neither the fixture nor a window.
TEST(PinnedFolders, DecodeOnlyArraysOfPaths) {
  struct Case {
    std::string bytes;
    std::vector<std::string> paths;
    std::vector<std::string> lenient;  // what the lenient reading gives
  };
  // The strict reading is all or nothing: one bad element, such as the number in ["/a",2], gives
  // an empty list. The lenient one drops that element and keeps /a. An object counts as a path
  // only with a valid base64 text under "s" and no other key. Something that is not an array gives
  // nothing either way.
  const Case cases[] = {
      {"[\"/a\",\"/b\"]", {"/a", "/b"}, {"/a", "/b"}},
      {"", {}, {}},
      {"{\"a\":1}", {}, {}},
      {"[\"/a\",2]", {}, {"/a"}},
      {"[]", {}, {}},
      // A path that is not UTF-8, by its bytes in base64.
      {"[\"/a\",{\"s\":\"L2EvyP0=\"}]", {"/a", "/a/\xc8\xfd"}, {"/a", "/a/\xc8\xfd"}},
      {"[\"/a\",{\"s\":\"L2E!\"}]", {}, {"/a"}},
      {"[{\"s\":\"L2E=\",\"t\":1},\"/b\"]", {}, {"/b"}},
  };
  for (const Case& c : cases) {
    const platform::Bytes bytes(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(pinnedFolders(bytes), c.paths) << c.bytes;
    EXPECT_EQ(pinnedFolders(bytes, true), c.lenient) << c.bytes;
  }
  // The same text as in the table above, so what is written here is known to read back as the same
  // two paths. The path in UTF-8 stays a plain string and the other becomes an object.
  const std::string written = "[\"/a\",{\"s\":\"L2EvyP0=\"}]";
  EXPECT_EQ(pinnedFoldersValue({"/a", "/a/\xc8\xfd"}),
            platform::Bytes(written.begin(), written.end()));
}

// --- search-and-index pane ----------------------------------------------------------

TEST_F(FrameViewsTest, OfflineCatalogueSectionDisablesRebuildAndTextStart) {
  auto folder = location("/Volumes/Disk", sources::StorageKind::external);
  // Opened without access to the folder, which is what offline means here: the catalogue can still
  // be read, so the section knows its 12 items.
  open(folder, stats(12, false), false);
  WindowState s = searchState();
  auto section = locationSection(s, folder, index);
  EXPECT_EQ(section.status, "离线 · 12 项");
  EXPECT_FALSE(section.rebuildEnabled);
  ASSERT_TRUE(section.textSwitch);
  EXPECT_EQ(*section.textSwitch, "开启本机正文索引");
  // The button to start a text index is shown but disabled, because indexing would have to read
  // files that cannot be reached.
  EXPECT_FALSE(section.textSwitchEnabled);
  EXPECT_TRUE(section.recheckEnabled);
  EXPECT_TRUE(section.noTextNote);
  // Rechecking stays possible for an offline location, as it may have come back. A location marked
  // as disconnected loses that as well.
  index.disconnectedSet.insert(folder.id);
  EXPECT_FALSE(locationSection(s, folder, index).recheckEnabled);

  // An offline location with an index may still have it removed.
  auto indexed = location("/Volumes/Text", sources::StorageKind::external);
  // These facts drive the expectations below one by one: text is kept, so the switch offers to
  // clear it; the extended form is missing, so the layout counts as old; two files were skipped,
  // so there are issues to show. Clearing touches the catalogue and not the files, and so is
  // allowed offline.
  auto facts = stats(3, true);
  facts.extendedText = false;
  facts.skippedText = 2;
  facts.textFiles = 9;
  facts.queued = 4;
  open(indexed, facts, false);
  section = locationSection(s, indexed, index);
  EXPECT_EQ(section.textSwitch, "关闭并清除正文索引");
  EXPECT_TRUE(section.textSwitchEnabled);
  EXPECT_EQ(section.counters, "正文 9 份 · 待处理 4 · 跳过 2");
  EXPECT_TRUE(section.oldLayout);
  EXPECT_TRUE(section.issues);
}

TEST_F(FrameViewsTest, SectionStateWordsCommandsAndCache) {
  auto folder = location("/data", sources::StorageKind::external, true);
  auto facts = stats(7);
  // This time with access, to the fixture's temporary folder. The saved path /data is not what
  // gets opened.
  open(folder, facts, true);
  WindowState s = searchState();
  auto section = locationSection(s, folder, index);
  EXPECT_EQ(section.status, "在线 · 7 项");
  EXPECT_FALSE(section.cache);
  // The title follows from the location having been found automatically. For the one added by the
  // user at the end of this test it promises to keep the original files.
  EXPECT_EQ(section.removeTitle, "停止搜索并清除缓存");
  EXPECT_TRUE(section.rebuildEnabled);
  EXPECT_FALSE(section.unreadable);

  struct Size {
    int64_t bytes;
    std::string text;
  };
  // Below a thousand the size is given in bytes, and 1234567 is shortened to 1.2 MB with one
  // decimal. Before a size is in the state, the section shows no cache line.
  for (const Size& c : {Size{999, "缓存 999 字节"}, Size{1234567, "缓存 1.2 MB"}}) {
    s.cacheSizes[folder.id] = c.bytes;
    EXPECT_EQ(locationSection(s, folder, index).cache, c.text);
  }

  // Paused takes the place of online in the status. The text switch disappears, whereas rechecking
  // and rebuilding stay in view and are disabled.
  index.pausedFlag = true;
  section = locationSection(s, folder, index);
  EXPECT_EQ(section.status, "已暂停 · 7 项");
  EXPECT_FALSE(section.textSwitch);
  EXPECT_FALSE(section.recheckEnabled);
  EXPECT_FALSE(section.rebuildEnabled);

  index.pausedFlag = false;
  facts.building = true;
  facts.skipped = 3;
  // The catalogue took its own copy of the facts when it was made, so the changed values have to
  // be opened again under the same id to take effect.
  open(folder, facts, true);
  index.running.insert(folder.id);
  section = locationSection(s, folder, index);
  EXPECT_EQ(section.status, "正在扫描 · 7 项");
  EXPECT_TRUE(section.running);
  EXPECT_FALSE(section.textSwitch);
  EXPECT_EQ(section.unreadable, "3 项未能读取，请检查访问权限。");
  // No update is running any more, but the catalogue still reports that it is building, and that
  // alone keeps the scanning status.
  index.running.clear();
  section = locationSection(s, folder, index);
  EXPECT_EQ(section.status, "正在扫描 · 7 项");  // an unfinished first scan
  EXPECT_FALSE(section.running);

  // Saved and never opened, so the section has no catalogue to report on. The error comes from the
  // index and is shown all the same.
  auto added = location("/mine", sources::StorageKind::external, false);
  index.errorMap[added.id] = "无法读取该目录。";
  section = locationSection(s, added, index);
  EXPECT_FALSE(section.catalogue);
  EXPECT_EQ(section.removeTitle, "移除位置，保留原文件");
  EXPECT_EQ(section.error, "无法读取该目录。");
}

TEST_F(FrameViewsTest, PaneListsLocationsWarningsAndExclusions) {
  location("/data", sources::StorageKind::external);
  // Not excluded by name but lying below /hidden, which is enough: two locations are saved and one
  // section remains.
  location("/hidden/inner", sources::StorageKind::external);
  registry.exclusionList = {"/hidden"};
  index.unavailableList = {"/Volumes/Locked"};
  WindowState s = searchState();
  auto pane = indexPane(s, index);
  EXPECT_EQ(pane.pauseTitle, "暂停更新");
  EXPECT_FALSE(pane.confined);
  EXPECT_TRUE(pane.authoriseEnabled);
  ASSERT_EQ(pane.sections.size(), 1u);
  EXPECT_EQ(pane.sections[0].title, "/data");
  EXPECT_EQ(pane.exclusions, std::vector<std::string>{"/hidden"});
  EXPECT_EQ(pane.warnings,
            std::vector<std::string>{"无法读取 /Volumes/Locked，请检查系统隐私权限"});
  // Pausing changes the title of the button to resuming and also disables granting access to
  // further folders.
  index.pausedFlag = true;
  pane = indexPane(s, index);
  EXPECT_EQ(pane.pauseTitle, "继续更新");
  EXPECT_FALSE(pane.authoriseEnabled);

  WindowState confined = folderState("/hidden/inner");
  // Roots on the browser make the pane count as confined. The window stands in a folder below the
  // excluded one, so the rule for nested paths is what disables the last button.
  confined.browser.navigationRoots = {"/hidden"};
  pane = indexPane(confined, index);
  EXPECT_TRUE(pane.confined);
  EXPECT_FALSE(pane.excludeCurrentEnabled);  // its folder is excluded already
}

}  // namespace
}  // namespace pw::window
