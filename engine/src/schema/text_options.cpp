/*
 * Holds the options of a text field, merges two sets of them and converts them to and from JSON.
 * Writing and reading are paired by type, with the options for the whole field calling those for
 * indexing and for fast access. Readers start from a default object, overwrite what the input
 * supplies and hand the first error straight up, so a caller never gets a half-filled result.
 */
#include "tessivo/schema/text_options.h"

#include <array>

#include <fmt/format.h>

#include "schema/messages.h"
#include "tessivo/schema/json_writer.h"

namespace tessivo {

using pw::json::Error;
using pw::json::FieldSpec;
using pw::json::Value;

// Sets only the record option and leaves the tokenizer at its default; RAW_TEXT does the reverse.
const TextOptions TOKENIZED_TEXT = TextOptions().set_indexing_options(
    TextFieldIndexing().set_index_option(IndexRecordOption::WithFreqsAndPositions));
const TextOptions RAW_TEXT =
    TextOptions().set_indexing_options(TextFieldIndexing().set_tokenizer("raw"));

std::string FastFieldTextOptions::debug_string() const {
  // A tokenizer takes precedence here, and the enabled flag is not shown beside it.
  if (with_tokenizer)
    return fmt::format("EnabledWithTokenizer {{ with_tokenizer: \"{}\" }}", *with_tokenizer);
  return fmt::format("IsEnabled({})", enabled);
}

// Merges two option sets. Plain flags are combined with OR, but indexing is taken whole from one
// side, the left one first. The order of operands therefore matters when both sides define
// indexing or a fast tokenizer.
TextOptions operator|(const TextOptions& l, const TextOptions& r) {
  TextOptions out;
  out.indexing = l.indexing ? l.indexing : r.indexing;
  out.stored = l.stored || r.stored;
  // A named tokenizer on either side wins over a plain flag, so merging "enabled" with a tokenizer
  // keeps the tokenizer.
  if (l.fast.with_tokenizer)
    out.fast = l.fast;
  else if (r.fast.with_tokenizer)
    out.fast = r.fast;
  else
    out.fast = FastFieldTextOptions::is_enabled(l.fast.enabled || r.fast.enabled);
  out.coerce = l.coerce || r.coerce;
  return out;
}

Value to_json(const TextFieldIndexing& indexing) {
  Value v = jsonw::object();
  jsonw::add(v, "record", jsonw::string(index_record_option_json_name(indexing.record)));
  jsonw::add(v, "fieldnorms", jsonw::boolean(indexing.fieldnorms));
  jsonw::add(v, "tokenizer", jsonw::string(indexing.tokenizer));
  return v;
}

// Writes a bare boolean, or an object once a tokenizer is set. fast_field_text_options_from_json
// accepts the same two shapes.
Value to_json(const FastFieldTextOptions& fast) {
  if (!fast.with_tokenizer) return jsonw::boolean(fast.enabled);
  Value v = jsonw::object();
  jsonw::add(v, "with_tokenizer", jsonw::string(*fast.with_tokenizer));
  return v;
}

Value to_json(const TextOptions& options) {
  Value v = jsonw::object();
  // Unset indexing is left out instead of being written as null, and coerce appears only when
  // true.
  if (options.indexing) jsonw::add(v, "indexing", to_json(*options.indexing));
  jsonw::add(v, "stored", jsonw::boolean(options.stored));
  jsonw::add(v, "fast", to_json(options.fast));
  if (options.coerce) jsonw::add(v, "coerce", jsonw::boolean(true));
  return v;
}

std::expected<TextFieldIndexing, Error> text_field_indexing_from_json(const Value& value) {
  static constexpr std::array<FieldSpec, 3> kFields = {
      FieldSpec{"record", false}, FieldSpec{"fieldnorms", false}, FieldSpec{"tokenizer", false}};
  auto slots = pw::json::read_record(value, "struct TextFieldIndexing", kFields,
                                     "struct TextFieldIndexing with 3 elements");
  if (!slots) return std::unexpected(std::move(slots.error()));
  TextFieldIndexing out;
  // Slots follow the order of kFields, and a null slot means the key was absent and the default
  // stays. Reordering kFields without the indexes would mix up the members.
  if (const Value* v = (*slots)[0]) {
    auto r = index_record_option_from_json(*v);
    if (!r) return std::unexpected(std::move(r.error()));
    out.record = *r;
  }
  if (const Value* v = (*slots)[1]) {
    auto b = pw::json::read_bool(*v);
    if (!b) return std::unexpected(std::move(b.error()));
    out.fieldnorms = *b;
  }
  if (const Value* v = (*slots)[2]) {
    auto s = pw::json::read_string(*v);
    if (!s) return std::unexpected(std::move(s.error()));
    out.tokenizer = std::move(*s);
  }
  return out;
}

std::expected<FastFieldTextOptions, Error> fast_field_text_options_from_json(const Value& value) {
  if (value.kind == Value::Kind::Bool) return FastFieldTextOptions::is_enabled(value.boolean);
  if (value.kind == Value::Kind::Object) {
    const Value* name = nullptr;
    bool repeated = false;
    // Other keys are ignored, but a second "with_tokenizer" makes the object invalid. Once
    // repeated is true it stays so, because name never goes back to null.
    for (const auto& m : value.members) {
      if (m.key != "with_tokenizer") continue;
      repeated = name != nullptr;
      name = &m.value;
    }
    if (name != nullptr && !repeated && name->kind == Value::Kind::String)
      return FastFieldTextOptions::enabled_with_tokenizer(name->string);
  }
  // Every unsupported shape ends here with one common message and the position of the value.
  return std::unexpected(
      Error{pw::json::Category::Data, messages::kUntaggedFastField, value.line, value.column});
}

std::expected<TextOptions, Error> text_options_from_json(const Value& value) {
  static constexpr std::array<FieldSpec, 4> kFields = {
      FieldSpec{"indexing", false}, FieldSpec{"stored", false}, FieldSpec{"fast", false},
      FieldSpec{"coerce", false}};
  auto slots = pw::json::read_record(value, "struct TextOptions", kFields,
                                     "struct TextOptions with 4 elements");
  if (!slots) return std::unexpected(std::move(slots.error()));
  TextOptions out;
  // An explicit null counts as no indexing, just like an absent key. A null for "fast" is not let
  // through this way and ends in an error.
  if (const Value* v = (*slots)[0]; v && v->kind != Value::Kind::Null) {
    auto i = text_field_indexing_from_json(*v);
    if (!i) return std::unexpected(std::move(i.error()));
    out.indexing = std::move(*i);
  }
  if (const Value* v = (*slots)[1]) {
    auto b = pw::json::read_bool(*v);
    if (!b) return std::unexpected(std::move(b.error()));
    out.stored = *b;
  }
  if (const Value* v = (*slots)[2]) {
    auto f = fast_field_text_options_from_json(*v);
    if (!f) return std::unexpected(std::move(f.error()));
    out.fast = std::move(*f);
  }
  if (const Value* v = (*slots)[3]) {
    auto b = pw::json::read_bool(*v);
    if (!b) return std::unexpected(std::move(b.error()));
    out.coerce = *b;
  }
  return out;
}

}  // namespace tessivo
