/*
 * Checks how rows of a folder are put into groups: first the key that one row gets in the
 * different modes, then the order, headers and indentation that come out of a whole build. The key
 * tests pass a fixed day and zone to groupKey, so the present date plays no part in them. The
 * build tests hand a list of rows, a request and a filter to DirectoryRows::build and look at its
 * files, headers and depths. Their rows are made up in memory, except in the last test, which
 * lists a real temporary tree because expanded folders are read from disk during the build.
 */
#include "browser/folder_grouping.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <filesystem>
#include <fstream>

#include "test_devices.h"
#include "test_support.h"

namespace pw::browser {
namespace {

using platform::testing::TempDir;
namespace fs = std::filesystem;

const Device& kLocal = testing::kComputer;

// A folder's path gets a trailing slash, so file("d", 0, {}, true) becomes "/f/d/", while the
// parent stays "/f". Without a modified time the row falls into the group for unknown dates.
BrowserFile file(const std::string& name, uint64_t bytes, std::optional<Timestamp> modified = {},
                 bool folder = false) {
  FileFacts facts{.isDirectory = folder, .fileSize = int64_t(bytes), .modified = modified};
  return BrowserFile::listing("/f/" + name + (folder ? "/" : ""), facts, kLocal, "/f");
}

std::vector<std::string> names(const std::vector<BrowserFile>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.name);
  return out;
}

TEST(FolderGroupingTest, DateKeysCountCalendarDays) {
  // The zone is away from UTC on purpose of the check: midnight on 10 March in Shanghai is 16:00
  // UTC on 9 March, so days counted in UTC would turn the second row into yesterday.
  const QTimeZone zone("Asia/Shanghai");
  const QDate today(2026, 3, 10);
  auto at = [&](QDate day, QTime time) {
    return Timestamp{QDateTime(day, time, zone).toSecsSinceEpoch(), 0};
  };
  struct Case {
    std::optional<Timestamp> modified;
    std::string key;
  };
  // The leading digit puts the groups in order and the rest is the text of the header. The edges
  // are whole days, not spans of 24 hours: 7 days back still belongs to key 3, 8 and 30 to key 4,
  // and 31 to key 5. Midnight tomorrow is already the future.
  const Case cases[] = {
      {at(today, QTime(23, 59)), "1今天"},
      {at(today, QTime(0, 0)), "1今天"},
      {at(today.addDays(-1), QTime(23, 59)), "2昨天"},
      {at(today.addDays(-7), QTime(12, 0)), "3过去 7 天"},
      {at(today.addDays(-8), QTime(12, 0)), "4过去 30 天"},
      {at(today.addDays(-30), QTime(12, 0)), "4过去 30 天"},
      {at(today.addDays(-31), QTime(12, 0)), "5更早"},
      {at(today.addDays(1), QTime(0, 0)), "0未来"},
      {std::nullopt, "6未知日期"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(groupKey(FileGrouping::date, file("x", 1, c.modified), today, zone), c.key)
        << (c.modified ? c.modified->seconds : 0);
  }
}

TEST(FolderGroupingTest, KeysOfTheOtherModes) {
  const QDate today(2026, 3, 10);
  const QTimeZone zone = QTimeZone::utc();
  BrowserFile tagged = file("t", 1);
  // The row has two tags but is expected under the first alone, so it appears in one group.
  tagged.tags = {"红色", "蓝色"};
  struct Case {
    FileGrouping grouping;
    BrowserFile row;
    std::string key;
  };
  // Units are decimal: 999'999 bytes is under 1 MB, 1'000'000 starts the next group. The key "21 –
  // 100 MB" is the digit 2 followed by "1 – 100 MB", not twenty-one. Tag, kind and device keys
  // carry no such digit.
  const Case cases[] = {
      {FileGrouping::size, file("d", 0, {}, true), "0文件夹"},
      {FileGrouping::size, file("s", 999'999), "1小于 1 MB"},
      {FileGrouping::size, file("s", 1'000'000), "21 – 100 MB"},
      {FileGrouping::size, file("s", 999'999'999), "3100 MB – 1 GB"},
      {FileGrouping::size, file("s", 1'000'000'000), "41 GB 及以上"},
      {FileGrouping::tag, tagged, "红色"},
      {FileGrouping::tag, file("u", 1), "无标签"},
      {FileGrouping::kind, file("p.png", 1), "图片"},
      {FileGrouping::device, file("p.png", 1), "计算机"},
      {FileGrouping::none, file("p.png", 1), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(groupKey(c.grouping, c.row, today, zone), c.key) << title(c.grouping);
  }
}

TEST(FolderGroupingTest, GroupingsByTitle) {
  // The round trip holds only while no two groupings share a title.
  for (FileGrouping grouping : kAllGroupings) EXPECT_EQ(groupingNamed(title(grouping)), grouping);
  EXPECT_EQ(groupingNamed("大小"), FileGrouping::size);
  // The lookup is exact: an English name or a title with a trailing space finds nothing.
  for (const char* other : {"size", "", "大小 ", "Size"}) {
    EXPECT_EQ(groupingNamed(other), std::nullopt) << other;
  }
}

TEST(FolderGroupingTest, HeadersBeforeEachGroupInKeyOrder) {
  const Timestamp now{QDateTime::currentSecsSinceEpoch(), 0};
  // The row small carries the distant past, which grouping by date treats as no date at all, not
  // as a very old one.
  const std::vector<BrowserFile> files = {
      file("big", 1'000'000'000, now), file("small", 999'999, Timestamp::distantPast()),
      file("mid", 999'999'999, now),   file("folder", 0, now, true),
      file("medium", 1'000'000, now),  file("tiny", 1, now)};
  const DirectoryRequest request{"/f", kLocal, false, 0};
  Cancellation cancellation;

  auto bySize =
      DirectoryRows::build(files, request, {"", {}, FileGrouping::size, {}}, cancellation);
  ASSERT_TRUE(bySize.has_value());
  EXPECT_EQ(names(bySize->files),
            (std::vector<std::string>{"folder", "small", "tiny", "medium", "mid", "big"}));
  // A header is keyed by the index of the row it stands above. Here small and tiny fill rows 1 and
  // 2, so the next header sits at 3.
  EXPECT_EQ(bySize->headers, (std::map<int64_t, std::string>{{0, "文件夹"},
                                                             {1, "小于 1 MB"},
                                                             {3, "1 – 100 MB"},
                                                             {4, "100 MB – 1 GB"},
                                                             {5, "1 GB 及以上"}}));
  EXPECT_TRUE(bySize->depths.empty());

  auto byDate =
      DirectoryRows::build(files, request, {"", {}, FileGrouping::date, {}}, cancellation);
  ASSERT_TRUE(byDate.has_value());
  // Checking just the last group keeps the test independent of midnight passing during the run:
  // the five dated rows fill 0 to 4 and small follows at 5.
  EXPECT_EQ(byDate->files.back().name, "small");
  EXPECT_EQ(byDate->headers.rbegin()->first, 5);
  EXPECT_EQ(byDate->headers.rbegin()->second, "未知日期") << "an unknown date is shown last";

  auto plain = DirectoryRows::build(files, request, {}, cancellation);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->files, files);
  EXPECT_TRUE(plain->headers.empty());
}

TEST(FolderGroupingTest, ExpandedFoldersFollowTheirParentIndented) {
  TempDir tmp;
  const std::string root = fs::canonical(tmp.path()).string();
  fs::create_directories(root + "/top/inner");
  fs::create_directories(root + "/other");
  std::ofstream(root + "/top/b.txt") << "b";
  std::ofstream(root + "/top/a.txt") << "a";
  std::ofstream(root + "/top/inner/deep.txt") << "d";
  std::ofstream(root + "/z.txt") << "z";
  const DirectoryRequest request{root, kLocal, false, 0};
  Cancellation cancellation;
  // This listing holds just other, top and z.txt. The deeper rows expected below have to be read
  // by the build itself.
  auto listed = readDirectory(request, nullptr, {}, nullptr, cancellation)
                    ->sorted({{RowField::name, true}}, cancellation);
  ASSERT_TRUE(listed.has_value());

  // Besides two real folders, the expanded paths name a file and something that does not exist.
  // Neither matches a folder row, so they are passed over without an error.
  DirectoryFilter filter{"",
                         {{RowField::name, true}},
                         FileGrouping::none,
                         {root + "/top", root + "/top/inner", root + "/z.txt", root + "/nowhere"}};
  auto rows = DirectoryRows::build(listed->entries, request, filter, cancellation);
  ASSERT_TRUE(rows.has_value()) << rows.error().description;
  EXPECT_EQ(names(rows->files), (std::vector<std::string>{"other", "top", "inner", "deep.txt",
                                                          "a.txt", "b.txt", "z.txt"}));
  EXPECT_TRUE(rows->headers.empty());
  // Rows of the top level have no entry here. The keys are paths without a trailing slash, even
  // for the folder inner.
  EXPECT_EQ(rows->depths, (std::map<std::string, int64_t>{{root + "/top/inner", 1},
                                                          {root + "/top/inner/deep.txt", 2},
                                                          {root + "/top/a.txt", 1},
                                                          {root + "/top/b.txt", 1}}));

  // An expanded folder that has gone fails the build.
  fs::remove_all(root + "/top/inner");
  auto failed = DirectoryRows::build(listed->entries, request, filter, cancellation);
  EXPECT_TRUE(failed.has_value()) << "inner is no longer listed, so nothing is read";
  fs::remove_all(root + "/top");
  // The earlier listing still contains top, so this build does try to read it, and that one
  // failure fails the whole build.
  failed = DirectoryRows::build(listed->entries, request, filter, cancellation);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, int64_t(platform::FileError::fileReadUnknown));
}

}  // namespace
}  // namespace pw::browser
