// ZIP listings and Office text parts through libzip: which parts are read,
// the entry cap, the part budget, entry names in three encodings, and
// damaged archives.
#include <gtest/gtest.h>

#include "core/extract/extract.h"
#include "extract/zip_reader.h"
#include "zip_fixture.h"

namespace pw::core::extract {
namespace {

using testing::make_zip;
using testing::ZipEntry;

TEST(Archive, ListsEntryNamesWithFolders) {
  const std::string zip =
      make_zip({{.name = "a/", .data = "", .folder = true}, {.name = "a/b.txt", .data = "x"}});
  auto text = archive("zip", zip);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "a/\na/b.txt\n");
  auto empty = archive("zip", make_zip({}));
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(*empty, "");
}

TEST(Archive, TakesOnlyTheTextPartsOfEachFormat) {
  const std::string zip = make_zip({
      {.name = "[Content_Types].xml", .data = "<Types>types</Types>"},
      {.name = "word/document.xml", .data = "<w:p><w:t>body</w:t></w:p>"},
      {.name = "word/header1.xml", .data = "<w:t>head</w:t>"},
      {.name = "word/footer2.xml", .data = "<w:t>foot</w:t>"},
      {.name = "word/headers.txt", .data = "not xml"},
      {.name = "Word/document.xml", .data = "<t>case</t>"},
      {.name = "xl/sharedStrings.xml", .data = "<si><t>cell</t></si>"},
      {.name = "xl/worksheets/sheet1.xml", .data = "<c><v>42</v></c>"},
      {.name = "xl/workbook.xml", .data = "<sheet name=\"S\"/>"},
      {.name = "ppt/slides/slide1.xml", .data = "<a:t>slide</a:t>"},
      {.name = "ppt/slides/_rels/slide1.xml.rels", .data = "<r>rel</r>"},
  });
  struct Case {
    std::string_view ext;
    std::string_view text;
  };
  const Case cases[] = {
      {"docx", "body \nhead \nfoot \n"},
      {"xlsx", "cell \n42 \n"},
      {"pptx", "slide \n"},
  };
  for (const Case& c : cases) {
    auto text = archive(c.ext, zip);
    ASSERT_TRUE(text) << c.ext << ": " << text.error().message;
    EXPECT_EQ(*text, c.text) << c.ext;
  }
}

TEST(Archive, EntryCap) {
  std::vector<ZipEntry> entries;
  for (int i = 0; i < 8192; ++i) entries.push_back({.name = "f" + std::to_string(i), .data = ""});
  auto at_cap = archive("zip", make_zip(entries));
  ASSERT_TRUE(at_cap) << at_cap.error().message;
  EXPECT_TRUE(at_cap->ends_with("\nf8191\n"));
  entries.push_back({.name = "f8192", .data = ""});
  const std::string over = make_zip(entries);
  for (std::string_view ext : {"zip", "docx"}) {
    auto text = archive(ext, over);
    ASSERT_FALSE(text) << ext;
    EXPECT_EQ(text.error(), ExtractError::limit()) << ext;
  }
}

TEST(Archive, PartBudget) {
  // A document part that declares 5 MiB fails before it is read.
  const std::string big = "<p>" + std::string(5 * 1024 * 1024, 'a') + "</p>";
  auto declared = archive("docx", make_zip({{.name = "word/document.xml", .data = big}}));
  ASSERT_FALSE(declared);
  EXPECT_EQ(declared.error(), ExtractError::limit());
  // Two parts of 3 MiB each: the second goes over what the first left.
  const std::string three = "<p>" + std::string(3 * 1024 * 1024, 'b') + "</p>";
  auto shared = archive("docx", make_zip({{.name = "word/document.xml", .data = three},
                                          {.name = "word/footer1.xml", .data = three}}));
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error(), ExtractError::limit());
  // Parts that are not read do not count.
  auto listing = archive("zip", make_zip({{.name = "word/document.xml", .data = big}}));
  ASSERT_TRUE(listing) << listing.error().message;
  EXPECT_EQ(*listing, "word/document.xml\n");
}

TEST(Archive, DeclaredSizeIsNotTrusted) {
  // A part that declares less than it inflates to: at most the budget and
  // one byte are inflated, and the part fails.
  const std::string body = "<p>" + std::string(kLimit, 'c') + "</p>";
  std::string zip = make_zip({{.name = "word/document.xml", .data = body}});
  // Rewrite the declared uncompressed size (offset 24 of the central
  // directory header, 22 of the local header) to 10 bytes.
  const auto patch = [&zip](std::string_view signature, size_t offset) {
    const size_t at = zip.find(signature);
    ASSERT_NE(at, std::string::npos);
    zip[at + offset] = 10;
    zip[at + offset + 1] = zip[at + offset + 2] = zip[at + offset + 3] = 0;
  };
  patch("PK\x01\x02", 24);
  patch("PK\x03\x04", 22);
  auto text = archive("docx", zip);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), ExtractError::limit());
}

TEST(Archive, EntryNamesInThreeEncodings) {
  struct Case {
    std::string raw;
    std::string name;
  };
  const Case cases[] = {
      {"\xE4\xB8\xAD\xE6\x96\x87.txt", "中文.txt"},  // UTF-8
      {"\xD6\xD0\xCE\xC4.txt", "中文.txt"},          // GB18030
      {"caf\x82.txt", "café.txt"},                   // CP437: 0x82 followed by "." is no GB18030
      {"\x81\x30\x81\x30", "\xC2\x80"},              // a GB18030 four-byte sequence, U+0080
  };
  for (const Case& c : cases) EXPECT_EQ(entry_name(c.raw), c.name) << c.name;
  auto text =
      archive("zip", make_zip({{.name = "\xD6\xD0\xCE\xC4.txt", .data = "", .raw_name = true},
                               {.name = "caf\x82.txt", .data = "", .raw_name = true}}));
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "中文.txt\ncafé.txt\n");
}

TEST(Archive, DamagedArchivesFail) {
  const std::string zip = make_zip({{.name = "word/document.xml", .data = "<p>hello</p>"}});
  const std::string cases[] = {
      "",
      "not a zip at all",
      zip.substr(0, zip.size() / 2),
      zip.substr(0, zip.size() - 1),
  };
  for (const std::string& bytes : cases) {
    auto text = archive("docx", bytes);
    ASSERT_FALSE(text) << bytes.size();
    EXPECT_EQ(text.error().kind, ErrorKind::Other);
  }
  // A part that is not well-formed fails with the markup error.
  auto bad = archive("docx", make_zip({{.name = "word/document.xml", .data = "</p>"}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::Other);
}

}  // namespace
}  // namespace pw::core::extract
