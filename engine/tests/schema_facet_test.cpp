/*
 * Checks that a facet keeps its meaning across slash-separated text, an encoded string with zero
 * bytes between segments, and a list of segments. Hand-written tables fix the exact forms, the
 * refusals and the ancestry rule. A seeded random test then builds text from segments with its own
 * escaping, compares the parsed facet with those segments, and sends it through the stored
 * document codec.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tessivo/schema/facet.h"
#include "tessivo/schema/stored_doc_codec.h"

namespace tessivo {
namespace {

// Text forms with their encoded forms and segments, written from the rules
// by hand ("\0" is the separator byte).
TEST(SchemaFacet, TextAndEncodedForms) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string encoded;
    std::vector<std::string> segments;
    std::string written;  // the text form written back
  };
  // The s suffix keeps the full length of a literal with a zero byte; without it "a\0b" would
  // become just "a". The root is one empty segment, not an empty list, so "//" has two.
  const Case cases[] = {
      {"/", "", {""}, "/"},
      {"//", "\0"s, {"", ""}, "//"},
      {"/a", "a", {"a"}, "/a"},
      {"/a/b", "a\0b"s, {"a", "b"}, "/a/b"},
      {"/a/", "a\0"s, {"a", ""}, "/a/"},
      {"/a\\/b", "a/b", {"a/b"}, "/a\\/b"},
      {"/a\\\\b", "a\\b", {"a\\b"}, "/a\\\\b"},
      {"/a\\", "a", {"a"}, "/a"},  // a trailing backslash escapes nothing
      {"/a\\b", "ab", {"ab"}, "/ab"},
      {"/europe/france/paris",
       "europe\0france\0paris"s,
       {"europe", "france", "paris"},
       "/europe/france/paris"},
      {"/\xC3\xA9t\xC3\xA9/x",
       "\xC3\xA9t\xC3\xA9\0x"s,
       {"\xC3\xA9t\xC3\xA9", "x"},
       "/\xC3\xA9t\xC3\xA9/x"},
  };
  for (const auto& c : cases) {
    auto f = Facet::from_text(c.text);
    ASSERT_TRUE(f.has_value()) << c.text;
    EXPECT_EQ(f->encoded_str(), c.encoded) << c.text;
    EXPECT_EQ(f->to_path(), c.segments) << c.text;
    EXPECT_EQ(f->to_path_string(), c.written) << c.text;
    EXPECT_EQ(f->debug_string(), "Facet(" + c.written + ")");
    // Writing back may change the text but not the facet: /a\b is read as ab, written as /ab, and
    // read as ab again.
    EXPECT_EQ(Facet::from_text(c.written), f) << c.text;
  }
  EXPECT_EQ(Facet::root(), *Facet::from_text("/"));
}

// A text must begin with an unescaped slash, so \/a is refused too. The message quotes the text as
// it is, while the debug form escapes quotes and backslashes.
TEST(SchemaFacet, RefusedTexts) {
  struct Case {
    std::string text;
    std::string message;
    std::string debug;
  };
  const Case cases[] = {
      {"a", "Failed to parse the facet string: 'a'", R"(FacetParseError("a"))"},
      {"", "Failed to parse the facet string: ''", R"(FacetParseError(""))"},
      {"a/b\"", "Failed to parse the facet string: 'a/b\"'", R"(FacetParseError("a/b\""))"},
      {"\\/a", "Failed to parse the facet string: '\\/a'", R"(FacetParseError("\\/a"))"},
  };
  for (const auto& c : cases) {
    auto f = Facet::from_text(c.text);
    ASSERT_FALSE(f.has_value()) << c.text;
    EXPECT_EQ(f.error().text, c.text);
    EXPECT_EQ(f.error().to_string(), c.message);
    EXPECT_EQ(f.error().debug_string(), c.debug);
  }
  // 0xFF cannot occur in UTF-8. The second array shows that the zero byte before it is not the
  // reason for the refusal.
  const uint8_t bad[] = {'a', 0, 0xFF};
  EXPECT_FALSE(Facet::from_encoded(std::span<const uint8_t>(bad)).has_value());
  const uint8_t good[] = {'a', 0, 'b'};
  EXPECT_EQ(Facet::from_encoded(std::span<const uint8_t>(good)), *Facet::from_text("/a/b"));
}

// Ancestry is strict and goes by whole segments: /a is no prefix of itself or of /ab, but it is
// one of /a/, which adds an empty segment.
TEST(SchemaFacet, Ancestry) {
  struct Case {
    std::string a, b;
    bool prefix;
  };
  const Case cases[] = {
      {"/", "/a", true},    {"/a", "/a/b", true},      {"/a", "/a/b/c", true}, {"/a", "/a", false},
      {"/a", "/ab", false}, {"/a", "/b", false},       {"/a/b", "/a", false},  {"/", "/", false},
      {"/a", "/a/", true},  {"/a\\/b", "/a/b", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Facet::from_text(c.a)->is_prefix_of(*Facet::from_text(c.b)), c.prefix)
        << c.a << " of " << c.b;
}

// Random segment lists (slashes, backslashes and empty segments included):
// writing the text form and parsing it gives the same segments, and the
// stored form reads back the same facet.
TEST(SchemaFacet, RoundTripsModel) {
  // The standard fixes the output of mt19937 and the code takes plain remainders of it, so a
  // printed seed and round lead back to the same segments.
  const uint32_t seed = 1041;
  std::mt19937 rng(seed);
  const std::string alphabet = "ab/\\ \xC3\xA9";
  for (int round = 0; round < 1000; ++round) {
    std::vector<std::string> segments(1 + rng() % 4);
    for (auto& s : segments) {
      for (size_t n = rng() % 4; n > 0; --n) {
        const size_t k = rng() % 6;
        // Index 5 is the first half of a two-byte character, so both bytes go in together; one
        // alone would be invalid UTF-8.
        s += k == 5 ? std::string("\xC3\xA9") : std::string(1, alphabet[k]);
      }
    }
    std::string text;
    for (const auto& s : segments) {
      text += '/';
      for (char ch : s) {
        if (ch == '/' || ch == '\\') text += '\\';
        text += ch;
      }
    }
    auto f = Facet::from_text(text);
    ASSERT_TRUE(f.has_value()) << "seed " << seed << " round " << round;
    ASSERT_EQ(f->to_path(), segments) << "seed " << seed << " round " << round << " " << text;
    // This text escapes just slashes and backslashes, so it must come back byte for byte.
    ASSERT_EQ(f->to_path_string(), text);

    std::vector<uint8_t> stored;
    ASSERT_TRUE(serialize_value(OwnedValue::facet(*f), stored).has_value());
    ByteView in(stored);
    auto back = deserialize_value(in, DocStoreVersion::V2);
    ASSERT_TRUE(back.has_value()) << "seed " << seed << " round " << round;
    EXPECT_EQ(*back, OwnedValue::facet(*f)) << "seed " << seed << " round " << round;
    // Reading moves the view forward; leftover bytes would be taken for the start of a following
    // value.
    EXPECT_TRUE(in.empty());
  }
}

}  // namespace
}  // namespace tessivo
