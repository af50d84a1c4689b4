/*
 * Encodes typed field values into byte strings whose byte order follows value order, and decodes
 * them again. A Term holds a field id plus a buffer of one type code and a payload; the id joins
 * the bytes only in serialized_term, and wrap takes it off again. ValueBytes reads that same
 * buffer layout, so each from_field_* encoding has to stay the mirror image of its as_* decoder.
 * Json nests the layout: after the outer type code come a path, a 0x00 and then a second type code
 * with its own payload.
 */
#include "tessivo/schema/term.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/byte_io.h"
#include "base/internal_fault.h"
#include "base/utf8.h"
#include "schema/messages.h"
#include "tessivo/common/json_path_writer.h"
#include "tessivo/schema/json_writer.h"

namespace tessivo {
namespace {

// The sign bit of a 64-bit integer. Flipping it makes signed values sort as unsigned ones: -1
// becomes 0x7FFFFFFFFFFFFFFF and 0 becomes 0x8000000000000000. The same XOR undoes it on reading.
constexpr uint64_t kTop = 1ULL << 63;
// Ends the path inside a Json value. as_json stops at the first such byte, so a path must not
// contain one itself.
constexpr uint8_t kJsonEndOfPath = 0x00;

// Maps doubles to integers that sort in numeric order. Non-negative values only get the top bit
// set, so 1.0 (0x3FF0000000000000) becomes 0xBFF0000000000000. Negative ones have every bit
// inverted, because a larger magnitude must sort lower: -1.0 becomes 0x400FFFFFFFFFFFFF. 0.0 and
// -0.0 get different, adjacent codes.
uint64_t f64_to_u64(double v) {
  uint64_t b;
  std::memcpy(&b, &v, 8);
  return (b & kTop) ? ~b : b ^ kTop;
}

// Exact inverse of f64_to_u64. The test is reversed because a set top bit in the encoded form
// marks a non-negative number.
double u64_to_f64(uint64_t u) {
  const uint64_t b = (u & kTop) ? u ^ kTop : ~u;
  double v;
  std::memcpy(&v, &b, 8);
  return v;
}

// Big-endian order makes a bytewise comparison of payloads agree with the numeric comparison.
void append_be64(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t b[8];
  pw::store_be<uint64_t>(b, v);
  out.insert(out.end(), b, b + 8);
}

}  // namespace

// ---- ValueBytes ----

ValueBytes ValueBytes::owned(std::vector<uint8_t> bytes) {
  auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  // The view must be taken before owner is moved from. It stays valid afterwards, since the vector
  // lives on the heap and only the pointer to it moves.
  const std::span<const uint8_t> view(*owner);
  return ValueBytes(view, std::move(owner));
}

// Asserts on an empty buffer or an unknown code, so callers that may hold an empty nested value
// test for that first.
Type ValueBytes::typ() const {
  auto t = bytes_.empty() ? std::nullopt : type_from_code(bytes_[0]);
  PW_ASSERT_MSG(t.has_value(), std::string(messages::kInvalidTypeCode));
  return *t;
}

std::optional<std::string_view> ValueBytes::as_str() const {
  if (typ() != Type::Str) return std::nullopt;
  const auto text = bytes_.subspan(1);
  // A set result from validate_utf8 means malformed text, which is reported as no string.
  if (pw::validate_utf8(text)) return std::nullopt;
  return pw::as_chars(text);
}

std::optional<Ipv6Addr> ValueBytes::as_ip_addr() const {
  // One type code plus the 16 address bytes.
  if (typ() != Type::IpAddr || bytes_.size() != 17) return std::nullopt;
  Ipv6Addr ip;
  std::copy(bytes_.begin() + 1, bytes_.end(), ip.begin());
  return ip;
}

// Shared reader for the types with an eight-byte payload. A different type or a length other than
// 1 + 8 gives nullopt; undoing the sign or float mapping is left to the caller.
std::optional<uint64_t> ValueBytes::fixed(Type t) const {
  if (typ() != t || bytes_.size() != 9) return std::nullopt;
  return pw::load_be<uint64_t>(bytes_.data() + 1);
}

std::optional<uint64_t> ValueBytes::as_u64() const { return fixed(Type::U64); }

std::optional<int64_t> ValueBytes::as_i64() const {
  auto v = fixed(Type::I64);
  if (!v) return std::nullopt;
  return static_cast<int64_t>(*v ^ kTop);
}

std::optional<double> ValueBytes::as_f64() const {
  auto v = fixed(Type::F64);
  if (!v) return std::nullopt;
  return u64_to_f64(*v);
}

std::optional<bool> ValueBytes::as_bool() const {
  auto v = fixed(Type::Bool);
  if (!v) return std::nullopt;
  return *v != 0;
}

std::optional<DateTime> ValueBytes::as_date() const {
  auto v = fixed(Type::Date);
  if (!v) return std::nullopt;
  return DateTime::from_timestamp_nanos(static_cast<int64_t>(*v ^ kTop));
}

// Splits a Json value into its path, terminator included, and the nested value. With the path "a"
// and a u64, path_len is 2 and the nested part is 9 bytes. The nested value shares owner_, so it
// keeps owned storage alive. It may be empty when only a path was written.
std::optional<std::pair<std::span<const uint8_t>, ValueBytes>> ValueBytes::as_json() const {
  if (typ() != Type::Json) return std::nullopt;
  const auto rest = bytes_.subspan(1);
  // Only the first 0x00 counts; zero bytes in the nested value, such as the high bytes of a small
  // u64, come later and do no harm.
  const auto end = std::find(rest.begin(), rest.end(), kJsonEndOfPath);
  if (end == rest.end()) return std::nullopt;
  const size_t path_len = static_cast<size_t>(end - rest.begin()) + 1;
  return std::pair(rest.first(path_len), ValueBytes(rest.subspan(path_len), owner_));
}

std::optional<ValueBytes> ValueBytes::as_json_value_bytes() const {
  auto json = as_json();
  if (!json) return std::nullopt;
  return std::move(json->second);
}

std::optional<Type> ValueBytes::json_path_type() const {
  auto nested = as_json_value_bytes();
  // The emptiness test has to precede typ(), which would assert on a path without a value.
  if (!nested || nested->bytes_.empty()) return std::nullopt;
  return nested->typ();
}

// Returns the bare payload without type codes. For Json the path is dropped too, and a path
// without a value gives an empty vector.
std::vector<uint8_t> ValueBytes::value_bytes_payload() const {
  if (auto nested = as_json_value_bytes()) {
    if (nested->bytes_.empty()) return {};
    return {nested->bytes_.begin() + 1, nested->bytes_.end()};
  }
  return {bytes_.begin() + 1, bytes_.end()};
}

// Appends a readable form to out. A payload that does not decode for its type adds nothing, and
// Json calls this method again for its nested value.
void ValueBytes::debug_value_bytes(std::string& out) const {
  switch (typ()) {
    case Type::Str:
      if (auto s = as_str()) out += pw::json::debug_quote(*s);
      return;
    case Type::U64:
      if (auto v = as_u64()) out += fmt::format("{}", *v);
      return;
    case Type::I64:
      if (auto v = as_i64()) out += fmt::format("{}", *v);
      return;
    case Type::F64:
      if (auto v = as_f64()) out += jsonw::float_text(*v);
      return;
    case Type::Bool:
      if (auto v = as_bool()) out += *v ? "true" : "false";
      return;
    case Type::Date:
      if (auto v = as_date()) out += v->debug_string();
      return;
    case Type::Facet: {
      const auto encoded = bytes_.subspan(1);
      if (!pw::validate_utf8(encoded))
        out += fmt::format(
            "Facet({})", Facet::from_encoded(std::string(pw::as_chars(encoded))).to_path_string());
      return;
    }
    case Type::Bytes: {
      out += '[';
      for (size_t i = 1; i < bytes_.size(); ++i) {
        if (i > 1) out += ", ";
        out += fmt::format("{}", bytes_[i]);
      }
      out += ']';
      return;
    }
    case Type::IpAddr:
      if (auto ip = as_ip_addr()) {
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, ip->data(), text, sizeof text);
        out += text;
      }
      return;
    case Type::Json: {
      auto json = as_json();
      if (!json) return;
      out += "path=";
      const auto path = json->first.first(json->first.size() - 1);  // without the 0x00
      for (uint8_t b : pw::utf8_lossy(path)) out += b == kJsonPathSegmentSep ? '.' : char(b);
      out += ", ";
      if (json->second.bytes_.empty()) return;  // a path without a value
      out += fmt::format("type={}, ", type_name(json->second.typ()));
      json->second.debug_value_bytes(out);
      return;
    }
  }
}

// ---- Term ----

void Term::append_be64(uint64_t v) { tessivo::append_be64(value_, v); }

// The text is stored without a UTF-8 check; as_str does that when reading.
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
  // A bool also fills eight bytes, as fixed() requires.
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
  // Integer division drops the part below a second: 2'999'999'999 ns becomes 2'000'000'000.
  return from_field_date(f, DateTime::from_timestamp_nanos(n / 1'000'000'000 * 1'000'000'000));
}
Term Term::from_field_bytes(Field f, std::span<const uint8_t> v) {
  return with_bytes_and_field_and_payload(Type::Bytes, f, v);
}
Term Term::from_facet(Field f, const Facet& v) {
  const auto& e = v.encoded_str();
  return with_bytes_and_field_and_payload(Type::Facet, f, pw::as_bytes(e));
}
Term Term::from_field_ip_addr(Field f, const Ipv6Addr& v) {
  return with_bytes_and_field_and_payload(Type::IpAddr, f, v);
}

// Builds a term that ends right after the path terminator. The value is still missing and is added
// with one of the append_type_and_* methods.
Term Term::from_field_json_path(Field f, std::string_view json_path, bool expand_dots) {
  JsonPathWriter writer;
  writer.set_expand_dots(expand_dots);
  for (const std::string& segment : split_json_path(json_path)) writer.push(segment);
  Term t(f, Type::Json);
  const std::string& path = writer.as_str();
  t.value_.insert(t.value_.end(), path.begin(), path.end());
  t.value_.push_back(kJsonEndOfPath);
  return t;
}

Term Term::with_type_and_field(Type t, Field f) {
  Term term(f, t);
  // Room for the type code and an eight-byte payload; the size stays at 1 until something is
  // appended.
  term.value_.reserve(9);
  return term;
}

Term Term::with_bytes_and_field_and_payload(Type t, Field f, std::span<const uint8_t> bytes) {
  Term term(f, t);
  term.value_.insert(term.value_.end(), bytes.begin(), bytes.end());
  return term;
}

Term Term::with_capacity(size_t capacity) {
  Term term(Field{0}, Type::Str);
  term.value_[0] = 0;  // no type yet
  // The capacity counts payload bytes, hence the extra one for the type code.
  term.value_.reserve(1 + capacity);
  return term;
}

// Inverse of serialized_term. Type::Str is only a placeholder, since assign replaces the whole
// buffer, type code included. Input of exactly four bytes leaves the value without a type code.
Term Term::wrap(std::span<const uint8_t> serialized) {
  PW_ASSERT(serialized.size() >= 4);
  Term t(Field{pw::load_be<uint32_t>(serialized.data())}, Type::Str);
  t.value_.assign(serialized.begin() + 4, serialized.end());
  return t;
}

void Term::set_field_and_type(Field f, Type t) {
  // A payload must not be dropped unnoticed, so a used term has to go through clear_with_type
  // first.
  PW_ASSERT(value_.size() <= 1);
  field_ = f;
  value_.assign(1, static_cast<uint8_t>(t));
}

// Keeps the field and the allocated capacity, which lets one term be refilled many times.
void Term::clear_with_type(Type t) { value_.assign(1, static_cast<uint8_t>(t)); }

void Term::set_bytes(std::span<const uint8_t> bytes) {
  value_.resize(1);
  value_.insert(value_.end(), bytes.begin(), bytes.end());
}

// n counts bytes after the type code; in a Json term these include the path and its terminator.
// The min keeps resize from growing the buffer: with 9 bytes held and n = 20 nothing changes.
void Term::truncate_value_bytes(size_t n) { value_.resize(std::min(value_.size(), 1 + n)); }

// This and the methods below write the nested value behind a Json path. They append without
// clearing, so an earlier nested value has to be cut off with truncate_value_bytes before the next
// one.
void Term::append_type_and_str(std::string_view text) {
  value_.push_back(static_cast<uint8_t>(Type::Str));
  value_.insert(value_.end(), text.begin(), text.end());
}
void Term::append_type_and_u64(uint64_t v) {
  value_.push_back(static_cast<uint8_t>(Type::U64));
  append_be64(v);
}
void Term::append_type_and_i64(int64_t v) {
  value_.push_back(static_cast<uint8_t>(Type::I64));
  append_be64(static_cast<uint64_t>(v) ^ kTop);
}
void Term::append_type_and_f64(double v) {
  value_.push_back(static_cast<uint8_t>(Type::F64));
  append_be64(f64_to_u64(v));
}
void Term::append_type_and_bool(bool v) {
  value_.push_back(static_cast<uint8_t>(Type::Bool));
  append_be64(v ? 1 : 0);
}
void Term::append_type_and_date(DateTime v) {
  value_.push_back(static_cast<uint8_t>(Type::Date));
  append_be64(static_cast<uint64_t>(v.into_timestamp_nanos()) ^ kTop);
}

// Puts the big-endian field id first, so serialized terms sort by field, then type code, then
// payload.
std::vector<uint8_t> Term::serialized_term() const {
  std::vector<uint8_t> out(4);
  pw::store_be<uint32_t>(out.data(), field_.id);
  out.insert(out.end(), value_.begin(), value_.end());
  return out;
}

std::optional<std::string> Term::get_json_path() const {
  auto json = value().as_json();
  if (!json) return std::nullopt;
  // Drops the trailing 0x00. Segment separators stay as stored, whereas debug_value_bytes shows
  // them as dots.
  return pw::utf8_lossy(json->first.first(json->first.size() - 1));
}

std::string Term::get_full_path(const Schema& schema) const {
  std::string path = schema.field_name(field_);
  if (auto json = get_json_path()) {
    path += '.';
    path += *json;
  }
  return path;
}

std::string Term::debug_string() const {
  std::string out = fmt::format("Term(field={}, type={}, ", field_.id, type_name(typ()));
  value().debug_value_bytes(out);
  out += ')';
  return out;
}

}  // namespace tessivo
