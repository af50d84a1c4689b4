/*
 * Decodes single UTF-8 characters and classifies code points through ICU, for the tokenizers and
 * filters that walk text.
 */
#include "tessivo/tokenizer/char_run_tokenizer.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tessivo {

// Needs pos < text.size(), since the first byte is read unchecked.
DecodedChar decode_utf8_at(std::string_view text, size_t pos) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = 0;
  const auto length = static_cast<int32_t>(std::min<size_t>(text.size() - pos, 4));
  UChar32 c;
  U8_NEXT(s + pos, i, length, c);
  // The length is 1 however many bytes ICU consumed, so callers resume at the very next byte.
  if (c < 0) return {0xFFFD, 1, false};
  return {static_cast<char32_t>(c), static_cast<uint32_t>(i), true};
}

bool is_alphanumeric(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  // Alphabetic covers more than letters, for example some combining vowel signs.
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(cp)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

}  // namespace tessivo
