// A number of bytes with a human-readable text in powers of 1000.
#pragma once

#include <cstdint>
#include <string>

namespace tessivo {

struct ByteCount {
  uint64_t bytes = 0;

  // "999 B", "1.00 KB", "1.54 KB", "2.50 MB", ... "1.00 PB"; also the display
  // text.
  std::string human_readable() const;
  std::string to_string() const { return human_readable(); }
  friend auto operator<=>(const ByteCount&, const ByteCount&) = default;
  ByteCount& operator+=(ByteCount other) {
    bytes += other.bytes;
    return *this;
  }
};

}  // namespace tessivo
