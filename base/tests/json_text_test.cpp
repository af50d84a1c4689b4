/*
 * Pins down the JSON parser, the typed readers on top of it and the string writers, mostly through
 * tables of input and exact output. Text goes through parse first, and the readers then work on
 * the parsed value, which still knows its position, so that type errors can name a line and
 * column. Because whole messages are compared, changing any wording or column rule shows up here.
 */
#include "base/json_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace pw::json {
namespace {

TEST(JsonText, DebugQuoteEscapesLikeTheDiagnostics) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // The explicit length 5 keeps the zero byte and the x after it, which a plain C string would
  // lose. Well-formed characters beyond ASCII stay as they are, C1 controls are escaped by code
  // point, and bytes that are not valid UTF-8 are escaped one by one, as with the cut sequence E2
  // 82.
  const Case cases[] = {
      {"", R"("")"},
      {"meta.json", R"("meta.json")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tcr\rlf\n", R"("tab\tcr\rlf\n")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"it's", R"("it's")"},
      {"\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\""},  // été stays as is
      {"\xC2\x85", R"("\u{85}")"},                     // C1 control
      {"a\xFF"
       "b",
       R"("a\xFFb")"},
      {"\xE2\x82", R"("\xE2\x82")"},  // cut sequence
  };
  for (const Case& c : cases) EXPECT_EQ(debug_quote(c.input), c.expected) << c.input;
}

TEST(JsonText, FloatDisplayIsShortestWithoutExponent) {
  struct Case {
    double input;
    const char* expected;
  };
  // Large and small magnitudes are written out in full, so 1e-7 becomes 0.0000001, and negative
  // zero keeps its sign.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {1e20, "100000000000000000000"},
      {1e-7, "0.0000001"},
      {123456.789, "123456.789"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(float_display(c.input), c.expected);
}

// Describes a value parsed from `text` the way type errors name it.
std::string describe(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? unexpected(*v) : std::string();
}

TEST(JsonText, UnexpectedValuesAreNamedByKind) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // 18446744073709551615 is the largest unsigned 64-bit value and must stay an integer although it
  // does not fit a signed one. 2.0 stays a floating point number because of how it is written, not
  // because of its value.
  const Case cases[] = {
      {"5", "integer `5`"},
      {"-7", "integer `-7`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"1.5", "floating point `1.5`"},
      {"2.0", "floating point `2.0`"},
      {"\"x\"", "string \"x\""},
      {"\"a\\\"b\"", "string \"a\\\"b\""},
      {"true", "boolean `true`"},
      {"null", "null"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(c.text), c.expected) << c.text;
}

TEST(JsonText, SyntaxErrorsCarryTextAndPosition) {
  struct Case {
    const char* text;
    Category category;
    const char* expected;
  };
  const Case cases[] = {
      {"", Category::Eof, "EOF while parsing a value at line 1 column 0"},
      {"{", Category::Eof, "EOF while parsing an object at line 1 column 1"},
      {"{\"a\":", Category::Eof, "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", Category::Eof, "EOF while parsing an object at line 1 column 6"},
      {"[1", Category::Eof, "EOF while parsing a list at line 1 column 2"},
      {"[1,", Category::Eof, "EOF while parsing a value at line 1 column 3"},
      {"\"abc", Category::Eof, "EOF while parsing a string at line 1 column 4"},
      {"[1] x", Category::Syntax, "trailing characters at line 1 column 5"},
      {"{1:2}", Category::Syntax, "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", Category::Syntax, "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\"}", Category::Syntax, "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", Category::Syntax, "expected `,` or `]` at line 1 column 4"},
      {"\n\n  x", Category::Syntax, "expected ident at line 3 column 3"},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().category, c.category) << c.text;
    EXPECT_EQ(v.error().to_string(), c.expected) << c.text;
  }
}

TEST(JsonText, DeepNestingIsRefused) {
  // None of the 200 brackets is closed, yet the error is the depth limit and not an early end, so
  // the limit acts while the parser descends. The 100 levels below must still pass.
  std::string deep(200, '[');
  auto v = parse(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message, "recursion limit exceeded");
  std::string ok = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(parse(ok).has_value());
}

// The false marks patch as optional, so records without it are accepted.
constexpr FieldSpec kVersionFields[] = {{"major"}, {"minor"}, {"patch", false}};

TEST(JsonText, RecordsReportDataErrorsAtTheirValue) {
  struct Case {
    const char* text;
    const char* expected;  // empty: reads fine
  };
  // A missing field is reported at the closing brace, column 11 of {"major":1}, and a duplicate at
  // the end of the repeated key, column 18. Arrays are read by position: [1,2] passes because only
  // the optional third field is absent, while [1] is too short and four elements are too many.
  const Case cases[] = {
      {R"({"major":1,"minor":2})", ""},
      {R"({"minor":2,"major":1,"extra":[1,2]})", ""},
      {R"({"major":1})", "missing field `minor` at line 1 column 11"},
      {R"({"major":1,"major":2,"minor":3})", "duplicate field `major` at line 1 column 18"},
      {"5", "invalid type: integer `5`, expected struct V at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct V at line 1 column 3"},
      {"[1,2]", ""},
      {"[1,2,3]", ""},
      {"[1]", "invalid length 1, expected struct V with 3 elements at line 1 column 3"},
      {"[1,2,3,4]", "invalid length 4, expected 3 elements in sequence at line 1 column 9"},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    auto r = read_record(*v, "struct V", kVersionFields, "struct V with 3 elements");
    if (*c.expected == '\0') {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().to_string();
      // Results follow the order of kVersionFields, not of the text: the second case writes minor
      // first, yet slot 0 still holds major, which is 1.
      EXPECT_EQ(read_u32(*(*r)[0]).value(), 1u);
      EXPECT_EQ(read_u32(*(*r)[1]).value(), 2u);
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().to_string(), c.expected);
    }
  }
}

TEST(JsonText, ScalarReadersNameWhatWasExpected) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // 4294967296 is one more than the largest u32, so it is an integer with an invalid value. 1.0 is
  // refused as an invalid type, with no conversion even though it is whole.
  const Case cases[] = {
      {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"-1", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {"1.0", "invalid type: floating point `1.0`, expected u32 at line 1 column 3"},
      {"true", "invalid type: boolean `true`, expected u32 at line 1 column 4"},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value());
    auto r = read_u32(*v);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.expected);
  }
  auto b = parse(" [ null ] ");
  ASSERT_TRUE(b.has_value());
  // The item keeps its place in the surrounding text: null fills columns 4 to 7, and the last of
  // them is reported.
  EXPECT_EQ(read_bool(b->items[0]).error().to_string(),
            "invalid type: null, expected a boolean at line 1 column 7");
}

TEST(JsonText, UnknownVariantAndFieldListTheAcceptedNames) {
  auto v = parse("\"hours\"");
  ASSERT_TRUE(v.has_value());
  const std::string_view names[] = {"seconds", "milliseconds"};
  EXPECT_EQ(unknown_variant(*v, names).to_string(),
            "unknown variant `hours`, expected one of `seconds`, `milliseconds` at line 1 "
            "column 7");
  auto o = parse("{\"x\":1}");
  ASSERT_TRUE(o.has_value());
  const FieldSpec fields[] = {{"a"}, {"b"}};
  // The required fields a and b are missing too, but the unknown key is reported first, at the
  // closing quote of "x", column 4.
  auto r = read_record(*o, "struct S", fields, {}, /*deny_unknown=*/true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "unknown field `x`, expected one of `a`, `b` at line 1 column 4");
}

TEST(JsonText, WrittenStringsParseBack) {
  // The samples cover quotes, backslashes, control characters with and without short escapes, and
  // a three-byte character. Each must survive writing and parsing unchanged.
  const std::string samples[] = {"", "plain", "q\"b\\s", "ctl\x01\x1f\n\t\b\f", "\xE4\xB8\xAD"};
  for (const std::string& s : samples) {
    std::string text;
    write_string(text, s);
    auto v = parse(text);
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_EQ(v->string, s);
  }
  std::string text;
  write_string(text, "a\x01");
  // The JSON form has four hex digits, unlike the braces that debug_quote uses for the same
  // character.
  EXPECT_EQ(text, R"("a\u0001")");
}

}  // namespace
}  // namespace pw::json
