// The name of a segment: 16 random bytes (a version-4 UUID), compared and
// ordered byte by byte. Text forms:
//
//   uuid_string        32 lower-case hex digits, the stem of file names
//   short_uuid_string  its first 8 digits, for display
//   JSON               the hyphenated 36-character form (8-4-4-4-12)
//   debug              Seg("1a2b3c4d")
//
// Parsing accepts the 32-digit form, the hyphenated form, the hyphenated form
// in braces and the URN form ("urn:uuid:" + hyphenated).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/byte_io.h"
#include "base/json_text.h"

namespace tessivo {

// The parser's complaint about a segment id text.
struct SegmentIdParseError {
  std::string message;
};

class SegmentId {
 public:
  using Bytes = std::array<uint8_t, 16>;

  explicit SegmentId(const Bytes& bytes) : bytes_(bytes) {}
  static SegmentId generate_random();
  static std::expected<SegmentId, SegmentIdParseError> from_uuid_string(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  std::string uuid_string() const;
  std::string short_uuid_string() const { return uuid_string().substr(0, 8); }
  std::string hyphenated() const;
  // Seg("1a2b3c4d"); also the display form.
  std::string debug_string() const;

  pw::json::Value to_json() const;
  // A JSON string in any accepted form; other values fail with "invalid type:
  // ..., expected tuple struct SegmentId".
  static std::expected<SegmentId, pw::json::Error> from_json(const pw::json::Value& value);

  friend auto operator<=>(const SegmentId&, const SegmentId&) = default;
  // Two words each, compared in place: searches match a segment's entries
  // by id, and the library's byte compare is a call.
  friend bool operator==(const SegmentId& a, const SegmentId& b) {
    const uint8_t* x = a.bytes_.data();
    const uint8_t* y = b.bytes_.data();
    return ((pw::load_le<uint64_t>(x) ^ pw::load_le<uint64_t>(y)) |
            (pw::load_le<uint64_t>(x + 8) ^ pw::load_le<uint64_t>(y + 8))) == 0;
  }

 private:
  Bytes bytes_;
};

struct SegmentIdHash {
  size_t operator()(const SegmentId& id) const;
};

}  // namespace tessivo
