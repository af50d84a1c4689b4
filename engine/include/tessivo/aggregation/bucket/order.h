// How bucket aggregations rank their buckets: a direction (`Order`), what is
// compared (`OrderTarget`: the key, the document count, or a metric of a
// sub-aggregation named by a path) and the two together (`CustomOrder`, the
// "order" of a terms aggregation). Plain values read from request JSON.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/json_text.h"

namespace tessivo::aggregation {

enum class Order : uint8_t { Asc, Desc };

// "Asc" or "Desc".
std::string_view order_debug(Order order);

struct OrderTarget {
  struct Key {
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct Count {
    friend bool operator==(const Count&, const Count&) = default;
  };
  // A sub-aggregation name, optionally followed by "." and a property.
  std::variant<Key, Count, std::string> value;

  // "_key" and "_count" (exact), any other text a sub-aggregation path.
  static OrderTarget from(std::string_view text);
  // The text `from` reads back.
  std::string to_string() const;
  // Key, Count or SubAggregation("path").
  std::string debug_string() const;
  bool is_key() const { return value.index() == 0; }
  bool is_count() const { return value.index() == 1; }
  const std::string* sub_aggregation() const { return std::get_if<std::string>(&value); }
  friend bool operator==(const OrderTarget&, const OrderTarget&) = default;
};

struct CustomOrder {
  OrderTarget target{OrderTarget::Count{}};
  Order order = Order::Desc;

  // CustomOrder { target: Count, order: Desc }.
  std::string debug_string() const;
  friend bool operator==(const CustomOrder&, const CustomOrder&) = default;
};

// Splits a sub-aggregation path at its first "." (the dot belongs to
// neither part); a path without a dot has an empty property.
std::pair<std::string_view, std::string_view> get_agg_name_and_property(std::string_view path);

// "asc" / "desc", or an object whose one member is one of them with null.
std::expected<Order, pw::json::Error> order_from_json(const pw::json::Value& value);
// An object of one (target, order) member, or an array holding one such
// object; the errors end in ", but got " and the offending value as compact
// JSON (members in byte order of their names).
std::expected<CustomOrder, pw::json::Error> custom_order_from_json(const pw::json::Value& value);

// Compact JSON of a parsed value, object members in byte order of their
// names (a repeated name keeps its last value).
std::string compact_json(const pw::json::Value& value);

}  // namespace tessivo::aggregation
