/*
 * Checks how BrowserFile rows are built and shown. Rows come either from a path with its
 * FileFacts, through listing, or from a search hit, through hit; the tests then read their fields
 * and display texts. Some use real files in a temporary folder, others hand-made facts with no
 * file behind them. Size, date and kind texts are checked against tables of expected strings.
 */
#include "browser/browser_file.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>

#include "test_support.h"

namespace pw::browser {
namespace {

using platform::testing::TempDir;
namespace fs = std::filesystem;

// Stands in for the device of each row here. Its root matters for search hits, whose url is this
// root joined with the relative path.
const Device kDisk{"Disk",          sources::StorageKind::external,
                   "/media/u/Disk", std::nullopt,
                   std::nullopt,    std::nullopt};

TEST(BrowserFileTest, ListingRowsFromTheFileSystem) {
  TempDir tmp;
  // Resolved first, because the temporary path may itself contain links and the ids below are
  // compared as exact strings.
  const std::string root = fs::canonical(tmp.path()).string();
  // The unnamed stream closes at the end of the statement, so all 1234 bytes are in the file
  // before its facts are read.
  std::ofstream(root + "/Photo.JPG") << std::string(1234, 'x');
  fs::create_directory(root + "/folder.d");
  fs::create_directory_symlink(root + "/folder.d", root + "/link");

  auto photo =
      BrowserFile::listing(root + "/Photo.JPG", FileFacts::read(root + "/Photo.JPG"), kDisk, root);
  EXPECT_EQ(photo.kind, FileKind::Image);
  EXPECT_EQ(photo.ext, "jpg");
  EXPECT_EQ(photo.bytes, 1234u);
  EXPECT_EQ(photo.size(), "1 KB");
  EXPECT_EQ(photo.typeName(), "图片");
  EXPECT_EQ(photo.id, root + "/Photo.JPG");
  EXPECT_EQ(photo.name, "Photo.JPG");
  EXPECT_EQ(photo.directory(), root);
  EXPECT_TRUE(photo.fileID.has_value());
  // No reference time is passed, so the text is relative to the real clock, and the file was
  // written a moment ago.
  EXPECT_EQ(photo.date(), "今天");
  EXPECT_EQ(photo.added, Timestamp::distantPast());

  auto link = BrowserFile::listing(root + "/link", FileFacts::read(root + "/link"), kDisk, root);
  // The link points at a directory, yet the row describes the link itself: not a directory, and of
  // kind Document.
  EXPECT_TRUE(link.isLink);
  EXPECT_FALSE(link.isDirectory);
  EXPECT_EQ(link.kind, FileKind::Document);
  EXPECT_EQ(link.typeName(), "符号链接");
  EXPECT_EQ(link.bytes, (root + "/folder.d").size()) << "a link's own size: its target's length";

  // The path is given with a trailing slash, but the id is expected without it. The ".d" in the
  // name must not become an extension, as this is a folder.
  auto folder =
      BrowserFile::listing(root + "/folder.d/", FileFacts::read(root + "/folder.d"), kDisk, root);
  EXPECT_TRUE(folder.isDirectory);
  EXPECT_EQ(folder.kind, FileKind::Folder);
  EXPECT_EQ(folder.ext, "");
  EXPECT_EQ(folder.bytes, 0u);
  EXPECT_EQ(folder.size(), "—");
  EXPECT_EQ(folder.typeName(), "文件夹");
  EXPECT_EQ(folder.id, root + "/folder.d");

  // Unreadable facts: the trailing slash decides, dates and size show "—".
  auto unknown = BrowserFile::listing(root + "/gone/", std::nullopt, kDisk, root);
  EXPECT_TRUE(unknown.isDirectory);
  EXPECT_EQ(unknown.date(), "—");
  EXPECT_EQ(unknown.size(), "—");
  auto unknownFile = BrowserFile::listing(root + "/gone.txt", std::nullopt, kDisk, root);
  EXPECT_FALSE(unknownFile.isDirectory);
  EXPECT_EQ(unknownFile.size(), "—");
}

TEST(BrowserFileTest, PackagesAndTypeNames) {
  // Both flags are set: a package is a directory on disk but is shown as a document, and its 4096
  // bytes are not reported.
  FileFacts package;
  package.isPackage = true;
  package.isDirectory = true;
  package.fileSize = 4096;
  package.modified = Timestamp{1700000000, 0};
  auto tool = BrowserFile::listing("/opt/Tool.app/", package, kDisk, "/opt");
  EXPECT_EQ(tool.ext, "app");
  EXPECT_EQ(tool.kind, FileKind::Document);
  EXPECT_EQ(tool.bytes, 0u);
  EXPECT_EQ(tool.typeName(), "应用程序");
  EXPECT_EQ(tool.size(), "—");
  // Without the slash and with another extension, the general package name is used instead of the
  // application's.
  EXPECT_EQ(BrowserFile::listing("/opt/Thing.bundle", package, kDisk, "/opt").typeName(), "文件包");

  FileFacts negative;
  // Sizes are unsigned in the row: -5 must become 0, not wrap round to 18446744073709551611.
  negative.fileSize = -5;
  negative.modified = Timestamp{1700000000, 0};
  EXPECT_EQ(BrowserFile::listing("/x/a.tar.GZ", negative, kDisk, "/x").bytes, 0u);
  EXPECT_EQ(BrowserFile::listing("/x/a.tar.GZ", negative, kDisk, "/x").kind, FileKind::Archive);
  // A leading dot marks a hidden name, not an extension.
  EXPECT_EQ(BrowserFile::listing("/x/.profile", negative, kDisk, "/x").ext, "");
}

TEST(BrowserFileTest, SearchRowsFromHits) {
  struct Case {
    std::string relative;
    FileKind kind;
    std::string folder, name, ext, url;
  };
  // A hit at the top level has folder ".". The folder "v1.2" gets no extension, and its url ends
  // in a slash.
  const Case cases[] = {
      {"report.pdf", FileKind::Document, ".", "report.pdf", "pdf", "/media/u/Disk/report.pdf"},
      {"a/b/c.txt", FileKind::Document, "a/b", "c.txt", "txt", "/media/u/Disk/a/b/c.txt"},
      {"x/v1.2", FileKind::Folder, "x", "v1.2", "", "/media/u/Disk/x/v1.2/"},
      {"Song.MP3", FileKind::Audio, ".", "Song.MP3", "mp3", "/media/u/Disk/Song.MP3"},
  };
  for (const auto& c : cases) {
    // Braces zero the fields that are not set below.
    bindings::SearchHit hit{};
    hit.sourceId = "0E0B5A8C-1111-4222-8333-444455556666";
    hit.relative = c.relative;
    hit.bytes = 999;
    hit.modified = 1700000000;
    hit.nanos = 5;
    hit.kind = c.kind;
    BrowserFile row = BrowserFile::hit(hit, kDisk);
    EXPECT_EQ(row.folder, c.folder) << c.relative;
    EXPECT_EQ(row.name, c.name) << c.relative;
    EXPECT_EQ(row.ext, c.ext) << c.relative;
    EXPECT_EQ(row.url, c.url) << c.relative;
    EXPECT_EQ(row.id, hit.sourceId + "/" + c.relative);
    EXPECT_EQ(row.isDirectory, c.kind == FileKind::Folder);
    // The extra parentheses keep the macro from splitting the braces at their comma.
    EXPECT_EQ(row.modified, (Timestamp{1700000000, 5}));
    EXPECT_EQ(row.relative, c.relative);
  }
  bindings::SearchHit hit{};
  hit.sourceId = "S";
  hit.relative = "a.txt";
  hit.excerpt = "one";
  BrowserFile first = BrowserFile::hit(hit, kDisk);
  hit.excerpt = "two";
  // Equality must look beyond the id, or a row whose excerpt changed would pass for the old one.
  EXPECT_NE(first, BrowserFile::hit(hit, kDisk)) << "same id, other excerpt";
  // A hit at the epoch shows its local calendar day, not a dash.
  hit.modified = 0;
  std::string epoch = BrowserFile::hit(hit, kDisk).date();
  // Time zones behind UTC are still on the last day of 1969 at second 0.
  EXPECT_TRUE(epoch == "1970/01/01" || epoch == "1969/12/31") << epoch;
}

TEST(BrowserFileTest, SizesInTheFileStyle) {
  struct Case {
    uint64_t bytes;
    const char* text;
  };
  // Units step by 1000, with no decimals for KB, up to one for MB and two from GB on. Rounding can
  // carry into the next unit: 999499 is 999 KB, while 999500 rounds to 1000 KB and is shown as 1
  // MB. Trailing zeros are dropped.
  const Case cases[] = {
      {0, "0 字节"},
      {999, "999 字节"},
      {1000, "1 KB"},
      {1499, "1 KB"},
      {999499, "999 KB"},
      {999500, "1 MB"},
      {1234567, "1.2 MB"},
      {1500000, "1.5 MB"},
      {999950000, "1 GB"},
      {1200000000, "1.2 GB"},
      {1234567890, "1.23 GB"},
      {5000000000000, "5 TB"},
      {UINT64_MAX, "18.45 EB"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatSize(c.bytes), c.text) << c.bytes;
}

TEST(BrowserFileTest, DatesRelativeToToday) {
  // Noon keeps the calendar day at March 5 in zones from UTC-12 to just short of UTC+12.
  const Timestamp now{1709640000, 0};  // 2024-03-05 12:00 UTC
  struct Case {
    Timestamp date;
    std::optional<Timestamp> now;
    const char* text;
  };
  const Case cases[] = {
      {now, now, "今天"},
      {Timestamp{now.seconds - 86400, 0}, now, "昨天"},
      {now, Timestamp{now.seconds + 90 * 86400, 0}, "2024/03/05"},
      {Timestamp::distantPast(), now, "—"},
  };
  for (const auto& c : cases) EXPECT_EQ(BrowserFile::display(c.date, c.now), c.text);
}

TEST(BrowserFileTest, TagsLabelsAndNamesThatAreNotUtf8) {
  TempDir tmp;
  const std::string file = tmp / "tagged.txt";
  std::ofstream(file) << "x";
  // The empty entry between the two commas must be dropped.
  const std::string tags = "红色,,work";
  if (::setxattr(file.c_str(), "user.xdg.tags", tags.data(), tags.size(), 0) != 0) {
    GTEST_SKIP() << "the temporary folder's file system keeps no user attributes";
  }
  // The label is stored as the single character "3", without a terminator. The first attribute was
  // accepted, so a failure here is an error, not a reason to skip.
  ASSERT_EQ(::setxattr(file.c_str(), "user.parrowind.label", "3", 1, 0), 0);
  auto row = BrowserFile::listing(file, FileFacts::read(file), kDisk, tmp.path());
  EXPECT_EQ(row.tags, (std::vector<std::string>{"红色", "work"}));
  EXPECT_EQ(row.labelNumber, 3);

  // The literal is split because "\xffb" would be read as one longer hex escape.
  BrowserFile odd = BrowserFile::listing(
      "/x/a\xff"
      "b.txt",
      std::nullopt, kDisk, "/x");
  // The name keeps its raw bytes, which are needed to reach the file; only displayName swaps the
  // bad byte for U+FFFD.
  EXPECT_EQ(odd.name,
            "a\xff"
            "b.txt");
  EXPECT_EQ(odd.displayName(),
            "a\xEF\xBF\xBD"
            "b.txt");
}

TEST(BrowserFileTest, KindsHaveTheirNamesAndSymbols) {
  const std::pair<const char*, const char*> expected[] = {
      {"文件夹", "folder.fill"}, {"文档", "doc.text.fill"}, {"图片", "photo.fill"},
      {"视频", "film.fill"},     {"音频", "waveform"},      {"压缩包", "archivebox.fill"}};
  // Pairs are matched by position, so a kind added to kAllKinds needs an entry in the table, or
  // the loop reads past its end.
  for (size_t i = 0; i < std::size(kAllKinds); ++i) {
    EXPECT_STREQ(displayName(kAllKinds[i]), expected[i].first);
    EXPECT_STREQ(symbol(kAllKinds[i]), expected[i].second);
  }
}

}  // namespace
}  // namespace pw::browser
