/*
 * Reads the sort clause of a bucket aggregation from JSON into a CustomOrder and renders orders as
 * text. custom_order_from_json unwraps an object or a one-element array, from_single_member takes
 * the lone member's name as the target, and order_from_json reads the direction from its value.
 * Errors raised through order_error quote the offending JSON by way of compact_json and carry its
 * line and column. The functions share no mutable state.
 */
#include "tessivo/aggregation/bucket/order.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>

#include "tessivo/schema/json_writer.h"

namespace tessivo::aggregation {

namespace json = pw::json;
using JsonValue = json::Value;

namespace {

constexpr std::array<std::string_view, 2> kOrderNames = {"asc", "desc"};

std::optional<Order> order_of_name(std::string_view name) {
  if (name == "asc") return Order::Asc;
  if (name == "desc") return Order::Desc;
  return std::nullopt;
}

// Wraps a member's name as a string value placed at the key's own line and column, so that an
// unknown direction written as a key is reported at the key and not at its value.
JsonValue name_value(const json::Member& m) {
  JsonValue name;
  name.kind = JsonValue::Kind::String;
  name.string = m.key;
  name.line = m.key_line;
  name.column = m.key_column;
  return name;
}

// The value with the members of every object in byte order of their names
// (a repeated name keeps its last value).
JsonValue with_sorted_members(const JsonValue& v) {
  JsonValue out = v;
  for (JsonValue& item : out.items) item = with_sorted_members(item);
  if (v.kind == JsonValue::Kind::Object) {
    // The map holds views and pointers into v, which stays untouched while out is rebuilt.
    // {"b":1,"a":2,"b":3} comes out as {"a":2,"b":3}; arrays keep their element order and only
    // have their contents sorted.
    std::map<std::string_view, const json::Member*> last;
    for (const json::Member& m : v.members) last[m.key] = &m;
    out.members.clear();
    for (const auto& [key, m] : last) {
      json::Member sorted = *m;
      sorted.value = with_sorted_members(m->value);
      out.members.push_back(std::move(sorted));
    }
  }
  return out;
}

json::Error order_error(std::string_view message, const JsonValue& about) {
  return json::Error{json::Category::Data,
                     fmt::format("{}, but got {}", message, compact_json(about)), about.line,
                     about.column};
}

// Members are counted as they stand in the value, so an empty object and one with two targets are
// both refused before front() is read.
std::expected<CustomOrder, json::Error> from_single_member(const JsonValue& object) {
  if (object.members.size() != 1)
    return std::unexpected(
        order_error("expected exactly one key-value pair in the order map", object));
  const json::Member& m = object.members.front();
  auto order = order_from_json(m.value);
  if (!order) return std::unexpected(std::move(order.error()));
  return CustomOrder{OrderTarget::from(m.key), *order};
}

}  // namespace

std::string_view order_debug(Order order) { return order == Order::Asc ? "Asc" : "Desc"; }

// Matching is exact: any text other than the two reserved names, "_Key" included, becomes a
// sub-aggregation path, and no check is made here that such an aggregation exists.
OrderTarget OrderTarget::from(std::string_view text) {
  if (text == "_key") return OrderTarget{Key{}};
  if (text == "_count") return OrderTarget{Count{}};
  return OrderTarget{std::string(text)};
}

std::string OrderTarget::to_string() const {
  if (is_key()) return "_key";
  if (is_count()) return "_count";
  return *sub_aggregation();
}

std::string OrderTarget::debug_string() const {
  if (is_key()) return "Key";
  if (is_count()) return "Count";
  return "SubAggregation(" + json::debug_quote(*sub_aggregation()) + ")";
}

std::string CustomOrder::debug_string() const {
  return fmt::format("CustomOrder {{ target: {}, order: {} }}", target.debug_string(),
                     order_debug(order));
}

// Splits at the first dot only: "a.b.c" gives "a" and "b.c". Without a dot the property is empty,
// the same result as for "a.". Both views point into the caller's text and must not outlive it.
std::pair<std::string_view, std::string_view> get_agg_name_and_property(std::string_view path) {
  const size_t dot = path.find('.');
  if (dot == std::string_view::npos) return {path, {}};
  return {path.substr(0, dot), path.substr(dot + 1)};
}

// Takes either "asc" or the map form {"asc": null}. In the map form the name carries the
// direction, so its value has to be null; names are case-sensitive.
std::expected<Order, json::Error> order_from_json(const JsonValue& v) {
  if (v.kind == JsonValue::Kind::String) {
    if (auto o = order_of_name(v.string)) return *o;
    return std::unexpected(json::unknown_variant(v, kOrderNames));
  }
  if (v.kind != JsonValue::Kind::Object)
    return std::unexpected(json::invalid_type(v, "string or map"));
  if (v.members.size() != 1)
    return std::unexpected(json::invalid_value(v, "map with a single key"));
  const json::Member& m = v.members.front();
  auto o = order_of_name(m.key);
  if (!o) return std::unexpected(json::unknown_variant(name_value(m), kOrderNames));
  if (m.value.kind != JsonValue::Kind::Null)
    return std::unexpected(json::invalid_type(m.value, "unit variant"));
  return *o;
}

std::expected<CustomOrder, json::Error> custom_order_from_json(const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::Object:
      return from_single_member(v);
    case JsonValue::Kind::Array:
      // Emptiness is tested first because the later checks read front().
      if (v.items.empty())
        return std::unexpected(order_error("unexpected empty array in order", v));
      if (v.items.size() > 1)
        return std::unexpected(order_error("only one sort order supported currently", v));
      if (v.items.front().kind != JsonValue::Kind::Object)
        return std::unexpected(order_error("expected object as sort order", v.items.front()));
      return from_single_member(v.items.front());
    default:
      return std::unexpected(order_error("unexpected type, expected an object or array", v));
  }
}

std::string compact_json(const JsonValue& value) {
  return jsonw::to_text(with_sorted_members(value), false);
}

}  // namespace tessivo::aggregation
