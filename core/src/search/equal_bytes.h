// Byte comparison for the short texts of query terms, where a call to memcmp
// costs more than the loop.
#pragma once

#include <cstddef>
#include <cstring>

namespace pw::core {

inline bool equal_bytes(const char* a, const char* b, size_t n) {
  if (n > 16) return std::memcmp(a, b, n) == 0;
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace pw::core
