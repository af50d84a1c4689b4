// The conversion of a JSON value into a document value for a field kind,
// and the texts of its error.

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "schema/messages.h"
#include "tessivo/schema/field_entry.h"
#include "tessivo/schema/json_writer.h"
#include "tessivo/schema/stored_doc_codec.h"
#include "tessivo/schema/value_json.h"
#include "tessivo/schema/value_parsing_error.h"

namespace tessivo {

using pw::json::Value;

namespace {

// Shared by the two error kinds that carry an expected type. The error and base64 members are not
// set here, and the texts below do not read them for these kinds.
ValueParsingError expected_error(ValueParsingError::Kind kind, std::string_view expected,
                                 Value json) {
  ValueParsingError e;
  e.kind = kind;
  e.expected = expected;
  e.json = std::move(json);
  return e;
}

}  // namespace

// Used when a JSON number does not suit an integer field. That covers values out of range as well
// as fractions, and negative numbers for a u64.
ValueParsingError ValueParsingError::overflow(std::string_view expected, Value json) {
  return expected_error(Kind::OverflowError, expected, std::move(json));
}

ValueParsingError ValueParsingError::type_error(std::string_view expected, Value json) {
  return expected_error(Kind::TypeError, expected, std::move(json));
}

// Carries the message of the parser that refused the text, next to the JSON value it was given.
ValueParsingError ValueParsingError::parse_error(std::string error, Value json) {
  ValueParsingError e;
  e.kind = Kind::ParseError;
  e.error = std::move(error);
  e.json = std::move(json);
  return e;
}

// Keeps only the refused string; the json member is not set, so neither text below prints it.
ValueParsingError ValueParsingError::invalid_base64(std::string base64) {
  ValueParsingError e;
  e.kind = Kind::InvalidBase64;
  e.base64 = std::move(base64);
  return e;
}

// Message form of the error. Each case reads just the members that the factory for its kind has
// filled.
std::string ValueParsingError::to_string() const {
  switch (kind) {
    case Kind::OverflowError:
      return fmt::format("Overflow error. Expected {}, got {}", expected, jsonw::to_text(json));
    case Kind::TypeError:
      return fmt::format("Type error. Expected {}, got {}", expected, jsonw::to_text(json));
    case Kind::ParseError:
      return fmt::format("Parse  error on {}: {}", jsonw::to_text(json), error);
    case Kind::InvalidBase64:
      return fmt::format("Invalid base64: {}", base64);
  }
  return {};
}

// Structured form of the same error, with the text members quoted so that blanks and special
// characters stand out.
std::string ValueParsingError::debug_string() const {
  using pw::json::debug_quote;
  switch (kind) {
    case Kind::OverflowError:
      return fmt::format("OverflowError {{ expected: {}, json: {} }}", debug_quote(expected),
                         jsonw::to_text(json));
    case Kind::TypeError:
      return fmt::format("TypeError {{ expected: {}, json: {} }}", debug_quote(expected),
                         jsonw::to_text(json));
    case Kind::ParseError:
      return fmt::format("ParseError {{ error: {}, json: {} }}", debug_quote(error),
                         jsonw::to_text(json));
    case Kind::InvalidBase64:
      return fmt::format("InvalidBase64 {{ base64: {} }}", debug_quote(base64));
  }
  return {};
}

namespace {

// Decimal digits with an optional leading sign ('-' only when `negative_ok`),
// nothing else; the value must fit the type.
template <typename T>
std::optional<T> parse_integer(std::string_view s, bool negative_ok) {
  const bool negative = !s.empty() && s[0] == '-';
  // A minus sign is refused for unsigned targets before any digit is read, so even "-0" fails
  // there.
  if (negative && !negative_ok) return std::nullopt;
  // Stays a view into s. That way the start pointer can step back one byte to take in the '-' when
  // there is one.
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // Catches an empty string, a lone sign and a second sign: "+-5" leaves "-5" here, and '-' is not
  // a digit.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  // from_chars takes a '-' but no '+'.
  const char* from = negative ? digits.data() - 1 : digits.data();
  T v{};
  auto [end, ec] = std::from_chars(from, digits.data() + digits.size(), v);
  // A number too large for T ends here as well: 18446744073709551616 is one past the largest
  // uint64_t and gives nullopt.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// Ignores letter case in a only; b has to be given in lower case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

// Decimal or exponent notation with an optional sign, or inf, infinity and
// nan in any letter case. Magnitudes beyond the double range read as
// infinity, below it as zero.
std::optional<double> parse_float(std::string_view s) {
  bool negative = false;
  // The sign is taken off because from_chars does not accept '+', and is multiplied back in at the
  // end, which also keeps "-0" as negative zero.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (iequals(s, "inf") || iequals(s, "infinity"))
    return sign * std::numeric_limits<double>::infinity();
  // A sign before nan is accepted but has no effect.
  if (iequals(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
  size_t i = 0, mantissa_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mantissa_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mantissa_digits;
  }
  // At least one digit is needed before or after the point: "5." and ".5" pass, "." and "e5" do
  // not.
  if (mantissa_digits == 0) return std::nullopt;
  bool exponent_negative = false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exponent_negative = s[i++] == '-';
    const size_t digits_from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // An exponent mark has to be followed by digits, so "1e" and "1e+" are refused.
    if (i == digits_from) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range)
    return sign * (exponent_negative ? 0.0 : std::numeric_limits<double>::infinity());
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return sign * v;
}

using Converted = std::expected<OwnedValue, ValueParsingError>;

// Converts a JSON string for the given field kind. Numbers and booleans are read from text only
// when the field coerces. Dates, facets, bytes and IP addresses are parsed regardless of that
// setting, since a string is their JSON form.
Converted from_string(const FieldType& type, const Value& json) {
  const std::string& s = json.string;
  const bool coerce = type.coerce();
  switch (type.kind()) {
    case FieldKind::Str:
      return OwnedValue::str(s);
    case FieldKind::U64:
      // Without coercion the message names only the plain type; with it, the message further down
      // also mentions the string form.
      if (!coerce) return std::unexpected(ValueParsingError::type_error("a u64", json));
      if (auto v = parse_integer<uint64_t>(s, false)) return OwnedValue::u64(*v);
      return std::unexpected(ValueParsingError::type_error("a u64 or a u64 as string", json));
    case FieldKind::I64:
      if (!coerce) return std::unexpected(ValueParsingError::type_error("a i64", json));
      if (auto v = parse_integer<int64_t>(s, true)) return OwnedValue::i64(*v);
      return std::unexpected(ValueParsingError::type_error("a i64 or a i64 as string", json));
    case FieldKind::F64:
      if (!coerce) return std::unexpected(ValueParsingError::type_error("a f64", json));
      if (auto v = parse_float(s)) return OwnedValue::f64(*v);
      return std::unexpected(ValueParsingError::type_error("a f64 or a f64 as string", json));
    case FieldKind::Bool:
      if (!coerce) return std::unexpected(ValueParsingError::type_error("a boolean", json));
      // Only the exact lower-case words count; "True" or "1" is a type error.
      if (s == "true" || s == "false") return OwnedValue::boolean(s == "true");
      return std::unexpected(ValueParsingError::type_error("a i64 or a bool as string", json));
    case FieldKind::Date:
      if (auto d = parse_rfc3339(s)) return OwnedValue::date(*d);
      return std::unexpected(ValueParsingError::type_error("rfc3339 format", json));
    case FieldKind::Facet: {
      // Text that is not a facet path is refused with the facet's own message.
      auto facet = Facet::from_text(s);
      if (!facet)
        return std::unexpected(ValueParsingError::parse_error(facet.error().to_string(), json));
      return OwnedValue::facet(std::move(*facet));
    }
    case FieldKind::Bytes:
      if (auto b = base64_decode(s)) return OwnedValue::bytes(std::move(*b));
      // Reports the string alone, unlike the other refusals here, which pass on the JSON value.
      return std::unexpected(ValueParsingError::invalid_base64(s));
    case FieldKind::JsonObject:
      return std::unexpected(ValueParsingError::type_error("a json object", json));
    case FieldKind::IpAddr:
      if (auto ip = parse_ip_addr(s)) return OwnedValue::ip_addr(*ip);
      return std::unexpected(ValueParsingError::parse_error(messages::kBadIpAddr, json));
  }
  return std::unexpected(ValueParsingError::type_error(type_name(type.value_type()), json));
}

// Converts a JSON number, which arrives as Int, UInt or Float. The error kind tells two cases
// apart: overflow for a number that an integer field can't hold, type_error for a field that does
// not take numbers.
Converted from_number(const FieldType& type, const Value& json) {
  const bool is_int = json.kind == Value::Kind::Int;
  const bool is_uint = json.kind == Value::Kind::UInt;
  switch (type.kind()) {
    case FieldKind::I64:
    // A number given to a date field comes out as an I64 value; only the string form yields a
    // Date.
    case FieldKind::Date:
      if (is_int) return OwnedValue::i64(json.int_value);
      // An unsigned number is accepted up to 9223372036854775807. One more would turn negative in
      // the cast, so it is reported as overflow instead.
      if (is_uint && json.uint_value <= static_cast<uint64_t>(INT64_MAX))
        return OwnedValue::i64(static_cast<int64_t>(json.uint_value));
      return std::unexpected(ValueParsingError::overflow("an i64 int", json));
    case FieldKind::U64:
      // Goes by the kind of the JSON value, not its size: a Float such as 3.0 is refused, and so
      // is anything held as Int. Non-negative integers therefore have to arrive as UInt.
      if (is_uint) return OwnedValue::u64(json.uint_value);
      return std::unexpected(ValueParsingError::overflow("u64", json));
    case FieldKind::F64:
      // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
      return OwnedValue::f64(is_int    ? static_cast<double>(json.int_value)
                             : is_uint ? static_cast<double>(json.uint_value)
                                       : json.float_value);
    case FieldKind::Bool:
      return std::unexpected(ValueParsingError::type_error("a boolean", json));
    case FieldKind::Str:
      // With coercion the number is stored as its JSON text.
      if (type.coerce()) return OwnedValue::str(jsonw::to_text(json));
      return std::unexpected(ValueParsingError::type_error("a string", json));
    case FieldKind::Facet:
    case FieldKind::Bytes:
      return std::unexpected(ValueParsingError::type_error("a string", json));
    case FieldKind::JsonObject:
      return std::unexpected(ValueParsingError::type_error("a json object", json));
    case FieldKind::IpAddr:
      return std::unexpected(ValueParsingError::type_error("a string with an ip addr", json));
  }
  return std::unexpected(ValueParsingError::type_error(type_name(type.value_type()), json));
}

}  // namespace

// Entry point of the conversion. It branches on the kind of the JSON value first and on the field
// kind second; strings and numbers go to the helpers above, the rest is settled here.
Converted FieldType::value_from_json(const Value& json) const {
  // Standard refusal, naming the value type of the field as the expected one.
  const auto refuse = [&] {
    return std::unexpected(ValueParsingError::type_error(type_name(value_type()), json));
  };
  switch (json.kind) {
    case Value::Kind::String:
      return from_string(*this, json);
    case Value::Kind::Int:
    case Value::Kind::UInt:
    case Value::Kind::Float:
      return from_number(*this, json);
    case Value::Kind::Bool:
      // A real JSON boolean suits a Bool field without coercion. A Str field takes it only when
      // coercing, and other kinds refuse it.
      if (kind_ == FieldKind::Bool) return OwnedValue::boolean(json.boolean);
      if (kind_ != FieldKind::Str) return refuse();
      if (coerce()) return OwnedValue::str(json.boolean ? "true" : "false");
      return std::unexpected(ValueParsingError::type_error("a string", json));
    case Value::Kind::Null:
      if (kind_ != FieldKind::Str) return refuse();
      // Coercion turns null into the four-letter text "null", not into an empty or missing value.
      if (coerce()) return OwnedValue::str("null");
      return std::unexpected(ValueParsingError::type_error("a string", json));
    case Value::Kind::Object:
      if (kind_ == FieldKind::JsonObject) return owned_value_from_json(json);
      if (kind_ != FieldKind::Str) return refuse();
      // For a Str field an object can only be pre-tokenized text, whether or not the field
      // coerces. If reading it fails, the caller gets the general type error below.
      if (auto pre = PreTokenizedString::from_json(json))
        return OwnedValue::pre_tok(std::move(*pre));
      return std::unexpected(
          ValueParsingError::type_error("a string or an pretokenized string", json));
    case Value::Kind::Array:
      // Arrays are refused for every field kind, JsonObject included.
      return refuse();
  }
  return refuse();
}

}  // namespace tessivo
