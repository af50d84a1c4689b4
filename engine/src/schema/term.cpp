#include "tessivo/schema/term.h"

#include <cstring>

#include "base/byte_io.h"
#include "base/internal_fault.h"
#include "base/utf8.h"
#include "schema/messages.h"

namespace tessivo {
namespace {
constexpr uint64_t kTop = 1ULL << 63;
uint64_t f64_to_u64(double v) {
  uint64_t b;
  std::memcpy(&b, &v, 8);
  return (b & kTop) ? ~b : b ^ kTop;
}
double u64_to_f64(uint64_t u) {
  const uint64_t b = (u & kTop) ? u ^ kTop : ~u;
  double v;
  std::memcpy(&v, &b, 8);
  return v;
}
}  // namespace

void Term::append_be64(uint64_t v) {
  uint8_t b[8];
  pw::store_be<uint64_t>(b, v);
  value_.insert(value_.end(), b, b + 8);
}

Term Term::from_field_text(Field f, std::string_view text) {
  Term t(f, Type::Str);
  t.value_.insert(t.value_.end(), text.begin(), text.end());
  return t;
}
Term Term::from_field_u64(Field f, uint64_t v) {
  Term t(f, Type::U64);
  t.append_be64(v);
  return t;
}
Term Term::from_field_i64(Field f, int64_t v) {
  Term t(f, Type::I64);
  t.append_be64(static_cast<uint64_t>(v) ^ kTop);
  return t;
}
Term Term::from_field_f64(Field f, double v) {
  Term t(f, Type::F64);
  t.append_be64(f64_to_u64(v));
  return t;
}
Term Term::from_field_bool(Field f, bool v) {
  Term t(f, Type::Bool);
  t.append_be64(v ? 1 : 0);
  return t;
}
Term Term::from_field_date(Field f, DateTime v) {
  Term t(f, Type::Date);
  t.append_be64(static_cast<uint64_t>(v.into_timestamp_nanos()) ^ kTop);
  return t;
}
Term Term::from_field_date_for_search(Field f, DateTime v) {
  const int64_t n = v.into_timestamp_nanos();
  return from_field_date(f, DateTime::from_timestamp_nanos(n / 1'000'000'000 * 1'000'000'000));
}
Term Term::from_field_bytes(Field f, std::span<const uint8_t> v) {
  Term t(f, Type::Bytes);
  t.value_.insert(t.value_.end(), v.begin(), v.end());
  return t;
}
Term Term::from_facet(Field f, const Facet& v) {
  Term t(f, Type::Facet);
  const auto& e = v.encoded_str();
  t.value_.insert(t.value_.end(), e.begin(), e.end());
  return t;
}
Term Term::from_field_ip_addr(Field f, const Ipv6Addr& v) {
  Term t(f, Type::IpAddr);
  t.value_.insert(t.value_.end(), v.begin(), v.end());
  return t;
}

Term Term::wrap(std::span<const uint8_t> serialized) {
  PW_ASSERT(serialized.size() >= 4);
  Term t(Field{pw::load_be<uint32_t>(serialized.data())}, Type::Str);
  t.value_.assign(serialized.begin() + 4, serialized.end());
  return t;
}

Type Term::typ() const {
  auto t = value_.empty() ? std::nullopt : type_from_code(value_[0]);
  PW_ASSERT_MSG(t.has_value(), std::string(messages::kInvalidTypeCode));
  return *t;
}

std::vector<uint8_t> Term::serialized_term() const {
  std::vector<uint8_t> out(4);
  pw::store_be<uint32_t>(out.data(), field_.id);
  out.insert(out.end(), value_.begin(), value_.end());
  return out;
}

std::optional<std::string_view> Term::as_str() const {
  if (typ() != Type::Str) return std::nullopt;
  auto bytes = serialized_value_bytes();
  if (pw::validate_utf8(bytes)) return std::nullopt;
  return pw::as_chars(bytes);
}

std::optional<uint64_t> Term::fixed(Type t) const {
  if (typ() != t || value_.size() != 9) return std::nullopt;
  return pw::load_be<uint64_t>(value_.data() + 1);
}
std::optional<uint64_t> Term::as_u64() const { return fixed(Type::U64); }
std::optional<int64_t> Term::as_i64() const {
  auto v = fixed(Type::I64);
  if (!v) return std::nullopt;
  return static_cast<int64_t>(*v ^ kTop);
}
std::optional<double> Term::as_f64() const {
  auto v = fixed(Type::F64);
  if (!v) return std::nullopt;
  return u64_to_f64(*v);
}

}  // namespace tessivo
