// PDF files and images: the text layer first, then pages rendered and read
// by OCR, over fake programs (page counts, failures, missing programs and
// languages) and over the real programs with PDFs written here.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/extract/extract.h"
#include "extract/convert.h"
#include "extract/pdf_fixture.h"
#include "temp_tree.h"

namespace pw::core::extract {
namespace {

using core::testing::TempTree;
using testing::one_page_pdf;
using testing::picture_pdf;
using testing::read_file;
using testing::text_pdf;

const std::atomic<bool> kGo{false};

// A page of Chinese text in 32-point Noto Sans CJK SC, not embedded (the
// renderer finds the installed font): UTF-16 code units through the
// UniGB-UCS2-H character map.
std::string chinese_pdf(std::u16string_view text) {
  std::string units;
  for (char16_t unit : text) units += fmt::format("{:04X}", unsigned(unit));
  return one_page_pdf(
      "<< /Font << /F1 4 0 R >> >>", "BT /F1 32 Tf 60 600 Td <" + units + "> Tj ET",
      "<< /Type /Font /Subtype /Type0 /BaseFont /NotoSansCJKsc-Regular /Encoding /UniGB-UCS2-H "
      "/DescendantFonts [6 0 R] >>",
      {"<< /Type /Font /Subtype /CIDFontType0 /BaseFont /NotoSansCJKsc-Regular /CIDSystemInfo "
       "<< /Registry (Adobe) /Ordering (GB1) /Supplement 5 >> /FontDescriptor 7 0 R /DW 1000 >>",
       "<< /Type /FontDescriptor /FontName /NotoSansCJKsc-Regular /Flags 4 /FontBBox [0 -120 "
       "1000 880] /ItalicAngle 0 /Ascent 880 /Descent -120 /CapHeight 700 /StemV 80 >>"});
}

std::string without_spaces(std::string text) {
  std::erase_if(text, [](char c) { return c == ' ' || c == '\n'; });
  return text;
}

class FakePdfTools : public ::testing::Test {
 protected:
  FakePdfTools() {
    setup_.folders = {tree_.path()};
    setup_.owner = uint32_t(::geteuid());
    // Blank: spaces, a form feed, an ideographic space (U+3000).
    tool("pdftotext", "/bin/cat > /dev/null; printf '  \\n\\f\\343\\200\\200'");
    tool("pdfinfo", "/bin/cat > /dev/null; printf 'Title:  x\\nPages:          3\\n'");
    // Checks its arguments, then "draws" the page number.
    tool("pdftoppm",
         "[ \"$1 $2 $3 $4 $5 $7 $9\" = \"-singlefile -scale-to 1800 -png -f -l -\" ] && "
         "[ \"$6\" = \"$8\" ] || exit 3\n/bin/cat > /dev/null; printf 'page%s|' \"$6\"");
    tool("tesseract",
         "if [ \"$*\" = --list-langs ]; then\n"
         "  printf 'List of available languages in \"/x\" (3):\\nchi_sim\\neng\\nosd\\n'; exit 0\n"
         "fi\n[ \"$*\" = \"stdin stdout -l chi_sim+eng\" ] || exit 3\n/bin/cat");
  }

  void tool(const std::string& name, const std::string& script) {
    tree_.write(name, "#!/bin/sh\n" + script + "\n");
    ::chmod(tree_.abs(name).c_str(), 0755);
  }

  Extracted<std::string> pdf() { return decode(setup_, "scan.PDF", "%PDF-fake", kGo); }

  TempTree tree_;
  ConverterSetup setup_;
};

TEST_F(FakePdfTools, TextLayerComesFirstAndUntrimmed) {
  tool("pdftotext", "/bin/cat > /dev/null; printf '  layer text \\n'");
  tool("pdfinfo", "exit 1");
  auto text = pdf();
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "  layer text \n");
  tool("pdftotext", "printf 'caf\\351'");
  EXPECT_EQ(pdf().error().kind, ErrorKind::Other);
}

TEST_F(FakePdfTools, BlankTextLayerReadsThePagesByOcr) {
  auto text = pdf();
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "page1|page2|page3|");
  // At most eight pages, however many there are.
  tool("pdfinfo", "/bin/cat > /dev/null; printf 'Pages: 12\\n'");
  text = pdf();
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "page1|page2|page3|page4|page5|page6|page7|page8|");
  tool("pdfinfo", "/bin/cat > /dev/null; printf 'Pages: 0\\n'");
  text = pdf();
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "");
  // An image is read as it is.
  auto image = decode(setup_, "photo.JPEG", "picture bytes", kGo);
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_EQ(*image, "picture bytes");
}

TEST_F(FakePdfTools, EveryCountedPageMustRender) {
  tool("pdftoppm", "[ \"$6\" = 2 ] && exit 1\n/bin/cat > /dev/null; printf 'page%s|' \"$6\"");
  EXPECT_EQ(pdf().error(), ExtractError::limit());
  std::remove(tree_.abs("pdftoppm").c_str());
  EXPECT_EQ(pdf().error(), (ExtractError{ErrorKind::NotFound, "pdftoppm"}));
  tool("pdfinfo", "printf 'Title: no count\\n'");
  EXPECT_EQ(pdf().error().kind, ErrorKind::Other);
}

TEST_F(FakePdfTools, OcrNeedsBothLanguages) {
  for (std::string langs : {"eng\\nosd", "chi_sim", ""}) {
    tool("tesseract", "if [ \"$*\" = --list-langs ]; then printf 'List (1):\\n" + langs +
                          "\\n'; exit 0; fi\n/bin/cat");
    EXPECT_EQ(pdf().error(), (ExtractError{ErrorKind::NotFound, "tesseract"})) << langs;
    EXPECT_EQ(decode(setup_, "a.png", "x", kGo).error().kind, ErrorKind::NotFound) << langs;
  }
}

TEST(RealPdfTools, TextAndScannedPdf) {
  const std::string text = text_pdf("Hello Parrowind");
  auto layer = decode("docs/hello.pdf", text, kGo);
  ASSERT_TRUE(layer) << layer.error().message;
  EXPECT_NE(layer->find("Hello Parrowind"), std::string::npos) << *layer;

  // The scan: that page rendered to a picture, and the picture made a page.
  TempTree tree;
  const std::string source = tree.abs("page.pdf");
  tree.write("page.pdf", text);
  const std::string command =
      fmt::format("/usr/bin/pdftoppm -jpeg -singlefile -scale-to-x 1224 -scale-to-y 1584 {} {}",
                  source, tree.abs("page"));
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string scan = picture_pdf(read_file(tree.abs("page.jpg")));
  auto read = decode("docs/scan.pdf", scan, kGo);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_NE(read->find("Hello Parrowind"), std::string::npos) << *read;

  // Without a renderer the scan cannot be read: the program is missing.
  ConverterSetup no_renderer;
  no_renderer.folders = {tree.path()};
  for (std::string tool : {"pdftotext", "pdfinfo", "tesseract"})
    ASSERT_EQ(::symlink(("/usr/bin/" + tool).c_str(), tree.abs(tool).c_str()), 0);
  auto missing = decode(no_renderer, "docs/scan.pdf", scan, kGo);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (ExtractError{ErrorKind::NotFound, "pdftoppm"}));
}

TEST(RealPdfTools, ChinesePageReadBackByOcr) {
  const std::string pdf = chinese_pdf(u"今天天气很好我们去公园散步");
  auto layer = decode("中文.pdf", pdf, kGo);
  ASSERT_TRUE(layer) << layer.error().message;
  EXPECT_NE(layer->find("今天天气很好我们去公园散步"), std::string::npos) << *layer;

  // The page as the scan path renders it, then read as a picture.
  TempTree tree;
  tree.write("page.pdf", pdf);
  const std::string command = fmt::format("/usr/bin/pdftoppm -singlefile -scale-to 1800 -png {} {}",
                                          tree.abs("page.pdf"), tree.abs("page"));
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto read = decode("page.png", read_file(tree.abs("page.png")), kGo);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_NE(without_spaces(*read).find("今天天气很好"), std::string::npos) << *read;
}

}  // namespace
}  // namespace pw::core::extract
