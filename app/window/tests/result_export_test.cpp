// The CSV export: lines checked against bytes written out by hand, paging
// 4096 hits at a time, and the destination left alone by every failure;
// then the export command of a window through its scripted save panel.
#include "window/result_export.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "search_fakes.h"

namespace pw::window {
namespace {

using testing::SearchFixture;

// Reads in binary so the comparisons below see the exact bytes. A path that cannot be opened
// yields an empty string instead of an error, so a missing export shows up as a mismatch with the
// expected text.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Lists every name in the folder, so a leftover temporary file would show. Directory iteration has
// no fixed order, hence the sort before comparing with a literal list.
std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bindings::SearchHit hit(std::string source, std::string relative, uint64_t bytes,
                        int64_t modified) {
  bindings::SearchHit h{};
  h.sourceId = std::move(source);
  h.relative = std::move(relative);
  h.bytes = bytes;
  h.modified = modified;
  // The largest fraction below a full second: every expected time shows that it is dropped, not
  // rounded up. Second -1 still prints as 23:59:59.
  h.nanos = 999999999;
  return h;
}

TEST(ResultExportTest, LinesQuoteTextsAndWriteUtcTimes) {
  // Only "A" has a root. The hit of source "B" therefore shows the fallback, where the source id
  // itself fills the device column.
  const std::map<std::string, std::string> roots = {{"A", "/home/u"}};
  struct Case {
    bindings::SearchHit hit;
    std::string line;
  };
  // Texts are always quoted and inner quotes doubled. An apostrophe goes in front when the text
  // starts with =, +, -, @, tab or newline, even after leading spaces: "  -1" gets one, while "
  // b=1" does not because its first non-space is a letter. Times before 1970 count backwards, so
  // -86401 is one day and one second before the epoch, and the int64 extremes are clamped to the
  // years 0001 and 9999.
  const Case cases[] = {
      {hit("A", "docs/a.txt", 12, 1714552200),
       "\"/home/u\",\"docs/a.txt\",12,2024-05-01T08:30:00Z\n"},
      {hit("A", "=x", 0, 0), "\"/home/u\",\"'=x\",0,1970-01-01T00:00:00Z\n"},
      {hit("A", "a\"b", 1, -1), "\"/home/u\",\"a\"\"b\",1,1969-12-31T23:59:59Z\n"},
      {hit("A", "  -1", 2, -86401), "\"/home/u\",\"'  -1\",2,1969-12-30T23:59:59Z\n"},
      {hit("A", "+y", 3, 951782400), "\"/home/u\",\"'+y\",3,2000-02-29T00:00:00Z\n"},
      {hit("A", "@z", 4, -2208988800), "\"/home/u\",\"'@z\",4,1900-01-01T00:00:00Z\n"},
      {hit("A", "\tt", 5, 0), "\"/home/u\",\"'\tt\",5,1970-01-01T00:00:00Z\n"},
      {hit("A", "\nn,1", 6, 0), "\"/home/u\",\"'\nn,1\",6,1970-01-01T00:00:00Z\n"},
      {hit("A", " b=1", 7, 0), "\"/home/u\",\" b=1\",7,1970-01-01T00:00:00Z\n"},
      {hit("B", "报告.pdf", 18446744073709551615u, 4102444800),
       "\"B\",\"报告.pdf\",18446744073709551615,2100-01-01T00:00:00Z\n"},
      {hit("A", "x", 8, INT64_MIN), "\"/home/u\",\"x\",8,0001-01-01T00:00:00Z\n"},
      {hit("A", "x", 9, INT64_MAX), "\"/home/u\",\"x\",9,9999-12-31T23:59:59Z\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(ResultExport::line(c.hit, roots), c.line) << c.hit.relative;
}

// Pages of `hits`, recording each request.
struct Pages {
  std::vector<bindings::SearchHit> hits;
  std::vector<std::string> warnings;
  uint64_t total = 0;  // announced; hits.size() when 0
  // Every request in call order, so a test can check both the offsets and the number of calls.
  std::vector<std::pair<uint64_t, uint32_t>> asked;
  platform::Result<bindings::SearchPage> operator()(uint64_t offset, uint32_t limit) {
    asked.emplace_back(offset, limit);
    bindings::SearchPage page;
    page.total = total ? total : hits.size();
    page.warnings = warnings;
    // An offset past the end gives an empty page, not an error. With a larger announced `total`,
    // the export simply runs out of hits.
    for (uint64_t i = offset; i < hits.size() && i < offset + limit; ++i) {
      page.hits.push_back(hits[i]);
    }
    return page;
  }
};

TEST(ResultExportTest, WritesEveryHitPagedBy4096) {
  struct Case {
    size_t hits;
    std::vector<std::pair<uint64_t, uint32_t>> asked;
  };
  // An empty result still takes one request, which is how the total becomes known. Exactly 4096
  // hits need no second request, and 4097 need one at offset 4096 with the full limit although a
  // single hit is left.
  const Case cases[] = {
      {0, {{0, 4096}}},
      {4096, {{0, 4096}}},
      {4097, {{0, 4096}, {4096, 4096}}},
  };
  for (const Case& c : cases) {
    platform::testing::TempDir tmp;
    Pages pages;
    for (size_t i = 0; i < c.hits; ++i)
      pages.hits.push_back(hit("S", "f" + std::to_string(i), i, 0));
    const std::string out = tmp / "结果.csv";
    // Passing std::ref makes the export call this very object, so `asked` can be read afterwards.
    auto written = ResultExport::write(std::ref(pages), out, {});
    ASSERT_TRUE(written.has_value()) << written.error().description;
    EXPECT_EQ(pages.asked, c.asked) << c.hits;
    std::string text = readFile(out);
    // The header is spelled as bytes, so the check does not depend on the source charset. Matching
    // from the first byte also rules out a byte order mark.
    ASSERT_TRUE(
        text.starts_with("\xe8\xae\xbe\xe5\xa4\x87,\xe7\x9b\xb8\xe5\xaf\xb9\xe8\xb7\xaf\xe5"
                         "\xbe\x84,\xe5\xad\x97\xe8\x8a\x82,\xe4\xbf\xae\xe6\x94\xb9\xe6\x97"
                         "\xb6\xe9\x97\xb4\n"));
    // One line for the header and one per hit, 4098 for 4097 hits. Counting newlines works here
    // because none of the names contains one.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(c.hits + 1));
    if (c.hits == 0) EXPECT_EQ(text, "设备,相对路径,字节,修改时间\n");
    // The last hit closes the file. For 4097 hits it comes from the second page, so the pages were
    // appended in order.
    if (c.hits > 0)
      EXPECT_TRUE(text.ends_with("\"S\",\"f" + std::to_string(c.hits - 1) + "\"," +
                                 std::to_string(c.hits - 1) + ",1970-01-01T00:00:00Z\n"));
    EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"结果.csv"}) << "no temporary file";
  }
}

TEST(ResultExportTest, AFailureLeavesTheOldFileAndNoTemporaryFile) {
  struct Case {
    const char* what;
    std::vector<std::string> warnings;
    uint64_t total;
    std::optional<platform::Error> expected;
  };
  const auto corrupt = platform::foundationError(platform::FileError::fileReadCorruptFile);
  // In the first case the single hit arrives complete and the warning alone fails the export. In
  // the second, 9000 hits are announced but only one can ever be delivered.
  const Case cases[] = {
      {"a page with a warning", {"办公 NAS: not connected"}, 0, corrupt},
      {"fewer hits than announced", {}, 9000, corrupt},
  };
  for (const Case& c : cases) {
    platform::testing::TempDir tmp;
    const std::string out = tmp / "old.csv";
    // The temporary stream closes at the end of this statement, so the old content is on disk
    // before the export starts.
    std::ofstream(out, std::ios::binary) << "old,bytes\n\x01";
    Pages pages;
    pages.hits = {hit("S", "a", 1, 0)};
    pages.warnings = c.warnings;
    pages.total = c.total;
    auto written = ResultExport::write(std::ref(pages), out, {});
    ASSERT_FALSE(written.has_value()) << c.what;
    EXPECT_EQ(written.error(), *c.expected) << c.what;
    EXPECT_EQ(readFile(out), "old,bytes\n\x01") << c.what;
    EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"old.csv"}) << c.what;
  }
  // A page request that fails ends the export with its error.
  platform::testing::TempDir tmp;
  auto failing = [](uint64_t, uint32_t) -> platform::Result<bindings::SearchPage> {
    return std::unexpected(platform::coreError("任务已取消"));
  };
  auto written = ResultExport::write(failing, tmp / "x.csv", {});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().description, "任务已取消");
  EXPECT_TRUE(entries(tmp.path()).empty());
  // A folder that does not exist: the file system's error.
  auto missing = ResultExport::write(failing, tmp / "no/such/x.csv", {});
  // The page source would fail too, with its own message. Getting the file error instead shows
  // that the missing folder is reported ahead of any page failure.
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), platform::foundationError(platform::FileError::fileNoSuchFile));
}

TEST(ExportCommandTest, ExportsThroughTheSavePanelAndReportsTheOutcome) {
  SearchFixture f;
  // 5000 hits exceed one page of 4096, so the command has to fetch twice.
  f.search.hits = testing::makeHits(f.sourceId, 5000, 1000);
  auto w = f.window(browser::Scope::mac(), "f");
  // The export is asked for only once the window has a session and its search has ended.
  ASSERT_TRUE(SearchFixture::until([&] { return w->state().session && !w->state().searching; }));
  platform::testing::TempDir tmp;
  const std::string out = tmp / "hits.csv";

  w->exportResults();  // the panel is cancelled: nothing happens
  ASSERT_EQ(f.dialogs.suggestions.size(), 1u);
  EXPECT_EQ(f.dialogs.suggestions[0], "帕翎搜索结果.csv");
  // Gives pending work time to run, so the checks that nothing happened are not merely made too
  // early.
  SearchFixture::settle();
  EXPECT_EQ(w->state().copied, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(out));

  // The scripted panel takes its reply from `answers`; the call above found none and counted as
  // cancelled.
  f.dialogs.answers.push_back(out);
  w->exportResults();
  ASSERT_TRUE(SearchFixture::until([&] { return w->state().copied.has_value(); }));
  EXPECT_EQ(*w->state().copied, "已导出搜索结果");
  std::string text = readFile(out);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5001);
  EXPECT_NE(text.find("\"/data\",\"d0/f0.txt\",0,1970-01-01T00:00:00Z\n"), std::string::npos)
      << "the device column holds the location's root";

  // A search whose pages carry warnings: the alert, the old file kept.
  f.search.warnings = {"办公 NAS: not connected"};
  f.dialogs.answers.push_back(out);
  w->exportResults();
  ASSERT_TRUE(SearchFixture::until([&] { return f.registry.alert().has_value(); }));
  EXPECT_EQ(*f.registry.alert(),
            platform::foundationDescription(platform::FileError::fileReadCorruptFile));
  // `text` is the first export, so the failed second one to the same path left it byte for byte.
  EXPECT_EQ(readFile(out), text);
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"hits.csv"});
}

}  // namespace
}  // namespace pw::window
