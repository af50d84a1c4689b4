// The extraction a file's extension picks, the plain-text limit and UTF-8
// check, and cancellation.
#include <gtest/gtest.h>

#include "core/extract/extract.h"
#include "extract/convert.h"
#include "zip_fixture.h"

namespace pw::core::extract {
namespace {

const std::atomic<bool> kGo{false};

TEST(Decode, ByExtension) {
  const std::string docx =
      testing::make_zip({{.name = "word/document.xml", .data = "<w:t>word</w:t>"}});
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"notes.txt", "hello\n", "hello\n"},
      {"README", "no extension", "no extension"},
      {"a.d/README", "folder dot", "folder dot"},
      {"x.md",
       "\xEF\xBB\xBF"
       "bom stays",
       "\xEF\xBB\xBF"
       "bom stays"},
      {"page.HTML", "<p>Fish &amp; Chips</p>", "Fish   Chips "},
      {"p.htm", "<b>x</b>", "x "},
      {"data.xml", "<r>v</r>", "v "},
      // Markup extensions only: other text is taken as it is.
      {"page.txt", "<p>x</p>", "<p>x</p>"},
      {"Report.DOCX", docx, "word \n"},
      {"list.zip", docx, "word/document.xml\n"},
  };
  for (const Case& c : cases) {
    auto text = decode(c.name, c.bytes, kGo);
    ASSERT_TRUE(text) << c.name << ": " << text.error().message;
    EXPECT_EQ(*text, c.text) << c.name;
  }
}

TEST(Decode, PlainTextLimitAndEncoding) {
  // 4 MiB of valid UTF-8, multi-byte characters included, come back whole.
  std::string whole(kLimit - 3, 'a');
  whole += "中";
  auto fits = decode("big.txt", whole, kGo);
  ASSERT_TRUE(fits);
  EXPECT_EQ(*fits, whole);
  auto over = decode("big.txt", std::string(kLimit + 1, 'a'), kGo);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), ExtractError::limit());
  // Latin-1 is not tried.
  auto latin = decode("caf.md", "caf\xE9", kGo);
  ASSERT_FALSE(latin);
  EXPECT_EQ(latin.error().kind, ErrorKind::Other);
  EXPECT_NE(latin.error().message, kLimitMessage);
}

TEST(Decode, ConverterTypesNeedTheirProgram) {
  // No program folders at all: every converter is missing.
  ConverterSetup none;
  none.folders.clear();
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a.pdf", "pdftotext"},  {"b.PNG", "tesseract"}, {"c.jpg", "tesseract"},
      {"d.jpeg", "tesseract"}, {"e.tif", "tesseract"}, {"f.tiff", "tesseract"}};
  for (const auto& [name, tool] : cases) {
    auto text = decode(none, name, "bytes", kGo);
    ASSERT_FALSE(text) << name;
    EXPECT_EQ(text.error(), (ExtractError{ErrorKind::NotFound, std::string(tool)})) << name;
  }
}

TEST(Decode, CancelledBeforeStart) {
  const std::atomic<bool> stop{true};
  auto text = decode("a.txt", "x", stop);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), ExtractError::cancelled());
  EXPECT_EQ(text.error().message, "任务已取消");
}

}  // namespace
}  // namespace pw::core::extract
