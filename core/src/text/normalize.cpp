#include "core/text/normalize.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <algorithm>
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

// Appends `text` to `out` with traditional characters replaced by simplified
// ones, one code point at a time. The input is well-formed UTF-8 (ICU's
// output).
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
    char32_t to = simplified(static_cast<char32_t>(c));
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

std::string simplify(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  append_simplified(out, text);
  return out;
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

std::string to_lower(const std::string& text) {
  std::string out;
  lower_into(out, text);
  return out;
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

std::string to_nfc(std::string_view text) {
  std::string out;
  nfc_into(out, text);
  return out;
}

// Whether `text` (valid UTF-8) is its own NFC form.
bool is_nfc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const bool same = nfc_instance().isNormalizedUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), status);
  return U_SUCCESS(status) && same;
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
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    return out;
  }
  return simplify(to_lower(to_nfc(text)));
}

void append_normalized_utf8(std::string& out, std::string_view text) {
  if (is_ascii(text)) {
    const size_t from = out.size();
    out.append(text);
    for (size_t i = from; i < out.size(); ++i)
      if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] + ('a' - 'A'));
    return;
  }
  // The thread's own buffers, which keep their room from one name to the next.
  thread_local std::string composed;
  thread_local std::string lowered;
  std::string_view nfc = text;
  if (!is_nfc(text)) {
    nfc_into(composed, text);
    nfc = composed;
  }
  lower_into(lowered, nfc);
  append_simplified(out, lowered);
}

std::string_view extension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

}  // namespace pw::core
