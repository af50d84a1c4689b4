// Documents built from JSON text whose keys are field names, and from named
// documents (field name -> values). Both resolve names through the schema,
// skip names it does not hold, and add values grouped by field in ascending
// field-name order.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.h"
#include "tessivo/common/error.h"
#include "tessivo/schema/compact_doc.h"
#include "tessivo/schema/schema.h"
#include "tessivo/schema/value_parsing_error.h"

namespace tessivo {

// Field name -> values, ordered by name. Its JSON form is an object whose
// members are arrays of values.
struct NamedFieldDocument {
  std::map<std::string, std::vector<OwnedValue>> fields;

  // Reads the JSON form; a value that is not an object fails with the
  // expectation "tuple struct NamedFieldDocument", a member that is not an
  // array with "a sequence". Of a repeated name the last one counts.
  static std::expected<NamedFieldDocument, pw::json::Error> from_json(const pw::json::Value& value);
  // Writes the JSON form (see owned_value_to_json for the values).
  std::expected<pw::json::Value, std::string> to_json() const;

  friend bool operator==(const NamedFieldDocument&, const NamedFieldDocument&) = default;
};

// Why JSON text did not become a document.
struct DocParsingError {
  enum class Kind : uint8_t { InvalidJson, ValueError };

  Kind kind = Kind::InvalidJson;
  std::string sample;             // InvalidJson: the first 20 characters of the input
  std::string field;              // ValueError: the member's key
  ValueParsingError value_error;  // ValueError: why its value was refused

  // "The provided string is not valid JSON", or "The field '\"title\"'
  // could not be parsed: " and the value error's debug form.
  std::string to_string() const;
  // InvalidJson("[1,2]") or ValueError("title", TypeError { ... }).
  std::string debug_string() const;
  // InvalidArgument "Failed to parse document " + the debug form.
  TessivoError to_tessivo_error() const;
};

// Parses the text as one JSON object and continues with from_json_object.
// Anything else (invalid JSON, another kind of value, trailing text) fails
// with InvalidJson; the JSON reader's own message is dropped.
std::expected<CompactDoc, DocParsingError> parse_json(const Schema& schema, std::string_view text);

// Adds the members whose keys name fields, in ascending key order (of a
// repeated key the last one counts); an array adds each element as its own
// value. The first value the field's type refuses fails the whole call with
// ValueError. Requires an object; another value fails with InvalidJson.
std::expected<CompactDoc, DocParsingError> from_json_object(const Schema& schema,
                                                            const pw::json::Value& object);

// Adds the values of the names the schema holds, unconverted, in ascending
// name order. Never fails.
Result<CompactDoc> convert_named_doc(const Schema& schema, const NamedFieldDocument& doc);

}  // namespace tessivo
