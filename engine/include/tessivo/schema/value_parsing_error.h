// Why a JSON value could not become a value of a field: the error of
// `FieldType::value_from_json`, with its display text and debug form. The
// offending JSON value is kept and written back as compact JSON text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_text.h"

namespace tessivo {

struct ValueParsingError {
  enum class Kind : uint8_t { OverflowError, TypeError, ParseError, InvalidBase64 };

  Kind kind = Kind::TypeError;
  std::string expected;  // OverflowError, TypeError: what the field wanted
  std::string error;     // ParseError: the parser's text
  std::string base64;    // InvalidBase64: the text given
  pw::json::Value json;  // OverflowError, TypeError, ParseError: the value given

  static ValueParsingError overflow(std::string_view expected, pw::json::Value json);
  static ValueParsingError type_error(std::string_view expected, pw::json::Value json);
  static ValueParsingError parse_error(std::string error, pw::json::Value json);
  static ValueParsingError invalid_base64(std::string base64);

  // "Overflow error. Expected u64, got -1", "Type error. Expected a u64, got
  // \"12\"", "Parse  error on \"10.0.0\": invalid IP address syntax",
  // "Invalid base64: ab$".
  std::string to_string() const;
  // TypeError { expected: "a u64", json: "12" }: the variant, its texts
  // quoted and escaped, the JSON value as compact JSON text.
  std::string debug_string() const;

  friend bool operator==(const ValueParsingError& a, const ValueParsingError& b) {
    return a.to_string() == b.to_string() && a.kind == b.kind;
  }
};

}  // namespace tessivo
