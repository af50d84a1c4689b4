#include "tessivo/indexing/json_indexing.h"

#include <cmath>
#include <limits>

#include "base/internal_fault.h"
#include "indexing/messages.h"

namespace tessivo::indexing {

namespace {

constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr double kTwoPow64 = 18446744073709551616.0;

bool has_nul(std::string_view key) { return key.find('\0') != std::string_view::npos; }

std::optional<const char*> unsupported_leaf(LeafKind kind) {
  switch (kind) {
    case LeafKind::Facet:
      return messages::kJsonFacet;
    case LeafKind::Bytes:
      return messages::kJsonBytes;
    case LeafKind::IpAddr:
      return messages::kJsonIpAddr;
    case LeafKind::PreTokStr:
      return messages::kJsonPreTokenized;
    default:
      return std::nullopt;
  }
}

// The type code and 8 bytes of a numeric, bool or date leaf; nothing for a
// float that is not finite.
std::optional<std::pair<Type, uint64_t>> fast_value(const ReferenceValueLeaf& leaf) {
  switch (leaf.kind) {
    case LeafKind::U64:
      if (leaf.u64 <= uint64_t(std::numeric_limits<int64_t>::max()))
        return std::pair(Type::I64, i64_term_bits(int64_t(leaf.u64)));
      return std::pair(Type::U64, leaf.u64);
    case LeafKind::I64:
      return std::pair(Type::I64, i64_term_bits(leaf.i64));
    case LeafKind::F64: {
      const double x = leaf.f64;
      if (!std::isfinite(x)) return std::nullopt;
      if (x == std::trunc(x)) {
        if (x >= -kTwoPow63 && x < kTwoPow63)
          return std::pair(Type::I64, i64_term_bits(int64_t(x)));
        if (x == kTwoPow63)
          return std::pair(Type::I64, i64_term_bits(std::numeric_limits<int64_t>::max()));
        if (x > kTwoPow63 && x < kTwoPow64) return std::pair(Type::U64, uint64_t(x));
        if (x == kTwoPow64) return std::pair(Type::U64, std::numeric_limits<uint64_t>::max());
      }
      return std::pair(Type::F64, f64_term_bits(x));
    }
    case LeafKind::Bool:
      return std::pair(Type::Bool, uint64_t(leaf.boolean ? 1 : 0));
    case LeafKind::Date:
      return std::pair(Type::Date, date_term_bits(DateTime::from_timestamp_nanos(leaf.i64)));
    default:
      return std::nullopt;
  }
}

}  // namespace

Result<void> check_json_value(const CompactDocValue& value) {
  switch (value.shape()) {
    case ValueShape::Object: {
      Result<void> r;
      value.for_each_member([&](std::string_view key, const CompactDocValue& member) {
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
      if (auto message = unsupported_leaf(value.leaf().kind))
        return std::unexpected(TessivoError::invalid_argument(*message));
      return {};
  }
  return {};
}

void index_json_value(uint32_t doc, const CompactDocValue& value, TextAnalyzer& analyzer,
                      IndexingTerm& term, JsonPathWriter& path, PostingsWriter& writer,
                      arena::IndexingContext& ctx, IndexingPositionsPerPath& positions) {
  switch (value.shape()) {
    case ValueShape::Object:
      value.for_each_member([&](std::string_view key, const CompactDocValue& member) {
        if (has_nul(key)) return;
        path.push(key);
        index_json_value(doc, member, analyzer, term, path, writer, ctx, positions);
        path.pop();
      });
      return;
    case ValueShape::Array:
      value.for_each_element([&](const CompactDocValue& e) {
        index_json_value(doc, e, analyzer, term, path, writer, ctx, positions);
      });
      return;
    case ValueShape::Leaf:
      break;
  }
  const ReferenceValueLeaf leaf = value.leaf();
  PW_ASSERT(!unsupported_leaf(leaf.kind));
  if (leaf.kind == LeafKind::Null) return;
  std::optional<std::pair<Type, uint64_t>> fast;
  if (leaf.kind != LeafKind::Str) {
    fast = fast_value(leaf);
    if (!fast) return;
  }
  const uint32_t path_id = ctx.path_to_unordered_id.get_or_allocate_unordered_id(path.as_str());
  term.truncate(IndexingTerm::kFieldLen);
  term.append_u32_be(path_id);
  if (fast) {
    term.append_type_and_u64(fast->first, fast->second);
    writer.subscribe(doc, 0, term, ctx);
    return;
  }
  BoxTokenStream stream = analyzer.token_stream(leaf.text);
  const uint8_t code = static_cast<uint8_t>(Type::Str);
  term.append_bytes(std::span<const uint8_t>(&code, 1));
  writer.index_text(doc, stream, term, ctx, positions.get_position_from_id(path_id));
}

}  // namespace tessivo::indexing
