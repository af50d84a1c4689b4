/*
 * Generates, parses, prints and hashes 16-byte segment ids. The accepted UUID spellings are all
 * brought down to read_digits, and printing starts from uuid_string, whose 32 digits also form the
 * base of segment file names. JSON gets the hyphenated form, but from_json reads any spelling that
 * from_uuid_string accepts.
 */
#include "tessivo/index/segment_id.h"

#include <uuid/uuid.h>

#include <cstring>

#include <fmt/format.h>

#include "tessivo/schema/json_writer.h"

namespace tessivo {

namespace {

constexpr char kHex[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // No digit has a negative value, so read_digits can test the sign to find a bad character.
  return -1;
}

// Reads 32 hex digits, skipping hyphens at the standard places when
// `hyphenated`.
std::expected<SegmentId::Bytes, std::string> read_digits(std::string_view text, bool hyphenated) {
  // There are no bounds checks below: the caller must pass exactly 32 characters, or 36 when
  // hyphenated.
  SegmentId::Bytes bytes{};
  size_t pos = 0;
  for (size_t i = 0; i < 16; ++i) {
    // The index counts bytes, not characters. Hyphens stand before bytes 4, 6, 8 and 10, which are
    // text positions 8, 13, 18 and 23.
    if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (text[pos] != '-')
        return std::unexpected(fmt::format("expected a hyphen at position {}", pos));
      ++pos;
    }
    int hi = hex_value(text[pos]);
    int lo = hex_value(text[pos + 1]);
    if (hi < 0 || lo < 0)
      return std::unexpected(
          fmt::format("invalid hexadecimal digit at position {}", hi < 0 ? pos : pos + 1));
    // The first digit is the high half: "a7" gives 10 << 4 | 7, which is 167.
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return bytes;
}

}  // namespace

SegmentId SegmentId::generate_random() {
  uuid_t raw;
  uuid_generate_random(raw);
  Bytes bytes;
  std::memcpy(bytes.data(), raw, bytes.size());
  return SegmentId(bytes);
}

std::expected<SegmentId, SegmentIdParseError> SegmentId::from_uuid_string(std::string_view text) {
  // Needs some initial value; each branch that does not return replaces it.
  std::expected<Bytes, std::string> bytes = std::unexpected(std::string());
  if (text.size() == 32) {
    bytes = read_digits(text, false);
  } else if (text.size() == 36) {
    bytes = read_digits(text, true);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    // Dropping the two braces leaves the 36 characters that read_digits expects, as does dropping
    // the 9-character URN prefix below. Positions in its errors count from there, not from the
    // start of the full text.
    bytes = read_digits(text.substr(1, 36), true);
  } else if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") {
    bytes = read_digits(text.substr(9), true);
  } else {
    return std::unexpected(SegmentIdParseError{fmt::format(
        "invalid segment id length {}: expected 32 hex digits, a hyphenated UUID (36), one in "
        "braces (38) or a URN (45)",
        text.size())});
  }
  if (!bytes) return std::unexpected(SegmentIdParseError{"invalid segment id: " + bytes.error()});
  return SegmentId(*bytes);
}

std::string SegmentId::uuid_string() const {
  std::string out;
  out.reserve(32);
  for (uint8_t b : bytes_) {
    // Both halves are written even when zero, so byte 15 becomes "0f" and the result is always 32
    // lowercase digits.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string SegmentId::hyphenated() const {
  std::string digits = uuid_string();
  // Groups of 8, 4, 4, 4 and 12 digits, matching the hyphen places in read_digits.
  return fmt::format("{}-{}-{}-{}-{}", digits.substr(0, 8), digits.substr(8, 4),
                     digits.substr(12, 4), digits.substr(16, 4), digits.substr(20));
}

std::string SegmentId::debug_string() const {
  return fmt::format("Seg(\"{}\")", short_uuid_string());
}

pw::json::Value SegmentId::to_json() const { return jsonw::string(hyphenated()); }

std::expected<SegmentId, pw::json::Error> SegmentId::from_json(const pw::json::Value& value) {
  if (value.kind != pw::json::Value::Kind::String)
    return std::unexpected(pw::json::invalid_type(value, "tuple struct SegmentId"));
  auto id = from_uuid_string(value.string);
  // Line and column are taken from the JSON value, so the error points at the id's place in the
  // parsed text.
  if (!id)
    return std::unexpected(
        pw::json::Error{pw::json::Category::Data, id.error().message, value.line, value.column});
  return *id;
}

// Multiplying one half first keeps ids with two equal halves from all hashing to 0, as a plain xor
// would make them. The halves are loaded in the machine's byte order, so the hash is not portable
// and must not be stored.
size_t SegmentIdHash::operator()(const SegmentId& id) const {
  uint64_t a;
  uint64_t b;
  std::memcpy(&a, id.bytes().data(), 8);
  std::memcpy(&b, id.bytes().data() + 8, 8);
  return static_cast<size_t>(a ^ (b * 0x9e3779b97f4a7c15ULL));
}

}  // namespace tessivo
