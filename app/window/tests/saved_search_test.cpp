// Saved and recent searches: the snapshot of a browser model, its JSON form
// (compared as parsed JSON written out by hand), the list rules, the scope
// an entry reopens, and restoring and saving through a window; the filter
// form's clause line and its apply handler.
#include "window/saved_search.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "search_fakes.h"
#include "window/search_filters.h"

namespace pw::window {
namespace {

using browser::Scope;
using nlohmann::json;
using testing::SearchFixture;

// Takes one search through its stages: SavedSearch::of copies it from a browser model, encode and
// read carry it through JSON bytes, and scope turns it back into a place with the registry's help.
// The list rules work on those same bytes, so inserting and removing take an encoded list and
// return another. The window tests run these steps through the settings store that the fixture's
// windows share. The filter tests build a clause line from a form, then check how a window joins
// it with the typed text and the search mode.
platform::Bytes bytesOf(const std::string& text) {
  return platform::Bytes(text.begin(), text.end());
}
// Comparing parsed values leaves the encoder free to order its keys; malformed bytes make
// json::parse throw, which fails the test.
json parsed(const platform::Bytes& bytes) { return json::parse(bytes.begin(), bytes.end()); }

TEST(SavedSearchTest, SnapshotsStoreTheScopeFactsAsJson) {
  platform::SettingsStore settings("");
  RecordingSourceRegistry registry(settings);
  // Both locations go into the registry before an entry is reopened, because the entry holds just
  // an id and the registry supplies the device behind it.
  auto saved = testing::addSource(registry, "/data");
  sources::NASLocation share{QUuid::createUuid(), "家庭 NAS", "https://nas", "s1"};
  registry.shareList = {share};
  const std::string id = sources::idText(saved.id);
  const std::string shareId = sources::idText(share.id);
  struct Case {
    Scope scope;
    std::string json;  // the fields besides query, mode, online
  };
  // A field that does not apply is left out, not written as false or null; "all" alone is present
  // in each row. A folder becomes a percent-encoded file URL with a closing slash, a kind is
  // stored under its Chinese label, and a folder on a share takes two fields, the share's id and
  // the path inside it.
  const Case cases[] = {
      {Scope::mac(), R"({"all":false})"},
      {Scope::all(), R"({"all":true})"},
      {Scope::withinFolder("/data/报告 2024"),
       R"({"all":false,"within":"file:///data/%E6%8A%A5%E5%91%8A%202024/"})"},
      {Scope::device(saved.device()), R"({"all":false,"deviceID":")" + id + R"("})"},
      {Scope::kind(browser::FileKind::Image), R"({"all":false,"category":"图片"})"},
      {Scope::remote(browser::shareDevice(share), "照片/2024"),
       R"({"all":false,"deviceID":")" + shareId + R"(","nasDirectory":"照片/2024"})"},
      {Scope::recent(), R"({"all":false,"recent":true})"},
      {Scope::starred(), R"({"all":false,"starred":true})"},
  };
  for (const Case& c : cases) {
    browser::Browser model(registry);
    model.scope = c.scope;
    model.query = " 报告 ";
    model.searchMode = browser::SearchMode::content;
    SavedSearch entry = SavedSearch::of(model);
    json expected = json::parse(c.json);
    // The blanks around the query must survive, since the snapshot keeps the text as typed.
    expected["query"] = " 报告 ";
    expected["mode"] = "正文";
    expected["online"] = false;
    // Whole objects are compared, so an extra key fails the test just as a missing one does.
    EXPECT_EQ(parsed(SavedSearch::encode({entry})), json::array({expected})) << c.json;
    // Reading the bytes back gives the same entry, which reopens the scope.
    auto read = SavedSearch::read(SavedSearch::encode({entry}));
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0], entry);
    EXPECT_EQ(entry.scope(registry), c.scope) << c.json;
  }
  // The relevance switch is stored only when on; the device id upper-case.
  browser::Browser model(registry);
  model.scope = Scope::device(saved.device());
  model.relevance = true;
  model.onlineOnly = true;
  auto stored = parsed(SavedSearch::encode({SavedSearch::of(model)}))[0];
  EXPECT_EQ(stored["relevance"], true);
  EXPECT_EQ(stored["online"], true);
  EXPECT_EQ(stored["deviceID"].get<std::string>(), id);
  EXPECT_EQ(id, sources::idText(saved.id));
  EXPECT_EQ(QString::fromStdString(id).toUpper().toStdString(), id);
}

TEST(SavedSearchTest, ReopeningResolvesTheFirstRuleThatApplies) {
  platform::SettingsStore settings("");
  RecordingSourceRegistry registry(settings);
  auto saved = testing::addSource(registry, "/data");
  sources::NASLocation share{QUuid::createUuid(), "家庭 NAS", "https://nas", "s1"};
  registry.shareList = {share};
  // The ASSERT macros return without a value, which a lambda returning a SavedSearch cannot do. A
  // failed read is therefore recorded by EXPECT, and the default entry keeps list[0] from being
  // taken from an empty list.
  auto entry = [](std::string text) {
    auto list = SavedSearch::read(bytesOf("[" + text + "]"));
    EXPECT_EQ(list.size(), 1u) << text;
    return list.empty() ? SavedSearch{} : list[0];
  };
  // The four required fields without braces; a case's fields start with a comma so that they can
  // be appended directly.
  const std::string base = R"("query":"x","mode":"名称","all":false,"online":false)";
  struct Case {
    std::string fields;
    // nullopt means the entry names a place or kind that cannot be resolved; it must not widen to
    // another scope.
    std::optional<Scope> scope;
  };
  // The rows with two candidates fix the precedence: recent beats starred, a category beats
  // recent, and a folder beats "all". A nasDirectory is ignored when the id belongs to a local
  // location. Flags that are false or null count as unset and unknown keys are skipped, so the
  // last row falls through to the plain Mac scope.
  const Case cases[] = {
      {R"(,"recent":true,"starred":true)", Scope::recent()},
      {R"(,"category":"视频","recent":true)", Scope::kind(browser::FileKind::Video)},
      {R"(,"category":"幻灯片")", std::nullopt},
      {R"(,"within":"file:///srv/a%20b/","all":true)", Scope::withinFolder("/srv/a b")},
      {R"(,"deviceID":")" + sources::idText(saved.id) + R"(","nasDirectory":"x")",
       Scope::device(saved.device())},
      {R"(,"deviceID":")" + sources::idText(share.id) + R"(")",
       Scope::device(browser::shareDevice(share))},
      {R"(,"deviceID":")" + sources::idText(QUuid::createUuid()) + R"(")", std::nullopt},
      {R"(,"recent":false,"starred":null,"unknown":[1])", Scope::mac()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(entry("{" + base + c.fields + "}").scope(registry), c.scope) << c.fields;
  }
}

TEST(SavedSearchTest, UnreadableListsReadAsEmpty) {
  // Reading is all or nothing: in the row ending in ",1" the first entry is valid, yet the stray
  // number discards it too. Types are strict as well, so 0 is no substitute for false, and a
  // folder must be a file URL.
  const char* lists[] = {
      "",
      "{}",
      "[{\"query\":\"a\",\"mode\":\"名称\",\"all\":false}]",                   // online missing
      "[{\"query\":\"a\",\"mode\":\"标题\",\"all\":false,\"online\":false}]",  // unknown mode
      "[{\"query\":\"a\",\"mode\":\"名称\",\"all\":false,\"online\":false},1]",
      "[{\"query\":\"a\",\"mode\":\"名称\",\"all\":0,\"online\":false}]",
      "[{\"query\":\"a\",\"mode\":\"名称\",\"all\":false,\"online\":false,\"deviceID\":\"x\"}]",
      "[{\"query\":\"a\",\"mode\":\"名称\",\"all\":false,\"online\":false,\"within\":\"http://h/"
      "\"}]",
      "[{\"query\":\"a\",\"mode\":\"名称\",\"all\":false,\"online\":false,\"recent\":\"yes\"}]",
  };
  for (const char* text : lists) EXPECT_TRUE(SavedSearch::read(bytesOf(text)).empty()) << text;
}

TEST(SavedSearchTest, InsertingPutsTheEntryFirstOnceAndKeeps50) {
  auto entry = [](std::string query) {
    SavedSearch s;
    s.query = std::move(query);
    return s;
  };
  platform::Bytes list;
  // Each insertion goes to the front, so q49 ends up first and q0 last, with the list exactly at
  // its limit.
  for (int i = 0; i < 50; ++i) list = entry("q" + std::to_string(i)).inserting(list);
  auto queries = [](const platform::Bytes& bytes) {
    std::vector<std::string> out;
    for (const auto& s : SavedSearch::read(bytes)) out.push_back(s.query);
    return out;
  };
  ASSERT_EQ(queries(list).size(), 50u);
  EXPECT_EQ(queries(list).front(), "q49");
  // q0 is taken out of the last place before it is put first, so the count stays 50 and q1 becomes
  // the last entry.
  auto moved = entry("q0").inserting(list);  // the 50th moves to the front
  EXPECT_EQ(queries(moved).size(), 50u);
  EXPECT_EQ(queries(moved).front(), "q0");
  EXPECT_EQ(queries(moved).back(), "q1");
  auto added = entry("new").inserting(list);  // the oldest goes
  EXPECT_EQ(queries(added).size(), 50u);
  EXPECT_EQ(queries(added).front(), "new");
  EXPECT_EQ(queries(added).back(), "q1");
  EXPECT_EQ(entry(" \t\n").inserting(list), list) << "a blank query is never stored";
  // An explicit false flag is another entry than an absent one.
  SavedSearch flagged = entry("q49");
  // Equality tells false from unset, so this does not replace the plain q49. It goes in front, q49
  // moves to index 1, and q0 drops off the end to keep 50.
  flagged.recent = false;
  EXPECT_EQ(queries(flagged.inserting(list)).size(), 50u);
  EXPECT_EQ(SavedSearch::read(flagged.inserting(list))[1], entry("q49"));
  // Removing drops every equal entry.
  EXPECT_EQ(queries(entry("q3").removing(list)).size(), 49u);
}

TEST(SavedSearchTest, AWithinFolderSearchIsSavedOnceAndReopensTheFolder) {
  SearchFixture f;
  auto w = f.window(Scope::withinFolder("/data/项目"), "计划");
  w->saveSearch();
  w->saveSearch();
  // A missing key becomes an empty list here, so a save that stored nothing fails the size check
  // below instead of reading an empty optional.
  auto list = SavedSearch::read(f.settings.bytes(keys::savedSearches).value_or(platform::Bytes{}));
  ASSERT_EQ(list.size(), 1u);
  ASSERT_TRUE(list[0].within);
  EXPECT_EQ(*list[0].within, "file:///data/%E9%A1%B9%E7%9B%AE/");
  EXPECT_TRUE(list[0].within->ends_with("/"));
  EXPECT_FALSE(list[0].all);

  // A second window over the same registry and settings, starting elsewhere, so the folder and the
  // query can only have come from the entry.
  auto other = f.window(Scope::all(), "");
  other->restoreSearch(list[0]);
  EXPECT_EQ(other->state().browser.scope, Scope::withinFolder("/data/项目"));
  EXPECT_EQ(other->state().browser.query, "计划");
  EXPECT_EQ(f.registry.alert(), std::nullopt);
  ASSERT_EQ(other->state().browser.past.size(), 1u) << "a history entry to come back to";

  // An entry whose location is gone: the alert, the window unchanged.
  SavedSearch gone = list[0];
  // With the folder cleared, the fresh id is the one place the entry still names, and no location
  // in the registry has it.
  gone.within.reset();
  gone.deviceID = QUuid::createUuid();
  other->restoreSearch(gone);
  EXPECT_EQ(f.registry.alert(), "原搜索位置已移除。请重新选择搜索范围。");
  EXPECT_EQ(other->state().browser.scope, Scope::withinFolder("/data/项目"));

  w->removeSavedSearch(list[0]);
  // value() throws if the key is absent, so removing the last entry must leave an empty list
  // stored under the key.
  EXPECT_TRUE(SavedSearch::read(f.settings.bytes(keys::savedSearches).value()).empty());
}

TEST(SearchFiltersTest, ClausesInTableOrder) {
  struct Case {
    SearchFilters form;
    std::string line;
  };
  // Clauses come out as ext, is, path, device, size, date, whatever the order of the form's
  // fields. "exclude" only negates the ext clause and yields nothing alone. Quotes are stripped
  // from values after the test for emptiness: a device of two quotes still gives device:"", and a
  // date of two blanks is kept.
  const Case cases[] = {
      {{}, ""},
      {{.exclude = true}, ""},
      {{.extensions = "pdf"}, R"(ext:"pdf")"},
      {{.extensions = "pdf,docx", .exclude = true}, R"(!ext:"pdf,docx")"},
      {{.size = ">1GB", .type = "folder"}, R"(is:"folder" size:">1GB")"},
      {{.directory = "a\"b\"", .device = "\"\""}, R"(path:"ab" device:"")"},
      {{.dates = "  "}, R"(date:"  ")"},
      {{.extensions = "md",
        .directory = "docs",
        .device = "数据",
        .size = "10MB..500MB",
        .dates = "2026-01-01..2026-12-31",
        .type = "file"},
       R"(ext:"md" is:"file" path:"docs" device:"数据" size:"10MB..500MB" date:"2026-01-01..2026-12-31")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.form.clauses(), c.line);
    // The form can be applied exactly when it produces some clause.
    EXPECT_EQ(c.form.canApply(), !c.line.empty());
  }
}

TEST(SearchFiltersTest, ApplyingPutsTheModeIntoTheText) {
  struct Case {
    std::string query;
    browser::SearchMode mode;
    SearchFilters form;
    std::string text;
  };
  // The text is the mode, the trimmed query and the clauses, joined by single blanks. Name mode
  // adds no prefix, and a blank query drops the prefix even in content mode, leaving the clauses
  // alone.
  const Case cases[] = {
      {"report",
       browser::SearchMode::content,
       {.extensions = "pdf"},
       R"(mode:content report ext:"pdf")"},
      {" 报告 ", browser::SearchMode::both, {.type = "file"}, R"(mode:both 报告 is:"file")"},
      {"   ",
       browser::SearchMode::content,
       {.size = ">1GB", .type = "folder"},
       R"(is:"folder" size:">1GB")"},
      {"a", browser::SearchMode::name, {.extensions = "md"}, R"(a ext:"md")"},
  };
  for (const Case& c : cases) {
    SearchFixture f;
    auto w = f.window(Scope::all(), c.query);
    // Opened first, so that the last check shows that applying closes the filters.
    w->setFiltersShown(true);
    w->setSearchMode(c.mode);
    w->applyFilters(c.form.clauses());
    EXPECT_EQ(w->state().browser.query, c.text);
    // The mode now lives in the text, so the window's own switch goes back to name.
    EXPECT_EQ(w->state().browser.searchMode, browser::SearchMode::name);
    EXPECT_FALSE(w->state().filters);
  }
}

}  // namespace
}  // namespace pw::window
