#include "core/search/narrowing.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/catalogue/snapshot.h"
#include "core/search/search.h"

namespace pw::core {
namespace {

constexpr uint64_t kFolder = ~uint64_t{0};
const QueryClock kClock{1709179200, "UTC"};  // 2024-02-29 04:00 UTC

Query parsed(const std::string& text) {
  auto q = Query::parse(text, kClock);
  EXPECT_TRUE(q.has_value()) << text;
  return q ? std::move(*q) : Query();
}

TEST(Narrowing, WhichQueriesNarrowWhich) {
  struct Case {
    const char* next;
    const char* kept;
    bool narrows;
  };
  const Case cases[] = {
      {"ab", "a", true},                  // a longer word
      {"a", "a", true},                   // the same query
      {"a", "ab", false},                 // a shorter one (backspace)
      {"ba", "a", false},                 // a word that only contains the kept one
      {"ab cd", "ab", true},              // one more word
      {"ab c", "ab", true},               //
      {"ab", "ab c", false},              // one word less
      {"cd ab", "ab", true},              // the words in another order
      {"chongq", "chong", true},          // pinyin readings, as typed
      {"报告", "报", true},               // a Chinese word
      {"ext:pdf", "ext:pdf,txt", true},   // a narrower extension list
      {"ext:pdf,txt", "ext:pdf", false},  //
      {"a ext:pdf", "ext:pdf", true},     //
      {"size:>10", "size:>5", true},      // a narrower range
      {"size:>5", "size:>10", false},     //
      {"date:2024-01-01..2024-01-31", "date:2024-01-01..2024-03-31", true},
      {"path:docs/a", "path:docs", true},
      {"device:nx", "device:n", true},
      {"is:folder x", "is:folder", true},
      {"is:file", "is:folder", false},
      {"!ab", "!abc", true},  // without "ab" is without "abc"
      {"!abc", "!ab", false},
      {"x !ab", "!abc", true},
      {"!a", "a", false},
      {"regex:^a", "regex:^a", true},
      {"regex:^ab", "regex:^a", false},  // patterns only when equal
      {"*.pdf", "*.pd", false},          // a longer wildcard is no narrower
      {"a or b", "a or b", true},        // every group narrows some group
      {"ab or b", "a or b", true},
      {"a or c", "a or b", false},
      {"ab", "a or b", true},
      {"a or b", "a", false},
      {"content:ab", "content:a", false},  // content terms never narrow
      {"ab content:x", "a content:x", false},
      {"ab", "a content:x", false},
      {"ab content:x", "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(narrows(parsed(c.next), parsed(c.kept)), c.narrows) << c.next << " / " << c.kept;
  }
}

struct Item {
  std::string path;
  uint64_t size = 0;
  int64_t secs = 0;
};

// A content index held in memory whose hits a test changes.
class FakeContent : public ContentSearch {
 public:
  std::map<std::string, ContentHits, std::less<>> terms;
  std::expected<ContentHits, SearchError> matches(std::string_view term) const override {
    const auto it = terms.find(term);
    return it == terms.end() ? ContentHits{} : it->second;
  }
  std::optional<std::string> excerpt(uint64_t, std::string_view) const override {
    return std::nullopt;
  }
};

// The first `n` characters of `word` (whole UTF-8 characters, as keys type).
std::string first_chars(const std::string& word, size_t n) {
  size_t end = 0;
  for (size_t c = 0; c < n && end < word.size(); ++c) {
    ++end;
    while (end < word.size() && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80) ++end;
  }
  return word.substr(0, end);
}

std::vector<std::pair<std::string, std::string>> entries(const SearchPage& page) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Entry& e : page.entries) out.emplace_back(e.source_id, e.relative);
  return out;
}

// Random typing — words grown key by key, words added and taken away,
// conditions and content terms, sort orders, folders, kinds — searched
// through one hit memory, against the same searches without one, over
// catalogues that now and then change between two keys.
TEST(Narrowing, TypingGivesTheResultsOfAFreshSearch) {
  const uint32_t seed = 20260105;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::vector<std::string> words = {"docs", "report", "ab",     "abc", "cab", "重庆",
                                          "报告", "会议",   "长乐",   "Été", "x12", "note",
                                          "sub",  "bar",    "週報告", "乐报"};
  const std::vector<std::string> exts = {"", ".txt", ".jpg", ".pdf", ".mp3"};
  auto random_items = [&](size_t count) {
    std::vector<Item> items;
    for (size_t i = 0; i < count; ++i) {
      std::string path;
      const size_t depth = 1 + rng() % 4;
      for (size_t d = 0; d < depth; ++d) {
        if (d > 0) path += "/";
        path += words[rng() % words.size()];
        if (rng() % 3 == 0) path += std::to_string(rng() % 40);
      }
      const bool folder = rng() % 10 == 0;
      path += "_" + std::to_string(i) + (folder ? "" : exts[rng() % exts.size()]);
      items.push_back({path, folder ? kFolder : rng() % 5000,
                       1704067200 + static_cast<int64_t>(rng() % 8000000) - 4000000});
    }
    return items;
  };
  auto index_of = [](const std::vector<Item>& items, bool text) {
    Index index;
    index.with_text = text;
    for (const Item& item : items) {
      EXPECT_TRUE(index.push(item.path, item.size, FileTime{item.secs, 0}).has_value());
    }
    return std::make_shared<const Index>(index.clone());
  };
  // Two catalogues of several blocks each, the second inside the first; the
  // first with a content index.
  std::vector<std::shared_ptr<const Index>> catalogues = {index_of(random_items(21000), true),
                                                          index_of(random_items(9000), false)};
  // The first with its blocks' sketches (matched by runs), but for the last
  // block of each change; the second record by record.
  search::prepare_search(*catalogues[0]);
  auto content = std::make_shared<FakeContent>();
  auto refill_content = [&] {
    content->terms.clear();
    for (const std::string& term : {"ab", "abc", "note", "x"}) {
      ContentHits hits;
      for (int i = 0; i < 40; ++i) {
        const Index& index = *catalogues[0];
        const Block& block = index.block(rng() % index.block_count());
        const Entry entry = block.entry(rng() % block.size(), "");
        hits[entry.relative] = ContentHit{float(rng() % 100) / 10, uint64_t(i)};
      }
      content->terms[term] = std::move(hits);
    }
  };
  refill_content();

  const std::vector<std::string> additions = {
      " ab",        " cab",     " ext:txt",  " ext:pdf,jpg", " !bar",  " is:file",
      " size:>900", " or note", " path:sub", " content:ab",  " *.txt", " regex:o.*t"};
  const SortField sorts[] = {SortField::Name, SortField::Size, SortField::Modified,
                             SortField::Folder, SortField::Relevance};
  const uint64_t limits[] = {1, 50, 200, 600};
  const std::atomic<bool> cancel{false};
  HitMemory memory;
  std::string typed;
  // The folder, kind and scope of the search change now and then, as a
  // user changes them between words.
  std::optional<std::string> directory, within;
  std::optional<FileKind> kind;
  std::vector<std::string> excluded;
  uint64_t narrowed_searches = 0;
  for (int key = 0; key < 700; ++key) {
    // The next key: mostly a letter that extends the last word, sometimes a
    // new word or condition, a backspace, or a fresh start.
    const uint32_t roll = rng() % 100;
    if (roll < 55 && !typed.empty() && typed.back() != ' ') {
      const std::string& word = words[rng() % words.size()];
      typed += first_chars(word, 1 + rng() % 2);
    } else if (roll < 70) {
      typed += " " + first_chars(words[rng() % words.size()], 1 + rng() % 3);
    } else if (roll < 80) {
      typed += additions[rng() % additions.size()];
    } else if (roll < 90 && !typed.empty()) {
      typed.pop_back();
      while (!typed.empty() && (static_cast<unsigned char>(typed.back()) & 0xC0) == 0x80) {
        typed.pop_back();  // whole characters
      }
    } else {
      typed = first_chars(words[rng() % words.size()], 1);
    }
    if (typed.size() > 60) typed = typed.substr(typed.size() - 20);
    // Now and then a catalogue changes: one record more in its last block
    // (the others stay the very same blocks), or new content hits.
    if (rng() % 9 == 0) {
      Index next = catalogues[key % 2]->clone();
      EXPECT_TRUE(next.push("sub/ab_new" + std::to_string(key) + ".txt", 7, FileTime{1704067200, 0})
                      .has_value());
      catalogues[key % 2] = std::make_shared<const Index>(std::move(next));
    }
    if (rng() % 13 == 0) refill_content();

    Search s;
    s.query = typed;
    s.sort = sorts[rng() % std::size(sorts)];
    s.descending = rng() % 2;
    s.limit = limits[rng() % std::size(limits)];
    s.offset = rng() % 4 == 0 ? 100 : 0;
    if (rng() % 12 == 0) directory = directory ? std::nullopt : std::optional<std::string>("docs");
    if (rng() % 12 == 0) kind = kind ? std::nullopt : std::optional(FileKind::Document);
    if (rng() % 10 == 0) within = within ? std::nullopt : std::optional<std::string>("/m/report");
    if (rng() % 10 == 0) {
      excluded = excluded.empty() ? std::vector<std::string>{"/m/bar"} : std::vector<std::string>{};
    }
    s.directory = directory;
    s.kind = kind;
    std::vector<search::CatalogueRoot> roots = {{"/m", "outer", catalogues[0], content},
                                                {"/m/sub", "inner", catalogues[1], nullptr}};
    const auto views = search::plan_views(roots, within, excluded);
    SCOPED_TRACE("key " + std::to_string(key) + " query '" + typed + "'");

    auto fresh = search::search(views, s, cancel, kClock);
    std::optional<Ranking> slot;
    auto narrowed =
        search::search_cached(views, s, cancel, rng() % 2 ? &slot : nullptr, kClock, &memory);
    ASSERT_EQ(fresh.has_value(), narrowed.has_value());
    if (!fresh) {
      EXPECT_EQ(fresh.error().message, narrowed.error().message);
      continue;
    }
    EXPECT_EQ(narrowed->total, fresh->total);
    ASSERT_EQ(entries(*narrowed), entries(*fresh));
    narrowed_searches = memory.narrowed();
  }
  // The typing narrowed most searches: the comparison above covered them.
  EXPECT_GT(narrowed_searches, 150u);
}

TEST(Narrowing, AChangedCatalogueOrACancelledSearchIsNotNarrowedFrom) {
  Index index;
  for (int i = 0; i < 20000; ++i) {
    const std::string name = (i % 3 ? "abc_" : "abd_") + std::to_string(i);
    ASSERT_TRUE(index.push(name, 1, FileTime{1704067200, 0}).has_value());
  }
  auto first = std::make_shared<const Index>(index.clone());
  SourceView view;
  view.catalogue = first;
  const std::atomic<bool> never{false};
  HitMemory memory;
  Search s;
  s.limit = 10;
  s.query = "ab";
  ASSERT_TRUE(search::search_cached({&view, 1}, s, never, nullptr, kClock, &memory));
  s.query = "abd";
  auto narrowed = search::search_cached({&view, 1}, s, never, nullptr, kClock, &memory);
  ASSERT_TRUE(narrowed);
  EXPECT_EQ(memory.narrowed(), 1u);

  // A new snapshot sharing all but its last block: its new record was no
  // hit of the old one, and is found.
  Index next = first->clone();
  ASSERT_TRUE(next.push("abd_new", 1, FileTime{1704067200, 0}).has_value());
  view.catalogue = std::make_shared<const Index>(std::move(next));
  s.query = "abd_";
  auto after = search::search_cached({&view, 1}, s, never, nullptr, kClock, &memory);
  ASSERT_TRUE(after);
  EXPECT_EQ(memory.narrowed(), 1u);
  EXPECT_EQ(after->total, narrowed->total + 1);

  // A cancelled search keeps nothing: the next search is not narrowed.
  const std::atomic<bool> cancelled{true};
  s.query = "abd_1";
  EXPECT_FALSE(search::search_cached({&view, 1}, s, cancelled, nullptr, kClock, &memory));
  s.query = "abd_12";
  auto later = search::search_cached({&view, 1}, s, never, nullptr, kClock, &memory);
  ASSERT_TRUE(later);
  EXPECT_EQ(memory.narrowed(), 2u) << "narrowed from abd_, kept before the cancelled one";
  EXPECT_EQ(later->total, search::search({&view, 1}, s, never, kClock)->total);
}

}  // namespace
}  // namespace pw::core
