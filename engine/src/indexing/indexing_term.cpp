/*
 * Builds the byte keys of terms during indexing: a 4-byte big-endian field id followed by the
 * value bytes. Signed numbers, floats and dates are first mapped to 64-bit patterns whose unsigned
 * big-endian order matches the numeric order, so sorting keys as bytes sorts the values. One
 * buffer serves many terms: the setters cut it back to the field id and append, so
 * clear_with_field has to write the id first.
 */
#include "tessivo/indexing/indexing_term.h"

#include <bit>

#include "base/byte_io.h"
#include "base/internal_fault.h"

namespace tessivo::indexing {

namespace {
constexpr uint64_t kSignBit = uint64_t{1} << 63;
constexpr int64_t kNanosPerSecond = 1'000'000'000;
}  // namespace

// Flipping the sign bit puts negatives below the rest: -1 becomes 0x7FFFFFFFFFFFFFFF and 0 becomes
// 0x8000000000000000.
uint64_t i64_term_bits(int64_t v) { return static_cast<uint64_t>(v) ^ kSignBit; }

uint64_t f64_term_bits(double v) {
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  // Negatives have every bit inverted, so that a larger magnitude sorts lower; other values only
  // gain the top bit, which lifts them above all negatives.
  return (bits & kSignBit) ? ~bits : bits | kSignBit;
}

uint64_t date_term_bits(DateTime v) {
  // Integer division cuts toward zero, as the search side does.
  return i64_term_bits(v.into_timestamp_nanos() / kNanosPerSecond * kNanosPerSecond);
}

IndexingTerm IndexingTerm::with_capacity(size_t capacity) {
  IndexingTerm t;
  t.bytes_.reserve(capacity + kFieldLen);
  t.bytes_.resize(kFieldLen, 0);
  return t;
}

void IndexingTerm::clear_with_field(Field field) {
  bytes_.resize(kFieldLen);
  pw::store_be<uint32_t>(bytes_.data(), field.id);
}

Field IndexingTerm::field() const { return Field{pw::load_be<uint32_t>(bytes_.data())}; }

void IndexingTerm::append_u32_be(uint32_t v) {
  uint8_t b[4];
  pw::store_be(b, v);
  append_bytes(std::span<const uint8_t>(b, 4));
}

namespace {
void append_u64_be(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t b[8];
  pw::store_be(b, v);
  out.insert(out.end(), b, b + 8);
}
}  // namespace

void IndexingTerm::set_u64(uint64_t v) {
  bytes_.resize(kFieldLen);
  append_u64_be(bytes_, v);
}
void IndexingTerm::set_i64(int64_t v) { set_u64(i64_term_bits(v)); }
void IndexingTerm::set_f64(double v) { set_u64(f64_term_bits(v)); }
void IndexingTerm::set_bool(bool v) { set_u64(v ? 1 : 0); }
void IndexingTerm::set_date(DateTime v) { set_u64(date_term_bits(v)); }

void IndexingTerm::set_ip_addr(const Ipv6Addr& v) {
  bytes_.resize(kFieldLen);
  append_bytes(v);
}

void IndexingTerm::set_bytes(std::span<const uint8_t> v) {
  bytes_.resize(kFieldLen);
  append_bytes(v);
}

void IndexingTerm::append_type_and_u64(Type type, uint64_t bits) {
  bytes_.push_back(static_cast<uint8_t>(type));
  append_u64_be(bytes_, bits);
}

void IndexingTerm::truncate_value_bytes(size_t n) {
  if (bytes_.size() > kFieldLen + n) bytes_.resize(kFieldLen + n);
}

// Here len counts the field id too, unlike the n of truncate_value_bytes, so the id can never be
// cut.
void IndexingTerm::truncate(size_t len) {
  PW_ASSERT(len >= kFieldLen);
  if (bytes_.size() > len) bytes_.resize(len);
}

}  // namespace tessivo::indexing
