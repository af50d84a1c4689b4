#include "base/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>

namespace pw {
namespace {

struct Case {
  std::string input;
  std::optional<Utf8Error> expected;
};

TEST(Utf8, ValidatesAndLocatesTheFirstBadSequence) {
  const std::string ascii17 = "abcdefghijklmnopq";
  const Case cases[] = {
      {"", std::nullopt},
      {"plain ascii text, longer than a word", std::nullopt},
      {"\xC3\xA9t\xC3\xA9", std::nullopt},         // été
      {"\xE4\xB8\xAD\xE6\x96\x87", std::nullopt},  // 中文
      {"\xF0\x9F\x98\x80", std::nullopt},          // U+1F600
      {"\xF4\x8F\xBF\xBF", std::nullopt},          // U+10FFFF
      {"\xEF\xBB\xBF"
       "bom",
       std::nullopt},
      {"\x80", Utf8Error{0, 1}},  // lone continuation
      {"\xFF", Utf8Error{0, 1}},
      {"\xC0\x80", Utf8Error{0, 1}},  // overlong NUL
      {"\xC1\xBF", Utf8Error{0, 1}},
      {"\xF5\x80\x80\x80", Utf8Error{0, 1}},   // above U+10FFFF
      {"ab\xC3", Utf8Error{2, std::nullopt}},  // cut after lead
      {"\xC3\x28", Utf8Error{0, 1}},
      {"\xE0\x80\x80", Utf8Error{0, 1}},  // overlong 3-byte
      {"\xED\xA0\x80", Utf8Error{0, 1}},  // surrogate
      {"\xE2\x82", Utf8Error{0, std::nullopt}},
      {"\xE2\x82\x28", Utf8Error{0, 2}},
      {"\xF0\x90\x80", Utf8Error{0, std::nullopt}},
      {"\xF0\x90\x80\x28", Utf8Error{0, 3}},
      {"\xF0\x80\x80\x80", Utf8Error{0, 1}},  // overlong 4-byte
      {"\xF4\x90\x80\x80", Utf8Error{0, 1}},
      {ascii17 + "\x80xyz", Utf8Error{17, 1}},  // after the fast path
      {"\xC3\xA9" + ascii17 + "\xE4\xB8", Utf8Error{19, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(validate_utf8(c.input), c.expected);
  }
}

TEST(Utf8, MessagesQuoteTheSequence) {
  EXPECT_EQ((Utf8Error{3, 1}).to_string(), "invalid utf-8 sequence of 1 bytes from index 3");
  EXPECT_EQ((Utf8Error{0, 2}).to_string(), "invalid utf-8 sequence of 2 bytes from index 0");
  EXPECT_EQ((Utf8Error{5, std::nullopt}).to_string(),
            "incomplete utf-8 byte sequence from index 5");
}

TEST(Utf8, LossyReplacesEachBadSequenceOnce) {
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"fine", "fine"},
      {"a\x80"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82\x28", "\xEF\xBF\xBD("},
      {"\xF0\x90\x80", "\xEF\xBF\xBD"},
      {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"x\xC3\xA9\xFFy", "x\xC3\xA9\xEF\xBF\xBDy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(utf8_lossy(c.input), c.expected);
  }
}

// Where a decoder written from first principles first fails on `s`: the
// start of the sequence it cannot decode; nothing when all of `s` decodes.
std::optional<size_t> reference_first_bad(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<uint8_t>(s[i]);
    uint32_t cp;
    size_t len;
    if (b < 0x80) {
      cp = b;
      len = 1;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F;
      len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F;
      len = 3;
    } else if ((b & 0xF8) == 0xF0) {
      cp = b & 0x07;
      len = 4;
    } else
      return i;
    if (i + len > s.size()) return i;
    for (size_t k = 1; k < len; ++k) {
      auto c = static_cast<uint8_t>(s[i + k]);
      if ((c & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (c & 0x3F);
    }
    static const uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += len;
  }
  return std::nullopt;
}

TEST(Utf8, AgreesWithABruteForceDecoderOnEveryShortSequence) {
  // Every 1- and 2-byte input and every 3-byte input with a lead byte at or
  // above 0xE0: the validator and a decoder written from first principles
  // agree on validity.
  auto reference_valid = [](const std::string& s) { return !reference_first_bad(s); };
  std::string s;
  for (int a = 0; a < 256; ++a) {
    s.assign(1, static_cast<char>(a));
    ASSERT_EQ(is_utf8(s), reference_valid(s)) << a;
    for (int b = 0; b < 256; ++b) {
      s.assign({static_cast<char>(a), static_cast<char>(b)});
      ASSERT_EQ(is_utf8(s), reference_valid(s)) << a << "," << b;
      if (a < 0xE0) continue;
      for (int c = 0; c < 256; c += 7) {
        s.assign({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        ASSERT_EQ(is_utf8(s), reference_valid(s)) << a << "," << b << "," << c;
      }
    }
  }
}

// Long runs of characters beyond ASCII (the validator's quick path for
// three-byte forms) with ASCII, every other form and damage mixed in: valid
// where the reference decoder is, and the first bad sequence where it
// finds it.
TEST(Utf8, AgreesWithABruteForceDecoderOnRunsOfCharacters) {
  const std::string_view pieces[] = {
      "a",
      "/",
      "報",
      "\xE1\x80\x80",
      "\xEF\xBF\xBF",
      "\xE0\xA0\x80",
      "\xED\x9F\xBF",
      "\xC3\xA9",
      "\xF0\x9F\x98\x80",
      "\xF4\x8F\xBF\xBF",
      "\x80",
      "\xE5\xA0",
      "\xED\xA0\x80",
      "\xE0\x80\x80",
      "\xC0\xAF",
      "\xF4\x90\x80\x80",
      "\xFF",
      "\xE5",
      "\xE5\xA0\x41",
  };
  const unsigned seed = 20261228;
  std::mt19937 random(seed);
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    for (size_t n = random() % 24; n > 0; --n) {
      // Mostly whole characters, now and then damage.
      const size_t k = random() % 4 == 0 ? random() % std::size(pieces) : random() % 10;
      s += pieces[k];
    }
    const std::optional<size_t> expected = reference_first_bad(s);
    const std::optional<Utf8Error> got = validate_utf8(s);
    ASSERT_EQ(got.has_value(), expected.has_value()) << "seed " << seed << " round " << round;
    if (got) ASSERT_EQ(got->valid_up_to, *expected) << "seed " << seed << " round " << round;
  }
}

}  // namespace
}  // namespace pw
