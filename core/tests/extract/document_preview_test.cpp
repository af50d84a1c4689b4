// Document previews: Office preview lines, ZIP member lists and member text,
// workbook sheet names, and the limits of each.
#include <gtest/gtest.h>

#include "core/extract/extract.h"
#include "zip_fixture.h"

namespace pw::core::extract {
namespace {

using testing::make_zip;
using testing::ZipEntry;

using Lines = std::vector<std::string>;

TEST(DocumentPreview, OfficeLineIsTrimmedAndCut) {
  std::string words;
  for (int i = 0; i < 100; ++i) words += "中文 ab ";  // 6 characters each
  const std::string docx =
      make_zip({{.name = "word/document.xml", .data = "<p>" + words + "</p>"}});
  auto lines = document_preview("docx", docx, std::nullopt);
  ASSERT_TRUE(lines) << lines.error().message;
  // The cut counts characters, not bytes. Of the 600 characters put in, trimming leaves 599, and
  // 70 repeats of 6 make the 420 kept, which are 700 bytes of UTF-8.
  std::string expected;
  // 420 characters: trimming comes first, so the last one, a space, stays.
  for (int i = 0; i < 70; ++i) expected += "中文 ab ";
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ((*lines)[0], expected);

  // U+3000, the ideographic space, counts as white space for the trim. A document with no text
  // left still gives one line, an empty one, unlike the empty archive in ZipMembers, which gives
  // no lines.
  auto empty = document_preview(
      "pptx", make_zip({{.name = "ppt/slides/slide1.xml", .data = "<p>\u3000</p>"}}), std::nullopt);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(*empty, Lines{""});
}

TEST(DocumentPreview, ZipMembers) {
  std::string ascii(20'000, 'x');
  std::string cut(16'383, 'y');
  cut += "中";  // its bytes 16,383 to 16,385: the window ends inside it
  // The cases below address these members by position, counted from 0 with the folder included, so
  // a new member belongs at the end or the numbers must shift.
  const std::string zip = make_zip({
      {.name = "dir/", .data = "", .folder = true},
      {.name = "dir/long.txt", .data = ascii},
      {.name = "cut.txt", .data = cut},
      {.name = "nul.bin", .data = std::string("a\0b", 3)},
      {.name = "latin.txt", .data = "caf\xE9 au lait"},
      {.name = "small.txt", .data = "hello"},
  });
  auto list = document_preview("zip", zip, std::nullopt);
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(*list, (Lines{"dir/", "dir/long.txt", "cut.txt", "nul.bin", "latin.txt", "small.txt"}));

  struct Case {
    uint32_t entry;
    std::optional<std::string> line;  // nothing: the limit error
  };
  // For cut.txt the 16,384-byte window holds 16,383 letters and one byte of the three-byte
  // character; that byte is dropped and the line is 16,383 bytes long. In latin.txt, 0xE9 would
  // open a three-byte sequence, but a space follows it, so it cannot pass for a character split by
  // the window.
  const Case cases[] = {
      {0, std::nullopt},  // a folder
      {1, ascii.substr(0, 16'384)},
      {2, cut.substr(0, 16'383)},
      {3, std::nullopt},  // a NUL byte
      {4, std::nullopt},  // not UTF-8 before the window's end
      {5, "hello"},
  };
  for (const Case& c : cases) {
    auto lines = document_preview("zip", zip, c.entry);
    if (c.line) {
      ASSERT_TRUE(lines) << c.entry << ": " << lines.error().message;
      EXPECT_EQ(*lines, Lines{*c.line}) << c.entry;
    } else {
      ASSERT_FALSE(lines) << c.entry;
      EXPECT_EQ(lines.error(), ExtractError::limit()) << c.entry;
    }
  }
  // The members are 0 to 5, so 6 is the first number out of range. Its error differs from the
  // limit error, which keeps a wrong number distinct from a member that has no preview.
  auto past = document_preview("zip", zip, 6);
  ASSERT_FALSE(past);
  EXPECT_NE(past.error(), ExtractError::limit());

  auto none = document_preview("zip", make_zip({}), std::nullopt);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(*none, Lines{});
}

// A member this large is refused, not shortened to its first 16,384 bytes as the 20,000-byte one
// in ZipMembers is.
TEST(DocumentPreview, MemberOverFourMiBIsRefused) {
  const std::string zip = make_zip({{.name = "big.txt", .data = std::string(kLimit + 1, 'z')}});
  auto lines = document_preview("zip", zip, 0);
  ASSERT_FALSE(lines);
  EXPECT_EQ(lines.error(), ExtractError::limit());
}

TEST(DocumentPreview, WorkbookSheets) {
  const auto workbook = [](std::string xml) {
    return make_zip({{.name = "xl/workbook.xml", .data = std::move(xml)}});
  };
  struct Case {
    std::string xml;
    Lines sheets;
  };
  // Sheets come back in document order with entities in their names decoded. A namespace prefix on
  // the element makes no difference, nor does an end tag in place of the self-closing form. A
  // sheet without a name adds no line, not even an empty one.
  const Case cases[] = {
      {"<workbook><sheets><sheet name=\"Q1\" sheetId=\"1\"/><sheet name=\"R&amp;D\" "
       "sheetId=\"2\"/></sheets></workbook>",
       {"Q1", "R&D"}},
      {"<x:workbook xmlns:x=\"urn:x\"><x:sheets><x:sheet name=\"Q1\"/><x:sheet "
       "name=\"R&amp;D\"></x:sheet></x:sheets></x:workbook>",
       {"Q1", "R&D"}},
      {"<workbook><sheets><sheet sheetId=\"1\"/></sheets></workbook>", {}},
      {"<workbook/>", {}},
  };
  for (const Case& c : cases) {
    auto lines = document_preview("xlsx", workbook(c.xml), 3);  // the entry is ignored
    ASSERT_TRUE(lines) << c.xml << ": " << lines.error().message;
    EXPECT_EQ(*lines, c.sheets) << c.xml;
  }
  // In the first input the sheet named a comes before the mismatched end tag, yet the call must
  // fail: names found before a markup error are not returned.
  const std::string bad[] = {
      "<workbook><sheet name=\"a\"/></sheets>",  // end tags must match
      "<workbook><sheet name=\"&x;\"/></workbook>",
      "AT&T",
  };
  for (const std::string& xml : bad) {
    auto lines = document_preview("xlsx", workbook(xml), std::nullopt);
    ASSERT_FALSE(lines) << xml;
    EXPECT_EQ(lines.error().kind, ErrorKind::Other) << xml;
  }
  // An archive without the workbook part is an error, while a workbook that lists no sheets
  // succeeds with no lines.
  auto missing =
      document_preview("xlsx", make_zip({{.name = "other.xml", .data = "<a/>"}}), std::nullopt);
  ASSERT_FALSE(missing);
  // The markup is well-formed and only 7 bytes over kLimit, so size alone makes it fail.
  auto large =
      document_preview("xlsx", workbook("<w>" + std::string(kLimit, ' ') + "</w>"), std::nullopt);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error(), ExtractError::limit());
}

TEST(DocumentPreview, InputLimitAndExtensions) {
  // One stored member padded so that the whole archive has exactly the
  // size wanted.
  const auto archive_of_size = [](size_t size) {
    // A stored member adds one byte to the archive per byte of data, and the name stays the same,
    // so the size of the empty archive is the fixed overhead. Deflate would shrink the run of
    // letters and break this sum. The size asked for must be at least the overhead, or the
    // unsigned subtraction wraps.
    const size_t overhead = make_zip({{.name = "pad", .data = "", .stored = true}}).size();
    return make_zip({{.name = "pad", .data = std::string(size - overhead, 'p'), .stored = true}});
  };
  const std::string at_limit = archive_of_size(kMaxPreviewInput);
  ASSERT_EQ(at_limit.size(), kMaxPreviewInput);
  // The input limit is inclusive: exactly kMaxPreviewInput bytes pass, and one more fails.
  auto accepted = document_preview("zip", at_limit, std::nullopt);
  ASSERT_TRUE(accepted) << accepted.error().message;
  EXPECT_EQ(*accepted, Lines{"pad"});
  const std::string over = archive_of_size(kMaxPreviewInput + 1);
  ASSERT_EQ(over.size(), kMaxPreviewInput + 1);
  for (std::string_view ext : {"zip", "docx", "xlsx", "txt"}) {
    auto lines = document_preview(ext, over, std::nullopt);
    ASSERT_FALSE(lines) << ext;
    EXPECT_EQ(lines.error(), ExtractError::limit()) << ext;
  }
  const std::string docx = make_zip({{.name = "word/document.xml", .data = "<p>x</p>"}});
  // The archive is a valid document, so only the extension can cause the failure. Matching is
  // case-sensitive here, whereas decode accepts Report.DOCX, so a caller has to pass the extension
  // in lower case.
  for (std::string_view ext : {"DOCX", "pdf", "txt"}) {
    auto lines = document_preview(ext, docx, std::nullopt);
    ASSERT_FALSE(lines) << ext;
    EXPECT_EQ(lines.error(), ExtractError::limit()) << ext;
  }
}

// The extension decides before any archive is opened: bytes that are no ZIP
// under an extension the preview does not handle fail with the limit text,
// under "zip" and "xlsx" with the ZIP reader's.
TEST(DocumentPreview, AnUnhandledExtensionFailsBeforeTheArchiveIsRead) {
  const std::string plain = "just some text, no archive";
  for (std::string_view ext : {"txt", "pdf", "ZIP", "", "md"}) {
    auto lines = document_preview(ext, plain, std::nullopt);
    ASSERT_FALSE(lines) << ext;
    EXPECT_EQ(lines.error().message, "格式无效或超出提取上限") << ext;
  }
  for (std::string_view ext : {"zip", "xlsx"}) {
    auto lines = document_preview(ext, plain, std::nullopt);
    ASSERT_FALSE(lines) << ext;
    // The part after the colon is libzip's own error text, so this check depends on the library's
    // wording.
    EXPECT_EQ(lines.error().message, "ZIP 读取失败：Not a zip archive") << ext;
  }
}

}  // namespace
}  // namespace pw::core::extract
