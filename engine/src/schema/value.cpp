/*
 * Converts between an owned document value and the flat leaf form, and compares owned values. Both
 * directions switch on the kind and must use the same leaf member for it, or a value would not
 * survive the round trip.
 */
#include "tessivo/schema/value.h"

namespace tessivo {

ReferenceValueLeaf OwnedValue::leaf() const {
  ReferenceValueLeaf l;
  switch (kind_) {
    case Kind::Null:
      l.kind = LeafKind::Null;
      break;
    case Kind::Str:
      l.kind = LeafKind::Str;
      l.text = std::get<std::string>(v_);
      break;
    case Kind::PreTokStr:
      l.kind = LeafKind::PreTokStr;
      // Each call makes a new shared copy, so the leaf's tokens do not depend on this value's
      // lifetime.
      l.pre_tok = std::make_shared<const PreTokenizedString>(std::get<PreTokenizedString>(v_));
      break;
    case Kind::U64:
      l.kind = LeafKind::U64;
      l.u64 = std::get<uint64_t>(v_);
      break;
    case Kind::I64:
      l.kind = LeafKind::I64;
      l.i64 = std::get<int64_t>(v_);
      break;
    case Kind::F64:
      l.kind = LeafKind::F64;
      l.f64 = std::get<double>(v_);
      break;
    case Kind::Bool:
      l.kind = LeafKind::Bool;
      l.boolean = std::get<bool>(v_);
      break;
    case Kind::Date:
      l.kind = LeafKind::Date;
      // Dates travel as nanoseconds in the i64 member; only the kind tells them from a plain
      // integer.
      l.i64 = std::get<DateTime>(v_).into_timestamp_nanos();
      break;
    case Kind::Facet:
      l.kind = LeafKind::Facet;
      l.text = std::get<Facet>(v_).encoded_str();
      break;
    case Kind::Bytes:
      l.kind = LeafKind::Bytes;
      l.bytes = std::get<std::vector<uint8_t>>(v_);
      break;
    case Kind::IpAddr:
      l.kind = LeafKind::IpAddr;
      l.ip = std::get<Ipv6Addr>(v_);
      break;
    case Kind::Array:
    case Kind::Object:
      // The leaf is returned with its default members, so callers have to check for arrays and
      // objects beforehand.
      break;  // not leaves
  }
  return l;
}

// Builds new strings and byte vectors from the leaf, so the result does not rely on the leaf's
// source.
OwnedValue OwnedValue::from_leaf(const ReferenceValueLeaf& l) {
  switch (l.kind) {
    case LeafKind::Null:
      return {};
    case LeafKind::Str:
      return str(std::string(l.text));
    case LeafKind::U64:
      return u64(l.u64);
    case LeafKind::I64:
      return i64(l.i64);
    case LeafKind::F64:
      return f64(l.f64);
    case LeafKind::Date:
      return date(DateTime::from_timestamp_nanos(l.i64));
    case LeafKind::Facet:
      return facet(Facet::from_encoded(std::string(l.text)));
    case LeafKind::Bytes:
      return bytes(std::vector<uint8_t>(l.bytes.begin(), l.bytes.end()));
    case LeafKind::IpAddr:
      return ip_addr(l.ip);
    case LeafKind::Bool:
      return boolean(l.boolean);
    case LeafKind::PreTokStr:
      // A missing token pointer gives an empty pre-tokenized string.
      return pre_tok(l.pre_tok ? *l.pre_tok : PreTokenizedString{});
  }
  return {};
}

// Kinds must match before contents are compared, so a U64 of 1 differs from an I64 of 1. F64
// follows floating-point rules: 0.0 equals -0.0, and NaN is unequal even to itself.
bool operator==(const OwnedValue& a, const OwnedValue& b) {
  if (a.kind_ != b.kind_) return false;
  if (a.kind_ == OwnedValue::Kind::F64) return std::get<double>(a.v_) == std::get<double>(b.v_);
  return a.v_ == b.v_;
}

}  // namespace tessivo
