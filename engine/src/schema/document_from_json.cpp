/*
 * Turns JSON into documents under the control of a schema, and converts NamedFieldDocument to and
 * from JSON. parse_json parses the text and passes the object to from_json_object, which looks up
 * each key in the schema, lets the field's type convert the value and adds the result to a
 * CompactDoc. convert_named_doc fills a CompactDoc from values that are already typed. Failures
 * travel as DocParsingError, which to_tessivo_error turns into the general error type.
 */
#include "tessivo/schema/document_from_json.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.h"
#include "schema/messages.h"
#include "tessivo/schema/json_writer.h"
#include "tessivo/schema/stored_doc_codec.h"
#include "tessivo/schema/value_json.h"

namespace tessivo {

using pw::json::Value;

namespace {

constexpr size_t kSampleChars = 20;

// The first `n` characters of the text (invalid UTF-8 read lossily).
std::string first_chars(std::string_view text, size_t n) {
  // Repairing the text first means the loop below sees only well-formed UTF-8, so the cut always
  // falls between characters.
  std::string s = pw::utf8_lossy(text);
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<uint8_t>(s[i]) & 0xC0) == 0x80) continue;  // inside a character
    // Only lead bytes reach this line, and the cut is made at the lead byte of character n + 1.
    // With n = 2, "héllo" is cut at byte 3 and gives "hé"; a text of n characters or fewer is
    // returned whole.
    if (chars++ == n) return s.substr(0, i);
  }
  return s;
}

DocParsingError invalid_json(std::string_view text) {
  DocParsingError e;
  e.kind = DocParsingError::Kind::InvalidJson;
  e.sample = first_chars(text, kSampleChars);
  return e;
}

// The members of an object in ascending key order; of a repeated key the
// last one.
std::vector<const pw::json::Member*> sorted_members(const Value& object) {
  // The pointers refer into `object`, which must outlive the result.
  std::vector<const pw::json::Member*> sorted;
  sorted.reserve(object.members.size());
  for (const auto& m : object.members) sorted.push_back(&m);
  // Stability keeps repeated keys in document order, so the last of each equal run is the last one
  // in the text. {"b":1,"a":2,"b":3} gives a: 2, b: 3.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->key < b->key; });
  std::vector<const pw::json::Member*> last;
  last.reserve(sorted.size());
  for (size_t i = 0; i < sorted.size(); ++i)
    if (i + 1 == sorted.size() || sorted[i + 1]->key != sorted[i]->key) last.push_back(sorted[i]);
  return last;
}

}  // namespace

std::expected<NamedFieldDocument, pw::json::Error> NamedFieldDocument::from_json(
    const Value& value) {
  if (value.kind != Value::Kind::Object)
    return std::unexpected(pw::json::invalid_type(value, "tuple struct NamedFieldDocument"));
  NamedFieldDocument doc;
  // Every member must be an array, even for a single value. A repeated name replaces the values
  // read earlier, and the first member of another kind fails the whole conversion.
  for (const auto& m : value.members) {
    if (m.value.kind != Value::Kind::Array)
      return std::unexpected(pw::json::invalid_type(m.value, "a sequence"));
    std::vector<OwnedValue> values;
    values.reserve(m.value.items.size());
    for (const auto& item : m.value.items) values.push_back(owned_value_from_json(item));
    doc.fields[m.key] = std::move(values);
  }
  return doc;
}

std::expected<Value, std::string> NamedFieldDocument::to_json() const {
  Value out = jsonw::object();
  for (const auto& [name, values] : fields) {
    Value list = jsonw::array();
    for (const auto& v : values) {
      auto j = owned_value_to_json(v);
      // One value that cannot be written fails the whole document, so no partial JSON is returned.
      if (!j) return std::unexpected(std::move(j.error()));
      list.items.push_back(std::move(*j));
    }
    jsonw::add(out, name, std::move(list));
  }
  return out;
}

// The short message for invalid JSON leaves out the sample; debug_string includes it, which is why
// to_tessivo_error builds on the latter.
std::string DocParsingError::to_string() const {
  if (kind == Kind::InvalidJson) return messages::kNotValidJson;
  return fmt::format("The field '{}' could not be parsed: {}", pw::json::debug_quote(field),
                     value_error.debug_string());
}

std::string DocParsingError::debug_string() const {
  if (kind == Kind::InvalidJson)
    return fmt::format("InvalidJson({})", pw::json::debug_quote(sample));
  return fmt::format("ValueError({}, {})", pw::json::debug_quote(field),
                     value_error.debug_string());
}

TessivoError DocParsingError::to_tessivo_error() const {
  return TessivoError::invalid_argument(messages::kFailedToParseDocument + debug_string());
}

std::expected<CompactDoc, DocParsingError> parse_json(const Schema& schema, std::string_view text) {
  auto json = pw::json::parse(text);
  // A syntax error and a top-level value that is not an object are reported alike, with the start
  // of the input as the sample.
  if (!json || json->kind != Value::Kind::Object) return std::unexpected(invalid_json(text));
  return from_json_object(schema, *json);
}

std::expected<CompactDoc, DocParsingError> from_json_object(const Schema& schema,
                                                            const Value& object) {
  // Callers can come here without parse_json, so the kind is tested again. With no source text at
  // hand, the sample is taken from the value written back as JSON.
  if (object.kind != Value::Kind::Object)
    return std::unexpected(invalid_json(jsonw::to_text(object)));
  CompactDoc doc;
  // Fields are added in key order, not in the order of the input.
  for (const pw::json::Member* m : sorted_members(object)) {
    auto field = schema.get_field(m->key);
    if (!field) continue;  // names the schema does not hold are skipped
    const FieldType& type = schema.field_entry(*field).field_type();
    // Converts and adds one JSON value; a returned error means that nothing was added for it. The
    // error names the field by its JSON key.
    auto add = [&](const Value& json) -> std::optional<DocParsingError> {
      auto value = type.value_from_json(json);
      if (!value) {
        DocParsingError e;
        e.kind = DocParsingError::Kind::ValueError;
        e.field = m->key;
        e.value_error = std::move(value.error());
        return e;
      }
      doc.add_field_value(*field, *value);
      return std::nullopt;
    };
    // A top-level array means several values of the field, each converted on its own, so [] adds
    // none. An array nested inside it goes to the type's converter as a single value.
    if (m->value.kind == Value::Kind::Array) {
      for (const Value& item : m->value.items)
        if (auto e = add(item)) return std::unexpected(std::move(*e));
    } else if (auto e = add(m->value)) {
      return std::unexpected(std::move(*e));
    }
  }
  return doc;
}

Result<CompactDoc> convert_named_doc(const Schema& schema, const NamedFieldDocument& named) {
  CompactDoc doc;
  for (const auto& [name, values] : named.fields) {
    auto field = schema.get_field(name);
    // Unknown names are skipped as in from_json_object, but the values are added as they are,
    // without a conversion by the field's type.
    if (!field) continue;
    for (const OwnedValue& v : values) doc.add_field_value(*field, v);
  }
  return doc;
}

}  // namespace tessivo
