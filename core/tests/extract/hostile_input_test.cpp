// Damaged documents never fault: Office files, archives and markup cut and
// changed from a fixed seed give a text or an error, never a crash, under
// the sanitizers.
#include <random>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "core/extract/extract.h"
#include "zip_fixture.h"

namespace pw::core::extract {
namespace {

// Feeds damaged copies of one small ZIP and one HTML page to archive, document_preview, markup and
// decode. Each round seeds its own generator, and damaged draws from it for the ZIP first and then
// twice for the page, so the seed printed with a failure is enough to replay that round. A result
// passes if it is a text, or an error of kind Other with a message; texts from archive and markup
// must also be valid UTF-8.
const std::atomic<bool> kGo{false};

// Some bytes of `bytes` replaced, and sometimes its end cut off.
std::string damaged(std::string bytes, std::mt19937& random) {
  // Positions may repeat and a new byte may equal the old one, so a copy can come out unchanged.
  const int changes = std::uniform_int_distribution(1, 8)(random);
  // The empty check keeps size() - 1 from wrapping round to a huge index.
  for (int i = 0; i < changes && !bytes.empty(); ++i)
    bytes[std::uniform_int_distribution<size_t>(0, bytes.size() - 1)(random)] =
        char(std::uniform_int_distribution(0, 255)(random));
  // One draw in four cuts; the new length runs from 0 to the full size, so the result may be empty
  // or uncut.
  if (std::uniform_int_distribution(0, 3)(random) == 0)
    bytes.resize(std::uniform_int_distribution<size_t>(0, bytes.size())(random));
  return bytes;
}

template <typename T>
void expect_sound(const Extracted<T>& result, uint32_t seed) {
  if (result) return;
  EXPECT_FALSE(result.error().message.empty()) << "seed " << seed;
  EXPECT_EQ(result.error().kind, ErrorKind::Other) << "seed " << seed;
}

TEST(HostileInput, DamagedDocumentsGiveTextOrError) {
  // Word, Excel and PowerPoint member names share one archive, so the same damaged bytes serve
  // every extension tried below.
  const std::string office = testing::make_zip({
      {.name = "word/document.xml",
       .data = "<?xml version=\"1.0\"?><w:document><w:p><w:t>Fish &amp; Chips 中文</w:t></w:p>"
               "<![CDATA[raw]]><!-- note --></w:document>"},
      {.name = "word/header1.xml", .data = "<w:hdr><w:t a='1'>head</w:t></w:hdr>"},
      {.name = "xl/workbook.xml",
       .data =
           "<workbook><sheets><sheet name=\"Q1\"/><sheet name=\"R&amp;D\"/></sheets></workbook>"},
      {.name = "xl/sharedStrings.xml", .data = "<sst><si><t>cell</t></si></sst>"},
      {.name = "ppt/slides/slide1.xml", .data = "<p:sld><a:t>slide</a:t></p:sld>"},
      {.name = "dir/", .data = "", .folder = true},
      {.name = "dir/plain.txt", .data = "plain text member", .stored = true},
  });
  const std::string html =
      "<!DOCTYPE html [<!ENTITY e \"x\">]><html><head><style>p{}</style><script>x()</script>"
      "</head><body><p title=\"a&amp;b\">Fish &amp; Chips &#20013;</p><br/></body></html>";
  const uint32_t base_seed = 20'261'219;
  // Both outcomes must occur, or the damage misses what it should reach.
  int read = 0;
  int refused = 0;
  for (uint32_t round = 0; round < 1500; ++round) {
    // Round 3, for example, uses seed 20261222 whatever the earlier rounds drew.
    const uint32_t seed = base_seed + round;
    std::mt19937 random(seed);
    const std::string zip = damaged(office, random);
    for (std::string_view ext : {"zip", "docx", "xlsx", "pptx"}) {
      auto text = archive(ext, zip);
      expect_sound(text, seed);
      if (text) {
        EXPECT_TRUE(is_utf8(*text)) << "seed " << seed;
        ++read;
      } else {
        ++refused;
      }
      expect_sound(document_preview(ext, zip, std::nullopt), seed);
    }
    expect_sound(document_preview("zip", zip, uint32_t(round % 8)), seed);
    // Continues the generator the ZIP damage used: reordering these calls changes the input each
    // seed stands for.
    auto text = markup(damaged(html, random));
    expect_sound(text, seed);
    if (text) {
      EXPECT_TRUE(is_utf8(*text)) << "seed " << seed;
    }
    expect_sound(decode("page.html", damaged(html, random), kGo), seed);
  }
  // Only archive results are counted: 1500 rounds by four extensions make 6000.
  EXPECT_GT(read, 100);
  EXPECT_GT(refused, 100);
}

}  // namespace
}  // namespace pw::core::extract
