#include "tessivo/tokenizer/lower_caser.h"

#include <cstring>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "tessivo/tokenizer/char_run_tokenizer.h"

namespace tessivo {
namespace {

void append_utf8(std::string& out, UChar32 c) {
  char buf[4];
  int32_t n = 0;
  U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buf), n, c);
  out.append(buf, static_cast<size_t>(n));
}

}  // namespace

bool ascii_lowercase_in_place(std::string& text) {
  const size_t n = text.size();
  char* p = text.data();
  // Eight bytes per step to find out whether the text is all ASCII.
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ULL) return false;
  }
  for (; i < n; ++i)
    if (static_cast<unsigned char>(p[i]) >= 0x80) return false;
  for (i = 0; i < n; ++i)
    if (p[i] >= 'A' && p[i] <= 'Z') p[i] = static_cast<char>(p[i] + ('a' - 'A'));
  return true;
}

void to_lowercase_unicode(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(std::max<size_t>(50, text.size()));
  size_t pos = 0;
  while (pos < text.size()) {
    auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      out += (b >= 'A' && b <= 'Z') ? static_cast<char>(b + ('a' - 'A')) : static_cast<char>(b);
      ++pos;
      continue;
    }
    DecodedChar c = decode_utf8_at(text, pos);
    if (!c.valid) {
      out += text[pos];  // an invalid byte goes through unchanged
      ++pos;
      continue;
    }
    pos += c.length;
    if (c.code_point == 0x130) {
      // The one unconditional full mapping longer than one character:
      // capital I with dot above becomes i and a combining dot above.
      append_utf8(out, 0x69);
      append_utf8(out, 0x307);
      continue;
    }
    append_utf8(out, u_tolower(static_cast<UChar32>(c.code_point)));
  }
}

}  // namespace tessivo
