// A term: a field and a typed value in one byte string whose byte order is
// the value order. The value bytes are one type-code byte (`Type`) and the
// value, multi-byte numbers big-endian:
//
//   type    value bytes after the code
//   Str     the UTF-8 bytes
//   U64     8 bytes
//   I64     8 bytes, the value XOR 2^63
//   F64     8 bytes: the bits with the top bit flipped when the sign is clear,
//           all bits inverted when it is set
//   Bool    8 bytes, 1 or 0
//   Date    8 bytes, the nanoseconds XOR 2^63
//   Facet   the encoded facet
//   Bytes   the bytes
//   IpAddr  the 16 octets
//
// The serialized form with the field is the field id as a big-endian u32,
// then the value bytes. Terms order by field, then by value bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tessivo/common/datetime.h"
#include "tessivo/schema/facet.h"
#include "tessivo/schema/field_entry.h"
#include "tessivo/schema/value.h"

namespace tessivo {

class Term {
 public:
  static Term from_field_text(Field f, std::string_view text);
  static Term from_field_u64(Field f, uint64_t v);
  static Term from_field_i64(Field f, int64_t v);
  static Term from_field_f64(Field f, double v);
  static Term from_field_bool(Field f, bool v);
  static Term from_field_date(Field f, DateTime v);
  // The date truncated toward zero to a whole second.
  static Term from_field_date_for_search(Field f, DateTime v);
  static Term from_field_bytes(Field f, std::span<const uint8_t> v);
  static Term from_facet(Field f, const Facet& v);
  static Term from_field_ip_addr(Field f, const Ipv6Addr& v);
  // Reads a serialized form; requires at least 4 bytes (internal fault).
  static Term wrap(std::span<const uint8_t> serialized);

  Field field() const { return field_; }
  // The type of the code byte; a byte that is no type code is an internal
  // fault ("The term has an invalid type code").
  Type typ() const;
  // The bytes after the code: the key in the field's term dictionary.
  std::span<const uint8_t> serialized_value_bytes() const { return std::span(value_).subspan(1); }
  std::vector<uint8_t> serialized_term() const;
  // The text of a Str term with valid UTF-8.
  std::optional<std::string_view> as_str() const;
  // The number of a U64/I64/F64/Date term with exactly 8 value bytes.
  std::optional<uint64_t> as_u64() const;
  std::optional<int64_t> as_i64() const;
  std::optional<double> as_f64() const;

  friend auto operator<=>(const Term&, const Term&) = default;

 private:
  Term(Field f, Type t) : field_(f), value_{static_cast<uint8_t>(t)} {}
  void append_be64(uint64_t v);
  std::optional<uint64_t> fixed(Type t) const;

  Field field_;
  std::vector<uint8_t> value_;  // type code, then the value bytes
};

}  // namespace tessivo
