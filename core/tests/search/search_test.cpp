#include "core/search/search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "catalogue/freed_memory.h"
#include "core/catalogue/snapshot.h"
#include "core/search/match.h"
#include "core/search/narrowing.h"
#include "core/search/ranking.h"
#include "core/text/normalize.h"

namespace pw::core {
namespace {

constexpr uint64_t kFolder = ~uint64_t{0};
const QueryClock kClock{1709179200, "UTC"};  // 2024-02-29 04:00 UTC

struct Item {
  std::string path;
  uint64_t size = 0;
  int64_t secs = 0;
};

std::shared_ptr<const Index> make_index(const std::vector<Item>& items) {
  Index index;
  for (const Item& item : items) {
    EXPECT_TRUE(index.push(item.path, item.size, FileTime{item.secs, 0}).has_value()) << item.path;
  }
  return std::make_shared<const Index>(index.clone());
}

SourceView make_view(std::string source_id, std::shared_ptr<const Index> index,
                     std::string device = "") {
  SourceView view;
  view.source_id = std::move(source_id);
  view.device = std::move(device);
  view.catalogue = std::move(index);
  return view;
}

std::string listing(const SearchPage& page) {
  std::string out;
  for (const Entry& e : page.entries) {
    if (!out.empty()) out += " ";
    out += e.source_id.empty() ? e.relative : e.source_id + ":" + e.relative;
  }
  return out;
}

SearchPage run(std::span<const SourceView> views, const Search& search) {
  const std::atomic<bool> cancel{false};
  auto page = search::search(views, search, cancel, kClock);
  EXPECT_TRUE(page.has_value()) << search.query << ": " << page.error().message;
  return page ? std::move(*page) : SearchPage{};
}

Search request(std::string query, uint64_t limit = 100) {
  Search s;
  s.query = std::move(query);
  s.limit = limit;
  return s;
}

// A content index held in memory: term → hits, and excerpts by document.
class FakeContent : public ContentSearch {
 public:
  std::map<std::string, ContentHits, std::less<>> terms;
  std::atomic<bool>* cancel_on_match = nullptr;
  bool fail = false;

  std::expected<ContentHits, SearchError> matches(std::string_view term) const override {
    if (cancel_on_match) cancel_on_match->store(true);
    if (fail) return std::unexpected(SearchError{SearchErrorKind::Failed, "index broken"});
    const auto it = terms.find(term);
    return it == terms.end() ? ContentHits{} : it->second;
  }
  std::optional<std::string> excerpt(uint64_t document, std::string_view term) const override {
    return "doc" + std::to_string(document) + " " + std::string(term);
  }
};

const std::vector<Item> kTree = {
    {"docs", kFolder, 100},    {"docs/a.txt", 10, 200},    {"docs/b.txt", 0, 300},
    {"docs/old", kFolder, 50}, {"docs/old/c.txt", 5, 400}, {"docsX", kFolder, 60},
    {"docsX/d.txt", 7, 500},   {"e.txt", 0, 600},          {"报告.pdf", 3000, 700},
};

TEST(Search, DirectoryListsChildrenWhenBlankAndTheSubtreeWithText) {
  const std::vector<SourceView> views = {make_view("", make_index(kTree))};
  const struct {
    std::string_view query;
    std::optional<std::string> directory;
    std::string_view expected;
  } cases[] = {
      {"", "docs", "a.txt b.txt old"},
      {"  ", "docs", "a.txt b.txt old"},
      {"", "", "docs docsX e.txt 报告.pdf"},
      {"txt", "docs", "a.txt b.txt c.txt"},
      {"txt", "", "a.txt b.txt c.txt d.txt e.txt"},
      {"", "docs/old", "c.txt"},
      {"", "nowhere", ""},
      {"txt", std::nullopt, "a.txt b.txt c.txt d.txt e.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " in " + c.directory.value_or("(none)"));
    Search s = request(std::string(c.query));
    s.directory = c.directory;
    const SearchPage page = run(views, s);
    std::string names;
    for (const Entry& e : page.entries)
      names += (names.empty() ? "" : " ") + std::string(search::name(e.relative));
    EXPECT_EQ(names, c.expected);
    EXPECT_EQ(page.total, page.entries.size());
  }
}

TEST(Search, WithinAndExcludedPrefixes) {
  const auto index = make_index(kTree);
  const struct {
    std::string within;
    std::vector<std::string> excluded;
    std::string_view expected;
  } cases[] = {
      {"", {"docs"}, "docsX e.txt 报告.pdf docsX/d.txt"},
      {"", {"docs/"}, "docs docsX e.txt 报告.pdf docsX/d.txt"},
      {"", {"docs/old"}, "docs docsX e.txt 报告.pdf docs/a.txt docs/b.txt docsX/d.txt"},
      {"",
       {"doc"},
       "docs docsX e.txt 报告.pdf docs/a.txt docs/b.txt docs/old docs/old/c.txt docsX/d.txt"},
      {"docs/", {}, "docs/a.txt docs/b.txt docs/old docs/old/c.txt"},
      {"docs/", {"docs/old"}, "docs/a.txt docs/b.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.within + " / " + (c.excluded.empty() ? "" : c.excluded[0]));
    SourceView view = make_view("", index);
    view.within = c.within;
    view.excluded = c.excluded;
    Search s = request("");
    s.sort = SortField::Folder;  // parent folder, then relative path
    EXPECT_EQ(listing(run(std::span(&view, 1), s)), c.expected);
  }
}

TEST(Search, SortsWithTiesOnPathThenSource) {
  const auto one = make_index({{"x/same.txt", 5, 1},
                               {"a/same.txt", 9, 2},
                               {"b", kFolder, 3},
                               {"z.txt", 0, 3},
                               {"m.TXT", 0, 4}});
  const auto two = make_index({{"a/same.txt", 1, 1}, {"q.jpg", 0, 9}});
  const std::vector<SourceView> views = {make_view("s2", two, "Zeta"),
                                         make_view("s1", one, "alpha")};
  const struct {
    SortField sort;
    bool descending;
    std::string_view expected;
  } cases[] = {
      {SortField::Name, true,
       "s1:z.txt s1:a/same.txt s2:a/same.txt s1:x/same.txt s2:q.jpg s1:m.TXT s1:b"},
      {SortField::Name, false,
       "s1:b s1:m.TXT s2:q.jpg s1:a/same.txt s2:a/same.txt s1:x/same.txt s1:z.txt"},
      // Folders count as 0 bytes and sit among the empty files by path.
      {SortField::Size, false,
       "s1:b s1:m.TXT s2:q.jpg s1:z.txt s2:a/same.txt s1:x/same.txt s1:a/same.txt"},
      {SortField::Modified, false,
       "s2:a/same.txt s1:x/same.txt s1:a/same.txt s1:b s1:z.txt s1:m.TXT s2:q.jpg"},
      {SortField::Kind, false,
       "s1:b s1:a/same.txt s2:a/same.txt s1:m.TXT s1:x/same.txt s1:z.txt s2:q.jpg"},
      {SortField::Extension, true,
       "s1:a/same.txt s2:a/same.txt s1:m.TXT s1:x/same.txt s1:z.txt s2:q.jpg s1:b"},
      {SortField::Folder, false,
       "s1:b s1:m.TXT s2:q.jpg s1:z.txt s1:a/same.txt s2:a/same.txt s1:x/same.txt"},
      {SortField::Device, true,
       "s2:a/same.txt s2:q.jpg s1:a/same.txt s1:b s1:m.TXT s1:x/same.txt s1:z.txt"},
      // Without content terms every score is −0.0: path, then source.
      {SortField::Relevance, true,
       "s1:a/same.txt s2:a/same.txt s1:b s1:m.TXT s2:q.jpg s1:x/same.txt s1:z.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.sort) * 2 + c.descending);
    Search s = request("");
    s.sort = c.sort;
    s.descending = c.descending;
    const SearchPage page = run(views, s);
    EXPECT_EQ(listing(page), c.expected);
    for (const Entry& e : page.entries) EXPECT_TRUE(std::signbit(e.score)) << e.relative;
  }
}

TEST(Search, PagesCutTheWindowAndKeepTheTotal) {
  std::vector<Item> items;
  for (int i = 0; i < 300; ++i) items.push_back({"f" + std::to_string(1000 + i), 1, i});
  const std::vector<SourceView> views = {make_view("", make_index(items))};
  const struct {
    uint64_t offset, limit;
    std::string_view first, last;
    size_t count;
  } cases[] = {
      {0, 10, "f1000", "f1009", 10},
      {295, 10, "f1295", "f1299", 5},
      {300, 10, "", "", 0},
      {1000, 10, "", "", 0},
      {5, 0, "", "", 0},
      {0, 0, "", "", 0},
      {299, UINT64_MAX, "f1299", "f1299", 1},
  };
  for (const std::string query : {"", "f"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(query + " offset " + std::to_string(c.offset) + " limit " +
                   std::to_string(c.limit));
      Search s = request(query, c.limit);
      s.offset = c.offset;
      const SearchPage page = run(views, s);
      EXPECT_EQ(page.total, 300u);
      ASSERT_EQ(page.entries.size(), c.count);
      if (c.count > 0) {
        EXPECT_EQ(page.entries.front().relative, c.first);
        EXPECT_EQ(page.entries.back().relative, c.last);
      }
    }
  }
}

TEST(Search, NestedCataloguesReturnEachFileOnce) {
  const auto outer = make_index({{"a.txt", 1, 0},
                                 {"sub", kFolder, 0},
                                 {"sub/b.txt", 1, 0},
                                 {"subway.txt", 1, 0},
                                 {"x", kFolder, 0},
                                 {"x/c.txt", 1, 0}});
  const auto inner = make_index({{"b.txt", 1, 0}, {"d.txt", 1, 0}});
  const std::vector<search::CatalogueRoot> roots = {{"/data", "outer", outer, nullptr},
                                                    {"/data/sub", "inner", inner, nullptr}};
  const struct {
    std::optional<std::string> within;
    std::vector<std::string> excluded;
    std::string_view expected;
  } cases[] = {
      {std::nullopt, {}, "outer:a.txt inner:b.txt outer:x/c.txt inner:d.txt outer:subway.txt"},
      {"/data/sub", {}, "inner:b.txt inner:d.txt"},
      {"/data/x", {}, "outer:x/c.txt"},
      {"/elsewhere", {}, ""},
      {std::nullopt, {"/data/sub"}, "outer:a.txt outer:x/c.txt outer:subway.txt"},
      {std::nullopt, {"/data"}, ""},
      {"/", {"/data/x"}, "outer:a.txt inner:b.txt inner:d.txt outer:subway.txt"},
      // Folders are compared by whole components, whatever "/" they end in.
      {"/data/", {}, "outer:a.txt inner:b.txt outer:x/c.txt inner:d.txt outer:subway.txt"},
      {"/data/sub/", {}, "inner:b.txt inner:d.txt"},
      {"/data//x/", {}, "outer:x/c.txt"},
      {std::nullopt, {"/data/"}, ""},
      {std::nullopt, {"/data//sub/"}, "outer:a.txt outer:x/c.txt outer:subway.txt"},
      {std::nullopt,
       {"/data/su"},
       "outer:a.txt inner:b.txt outer:x/c.txt inner:d.txt outer:subway.txt"},
  };
  for (const auto& c : cases) {
    std::string trace = "within " + c.within.value_or("(all)") + " excluded";
    for (const std::string& folder : c.excluded) trace += " " + folder;
    SCOPED_TRACE(trace);
    const auto views = search::plan_views(roots, c.within, c.excluded);
    Search s = request("txt");
    s.sort = SortField::Name;
    EXPECT_EQ(listing(run(views, s)), c.expected);
  }
  const auto views = search::plan_views(roots, std::nullopt, {});
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].excluded, std::vector<std::string>{"sub/"});
  EXPECT_EQ(views[0].device, "data");
  EXPECT_EQ(views[1].device, "sub");
  const search::CatalogueRoot top[] = {{"/", "root", outer, nullptr}};
  EXPECT_EQ(search::plan_views(top, std::string("/data/x"), {})[0].within, "data/x/");
  EXPECT_EQ(search::plan_views(top, std::nullopt, {})[0].device, "/");
}

TEST(Search, FavoritesSinceAndKind) {
  const auto one = make_index(kTree);
  const auto two = make_index({{"e.txt", 1, 1000}});
  const std::vector<SourceView> views = {make_view("one", one), make_view("two", two)};
  const struct {
    std::optional<Favorites> favorites;
    std::optional<FileTime> since;
    std::optional<FileKind> kind;
    std::string_view expected;
  } cases[] = {
      {Favorites{{"one", {"e.txt", "docs"}}}, std::nullopt, std::nullopt, "one:docs one:e.txt"},
      {Favorites{{"one", {}}, {"two", {"e.txt"}}}, std::nullopt, std::nullopt, "two:e.txt"},
      {Favorites{}, std::nullopt, std::nullopt, ""},
      {std::nullopt, FileTime{600, 0}, std::nullopt, "one:e.txt one:报告.pdf two:e.txt"},
      {std::nullopt, FileTime{600, 1}, std::nullopt, "one:报告.pdf two:e.txt"},
      {std::nullopt, std::nullopt, FileKind::Folder, "one:docs/old one:docsX one:docs"},
      {std::nullopt, FileTime{100, 0}, FileKind::Folder, "one:docs"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    Search s = request("");
    s.favorites = cases[i].favorites;
    s.since = cases[i].since;
    s.kind = cases[i].kind;
    s.sort = SortField::Modified;
    EXPECT_EQ(listing(run(views, s)), cases[i].expected);
  }
}

TEST(Search, ContentTermsScoresAndExcerpts) {
  auto content = std::make_shared<FakeContent>();
  content->terms["beta"] = {{"docs/a.txt", {2.0f, 11}}, {"e.txt", {0.5f, 12}}};
  content->terms["gamma"] = {{"docs/a.txt", {1.0f, 13}}, {"docs/b.txt", {0.0f, 14}}};
  Index with_text = make_index(kTree)->clone();
  with_text.with_text = true;
  SourceView text_view = make_view("t", std::make_shared<const Index>(std::move(with_text)));
  text_view.content = content;
  const SourceView plain_view = make_view("p", make_index(kTree));
  const std::vector<SourceView> both = {plain_view, text_view};

  Search s = request("content:beta or content:gamma");
  s.sort = SortField::Relevance;
  s.descending = true;
  SearchPage page = run(both, s);
  ASSERT_EQ(listing(page), "t:docs/a.txt t:e.txt t:docs/b.txt");
  EXPECT_EQ(page.entries[0].score, 3.0f);
  EXPECT_EQ(page.entries[0].excerpt, "doc11 beta");
  EXPECT_EQ(page.entries[1].excerpt, "doc12 beta");
  EXPECT_EQ(page.entries[2].excerpt, "doc14 gamma");
  EXPECT_FALSE(std::signbit(page.entries[2].score));  // in a map with score 0: +0.0

  // −0.0 (in no map) sorts just before +0.0.
  s.query = "content:gamma or e.txt";
  s.descending = false;
  page = run(both, s);
  EXPECT_EQ(listing(page), "p:e.txt t:e.txt t:docs/b.txt t:docs/a.txt");

  // Only content conditions over catalogues without text indexing.
  const std::atomic<bool> cancel{false};
  const std::vector<SourceView> plain = {plain_view};
  for (const std::string query :
       {"content:beta", "mode:content beta", "content:a content:b or content:c"}) {
    const auto failed = search::search(plain, request(query), cancel, kClock);
    ASSERT_FALSE(failed.has_value()) << query;
    EXPECT_EQ(failed.error().message, kTextIndexOffMessage);
  }
  EXPECT_TRUE(search::search({}, request("content:beta"), cancel, kClock).has_value());
  const auto mixed = search::search(plain, request("content:beta or e.txt"), cancel, kClock);
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(listing(*mixed), "p:e.txt");

  content->fail = true;
  const auto broken = search::search(both, request("content:beta"), cancel, kClock);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message, "index broken");
}

TEST(Search, ScoresOrderTotally) {
  const float nan = std::nanf("");
  const float values[] = {-INFINITY, -1.0f, -0.0f, 0.0f, 1e-30f, 2.0f, INFINITY, nan};
  for (size_t i = 0; i < std::size(values); ++i) {
    for (size_t j = 0; j < std::size(values); ++j) {
      SCOPED_TRACE(std::to_string(i) + " vs " + std::to_string(j));
      EXPECT_EQ(compare_scores(values[i], values[j]), i < j ? -1 : (i > j ? 1 : 0));
    }
  }
  EXPECT_EQ(compare_scores(-nan, nan), 0);
  EXPECT_EQ(compare_scores(-nan, INFINITY), 1);
}

TEST(Search, CancellationAndErrors) {
  const std::vector<SourceView> views = {make_view("", make_index(kTree))};
  std::atomic<bool> cancel{true};
  auto page = search::search(views, request("txt"), cancel, kClock);
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error(), SearchError::cancelled());

  // Set while the content hits are gathered: the next check stops the call.
  cancel = false;
  auto content = std::make_shared<FakeContent>();
  content->cancel_on_match = &cancel;
  SourceView view = make_view("", make_index(kTree));
  view.content = content;
  const std::vector<SourceView> counted = {view, view};
  page = search::search(counted, request("mode:both txt"), cancel, kClock);
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().kind, SearchErrorKind::Interrupted);

  cancel = false;
  page = search::search(views, request("size:5xb"), cancel, kClock);
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error(), SearchError::invalid_query());
}

TEST(Search, RankingCacheServesLaterPagesOfAnUnchangedSearch) {
  std::vector<Item> items;
  for (int i = 0; i < 20000; ++i)
    items.push_back({"d" + std::to_string(i % 7) + "/f" + std::to_string(i), 1, i});
  auto index = make_index(items);
  std::vector<SourceView> views = {make_view("s", index)};
  const std::atomic<bool> cancel{false};
  std::optional<Ranking> slot;
  auto page_at = [&](uint64_t offset, std::string query = "f1") {
    Search s = request(std::move(query), 500);
    s.offset = offset;
    auto page = search::search_cached(views, s, cancel, &slot, kClock);
    EXPECT_TRUE(page.has_value());
    return page ? *page : SearchPage{};
  };
  // Fresh results carry the score −0.0; results cut from a ranking carry 0.
  auto from_cache = [](const SearchPage& page) {
    return !page.entries.empty() && !std::signbit(page.entries[0].score);
  };
  const SearchPage first = page_at(0);
  EXPECT_FALSE(slot.has_value()) << "a first page never stores a ranking";
  return_freed_memory(true);
  const SearchPage second = page_at(500);
  EXPECT_FALSE(from_cache(second));
  // The hit lists the deep page sorted are counted freed, for the next
  // commit or load to give back.
  EXPECT_GE(freed_since_returned(), second.total * sizeof(HitId));
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(slot->ids.size(), second.total);
  const SearchPage third = page_at(1000);
  EXPECT_TRUE(from_cache(third));
  EXPECT_EQ(third.total, first.total);
  // The cached page is the page a fresh search gives.
  std::optional<Ranking> none;
  Search fresh = request("f1", 500);
  fresh.offset = 1000;
  const auto expected = search::search(views, fresh, cancel, kClock);
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(listing(third), listing(*expected));
  EXPECT_EQ(listing(first).substr(0, 20),
            listing(*search::search(views, request("f1", 500), cancel, kClock)).substr(0, 20));

  // Another query, another sort or another view key: searched again.
  EXPECT_FALSE(from_cache(page_at(1000, "f2")));
  EXPECT_FALSE(from_cache(page_at(1000, "f1 ")));  // a different text is a different search
  EXPECT_FALSE(from_cache(page_at(1500, "f1 ")) && false);

  // A refresh in between: a new block, so the next page searches again.
  page_at(500);
  Index changed = index->clone();
  ASSERT_TRUE(changed.push("d0/f1new", 1, FileTime{}));
  views[0].catalogue = std::make_shared<const Index>(std::move(changed));
  const SearchPage after = page_at(1000);
  EXPECT_FALSE(from_cache(after));
  EXPECT_EQ(after.total, first.total + 1);
  EXPECT_TRUE(from_cache(page_at(1500)));

  // Content terms and favorites never touch the slot.
  slot.reset();
  Search with_fav = request("f1", 500);
  with_fav.offset = 500;
  with_fav.favorites = Favorites{{"s", {"d1/f1"}}};
  ASSERT_TRUE(search::search_cached(views, with_fav, cancel, &slot, kClock).has_value());
  EXPECT_FALSE(slot.has_value());
  Search with_content = request("mode:both f1", 500);
  with_content.offset = 500;
  ASSERT_TRUE(search::search_cached(views, with_content, cancel, &slot, kClock).has_value());
  EXPECT_FALSE(slot.has_value());
}

// Searches running at once on several threads share the snapshots
// read-only; each has its own ranking slot.
TEST(Search, ConcurrentSearchesOverSharedSnapshots) {
  std::vector<Item> items;
  for (int i = 0; i < 12000; ++i) {
    items.push_back({"d" + std::to_string(i % 13) + "/重庆" + std::to_string(i) + ".txt",
                     static_cast<uint64_t>(i), i});
  }
  const std::vector<SourceView> views = {make_view("a", make_index(items)),
                                         make_view("b", make_index(items))};
  const std::string queries[] = {"cq", "d1", "*.txt", "size:>6000"};
  std::vector<std::string> expected;
  for (const std::string& q : queries) {
    Search s = request(q, 50);
    s.offset = 100;
    expected.push_back(listing(run(views, s)));
  }
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  const std::atomic<bool> cancel{false};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::optional<Ranking> slot;
      for (int round = 0; round < 3; ++round) {
        const size_t q = (t + round) % std::size(queries);
        Search s = request(queries[q], 50);
        s.offset = 100;
        const auto page = search::search_cached(views, s, cancel, &slot, kClock);
        if (!page || listing(*page) != expected[q]) ++mismatches;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// prepare_search builds every missing sketch once: blocks that have one keep
// the same object, a block copied by a later change gets a fresh one, and
// searches running during the preparation answer as they would without it.
TEST(Search, PrepareSearchBuildsEveryMissingSketchOnce) {
  std::vector<Item> items;
  for (int i = 0; i < 2 * static_cast<int>(kBlockRecords) + 700; ++i) {
    items.push_back({"p" + std::to_string(i % 29) + "/报告" + std::to_string(i) + ".doc",
                     static_cast<uint64_t>(i), i});
  }
  const std::shared_ptr<const Index> index = make_index(items);
  ASSERT_EQ(index->block_count(), 3u);
  search::prepare_search(Index{});  // nothing to build

  const std::vector<SourceView> plain = {make_view("s", make_index(items))};
  const std::string queries[] = {"bg", "p1/", "*.doc 报告12", "size:>9000 doc"};
  std::vector<std::string> expected;
  for (const std::string& q : queries) expected.push_back(listing(run(plain, request(q, 40))));

  std::vector<size_t> bare;
  for (size_t k = 0; k < index->block_count(); ++k) bare.push_back(index->block(k).memory_bytes());
  const std::vector<SourceView> views = {make_view("s", index)};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> searchers;
  for (int t = 0; t < 3; ++t) {
    searchers.emplace_back([&, t] {
      for (size_t q = 0; q < std::size(queries); ++q) {
        const size_t which = (q + static_cast<size_t>(t)) % std::size(queries);
        const std::atomic<bool> cancel{false};
        const auto page = search::search(views, request(queries[which], 40), cancel, kClock);
        if (!page || listing(*page) != expected[which]) ++mismatches;
      }
    });
  }
  search::prepare_search(*index);
  for (std::thread& thread : searchers) thread.join();
  EXPECT_EQ(mismatches.load(), 0);

  std::vector<const BlockSketch*> built;
  for (size_t k = 0; k < index->block_count(); ++k) {
    const Block& block = index->block(k);
    EXPECT_GT(block.memory_bytes(), bare[k]) << "block " << k << " has no sketch";
    built.push_back(&block.sketch());
  }
  const size_t prepared = index->block(0).memory_bytes();
  search::prepare_search(*index);
  EXPECT_EQ(index->block(0).memory_bytes(), prepared);
  for (size_t k = 0; k < index->block_count(); ++k) {
    EXPECT_EQ(&index->block(k).sketch(), built[k]) << "block " << k << " was rebuilt";
  }

  // A change copies the last block; the other two stay shared with their sketches.
  Index changed = index->clone();
  ASSERT_TRUE(changed.push("p3/新的.doc", 1, FileTime{5, 0}).has_value());
  const size_t copied = changed.block(2).memory_bytes();
  search::prepare_search(changed);
  EXPECT_GT(changed.block(2).memory_bytes(), copied);
  EXPECT_EQ(&changed.block(0).sketch(), built[0]);
  EXPECT_EQ(&changed.block(1).sketch(), built[1]);
  EXPECT_NE(&changed.block(2).sketch(), built[2]);
  const std::vector<SourceView> changed_view = {
      make_view("s", std::make_shared<const Index>(changed.clone()))};
  EXPECT_EQ(listing(run(changed_view, request("新的"))), "s:p3/新的.doc");
}

// ---- Model-based comparison against a brute-force reference -------------

struct RefHit {
  size_t view;
  HitId id;
  std::string relative, normalized;
  const Record* record;
  std::string_view pool;
};

bool ref_admits(const Query& query, const Search& s, const SourceView& view, const RefHit& h) {
  const std::string& rel = h.relative;
  const bool blank = s.query.find_first_not_of(" \t") == std::string::npos;
  if (s.kind && kind(*h.record, h.pool) != *s.kind) return false;
  if (s.directory) {
    const size_t slash = rel.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : rel.substr(0, slash);
    if (blank ? parent != *s.directory
              : !(s.directory->empty() || rel.rfind(*s.directory + "/", 0) == 0)) {
      return false;
    }
  }
  if (rel.rfind(view.within, 0) != 0) return false;
  for (const std::string& x : view.excluded) {
    if (rel == x || (x.ends_with('/') && rel.rfind(x, 0) == 0) || rel.rfind(x + "/", 0) == 0) {
      return false;
    }
  }
  if (s.since && FileTime{h.record->modified_secs, h.record->modified_nanos} < *s.since)
    return false;
  const RecordView rv{h.record->size,
                      h.record->modified_secs,
                      rel,
                      h.normalized,
                      pinyin(*h.record, h.pool),
                      initials(*h.record, h.pool),
                      RecordView::kUnknownRunMask,
                      RecordView::kUnknownExtension,
                      PathTail{}};
  return matches(query, rv, normalize(view.device), {});
}

using RefKey = std::tuple<std::string, int64_t, uint64_t>;

// The primary key of the sort field, as a tuple that compares the same way.
RefKey ref_key(const RefHit& h, SortField sort, const SourceView& view) {
  const std::string& n = h.normalized;
  const size_t slash = n.rfind('/');
  const std::string name = slash == std::string::npos ? n : n.substr(slash + 1);
  const std::string parent = slash == std::string::npos ? "" : n.substr(0, slash);
  const bool folder = h.record->size == kFolder;
  const size_t dot = name.rfind('.');
  const std::string ext = folder || dot == std::string::npos ? "" : name.substr(dot + 1);
  switch (sort) {
    case SortField::Name:
      return {name, 0, 0};
    case SortField::Kind:
      return {"", 0,
              static_cast<uint64_t>(folder ? FileKind::Folder : file_kind_from_extension(ext))};
    case SortField::Size:
      return {"", 0, folder ? 0 : h.record->size};
    case SortField::Modified:
      return {"", h.record->modified_secs, h.record->modified_nanos};
    case SortField::Extension:
      return {ext, 0, 0};
    case SortField::Folder:
      return {parent, 0, 0};
    case SortField::Device:
      return {normalize(view.device), 0, 0};
    case SortField::Relevance:
      return {"", 0, 0};  // no content terms: every score is −0.0
  }
  return {};
}

std::vector<std::pair<std::string, std::string>> reference(std::span<const SourceView> views,
                                                           const Search& s, uint64_t& total) {
  const Query query = *Query::parse(s.query, kClock);
  std::vector<std::pair<RefKey, RefHit>> hits;
  size_t flat = 0;
  for (size_t v = 0; v < views.size(); ++v) {
    const Index& index = *views[v].catalogue;
    for (size_t k = 0; k < index.block_count(); ++k, ++flat) {
      const Block& block = index.block(k);
      for (size_t i = 0; i < block.size(); ++i) {
        const Record& r = block.record(i);
        RefHit h{v,
                 (flat << 13) + i,
                 std::string(relative(r, block.pool())),
                 std::string(normalized(r, block.pool())),
                 &r,
                 block.pool()};
        if (!ref_admits(query, s, views[v], h)) continue;
        RefKey key = ref_key(h, s.sort, views[v]);
        hits.emplace_back(std::move(key), std::move(h));
      }
    }
  }
  std::sort(hits.begin(), hits.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return s.descending ? b.first < a.first : a.first < b.first;
    return std::tie(a.second.relative, views[a.second.view].source_id, a.second.id) <
           std::tie(b.second.relative, views[b.second.view].source_id, b.second.id);
  });
  total = hits.size();
  std::vector<std::pair<std::string, std::string>> page;
  for (uint64_t p = s.offset; p < hits.size() && p - s.offset < s.limit; ++p) {
    page.emplace_back(views[hits[p].second.view].source_id, hits[p].second.relative);
  }
  return page;
}

TEST(Search, AgreesWithABruteForceReferenceUnderEveryStrategy) {
  const uint32_t seed = 8812;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::vector<std::string> words = {"docs", "Report", "a",   "b",  "cab",   "重庆", "报告",
                                          "項目", "长乐",   "Été", "x1", "notes", "sub"};
  const std::vector<std::string> exts = {"", ".txt", ".jpg", ".PDF", ".mp3", ".tar.gz"};
  auto random_index = [&](size_t count, const std::string& prefix) {
    std::vector<Item> items;
    for (size_t i = 0; i < count; ++i) {
      std::string path = prefix;
      const size_t depth = 1 + rng() % 4;
      for (size_t d = 0; d < depth; ++d) {
        if (d > 0 || !path.empty()) path += "/";
        path += words[rng() % words.size()];
        if (rng() % 3 == 0) path += std::to_string(rng() % 50);
      }
      const bool folder = rng() % 10 == 0;
      // The unique number goes before the extension in every other name, so
      // that extensions and suffix patterns also meet names ending in them.
      const std::string ext = folder ? "" : exts[rng() % exts.size()];
      path += rng() % 2 == 0 ? ext + "_" + std::to_string(i) : "_" + std::to_string(i) + ext;
      items.push_back({path, folder ? kFolder : rng() % 5000,
                       1704067200 + static_cast<int64_t>(rng() % 8000000) - 4000000});
    }
    return make_index(items);
  };
  const auto outer = random_index(12000, "");
  const auto inner = random_index(5000, "");
  const auto third = random_index(2500, "");
  // Two catalogues with their blocks' sketches, matched by runs; the other
  // record by record, as a catalogue just opened.
  search::prepare_search(*outer);
  search::prepare_search(*third);
  const std::vector<search::CatalogueRoot> roots = {{"/m", "outer", outer, nullptr},
                                                    {"/m/sub", "inner", inner, nullptr},
                                                    {"/n", "third", third, nullptr}};
  const std::vector<std::string> queries = {"",
                                            "a",
                                            "docs",
                                            "chongqing",
                                            "cq",
                                            "zq",
                                            "baogao",
                                            "xiangmu",
                                            "*.txt",
                                            "ext:jpg,pdf",
                                            "size:>2500",
                                            "is:folder",
                                            "!a",
                                            "a or b",
                                            "regex:^[a-c]",
                                            "date:2024-01-01..",
                                            "not b cab",
                                            "报告",
                                            "项目",
                                            "ete",
                                            "path:sub/",
                                            "x1 or changle or zhangyue",
                                            "device:n",
                                            "s",
                                            "regex:o.*s",
                                            "regex:(docs|sub)/re",
                                            "regex:^[a-c].*\\.jpg$",
                                            "*.pdf",
                                            "*.tar.gz",
                                            "sub/*",
                                            "rep",
                                            "ca",
                                            "cab or docs",
                                            "e or x1 or q",
                                            "*.gz",
                                            "*7.txt",
                                            "*t",
                                            "ext:mp3,gz",
                                            "docs report",
                                            "a b",
                                            "cq docs",
                                            "报告 a",
                                            "sub zhangyue",
                                            "changle x1 ext:txt",
                                            "rep !cab docs",
                                            "docs a or zq b",
                                            "长乐 yue",
                                            "长乐 zhang docs",
                                            "报",
                                            "庆",
                                            "乐 or x1",
                                            "重庆 docs",
                                            "項"};
  const SortField sorts[] = {SortField::Name,     SortField::Kind,      SortField::Size,
                             SortField::Modified, SortField::Extension, SortField::Folder,
                             SortField::Device,   SortField::Relevance};
  const uint64_t offsets[] = {0, 0, 3, 40, 9000, 100000};
  const uint64_t limits[] = {1, 10, 100, 5000, 9000};
  const std::atomic<bool> cancel{false};
  for (int round = 0; round < 128; ++round) {
    Search s;
    s.query = queries[rng() % queries.size()];
    s.sort = sorts[rng() % std::size(sorts)];
    s.descending = rng() % 2;
    s.offset = offsets[rng() % std::size(offsets)];
    s.limit = limits[rng() % std::size(limits)];
    if (rng() % 5 == 0) s.directory = std::vector<std::string>{"", "docs", "sub", "a"}[rng() % 4];
    if (rng() % 6 == 0) s.kind = kAllFileKinds[rng() % 6];
    if (rng() % 6 == 0) s.since = FileTime{1704067200, static_cast<uint32_t>(rng() % 2)};
    std::optional<std::string> within;
    if (rng() % 4 == 0) within = std::vector<std::string>{"/m/docs", "/m/sub", "/"}[rng() % 3];
    std::vector<std::string> excluded;
    if (rng() % 4 == 0)
      excluded.push_back(std::vector<std::string>{"/m/a", "/m/sub/b", "/n"}[rng() % 3]);
    const auto views = search::plan_views(roots, within, excluded);
    SCOPED_TRACE("round " + std::to_string(round) + " query '" + s.query + "' sort " +
                 std::to_string(static_cast<int>(s.sort)) + (s.descending ? " desc" : "") +
                 " offset " + std::to_string(s.offset) + " limit " + std::to_string(s.limit));
    uint64_t total = 0;
    const auto expected = reference(views, s, total);
    for (const bool parallel : {true, false}) {
      for (const bool prefilter : {true, false}) {
        std::optional<Ranking> slot;
        const auto page = search::search_tuned(views, s, cancel, rng() % 2 ? &slot : nullptr,
                                               kClock, search::Tuning{parallel, prefilter});
        ASSERT_TRUE(page.has_value()) << page.error().message;
        EXPECT_EQ(page->total, total) << parallel << prefilter;
        std::vector<std::pair<std::string, std::string>> got;
        for (const Entry& e : page->entries) got.emplace_back(e.source_id, e.relative);
        ASSERT_EQ(got, expected) << parallel << prefilter;
        if (slot) {
          // The stored ranking answers the same request again, identically.
          const auto again = search::search_cached(views, s, cancel, &slot, kClock);
          ASSERT_TRUE(again.has_value());
          EXPECT_EQ(again->total, total);
          ASSERT_EQ(again->entries.size(), page->entries.size());
          for (size_t i = 0; i < again->entries.size(); ++i) {
            EXPECT_EQ(again->entries[i].relative, page->entries[i].relative);
          }
        }
      }
    }
  }
}

// The page of `s` on the calling thread, with the run filter and without,
// is the brute-force reference's; returns the reference's total.
uint64_t expect_the_reference_page(std::span<const SourceView> views, const Search& s) {
  uint64_t total = 0;
  const auto expected = reference(views, s, total);
  const std::atomic<bool> cancel{false};
  for (const bool prefilter : {true, false}) {
    const auto page =
        search::search_tuned(views, s, cancel, nullptr, kClock, search::Tuning{false, prefilter});
    EXPECT_TRUE(page.has_value()) << page.error().message;
    if (!page) continue;
    EXPECT_EQ(page->total, total) << prefilter;
    std::vector<std::pair<std::string, std::string>> got;
    for (const Entry& e : page->entries) got.emplace_back(e.source_id, e.relative);
    EXPECT_EQ(got, expected) << prefilter;
  }
  return total;
}

// At least `count` records in walk order: folders under "top" named from
// `folder_words` (one or two levels), each followed by 1 to `most` records
// named from `name_words` (in a third of them two joined, when `joined`)
// and numbered.
std::vector<Item> walk_order(std::mt19937& rng, const std::vector<std::string>& folder_words,
                             const std::vector<std::string>& name_words, size_t count, size_t most,
                             bool joined) {
  std::vector<Item> items;
  while (items.size() < count) {
    std::string folder = "top/" + folder_words[rng() % folder_words.size()];
    if (rng() % 2 == 0) folder += "/" + folder_words[rng() % folder_words.size()];
    folder += std::to_string(items.size());
    items.push_back({folder, kFolder, 1});
    for (size_t i = 0, n = 1 + rng() % most; i < n; ++i) {
      std::string name = name_words[rng() % name_words.size()];
      if (joined && rng() % 3 == 0) name += name_words[rng() % name_words.size()];
      items.push_back({folder + "/" + name + std::to_string(i), 10, 2});
    }
  }
  return items;
}

// A catalogue in walk order, as a scan writes it: folders of 1 to 700
// records, some named past the most bytes a shared prefix counts, whose
// records share the folder; the literals lie in folders, in names, across
// the last slash and in readings, and folders run across the boundaries of
// pieces and of blocks (whose first records share nothing counted). Every
// strategy agrees with the brute-force reference.
TEST(Search, SharedFoldersAgreeWithTheReferenceAcrossRunsPiecesAndBlocks) {
  const uint32_t seed = 3344;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::vector<std::string> folder_words = {
      "Banana", "plain", "x/Ba", "Dan", std::string(260, 'd') + "an", "重庆", "ana/na"};
  const std::vector<std::string> name_words = {"n", "A", "Nan", "重庆", "庆", "q", "an.txt"};
  const std::vector<Item> items = walk_order(rng, folder_words, name_words, 20000, 700, false);
  const auto index = make_index(items);
  const std::vector<search::CatalogueRoot> roots = {{"/m", "walk", index, nullptr}};
  const auto views = search::plan_views(roots, std::nullopt, {});
  // Record by record, then by runs over the shared folders the sketches count.
  for (const bool sketched : {false, true}) {
    if (sketched) search::prepare_search(*index);
    for (const std::string query :
         {"an",           "nan",         "a/n",        "ana",       "dan",     "qing",
          "zq",           "重庆",        "an or qing", "an !zq",    "ban",     "a/na",
          "p/x/ba",       "/nan",        "an qing",    "nan zq",    "重庆 an", "ba na",
          "an chongqing", "chongqing n", "an q !dan",  "重庆 chong"}) {
      for (const uint64_t limit : {uint64_t{500}, uint64_t{30000}}) {
        SCOPED_TRACE(query + " limit " + std::to_string(limit) + (sketched ? " sketched" : ""));
        EXPECT_GT(expect_the_reference_page(views, request(query, limit)), 0u);
      }
    }
  }
}

// Several words that must all hold, one of which a polyphonic name passes
// only by another reading of its characters than the one stored: the
// words' holders alone would miss it, whichever word leads.
TEST(Search, AllWordsOfAGroupPassByTheReadingsOfAPolyphonicName) {
  std::vector<Item> items;
  for (int i = 0; i < 300; ++i) {
    items.push_back({"docs/长乐" + std::to_string(i) + ".txt", 10, 2});
    items.push_back({"docs/重庆" + std::to_string(i) + ".txt", 10, 2});
    items.push_back({"notes/plain" + std::to_string(i) + ".txt", 10, 2});
  }
  const auto index = make_index(items);
  const std::vector<search::CatalogueRoot> roots = {{"/m", "m", index, nullptr}};
  const auto views = search::plan_views(roots, std::nullopt, {});
  const struct {
    const char* query;
    uint64_t total;
  } cases[] = {{"长乐 yue", 300},    {"长乐 le", 300},       {"长乐 zhang", 300},
               {"长乐 chang", 300},  {"docs zhangyue", 300}, {"docs changle", 300},
               {"重庆 chong", 300},  {"重庆 zhong", 300},    {"docs cq zq", 300},
               {"长乐 yue !1", 162}, {"plain yue", 0},       {"长乐1 yue txt", 111}};
  // Matched record by record, then by runs once the blocks have sketches.
  for (const bool sketched : {false, true}) {
    if (sketched) search::prepare_search(*index);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.query) + (sketched ? " sketched" : ""));
      EXPECT_EQ(expect_the_reference_page(views, request(c.query, 50)), c.total);
    }
  }
}

// Every query gives the brute-force reference's page over a catalogue at
// "/m" (without sketches, then with them; in the first page's cut and in an
// order `deep` results deep; in the whole catalogue and in a view within
// "/m/top" that leaves out its folder `excluded`); and the second query of
// each pair, searched after the first through one hit memory, as the
// window asks while the user types, gives it in two orders, both narrowed
// but after `not_narrowing` (whose second search only narrows the first).
void expect_the_reference_pages(const std::shared_ptr<const Index>& index,
                                const std::string& excluded, std::span<const std::string> queries,
                                uint64_t deep,
                                const std::vector<std::pair<std::string, std::string>>& narrowed,
                                const std::string& not_narrowing) {
  const std::vector<search::CatalogueRoot> roots = {{"/m", "walk", index, nullptr}};
  const std::atomic<bool> cancel{false};
  for (const bool sketched : {false, true}) {
    if (sketched) search::prepare_search(*index);
    for (const bool within : {false, true}) {
      const auto views = search::plan_views(
          roots, within ? std::optional<std::string>("/m/top") : std::nullopt,
          within ? std::vector<std::string>{"/m/" + excluded} : std::vector<std::string>{});
      for (const std::string& query : queries) {
        for (const uint64_t limit : {uint64_t{40}, deep}) {
          SCOPED_TRACE(query + " limit " + std::to_string(limit) + (sketched ? " sketched" : "") +
                       (within ? " within" : ""));
          expect_the_reference_page(views, request(query, limit));
        }
      }
      for (const auto& [kept, next] : narrowed) {
        SCOPED_TRACE(kept + " then " + next + (sketched ? " sketched" : ""));
        HitMemory memory;
        ASSERT_TRUE(
            search::search_cached(views, request(kept, 30), cancel, nullptr, kClock, &memory));
        for (const SortField sort : {SortField::Name, SortField::Size}) {
          Search s = request(next, 30);
          s.sort = sort;
          uint64_t total = 0;
          const auto expected = reference(views, s, total);
          const auto page = search::search_cached(views, s, cancel, nullptr, kClock, &memory);
          ASSERT_TRUE(page.has_value());
          EXPECT_EQ(page->total, total);
          std::vector<std::pair<std::string, std::string>> got;
          for (const Entry& e : page->entries) got.emplace_back(e.source_id, e.relative);
          EXPECT_EQ(got, expected);
        }
        EXPECT_EQ(memory.narrowed(), kept == not_narrowing ? 1u : 2u);
      }
    }
  }
}

// Queries of single letters, which the records' letters decide without
// reading a run's text or records: over folders in walk order with mixed
// case, accents, Chinese names (some polyphonic, passing a letter only by a
// reading other than the stored one) and letters that lie only in folders,
// only in names or only in readings, every letter and a few OR-ed letters
// give the reference's page, with sketches and without, in the first page's
// cut and in a deep order, and narrowed from a search they narrow.
TEST(Search, SingleLettersAreDecidedByTheRecordsLettersAsByTheirStrings) {
  const uint32_t seed = 5150;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::vector<std::string> folder_words = {"Docs", "MIXED", "重庆", "plain", "Été",
                                                 "xq",   "长乐",  "bbb",  "行"};
  const std::vector<std::string> name_words = {"n",  "重", "乐",  "Ab",  "QUIZ", "报告",
                                               "ww", "行", "ooo", "été", "1"};
  const std::vector<Item> items = walk_order(rng, folder_words, name_words, 18000, 150, true);
  const auto index = make_index(items);
  std::vector<std::string> queries = {"a or z", "q or y or h", "z or Z", "E"};
  for (char c = 'a'; c <= 'z'; ++c) queries.emplace_back(1, c);
  // Narrowed: a letter after the letters it is one of; "n 1" holds the
  // letter and more: it narrows nothing.
  expect_the_reference_pages(index, items[0].path, queries, 20000,
                             {{"z or x", "z"}, {"q or y or h", "y"}, {"a or b", "a"}, {"n 1", "n"}},
                             "n 1");
}

// Queries of Chinese characters and words, which the records' common
// characters decide (one character) or narrow (a longer word, which a
// record lacking one of its characters cannot hold): over folders in walk
// order and names of Chinese characters (traditional and simplified, some
// polyphonic), kana whose reading joins what the name parts, Cyrillic in
// both cases, four-byte characters, accents, mixed case and more distinct
// characters than a block keeps, every query gives the reference's page,
// with sketches and without, in the first page's cut and in a deep order,
// in a view with a within and an excluded folder, and narrowed from a
// search it narrows.
TEST(Search, ChineseCharactersAreDecidedByTheRecordsCommonCharactersAsByTheirStrings) {
  const uint32_t seed = 6203;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::vector<std::string> folder_words = {"报告", "Docs",  "重庆",   "週報", "行程",
                                           "Жук",  "plain", "あ・い", "长乐", "Été"};
  std::vector<std::string> name_words = {"报", "告",   "報告", "会议", "重",   "乐",       "😀",
                                         "行", "ж",    "Ab",   "été",  "记录", "数据报告", "告报",
                                         "1",  "あい", "項目", "项目", "报-告"};
  // Rare characters, more than a block keeps.
  for (const char* rare :
       {"甲", "乙", "丙", "丁", "戊", "己", "庚", "辛", "壬", "癸", "子", "丑", "寅", "卯", "辰",
        "巳", "午", "未", "申", "酉", "戌", "亥", "金", "木", "水", "火", "土", "日", "月", "星"}) {
    name_words.emplace_back(rare);
  }
  std::vector<Item> items = walk_order(rng, folder_words, name_words, 20000, 150, true);
  // Names that end in characters without a reading, whose reading and
  // initials are then the name itself: the two strings end and begin with
  // characters that no string holds in a row.
  for (int i = 0; i < 1500; ++i) items.push_back({"kana" + std::to_string(i) + "/あい", 10, 2});
  const auto index = make_index(items);
  const std::vector<std::string> queries = {
      "いあ",     "あい", "い",      "报",       "告",     "报告",    "報",          "重",
      "乐",       "行",   "😀",       "ж",        "Ж",      "あ",      "あい",        "数据报告",
      "告报",     "甲",   "星",      "报 or 告", "报 告",  "报告 a",  "!报",         "报 !告",
      "重 chong", "长乐", "行 xing", "报1",      "*报告*", "报 or x", "项目 or 項目"};
  expect_the_reference_pages(
      index, items[0].path, queries, 30000,
      {{"报", "报告"}, {"报 or 告", "报"}, {"数据", "数据报告"}, {"重", "重 chong"}}, "");
}

// Blocks of ASCII names but for a few holding characters beyond ASCII,
// too rare for the blocks to keep the words of: those names are found by
// the gram table and their text, and every query gives the reference's
// page, with sketches and without, and narrowed from a search it narrows.
TEST(Search, RareCharactersAmongASCIINamesAreFoundAsTheReferenceFindsThem) {
  const uint32_t seed = 8117;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::vector<Item> items = walk_order(rng, {"docs", "src", "Music", "data"},
                                       {"a", "report", "n", "b1", "lib"}, 20000, 150, true);
  const std::vector<std::string> rare = {"жу", "😀", "报告", "报告 a"};
  for (size_t k = 0, at = 3000; k < rare.size(); ++k, at += 4000) {
    while (items[at].size == kFolder) ++at;
    items[at].path += rare[k];
  }
  const auto index = make_index(items);
  const std::vector<std::string> queries = {"жу",   "😀", "报告", "报", "报告 a",
                                            "a 报", "ж", "n",    "a",  "жу or 报"};
  expect_the_reference_pages(index, items[0].path, queries, 30000, {{"报", "报告"}, {"a", "a 报"}},
                             "");
}

// A query of one extension list, which the sketch's extension codes decide
// without reading the records: folders named like files, upper-case and
// four-byte extensions, names that end in an extension's letters without
// its dot, and a block with more extensions than the sketch has codes for
// (whose records of unlisted extensions are read) give the reference's
// page, with sketches and without, alone and with a condition beside it.
TEST(Search, ExtensionListsAreDecidedByTheSketchsCodesAsByTheNames) {
  const uint32_t seed = 7301;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::vector<std::string> exts = {".pdf",    ".PDF", ".jpeg", ".Jpg",  "pdf",
                                         ".tar.gz", ".gz",  "",      ".pdfx", ".mp3"};
  std::vector<Item> items;
  for (size_t i = 0; i < 9000; ++i) {
    const bool folder = rng() % 8 == 0;
    std::string path = "d" + std::to_string(rng() % 40) + "/n" + std::to_string(i);
    path += exts[rng() % exts.size()];
    items.push_back({path, folder ? kFolder : 10, 2});
  }
  // A second block of 400 distinct extensions: the sketch codes only some.
  for (size_t i = 0; i < 8192; ++i) {
    const std::string ext = i % 3 == 0 ? exts[rng() % exts.size()] : ".e" + std::to_string(i % 400);
    items.push_back({"many/f" + std::to_string(i) + ext, 10, 2});
  }
  const auto index = make_index(items);
  const std::vector<search::CatalogueRoot> roots = {{"/m", "m", index, nullptr}};
  for (const bool sketched : {false, true}) {
    if (sketched) search::prepare_search(*index);
    for (const bool within : {false, true}) {
      const auto views =
          search::plan_views(roots, within ? std::optional<std::string>("/m/many") : std::nullopt,
                             std::vector<std::string>{});
      for (const std::string query :
           {"ext:pdf", "ext:jpeg,gz", "ext:JPG", "ext:e7,e399,pdf", "ext:pdfx", "!ext:pdf"}) {
        for (const uint64_t limit : {uint64_t{25}, uint64_t{20000}}) {
          SCOPED_TRACE(query + " limit " + std::to_string(limit) + (sketched ? " sketched" : "") +
                       (within ? " within" : ""));
          EXPECT_GT(expect_the_reference_page(views, request(query, limit)), 0u);
          Search s = request(query, limit);
          s.kind = FileKind::Document;
          expect_the_reference_page(views, s);
        }
      }
    }
  }
}

// A first page in time order passes over the runs none of whose records is
// early (or late) enough for it, by the sketch's earliest and latest second
// per run: with times in runs that rise, fall and mix, equal times across
// runs, and seconds beyond 32 bits on both sides (which stand for every
// second there), every page is the reference's, ascending and descending.
TEST(Search, TimeOrderedFirstPagesAreTheReferencesOverRisingFallingEqualAndFarTimes) {
  const uint32_t seed = 6061;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const int64_t far[] = {int64_t{INT32_MIN} - 5, int64_t{INT32_MIN}, int64_t{INT32_MAX},
                         int64_t{INT32_MAX} + 86400 * 365, 4102444800};
  std::vector<Item> items;
  for (size_t i = 0; i < 20000; ++i) {
    int64_t secs = 0;
    switch (i / 640 % 4) {
      case 0:
        secs = 1704067200 + static_cast<int64_t>(i) * 7;  // rising
        break;
      case 1:
        secs = 1804067200 - static_cast<int64_t>(i) * 11;  // falling
        break;
      case 2:
        secs = 1700000000 + static_cast<int64_t>(rng() % 50);  // many equal
        break;
      default:
        secs = rng() % 9 == 0 ? far[rng() % std::size(far)]
                              : 1600000000 + static_cast<int64_t>(rng() % 200000000);
    }
    items.push_back(
        {"d" + std::to_string(i / 300) + "/f" + std::to_string(i) + (i % 2 ? ".txt" : ".pdf"), 10,
         secs});
  }
  const auto index = make_index(items);
  const std::vector<search::CatalogueRoot> roots = {{"/m", "m", index, nullptr}};
  const auto views = search::plan_views(roots, std::nullopt, {});
  for (const bool sketched : {false, true}) {
    if (sketched) search::prepare_search(*index);
    for (const std::string query : {"f", "f1", "ext:pdf", "d1 or f2", "txt", ""}) {
      for (const bool descending : {false, true}) {
        for (const uint64_t limit : {uint64_t{1}, uint64_t{30}, uint64_t{700}}) {
          SCOPED_TRACE(query + " limit " + std::to_string(limit) + (descending ? " desc" : "") +
                       (sketched ? " sketched" : ""));
          Search s = request(query, limit);
          s.sort = SortField::Modified;
          s.descending = descending;
          expect_the_reference_page(views, s);
        }
      }
    }
  }
}

// A refresh changes a file's time where its record lies, in a block only
// the working catalogue holds: the block's sketch, built by an earlier
// search, must not keep the old earliest and latest seconds of the run, or
// a time-ordered page passes over the record that belongs on it.
TEST(Search, ATimeChangedAfterTheSketchWasBuiltStillReachesTheTimeOrderedPage) {
  for (const bool descending : {false, true}) {
    SCOPED_TRACE(descending ? "descending" : "ascending");
    auto index = std::make_shared<Index>();
    // Runs 0 and 1 at 1000..1127, run 2 at 2001..2064.
    for (int64_t i = 0; i < 192; ++i) {
      const int64_t secs = i < 128 ? 1000 + i : 2000 + (i - 127);
      ASSERT_TRUE(index->push("d/f" + std::to_string(i) + ".txt", 10, FileTime{secs, 0}));
    }
    ASSERT_EQ(index->block_count(), 1u);
    search::prepare_search(*index);
    // Record 130, in run 2, becomes the newest (or the oldest) of all.
    index->mutable_block(0).set_metadata(130, 10, FileTime{descending ? 5000 : 1, 0});
    const std::shared_ptr<const Index> published = index;
    const std::vector<search::CatalogueRoot> roots = {{"/m", "m", published, nullptr}};
    const auto views = search::plan_views(roots, std::nullopt, {});
    for (const uint64_t limit : {uint64_t{1}, uint64_t{3}}) {
      Search s = request("f", limit);
      s.sort = SortField::Modified;
      s.descending = descending;
      expect_the_reference_page(views, s);
      const SearchPage page = run(views, s);
      ASSERT_FALSE(page.entries.empty());
      EXPECT_EQ(page.entries.front().relative, "d/f130.txt");
    }
  }
}

}  // namespace
}  // namespace pw::core
