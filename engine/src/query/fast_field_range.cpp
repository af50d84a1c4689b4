/*
 * Evaluates ranges on the columns of fast fields. RangeQuery::weight chooses between
 * FastFieldRangeWeight and the inverted index. FastFieldRangeWeight::scorer turns term bounds into
 * the number space of the column: u64 codes for numbers and dates, dictionary ordinals for strings
 * and bytes, 128-bit numbers for addresses. JSON goes through json_scorer, which takes the type
 * from the bound itself. Apart from addresses and facets, a bounded range ends in
 * search_on_u64_ff, which makes both ends inclusive and picks a scorer. A column absent from a
 * segment gives an empty scorer, not an error.
 */
#include "tessivo/query/fast_field_range.h"

#include <cmath>
#include <limits>

#include "base/internal_fault.h"
#include "tessivo/reader/segment_reader.h"

namespace tessivo {
namespace {

constexpr uint64_t kMaxCode = std::numeric_limits<uint64_t>::max();

std::unique_ptr<Scorer> empty() { return std::make_unique<EmptyScorer>(); }

std::unique_ptr<Scorer> all_of(uint32_t docs, float boost) {
  auto all = std::make_unique<AllScorer>(docs);
  if (boost == 1.0f) return all;
  return std::make_unique<ConstScorer>(std::move(all), boost);
}

// An 8-byte numeric or date term's code: its big-endian bytes.
Result<Bound<uint64_t>> code_bound(const TermBound& b) {
  using K = TermBound::Kind;
  if (b.kind == K::Unbounded) return Bound<uint64_t>::unbounded();
  const Term& t = *b.value;
  const auto v = t.serialized_value_bytes();
  const Type type = t.typ();
  const bool numeric =
      type == Type::U64 || type == Type::I64 || type == Type::F64 || type == Type::Date;
  if (!numeric || v.size() != 8)
    return std::unexpected(TessivoError::invalid_argument(
        "Expected term with u64, i64, f64 or date, but got " + t.debug_string()));
  uint64_t code = 0;
  // The most significant byte comes first, so six zero bytes followed by 01 and 02 give 0x0102, or
  // 258.
  for (uint8_t byte : v) code = (code << 8) | byte;
  return b.kind == K::Included ? Bound<uint64_t>::included(code) : Bound<uint64_t>::excluded(code);
}

fst::Bound key_bound(const TermBound& b) {
  using K = TermBound::Kind;
  if (b.kind == K::Unbounded) return fst::Bound::unbounded();
  const auto v = b.value->serialized_value_bytes();
  return b.kind == K::Included ? fst::Bound::included(v) : fst::Bound::excluded(v);
}

Bound<uint64_t> ord_bound(const sstable::VoidDictionary::OrdBound& b) {
  switch (b.kind) {
    case fst::Bound::Kind::Included:
      return Bound<uint64_t>::included(b.ord);
    case fst::Bound::Kind::Excluded:
      return Bound<uint64_t>::excluded(b.ord);
    case fst::Bound::Kind::Unbounded:
      break;
  }
  return Bound<uint64_t>::unbounded();
}

// A JSON bound's nested type and payload (the bytes after its type code).
struct JsonBound {
  TermBound::Kind kind;
  // Json here marks a type that is not known: it stays for an unbounded side, for an empty value
  // and for an unrecognised type code. If json_scorer picks it as the type of the range, the
  // result is an invalid-argument error.
  Type type = Type::Json;
  std::vector<uint8_t> payload;
};

JsonBound json_bound(const TermBound& b) {
  JsonBound out{b.kind};
  if (b.kind == TermBound::Kind::Unbounded) return out;
  auto json = b.value->value().as_json();
  PW_ASSERT_MSG(json.has_value(), "Expected a JSON term with a path");
  const auto nested = json->second.as_slice();
  if (nested.empty()) return out;
  if (auto t = type_from_code(nested[0])) out.type = *t;
  out.payload.assign(nested.begin() + 1, nested.end());
  return out;
}

// Empty input gives 0. The date case of json_scorer relies on this, because it decodes the payload
// before it looks at whether the side is bounded.
uint64_t big_endian(std::span<const uint8_t> bytes) {
  uint64_t v = 0;
  for (uint8_t b : bytes) v = (v << 8) | b;
  return v;
}

// A bound converted into a column's code space: a bound, no bound at all
// (open), or nothing can match.
struct Converted {
  enum class Kind { Bound, Open, Nothing } kind = Kind::Open;
  Bound<uint64_t> bound;
  // Open leaves bound default-constructed, and json_scorer passes it on unchanged, so a default
  // Bound has to mean unbounded.
  static Converted open() { return {}; }
  static Converted nothing() { return {Kind::Nothing, {}}; }
  static Converted of(TermBound::Kind k, uint64_t code) {
    return {Kind::Bound, k == TermBound::Kind::Included ? Bound<uint64_t>::included(code)
                                                        : Bound<uint64_t>::excluded(code)};
  }
};

// These are the first values past the int64 and uint64 ranges. They are exact as doubles, whereas
// the largest integers themselves are not, so the checks below use >= against them.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// A numeric JSON bound of type `from` (8 payload bytes) in the code space of
// a column of type `to`. A fractional float on an integer column rounds
// inward: lower bounds up, upper bounds down, both then included.
Converted convert_numeric(const JsonBound& b, Type from, columnar::ColumnType to, bool lower) {
  using K = TermBound::Kind;
  if (b.kind == K::Unbounded) return Converted::open();
  const uint64_t raw = big_endian(b.payload);
  using C = columnar::ColumnType;
  const Type column_type = to == C::U64 ? Type::U64 : to == C::I64 ? Type::I64 : Type::F64;
  if (from == column_type) return Converted::of(b.kind, raw);
  if (to == C::F64) {
    const double d = from == Type::U64
                         ? static_cast<double>(raw)
                         : static_cast<double>(columnar::U64Code<int64_t>::from_u64(raw));
    return Converted::of(b.kind, columnar::U64Code<double>::to_u64(d));
  }
  if (from == Type::I64) {  // to U64
    const int64_t v = columnar::U64Code<int64_t>::from_u64(raw);
    // No u64 is negative, so a lower bound of -5 excludes nothing and an upper bound of -5
    // excludes everything.
    if (v < 0) return lower ? Converted::open() : Converted::nothing();
    return Converted::of(b.kind, static_cast<uint64_t>(v));
  }
  if (from == Type::U64) {  // to I64
    // The mirror case: a value above the largest int64 leaves nothing when it is the lower bound
    // and sets no limit when it is the upper one.
    if (raw > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return lower ? Converted::nothing() : Converted::open();
    return Converted::of(b.kind, columnar::U64Code<int64_t>::to_u64(static_cast<int64_t>(raw)));
  }
  // A float on an integer column.
  const double d = columnar::U64Code<double>::from_u64(raw);
  // NaN compares false with everything, so it would slip past the range checks below and reach the
  // integer cast.
  if (std::isnan(d)) return Converted::nothing();
  const bool integral = std::floor(d) == d;
  // Rounding inward has already dropped the excluded part, so a fractional bound becomes included:
  // above 2.5 turns into from 3, and below 2.5 into up to 2. A whole value keeps its kind, so
  // above 2 still leaves out 2.
  const K kind = integral ? b.kind : K::Included;
  const double rounded = integral ? d : lower ? std::ceil(d) : std::floor(d);
  if (to == C::U64) {
    // The range checks come before the cast, since converting a double outside the target range is
    // undefined. A lower bound of -0.5 rounds to -0, which is not below 0, and becomes code 0. An
    // upper bound of -0.5 rounds to -1 and matches nothing.
    if (rounded < 0) return lower ? Converted::open() : Converted::nothing();
    // An upper bound this large, infinity included, turns into the top code and so limits nothing.
    if (rounded >= kTwo64)
      return lower ? Converted::nothing() : Converted::of(K::Included, kMaxCode);
    return Converted::of(kind, static_cast<uint64_t>(rounded));
  }
  // -2^63 is itself a valid int64, hence the strict comparison here, while 2^63 is one past the
  // end and is caught by >= below.
  if (rounded < -kTwo63) return lower ? Converted::open() : Converted::nothing();
  if (rounded >= kTwo63) return lower ? Converted::nothing() : Converted::of(K::Included, kMaxCode);
  return Converted::of(kind, columnar::U64Code<int64_t>::to_u64(static_cast<int64_t>(rounded)));
}

using U128 = unsigned __int128;

// The first octet is the most significant, so numeric order equals the byte order of addresses,
// and a neighbour is reached by adding or subtracting 1.
U128 number_of(const columnar::Ipv6Octets& a) {
  U128 v = 0;
  for (uint8_t b : a) v = (v << 8) | b;
  return v;
}

columnar::Ipv6Octets octets_of(U128 v) {
  columnar::Ipv6Octets a{};
  // Fills from the last octet backwards, the inverse of number_of: 258 puts 1 in octet 14 and 2 in
  // octet 15 and leaves the rest 0. Testing before the decrement lets the unsigned index reach 0
  // and still end the loop.
  for (size_t i = 16; i-- > 0;) {
    a[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  return a;
}

// An address bound's number; InvalidArgument "Expected ip address" for a
// term that is no 16-byte address.
Result<Bound<U128>> address_bound(const TermBound& b) {
  using K = TermBound::Kind;
  if (b.kind == K::Unbounded) return Bound<U128>::unbounded();
  const auto v = b.value->serialized_value_bytes();
  // The size check also guards the copy into the 16-octet array below.
  if (b.value->typ() != Type::IpAddr || v.size() != 16)
    return std::unexpected(TessivoError::invalid_argument("Expected ip address"));
  columnar::Ipv6Octets a{};
  std::copy(v.begin(), v.end(), a.begin());
  return b.kind == K::Included ? Bound<U128>::included(number_of(a))
                               : Bound<U128>::excluded(number_of(a));
}

}  // namespace

std::unique_ptr<Scorer> search_on_u64_ff(columnar::Column<uint64_t> column,
                                         const Bound<uint64_t>& lower, const Bound<uint64_t>& upper,
                                         float boost) {
  using K = Bound<uint64_t>::Kind;
  const uint64_t min = column.values()->min_value(), max = column.values()->max_value();
  // The column's own extremes stand in for an unbounded side. With values from 10 to 50, above 10
  // and below 50 becomes 11 to 49, and a lower bound of 3 is raised to 10.
  uint64_t start = min, end = max;
  if (lower.kind == K::Included) start = std::max(lower.value, min);
  if (lower.kind == K::Excluded) {
    // Nothing lies above the top code, and adding 1 would wrap to 0 and open the range at the
    // bottom.
    if (lower.value == kMaxCode) return empty();
    start = std::max(lower.value + 1, min);
  }
  if (upper.kind == K::Included) end = upper.value;
  if (upper.kind == K::Excluded) {
    // Subtracting 1 from 0 would wrap to the top code and lift the limit.
    if (upper.value == 0) return empty();
    end = upper.value - 1;
  }
  // Catches crossed bounds, and also a lower bound above the column's maximum when the upper side
  // is unbounded: with maximum 50, from 60 gives 60 to 50.
  if (start > end) return empty();
  const auto kind = column.index().kind();
  using IndexKind = columnar::ColumnIndex::Kind;
  // Values that all fit are not enough, because documents may lack a value. Only a full index, or
  // a column with no documents, allows the shortcut; otherwise RangeDocSet has to look at the
  // column.
  if (min >= start && max <= end &&
      (kind == IndexKind::Full || (kind == IndexKind::Empty && column.num_docs() == 0)))
    return all_of(column.num_docs(), boost);
  return std::make_unique<ConstScorer>(std::make_unique<RangeDocSet>(start, end, std::move(column)),
                                       boost);
}

Result<std::unique_ptr<Scorer>> FastFieldRangeWeight::scorer(const SegmentReader& reader,
                                                             float boost) const {
  using K = TermBound::Kind;
  // With neither side bounded there is no term to take a field from, so documents match whether or
  // not they hold a value.
  if (bounds_.lower_bound.kind == K::Unbounded && bounds_.upper_bound.kind == K::Unbounded)
    return all_of(reader.max_doc(), boost);
  const Term& first = first_bound_term(bounds_);
  const Schema& schema = reader.schema();
  const Type field_type = schema.field_entry(first.field()).field_type().value_type();
  // The bounds are decoded by the schema's type below, so a term of another type would be misread.
  PW_ASSERT_MSG(first.typ() == field_type,
                "Field is of type " + std::string(type_name(field_type)) +
                    ", but got term of type " + std::string(type_name(first.typ())));
  const std::string name = first.get_full_path(schema);
  const auto& fast = reader.fast_fields();
  switch (field_type) {
    case Type::Str:
    case Type::Bytes: {
      std::optional<columnar::BytesColumn> column;
      if (field_type == Type::Str) {
        auto c = fast.str(name);
        if (!c) return std::unexpected(std::move(c.error()));
        if (*c) column = (*c)->bytes_column();
      } else {
        auto c = fast.bytes(name);
        if (!c) return std::unexpected(std::move(c.error()));
        column = std::move(*c);
      }
      if (!column) return empty();
      // The dictionary is consulted once to turn the key bounds into ordinal bounds. Documents are
      // then compared by integer ordinals rather than by their strings.
      auto ords = column->dictionary().term_bounds_to_ord(key_bound(bounds_.lower_bound),
                                                          key_bound(bounds_.upper_bound));
      if (!ords) return std::unexpected(TessivoError(std::move(ords.error())));
      auto codes = fast.u64_lenient(name);
      if (!codes) return std::unexpected(std::move(codes.error()));
      if (!*codes) return empty();
      return search_on_u64_ff(std::move((*codes)->first), ord_bound(ords->first),
                              ord_bound(ords->second), boost);
    }
    case Type::U64:
    case Type::I64:
    case Type::F64:
    case Type::Bool:
    case Type::Date: {
      auto lower = code_bound(bounds_.lower_bound);
      if (!lower) return std::unexpected(std::move(lower.error()));
      auto upper = code_bound(bounds_.upper_bound);
      if (!upper) return std::unexpected(std::move(upper.error()));
      const columnar::ColumnType allowed[] = {columnar::ColumnType::U64, columnar::ColumnType::I64,
                                              columnar::ColumnType::F64,
                                              columnar::ColumnType::DateTime};
      auto column = fast.u64_lenient_for_type(std::span<const columnar::ColumnType>(allowed), name);
      if (!column) return std::unexpected(std::move(column.error()));
      if (!*column) return empty();
      return search_on_u64_ff(std::move((*column)->first), *lower, *upper, boost);
    }
    case Type::Json:
      return json_scorer(reader, name, boost);
    case Type::IpAddr: {
      auto lower = address_bound(bounds_.lower_bound);
      if (!lower) return std::unexpected(std::move(lower.error()));
      auto upper = address_bound(bounds_.upper_bound);
      if (!upper) return std::unexpected(std::move(upper.error()));
      auto column = fast.column_opt<columnar::Ipv6Octets>(name);
      if (!column) return std::unexpected(std::move(column.error()));
      if (!*column) return empty();
      using K = Bound<U128>::Kind;
      const U128 top = ~U128{0};
      U128 start = number_of((*column)->values()->min_value());
      U128 end = number_of((*column)->values()->max_value());
      if (lower->kind == K::Included) start = lower->value;
      if (lower->kind == K::Excluded) {
        // As with u64 codes, the extreme values are tested before stepping by 1, which would wrap
        // around.
        if (lower->value == top) return empty();
        start = lower->value + 1;
      }
      if (upper->kind == K::Included) end = upper->value;
      if (upper->kind == K::Excluded) {
        if (upper->value == 0) return empty();
        end = upper->value - 1;
      }
      if (start > end) return empty();
      return std::unique_ptr<Scorer>(
          std::make_unique<ConstScorer>(std::make_unique<RangeDocSetOf<columnar::Ipv6Octets>>(
                                            octets_of(start), octets_of(end), std::move(**column)),
                                        boost));
    }
    // RangeQuery::weight sends facets to the inverted index itself, so this case serves weights
    // that were made without it.
    case Type::Facet:
      // Facets are ranged over their terms.
      return InvertedIndexRangeWeight::from_terms(first.field(), bounds_.lower_bound,
                                                  bounds_.upper_bound, std::nullopt)
          .scorer(reader, boost);
    default:
      return std::unexpected(TessivoError::invalid_argument("Ranges on fast fields of type " +
                                                            std::string(type_name(field_type)) +
                                                            " are not evaluated yet"));
  }
}

Result<std::unique_ptr<Scorer>> FastFieldRangeWeight::json_scorer(const SegmentReader& reader,
                                                                  const std::string& name,
                                                                  float boost) const {
  const JsonBound lower = json_bound(bounds_.lower_bound), upper = json_bound(bounds_.upper_bound);
  // The caller has already handled two unbounded sides, so at least one side is bounded. The upper
  // side decides only when the lower one is unbounded.
  const Type type =
      bounds_.lower_bound.kind != TermBound::Kind::Unbounded ? lower.type : upper.type;
  const auto& fast = reader.fast_fields();
  using C = columnar::ColumnType;
  const auto column_of = [&](std::span<const C> allowed) {
    return fast.u64_lenient_for_type(allowed, name);
  };
  switch (type) {
    case Type::Str: {
      auto column = fast.str(name);
      if (!column) return std::unexpected(std::move(column.error()));
      if (!*column) return empty();
      const auto key = [](const JsonBound& b) {
        using K = TermBound::Kind;
        return b.kind == K::Unbounded  ? fst::Bound::unbounded()
               : b.kind == K::Included ? fst::Bound::included(b.payload)
                                       : fst::Bound::excluded(b.payload);
      };
      auto ords = (*column)->dictionary().term_bounds_to_ord(key(lower), key(upper));
      if (!ords) return std::unexpected(TessivoError(std::move(ords.error())));
      // A JSON path can have columns of several types, so the lookup is confined to strings, the
      // type whose dictionary gave the ordinals.
      const C allowed[] = {C::Str};
      auto codes = column_of(allowed);
      if (!codes) return std::unexpected(std::move(codes.error()));
      if (!*codes) return empty();
      return search_on_u64_ff(std::move((*codes)->first), ord_bound(ords->first),
                              ord_bound(ords->second), boost);
    }
    case Type::Date: {
      const C allowed[] = {C::DateTime};
      auto codes = column_of(allowed);
      if (!codes) return std::unexpected(std::move(codes.error()));
      if (!*codes) return empty();
      const auto code = [](const JsonBound& b) {
        using K = TermBound::Kind;
        const uint64_t v = big_endian(b.payload);
        return b.kind == K::Unbounded  ? Bound<uint64_t>::unbounded()
               : b.kind == K::Included ? Bound<uint64_t>::included(v)
                                       : Bound<uint64_t>::excluded(v);
      };
      return search_on_u64_ff(std::move((*codes)->first), code(lower), code(upper), boost);
    }
    case Type::U64:
    case Type::I64:
    case Type::F64: {
      const auto numeric = [](const JsonBound& b) {
        return b.kind == TermBound::Kind::Unbounded || b.type == Type::U64 || b.type == Type::I64 ||
               b.type == Type::F64;
      };
      // The type was taken from one side only, so the other needs its own check: a string upper
      // bound beside a numeric lower one is refused here.
      if (!numeric(lower) || !numeric(upper))
        return std::unexpected(TessivoError::invalid_argument(
            "The bounds of a JSON range must both be numbers, or share one type"));
      const C allowed[] = {C::F64, C::I64, C::U64};
      auto codes = column_of(allowed);
      if (!codes) return std::unexpected(std::move(codes.error()));
      if (!*codes) return empty();
      // The column's actual type decides the conversion, and each bound is converted by itself, so
      // number types can be mixed. From 2.5 as F64 to 10 as U64, both included, becomes the codes
      // of 3 and 10 on an I64 column.
      const Converted lo = convert_numeric(lower, lower.type, (*codes)->second, true);
      const Converted hi = convert_numeric(upper, upper.type, (*codes)->second, false);
      if (lo.kind == Converted::Kind::Nothing || hi.kind == Converted::Kind::Nothing)
        return empty();
      return search_on_u64_ff(std::move((*codes)->first), lo.bound, hi.bound, boost);
    }
    default:
      return std::unexpected(TessivoError::invalid_argument(
          "unsupported value bytes type in json term value_bytes Json"));
  }
}

Result<Explanation> FastFieldRangeWeight::explain(const SegmentReader& reader, uint32_t doc) const {
  auto s = scorer(reader, 1.0f);
  if (!s) return std::unexpected(std::move(s.error()));
  if ((*s)->seek(doc) != doc) return std::unexpected(does_not_match(doc));
  return Explanation("Const", (*s)->score());
}

std::string FastFieldRangeQuery::debug_string() const {
  return "FastFieldRangeQuery { bounds: BoundsRange { lower_bound: " +
         bound_debug_string(bounds_.lower_bound) +
         ", upper_bound: " + bound_debug_string(bounds_.upper_bound) + " } }";
}

// The result is discarded. The call runs the lookup that weight() depends on already at
// construction, so whatever it does with two unbounded sides happens here first.
RangeQuery::RangeQuery(TermBounds bounds) : bounds_(std::move(bounds)) {
  (void)first_bound_term(bounds_);
}

std::string RangeQuery::debug_string() const {
  return "RangeQuery { bounds: BoundsRange { lower_bound: " +
         bound_debug_string(bounds_.lower_bound) +
         ", upper_bound: " + bound_debug_string(bounds_.upper_bound) + " } }";
}

Result<std::unique_ptr<Weight>> RangeQuery::weight(const EnableScoring& scoring) const {
  const Term& first = first_bound_term(bounds_);
  const FieldType& type = scoring.schema().field_entry(first.field()).field_type();
  // Fast JSON fields leave through this branch, so the error below concerns only JSON fields
  // without fast storage.
  if (type.is_fast() && first.typ() != Type::Facet)
    return std::unique_ptr<Weight>(std::make_unique<FastFieldRangeWeight>(bounds_));
  if (type.value_type() == Type::Json)
    return std::unexpected(TessivoError::invalid_argument(
        "RangeQuery on JSON is only supported for fast fields currently"));
  return std::unique_ptr<Weight>(
      std::make_unique<InvertedIndexRangeWeight>(InvertedIndexRangeWeight::from_terms(
          first.field(), bounds_.lower_bound, bounds_.upper_bound, std::nullopt)));
}

}  // namespace tessivo
