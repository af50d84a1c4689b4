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
//   Json    the path (segments separated by 0x01), 0x00, then a nested type
//           code and its value bytes as above
//
// The serialized form with the field is the field id as a big-endian u32,
// then the value bytes. Terms order by field, then by value bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tessivo/common/datetime.h"
#include "tessivo/schema/facet.h"
#include "tessivo/schema/field_entry.h"
#include "tessivo/schema/schema.h"
#include "tessivo/schema/value.h"

namespace tessivo {

// A read-only view of serialized value bytes (type code, then the value),
// borrowed from a term or owning a shared copy. Borrowed views must not
// outlive the term or its next change.
class ValueBytes {
 public:
  static ValueBytes borrowed(std::span<const uint8_t> bytes) { return ValueBytes(bytes, nullptr); }
  static ValueBytes owned(std::vector<uint8_t> bytes);

  // Type code and value.
  std::span<const uint8_t> as_slice() const { return bytes_; }
  // The type of the code byte; no code byte, or one that is no type code,
  // is an internal fault ("The term has an invalid type code").
  Type typ() const;
  // The text of a Str value with valid UTF-8.
  std::optional<std::string_view> as_str() const;
  // The address of an IpAddr value with exactly 16 value bytes.
  std::optional<Ipv6Addr> as_ip_addr() const;
  // The number of a value of that type with exactly 8 value bytes.
  std::optional<uint64_t> as_u64() const;
  std::optional<int64_t> as_i64() const;
  std::optional<double> as_f64() const;
  std::optional<bool> as_bool() const;
  std::optional<DateTime> as_date() const;
  // The same for a fast-field type: uint64_t, int64_t, double or DateTime.
  template <typename T>
  std::optional<T> get_fast_type() const {
    if constexpr (std::is_same_v<T, uint64_t>) {
      return as_u64();
    } else if constexpr (std::is_same_v<T, int64_t>) {
      return as_i64();
    } else if constexpr (std::is_same_v<T, double>) {
      return as_f64();
    } else {
      static_assert(std::is_same_v<T, DateTime>, "not a fast-field type");
      return as_date();
    }
  }
  // For a Json value with a 0x00 in it: the path bytes up to and including
  // the first 0x00, and a view of the rest (the nested value).
  std::optional<std::pair<std::span<const uint8_t>, ValueBytes>> as_json() const;
  std::optional<ValueBytes> as_json_value_bytes() const;
  // The type of a Json value's nested value; nothing when the value is not
  // Json, has no 0x00, or ends right after it.
  std::optional<Type> json_path_type() const;
  // A copy of the value without type codes: for a Json value with a path
  // the bytes after the nested code (none when nothing follows the 0x00),
  // otherwise the bytes after the code.
  std::vector<uint8_t> value_bytes_payload() const;
  ValueBytes to_owned() const { return owned({bytes_.begin(), bytes_.end()}); }
  // Appends the value's diagnostic text; a value that does not decode under
  // its type (wrong length, invalid UTF-8) appends nothing.
  void debug_value_bytes(std::string& out) const;

 private:
  ValueBytes(std::span<const uint8_t> bytes, std::shared_ptr<const std::vector<uint8_t>> owner)
      : bytes_(bytes), owner_(std::move(owner)) {}
  std::optional<uint64_t> fixed(Type t) const;

  std::span<const uint8_t> bytes_;
  std::shared_ptr<const std::vector<uint8_t>> owner_;  // set when owned; bytes_ points into it
};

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
  // 'j', the path split at its unescaped dots with each segment written by
  // a JsonPathWriter (dots inside segments become 0x01 when `expand_dots`),
  // then 0x00. A value is appended with the append_type_and_* calls.
  static Term from_field_json_path(Field f, std::string_view json_path, bool expand_dots);
  // The type code alone.
  static Term with_type_and_field(Type t, Field f);
  // The type code, then `bytes`.
  static Term with_bytes_and_field_and_payload(Type t, Field f, std::span<const uint8_t> bytes);
  // Field 0 holding the placeholder code byte 0, with room for `capacity`
  // value bytes; give it a type with set_field_and_type or clear_with_type.
  static Term with_capacity(size_t capacity);
  // Reads a serialized form; requires at least 4 bytes (internal fault).
  static Term wrap(std::span<const uint8_t> serialized);

  // Requires a term holding nothing but its code byte (internal fault
  // otherwise); sets its field and code.
  void set_field_and_type(Field f, Type t);
  // Cuts the term to its code byte and sets that byte to `t`.
  void clear_with_type(Type t);
  // Replaces the value bytes, keeping the code.
  void set_bytes(std::span<const uint8_t> bytes);
  // Keeps at most `n` value bytes.
  void truncate_value_bytes(size_t n);
  // Appends a nested value after a JSON path: its type code, then its bytes
  // by the mapping above.
  void append_type_and_str(std::string_view text);
  void append_type_and_u64(uint64_t v);
  void append_type_and_i64(int64_t v);
  void append_type_and_f64(double v);
  void append_type_and_bool(bool v);
  void append_type_and_date(DateTime v);

  Field field() const { return field_; }
  // The type of the code byte; a byte that is no type code is an internal
  // fault ("The term has an invalid type code").
  Type typ() const { return value().typ(); }
  // Type code and value, borrowed.
  ValueBytes value() const { return ValueBytes::borrowed(value_); }
  // The bytes after the code: the key in the field's term dictionary.
  std::span<const uint8_t> serialized_value_bytes() const { return std::span(value_).subspan(1); }
  std::vector<uint8_t> serialized_term() const;
  // For a Json term: the bytes between the code and the first 0x00 as text
  // (0x01 separators kept); nothing for other types or without a 0x00.
  std::optional<std::string> get_json_path() const;
  // The field's name in the schema, then for a Json term with a path "."
  // and get_json_path(). Requires the field to be in the schema.
  std::string get_full_path(const Schema& schema) const;
  // Term(field=0, type=Str, "abc").
  std::string debug_string() const;

  // Shorthands of value().as_*.
  std::optional<std::string_view> as_str() const { return value().as_str(); }
  std::optional<uint64_t> as_u64() const { return value().as_u64(); }
  std::optional<int64_t> as_i64() const { return value().as_i64(); }
  std::optional<double> as_f64() const { return value().as_f64(); }

  friend auto operator<=>(const Term&, const Term&) = default;

 private:
  Term(Field f, Type t) : field_(f), value_{static_cast<uint8_t>(t)} {}
  void append_be64(uint64_t v);

  Field field_;
  std::vector<uint8_t> value_;  // type code, then the value bytes
};

}  // namespace tessivo
