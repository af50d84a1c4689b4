#include "text/byte_bits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace pw::core {
namespace {

uint32_t bits_of(std::string_view letters) {
  uint32_t bits = 0;
  for (const char c : letters) bits |= uint32_t{1} << (c - 'a');
  return bits;
}

TEST(LetterBits, KnownTexts) {
  struct Case {
    std::string text;
    uint32_t bits;
  };
  const Case cases[] = {
      {"", 0},
      {"a", bits_of("a")},
      {"Zebra", bits_of("ebra")},
      {"az\n", bits_of("az") | kLineFeedLetterBit},
      {"{`@[", 0},  // the neighbours of 'a' to 'z' and of 'A' to 'Z'
      {"report_2024.pdf", bits_of("reportdf")},
      {"\xE9\x87\x8D\xE5\xBA\x86 chongqing", bits_of("chongqi")},
      {std::string(40, 'x') + "\n" + std::string(7, 'q'), bits_of("xq") | kLineFeedLetterBit},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(letter_bits(c.text), c.bits) << c.text;
    EXPECT_EQ(letter_bits_portable(c.text), c.bits) << c.text;
    bool beyond = false;
    letter_bits(c.text, beyond);
    EXPECT_EQ(beyond, std::any_of(c.text.begin(), c.text.end(),
                                  [](char b) { return static_cast<unsigned char>(b) >= 0x80; }))
        << c.text;
  }
}

// Whatever the length and wherever a letter or line feed falls (the wide
// path reads from both ends and again near the end), both ways agree.
TEST(LetterBits, WideAgreesWithPortable) {
  std::mt19937 rng(11);
  const std::string alphabet = std::string("abcxyzAZ09_/.\n\x80\xFF") + '\0';
  for (size_t length = 0; length <= 70; ++length) {
    for (int t = 0; t < 200; ++t) {
      std::string text(length, ' ');
      // Mostly one filler byte, so that single letters stand out.
      for (char& c : text) c = rng() % 4 == 0 ? alphabet[rng() % alphabet.size()] : '-';
      ASSERT_EQ(letter_bits(text), letter_bits_portable(text)) << length << ": " << text;
      bool beyond = false;
      ASSERT_EQ(letter_bits(text, beyond), letter_bits_portable(text)) << length << ": " << text;
      ASSERT_EQ(beyond, beyond_ascii_portable(text)) << length << ": " << text;
    }
  }
}

}  // namespace
}  // namespace pw::core
