#include "tessivo/tokenizer/ascii_folding.h"

#include <memory>
#include <unordered_map>

#include <unicode/normalizer2.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "tessivo/tokenizer/char_run_tokenizer.h"

namespace tessivo {
namespace {

// The code points the table may hold a row for.
constexpr std::pair<char32_t, char32_t> kDomain[] = {
    {0x00AB, 0x02AF}, {0x1D00, 0x1D97}, {0x1E00, 0x1EFF}, {0x2010, 0x2094},
    {0x2184, 0x2184}, {0x2460, 0x24FF}, {0x275B, 0x2793}, {0x2C60, 0x2C7C},
    {0x2E28, 0x2E29}, {0xA728, 0xA7FF}, {0xFB00, 0xFB06}, {0xFF01, 0xFF5E}};

// Characters of the domain that keep no row although a decomposition or
// transliteration would give them one.
constexpr char32_t kUnmapped[] = {0x00D7, 0x00F7, 0x2026, 0xFB05, 0xFF5C};

using Table = std::unordered_map<char32_t, std::string>;

void add_number_run(Table& table, char32_t first, int from, int to) {
  for (int n = from; n <= to; ++n)
    table[first + static_cast<char32_t>(n - from)] = std::to_string(n);
}

// Rows that neither the compatibility decomposition nor the Latin-to-ASCII
// transliteration give as wanted: guillemets as double quotes, dashes as one
// hyphen-minus, the dingbat and negative circled numbers, ornamental brackets
// and quotes, double parentheses, the epigraphic letters and the turned
// letters.
void add_fixed_rows(Table& t) {
  t[0x00AB] = "\"";
  t[0x00BB] = "\"";
  for (char32_t c = 0x2010; c <= 0x2015; ++c) t[c] = "-";
  t[0x2E28] = "((";
  t[0x2E29] = "))";
  t[0x2184] = "c";
  t[0xA7FF] = "M";
  t[0xA7FB] = "F";
  t[0xA7FC] = "P";
  t[0xA7FD] = "M";
  t[0xA7FE] = "I";
  add_number_run(t, 0x24EB, 11, 20);  // negative circled 11..20
  add_number_run(t, 0x24F5, 1, 10);   // double circled 1..10
  t[0x24FF] = "0";
  add_number_run(t, 0x2776, 1, 10);  // dingbat negative circled
  add_number_run(t, 0x2780, 1, 10);  // dingbat circled sans-serif
  add_number_run(t, 0x278A, 1, 10);  // dingbat negative circled sans-serif
  const std::pair<char32_t, const char*> marks[] = {
      {0x275B, "'"}, {0x275C, "'"}, {0x275D, "\""}, {0x275E, "\""}, {0x2768, "("},  {0x2769, ")"},
      {0x276A, "("}, {0x276B, ")"}, {0x276C, "<"},  {0x276D, ">"},  {0x276E, "\""}, {0x276F, "\""},
      {0x2770, "<"}, {0x2771, ">"}, {0x2772, "["},  {0x2773, "]"},  {0x2774, "{"},  {0x2775, "}"}};
  for (const auto& [c, s] : marks) t[c] = s;
  // Turned, reversed and open letters fold to the letter they are drawn from.
  const std::pair<char32_t, const char*> letters[] = {
      {0x0186, "O"}, {0x018E, "E"}, {0x018F, "A"}, {0x019C, "M"}, {0x019F, "O"}, {0x01DD, "e"},
      {0x0245, "V"}, {0x0250, "a"}, {0x0251, "a"}, {0x0252, "a"}, {0x0254, "o"}, {0x0258, "e"},
      {0x0259, "a"}, {0x025A, "a"}, {0x025C, "e"}, {0x025D, "e"}, {0x025E, "e"}, {0x0265, "h"},
      {0x026F, "m"}, {0x0270, "m"}, {0x0275, "o"}, {0x0279, "r"}, {0x027A, "r"}, {0x027B, "r"},
      {0x0287, "t"}, {0x028C, "v"}, {0x028D, "w"}, {0x028E, "y"}, {0x029E, "k"}};
  for (const auto& [c, s] : letters) t[c] = s;
}

bool is_plain_ascii(const icu::UnicodeString& s) {
  if (s.isEmpty() || s.length() > 4) return false;
  for (int32_t i = 0; i < s.length(); ++i) {
    const char16_t u = s[i];
    if (u >= 0x80 || u <= 0x20) return false;  // no spaces or control characters
  }
  return true;
}

bool is_punctuation(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

// Builds the table once from the Unicode data of ICU: a character's
// compatibility decomposition without its combining marks when that is plain
// ASCII; otherwise, for letters and punctuation, its Latin-to-ASCII
// transliteration; then the fixed rows.
Table build_table() {
  Table table;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  std::unique_ptr<icu::Transliterator> latin_ascii(
      icu::Transliterator::createInstance("Latin-ASCII", UTRANS_FORWARD, status));
  if (U_FAILURE(status)) nfkd = nullptr;
  for (const auto& [lo, hi] : kDomain) {
    for (char32_t c = lo; c <= hi && nfkd != nullptr; ++c) {
      const icu::UnicodeString one(static_cast<UChar32>(c));
      UErrorCode st = U_ZERO_ERROR;
      const icu::UnicodeString decomposed = nfkd->normalize(one, st);
      icu::UnicodeString stripped;
      for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 x = decomposed.char32At(i);
        if (u_charType(x) != U_NON_SPACING_MARK) stripped.append(x);
        i += U16_LENGTH(x);
      }
      icu::UnicodeString folded;
      if (U_SUCCESS(st) && is_plain_ascii(stripped) && stripped != one) {
        folded = stripped;
      } else if (u_isalpha(static_cast<UChar32>(c)) || is_punctuation(c)) {
        icu::UnicodeString t = one;
        latin_ascii->transliterate(t);
        if (is_plain_ascii(t) && t != one) folded = t;
      }
      if (folded.isEmpty()) continue;
      std::string utf8;
      folded.toUTF8String(utf8);
      table.emplace(c, std::move(utf8));
    }
  }
  add_fixed_rows(table);
  for (char32_t c : kUnmapped) table.erase(c);
  return table;
}

const Table& table() {
  static const Table t = build_table();
  return t;
}

}  // namespace

std::optional<std::string_view> fold_non_ascii_char(char32_t c) {
  if (c < 0xAB) return std::nullopt;
  const Table& t = table();
  auto it = t.find(c);
  if (it == t.end()) return std::nullopt;
  return std::string_view(it->second);
}

size_t ascii_folding_table_size() { return table().size(); }

void to_ascii(std::string_view text, std::string& output) {
  output.clear();
  output.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      output += static_cast<char>(b);
      ++pos;
      continue;
    }
    const DecodedChar c = decode_utf8_at(text, pos);
    auto folded = c.valid ? fold_non_ascii_char(c.code_point) : std::nullopt;
    if (folded)
      output += *folded;
    else
      output.append(text.substr(pos, c.length));
    pos += c.length;
  }
}

}  // namespace tessivo
