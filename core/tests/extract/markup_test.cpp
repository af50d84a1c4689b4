// The text of HTML and XML: which events give text, which are skipped, what
// the lenient reader accepts and refuses, and the output limit.
#include <gtest/gtest.h>

#include "core/extract/extract.h"

namespace pw::core::extract {
namespace {

TEST(Markup, TextOfDocuments) {
  struct Case {
    std::string_view input;
    std::string_view text;
  };
  const Case cases[] = {
      {"<p>a<b>b</b></p><script>x()</script>", "a b "},
      // The reference contributes nothing; each piece around it gets a space.
      {"<p>Fish &amp; Chips</p>", "Fish   Chips "},
      {"<p>&#20013;&#x4E2D;x</p>", "x "},
      // An empty-element tag starts no skipping.
      {"<style/>x", "x "},
      // Names compare case-sensitively.
      {"<STYLE>s</STYLE>", "s "},
      // A flag, not a depth.
      {"<style><style></style>t", "t "},
      {"<script>a<b>c</b></script>d", "d "},
      // Mismatched end tags pass; white space ends end-tag names.
      {"<p>a</q>", "a "},
      {"<p>a</p  >b", "a b "},
      {"<![CDATA[x<y]]>z", "x<yz "},
      {"<!-- a -- b -->c", "c "},
      {"<?xml version=\"1.0\"?><?pi data?><r>t</r>", "t "},
      {"<a title=\"x>y\">t</a>", "t "},
      // The document type is skipped whole; its entity is never expanded.
      {"<!DOCTYPE r [<!ENTITY e \"boom\"><!ENTITY f SYSTEM \"file:///etc/passwd\">]><r>&e;&f;</r>",
       ""},
      {"plain", "plain "},
      {"", ""},
      {"<p>中文</p>", "中文 "},
  };
  for (const Case& c : cases) {
    auto text = markup(c.input);
    ASSERT_TRUE(text) << c.input << ": " << text.error().message;
    EXPECT_EQ(*text, c.text) << c.input;
  }
}

TEST(Markup, MalformedInputFails) {
  const std::string_view cases[] = {
      "</p>",               // an end tag with no open element
      "AT&T",               // "&" that begins no reference
      "<p>a & b</p>",       //
      "<p>a &amp b</p>",    // a reference without its ";"
      "<!-- unterminated",  //
      "<p",                 // an unterminated tag
      "<![CDATA[x",         //
      "<!ELEMENT p>",       // declarations outside a document type
      "<>",                 // a tag without a name
      "<p>\xE9t\xE9</p>",   // Latin-1, not UTF-8
  };
  for (std::string_view input : cases) {
    auto text = markup(input);
    ASSERT_FALSE(text) << input;
    EXPECT_EQ(text.error().kind, ErrorKind::Other) << input;
    EXPECT_NE(text.error().message, kLimitMessage) << input;
  }
}

TEST(Markup, OutputLimit) {
  // Each text piece gains a space: the output is one byte longer than the text.
  auto fits = markup(std::string(kLimit - 1, 'a'));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), kLimit);
  auto over = markup(std::string(kLimit, 'a'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), ExtractError::limit());
  // Skipped text does not count.
  auto skipped = markup("<script>" + std::string(kLimit + 10, 'a') + "</script>b");
  ASSERT_TRUE(skipped);
  EXPECT_EQ(*skipped, "b ");
}

TEST(Markup, DeepNesting) {
  std::string deep;
  for (int i = 0; i < 200'000; ++i) deep += "<a>";
  deep += "x";
  for (int i = 0; i < 200'000; ++i) deep += "</b>";
  auto text = markup(deep);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "x ");
  // One end tag more than was opened.
  EXPECT_FALSE(markup(deep + "</a>"));
}

}  // namespace
}  // namespace pw::core::extract
