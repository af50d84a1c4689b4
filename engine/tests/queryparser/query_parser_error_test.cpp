/*
 * Creates query parser errors through their factory functions and checks the kind, the text for
 * users and the debug text of each. A second test turns such errors into the engine's own error
 * type, whose text is built from the debug form and not from the display form. It ends with an
 * error from a real parse, to show that the conversion also works on what the parser returns and
 * inside a Result.
 */
#include "tessivo/queryparser/query_parser_error.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tessivo/common/error.h"
#include "tessivo/queryparser/query_parser.h"
#include "tessivo/tokenizer/tokenizer_manager.h"

namespace tessivo {
namespace {

using E = QueryParserError;

TEST(QueryParserError, DisplayAndDebugTexts) {
  struct Case {
    QueryParserError error;
    E::Kind kind;
    std::string display;
    std::string debug;
  };
  // Plain field names stand in single quotes, while the phrase and tokenizer names are shown in
  // their debug form inside those quotes. So the phrase say "hi" comes out with double quotes
  // around it and a backslash before each inner quote, in the display text as well as in the debug
  // text.
  const Case cases[] = {
      {E::syntax_error("a AND"), E::Kind::SyntaxError, "Syntax Error: a AND",
       "SyntaxError(\"a AND\")"},
      {E::unsupported_query("Regex queries are not allowed."), E::Kind::UnsupportedQuery,
       "Unsupported query: Regex queries are not allowed.",
       "UnsupportedQuery(\"Regex queries are not allowed.\")"},
      {E::field_does_not_exist("title.sub"), E::Kind::FieldDoesNotExist,
       "Field does not exist: 'title.sub'", "FieldDoesNotExist(\"title.sub\")"},
      {E::expected_int(ParseIntErrorKind::InvalidDigit), E::Kind::ExpectedInt,
       "Expected a valid integer: 'InvalidDigit'", "ExpectedInt(InvalidDigit)"},
      {E::expected_int(ParseIntErrorKind::PosOverflow), E::Kind::ExpectedInt,
       "Expected a valid integer: 'PosOverflow'", "ExpectedInt(PosOverflow)"},
      {E::expected_base64(), E::Kind::ExpectedBase64, "Expected base64: 'InvalidBase64'",
       "ExpectedBase64(InvalidBase64)"},
      {E::expected_float(ParseFloatErrorKind::Invalid), E::Kind::ExpectedFloat,
       "Expected a float value: 'Invalid'", "ExpectedFloat(Invalid)"},
      {E::expected_bool(), E::Kind::ExpectedBool, "Expected a bool value: 'ParseBoolError'",
       "ExpectedBool(ParseBoolError)"},
      {E::all_but_query_forbidden(), E::Kind::AllButQueryForbidden,
       "Invalid query: Only excluding terms given", "AllButQueryForbidden"},
      {E::no_default_field_declared(), E::Kind::NoDefaultFieldDeclared,
       "No default field declared and no field specified in query", "NoDefaultFieldDeclared"},
      {E::field_not_indexed("body"), E::Kind::FieldNotIndexed,
       "The field 'body' is not declared as indexed", "FieldNotIndexed(\"body\")"},
      {E::field_does_not_have_positions_indexed("body"), E::Kind::FieldDoesNotHavePositionsIndexed,
       "The field 'body' does not have positions indexed",
       "FieldDoesNotHavePositionsIndexed(\"body\")"},
      {E::phrase_prefix_requires_at_least_two_terms("say \"hi\"", "default"),
       E::Kind::PhrasePrefixRequiresAtLeastTwoTerms,
       "The phrase '\"say \\\"hi\\\"\"' does not produce at least two terms using the "
       "tokenizer '\"default\"'",
       "PhrasePrefixRequiresAtLeastTwoTerms { phrase: \"say \\\"hi\\\"\", tokenizer: "
       "\"default\" }"},
      {E::unknown_tokenizer("mine", "body"), E::Kind::UnknownTokenizer,
       "The tokenizer '\"mine\"' for the field '\"body\"' is unknown",
       "UnknownTokenizer { tokenizer: \"mine\", field: \"body\" }"},
      {E::range_must_not_have_phrase(), E::Kind::RangeMustNotHavePhrase,
       "A range query cannot have a phrase as one of the bounds", "RangeMustNotHavePhrase"},
      {E::date_format_error(), E::Kind::DateFormatError, "The date field has an invalid format",
       "DateFormatError(InvalidFormat)"},
      {E::facet_format_error(FacetParseError{"a/b"}), E::Kind::FacetFormatError,
       "The facet field is malformed: Failed to parse the facet string: 'a/b'",
       "FacetFormatError(FacetParseError(\"a/b\"))"},
      {E::ip_format_error(), E::Kind::IpFormatError,
       "The ip field is malformed: invalid IP address syntax", "IpFormatError(AddrParseError)"},
  };
  // Collects the kinds seen, so that the count after the loop proves the table complete.
  // ExpectedInt has two rows, which makes 18 rows but 17 kinds; a plain row count would not tell a
  // repeated kind from a new one.
  std::set<E::Kind> kinds;
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.display;
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
    kinds.insert(c.kind);
  }
  EXPECT_EQ(kinds.size(), 17u);
  // With 17 kinds numbered from 0 the last one is 16. A kind inserted before it moves this value,
  // and the table then needs a row for the new kind.
  EXPECT_EQ(static_cast<int>(E::Kind::IpFormatError), 16);
}

// A parser error becomes the engine's InvalidArgument, its text
// "Query is invalid. " and the parser error's debug form.
TEST(QueryParserError, ConvertsIntoAnInvalidArgumentOfTheEngine) {
  struct Case {
    QueryParserError error;
    std::string text;
  };
  const Case cases[] = {
      {E::field_does_not_exist("title"), "Query is invalid. FieldDoesNotExist(\"title\")"},
      {E::syntax_error("a AND"), "Query is invalid. SyntaxError(\"a AND\")"},
      {E::expected_int(ParseIntErrorKind::InvalidDigit),
       "Query is invalid. ExpectedInt(InvalidDigit)"},
      {E::all_but_query_forbidden(), "Query is invalid. AllButQueryForbidden"},
      {E::unknown_tokenizer("mine", "body"),
       "Query is invalid. UnknownTokenizer { tokenizer: \"mine\", field: \"body\" }"},
      {E::facet_format_error(FacetParseError{"a/b"}),
       "Query is invalid. FacetFormatError(FacetParseError(\"a/b\"))"},
  };
  for (const Case& c : cases) {
    // Relies on an implicit conversion: if it were made explicit, this line would no longer
    // compile, and neither would code that hands on a parser error in the same way.
    const TessivoError converted = c.error;
    EXPECT_EQ(converted.kind(), TessivoError::Kind::InvalidArgument) << c.text;
    EXPECT_EQ(converted.text(), c.text);
    // The text gets a second wrapping here: to_string() puts the engine's own phrase and single
    // quotes around it, while text() returns it bare.
    EXPECT_EQ(converted.to_string(), "An invalid argument was passed: '" + c.text + "'");
    // The parser error survives as text alone; it is not attached as a source that a caller could
    // unpack.
    EXPECT_FALSE(converted.source().has_value());
  }

  // What the parser itself reports converts the same way.
  SchemaBuilder b = Schema::builder();
  const Field title = b.add_text_field("title", TOKENIZED_TEXT);
  QueryParser parser(b.build(), {title}, TokenizerManager());
  // The name before the colon is not in the schema, and the default field title does not step in
  // for it, so the strict parse fails with the name as written.
  auto parsed = parser.parse_query("nosuch:lamp");
  ASSERT_FALSE(parsed.has_value());
  // The error type changes inside the construction of the Result, from the parser's error to the
  // engine's. The value type int has nothing to do with the query, which shows that a function
  // returning some other Result can pass a parser error on directly.
  const Result<int> failed = std::unexpected(parsed.error());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "Query is invalid. FieldDoesNotExist(\"nosuch\")");
}

}  // namespace
}  // namespace tessivo
