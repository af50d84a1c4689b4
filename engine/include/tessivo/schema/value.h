// Document values. `OwnedValue` is a self-contained value tree (what stored
// documents are read back into and what callers hand over). Readers of
// values see any value type through the same small interface (the
// `DocValue` concept): a leaf as a `ReferenceValueLeaf` borrowed where it
// can be, or the elements of an array, or the members of an object, so one
// code path serves owned values and compact-document values alike.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tessivo/common/datetime.h"
#include "tessivo/schema/facet.h"
#include "tessivo/tokenizer/pre_tokenized_string.h"

namespace tessivo {

// An IPv6 address (IPv4 as the mapped ::ffff:a.b.c.d), octet 0 first.
using Ipv6Addr = std::array<uint8_t, 16>;

// The leaf kinds, in this order; the order is also the numbering 0-10 of the
// compact document's node types.
enum class LeafKind : uint8_t {
  Null,
  Str,
  U64,
  I64,
  F64,
  Date,
  Facet,
  Bytes,
  IpAddr,
  Bool,
  PreTokStr
};

// One scalar. Text, facet and bytes are views into the value they come from.
struct ReferenceValueLeaf {
  LeafKind kind = LeafKind::Null;
  std::string_view text;           // Str; Facet: the encoded text
  std::span<const uint8_t> bytes;  // Bytes
  uint64_t u64 = 0;
  int64_t i64 = 0;  // I64; Date: nanoseconds
  double f64 = 0;
  Ipv6Addr ip{};
  bool boolean = false;
  std::shared_ptr<const PreTokenizedString> pre_tok;  // PreTokStr: a copy the receiver owns
};

enum class ValueShape : uint8_t { Leaf, Array, Object };

class OwnedValue {
 public:
  enum class Kind : uint8_t {
    Null,
    Str,
    PreTokStr,
    U64,
    I64,
    F64,
    Bool,
    Date,
    Facet,
    Bytes,
    Array,
    Object,
    IpAddr
  };
  using Object = std::vector<std::pair<std::string, OwnedValue>>;

  OwnedValue() = default;  // Null
  static OwnedValue str(std::string s) { return OwnedValue(Kind::Str, std::move(s)); }
  static OwnedValue pre_tok(PreTokenizedString p) {
    return OwnedValue(Kind::PreTokStr, std::move(p));
  }
  static OwnedValue u64(uint64_t v) { return OwnedValue(Kind::U64, v); }
  static OwnedValue i64(int64_t v) { return OwnedValue(Kind::I64, v); }
  static OwnedValue f64(double v) { return OwnedValue(Kind::F64, v); }
  static OwnedValue boolean(bool v) { return OwnedValue(Kind::Bool, v); }
  static OwnedValue date(DateTime v) { return OwnedValue(Kind::Date, v); }
  static OwnedValue facet(Facet v) { return OwnedValue(Kind::Facet, std::move(v)); }
  static OwnedValue bytes(std::vector<uint8_t> v) { return OwnedValue(Kind::Bytes, std::move(v)); }
  static OwnedValue array(std::vector<OwnedValue> v) {
    return OwnedValue(Kind::Array, std::move(v));
  }
  static OwnedValue object(Object v) { return OwnedValue(Kind::Object, std::move(v)); }
  static OwnedValue ip_addr(Ipv6Addr v) { return OwnedValue(Kind::IpAddr, v); }

  Kind kind() const { return kind_; }
  ValueShape shape() const {
    return kind_ == Kind::Array    ? ValueShape::Array
           : kind_ == Kind::Object ? ValueShape::Object
                                   : ValueShape::Leaf;
  }
  // The leaf view; a PreTokStr leaf holds a new copy of the string.
  ReferenceValueLeaf leaf() const;
  const std::vector<OwnedValue>& elements() const { return std::get<std::vector<OwnedValue>>(v_); }
  const Object& members() const { return std::get<Object>(v_); }
  template <typename F>
  void for_each_element(F&& f) const {
    for (const auto& e : elements()) f(e);
  }
  template <typename F>
  void for_each_member(F&& f) const {
    for (const auto& [k, v] : members()) f(std::string_view(k), v);
  }

  const std::string& as_text() const { return std::get<std::string>(v_); }

  // Same variant and equal content; F64 compares numerically (NaN never
  // equal); objects compare member by member in order.
  friend bool operator==(const OwnedValue& a, const OwnedValue& b);

  // An owned copy of any leaf.
  static OwnedValue from_leaf(const ReferenceValueLeaf& leaf);

 private:
  using Storage = std::variant<std::monostate, std::string, PreTokenizedString, uint64_t, int64_t,
                               double, bool, DateTime, Facet, std::vector<uint8_t>,
                               std::vector<OwnedValue>, Object, Ipv6Addr>;
  template <typename T>
  OwnedValue(Kind k, T&& v) : kind_(k), v_(std::forward<T>(v)) {}
  Kind kind_ = Kind::Null;
  Storage v_;
};

// What every reader of values needs of a value type.
template <typename V>
concept DocValue = requires(const V& v) {
  { v.shape() } -> std::same_as<ValueShape>;
  { v.leaf() } -> std::same_as<ReferenceValueLeaf>;
};

// Copies any value into an owned tree, leaves copied, arrays and objects in
// iteration order.
template <DocValue V>
OwnedValue to_owned_value(const V& v) {
  switch (v.shape()) {
    case ValueShape::Leaf:
      return OwnedValue::from_leaf(v.leaf());
    case ValueShape::Array: {
      std::vector<OwnedValue> items;
      v.for_each_element([&](const auto& e) { items.push_back(to_owned_value(e)); });
      return OwnedValue::array(std::move(items));
    }
    case ValueShape::Object: {
      OwnedValue::Object members;
      v.for_each_member([&](std::string_view k, const auto& e) {
        members.emplace_back(std::string(k), to_owned_value(e));
      });
      return OwnedValue::object(std::move(members));
    }
  }
  return {};
}

}  // namespace tessivo
