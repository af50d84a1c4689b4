#include "core/text/normalize.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

namespace pw::core {
namespace {

TEST(Normalize, TableOfCases) {
  const struct {
    std::string_view input;
    std::string_view expected;
  } cases[] = {
      {"Docs/Report.PDF", "docs/report.pdf"},
      {"a_b-c/D9/~X", "a_b-c/d9/~x"},  // the ASCII branch only lower-cases letters
      {"", ""},
      {"報告ABC", "报告abc"},  // the non-ASCII branch lower-cases ASCII letters too
      {"e\xCC\x81t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},  // decomposed and composed é agree
      {"ÉCOLE", "école"},
      {"ΟΔΟΣ", "οδος"},  // final capital sigma becomes the final small sigma
      {"ΣΑ", "σα"},
      {"İ", "i\xCC\x87"},  // full lower-case mapping: dotted capital I gives two code points
      {"Straße", "straße"},
      // Traditional characters become simplified, one by one; these results
      // were taken from `uconv -x Traditional-Simplified`.
      {"週報/裏面.TXT", "周报/里面.txt"},
      {"臺灣", "台湾"},
      {"简体不变", "简体不变"},
      {"\xF0\xA0\x80\x80", "\xF0\xA0\x80\x80"},  // a character outside the basic plane stays
      {"日本語のファイル", "日本语のファイル"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(normalize(c.input), c.expected);
    std::string appended = "Pre/";
    append_normalized_utf8(appended, c.input);
    EXPECT_EQ(appended, "Pre/" + std::string(c.expected));
  }
}

// Appending the normalised form of names one after the other, long ones
// and short ones, already composed or not, gives what normalising each step
// by step gives, and so does `normalize`.
TEST(Normalize, AppendingNamesGivesWhatNormalizingStepByStepGives) {
  const std::string_view pieces[] = {
      "a",  "Q",  "_",  "é", "e\xCC\x81", "\xCC\x81",         "Σ", "ς", "İ", "ß", "報", "告",
      "週", "简", "の", "Å", "A\xCC\x8A", "\xF0\xA0\x80\x80", " ", "."};
  std::mt19937 random(70);
  std::string out;
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    std::string name;
    for (size_t n = random() % (i % 50 == 0 ? 120 : 12); n > 0; --n)
      name += pieces[random() % std::size(pieces)];
    const std::string by_steps = normalize_step_by_step(name);
    expected += by_steps;
    append_normalized_utf8(out, name);
    ASSERT_EQ(out, expected) << name;
    ASSERT_EQ(normalize(name), by_steps) << name;
  }
}

// The shortcuts of `normalize` (ASCII alone; ASCII and the ideographs of
// U+3400 to U+9FFF; text already composed) give what the steps give, on
// names that take each of them and on names that just miss them: capitals,
// traditional characters, combining marks after ASCII and after an
// ideograph, characters beside the ideographs' range (compatibility
// ideographs decompose), names whose normal form is longer or shorter, and
// every ideograph of the range between capitals.
TEST(Normalize, ShortcutsGiveWhatTheStepsGive) {
  const std::string_view names[] = {
      "",
      "README.TXT",
      "a_b-c/D9/~X",
      "報告ABC.PDF",
      "週報 v2_週報",
      "简体不变",
      "\xE3\x90\x80",        // U+3400, the first of the range
      "Z\xE9\xBF\xBF",       // U+9FFF, the last
      "\xE3\x8F\xBF",        // U+33FF, just before it
      "\xEA\x80\x80x",       // U+A000, just after it
      "\xE2\xBA\x80",        // U+2E80, a radical
      "\xEF\xA4\x80A",       // U+F900, a compatibility ideograph (decomposes)
      "\xF0\xAF\xA0\x80",    // U+2F800, another one
      "\xF0\xA0\x80\x80報",  // beyond the basic plane
      "報\xCC\x81",          // a combining mark after an ideograph
      "E\xCC\x81報",         // after ASCII: composes
      "A\xCC\x8A.txt",
      "İstanbul報",  // lower-cases to a longer form
      "ΟΔΟΣ報",      // final sigma
      "ẞ報",         // U+1E9E lower-cases to a shorter form
      "Ⅻ報告",       // a letter number with a lower-case form
      "ＡＢ報",      // full-width capitals
      "日本語のファイル",
      "報\xE3\x80\x80告",  // an ideographic space (U+3000)
  };
  for (const std::string_view name : names) {
    SCOPED_TRACE(name);
    const std::string by_steps = normalize_step_by_step(name);
    EXPECT_EQ(normalize(name), by_steps);
    std::string appended = "Pre/";
    append_normalized_utf8(appended, name);
    EXPECT_EQ(appended, "Pre/" + by_steps);
  }
  std::string name;
  for (char32_t c = 0x3400; c < 0xA000; ++c) {
    name = "A";
    name += static_cast<char>(0xE0 | c >> 12);
    name += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    name += static_cast<char>(0x80 | (c & 0x3F));
    name += "Iz";
    const std::string by_steps = normalize_step_by_step(name);
    ASSERT_EQ(normalize(name), by_steps) << "U+" << std::hex << static_cast<uint32_t>(c);
  }
}

TEST(Normalize, IsIdempotentAndKeepsSeparators) {
  const std::string_view samples[] = {"報告ABC/週末.Doc", "ΟΔΟΣ/ΣΑ", "A/B/C", "e\xCC\x81/É"};
  for (auto s : samples) {
    std::string once = normalize(s);
    EXPECT_EQ(normalize(once), once) << s;
    EXPECT_EQ(std::count(once.begin(), once.end(), '/'), std::count(s.begin(), s.end(), '/')) << s;
  }
}

TEST(Normalize, DamagedUtf8NeverCrashes) {
  const std::string_view samples[] = {"\xFF", "ab\xC3", "\xE5\xA0", "\xED\xA0\x80", "報\x80告"};
  for (auto s : samples) EXPECT_NO_THROW((void)normalize(s)) << s;
}

// Search workers normalise from many threads at once, the first calls
// included (they set up the ICU objects).
TEST(Normalize, ManyThreadsAgree) {
  const std::string_view input = "報告ABC/ΟΔΟΣ/e\xCC\x81.TXT";
  const std::string expected = "报告abc/οδος/\xC3\xA9.txt";
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (size_t t = 0; t < wrong.size(); ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) wrong[t] += normalize(input) != expected;
    });
  for (auto& thread : threads) thread.join();
  for (size_t t = 0; t < wrong.size(); ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// The word-at-a-time scan must agree with a byte loop at every length and
// position of a high byte.
TEST(IsAscii, AgreesWithAByteLoop) {
  const unsigned seed = 20261217;
  std::mt19937 rng(seed);
  for (int round = 0; round < 2000; ++round) {
    std::string s(rng() % 80, 'a');
    for (char& c : s) c = static_cast<char>(rng() % 0x7F + 1);
    if (!s.empty() && rng() % 2) s[rng() % s.size()] = static_cast<char>(0x80 | (rng() % 0x80));
    bool expected = std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; });
    ASSERT_EQ(is_ascii(s), expected) << "seed " << seed << " round " << round;
  }
}

TEST(Extension, AfterTheLastDot) {
  const struct {
    std::string_view name, expected;
  } cases[] = {
      {"archive.tar.gz", "gz"}, {"README", ""}, {"name.", ""},
      {".profile", "profile"},  {"a.b", "b"},   {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extension(c.name), c.expected) << c.name;
}

}  // namespace
}  // namespace pw::core
