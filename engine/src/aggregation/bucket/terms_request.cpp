/*
 * Parses a terms aggregation request from JSON and derives its internal form with defaults filled
 * in. An object is matched by key name and an array by position, but both end up as the same nine
 * slots of pointers into the caller's JSON. from_slots then reads the slots in order and returns
 * the first error it meets. from_req works later on the finished record, so the parsed record
 * still shows which options were left out.
 */
#include "tessivo/aggregation/bucket/terms_request.h"

#include <array>

namespace tessivo::aggregation {

namespace json = pw::json;

namespace {

// A name's index here is its slot number. from_slots reads the slots by these indices and an array
// request lists its values in this order, so moving a name changes both.
constexpr std::array<std::string_view, 9> kKeys = {
    "field",   "size",    "segment_size", "show_term_doc_count_error", "min_doc_count", "order",
    "missing", "include", "exclude"};

// Unknown keys give 9, one past the last slot. The two aliases share slot 2 with segment_size, so
// giving two of these three names counts as a duplicate.
size_t key_index(std::string_view key) {
  if (key == "shard_size" || key == "split_size") return 2;
  for (size_t i = 0; i < kKeys.size(); ++i)
    if (kKeys[i] == key) return i;
  return kKeys.size();
}

// An explicit null is treated like an absent key, which leaves the optional field unset.
bool given(const JsonValue* v) { return v != nullptr && v->kind != JsonValue::Kind::Null; }

std::expected<IncludeExcludeParam, json::Error> include_exclude(const JsonValue& v) {
  if (v.kind == JsonValue::Kind::String)
    return IncludeExcludeParam{IncludeExcludeParam::Regex{v.string}};
  if (v.kind != JsonValue::Kind::Array)
    return std::unexpected(json::invalid_type(v, "a string (regex) or an array of strings"));
  std::vector<std::string> values;
  // One item that is not a string rejects the whole list; an empty array gives an empty list.
  for (const JsonValue& item : v.items) {
    auto s = json::read_string(item);
    if (!s) return std::unexpected(std::move(s.error()));
    values.push_back(std::move(*s));
  }
  return IncludeExcludeParam{std::move(values)};
}

// Reads the nine slots (null pointers for keys not given) into the record.
std::expected<TermsAggregation, json::Error> from_slots(const std::array<const JsonValue*, 9>& f,
                                                        const JsonValue& record) {
  TermsAggregation out;
  // Tests for absence only, unlike the optional slots: an explicit null goes on to read_string.
  if (f[0] == nullptr) return std::unexpected(json::missing_field("field", record));
  auto field = json::read_string(*f[0]);
  if (!field) return std::unexpected(std::move(field.error()));
  out.field = std::move(*field);
  for (size_t i : {size_t{1}, size_t{2}}) {
    if (!given(f[i])) continue;
    auto n = json::read_u32(*f[i]);
    if (!n) return std::unexpected(std::move(n.error()));
    (i == 1 ? out.size : out.segment_size) = *n;
  }
  if (given(f[3])) {
    auto b = json::read_bool(*f[3]);
    if (!b) return std::unexpected(std::move(b.error()));
    out.show_term_doc_count_error = *b;
  }
  if (given(f[4])) {
    auto n = json::read_u64(*f[4]);
    if (!n) return std::unexpected(std::move(n.error()));
    out.min_doc_count = *n;
  }
  if (given(f[5])) {
    auto o = custom_order_from_json(*f[5]);
    if (!o) return std::unexpected(std::move(o.error()));
    out.order = std::move(*o);
  }
  if (given(f[6])) {
    auto k = Key::from_json(*f[6]);
    if (!k) return std::unexpected(std::move(k.error()));
    out.missing = std::move(*k);
  }
  for (size_t i : {size_t{7}, size_t{8}}) {
    if (!given(f[i])) continue;
    auto p = include_exclude(*f[i]);
    if (!p) return std::unexpected(std::move(p.error()));
    (i == 7 ? out.include : out.exclude) = std::move(*p);
  }
  return out;
}

}  // namespace

std::expected<TermsAggregation, json::Error> terms_aggregation_from_json(const JsonValue& v) {
  std::array<const JsonValue*, 9> slots{};
  if (v.kind == JsonValue::Kind::Array) {
    if (v.items.empty())
      return std::unexpected(json::invalid_length(0, "struct TermsAggregation with 9 elements", v));
    if (v.items.size() > slots.size())
      return std::unexpected(json::too_many_elements(v.items.size(), slots.size(), v));
    // A short array is accepted and its missing tail stays null: ["f", 5] sets field and size
    // only.
    for (size_t i = 0; i < v.items.size(); ++i) slots[i] = &v.items[i];
    return from_slots(slots, v);
  }
  if (v.kind != JsonValue::Kind::Object)
    return std::unexpected(json::invalid_type(v, "struct TermsAggregation"));
  for (const json::Member& m : v.members) {
    const size_t i = key_index(m.key);
    if (i == kKeys.size()) continue;
    // A slot is taken even when its value was null, so a null followed by a number is still a
    // duplicate. The error carries the main name, so shard_size after segment_size is reported as
    // segment_size.
    if (slots[i] != nullptr) {
      json::Member named = m;
      named.key = std::string(kKeys[i]);
      return std::unexpected(json::duplicate_field(named));
    }
    slots[i] = &m.value;
  }
  return from_slots(slots, v);
}

TermsAggregationInternal TermsAggregationInternal::from_req(const TermsAggregation& req) {
  TermsAggregationInternal out;
  out.field = req.field;
  out.size = req.size.value_or(10);
  // Multiplied in 64 bits and then capped, since the product can pass 32 bits: size 10 gives 100,
  // and size 500000000 gives 4294967295 instead of wrapping.
  const uint64_t tenfold = std::min<uint64_t>(uint64_t{out.size} * 10, UINT32_MAX);
  // Never below size: size 50 with a requested segment_size of 20 gives 50.
  out.segment_size = std::max(out.size, req.segment_size.value_or(static_cast<uint32_t>(tenfold)));
  out.min_doc_count = req.min_doc_count.value_or(1);
  out.order = req.order.value_or(CustomOrder{});
  // When not given, this is on only for descending order by count.
  out.show_term_doc_count_error = req.show_term_doc_count_error.value_or(
      out.order.target.is_count() && out.order.order == Order::Desc);
  out.missing = req.missing;
  return out;
}

}  // namespace tessivo::aggregation
