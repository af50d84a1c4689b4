// What the query parser reports when a query cannot be read or resolved
// against the schema. Errors are plain values; their display texts are fixed
// and listed once, in query_parser_error.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tessivo/common/error.h"
#include "tessivo/schema/facet.h"

namespace tessivo {

// Why a text is not an integer of the field's type.
enum class ParseIntErrorKind : uint8_t { Empty, InvalidDigit, PosOverflow, NegOverflow };
// Why a text is not a float.
enum class ParseFloatErrorKind : uint8_t { Empty, Invalid };

class QueryParserError {
 public:
  // The variants, in this order.
  enum class Kind : uint8_t {
    SyntaxError,
    UnsupportedQuery,
    FieldDoesNotExist,
    ExpectedInt,
    ExpectedBase64,
    ExpectedFloat,
    ExpectedBool,
    AllButQueryForbidden,
    NoDefaultFieldDeclared,
    FieldNotIndexed,
    FieldDoesNotHavePositionsIndexed,
    PhrasePrefixRequiresAtLeastTwoTerms,
    UnknownTokenizer,
    RangeMustNotHavePhrase,
    DateFormatError,
    FacetFormatError,
    IpFormatError,
  };

  static QueryParserError syntax_error(std::string text);
  static QueryParserError unsupported_query(std::string text);
  static QueryParserError field_does_not_exist(std::string field_or_path);
  static QueryParserError expected_int(ParseIntErrorKind error);
  // The text is not canonical padded standard Base64.
  static QueryParserError expected_base64();
  static QueryParserError expected_float(ParseFloatErrorKind error);
  // The text is neither "true" nor "false".
  static QueryParserError expected_bool();
  static QueryParserError all_but_query_forbidden();
  static QueryParserError no_default_field_declared();
  static QueryParserError field_not_indexed(std::string field);
  static QueryParserError field_does_not_have_positions_indexed(std::string field);
  static QueryParserError phrase_prefix_requires_at_least_two_terms(std::string phrase,
                                                                    std::string tokenizer);
  static QueryParserError unknown_tokenizer(std::string tokenizer, std::string field);
  static QueryParserError range_must_not_have_phrase();
  // The text is not an RFC 3339 date-time with an offset.
  static QueryParserError date_format_error();
  static QueryParserError facet_format_error(FacetParseError error);
  // The text is neither an IPv4 nor an IPv6 address.
  static QueryParserError ip_format_error();

  Kind kind() const { return kind_; }
  // The display text, e.g. "Field does not exist: 'title'".
  std::string to_string() const;
  // The variant name with its payload, e.g. FieldDoesNotExist("title").
  std::string debug_string() const;
  // The engine's error: InvalidArgument "Query is invalid. " followed by the
  // debug form.
  operator TessivoError() const;

  friend bool operator==(const QueryParserError&, const QueryParserError&) = default;

 private:
  QueryParserError(Kind kind, std::string first = {}, std::string second = {})
      : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}

  Kind kind_;
  // The payload: a text, a field name, or a carried parse error in its debug
  // form; the second is the tokenizer or field name of the two-value kinds.
  std::string first_;
  std::string second_;
  FacetParseError facet_error_;  // FacetFormatError only
};

}  // namespace tessivo
