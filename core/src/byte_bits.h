// The or of a table's bits over the bytes of a text: the letters of a name,
// and the sketch's letters and line feeds of a path, in one loop.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace pw::core {

inline uint32_t or_of_byte_bits(std::string_view text, const std::array<uint32_t, 256>& bits) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // Two chains of ors, so that neither waits on the other.
  uint32_t even = 0, odd = 0;
  size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    even |= bits[s[i]];
    odd |= bits[s[i + 1]];
  }
  if (i < n) even |= bits[s[i]];
  return even | odd;
}

}  // namespace pw::core
