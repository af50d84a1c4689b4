#include "core/text/pinyin.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace pw::core {
namespace {

// Expected readings were read by hand from the package's Unihan_Readings.txt
// (fields kMandarin, kTGHZ2013, kXHC1983 of each character), tones stripped,
// "ü" as "v", duplicates dropped, kMandarin's first reading first.
TEST(Pinyin, ReadingsFollowTheHanDatabase) {
  const struct {
    char32_t c;
    std::vector<std::string_view> readings;
  } cases[] = {
      {U'中', {"zhong"}},                 // zhōng, zhòng: one reading without tones
      {U'行', {"xing", "hang", "heng"}},  // xíng; háng héng xíng; háng hàng xìng xíng
      {U'绿', {"lv", "lu"}},              // lǜ; lù lǜ
      {U'女', {"nv"}},
      {U'乐', {"le", "yue"}},
      {U'了', {"le", "liao"}},
      {U'呃', {"e"}},              // è and neutral e collapse
      {U'嗯', {"n", "ng"}},        // ń; ńg ňg ǹg; ń ň ǹ ...
      {U'欸', {"ai", "e", "ei"}},  // āi; ǎi ê̄ ế ...; ēi éi ...
      {U'重', {"zhong", "chong"}},
      {U'长', {"zhang", "chang"}},
      {U'龘', {"da"}},
      {U'\U00020000', {"he"}},  // outside the basic plane
      {U'a', {}},
      {U'。', {}},
      {U'é', {}},
      {char32_t{0x10FFFF}, {}},
      {char32_t{0x110000}, {}},  // not a character at all
      {char32_t{0xFFFFFFFF}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.c));
    auto got = pinyin_readings(c.c);
    EXPECT_EQ(std::vector<std::string_view>(got.begin(), got.end()), c.readings);
    EXPECT_EQ(principal_reading(c.c), c.readings.empty() ? "" : c.readings.front());
    EXPECT_EQ(is_polyphone(c.c), c.readings.size() >= 2);
  }
}

// Over the whole CJK range: every reading is plain lower-case ASCII letters,
// readings of one character are distinct, and the table knows many characters.
TEST(Pinyin, EveryReadingIsPlainAndDistinct) {
  size_t known = 0, polyphones = 0;
  const std::pair<char32_t, char32_t> ranges[] = {
      {0x3400, 0x4DBF}, {0x4E00, 0x9FFF}, {0x20000, 0x323AF}};
  for (auto [first, last] : ranges) {
    for (char32_t c = first; c <= last; ++c) {
      auto readings = pinyin_readings(c);
      if (readings.empty()) continue;
      ++known;
      polyphones += is_polyphone(c);
      std::set<std::string_view> seen;
      for (auto r : readings) {
        ASSERT_FALSE(r.empty()) << static_cast<uint32_t>(c);
        for (char ch : r)
          ASSERT_TRUE(ch >= 'a' && ch <= 'z') << static_cast<uint32_t>(c) << " " << r;
        ASSERT_TRUE(seen.insert(r).second) << static_cast<uint32_t>(c) << " repeats " << r;
      }
    }
  }
  // The common block alone has over 20,000 characters with a Mandarin reading.
  EXPECT_GT(known, 20000u);
  EXPECT_GT(polyphones, 500u);
}

// The letters of a character's readings, worked out once per list of
// readings, are those of its readings as listed, for every character that
// has any and for some that have none.
TEST(Pinyin, ReadingLettersAreThoseOfEveryReading) {
  EXPECT_EQ(reading_letters(U'女'), uint32_t{1} << ('n' - 'a') | uint32_t{1} << ('v' - 'a'));
  EXPECT_NE(reading_letters(U'行') & kPolyphoneBit, 0u);  // xing, hang, heng
  for (const char32_t none : {U'a', U'é', U'\U0010FFFF', char32_t{0x110000}})
    EXPECT_EQ(reading_letters(none), 0u) << static_cast<uint32_t>(none);
  for (char32_t c = 0x3400; c <= 0x323AF; ++c) {
    uint32_t expected = is_polyphone(c) ? kPolyphoneBit : 0;
    for (std::string_view r : pinyin_readings(c))
      for (char ch : r) expected |= uint32_t{1} << (ch - 'a');
    ASSERT_EQ(reading_letters(c), expected) << static_cast<uint32_t>(c);
  }
}

// Likewise the letters the readings begin with.
TEST(Pinyin, ReadingFirstLettersAreThoseTheReadingsBeginWith) {
  EXPECT_EQ(reading_letters_of(U'行').first,
            uint32_t{1} << ('x' - 'a') | uint32_t{1} << ('h' - 'a'));
  for (const char32_t none : {U'a', U'é', U'\U0010FFFF', char32_t{0x110000}})
    EXPECT_EQ(reading_letters_of(none).first, 0u) << static_cast<uint32_t>(none);
  for (char32_t c = 0x3400; c <= 0x323AF; ++c) {
    uint32_t expected = 0;
    for (std::string_view r : pinyin_readings(c)) expected |= uint32_t{1} << (r[0] - 'a');
    ASSERT_EQ(reading_letters_of(c).first, expected) << static_cast<uint32_t>(c);
  }
}

// The readings of a character found with one look at the table are its
// principal reading and its reading letters, for every character there is
// (ASCII included) and one beyond.
TEST(Pinyin, CharacterReadingsAreThePrincipalReadingAndTheLetters) {
  EXPECT_EQ(character_readings(U'行').principal, "xing");
  for (char32_t c = 0; c <= 0x110000; ++c) {
    const CharacterReadings readings = character_readings(c);
    ASSERT_EQ(readings.principal, principal_reading(c)) << static_cast<uint32_t>(c);
    ASSERT_EQ(readings.letters, reading_letters(c)) << static_cast<uint32_t>(c);
  }
}

}  // namespace
}  // namespace pw::core
