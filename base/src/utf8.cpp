#include "base/utf8.h"

#include <cstring>

#include <fmt/format.h>

namespace pw {
namespace {

constexpr bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Length of the well-formed sequence starting at bytes[i] (ASCII included), or
// the error describing it. Follows the table of well-formed byte sequences of
// the Unicode standard (D92).
struct Step {
  size_t length;                     // valid sequence length, 0 on error
  std::optional<uint8_t> error_len;  // when length == 0
};

Step step(const uint8_t* p, size_t remaining) {
  const uint8_t first = p[0];
  if (first < 0x80) return {1, {}};
  auto need = [&](size_t n) { return remaining > n; };  // is byte n present
  if (first >= 0xC2 && first <= 0xDF) {
    if (!need(1)) return {0, std::nullopt};
    if (!is_continuation(p[1])) return {0, 1};
    return {2, {}};
  }
  if (first >= 0xE0 && first <= 0xEF) {
    if (!need(1)) return {0, std::nullopt};
    const uint8_t second = p[1];
    bool ok = (first == 0xE0)   ? (second >= 0xA0 && second <= 0xBF)
              : (first == 0xED) ? (second >= 0x80 && second <= 0x9F)
                                : is_continuation(second);
    if (!ok) return {0, 1};
    if (!need(2)) return {0, std::nullopt};
    if (!is_continuation(p[2])) return {0, 2};
    return {3, {}};
  }
  if (first >= 0xF0 && first <= 0xF4) {
    if (!need(1)) return {0, std::nullopt};
    const uint8_t second = p[1];
    bool ok = (first == 0xF0)   ? (second >= 0x90 && second <= 0xBF)
              : (first == 0xF4) ? (second >= 0x80 && second <= 0x8F)
                                : is_continuation(second);
    if (!ok) return {0, 1};
    if (!need(2)) return {0, std::nullopt};
    if (!is_continuation(p[2])) return {0, 2};
    if (!need(3)) return {0, std::nullopt};
    if (!is_continuation(p[3])) return {0, 3};
    return {4, {}};
  }
  return {0, 1};
}

}  // namespace

std::string Utf8Error::to_string() const {
  if (error_len)
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Error> validate_utf8(std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    // Skip ASCII eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    // A run of characters beyond ASCII, as names in Chinese are: the
    // three-byte forms whose second byte may be any continuation byte (lead
    // bytes E1 to EC, EE and EF) checked here, everything else by `step`.
    do {
      const uint8_t first = p[i];
      if (first >= 0xE1 && first <= 0xEF && first != 0xED && n - i >= 3 &&
          is_continuation(p[i + 1]) && is_continuation(p[i + 2])) {
        i += 3;
        continue;
      }
      Step s = step(p + i, n - i);
      if (s.length == 0) return Utf8Error{i, s.error_len};
      i += s.length;
    } while (i < n && p[i] >= 0x80);
  }
  return std::nullopt;
}

std::optional<Utf8Error> validate_utf8(std::string_view bytes) {
  return validate_utf8(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string utf8_lossy(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    auto error = validate_utf8(bytes);
    size_t good = error ? error->valid_up_to : bytes.size();
    out.append(reinterpret_cast<const char*>(bytes.data()), good);
    if (!error) break;
    out.append("\xEF\xBF\xBD");
    size_t bad = error->error_len ? *error->error_len : bytes.size() - good;
    bytes = bytes.subspan(good + bad);
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  return utf8_lossy(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace pw
