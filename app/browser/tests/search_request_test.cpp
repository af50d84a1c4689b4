#include "browser/search_request.h"

#include <gtest/gtest.h>

#include "browser/browser.h"
#include "fake_registry.h"
#include "test_support.h"

namespace pw::browser {
namespace {

using platform::testing::ScopedEnv;
using platform::testing::TempDir;
using sources::idText;
using sources::StorageKind;
using testing::FakeRegistry;

TEST(SearchModeTest, ExpressionsAndRawValues) {
  struct Case {
    SearchMode mode;
    std::string text, expected;
  };
  const Case cases[] = {
      {SearchMode::content, "  abc\n", "mode:content abc"},
      {SearchMode::both, "  abc\n", "mode:both abc"},
      {SearchMode::name, "  abc\n", "abc"},
      {SearchMode::content, " \t\r\n ", ""},
      {SearchMode::both, "\u3000a b\u00a0", "mode:both a b"},
      {SearchMode::name, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(expression(c.mode, c.text), c.expected) << c.text;
  for (SearchMode mode : kAllSearchModes) EXPECT_EQ(searchModeFrom(rawValue(mode)), mode);
  EXPECT_STREQ(rawValue(SearchMode::both), "全部");
  EXPECT_FALSE(searchModeFrom("name"));
}

// Golden values from the IANA zone data, worked out independently: the
// first instant of the day six days before `now`.
TEST(SearchModeTest, RecentStartsAtTheFirstInstantOfTheSixthDayBefore) {
  struct Case {
    const char* zone;
    int64_t now, since;
  };
  const Case cases[] = {
      {"Asia/Shanghai", 1709604000, 1709049600},     // 2024-03-05 10:00 -> 02-28 00:00
      {"America/Santiago", 1663426800, 1662868800},  // 09-11 has no midnight: 01:00
      {"America/Havana", 1668272400, 1667707200},    // 11-06 midnight twice: the first
      {"Europe/Berlin", 1711841400, 1711321200},     // just after a short night
  };
  for (const auto& c : cases) EXPECT_EQ(recentSince(c.now, c.zone), c.since) << c.zone;
}

class RequestTest : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv data{"XDG_DATA_HOME", tmp / "data"};
  FakeRegistry registry;
  Browser browser{registry};

  void SetUp() override { browser.navigate(Scope::all(), std::nullopt); }

  // A saved folder with an open catalogue, with access when `online`.
  std::shared_ptr<const LocalSource> source(const std::string& name, bool online) {
    return registry.openCatalog(registry.addFolder(tmp / name, StorageKind::mac), online);
  }
};

TEST_F(RequestTest, NoRequestWhileListingOrWithNothingToSearch) {
  EXPECT_FALSE(browser.request()) << "no saved folder, no share";
  registry.shareList.push_back(
      {QUuid::createUuid(), "A", "https://a", "s", std::nullopt, false, std::nullopt});
  browser.scope = Scope::mac();
  EXPECT_FALSE(browser.request()) << "the scope takes no share";
  browser.scope = Scope::all();
  ASSERT_TRUE(browser.request());
  EXPECT_TRUE(browser.request()->versions.empty());
  EXPECT_EQ(browser.request()->sources, std::vector<std::string>{idText(registry.shareList[0].id)});

  // A folder the scope leaves out still makes a request possible.
  source("docs", true);
  browser.scope = Scope::device(shareDevice(registry.shareList[0]));
  registry.shareList.clear();
  auto request = browser.request();
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->sources.empty());
  EXPECT_EQ(request->options.nasDirectory, "");

  browser.navigate(Scope::directory(tmp.path()), std::nullopt, "abc");
  EXPECT_FALSE(browser.request()) << "a window listing a folder";
}

TEST_F(RequestTest, FingerprintFollowsSourcesModeAndSwitches) {
  auto up = source("up", true);
  auto down = source("down", false);
  browser.query = "report";
  auto name = browser.request();
  ASSERT_TRUE(name);
  EXPECT_EQ(name->versions, (std::vector<QUuid>{up->metadataID(), down->metadataID()}));
  EXPECT_EQ(name->sources, (std::vector<std::string>{idText(up->saved().id) + "/true/false",
                                                     idText(down->saved().id) + "/false/false"}));
  EXPECT_EQ(name->revision, registry.revision);
  EXPECT_EQ(name->options.query, "report");
  EXPECT_EQ(browser.request(), name) << "recomputed equal while nothing changed";

  // Text searched: versions are the source ids.
  browser.query = "report Content:x";
  EXPECT_EQ(browser.request()->versions, (std::vector<QUuid>{up->id(), down->id()}));

  // Each of these restarts a search with the same text.
  browser.query = "report";
  auto changed = [&](auto change) {
    auto before = browser.request();
    change();
    return browser.request() != before;
  };
  EXPECT_TRUE(changed([&] {  // a refreshed catalogue
    registry.sources[up->saved().id] =
        std::make_shared<const LocalSource>(up->saved(), up->access(), up->catalog());
  }));
  EXPECT_TRUE(changed([&] {  // a folder lost
    auto now = registry.sources[up->saved().id];
    registry.sources[up->saved().id] = std::make_shared<const LocalSource>(
        now->saved(), nullptr, now->catalog(), now->metadataID());
  }));
  EXPECT_TRUE(changed([&] {  // the folder regained
    auto now = registry.sources[up->saved().id];
    registry.sources[up->saved().id] = std::make_shared<const LocalSource>(
        now->saved(), up->access(), now->catalog(), now->metadataID());
  }));
  EXPECT_TRUE(changed([&] {  // its text indexing switched on
    auto now = registry.sources[up->saved().id];
    bindings::Cancellation cancel;
    now->catalog()->refresh(
        true, {}, bindings::ScanRoot{{}, {}, now->access()->device(), now->saved().inode}, cancel);
    registry.sources[up->saved().id] = std::make_shared<const LocalSource>(
        now->saved(), now->access(), now->catalog(), now->metadataID());
    ASSERT_TRUE(registry.sources[up->saved().id]->withText());
  }));
  EXPECT_TRUE(changed([&] { registry.revision = QUuid::createUuid(); }));
  EXPECT_TRUE(changed([&] { browser.onlineOnly = true; }));
  EXPECT_TRUE(changed([&] { browser.searchMode = SearchMode::both; }));
}

TEST_F(RequestTest, OptionsFromModeScopeAndOrder) {
  source("docs", true);
  registry.exclusionList = {"/var/log"};
  registry.starredSet = {"B/x", "A/y"};
  struct Case {
    const char* name;
    SearchMode mode;
    std::string query;
    bool relevance;
    std::vector<SortDescriptor> order;
    core::SortField sort;
    bool descending;
  };
  const Case cases[] = {
      {"default order",
       SearchMode::name,
       "a",
       false,
       {{RowField::modified, false}},
       core::SortField::Modified,
       true},
      {"creation date asks for modified",
       SearchMode::name,
       "a",
       false,
       {{RowField::created, true}},
       core::SortField::Modified,
       false},
      {"no order", SearchMode::name, "a", false, {}, core::SortField::Modified, false},
      {"kind",
       SearchMode::name,
       "a",
       false,
       {{RowField::kind, false}},
       core::SortField::Kind,
       true},
      {"device",
       SearchMode::name,
       "a",
       false,
       {{RowField::device, true}},
       core::SortField::Device,
       false},
      {"relevance needs text",
       SearchMode::name,
       "a",
       true,
       {{RowField::name, true}},
       core::SortField::Name,
       false},
      {"relevance with content mode",
       SearchMode::content,
       "a",
       true,
       {{RowField::name, true}},
       core::SortField::Relevance,
       true},
      {"relevance with content:",
       SearchMode::name,
       "CONTENT:a",
       true,
       {{RowField::bytes, true}},
       core::SortField::Relevance,
       true},
  };
  for (const auto& c : cases) {
    browser.searchMode = c.mode;
    browser.query = c.query;
    browser.relevance = c.relevance;
    browser.setSortOrder(c.order);
    auto request = browser.request();
    ASSERT_TRUE(request) << c.name;
    EXPECT_EQ(request->options.sort, c.sort) << c.name;
    EXPECT_EQ(request->options.descending, c.descending) << c.name;
    EXPECT_EQ(request->options.excluded, registry.exclusionList);
    EXPECT_EQ(request->options.limit, Browser::pageSize);
    EXPECT_EQ(request->options.offset, 0u);
  }

  // An all-blank query in content mode: no prefix, text still searched.
  browser.searchMode = SearchMode::content;
  browser.query = "   ";
  EXPECT_EQ(browser.request()->options.query, "");
  EXPECT_EQ(browser.request()->versions[0], registry.sources.begin()->second->id());

  // Scope filters.
  browser.scope = Scope::starred();
  auto starred = browser.request()->options;
  EXPECT_EQ(starred.favorites, (std::vector<std::string>{"A/y", "B/x"}));
  EXPECT_FALSE(starred.since);
  browser.scope = Scope::kind(FileKind::Image);
  EXPECT_EQ(browser.request()->options.kind, FileKind::Image);
  EXPECT_FALSE(browser.request()->options.favorites);
  browser.scope = Scope::recent();
  EXPECT_EQ(browser.request(1709604000)->options.since,
            static_cast<uint64_t>(recentSince(1709604000)));
  browser.scope = Scope::withinFolder(tmp.path());
  EXPECT_EQ(browser.request()->options.within, tmp.path());
  EXPECT_FALSE(browser.request()->options.nasDirectory);
}

}  // namespace
}  // namespace pw::browser
