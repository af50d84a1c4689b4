/*
 * Builds query parser errors and renders them as text in two forms. The static factories pair a
 * kind with up to two strings, or with a facet parse error, and both renderers rely on the slot
 * order chosen there. One renderer makes a sentence for people; the other makes a compact form
 * from the kind name and its payload, and conversion to the general engine error uses the compact
 * one. A new kind needs a case in the name table and in both renderers, or it ends in the internal
 * fault after the switch.
 */
#include "tessivo/queryparser/query_parser_error.h"

#include <fmt/format.h>

#include "base/internal_fault.h"
#include "base/json_text.h"

namespace tessivo {

namespace {

using Kind = QueryParserError::Kind;

// The name returned here becomes the payload of ExpectedInt and shows up in both renderings: Empty
// gives "ExpectedInt(Empty)" in the debug form and "Expected a valid integer: 'Empty'" in the
// display form. The switch has no default label, which lets compiler warnings about unhandled
// enumerators point at a missing case.
std::string_view int_error_name(ParseIntErrorKind kind) {
  switch (kind) {
    case ParseIntErrorKind::Empty:
      return "Empty";
    case ParseIntErrorKind::InvalidDigit:
      return "InvalidDigit";
    case ParseIntErrorKind::PosOverflow:
      return "PosOverflow";
    case ParseIntErrorKind::NegOverflow:
      return "NegOverflow";
  }
  // Reached when the value matches no enumerator above, so the message carries the raw number
  // instead of a name.
  pw::internal_fault("unknown integer parse error {}", static_cast<int>(kind));
}

// There is no overflow name because parse_f64_text turns a number that is too large into infinity
// instead of an error.
std::string_view float_error_name(ParseFloatErrorKind kind) {
  switch (kind) {
    case ParseFloatErrorKind::Empty:
      return "Empty";
    case ParseFloatErrorKind::Invalid:
      return "Invalid";
  }
  pw::internal_fault("unknown float parse error {}", static_cast<int>(kind));
}

// Debug forms of the carried parse errors that have no detail.
constexpr std::string_view kBase64Error = "InvalidBase64";
constexpr std::string_view kBoolError = "ParseBoolError";
constexpr std::string_view kDateError = "InvalidFormat";
// Appears in the debug form alone; to_string prints kIpErrorText in its place.
constexpr std::string_view kIpError = "AddrParseError";
// Display form of the IP address parse error.
constexpr std::string_view kIpErrorText = "invalid IP address syntax";

// debug_string puts this name in front of the payload, so changing a spelling here also changes
// the message of the converted TessivoError.
std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::SyntaxError:
      return "SyntaxError";
    case Kind::UnsupportedQuery:
      return "UnsupportedQuery";
    case Kind::FieldDoesNotExist:
      return "FieldDoesNotExist";
    case Kind::ExpectedInt:
      return "ExpectedInt";
    case Kind::ExpectedBase64:
      return "ExpectedBase64";
    case Kind::ExpectedFloat:
      return "ExpectedFloat";
    case Kind::ExpectedBool:
      return "ExpectedBool";
    case Kind::AllButQueryForbidden:
      return "AllButQueryForbidden";
    case Kind::NoDefaultFieldDeclared:
      return "NoDefaultFieldDeclared";
    case Kind::FieldNotIndexed:
      return "FieldNotIndexed";
    case Kind::FieldDoesNotHavePositionsIndexed:
      return "FieldDoesNotHavePositionsIndexed";
    case Kind::PhrasePrefixRequiresAtLeastTwoTerms:
      return "PhrasePrefixRequiresAtLeastTwoTerms";
    case Kind::UnknownTokenizer:
      return "UnknownTokenizer";
    case Kind::RangeMustNotHavePhrase:
      return "RangeMustNotHavePhrase";
    case Kind::DateFormatError:
      return "DateFormatError";
    case Kind::FacetFormatError:
      return "FacetFormatError";
    case Kind::IpFormatError:
      return "IpFormatError";
  }
  pw::internal_fault("unknown query parser error {}", static_cast<int>(kind));
}

}  // namespace

QueryParserError QueryParserError::syntax_error(std::string text) {
  return {Kind::SyntaxError, std::move(text)};
}
QueryParserError QueryParserError::unsupported_query(std::string text) {
  return {Kind::UnsupportedQuery, std::move(text)};
}
QueryParserError QueryParserError::field_does_not_exist(std::string field_or_path) {
  return {Kind::FieldDoesNotExist, std::move(field_or_path)};
}
// The enum value is turned into its name at once, so the error stores plain text. The input that
// failed to parse is not part of the error.
QueryParserError QueryParserError::expected_int(ParseIntErrorKind error) {
  return {Kind::ExpectedInt, std::string(int_error_name(error))};
}
QueryParserError QueryParserError::expected_base64() {
  return {Kind::ExpectedBase64, std::string(kBase64Error)};
}
QueryParserError QueryParserError::expected_float(ParseFloatErrorKind error) {
  return {Kind::ExpectedFloat, std::string(float_error_name(error))};
}
QueryParserError QueryParserError::expected_bool() {
  return {Kind::ExpectedBool, std::string(kBoolError)};
}
// Carries no payload: both renderings of this kind are fixed text, as they are for the missing
// default field and the phrase in a range.
QueryParserError QueryParserError::all_but_query_forbidden() {
  return {Kind::AllButQueryForbidden};
}
QueryParserError QueryParserError::no_default_field_declared() {
  return {Kind::NoDefaultFieldDeclared};
}
QueryParserError QueryParserError::field_not_indexed(std::string field) {
  return {Kind::FieldNotIndexed, std::move(field)};
}
QueryParserError QueryParserError::field_does_not_have_positions_indexed(std::string field) {
  return {Kind::FieldDoesNotHavePositionsIndexed, std::move(field)};
}
// The phrase goes in the first slot and the tokenizer in the second. Both are strings, so swapping
// them would compile and just mislabel the output.
QueryParserError QueryParserError::phrase_prefix_requires_at_least_two_terms(
    std::string phrase, std::string tokenizer) {
  return {Kind::PhrasePrefixRequiresAtLeastTwoTerms, std::move(phrase), std::move(tokenizer)};
}
// Here the tokenizer comes first and the field second, unlike the phrase prefix error, where the
// tokenizer is second.
QueryParserError QueryParserError::unknown_tokenizer(std::string tokenizer, std::string field) {
  return {Kind::UnknownTokenizer, std::move(tokenizer), std::move(field)};
}
QueryParserError QueryParserError::range_must_not_have_phrase() {
  return {Kind::RangeMustNotHavePhrase};
}
QueryParserError QueryParserError::date_format_error() {
  return {Kind::DateFormatError, std::string(kDateError)};
}
// The facet error is kept as an object, not flattened to a string, because to_string and
// debug_string each ask it for a different rendering. Both read facet_error_ for this kind alone.
QueryParserError QueryParserError::facet_format_error(FacetParseError error) {
  QueryParserError out(Kind::FacetFormatError);
  out.facet_error_ = std::move(error);
  return out;
}
QueryParserError QueryParserError::ip_format_error() {
  return {Kind::IpFormatError, std::string(kIpError)};
}

// Picks the sentence by kind and fills in the stored strings. For the integer, float, base64 and
// bool kinds the quoted part is the name of the parse error, not the text of the query.
std::string QueryParserError::to_string() const {
  using pw::json::debug_quote;
  switch (kind_) {
    case Kind::SyntaxError:
      return fmt::format("Syntax Error: {}", first_);
    case Kind::UnsupportedQuery:
      return fmt::format("Unsupported query: {}", first_);
    case Kind::FieldDoesNotExist:
      return fmt::format("Field does not exist: '{}'", first_);
    case Kind::ExpectedInt:
      return fmt::format("Expected a valid integer: '{}'", first_);
    case Kind::ExpectedBase64:
      return fmt::format("Expected base64: '{}'", first_);
    case Kind::ExpectedFloat:
      return fmt::format("Expected a float value: '{}'", first_);
    case Kind::ExpectedBool:
      return fmt::format("Expected a bool value: '{}'", first_);
    case Kind::AllButQueryForbidden:
      return "Invalid query: Only excluding terms given";
    case Kind::NoDefaultFieldDeclared:
      return "No default field declared and no field specified in query";
    case Kind::FieldNotIndexed:
      return fmt::format("The field '{}' is not declared as indexed", first_);
    case Kind::FieldDoesNotHavePositionsIndexed:
      return fmt::format("The field '{}' does not have positions indexed", first_);
    case Kind::PhrasePrefixRequiresAtLeastTwoTerms:
      // These two-string messages pass their values through debug_quote inside the single quotes,
      // while the one-string messages above insert the text as it is.
      return fmt::format(
          "The phrase '{}' does not produce at least two terms using the tokenizer '{}'",
          debug_quote(first_), debug_quote(second_));
    case Kind::UnknownTokenizer:
      return fmt::format("The tokenizer '{}' for the field '{}' is unknown", debug_quote(first_),
                         debug_quote(second_));
    case Kind::RangeMustNotHavePhrase:
      return "A range query cannot have a phrase as one of the bounds";
    // The stored error name is left out here and appears only in the debug form, as
    // "DateFormatError(InvalidFormat)".
    case Kind::DateFormatError:
      return "The date field has an invalid format";
    case Kind::FacetFormatError:
      return fmt::format("The facet field is malformed: {}", facet_error_.to_string());
    case Kind::IpFormatError:
      return fmt::format("The ip field is malformed: {}", kIpErrorText);
  }
  pw::internal_fault("unknown query parser error {}", static_cast<int>(kind_));
}

// The layout follows the payload: bare name, name with one value in parentheses, or name with
// labelled fields in braces.
std::string QueryParserError::debug_string() const {
  using pw::json::debug_quote;
  std::string_view name = kind_name(kind_);
  switch (kind_) {
    case Kind::SyntaxError:
    case Kind::UnsupportedQuery:
    case Kind::FieldDoesNotExist:
    case Kind::FieldNotIndexed:
    case Kind::FieldDoesNotHavePositionsIndexed:
      return fmt::format("{}({})", name, debug_quote(first_));
    // These payloads are fixed names set by the factories, not free text, so they are printed
    // without debug_quote.
    case Kind::ExpectedInt:
    case Kind::ExpectedBase64:
    case Kind::ExpectedFloat:
    case Kind::ExpectedBool:
    case Kind::DateFormatError:
    case Kind::IpFormatError:
      return fmt::format("{}({})", name, first_);
    case Kind::FacetFormatError:
      return fmt::format("{}({})", name, facet_error_.debug_string());
    case Kind::PhrasePrefixRequiresAtLeastTwoTerms:
      // Doubled braces are fmt's escape for a literal brace, so the result reads like
      // "PhrasePrefixRequiresAtLeastTwoTerms { phrase: ..., tokenizer: ... }".
      return fmt::format("{} {{ phrase: {}, tokenizer: {} }}", name, debug_quote(first_),
                         debug_quote(second_));
    case Kind::UnknownTokenizer:
      return fmt::format("{} {{ tokenizer: {}, field: {} }}", name, debug_quote(first_),
                         debug_quote(second_));
    case Kind::AllButQueryForbidden:
    case Kind::NoDefaultFieldDeclared:
    case Kind::RangeMustNotHavePhrase:
      return std::string(name);
  }
  pw::internal_fault("unknown query parser error {}", static_cast<int>(kind_));
}

// Uses the debug form, so a failed integer parse reads "Query is invalid. ExpectedInt(Empty)". The
// kind survives just as text in the message.
QueryParserError::operator TessivoError() const {
  return TessivoError::invalid_argument("Query is invalid. " + debug_string());
}

}  // namespace tessivo
