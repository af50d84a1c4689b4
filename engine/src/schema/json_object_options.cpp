/*
 * Converts JsonObjectOptions to a JSON object and back. Reading accepts an object keyed by name or
 * an array of four elements, and read_record turns both into slots that are then picked by
 * position. The first part that fails to convert ends the reading, and its error goes to the
 * caller unchanged.
 */
#include "tessivo/schema/json_object_options.h"

#include <array>

#include "tessivo/schema/json_writer.h"

namespace tessivo {

using pw::json::Error;
using pw::json::FieldSpec;
using pw::json::Value;

Value to_json(const JsonObjectOptions& o) {
  Value v = jsonw::object();
  jsonw::add(v, "stored", jsonw::boolean(o.stored));
  // Unset indexing is written as an explicit null, which the reader below treats the same as a
  // missing key.
  jsonw::add(v, "indexing", o.indexing ? to_json(*o.indexing) : jsonw::null());
  jsonw::add(v, "fast", to_json(o.fast));
  jsonw::add(v, "expand_dots_enabled", jsonw::boolean(o.expand_dots_enabled));
  return v;
}

std::expected<JsonObjectOptions, Error> json_object_options_from_json(const Value& value) {
  // In the array form "indexing" is required (it may be null); in the object
  // form it is optional.
  static constexpr std::array<FieldSpec, 4> kObjectFields = {
      FieldSpec{"stored", true}, FieldSpec{"indexing", false}, FieldSpec{"fast", true},
      FieldSpec{"expand_dots_enabled", false}};
  static constexpr std::array<FieldSpec, 4> kArrayFields = {
      FieldSpec{"stored", true}, FieldSpec{"indexing", true}, FieldSpec{"fast", true},
      FieldSpec{"expand_dots_enabled", false}};
  // Both tables list the fields in the same order, so slot numbers 0 to 3 mean the same in either
  // form.
  const auto& fields = value.kind == Value::Kind::Array ? kArrayFields : kObjectFields;
  auto slots = pw::json::read_record(value, "struct JsonObjectOptions", fields,
                                     "struct JsonObjectOptions with 4 elements");
  if (!slots) return std::unexpected(std::move(slots.error()));
  JsonObjectOptions o;
  // Slots 0 and 2 are required in both tables, so they are dereferenced without the null test that
  // slots 1 and 3 get.
  auto stored = pw::json::read_bool(*(*slots)[0]);
  if (!stored) return std::unexpected(std::move(stored.error()));
  o.stored = *stored;
  if (const Value* i = (*slots)[1]; i && i->kind != Value::Kind::Null) {
    auto indexing = text_field_indexing_from_json(*i);
    if (!indexing) return std::unexpected(std::move(indexing.error()));
    o.indexing = std::move(*indexing);
  }
  auto fast = fast_field_text_options_from_json(*(*slots)[2]);
  if (!fast) return std::unexpected(std::move(fast.error()));
  o.fast = std::move(*fast);
  // When the key is absent, the value that a default-constructed JsonObjectOptions holds is kept.
  if (const Value* e = (*slots)[3]) {
    auto b = pw::json::read_bool(*e);
    if (!b) return std::unexpected(std::move(b.error()));
    o.expand_dots_enabled = *b;
  }
  return o;
}

}  // namespace tessivo
