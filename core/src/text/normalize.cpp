#include "core/text/normalize.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "base/internal_fault.h"
#include "text/unicode_tables.h"

namespace pw::core {
namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ull;

char32_t simplified(char32_t c) {
  const tables::SimplifiedPair* begin = tables::kSimplified;
  const tables::SimplifiedPair* end = begin + tables::kSimplifiedCount;
  auto it = std::lower_bound(
      begin, end, c, [](const tables::SimplifiedPair& p, char32_t v) { return p.from < v; });
  return it != end && it->from == c ? it->to : c;
}

// The ideographs of U+3400 to U+9FFF (Extension A, the Yijing hexagrams, the
// unified ideographs): three bytes each in UTF-8, without decompositions,
// case mappings or combining classes, so that NFC and lower-casing keep them
// as they are whatever stands beside them. Every traditional character the
// table replaces lies among them.
constexpr char32_t kHanFirst = 0x3400;
constexpr char32_t kHanEnd = 0xA000;

// One bit per character of [kHanFirst, kHanEnd): set for those the table
// replaces.
using TraditionalBits = std::array<uint64_t, (kHanEnd - kHanFirst) / 64>;

const TraditionalBits& traditional_bits() {
  static const TraditionalBits bits = [] {
    TraditionalBits made{};
    for (size_t i = 0; i < tables::kSimplifiedCount; ++i) {
      const char32_t from = tables::kSimplified[i].from;
      if (from < kHanFirst || from >= kHanEnd)
        internal_fault("the simplification table replaces U+{:04X}, beyond the ideographs",
                       static_cast<uint32_t>(from));
      made[(from - kHanFirst) / 64] |= uint64_t{1} << ((from - kHanFirst) % 64);
    }
    return made;
  }();
  return bits;
}

// `simplified(c)` for a character of [kHanFirst, kHanEnd), searching the
// table only for the characters it replaces (`bits`).
inline char32_t simplified_han(const TraditionalBits& bits, char32_t c) {
  const uint64_t word = bits[(c - kHanFirst) / 64];
  return (word >> ((c - kHanFirst) % 64) & 1) != 0 ? simplified(c) : c;
}

// `simplified(c)`, searching the table only for the characters it replaces.
char32_t simplified_quickly(char32_t c) {
  if (c < kHanFirst || c >= kHanEnd) return c;
  return simplified_han(traditional_bits(), c);
}

// Appends `text` to `out` with traditional characters replaced by simplified
// ones, one code point at a time, each looked up by `simplify_one`. The input
// is well-formed UTF-8 (ICU's output).
template <char32_t (*simplify_one)(char32_t)>
void append_simplified(std::string& out, std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // Han characters are all three or four bytes long.
    if (c < 0x2E80) {
      out.append(text, static_cast<size_t>(start), static_cast<size_t>(i - start));
      continue;
    }
    char32_t to = simplify_one(static_cast<char32_t>(c));
    if (to == static_cast<char32_t>(c)) {
      out.append(text, static_cast<size_t>(start), static_cast<size_t>(i - start));
    } else {
      uint8_t buffer[4];
      int32_t n = 0;
      UBool error = false;
      U8_APPEND(buffer, n, 4, static_cast<UChar32>(to), error);
      PW_ASSERT(!error);
      out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
    }
  }
}

// Appends the normalised form of `text` when it is made of ASCII and the
// ideographs of [kHanFirst, kHanEnd) only, as most names are: ASCII capitals
// lower-cased and traditional characters replaced in one pass, the result as
// long as `text`. Otherwise (other characters, bytes that are not UTF-8)
// appends nothing and answers false.
bool append_ascii_han(std::string& out, std::string_view text) {
  const size_t from = out.size();
  const size_t n = text.size();
  out.resize(from + n);
  auto* o = reinterpret_cast<uint8_t*>(out.data() + from);
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const TraditionalBits& bits = traditional_bits();
  for (size_t i = 0; i < n;) {
    const uint8_t b = s[i];
    if (b < 0x80) {
      o[i] = static_cast<uint8_t>(b - 'A' < 26u ? b + ('a' - 'A') : b);
      ++i;
      continue;
    }
    // E3 90 80 (U+3400) to E9 BF BF (U+9FFF).
    if (b < 0xE3 || b > 0xE9 || n - i < 3 || (s[i + 1] & 0xC0) != 0x80 ||
        (s[i + 2] & 0xC0) != 0x80 || (b == 0xE3 && s[i + 1] < 0x90)) {
      out.resize(from);
      return false;
    }
    const char32_t c =
        (char32_t{b} & 0x0F) << 12 | (char32_t{s[i + 1]} & 0x3F) << 6 | (char32_t{s[i + 2]} & 0x3F);
    const char32_t to = simplified_han(bits, c);
    // A replacement of another length than three bytes is left to the
    // general path (the table holds none).
    if (to != c && (to < 0x800 || to > 0xFFFF || (to >= 0xD800 && to <= 0xDFFF))) {
      out.resize(from);
      return false;
    }
    o[i] = static_cast<uint8_t>(0xE0 | to >> 12);
    o[i + 1] = static_cast<uint8_t>(0x80 | (to >> 6 & 0x3F));
    o[i + 2] = static_cast<uint8_t>(0x80 | (to & 0x3F));
    i += 3;
  }
  return true;
}

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// The root-locale case map; ICU's case maps are safe to share between threads
// for the conversion calls once made.
const UCaseMap* root_case_map() {
  static const std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &status);
    if (U_FAILURE(status)) internal_fault("ICU case map unavailable: {}", u_errorName(status));
    return std::unique_ptr<UCaseMap, CaseMapCloser>(m);
  }();
  return map.get();
}

// Writes the lower-cased `text` to `out`, replacing what it held.
void lower_into(std::string& out, std::string_view text) {
  out.resize(text.size() + 16);
  for (;;) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(root_case_map(), out.data(), static_cast<int32_t>(out.size()),
                                     text.data(), static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<size_t>(n));
      continue;
    }
    if (U_FAILURE(status)) internal_fault("ICU lower-casing failed: {}", u_errorName(status));
    out.resize(static_cast<size_t>(n));
    return;
  }
}

// ICU's singleton, fetched once behind a C++ static so that every thread sees
// it fully built.
const icu::Normalizer2& nfc_instance() {
  static const icu::Normalizer2* const nfc = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* instance = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) internal_fault("ICU NFC unavailable: {}", u_errorName(status));
    return instance;
  }();
  return *nfc;
}

// Writes the NFC form of `text` to `out`, replacing what it held.
void nfc_into(std::string& out, std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = &nfc_instance();
  out.clear();
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  nfc->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                     nullptr, status);
  if (U_FAILURE(status)) internal_fault("ICU NFC failed: {}", u_errorName(status));
}

// Whether `text` (valid UTF-8) is its own NFC form.
bool is_nfc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const bool same = nfc_instance().isNormalizedUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), status);
  return U_SUCCESS(status) && same;
}

// Appends `normalize(text)` to `out` by ICU's steps: NFC where `text` is
// not composed already, lower-casing, and simplification. `composed` and
// `lowered` are room for the steps' results, replaced.
void append_by_steps(std::string& out, std::string_view text, std::string& composed,
                     std::string& lowered) {
  std::string_view nfc = text;
  if (!is_nfc(text)) {
    nfc_into(composed, text);
    nfc = composed;
  }
  lower_into(lowered, nfc);
  append_simplified<simplified_quickly>(out, lowered);
}

// Appends `normalize(text)` to `out`; `composed` and `lowered` as for
// `append_by_steps`.
void append_normalized(std::string& out, std::string_view text, std::string& composed,
                       std::string& lowered) {
  if (is_ascii(text)) {
    // Every byte stored, changed or not, for the compiler to vectorise.
    const size_t from = out.size();
    out.resize(from + text.size());
    char* const to = out.data() + from;
    for (size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      to[i] = static_cast<char>(static_cast<unsigned char>(c - 'A') < 26 ? c + ('a' - 'A') : c);
    }
    return;
  }
  if (append_ascii_han(out, text)) return;
  append_by_steps(out, text, composed, lowered);
}

}  // namespace

bool is_ascii(std::string_view text) {
  const char* p = text.data();
  size_t n = text.size();
  uint64_t any = 0;
  for (; n >= 32; p += 32, n -= 32) {
    uint64_t w[4];
    std::memcpy(w, p, 32);
    any |= w[0] | w[1] | w[2] | w[3];
  }
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    any |= w;
  }
  if (any & kHighBits) return false;
  for (; n > 0; ++p, --n)
    if (static_cast<unsigned char>(*p) >= 0x80) return false;
  return true;
}

std::string normalize(std::string_view text) {
  // Room of its own, given back at the end: texts of any length pass here.
  std::string out;
  std::string composed;
  std::string lowered;
  out.reserve(text.size());
  append_normalized(out, text, composed, lowered);
  return out;
}

void append_normalized_utf8(std::string& out, std::string_view text) {
  // The thread's own room, which keeps its size from one name to the next.
  thread_local std::string composed;
  thread_local std::string lowered;
  append_normalized(out, text, composed, lowered);
}

std::string normalize_step_by_step(std::string_view text) {
  std::string composed;
  nfc_into(composed, text);
  std::string lowered;
  lower_into(lowered, composed);
  std::string out;
  append_simplified<simplified>(out, lowered);
  return out;
}

std::string_view extension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

}  // namespace pw::core
