// The generated tables against their sources, character by character: the
// pinyin table against the Han readings file (parsed here with a tone table of
// its own, not with the generator's decomposition), and the simplified
// characters against ICU's transliterator.
#include <bzlib.h>
#include <gtest/gtest.h>
#include <unicode/normalizer2.h>
#include <unicode/translit.h>
#include <unicode/uscript.h>

#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/text/normalize.h"
#include "core/text/pinyin.h"

#ifndef PW_UNIHAN_READINGS_PATH
// The build can define another path. The pinyin test fails, rather than skips, when the file at
// this path yields no text.
#define PW_UNIHAN_READINGS_PATH "/usr/share/unicode/Unihan_Readings.txt.bz2"
#endif

namespace pw::core {
namespace {

// Returns an empty string when the file cannot be opened, which the caller turns into a failed
// assertion. Otherwise the file is decompressed 64 KiB at a time until the status is no longer
// BZ_OK, as happens at the end of the stream.
std::string read_bzip2(const char* path) {
  std::string out;
  FILE* file = std::fopen(path, "rb");
  if (!file) return out;
  int error = BZ_OK;
  BZFILE* bz = BZ2_bzReadOpen(&error, file, 0, 0, nullptr, 0);
  char buffer[1 << 16];
  while (error == BZ_OK) {
    int n = BZ2_bzRead(&error, bz, buffer, sizeof buffer);
    // The call that reports BZ_STREAM_END can still deliver the last bytes, so they are appended
    // before the loop condition is tested again.
    if (n > 0) out.append(buffer, static_cast<size_t>(n));
  }
  BZ2_bzReadClose(&error, bz);
  std::fclose(file);
  return out;
}

// Toned and special letters of Mandarin readings and their plain forms.
const std::map<std::string, std::string, std::less<>>& plain_letters() {
  // Keys are UTF-8 sequences, and the transparent comparator lets `plain` look up a string_view
  // without building a string. Combining marks map to an empty string, so a letter followed by a
  // separate mark keeps just the letter.
  static const std::map<std::string, std::string, std::less<>> table = {
      {"ā", "a"},       {"á", "a"}, {"ǎ", "a"},       {"à", "a"}, {"ē", "e"}, {"é", "e"},
      {"ě", "e"},       {"è", "e"}, {"ī", "i"},       {"í", "i"}, {"ǐ", "i"}, {"ì", "i"},
      {"ō", "o"},       {"ó", "o"}, {"ǒ", "o"},       {"ò", "o"}, {"ū", "u"}, {"ú", "u"},
      {"ǔ", "u"},       {"ù", "u"}, {"ü", "v"},       {"ǖ", "v"}, {"ǘ", "v"}, {"ǚ", "v"},
      {"ǜ", "v"},       {"ê", "e"}, {"ế", "e"},       {"ề", "e"}, {"ḿ", "m"}, {"ń", "n"},
      {"ň", "n"},       {"ǹ", "n"}, {"\xCC\x84", ""},  // combining macron
      {"\xCC\x8C", ""},                                // combining caron
      {"\xCC\x81", ""},                                // combining acute
      {"\xCC\x80", ""},                                // combining grave
  };
  return table;
}

// The plain form of one reading, or nothing when a letter is not known.
std::optional<std::string> plain(std::string_view reading) {
  std::string out;
  for (size_t i = 0; i < reading.size();) {
    unsigned char c = static_cast<unsigned char>(reading[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      ++i;
      continue;
    }
    // The lead byte gives the length of the sequence. For "lǜ", the "l" is copied as ASCII, then
    // the two bytes C7 9C are looked up as one key and give "v", so the result is "lv".
    size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    auto it = plain_letters().find(reading.substr(i, length));
    if (it == plain_letters().end()) return std::nullopt;
    out += it->second;
    i += length;
  }
  return out;
}

TEST(UnicodeTables, PinyinTableMatchesTheHanReadingsFile) {
  const std::string text = read_bzip2(PW_UNIHAN_READINGS_PATH);
  ASSERT_FALSE(text.empty()) << "cannot read " << PW_UNIHAN_READINGS_PATH;
  // The fields stay apart because the expected order is by field, whatever order their lines have
  // in the file.
  struct Fields {
    std::vector<std::string> mandarin, tghz, xhc;
  };
  std::map<char32_t, Fields> fields;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string code, field, value;
    // Blank lines fail the extraction and comment lines lack the "U+" prefix, so neither reaches
    // the number parsing below.
    if (!(words >> code >> field) || code.rfind("U+", 0) != 0) continue;
    if (field != "kMandarin" && field != "kTGHZ2013" && field != "kXHC1983") continue;
    auto& f = fields[static_cast<char32_t>(std::stoul(code.substr(2), nullptr, 16))];
    // Only the text after the last colon is kept as the reading. Without a colon, rfind gives
    // npos, adding 1 wraps to 0, and the whole value is kept.
    auto* into = field == "kMandarin" ? &f.mandarin : field == "kTGHZ2013" ? &f.tghz : &f.xhc;
    while (words >> value) into->push_back(value.substr(value.rfind(':') + 1));
  }
  // Guards against a file that parses to almost nothing, which would let the loop below pass
  // without checking much.
  ASSERT_GT(fields.size(), 40000u);

  size_t checked = 0;
  for (const auto& [c, f] : fields) {
    std::vector<std::string> expected;
    // Keeps the first occurrence of each plain form, so "hǎo" and "hào" together give one "hao".
    // ASSERT_TRUE leaves just this lambda, which therefore has to return void.
    auto add = [&](const std::string& reading) {
      auto p = plain(reading);
      ASSERT_TRUE(p) << "unknown letter in " << reading;
      if (std::find(expected.begin(), expected.end(), *p) == expected.end()) expected.push_back(*p);
    };
    // Without a kMandarin reading there is no principal one, so the expected list stays empty even
    // if the other fields have readings.
    if (!f.mandarin.empty()) {
      for (const auto& r : f.mandarin) add(r);
      for (const auto& r : f.tghz) add(r);
      for (const auto& r : f.xhc) add(r);
    }
    auto got = pinyin_readings(c);
    // Compared as sequences, so the position of the principal reading matters as well as the set.
    ASSERT_EQ(std::vector<std::string>(got.begin(), got.end()), expected)
        << "U+" << std::hex << static_cast<uint32_t>(c);
    ++checked;
  }
  EXPECT_EQ(checked, fields.size());
}

TEST(UnicodeTables, SimplifiedCharactersMatchTheTransliterator) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Transliterator> t2s(
      icu::Transliterator::createInstance("Traditional-Simplified", UTRANS_FORWARD, status));
  ASSERT_TRUE(U_SUCCESS(status) && t2s);
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  ASSERT_TRUE(U_SUCCESS(status));
  size_t changed = 0;
  // Every Han character of the basic plane and the first supplementary planes.
  for (UChar32 c = 0x2E80; c < 0x32000; ++c) {
    UErrorCode script_status = U_ZERO_ERROR;
    if (uscript_getScript(c, &script_status) != USCRIPT_HAN) continue;
    // Compatibility ideographs compose to unified ones before the conversion.
    icu::UnicodeString s = nfc->normalize(icu::UnicodeString(c), status);
    ASSERT_TRUE(U_SUCCESS(status));
    // Works in place: `s` holds the composed character before this call and the expected text
    // after it.
    t2s->transliterate(s);
    std::string expected, input;
    s.toUTF8String(expected);
    icu::UnicodeString(c).toUTF8String(input);
    // `normalize` gets the original character, not the composed one, so its own handling of
    // compatibility ideographs is tested too.
    std::string got = normalize(input);
    // Lower-casing leaves Han characters alone.
    ASSERT_EQ(got, expected) << "U+" << std::hex << c;
    changed += got != input;
  }
  // If neither side changed anything, every comparison above would still pass; this lower bound
  // rules that out.
  EXPECT_GT(changed, 2000u);
}

}  // namespace
}  // namespace pw::core
