// The engine's document: every value in one growing buffer of encoded nodes,
// plus a table saying which field each top-level value belongs to. Adding a
// text value costs one append and one 7-byte table entry; values are read in
// place.
//
// Node encodings in the node data (VInt: 7-bit groups, least significant
// first, the last byte marked with 0x80):
//
//   type                 node at `address`
//   Null, Bool           none; the value (0/1) is the address itself
//   U64, I64, Date       8 bytes little-endian (Date: nanoseconds)
//   F64                  the 8 IEEE-754 bytes, little-endian
//   Str, Facet, Bytes    VInt length, then the bytes
//   IpAddr               16 bytes: the address as a u128 (octet 0 most
//                        significant) little-endian, so octet 15 comes first
//   PreTokStr            VInt length, then the pre-tokenized JSON text
//   Array                VInt body length; body: per element 1 type byte and
//                        the element's address as VInt
//   Object               VInt body length; body: per member type byte 1, the
//                        key's address, the value's type byte and address
//
// Children are written before their array or object node.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessivo/common/binary_serializable.h"
#include "tessivo/schema/field_entry.h"
#include "tessivo/schema/value.h"

namespace tessivo {

// Node types: 0-10 follow `LeafKind`, then Object and Array.
enum class CompactValueType : uint8_t {
  Null = 0,
  Str,
  U64,
  I64,
  F64,
  Date,
  Facet,
  Bytes,
  IpAddr,
  Bool,
  PreTokStr,
  Object = 11,
  Array = 12
};

struct ValueAddr {
  CompactValueType type = CompactValueType::Null;
  uint32_t address = 0;
  // "Str at 12".
  std::string debug_string() const;
  friend bool operator==(const ValueAddr&, const ValueAddr&) = default;
};

// One top-level value: 2 bytes of field id, 1 of type, 4 of address.
#pragma pack(push, 1)
struct FieldValueAddr {
  uint16_t field_id;
  CompactValueType type;
  uint32_t address;
};
#pragma pack(pop)
static_assert(sizeof(FieldValueAddr) == 7);

class CompactDoc;

// A value inside a compact document. Text, facet and byte views it yields
// borrow the document's node data and must not outlive a later append.
class CompactDocValue {
 public:
  CompactDocValue(const CompactDoc* doc, ValueAddr addr) : doc_(doc), addr_(addr) {}

  ValueAddr addr() const { return addr_; }
  ValueShape shape() const;
  ReferenceValueLeaf leaf() const;
  // The text of a Str value, or nothing.
  std::optional<std::string_view> as_str() const;
  // Visits the elements of an array; a damaged body ends the walk silently.
  template <typename F>
  void for_each_element(F&& f) const;
  template <typename F>
  void for_each_member(F&& f) const;

  friend bool operator==(const CompactDocValue& a, const CompactDocValue& b) {
    return to_owned_value(a) == to_owned_value(b);
  }

 private:
  friend class CompactDoc;
  const CompactDoc* doc_;
  ValueAddr addr_;
};

class CompactDoc {
 public:
  // Reserves 1,024 bytes of node data and 4 field values.
  CompactDoc() : CompactDoc(1024) {}
  explicit CompactDoc(size_t node_capacity) {
    node_data_.reserve(node_capacity);
    field_values_.reserve(4);
  }
  static CompactDoc with_capacity(size_t bytes) { return CompactDoc(bytes); }
  void shrink_to_fit() {
    node_data_.shrink_to_fit();
    field_values_.shrink_to_fit();
  }

  // Adders. A field id above 65,535 is a programming error: internal fault
  // "support only up to u16::MAX field ids". So is node data past 4 GiB.
  void add_text(Field field, std::string_view text);
  void add_u64(Field field, uint64_t v);
  void add_i64(Field field, int64_t v);
  void add_f64(Field field, double v);
  void add_bool(Field field, bool v);
  void add_date(Field field, DateTime v);
  void add_facet(Field field, const Facet& v);
  void add_bytes(Field field, std::span<const uint8_t> v);
  void add_ip_addr(Field field, const Ipv6Addr& v);
  void add_pre_tokenized_text(Field field, PreTokenizedString v);
  void add_object(Field field, const std::map<std::string, OwnedValue>& members);
  template <DocValue V>
  void add_field_value(Field field, const V& value) {
    check_field(field);
    push(field, add_value(value));
  }
  // Appends one leaf's node; the field table is not touched.
  ValueAddr add_value_leaf(const ReferenceValueLeaf& leaf);
  // Appends the nodes of any value, arrays and objects recursively.
  template <DocValue V>
  ValueAddr add_value(const V& value);
  // Appends a field-value entry for an address returned by the calls above.
  void push(Field field, ValueAddr addr) {
    check_field(field);
    field_values_.push_back({static_cast<uint16_t>(field.id), addr.type, addr.address});
  }

  // The first value added for the field.
  std::optional<CompactDocValue> get_first(Field field) const;
  // Every (field, value) in insertion order.
  std::vector<std::pair<Field, CompactDocValue>> field_values() const;
  // Fields ascending, each once, with its values in insertion order.
  std::vector<std::pair<Field, std::vector<CompactDocValue>>> get_sorted_field_values() const;

  const std::vector<uint8_t>& node_data() const { return node_data_; }
  const std::vector<FieldValueAddr>& field_value_addrs() const { return field_values_; }

  // Equal when, per field, the sets of values' JSON texts are equal (order
  // and repeats ignored). Costly.
  friend bool operator==(const CompactDoc& a, const CompactDoc& b);

 private:
  friend class CompactDocValue;
  static void check_field(Field field);
  uint32_t position() const;
  // Appends VInt length and bytes; returns where the VInt starts.
  uint32_t write_bytes(std::span<const uint8_t> bytes);

  std::vector<uint8_t> node_data_;
  std::vector<FieldValueAddr> field_values_;
};

namespace compact_detail {
// Reads the VInt at `pos` of `body`; false when cut off.
bool read_vint(std::span<const uint8_t> body, size_t& pos, uint32_t& out);
// The body of the Array or Object node at `address`.
std::span<const uint8_t> node_body(const std::vector<uint8_t>& data, uint32_t address);
}  // namespace compact_detail

template <typename F>
void CompactDocValue::for_each_element(F&& f) const {
  auto body = compact_detail::node_body(doc_->node_data_, addr_.address);
  size_t pos = 0;
  while (pos < body.size()) {
    const uint8_t type = body[pos++];
    uint32_t address;
    if (type > 12 || !compact_detail::read_vint(body, pos, address)) return;
    f(CompactDocValue(doc_, {static_cast<CompactValueType>(type), address}));
  }
}

template <typename F>
void CompactDocValue::for_each_member(F&& f) const {
  auto body = compact_detail::node_body(doc_->node_data_, addr_.address);
  size_t pos = 0;
  while (pos < body.size()) {
    const uint8_t key_type = body[pos++];
    uint32_t key_address, value_address;
    if (key_type > 12 || !compact_detail::read_vint(body, pos, key_address) || pos >= body.size())
      return;
    const uint8_t value_type = body[pos++];
    if (value_type > 12 || !compact_detail::read_vint(body, pos, value_address)) return;
    const auto key = CompactDocValue(doc_, {CompactValueType::Str, key_address}).leaf().text;
    f(key, CompactDocValue(doc_, {static_cast<CompactValueType>(value_type), value_address}));
  }
}

template <DocValue V>
ValueAddr CompactDoc::add_value(const V& value) {
  switch (value.shape()) {
    case ValueShape::Leaf:
      return add_value_leaf(value.leaf());
    case ValueShape::Array: {
      std::vector<uint8_t> body;
      value.for_each_element([&](const auto& e) {
        const ValueAddr a = add_value(e);
        body.push_back(static_cast<uint8_t>(a.type));
        vint_serialize_into_vec(a.address, body);
      });
      return {CompactValueType::Array, write_bytes(body)};
    }
    case ValueShape::Object: {
      std::vector<uint8_t> body;
      value.for_each_member([&](std::string_view key, const auto& e) {
        ReferenceValueLeaf k;
        k.kind = LeafKind::Str;
        k.text = key;
        const ValueAddr ka = add_value_leaf(k);
        const ValueAddr va = add_value(e);
        body.push_back(static_cast<uint8_t>(CompactValueType::Str));
        vint_serialize_into_vec(ka.address, body);
        body.push_back(static_cast<uint8_t>(va.type));
        vint_serialize_into_vec(va.address, body);
      });
      return {CompactValueType::Object, write_bytes(body)};
    }
  }
  return {};
}

}  // namespace tessivo
