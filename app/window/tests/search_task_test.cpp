// The search task, paging and the folder columns of results, driven through
// BrowserController with a scripted search backend on the manual clock.
#include <gtest/gtest.h>

#include "search_fakes.h"
#include "window/result_views.h"
#include "window/saved_search.h"

namespace pw::window {
namespace {

using namespace std::chrono_literals;
using testing::SearchFixture;

std::vector<std::string> ids(const std::vector<BrowserFile>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

// A window whose first page has been published.
std::unique_ptr<BrowserController> searched(SearchFixture& f,
                                            browser::Scope scope = browser::Scope::mac(),
                                            const std::string& query = "txt") {
  auto w = f.window(std::move(scope), query);
  EXPECT_TRUE(SearchFixture::until([&] { return w->state().session && !w->state().searching; }));
  return w;
}

TEST(SearchTaskTest, CatalogueVersionsAloneKeepMoreThanTheFirstPage) {
  struct Case {
    size_t total;
    bool loadSecondPage;
    bool searchedAgain;
  };
  for (const Case& c : {Case{600, true, false}, Case{1000, false, true}}) {
    SearchFixture f;
    f.search.hits = testing::makeHits(f.sourceId, c.total, 50);
    auto w = searched(f);
    if (c.loadSecondPage) {
      w->loadMore(std::nullopt, 0, false, false);
      ASSERT_TRUE(SearchFixture::until([&] { return !w->state().loadingMore; }));
      ASSERT_EQ(w->state().browser.rows().size(), 600u);
    } else {
      ASSERT_EQ(w->state().browser.rows().size(), 200u);
    }
    w->select(f.sourceId + "/d3/f150.txt");
    auto session = w->state().session;
    auto request = w->state().activeRequest;
    size_t pages = f.search.callsOf("page").size();

    // The location was indexed again: a new object, a new metadata id.
    testing::openSource(f.registry, f.folder);
    ASSERT_NE(w->state().browser.request(), request);
    w->reconcile();
    SearchFixture::settle();
    if (c.searchedAgain) {
      ASSERT_TRUE(SearchFixture::until([&] { return w->state().session != session; }));
      ASSERT_TRUE(SearchFixture::until([&] { return w->state().session != nullptr; }));
      EXPECT_EQ(f.search.callsOf("page").size(), pages + 1) << c.total;
      EXPECT_EQ(w->state().activeRequest, w->state().browser.request());
    } else {
      EXPECT_EQ(f.search.callsOf("page").size(), pages) << "no page call";
      EXPECT_EQ(w->state().session, session);
      EXPECT_EQ(w->state().activeRequest, request) << "not even the active request changes";
      EXPECT_EQ(w->state().browser.rows().size(), 600u);
      EXPECT_EQ(w->state().rowOffset, 0);
    }
    EXPECT_EQ(w->state().selection(), f.sourceId + "/d3/f150.txt");
  }
}

TEST(SearchTaskTest, OnlyTheLastRequestPublishesAndTheSelectionIsRepaired) {
  SearchFixture f;
  f.search.hits = testing::makeHits(f.sourceId, 30, 10);
  auto w = searched(f);
  EXPECT_EQ(w->state().browser.rows().size(), 30u);
  EXPECT_EQ(w->state().selection(), f.sourceId + "/d0/f0.txt") << "the first hit";
  w->select(f.sourceId + "/d2/f25.txt");

  // Held first page of "a", then "ab" answers at once: "a" never shows.
  f.search.holdNext();
  w->updateSearch("a");
  ASSERT_TRUE(SearchFixture::until([&] { return f.search.held(); }));
  EXPECT_TRUE(w->state().searching);
  EXPECT_FALSE(w->state().session) << "no session between a reset and its page";
  w->updateSearch("ab");
  ASSERT_TRUE(SearchFixture::until(
      [&] { return w->state().session && !w->state().searching && !f.search.held(); }));
  auto session = w->state().session;
  EXPECT_EQ(static_cast<testing::ScriptedSession&>(*session).options.query, "ab");
  EXPECT_EQ(static_cast<testing::ScriptedSession&>(*session).catalogs, 1u);
  EXPECT_EQ(w->state().selection(), f.sourceId + "/d2/f25.txt") << "still among the rows";

  // A failure empties the rows and shows the core's text.
  f.search.failure = platform::coreError("搜索结果不完整，请刷新");
  w->updateSearch("abc");
  ASSERT_TRUE(SearchFixture::until([&] { return w->state().searchError.has_value(); }));
  EXPECT_EQ(*w->state().searchError, "搜索结果不完整，请刷新");
  EXPECT_TRUE(w->state().browser.rows().empty());
  EXPECT_EQ(w->state().browser.total, 0);
  EXPECT_FALSE(w->state().session);
  EXPECT_FALSE(w->state().searching);
  EXPECT_FALSE(w->state().queryError) << "the query itself parses";
  EXPECT_EQ(f.search.callsOf("query").size(), 1u);
}

// A keystroke's search starts in the reconcile that sees its request, with
// no turn of the event loop (and no frame) before it; the rows on screen
// stay untouched, not even redrawn, until its page replaces them.
TEST(SearchTaskTest, ANewSearchStartsAtOnceAndLeavesTheShownRowsAlone) {
  SearchFixture f;
  f.search.hits = testing::makeHits(f.sourceId, 30, 10);
  auto w = searched(f);
  const int64_t revision = w->state().browser.rowRevision();
  const size_t pages = f.search.callsOf("page").size();

  f.search.holdNext();
  w->updateSearch("a");
  w->reconcile();
  EXPECT_TRUE(w->state().searching) << "started inside the reconcile";
  EXPECT_EQ(w->state().activeRequest, w->state().browser.request());
  EXPECT_EQ(w->state().browser.rowRevision(), revision);
  EXPECT_EQ(w->state().browser.rows().size(), 30u);
  ASSERT_TRUE(SearchFixture::until([&] { return f.search.held(); }));
  EXPECT_EQ(w->state().browser.rowRevision(), revision) << "nothing new while the page is asked";

  f.search.release();
  ASSERT_TRUE(SearchFixture::until([&] { return w->state().session && !w->state().searching; }));
  EXPECT_EQ(f.search.callsOf("page").size(), pages + 1);
  EXPECT_EQ(w->state().browser.rowRevision(), revision + 1) << "the page's rows, once";
  EXPECT_EQ(ids(w->state().browser.rows()).front(), f.sourceId + "/d0/f0.txt");
}

// The views learn of a new search once its page is asked: a typed query's
// search starts before the views re-read the field (they draw while its
// page is made), and a search that the reconcile starts is told to them
// by the reconcile. Each change they see of a search that runs shows it
// asked.
TEST(SearchTaskTest, TheViewsAreToldOfASearchOnceItsPageIsAsked) {
  SearchFixture f;
  f.search.hits = testing::makeHits(f.sourceId, 30, 10);
  auto w = searched(f);
  struct Seen {
    std::string query;
    bool searching;
    int sessions;
  };
  std::vector<Seen> seen;
  QObject::connect(w.get(), &BrowserController::changed, [&] {
    seen.push_back({w->state().browser.query, w->state().searching, f.search.sessions.load()});
  });
  const int before = f.search.sessions;

  f.search.holdNext();
  w->updateSearch("a");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().query, "a");
  EXPECT_TRUE(seen.front().searching) << "the first change the views see";
  EXPECT_EQ(seen.front().sessions, before + 1);
  ASSERT_TRUE(SearchFixture::until([&] { return f.search.held(); }));
  f.search.release();
  ASSERT_TRUE(SearchFixture::until([&] { return w->state().session && !w->state().searching; }));

  // Typing while a folder is shown leaves the folder for a search, asked
  // before the views see the new location.
  auto folder = f.window(browser::Scope::directory("/data"));
  SearchFixture::settle();
  std::vector<Seen> leaving;
  QObject::connect(folder.get(), &BrowserController::changed, [&] {
    leaving.push_back(
        {folder->state().browser.query, folder->state().searching, f.search.sessions.load()});
  });
  const int inFolder = f.search.sessions;
  folder->updateSearch("a");
  ASSERT_FALSE(folder->state().browser.directory());
  ASSERT_FALSE(leaving.empty());
  EXPECT_TRUE(leaving.front().searching) << "the first change the views see";
  EXPECT_EQ(leaving.front().sessions, inFolder + 1);
  ASSERT_TRUE(
      SearchFixture::until([&] { return folder->state().session && !folder->state().searching; }));
  const int asked = f.search.sessions;

  // A request changed by other means is searched by the reconcile.
  seen.clear();
  w->setSearchMode(browser::SearchMode::both);
  ASSERT_FALSE(seen.empty());
  EXPECT_FALSE(seen.back().searching) << "not searched before the reconcile";
  seen.clear();
  w->reconcile();
  ASSERT_FALSE(seen.empty()) << "the reconcile tells the views";
  EXPECT_TRUE(seen.back().searching);
  EXPECT_EQ(seen.back().sessions, asked + 1);
  ASSERT_TRUE(SearchFixture::until([&] { return w->state().session && !w->state().searching; }));
  EXPECT_EQ(w->state().browser.rows().size(), 30u);
}

// A first page that fails asks whether the query fails on its own; only
// then is the failure the query's.
TEST(SearchTaskTest, AFailureIsTheQuerysWhenTheQueryFailsOnItsOwn) {
  SearchFixture f;
  f.search.hits = testing::makeHits(f.sourceId, 3, 3);
  auto w = searched(f);
  EXPECT_TRUE(f.search.callsOf("query").empty()) << "asked only after a failure";

  f.search.failure = platform::coreError("搜索条件无效，请检查引号、单位、日期和运算符");
  f.search.failingQueries = {"\"报告"};
  w->updateSearch("\"报告");
  ASSERT_TRUE(SearchFixture::until([&] { return w->state().searchError.has_value(); }));
  EXPECT_TRUE(w->state().queryError);
  EXPECT_EQ(emptyResultsText(w->state(), false).subtitle, "请检查搜索条件");

  // A new search starts without the old verdict.
  f.search.failure.reset();
  w->updateSearch("报告");
  ASSERT_TRUE(SearchFixture::until([&] { return w->state().session && !w->state().searching; }));
  EXPECT_FALSE(w->state().searchError);
  EXPECT_FALSE(w->state().queryError);
}

TEST(PagingTest, PagesBeforeAndAfterTheLoadedRows) {
  // rowOffset comes from leaving the column view around a focused file at
  // `position` (the page starts 200 hits before it), then "previous".
  struct Case {
    uint64_t position;
    int64_t offsetAfterLeaving;
    uint64_t start;
    uint32_t limit;
    int64_t offsetAfter;
  };
  for (const Case& c : {Case{1400, 1200, 700, 500, 700}, Case{500, 300, 0, 300, 0}}) {
    SearchFixture f;
    // One hit per folder: every hit is a row of the folders column.
    f.search.hits = testing::makeHits(f.sourceId, 3000, 1);
    auto w = searched(f);
    w->setMode(ResultMode::columns);
    SearchFixture::settle();
    ASSERT_TRUE(SearchFixture::until([&] { return w->state().browser.columnRows().has_value(); }));
    const std::string focus =
        f.sourceId + "/d" + std::to_string(c.position) + "/f" + std::to_string(c.position) + ".txt";
    w->select(focus);
    w->setMode(ResultMode::list);
    ASSERT_TRUE(SearchFixture::until([&] { return !w->state().browser.columnRows(); }));
    ASSERT_EQ(w->state().rowOffset, c.offsetAfterLeaving) << c.position;
    ASSERT_EQ(w->state().browser.rows().size(), 500u);
    auto pages = f.search.callsOf("page");
    EXPECT_EQ(pages.back().offset, static_cast<uint64_t>(c.offsetAfterLeaving));
    EXPECT_EQ(pages.back().limit, 500u);
    EXPECT_EQ(w->state().selection(), focus) << "the focused file is among the rows";

    w->loadMore(std::nullopt, 0, false, true);
    ASSERT_TRUE(SearchFixture::until([&] { return !w->state().loadingMore; }));
    pages = f.search.callsOf("page");
    EXPECT_EQ(pages.back().offset, c.start);
    EXPECT_EQ(pages.back().limit, c.limit);
    EXPECT_EQ(w->state().rowOffset, c.offsetAfter);
    EXPECT_EQ(w->state().browser.rows().size(), 500u + c.limit);
    EXPECT_EQ(w->state().browser.rows().front().relative,
              "d" + std::to_string(c.start) + "/f" + std::to_string(c.start) + ".txt");
    EXPECT_EQ(w->state().browser.total, 3000);
  }
}

TEST(PagingTest, TheNextPageStartsAtTheLoadedEnd) {
  SearchFixture f;
  f.search.hits = testing::makeHits(f.sourceId, 1000, 100);
  f.search.firstPageSize = 450;
  auto w = searched(f);
  ASSERT_EQ(w->state().browser.rows().size(), 450u);
  BrowserFile notLast = w->state().browser.rows()[3];
  w->loadMore(notLast, 0, false, false);  // not the last loaded row: nothing
  EXPECT_FALSE(w->state().loadingMore);
  w->loadMore(std::nullopt, 0, false, true);  // nothing before offset 0
  EXPECT_FALSE(w->state().loadingMore);

  w->loadMore(w->state().browser.rows().back(), 0, false, false);
  EXPECT_TRUE(w->state().loadingMore);
  w->loadMore(std::nullopt, 0, false, false);  // one page at a time
  ASSERT_TRUE(SearchFixture::until([&] { return !w->state().loadingMore; }));
  auto pages = f.search.callsOf("page");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[1].offset, 450u);
  EXPECT_EQ(pages[1].limit, 500u);
  EXPECT_EQ(w->state().browser.rows().size(), 950u);
  EXPECT_EQ(w->state().browser.rows()[450].relative, "d4/f450.txt");

  // A failing page drops the whole result list.
  f.search.failure = platform::coreError("任务已取消");
  w->loadMore(std::nullopt, 0, false, false);
  ASSERT_TRUE(SearchFixture::until([&] { return !w->state().loadingMore; }));
  EXPECT_FALSE(w->state().session);
  EXPECT_TRUE(w->state().browser.rows().empty());
  EXPECT_EQ(w->state().searchError, "任务已取消");
}

// Moving the selection past either end of the loaded rows pages through the
// search task and then moves by the step that asked for the page.
TEST(PagingTest, TheSelectionPastTheLoadedRowsFetchesThePageAndMovesOn) {
  struct Case {
    const char* name;
    int64_t step;
    bool extend;
    size_t pageOffset, pageLimit;
    std::string selectedAfter;
  };
  const Case cases[] = {
      {"down from the last row", 1, false, 200, 500, "d2/f200.txt"},
      {"shift-down from the last row", 1, true, 200, 500, "d2/f200.txt"},
  };
  for (const Case& c : cases) {
    SearchFixture f;
    f.search.hits = testing::makeHits(f.sourceId, 1000, 100);
    auto w = searched(f);
    ASSERT_EQ(w->state().browser.rows().size(), 200u);
    w->select(w->state().browser.rows().back().id);
    w->moveSelection(c.step, c.extend);
    EXPECT_TRUE(w->state().loadingMore) << c.name;
    ASSERT_TRUE(SearchFixture::until([&] { return !w->state().loadingMore; })) << c.name;
    auto pages = f.search.callsOf("page");
    EXPECT_EQ(pages.back().offset, c.pageOffset) << c.name;
    EXPECT_EQ(pages.back().limit, c.pageLimit) << c.name;
    EXPECT_EQ(w->state().selection(), f.sourceId + "/" + c.selectedAfter) << c.name;
    EXPECT_EQ(w->state().selected.ids.size(), c.extend ? 2u : 1u) << c.name;
  }
  // Up from the first row of rows that start later asks for the rows before.
  SearchFixture f;
  f.search.hits = testing::makeHits(f.sourceId, 1000, 100);
  auto w = searched(f);
  w->stateForTests().rowOffset = 200;
  w->select(w->state().browser.rows().front().id);
  w->moveSelection(-1, false);
  EXPECT_TRUE(w->state().loadingMore);
  ASSERT_TRUE(SearchFixture::until([&] { return !w->state().loadingMore; }));
  const auto before = f.search.callsOf("page").back();
  EXPECT_EQ(before.offset, 0u);
  EXPECT_EQ(before.limit, 200u);
  EXPECT_EQ(w->state().rowOffset, 0);
}

TEST(PagingTest, APageOfAReplacedSessionChangesNothing) {
  SearchFixture f;
  f.search.hits = testing::makeHits(f.sourceId, 1000, 100);
  auto w = searched(f);
  f.search.holdNext();
  w->loadMore(std::nullopt, 0, false, false);
  ASSERT_TRUE(SearchFixture::until([&] { return f.search.held(); }));

  // Select-all keeps a search alive, a new query does not.
  w->updateSearch("other");
  ASSERT_TRUE(SearchFixture::until([&] {
    return w->state().session &&
           static_cast<testing::ScriptedSession&>(*w->state().session).options.query == "other";
  }));
  EXPECT_FALSE(w->state().loadingMore) << "the new search reset it";
  auto rows = ids(w->state().browser.rows());
  f.search.release();
  ASSERT_TRUE(SearchFixture::until([&] { return !f.search.held(); }));
  SearchFixture::settle();
  EXPECT_EQ(ids(w->state().browser.rows()), rows);
  EXPECT_FALSE(w->state().loadingMore);
  EXPECT_EQ(w->state().rowOffset, 0);
}

TEST(SearchTaskTest, RecentSearchesRecordTheSettledSearchOnly) {
  SearchFixture f;
  auto w = f.window(browser::Scope::all());
  SearchFixture::settle();
  w->updateSearch("q");
  SearchFixture::settle();
  f.clock.advance(1s);
  w->updateSearch("qq");
  SearchFixture::settle();
  f.clock.advance(1999ms);
  EXPECT_FALSE(f.settings.bytes(keys::recentSearches).has_value()) << "not yet";
  f.clock.advance(1ms);
  auto list = SavedSearch::read(f.settings.bytes(keys::recentSearches).value_or(platform::Bytes{}));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].query, "qq");
  EXPECT_TRUE(list[0].all);

  // A query while a folder is shown is never recorded.
  SearchFixture g;
  auto folder = g.window(browser::Scope::directory("/data"), "report");
  SearchFixture::settle();
  g.clock.advance(10s);
  SearchFixture::settle();
  EXPECT_FALSE(g.settings.bytes(keys::recentSearches).has_value());
}

TEST(SearchTaskTest, NasSharesWaitForTypedQueriesAndWarnForUnreadableTokens) {
  struct Case {
    std::string query;
    bool waits;
  };
  for (const Case& c : {Case{"", false}, Case{"a", true}}) {
    SearchFixture f;
    sources::NASLocation readable{QUuid::createUuid(), "家庭 NAS", "https://nas", "s1"};
    sources::NASLocation locked{QUuid::createUuid(), "办公 NAS", "https://office", "s2"};
    f.registry.shareList = {readable, locked};
    f.secrets.tokens[sources::idText(readable.id)] = "token";
    f.search.hits = testing::makeHits(f.sourceId, 5, 5);
    auto w = f.window(browser::Scope::all(), c.query);
    SearchFixture::settle();
    if (c.waits) {
      // Held by the virtual clock; without the wait the page may already
      // have come back by now.
      ASSERT_TRUE(w->state().searching);
      f.clock.advance(219ms);
      SearchFixture::settle();
      EXPECT_TRUE(f.search.callsOf("page").empty()) << "still waiting";
      f.clock.advance(1ms);
    }
    ASSERT_TRUE(SearchFixture::until([&] { return !w->state().searching; })) << c.query;
    ASSERT_EQ(f.search.callsOf("page").size(), 1u);
    auto nas = f.search.callsOf("nas");
    ASSERT_EQ(nas.size(), 1u);
    EXPECT_EQ(nas[0].accounts, std::vector<std::string>{sources::idText(readable.id)});
    EXPECT_EQ(w->state().searchWarnings, std::vector<std::string>{"办公 NAS · 无法读取密钥环授权"});
    EXPECT_EQ(w->state().browser.rows().size(), 5u);
  }
}

TEST(ColumnTest, TheFileColumnGrowsBy500UntilItHoldsTheFolder) {
  SearchFixture f;
  // 3000 hits: folders of 1,200 hits each (d0 and d1) and d2.
  f.search.hits = testing::makeHits(f.sourceId, 3000, 1200);
  auto w = searched(f);
  w->setMode(ResultMode::columns);
  ASSERT_TRUE(SearchFixture::until([&] { return w->state().browser.columnRows().has_value(); }));
  auto limits = [&] {
    std::vector<uint64_t> out;
    for (const auto& c : f.search.callsOf("columns")) out.push_back(c.columnLimit);
    return out;
  };
  EXPECT_EQ(limits(), std::vector<uint64_t>{500});
  EXPECT_EQ(w->state().folderTotal, 1200);
  // Rows: the first hit of d1 and d2, and 500 of d0.
  EXPECT_EQ(w->state().browser.columnRows()->size(), 502u);

  // Moving the focus inside the folder asks nothing new.
  w->select(f.sourceId + "/d0/f7.txt");
  SearchFixture::settle();
  EXPECT_EQ(limits().size(), 1u);

  for (uint64_t expected : {1000u, 1500u}) {
    const auto& rows = *w->state().browser.columnRows();
    auto last = std::find_if(rows.rbegin(), rows.rend(),
                             [](const BrowserFile& r) { return r.folder == "d0"; });
    w->loadMore(*last, 0, false, false);
    ASSERT_TRUE(SearchFixture::until(
        [&] { return !w->state().collectingFolders && limits().back() == expected; }));
    ASSERT_TRUE(SearchFixture::until([&] { return !w->state().collectingFolders; }));
  }
  EXPECT_EQ(w->state().columnLimit, 1500);
  w->loadMore(std::nullopt, 0, false, false);  // 1500 is not below 1,200
  SearchFixture::settle();
  EXPECT_EQ(limits(), (std::vector<uint64_t>{500, 1000, 1500}));
  EXPECT_EQ(w->state().browser.columnRows()->size(), 1202u);

  // A new session with equal fields (the share list was renewed) asks again.
  f.registry.revision = QUuid::createUuid();
  w->reconcile();
  ASSERT_TRUE(SearchFixture::until([&] { return limits().size() == 4; }));
  EXPECT_EQ(limits().back(), 500u) << "a new search starts at 500";
  EXPECT_NE(f.search.callsOf("columns")[3].session, f.search.callsOf("columns")[2].session);
}

TEST(ColumnTest, AHitWithoutADeviceFailsTheColumnQuery) {
  SearchFixture f;
  f.search.hits = testing::makeHits(f.sourceId, 400, 100);
  f.search.hits[350].sourceId = "gone";  // a source the window does not search
  auto w = searched(f);
  w->setMode(ResultMode::columns);
  ASSERT_TRUE(SearchFixture::until([&] { return w->state().searchError.has_value(); }));
  EXPECT_EQ(*w->state().searchError, "文件不存在。");
  EXPECT_FALSE(w->state().session);
  EXPECT_TRUE(w->state().browser.rows().empty());
  ASSERT_TRUE(SearchFixture::until([&] { return !w->state().collectingFolders; }));
  EXPECT_FALSE(w->state().browser.columnRows());
}

TEST(NoticeTest, ANoticeLastsUntil1800msAfterItWasSet) {
  SearchFixture f;
  auto w = f.window();
  w->showCopied("已复制路径");
  SearchFixture::settle();
  f.clock.advance(1000ms);
  w->showCopied("已导出搜索结果");
  SearchFixture::settle();
  f.clock.advance(800ms);  // the first notice's time: the second stays
  SearchFixture::settle();
  EXPECT_EQ(w->state().copied, "已导出搜索结果");
  f.clock.advance(999ms);
  EXPECT_EQ(w->state().copied, "已导出搜索结果");
  f.clock.advance(1ms);
  EXPECT_EQ(w->state().copied, std::nullopt);
}

}  // namespace
}  // namespace pw::window
