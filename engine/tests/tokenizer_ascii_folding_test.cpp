/*
 * Checks the table that maps non-ASCII characters to ASCII replacements, first by sample rows,
 * then by a sweep over the code points from 0x80 to 0xFFFF. The last test covers the string
 * function built for whole texts, including characters without a row and malformed bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "tessivo/tokenizer/ascii_folding.h"

namespace tessivo {
namespace {

// Encodes one code point as UTF-8; the branches cover values of up to 7, 11, 16 and 21 bits.
// U+2474 takes the third branch and becomes E2 91 B4. The input is not checked for surrogates or
// values beyond Unicode.
std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

TEST(TokenizerAsciiFolding, DocumentedRows) {
  struct Case {
    char32_t c;
    const char* folded;  // null: no row
  };
  // The rows without a replacement include neighbours of mapped characters, such as 0xFB05 beside
  // 0xFB04 and 0xFB06, and plain ASCII A, which has no row of its own.
  const Case cases[] = {
      {0x00C0, "A"},     {0x00C5, "A"},     {0x00C6, "AE"},    {0x00D8, "O"},     {0x00DE, "TH"},
      {0x00DF, "ss"},    {0x00FE, "th"},    {0x0131, "i"},     {0x0152, "OE"},    {0x017F, "s"},
      {0x01C4, "DZ"},    {0x01C5, "Dz"},    {0x1E9E, "SS"},    {0x00AB, "\""},    {0x00BB, "\""},
      {0x2018, "'"},     {0x2010, "-"},     {0x2013, "-"},     {0x2014, "-"},     {0x203C, "!!"},
      {0x2047, "??"},    {0x2048, "?!"},    {0x00B2, "2"},     {0x2070, "0"},     {0x2080, "0"},
      {0x2460, "1"},     {0x2473, "20"},    {0x2474, "(1)"},   {0x247D, "(10)"},  {0x2488, "1."},
      {0x2491, "10."},   {0x249C, "(a)"},   {0x24B6, "A"},     {0x24D0, "a"},     {0x2E28, "(("},
      {0xA732, "AA"},    {0xA7FF, "M"},     {0xFB00, "ff"},    {0xFB03, "ffi"},   {0xFB04, "ffl"},
      {0xFB06, "st"},    {0xFF01, "!"},     {0xFF10, "0"},     {0xFF21, "A"},     {0xFF3C, "\\"},
      {0xFF5E, "~"},     {0x00E9, "e"},     {0x1EA0, "A"},     {0x00D7, nullptr}, {0x00F7, nullptr},
      {0x2026, nullptr}, {0x2100, nullptr}, {0xFB05, nullptr}, {0xFF5C, nullptr}, {0xFF5F, nullptr},
      {0x4E2D, nullptr}, {0x0041, nullptr}, {0x00A9, nullptr},
  };
  for (const auto& c : cases) {
    auto folded = fold_non_ascii_char(c.c);
    if (c.folded == nullptr) {
      // The streamed part is evaluated only when the check fails, that is when folded holds a
      // value, so reading it here is valid.
      EXPECT_FALSE(folded.has_value()) << std::hex << uint32_t(c.c) << " -> " << *folded;
    } else {
      ASSERT_TRUE(folded.has_value()) << std::hex << uint32_t(c.c);
      EXPECT_EQ(*folded, c.folded) << std::hex << uint32_t(c.c);
    }
  }
}

// Every row lies in the documented domain and folds to 1 to 4 printable
// ASCII characters.
TEST(TokenizerAsciiFolding, RowsStayInsideTheDomainAndAreAscii) {
  // Both ends of each range are inclusive. A range may have holes: 0x00D7 lies in the first one
  // and has no row.
  const std::pair<char32_t, char32_t> domain[] = {
      {0x00AB, 0x02AF}, {0x1D00, 0x1D97}, {0x1E00, 0x1EFF}, {0x2010, 0x2094},
      {0x2184, 0x2184}, {0x2460, 0x24FF}, {0x275B, 0x2793}, {0x2C60, 0x2C7C},
      {0x2E28, 0x2E29}, {0xA728, 0xA7FF}, {0xFB00, 0xFB06}, {0xFF01, 0xFF5E}};
  size_t rows = 0;
  for (char32_t c = 0x80; c < 0x10000; ++c) {
    auto folded = fold_non_ascii_char(c);
    if (!folded) continue;
    ++rows;
    bool inside = false;
    for (const auto& [lo, hi] : domain) inside |= (c >= lo && c <= hi);
    EXPECT_TRUE(inside) << std::hex << uint32_t(c);
    EXPECT_GE(folded->size(), 1u);
    EXPECT_LE(folded->size(), 4u);
    // The bounds leave out the space and DEL, so the characters allowed are 0x21 to 0x7E.
    for (char ch : *folded) EXPECT_TRUE(ch > 0x20 && ch < 0x7F) << std::hex << uint32_t(c);
  }
  // Ties the sweep to the table itself: a row that the lookup cannot reach, or one above 0xFFFF,
  // would make the count fall short.
  EXPECT_EQ(rows, ascii_folding_table_size());
}

TEST(TokenizerAsciiFolding, ToAsciiFoldsCharacterByCharacter) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Characters without a row, and the invalid byte 0xFF, pass through unchanged. In the last case
  // the three characters expand to (1), A and SS.
  const Case cases[] = {
      {"\xC3\x86sir caf\xC3\xA9 \xEF\xAC\x81", "AEsir cafe fi"},
      {"\xE4\xB8\xAD\xE6\x96\x87 ok", "\xE4\xB8\xAD\xE6\x96\x87 ok"},
      {"", ""},
      {"x\xFF"
       "y",
       "x\xFF"
       "y"},
      {utf8(0x2474) + utf8(0xFF21) + utf8(0x1E9E), "(1)ASS"},
  };
  // The buffer starts with old content and is reused for each case, so to_ascii must replace what
  // it holds and not append, even for an empty input.
  std::string out = "stale";
  for (const auto& c : cases) {
    to_ascii(c.in, out);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

}  // namespace
}  // namespace tessivo
