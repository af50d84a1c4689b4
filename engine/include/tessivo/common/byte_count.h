// A number of bytes with a human-readable text in powers of 1000.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "base/json_text.h"

namespace tessivo {

struct ByteCount {
  uint64_t bytes = 0;

  // "999 B", "1.00 KB", "1.54 KB", "2.50 MB", ... "1.00 PB"; also the display
  // text.
  std::string human_readable() const;
  std::string to_string() const { return human_readable(); }
  // The JSON form is the bare number; another kind of value is "invalid
  // type: ..., expected tuple struct ByteCount".
  std::string to_json() const { return std::to_string(bytes); }
  static std::expected<ByteCount, pw::json::Error> from_json(const pw::json::Value& value);
  friend auto operator<=>(const ByteCount&, const ByteCount&) = default;
  ByteCount& operator+=(ByteCount other) {
    bytes += other.bytes;
    return *this;
  }
};

}  // namespace tessivo
