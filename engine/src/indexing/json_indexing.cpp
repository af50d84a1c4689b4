/*
 * Turns JSON values into index terms by walking the tree down to its leaves. Each indexed leaf
 * yields a term made of field id, path id, type code and value bytes. check_json_value has to
 * accept a value before index_json_value sees it, since the latter asserts on the leaf kinds the
 * former refuses. convert_to_fast_value_and_append_to_json_term does the reverse job for plain
 * text and shares the number rules, so that a number read from text gets the same type and bits as
 * an indexed one.
 */
#include "tessivo/indexing/json_indexing.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/internal_fault.h"
#include "indexing/messages.h"
#include "tessivo/columnar/columnar_writer.h"
#include "tessivo/fastfield/fast_fields_writer.h"
#include "tessivo/schema/stored_doc_codec.h"

namespace tessivo::indexing {

namespace {

// Both powers of two are exact as doubles, while the largest i64 and u64 are not, so the range
// tests below compare against these.
constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr double kTwoPow64 = 18446744073709551616.0;

bool has_nul(std::string_view key) { return key.find('\0') != std::string_view::npos; }

// Leaves a JSON field cannot index (the fast-field writer refuses them in
// JSON columns too, with the same messages).
bool unsupported_leaf(LeafKind kind) {
  return kind == LeafKind::Facet || kind == LeafKind::Bytes || kind == LeafKind::IpAddr ||
         kind == LeafKind::PreTokStr;
}

// The type code and 8 bytes of a float: integral values within the i64
// range (then the u64 range) become integers, saturating at the ends.
std::optional<std::pair<Type, uint64_t>> float_value(double x) {
  // NaN and the infinities get no term at all.
  if (!std::isfinite(x)) return std::nullopt;
  if (x == std::trunc(x)) {
    if (x >= -kTwoPow63 && x < kTwoPow63) return std::pair(Type::I64, i64_term_bits(int64_t(x)));
    // Casting 2^63 to int64_t would be undefined, so this one value is pinned to the i64 maximum.
    // In the same way 2^64 is pinned to the u64 maximum below.
    if (x == kTwoPow63)
      return std::pair(Type::I64, i64_term_bits(std::numeric_limits<int64_t>::max()));
    if (x > kTwoPow63 && x < kTwoPow64) return std::pair(Type::U64, uint64_t(x));
    if (x == kTwoPow64) return std::pair(Type::U64, std::numeric_limits<uint64_t>::max());
  }
  // Only values with a fraction or outside both integer ranges stay floats: 3.0 becomes the I64
  // term 3, while 3.5 and 1e30 are F64 terms.
  return std::pair(Type::F64, f64_term_bits(x));
}

// Small unsigned values take the I64 code, so that 5 gives one and the same term whether it
// arrives as signed, unsigned or 5.0.
std::pair<Type, uint64_t> unsigned_value(uint64_t v) {
  if (v <= uint64_t(std::numeric_limits<int64_t>::max()))
    return std::pair(Type::I64, i64_term_bits(int64_t(v)));
  return std::pair(Type::U64, v);
}

// The type code and 8 bytes of a numeric, bool or date leaf; nothing for a
// float that is not finite.
std::optional<std::pair<Type, uint64_t>> fast_value(const ReferenceValueLeaf& leaf) {
  switch (leaf.kind) {
    case LeafKind::U64:
      return unsigned_value(leaf.u64);
    case LeafKind::I64:
      return std::pair(Type::I64, i64_term_bits(leaf.i64));
    case LeafKind::F64:
      return float_value(leaf.f64);
    case LeafKind::Bool:
      return std::pair(Type::Bool, uint64_t(leaf.boolean ? 1 : 0));
    case LeafKind::Date:
      return std::pair(Type::Date, date_term_bits(DateTime::from_timestamp_nanos(leaf.i64)));
    default:
      return std::nullopt;
  }
}

}  // namespace

// Walks the value depth first and reports the first leaf that cannot be indexed. Members whose key
// holds a NUL are passed over with all they contain, just as index_json_value does, so a refused
// kind below such a key raises no error.
Result<void> check_json_value(const CompactDocValue& value) {
  switch (value.shape()) {
    case ValueShape::Object: {
      Result<void> r;
      value.for_each_member([&](std::string_view key, const CompactDocValue& member) {
        // The visitor has no way to stop the iteration, so once r holds an error the remaining
        // members are only skipped.
        if (r && !has_nul(key)) r = check_json_value(member);
      });
      return r;
    }
    case ValueShape::Array: {
      Result<void> r;
      value.for_each_element([&](const CompactDocValue& e) {
        if (r) r = check_json_value(e);
      });
      return r;
    }
    case ValueShape::Leaf:
      if (const LeafKind kind = value.leaf().kind; unsupported_leaf(kind))
        return std::unexpected(fastfield::detail::not_in_json(kind));
      return {};
  }
  return {};
}

// Recurses with one shared path and term buffer. On entry the term must begin with the field id;
// whatever follows it is overwritten leaf by leaf.
void index_json_value(uint32_t doc, const CompactDocValue& value, TextAnalyzer& analyzer,
                      IndexingTerm& term, JsonPathWriter& path, PostingsWriter& writer,
                      arena::IndexingContext& ctx, IndexingPositionsPerPath& positions) {
  switch (value.shape()) {
    case ValueShape::Object:
      value.for_each_member([&](std::string_view key, const CompactDocValue& member) {
        // A zero byte ends the path inside a serialized JSON term, so a key containing one could
        // not be told from a shorter path.
        if (has_nul(key)) return;
        path.push(key);
        index_json_value(doc, member, analyzer, term, path, writer, ctx, positions);
        // Each push is matched by a pop, which leaves the path as the caller had it for the next
        // member.
        path.pop();
      });
      return;
    case ValueShape::Array:
      // Elements add nothing to the path, so all elements of an array are indexed under the
      // array's own path.
      value.for_each_element([&](const CompactDocValue& e) {
        index_json_value(doc, e, analyzer, term, path, writer, ctx, positions);
      });
      return;
    case ValueShape::Leaf:
      break;
  }
  const ReferenceValueLeaf leaf = value.leaf();
  PW_ASSERT(!unsupported_leaf(leaf.kind));
  // Nulls and non-finite floats return before the path gets an id, so a path seen only with such
  // leaves is never registered.
  if (leaf.kind == LeafKind::Null) return;
  std::optional<std::pair<Type, uint64_t>> fast;
  if (leaf.kind != LeafKind::Str) {
    fast = fast_value(leaf);
    if (!fast) return;
  }
  const uint32_t path_id = ctx.path_to_unordered_id.get_or_allocate_unordered_id(path.as_str());
  // Drops the path id and value left by the previous leaf but keeps the field id.
  term.truncate(IndexingTerm::kFieldLen);
  term.append_u32_be(path_id);
  if (fast) {
    term.append_type_and_u64(fast->first, fast->second);
    writer.subscribe(doc, 0, term, ctx);
    return;
  }
  BoxTokenStream stream = analyzer.token_stream(leaf.text);
  const uint8_t code = static_cast<uint8_t>(Type::Str);
  // The type code is appended before index_text runs, so it belongs to the prefix that is kept in
  // front of every token.
  term.append_bytes(std::span<const uint8_t>(&code, 1));
  // Positions are tracked per path: for {"a": ["x y", "z"]} the second string continues after the
  // first, while another path counts on its own.
  writer.index_text(doc, stream, term, ctx, positions.get_position_from_id(path_id));
}

void json_path_sep_to_dot(std::string& path) {
  for (char& c : path)
    if (c == kJsonPathSegmentSep) c = '.';
}

// Guesses a typed term from text, trying date, then number, then bool, and returns nothing if none
// fits. The given term must hold a JSON path and no value yet. For the text "7" the result is the
// path bytes, the I64 code and the big-endian bytes of 0x8000000000000007.
std::optional<Term> convert_to_fast_value_and_append_to_json_term(const Term& term,
                                                                  std::string_view text,
                                                                  bool truncate_date) {
  PW_ASSERT_MSG(term.typ() == Type::Json, "expecting a Term with a json type and json path");
  const auto value = term.serialized_value_bytes();
  // The first zero ends the path, and it has to be the last byte as well, or a value would already
  // follow it.
  const auto end = std::find(value.begin(), value.end(), uint8_t{0});
  PW_ASSERT_MSG(end != value.end() && end + 1 == value.end(), "JSON value bytes should be empty");
  auto typed = [&](Type type, uint64_t bits) {
    std::vector<uint8_t> bytes(value.begin(), value.end());
    bytes.push_back(static_cast<uint8_t>(type));
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(uint8_t(bits >> shift));
    return Term::with_bytes_and_field_and_payload(Type::Json, term.field(), bytes);
  };
  if (auto date = parse_rfc3339(text)) {
    // Indexed dates are cut to whole seconds, so an exact match needs the cut too; without it the
    // nanoseconds are kept.
    const uint64_t bits =
        truncate_date ? date_term_bits(*date) : i64_term_bits(date->into_timestamp_nanos());
    return typed(Type::Date, bits);
  }
  if (auto number = columnar::NumericalValue::from_str(text)) {
    std::optional<std::pair<Type, uint64_t>> v;
    switch (number->type) {
      case columnar::NumericalType::I64:
        v = std::pair(Type::I64, i64_term_bits(number->i64));
        break;
      case columnar::NumericalType::U64:
        v = unsigned_value(number->u64);
        break;
      case columnar::NumericalType::F64:
        v = float_value(number->f64);
        break;
    }
    // A number without a usable value ends the search here and does not fall through to the bool
    // test.
    if (v) return typed(v->first, v->second);
    return std::nullopt;
  }
  if (text == "true" || text == "false") return typed(Type::Bool, text == "true" ? 1 : 0);
  return std::nullopt;
}

}  // namespace tessivo::indexing
