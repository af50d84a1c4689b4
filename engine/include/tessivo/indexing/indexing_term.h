// The scratch key the segment writer builds every term in before handing it
// to a postings writer: the field id as 4 bytes big-endian, then the value
// bytes (for JSON fields first a 4-byte big-endian path id and a type code).
// Plain fields carry no type code: the field's postings writer knows its
// type. One buffer is reused for every term of a segment.
//
//   value          bytes after the field id
//   u64            8 bytes big-endian
//   i64            8 bytes big-endian of v XOR 2^63
//   f64            8 bytes big-endian of the order-preserving bits (negative:
//                  all bits inverted; otherwise the sign bit set)
//   bool           8 bytes big-endian of 1 or 0
//   date           as i64, of the nanoseconds cut toward zero to whole seconds
//   IP address     the 16 bytes of the IPv6 form
//   bytes, text    unchanged
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tessivo/common/datetime.h"
#include "tessivo/schema/field_entry.h"
#include "tessivo/schema/value.h"

namespace tessivo::indexing {

// The order-preserving 64-bit forms of numbers used inside terms.
uint64_t i64_term_bits(int64_t v);
uint64_t f64_term_bits(double v);
// Nanoseconds cut toward zero to whole seconds, in the i64 form.
uint64_t date_term_bits(DateTime v);

class IndexingTerm {
 public:
  // Holds the field bytes of field 0; room for capacity value bytes.
  static IndexingTerm with_capacity(size_t capacity);

  // Keeps only the field bytes, now those of field.
  void clear_with_field(Field field);
  // True when the buffer holds only the field bytes.
  bool is_empty() const { return bytes_.size() == kFieldLen; }
  Field field() const;

  // Each cuts back to the field bytes, then appends the value's encoding.
  void set_u64(uint64_t v);
  void set_i64(int64_t v);
  void set_f64(double v);
  void set_bool(bool v);
  void set_date(DateTime v);
  void set_ip_addr(const Ipv6Addr& v);
  void set_bytes(std::span<const uint8_t> v);

  // Appends a type code and the 8-byte form of a fast value (JSON leaves).
  void append_type_and_u64(Type type, uint64_t bits);
  void append_bytes(std::span<const uint8_t> v) { bytes_.insert(bytes_.end(), v.begin(), v.end()); }
  void append_bytes(std::string_view v) {
    append_bytes({reinterpret_cast<const uint8_t*>(v.data()), v.size()});
  }
  void append_u32_be(uint32_t v);
  // Keeps the field bytes and at most n value bytes.
  void truncate_value_bytes(size_t n);
  // Keeps the first len bytes of the whole key. Requires len >= 4.
  void truncate(size_t len);

  // The whole key (field bytes included) and its length.
  std::span<const uint8_t> key() const { return bytes_; }
  size_t len() const { return bytes_.size(); }
  std::span<const uint8_t> value_bytes() const {
    return std::span<const uint8_t>(bytes_).subspan(kFieldLen);
  }

  static constexpr size_t kFieldLen = 4;

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace tessivo::indexing
