// The options of a JSON-object field: whether the objects are stored, how
// their text leaves are indexed, whether the leaves go to fast columns, and
// whether a dot inside a key separates path segments.
#pragma once

#include <expected>
#include <optional>

#include "base/json_text.h"
#include "tessivo/schema/text_options.h"

namespace tessivo {

struct JsonObjectOptions {
  bool stored = false;
  // Absent: not indexed. Its `fieldnorms` member is kept and written but a
  // JSON-object field never has field norms.
  std::optional<TextFieldIndexing> indexing;
  FastFieldTextOptions fast;
  bool expand_dots_enabled = false;  // {"a.b": 1} indexed like {"a": {"b": 1}}

  JsonObjectOptions() = default;
  // Takes stored, indexing and fast over; coerce is dropped.
  explicit JsonObjectOptions(const TextOptions& text)
      : stored(text.stored), indexing(text.indexing), fast(text.fast) {}

  bool is_indexed() const { return indexing.has_value(); }
  friend bool operator==(const JsonObjectOptions&, const JsonObjectOptions&) = default;
};

// {"stored":..,"indexing":{..} or null,"fast":..,"expand_dots_enabled":..},
// all four always.
pw::json::Value to_json(const JsonObjectOptions& options);
std::expected<JsonObjectOptions, pw::json::Error> json_object_options_from_json(
    const pw::json::Value& value);

}  // namespace tessivo
