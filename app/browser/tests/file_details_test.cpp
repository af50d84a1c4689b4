/*
 * Checks how FileDetails picks keywords from a query, previews archives and documents, and
 * measures folder usage. ArchiveTest creates real files, turns them into rows through
 * FileFacts::read and BrowserFile::listing, and passes those rows on together with a preview
 * callback. The stub callback records the size of the bytes it gets and answers from the fixture's
 * fields, which shows whether a file was read at all. Other tests pass the core's preview instead,
 * with archives built by make_zip.
 */
#include "browser/file_details.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "extract/zip_fixture.h"
#include "test_devices.h"
#include "test_support.h"

namespace pw::browser {
namespace {

using core::extract::testing::make_zip;
using platform::Cancellation;
using platform::testing::TempDir;
namespace fs = std::filesystem;

const Device& kLocal = testing::kComputer;
const Device& kNetwork = testing::kShare;

TEST(FileDetailsTest, KeywordOfAQuery) {
  struct Case {
    std::string query, keyword;
  };
  // The first usable word wins. Operators, negated words and fields other than content: are
  // skipped, and quotes and wildcards are stripped, so "!draft \"季度*\"" gives 季度. An empty
  // content: yields no keyword even though a word follows it.
  const Case cases[] = {
      {"ext:pdf NOT 报告", "报告"}, {"content: 报告", ""},        {"content:年报 x", "年报"},
      {"!draft \"季度*\"", "季度"}, {"AND OR report?", "report"}, {"", ""},
      {"kind:pdf size:>1MB", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FileDetails::keyword(c.query), c.keyword) << c.query;
}

TEST(FileDetailsTest, ContentKeywordOfAQuery) {
  struct Case {
    std::string query, keyword;
  };
  // Only values attached to content: count, so plain words give nothing. Values that look like a
  // field, a negation or an operator are passed over: in the fourth case kind:pdf, !draft and OR
  // all fall away and x remains. Unlike above, an empty content: does not stop the search.
  const Case cases[] = {
      {"content:ochrefalcon", "ochrefalcon"},
      {"报告 content:年报", "年报"},
      {"content: 报告 content:\"季度*\"", "季度"},
      {"content:kind:pdf content:!draft content:OR content:x", "x"},
      {"报告 ext:pdf", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileDetails::contentKeyword(c.query), c.keyword) << c.query;
  }
}

class ArchiveTest : public ::testing::Test {
 protected:
  // Makes a file of exactly `size` zero bytes without writing them. The stream creates the file
  // first because truncate needs an existing one. `device` only labels the row, so a file in the
  // temporary folder can stand for one on a share.
  BrowserFile make(const std::string& name, off_t size, const Device& device = kLocal) {
    const std::string path = root + "/" + name;
    std::ofstream(path).close();
    EXPECT_EQ(::truncate(path.c_str(), size), 0);
    return BrowserFile::listing(path, FileFacts::read(path), device, root);
  }
  // Used where the content matters, that is, with the core's preview; make is enough for the stub.
  BrowserFile write(const std::string& name, std::string_view bytes) {
    const std::string path = root + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return BrowserFile::listing(path, FileFacts::read(path), kLocal, root);
  }

  TempDir tmp;
  const std::string root = fs::canonical(tmp.path()).string();
  Cancellation cancel;
  std::vector<size_t> seen;  // sizes handed to the preview
  std::vector<std::string> answer = {"a.txt", "b/", "b/c.txt"};
  bool fail = false;
  // Captures this, so answer and fail are read at the time of each call and a test can change them
  // between calls. The size is recorded before the failure check, so a failed preview still counts
  // as a read.
  FileDetails::Preview preview =
      [this](const std::string&, std::span<const uint8_t> bytes,
             std::optional<uint32_t>) -> platform::Result<std::vector<std::string>> {
    seen.push_back(bytes.size());
    if (fail) return std::unexpected(platform::coreError("无法预览"));
    return answer;
  };
};

TEST_F(ArchiveTest, ReadsUpTo16MiBOfLocalRegularFiles) {
  // 16777216 is 16 * 1024 * 1024: the limit itself is still accepted, and the whole file reaches
  // the preview.
  auto limit = FileDetails::archive(make("limit.zip", 16777216), std::nullopt, preview, cancel);
  ASSERT_TRUE(limit.has_value());
  EXPECT_EQ(seen, std::vector<size_t>{16777216});

  const platform::Error tooLarge = platform::foundationError(platform::FileError::fileReadTooLarge);
  // Only 10 bytes, so the size cannot be the reason when the link to it is refused.
  BrowserFile link = make("target.zip", 10);
  fs::create_symlink(root + "/target.zip", root + "/link.zip");
  // One row for each reason to refuse: one byte over the limit, a row on the network device, and a
  // symbolic link. All three give the same fileReadTooLarge error.
  const BrowserFile refused[] = {
      make("over.zip", 16777217),
      make("nas.zip", 10, kNetwork),
      BrowserFile::listing(root + "/link.zip", FileFacts::read(root + "/link.zip"), kLocal, root),
  };
  for (const auto& file : refused) {
    auto read = FileDetails::archive(file, std::nullopt, preview, cancel);
    ASSERT_FALSE(read.has_value()) << file.name;
    EXPECT_EQ(read.error(), tooLarge) << file.name;
  }
  EXPECT_EQ(seen.size(), 1u) << "refused files are not read";
}

TEST_F(ArchiveTest, DocumentFactsOfArchivesAndOfficeFiles) {
  auto zip = FileDetails::document(make("three.zip", 100), preview, cancel);
  // The stub's three names give the count in the line, and the full list goes to members.
  EXPECT_EQ(zip.lines, std::vector<std::string>{"压缩包内 3 个项目"});
  EXPECT_EQ(zip.members, answer);

  answer.clear();
  // More sheets than are shown. The heading gives the true total of 150, then come the first 100
  // names, Sheet0 to Sheet99, which makes 101 lines with Sheet99 at index 100.
  for (int i = 0; i < 150; ++i) answer.push_back("Sheet" + std::to_string(i));
  auto book = FileDetails::document(make("book.xlsx", 100), preview, cancel);
  ASSERT_EQ(book.lines.size(), 101u);
  EXPECT_EQ(book.lines[0], "工作表（150）");
  EXPECT_EQ(book.lines[100], "Sheet99");
  // Sheet names are shown as lines only; unlike the entries of a zip they are not offered as
  // members.
  EXPECT_TRUE(book.members.empty());

  answer = {"第一段", "第二段"};
  BrowserFile doc = make("memo.docx", 100);
  EXPECT_EQ(FileDetails::document(doc, preview, cancel).lines, answer);
  // The same file gave two paragraphs just above; once the row carries an excerpt, they are left
  // out.
  doc.excerpt = "…第一段…";
  EXPECT_TRUE(FileDetails::document(doc, preview, cancel).lines.empty());

  // A document over the limit gets a text of its own, distinct from the one for a failed preview
  // below.
  EXPECT_EQ(FileDetails::document(make("big.pptx", 16777217), preview, cancel).lines,
            std::vector<std::string>{"超过 16 MiB，请使用快速查看"});
  fail = true;
  EXPECT_EQ(FileDetails::document(make("bad.zip", 10), preview, cancel).lines,
            std::vector<std::string>{"无法读取文档或压缩包"});
  // fail is still set here, yet the result equals a default FileDetails: a .txt row is not treated
  // as a document whose preview failed.
  EXPECT_EQ(FileDetails::document(make("notes.txt", 10), preview, cancel), FileDetails());
}

// The checks above on real files, previewed by the core's extraction behind
// the interface (archives written by libzip).
TEST_F(ArchiveTest, DocumentFactsThroughTheCore) {
  const FileDetails::Preview core = FileDetails::corePreview();
  const BrowserFile zip = write("three.zip", make_zip({{.name = "a.txt", .data = "第一行\n第二行"},
                                                       {.name = "b/", .data = "", .folder = true},
                                                       {.name = "b/c.txt", .data = "c"}}));
  auto facts = FileDetails::document(zip, core, cancel);
  EXPECT_EQ(facts.lines, std::vector<std::string>{"压缩包内 3 个项目"});
  EXPECT_EQ(facts.members, (std::vector<std::string>{"a.txt", "b/", "b/c.txt"}));
  // The index picks an entry in archive order: 0 is a.txt, whose whole text comes back as one
  // string, and 1 is the folder b/.
  auto member = FileDetails::archive(zip, 0, core, cancel);
  ASSERT_TRUE(member.has_value());
  EXPECT_EQ(*member, std::vector<std::string>{"第一行\n第二行"});
  EXPECT_FALSE(FileDetails::archive(zip, 1, core, cancel).has_value()) << "a folder has no text";

  // The sheet names come from this one part of the workbook, and its XML entities are decoded:
  // R&amp;D becomes R&D.
  const BrowserFile book =
      write("book.xlsx", make_zip({{.name = "xl/workbook.xml",
                                    .data = "<workbook><sheets><sheet name=\"Q1\"/>"
                                            "<sheet name=\"R&amp;D\"/></sheets></workbook>"}}));
  EXPECT_EQ(FileDetails::document(book, core, cancel).lines,
            (std::vector<std::string>{"工作表（2）", "Q1", "R&D"}));
  // The text run starts with a space, which the expected paragraph no longer has.
  const BrowserFile memo =
      write("memo.docx", make_zip({{.name = "word/document.xml",
                                    .data = "<w:document><w:body><w:p><w:r><w:t> 第一段</w:t>"
                                            "</w:r></w:p></w:body></w:document>"}}));
  EXPECT_EQ(FileDetails::document(memo, core, cancel).lines, std::vector<std::string>{"第一段"});
  // The bytes start with the zip signature but hold no valid archive, so the core's error has to
  // turn into the general failure text.
  EXPECT_EQ(FileDetails::document(write("bad.zip", "PK\x03\x04 not really"), core, cancel).lines,
            std::vector<std::string>{"无法读取文档或压缩包"});
}

TEST_F(ArchiveTest, AnArchiveOf16MiBIsReadThroughTheCoreAndOneByteMoreIsNot) {
  const FileDetails::Preview core = FileDetails::corePreview();
  // One stored member padded so that the whole archive is exactly 16 MiB.
  auto padded = [](size_t data) {
    // Stored without compression, since a run of zeros would otherwise shrink and the size could
    // not be steered.
    return make_zip({{.name = "pad.bin", .data = std::string(data, '\0'), .stored = true}});
  };
  // The bytes around a stored member do not grow with its data here, so one small archive gives
  // the overhead. If it were 120, the next line would ask for 16777096 data bytes and reach
  // 16777216 in total.
  const size_t overhead = padded(1000).size() - 1000;
  const std::string limit = padded(FileDetails::kMaxDocument - overhead);
  // Compares with the literal and not with kMaxDocument, so a changed constant shows up here too.
  ASSERT_EQ(limit.size(), 16777216u);
  const BrowserFile file = write("limit.zip", limit);
  auto read = FileDetails::archive(file, std::nullopt, core, cancel);
  ASSERT_TRUE(read.has_value()) << read.error().description;
  EXPECT_EQ(*read, std::vector<std::string>{"pad.bin"});
  EXPECT_EQ(FileDetails::document(file, core, cancel).lines,
            std::vector<std::string>{"压缩包内 1 个项目"});

  const std::string over = limit + '\0';
  const BrowserFile large = write("over.zip", over);
  EXPECT_EQ(FileDetails::archive(large, std::nullopt, core, cancel).error(),
            platform::foundationError(platform::FileError::fileReadTooLarge));
  EXPECT_EQ(FileDetails::document(large, core, cancel).lines,
            std::vector<std::string>{"超过 16 MiB，请使用快速查看"});
  // The core itself refuses those bytes too.
  auto refused =
      core("zip", {reinterpret_cast<const uint8_t*>(over.data()), over.size()}, std::nullopt);
  // Calling the preview directly goes around the size check in FileDetails, so this refusal, with
  // its different error, is the core's.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), platform::coreError("格式无效或超出提取上限"));
}

TEST_F(ArchiveTest, FolderUsageCountsHardLinksOnce) {
  fs::create_directories(root + "/usage/sub");
  std::ofstream(root + "/usage/sub/data") << std::string(10000, 'x');
  fs::create_hard_link(root + "/usage/sub/data", root + "/usage/again");
  fs::create_symlink("sub/data", root + "/usage/link");
  struct stat st {};
  ASSERT_EQ(::stat((root + "/usage/sub/data").c_str(), &st), 0);
  // st_blocks counts units of 512 bytes whatever the file system's block size. The figure is taken
  // from stat because allocation varies: with 4 KiB blocks, 10000 bytes take 12288, or 24 units.
  // The second hard link must not add to it.
  const std::string expected = "2 个文件 · 占用 " + formatSize(uint64_t(st.st_blocks) * 512);
  EXPECT_EQ(FileDetails::usage(root + "/usage", true, cancel), expected);

  // The same folder is refused when the flag is false. A plain file and a missing path give the
  // same text.
  EXPECT_EQ(FileDetails::usage(root + "/usage", false, cancel), "无法统计此目录");
  EXPECT_EQ(FileDetails::usage(root + "/usage/again", true, cancel), "无法统计此目录");
  EXPECT_EQ(FileDetails::usage(root + "/missing", true, cancel), "无法统计此目录");
  Cancellation cancelled;
  cancelled.cancel();
  // Cancelling gives an empty string, not the failure text, so the caller can tell the two apart.
  EXPECT_EQ(FileDetails::usage(root + "/usage", true, cancelled), "");
}

}  // namespace
}  // namespace pw::browser
