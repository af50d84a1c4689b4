/*
 * Packs a document's field values into one byte vector, node_data_, and reads them back. The typed
 * add methods build a leaf or an OwnedValue, and add_value_leaf appends a leaf's bytes and returns
 * a ValueAddr: a type plus a 32-bit number that is an offset or, for small types, the value
 * itself. Reading reverses this: an entry of field_values_ gives type and address, CompactDocValue
 * joins them to a document pointer, and leaf() decodes the bytes. No layout information is stored
 * beyond the type, so add_value_leaf and leaf() must change together.
 */
#include "tessivo/schema/compact_doc.h"

#include <algorithm>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "base/byte_io.h"
#include "base/internal_fault.h"
#include "schema/messages.h"
#include "tessivo/schema/json_writer.h"
#include "tessivo/schema/value_json.h"

namespace tessivo {

namespace compact_detail {

// Reads 7-bit groups, lowest first, where a set high bit marks the last byte rather than a
// continuation. For example 0x2C 0x82 gives 44 + (2 << 7) = 300. Returns false if the input ends,
// or five bytes pass, before a marked byte; `pos` has moved by then, but `out` is untouched.
bool read_vint(std::span<const uint8_t> body, size_t& pos, uint32_t& out) {
  uint64_t v = 0;
  for (int shift = 0; pos < body.size() && shift < 35; shift += 7) {
    const uint8_t b = body[pos++];
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b & 0x80) {
      out = static_cast<uint32_t>(v);
      return true;
    }
  }
  return false;
}

// The length-prefixed bytes at `address`. The node data is written only by
// this document, so a node running past the end is a broken invariant.
std::span<const uint8_t> node_body(const std::vector<uint8_t>& data, uint32_t address) {
  // The result is a view into `data`, so it dangles once the vector reallocates.
  std::span<const uint8_t> all(data);
  PW_ASSERT(address <= all.size());
  size_t pos = address;
  uint32_t len = 0;
  PW_ASSERT(read_vint(all, pos, len));
  // `pos` cannot exceed the size here, so the subtraction does not wrap, whereas `pos + len` could
  // on a 32-bit size_t.
  PW_ASSERT(len <= all.size() - pos);
  return all.subspan(pos, len);
}

}  // namespace compact_detail

std::string ValueAddr::debug_string() const {
  // Indexed by the numeric value of the type, so the order must match CompactValueType. For Null
  // and Bool the printed number is not an offset: true shows as "Bool at 1".
  static constexpr const char* kNames[] = {"Null",      "Str",    "U64",   "I64",    "F64",
                                           "Date",      "Facet",  "Bytes", "IpAddr", "Bool",
                                           "PreTokStr", "Object", "Array"};
  return fmt::format("{} at {}", kNames[static_cast<size_t>(type)], address);
}

void CompactDoc::check_field(Field field) {
  PW_ASSERT_MSG(field.id <= 0xFFFF, std::string(messages::kU16FieldIds));
}

// The offset at which the next node will start. It asserts that the buffer size still fits the
// 32-bit address of a ValueAddr.
uint32_t CompactDoc::position() const {
  PW_ASSERT_MSG(node_data_.size() <= 0xFFFFFFFFu, std::string(messages::kDocTooLarge));
  return static_cast<uint32_t>(node_data_.size());
}

uint32_t CompactDoc::write_bytes(std::span<const uint8_t> bytes) {
  PW_ASSERT_MSG(bytes.size() <= 0xFFFFFFFFu, std::string(messages::kDocTooLarge));
  // Taken before the length prefix is written, because node_body expects the address to point at
  // that prefix and not at the first content byte.
  const uint32_t at = position();
  vint_serialize_into_vec(bytes.size(), node_data_);
  node_data_.insert(node_data_.end(), bytes.begin(), bytes.end());
  position();  // the end must still be addressable
  return at;
}

// Appends one leaf and returns where it went. Fixed-width numbers take 8 little-endian bytes
// without a prefix, since the type alone tells the reader their size; strings, facets and bytes go
// through write_bytes.
ValueAddr CompactDoc::add_value_leaf(const ReferenceValueLeaf& l) {
  auto fixed = [&](CompactValueType t, uint64_t bits) {
    const uint32_t at = position();
    uint8_t b[8];
    pw::store_le<uint64_t>(b, bits);
    node_data_.insert(node_data_.end(), b, b + 8);
    return ValueAddr{t, at};
  };
  switch (l.kind) {
    case LeafKind::Null:
      return {CompactValueType::Null, 0};
    case LeafKind::Bool:
      // Like Null, a bool uses no buffer space: the address field holds 1 or 0, and leaf() tests
      // it against zero.
      return {CompactValueType::Bool, l.boolean ? 1u : 0u};
    case LeafKind::U64:
      return fixed(CompactValueType::U64, l.u64);
    case LeafKind::I64:
      return fixed(CompactValueType::I64, static_cast<uint64_t>(l.i64));
    case LeafKind::Date:
      return fixed(CompactValueType::Date, static_cast<uint64_t>(l.i64));
    case LeafKind::F64: {
      uint64_t bits;
      // Copies the bit pattern instead of converting the number, so negative zero and NaN payloads
      // survive the round trip.
      std::memcpy(&bits, &l.f64, 8);
      return fixed(CompactValueType::F64, bits);
    }
    case LeafKind::Str:
      return {CompactValueType::Str, write_bytes(pw::as_bytes(l.text))};
    case LeafKind::Facet:
      return {CompactValueType::Facet, write_bytes(pw::as_bytes(l.text))};
    case LeafKind::Bytes:
      return {CompactValueType::Bytes, write_bytes(l.bytes)};
    case LeafKind::IpAddr: {
      const uint32_t at = position();
      // The 16 bytes are stored in reverse, so l.ip[15] lands at `at` and l.ip[0] at `at + 15`.
      // leaf() undoes this with the index 15 - i.
      for (int i = 15; i >= 0; --i) node_data_.push_back(l.ip[static_cast<size_t>(i)]);
      return {CompactValueType::IpAddr, at};
    }
    case LeafKind::PreTokStr: {
      // No length prefix is added here; leaf() hands the deserializer everything from this address
      // on. A null pointer is written as an empty PreTokenizedString.
      const uint32_t at = position();
      (l.pre_tok ? *l.pre_tok : PreTokenizedString{}).serialize(node_data_);
      position();
      return {CompactValueType::PreTokStr, at};
    }
  }
  return {};
}

namespace {
ReferenceValueLeaf text_leaf(LeafKind kind, std::string_view text) {
  ReferenceValueLeaf l;
  l.kind = kind;
  l.text = text;
  return l;
}
}  // namespace

// Text, facets and bytes go straight to a leaf, which avoids building an OwnedValue first. This
// path does its own field id check before anything is appended.
void CompactDoc::add_text(Field f, std::string_view text) {
  check_field(f);
  push(f, add_value_leaf(text_leaf(LeafKind::Str, text)));
}
void CompactDoc::add_u64(Field f, uint64_t v) { add_field_value(f, OwnedValue::u64(v)); }
void CompactDoc::add_i64(Field f, int64_t v) { add_field_value(f, OwnedValue::i64(v)); }
void CompactDoc::add_f64(Field f, double v) { add_field_value(f, OwnedValue::f64(v)); }
void CompactDoc::add_bool(Field f, bool v) { add_field_value(f, OwnedValue::boolean(v)); }
void CompactDoc::add_date(Field f, DateTime v) { add_field_value(f, OwnedValue::date(v)); }
void CompactDoc::add_facet(Field f, const Facet& v) {
  check_field(f);
  push(f, add_value_leaf(text_leaf(LeafKind::Facet, v.encoded_str())));
}
void CompactDoc::add_bytes(Field f, std::span<const uint8_t> v) {
  check_field(f);
  ReferenceValueLeaf l;
  l.kind = LeafKind::Bytes;
  l.bytes = v;
  push(f, add_value_leaf(l));
}
void CompactDoc::add_ip_addr(Field f, const Ipv6Addr& v) {
  add_field_value(f, OwnedValue::ip_addr(v));
}
void CompactDoc::add_pre_tokenized_text(Field f, PreTokenizedString v) {
  add_field_value(f, OwnedValue::pre_tok(std::move(v)));
}
void CompactDoc::add_object(Field f, const std::map<std::string, OwnedValue>& members) {
  OwnedValue::Object object;
  // The map is const, so the members are copied, and they arrive in ascending key order.
  for (const auto& [k, v] : members) object.emplace_back(k, v);
  add_field_value(f, OwnedValue::object(std::move(object)));
}

// Scans in insertion order, so the earliest value added for the field wins. The returned value
// points at this document and must not outlive it.
std::optional<CompactDocValue> CompactDoc::get_first(Field field) const {
  for (const auto& fv : field_values_)
    if (fv.field_id == field.id) return CompactDocValue(this, {fv.type, fv.address});
  return std::nullopt;
}

std::vector<std::pair<Field, CompactDocValue>> CompactDoc::field_values() const {
  std::vector<std::pair<Field, CompactDocValue>> out;
  out.reserve(field_values_.size());
  for (const auto& fv : field_values_)
    out.emplace_back(Field{fv.field_id}, CompactDocValue(this, {fv.type, fv.address}));
  return out;
}

// Groups the values by ascending field. Values added as (2, a), (1, b), (2, c) come back as 1:
// [b], 2: [a, c].
std::vector<std::pair<Field, std::vector<CompactDocValue>>> CompactDoc::get_sorted_field_values()
    const {
  auto pairs = field_values();
  // The sort must be stable to keep the insertion order of values within one field.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<Field, std::vector<CompactDocValue>>> out;
  for (const auto& [field, value] : pairs) {
    // Equal fields are adjacent after the sort, so comparing with the last group is enough to
    // detect a new one.
    if (out.empty() || out.back().first != field)
      out.emplace_back(field, std::vector<CompactDocValue>{});
    out.back().second.push_back(value);
  }
  return out;
}

ValueShape CompactDocValue::shape() const {
  switch (addr_.type) {
    case CompactValueType::Array:
      return ValueShape::Array;
    case CompactValueType::Object:
      return ValueShape::Object;
    default:
      return ValueShape::Leaf;
  }
}

// Decodes the node according to its type. Bytes are returned as a view into the document's buffer,
// so they stay valid only while that buffer is neither changed nor destroyed.
ReferenceValueLeaf CompactDocValue::leaf() const {
  const auto& data = doc_->node_data_;
  auto fixed = [&]() {
    // The first test keeps the unsigned subtraction in the second from wrapping.
    PW_ASSERT(addr_.address <= data.size() && data.size() - addr_.address >= 8);
    return pw::load_le<uint64_t>(data.data() + addr_.address);
  };
  ReferenceValueLeaf l;
  switch (addr_.type) {
    case CompactValueType::Null:
      break;
    case CompactValueType::Bool:
      l.kind = LeafKind::Bool;
      l.boolean = addr_.address != 0;
      break;
    case CompactValueType::U64:
      l.kind = LeafKind::U64;
      l.u64 = fixed();
      break;
    case CompactValueType::I64:
      l.kind = LeafKind::I64;
      l.i64 = static_cast<int64_t>(fixed());
      break;
    case CompactValueType::Date:
      l.kind = LeafKind::Date;
      l.i64 = static_cast<int64_t>(fixed());
      break;
    case CompactValueType::F64: {
      l.kind = LeafKind::F64;
      const uint64_t bits = fixed();
      std::memcpy(&l.f64, &bits, 8);
      break;
    }
    case CompactValueType::Str:
    case CompactValueType::Facet: {
      l.kind = addr_.type == CompactValueType::Str ? LeafKind::Str : LeafKind::Facet;
      l.text = pw::as_chars(compact_detail::node_body(data, addr_.address));
      break;
    }
    case CompactValueType::Bytes:
      l.kind = LeafKind::Bytes;
      l.bytes = compact_detail::node_body(data, addr_.address);
      break;
    case CompactValueType::IpAddr:
      PW_ASSERT(addr_.address <= data.size() && data.size() - addr_.address >= 16);
      l.kind = LeafKind::IpAddr;
      for (size_t i = 0; i < 16; ++i) l.ip[i] = data[addr_.address + 15 - i];
      break;
    case CompactValueType::PreTokStr: {
      l.kind = LeafKind::PreTokStr;
      PW_ASSERT(addr_.address <= data.size());
      // The view runs to the end of the buffer and usually covers later nodes too, so the
      // deserializer has to find the end of the value by itself.
      ByteView view = ByteView(data).subspan(addr_.address);
      auto p = PreTokenizedString::deserialize(view);
      PW_ASSERT_MSG(p.has_value(), std::string(messages::kPreTokParseFailed));
      l.pre_tok = std::make_shared<const PreTokenizedString>(std::move(*p));
      break;
    }
    case CompactValueType::Object:
    // Objects and arrays yield the same untouched leaf as Null, so callers need shape() to tell
    // them apart.
    case CompactValueType::Array:
      break;  // not leaves
  }
  return l;
}

// Only Str qualifies; a facet gives nullopt although it is stored in the same way.
std::optional<std::string_view> CompactDocValue::as_str() const {
  if (addr_.type != CompactValueType::Str) return std::nullopt;
  return leaf().text;
}

namespace {
// Maps each field id to the set of JSON texts of its values. A value that cannot be written gets a
// fixed marker, so the comparison itself never has to report an error.
std::map<uint32_t, std::set<std::string>> json_sets(const CompactDoc& doc) {
  std::map<uint32_t, std::set<std::string>> out;
  for (const auto& [field, value] : doc.field_values())
    out[field.id].insert(owned_value_json_text(to_owned_value(value)).value_or("<unwritable>"));
  return out;
}
}  // namespace

// Because sets are compared, neither the order of values nor repeats matter: a field holding "x",
// "y", "x" equals one holding "y", "x".
bool operator==(const CompactDoc& a, const CompactDoc& b) { return json_sets(a) == json_sets(b); }

}  // namespace tessivo
