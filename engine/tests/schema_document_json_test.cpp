/*
 * Checks the path from JSON text to a stored document. At the bottom, a FieldType converts one
 * JSON value to an OwnedValue or a ValueParsingError, with the coerce option deciding whether text
 * may stand for numbers and the reverse. Above that, parse_json applies the conversion to the keys
 * the schema knows and reports the field that failed. NamedFieldDocument is a second route that
 * goes by field names and skips the conversion. Randomised tests use fixed seeds, so a failing
 * round can be repeated.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tessivo/schema/document_from_json.h"
#include "tessivo/schema/field_entry.h"
#include "tessivo/schema/value_json.h"

namespace tessivo {
namespace {

using pw::json::Value;

// A literal that doesn't parse is recorded as a failure but doesn't stop the test: the caller goes
// on with a default Value, so later mismatches in the same case may only follow from this one.
Value json(std::string_view text) {
  auto v = pw::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value{};
}

// Builds a field type with default options apart from coerce. Only text, the three number kinds
// and bool receive the flag; for the other kinds it is ignored, so a table row gains nothing by
// setting it there.
FieldType type_of(FieldKind kind, bool coerce) {
  NumericOptions n;
  n.coerce = coerce;
  TextOptions t;
  t.coerce = coerce;
  switch (kind) {
    case FieldKind::Str:
      return FieldType::str(t);
    case FieldKind::U64:
      return FieldType::u64(n);
    case FieldKind::I64:
      return FieldType::i64(n);
    case FieldKind::F64:
      return FieldType::f64(n);
    case FieldKind::Bool:
      return FieldType::boolean(n);
    case FieldKind::Date:
      return FieldType::date({});
    case FieldKind::Facet:
      return FieldType::facet({});
    case FieldKind::Bytes:
      return FieldType::bytes({});
    case FieldKind::JsonObject:
      return FieldType::json_object({});
    case FieldKind::IpAddr:
      return FieldType::ip_addr({});
  }
  // Reached when no case matched, so that every path returns a value.
  return FieldType::str(t);
}

// Gives the IPv4-mapped form ::ffff:a.b.c.d, the form in which a dotted address is expected to
// come out of the conversion.
Ipv6Addr mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  Ipv6Addr ip{};
  ip[10] = ip[11] = 0xFF;
  ip[12] = a;
  ip[13] = b;
  ip[14] = c;
  ip[15] = d;
  return ip;
}

// Every cell of the conversion rules that has a fixed result; expected
// values and texts written from the rules by hand.
TEST(SchemaValueFromJson, ConversionTable) {
  using K = FieldKind;
  struct Case {
    K kind;
    bool coerce;
    std::string json;
    std::optional<OwnedValue> value;  // nothing: the error below
    std::string error;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // This is 2001:db8::1, a native IPv6 address without the 0xFF marker bytes.
  Ipv6Addr v6{};
  v6[0] = 0x20;
  v6[1] = 0x01;
  v6[2] = 0x0d;
  v6[3] = 0xb8;
  v6[15] = 1;
  // Coerced number texts follow the same grammar as plain number parsing: an optional sign, no
  // spaces, no hex. The error text names what was expected, and that wording changes with coerce.
  // A number that is whole but too large, negative for u64, or fractional is reported as an
  // overflow, not a type error. A plain number in a date field is kept as an i64. The offset date
  // is 02:04:05 UTC, which is 1704161045 seconds. The encoded facet is built with length 3,
  // because its separator is a NUL that would end a plain literal.
  const Case cases[] = {
      // Strings.
      {K::Str, false, R"("abc")", OwnedValue::str("abc"), ""},
      {K::U64, false, R"("12")", {}, R"(Type error. Expected a u64, got "12")"},
      {K::U64, true, R"("12")", OwnedValue::u64(12), ""},
      {K::U64, true, R"("+12")", OwnedValue::u64(12), ""},
      {K::U64, true, R"("18446744073709551615")", OwnedValue::u64(UINT64_MAX), ""},
      {K::U64,
       true,
       R"("18446744073709551616")",
       {},
       R"(Type error. Expected a u64 or a u64 as string, got "18446744073709551616")"},
      {K::U64, true, R"("-1")", {}, R"(Type error. Expected a u64 or a u64 as string, got "-1")"},
      {K::U64, true, R"(" 1")", {}, R"(Type error. Expected a u64 or a u64 as string, got " 1")"},
      {K::U64, true, R"("")", {}, R"(Type error. Expected a u64 or a u64 as string, got "")"},
      {K::I64, false, R"("-3")", {}, R"(Type error. Expected a i64, got "-3")"},
      {K::I64, true, R"("-3")", OwnedValue::i64(-3), ""},
      {K::I64, true, R"("+3")", OwnedValue::i64(3), ""},
      {K::I64, true, R"("-9223372036854775808")", OwnedValue::i64(INT64_MIN), ""},
      {K::I64,
       true,
       R"("9223372036854775808")",
       {},
       R"(Type error. Expected a i64 or a i64 as string, got "9223372036854775808")"},
      {K::I64, true, R"("+-3")", {}, R"(Type error. Expected a i64 or a i64 as string, got "+-3")"},
      {K::I64, true, R"("1.0")", {}, R"(Type error. Expected a i64 or a i64 as string, got "1.0")"},
      {K::F64, false, R"("1.5")", {}, R"(Type error. Expected a f64, got "1.5")"},
      {K::F64, true, R"("1.5")", OwnedValue::f64(1.5), ""},
      {K::F64, true, R"("-2.5e3")", OwnedValue::f64(-2500), ""},
      {K::F64, true, R"("+.5")", OwnedValue::f64(0.5), ""},
      {K::F64, true, R"("5.")", OwnedValue::f64(5), ""},
      {K::F64, true, R"("InFiNiTy")", OwnedValue::f64(inf), ""},
      {K::F64, true, R"("-inf")", OwnedValue::f64(-inf), ""},
      {K::F64, true, R"("1e400")", OwnedValue::f64(inf), ""},
      {K::F64,
       true,
       R"("0x10")",
       {},
       R"(Type error. Expected a f64 or a f64 as string, got "0x10")"},
      {K::F64, true, R"("1e")", {}, R"(Type error. Expected a f64 or a f64 as string, got "1e")"},
      {K::F64, true, R"(".")", {}, R"(Type error. Expected a f64 or a f64 as string, got ".")"},
      {K::Bool, false, R"("true")", {}, R"(Type error. Expected a boolean, got "true")"},
      {K::Bool, true, R"("true")", OwnedValue::boolean(true), ""},
      {K::Bool, true, R"("false")", OwnedValue::boolean(false), ""},
      {K::Bool,
       true,
       R"("True")",
       {},
       R"(Type error. Expected a i64 or a bool as string, got "True")"},
      {K::Date, false, R"("2024-01-02T03:04:05+01:00")",
       OwnedValue::date(DateTime::from_timestamp_secs(1704161045)), ""},
      {K::Date,
       false,
       R"("2024-01-02")",
       {},
       R"(Type error. Expected rfc3339 format, got "2024-01-02")"},
      {K::Facet, false, R"("/a/b")", OwnedValue::facet(Facet::from_encoded(std::string("a\0b", 3))),
       ""},
      {K::Facet,
       false,
       R"("a")",
       {},
       R"(Parse  error on "a": Failed to parse the facet string: 'a')"},
      {K::Bytes, false, R"("AP8H")", OwnedValue::bytes({0, 255, 7}), ""},
      {K::Bytes, false, R"("aGk=")", OwnedValue::bytes({'h', 'i'}), ""},
      {K::Bytes, false, R"("aA==")", OwnedValue::bytes({'h'}), ""},
      {K::Bytes, false, R"("")", OwnedValue::bytes({}), ""},
      {K::Bytes, false, R"("aGk")", {}, "Invalid base64: aGk"},
      {K::Bytes, false, R"("a$k=")", {}, "Invalid base64: a$k="},
      {K::Bytes, false, R"("aGl=")", {}, "Invalid base64: aGl="},  // stray low bits
      {K::Bytes, false, R"("aG=k")", {}, "Invalid base64: aG=k"},
      {K::JsonObject, false, R"("x")", {}, R"(Type error. Expected a json object, got "x")"},
      {K::IpAddr, false, R"("10.0.0.1")", OwnedValue::ip_addr(mapped(10, 0, 0, 1)), ""},
      {K::IpAddr, false, R"("2001:db8::1")", OwnedValue::ip_addr(v6), ""},
      {K::IpAddr,
       false,
       R"("10.0.0")",
       {},
       R"(Parse  error on "10.0.0": invalid IP address syntax)"},
      // Numbers.
      {K::Date, false, "3", OwnedValue::i64(3), ""},
      {K::I64, false, "-7", OwnedValue::i64(-7), ""},
      {K::I64,
       false,
       "18446744073709551615",
       {},
       "Overflow error. Expected an i64 int, got 18446744073709551615"},
      {K::I64, false, "1.5", {}, "Overflow error. Expected an i64 int, got 1.5"},
      {K::U64, false, "18446744073709551615", OwnedValue::u64(UINT64_MAX), ""},
      {K::U64, false, "-1", {}, "Overflow error. Expected u64, got -1"},
      {K::U64, false, "2.5", {}, "Overflow error. Expected u64, got 2.5"},
      {K::F64, false, "2", OwnedValue::f64(2.0), ""},
      {K::F64, false, "-0.25", OwnedValue::f64(-0.25), ""},
      {K::Bool, true, "1", {}, "Type error. Expected a boolean, got 1"},
      {K::Str, true, "42", OwnedValue::str("42"), ""},
      {K::Str, false, "42", {}, "Type error. Expected a string, got 42"},
      {K::Facet, false, "1", {}, "Type error. Expected a string, got 1"},
      {K::Bytes, false, "1", {}, "Type error. Expected a string, got 1"},
      {K::JsonObject, false, "1", {}, "Type error. Expected a json object, got 1"},
      {K::IpAddr, false, "1", {}, "Type error. Expected a string with an ip addr, got 1"},
      // Booleans.
      {K::Bool, false, "true", OwnedValue::boolean(true), ""},
      {K::Str, true, "true", OwnedValue::str("true"), ""},
      {K::Str, false, "false", {}, "Type error. Expected a string, got false"},
      {K::U64, true, "true", {}, "Type error. Expected U64, got true"},
      {K::JsonObject, false, "false", {}, "Type error. Expected Json, got false"},
      // Null.
      {K::Str, true, "null", OwnedValue::str("null"), ""},
      {K::Str, false, "null", {}, "Type error. Expected a string, got null"},
      {K::Date, false, "null", {}, "Type error. Expected Date, got null"},
      // Objects.
      {K::JsonObject, false, R"({"b":1,"a":"x"})",
       OwnedValue::object({{"a", OwnedValue::str("x")}, {"b", OwnedValue::i64(1)}}), ""},
      {K::Str, false, R"({"text":"ab","tokens":[]})",
       OwnedValue::pre_tok(PreTokenizedString{"ab", {}}), ""},
      {K::Str,
       false,
       R"({"text":"ab"})",
       {},
       R"(Type error. Expected a string or an pretokenized string, got {"text":"ab"})"},
      {K::IpAddr, false, "{}", {}, "Type error. Expected IpAddr, got {}"},
      // Arrays, for every kind.
      {K::U64, true, "[1]", {}, "Type error. Expected U64, got [1]"},
      {K::Str, true, "[]", {}, "Type error. Expected Str, got []"},
      {K::JsonObject, false, "[{}]", {}, "Type error. Expected Json, got [{}]"},
  };
  for (const auto& c : cases) {
    const auto got = type_of(c.kind, c.coerce).value_from_json(json(c.json));
    // The label carries type, coerce flag and input, since rows often share the same input and
    // differ only in the first two.
    const std::string label = std::string(type_of(c.kind, c.coerce).json_type_name()) +
                              (c.coerce ? " coerce " : " ") + c.json;
    if (c.value) {
      // ASSERT is needed because the next line dereferences the result. It also ends the test, so
      // later rows don't run after such a failure.
      ASSERT_TRUE(got.has_value()) << label << ": " << got.error().to_string();
      EXPECT_EQ(*got, *c.value) << label;
    } else {
      ASSERT_FALSE(got.has_value()) << label;
      EXPECT_EQ(got.error().to_string(), c.error) << label;
    }
  }
}

TEST(SchemaValueFromJson, NanAndErrorForms) {
  // Kept out of the table because NaN never equals itself, so the row comparison would fail even
  // on a correct result.
  auto nan = FieldType::f64(NumericOptions{.coerce = true}).value_from_json(json(R"("NaN")"));
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(nan->leaf().f64));

  auto e = FieldType::u64({}).value_from_json(json(R"("12")"));
  ASSERT_FALSE(e.has_value());
  // The error keeps the offending JSON value itself, not just its text, so callers can inspect it.
  // The debug form quotes and escapes strings: a"b is shown as "a\"b", while the number -1 stays
  // bare.
  EXPECT_EQ(e.error().kind, ValueParsingError::Kind::TypeError);
  EXPECT_EQ(e.error().expected, "a u64");
  EXPECT_EQ(e.error().json.string, "12");
  EXPECT_EQ(e.error().debug_string(), R"(TypeError { expected: "a u64", json: "12" })");
  EXPECT_EQ(ValueParsingError::invalid_base64("a\"b").debug_string(),
            R"(InvalidBase64 { base64: "a\"b" })");
  EXPECT_EQ(ValueParsingError::overflow("u64", json("-1")).debug_string(),
            R"(OverflowError { expected: "u64", json: -1 })");
  EXPECT_EQ(ValueParsingError::parse_error("bad", json(R"("x")")).debug_string(),
            R"(ParseError { error: "bad", json: "x" })");
}

// Integer texts against the integer itself: every u64/i64 written in
// decimal (with or without "+") reads back; one past either end does not.
TEST(SchemaValueFromJson, CoercedIntegersMatchTheirText) {
  const uint32_t seed = 1313;
  std::mt19937_64 rng(seed);
  const FieldType u = FieldType::u64(NumericOptions{.coerce = true});
  const FieldType i = FieldType::i64(NumericOptions{.coerce = true});
  // Builds the string value directly, so the test depends on the conversion alone and not on the
  // JSON parser.
  auto str = [](std::string s) {
    Value v;
    v.kind = Value::Kind::String;
    v.string = std::move(s);
    return v;
  };
  for (int round = 0; round < 2000; ++round) {
    // A random shift spreads the numbers over different lengths; without it nearly all would have
    // 19 or 20 digits. A shift of 63 leaves just 0 or 1.
    const uint64_t x = rng() >> (rng() % 64);
    // The cast comes before the shift, so the sign is carried down: negative numbers stay
    // negative, and a shift of 63 leaves 0 or -1.
    const int64_t y = static_cast<int64_t>(rng()) >> (rng() % 64);
    const bool plus = rng() % 2;
    EXPECT_EQ(u.value_from_json(str((plus ? "+" : "") + std::to_string(x))), OwnedValue::u64(x))
        << "seed " << seed << " round " << round;
    // A plus goes only before numbers that aren't negative, since to_string already writes the
    // minus and "+-3" is refused.
    EXPECT_EQ(i.value_from_json(str((plus && y >= 0 ? "+" : "") + std::to_string(y))),
              OwnedValue::i64(y))
        << "seed " << seed << " round " << round;
  }
  EXPECT_FALSE(u.value_from_json(str("18446744073709551616")).has_value());
  EXPECT_FALSE(i.value_from_json(str("-9223372036854775809")).has_value());
}

// Base64 against the encoder on random bytes, and every one-byte change of
// a valid text either decodes to bytes that encode back to it or fails.
TEST(SchemaValueFromJson, Base64RoundTrip) {
  const uint32_t seed = 77;
  std::mt19937 rng(seed);
  for (int round = 0; round < 300; ++round) {
    // Lengths from 0 to 19 cover each remainder modulo 3, and so texts with no, one and two
    // padding signs.
    std::vector<uint8_t> bytes(rng() % 20);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    std::string text = base64_encode(bytes);
    ASSERT_EQ(base64_decode(text), bytes) << "seed " << seed << " round " << round;
    // Empty input encodes to empty text, and the next line would then take a remainder by zero.
    if (text.empty()) continue;
    // The new character may be the same as the old one, another base64 letter or something
    // invalid, so neither success nor failure can be expected outright.
    text[rng() % text.size()] = static_cast<char>(rng() % 128);
    // When the changed text still decodes, encoding must give exactly that text back. This catches
    // a decoder that ignores unused bits: aGk= and aGl= differ only there, so accepting both would
    // map two texts to the same bytes.
    if (auto back = base64_decode(text)) {
      EXPECT_EQ(base64_encode(*back), text) << text;
    }
  }
}

// Ids follow the order of the calls: title is 0, a is 1, b is 2 and count is 3. The expected
// values below use these numbers, so a new field belongs at the end. count has no coerce, which is
// why the text "5" is refused for it.
Schema doc_schema() {
  auto b = Schema::builder();
  b.add_text_field("title", TextOptions(STORED_FLAG));
  b.add_text_field("a", TextOptions(STORED_FLAG));
  b.add_text_field("b", TextOptions(STORED_FLAG));
  b.add_field(FieldEntry::new_u64("count", NumericOptions{.stored = true}));
  return b.build();
}

// The values of a document as (field id, value JSON text), in document order.
std::vector<std::pair<uint32_t, std::string>> values_of(const CompactDoc& doc) {
  // Values are compared as JSON text so that the expected lists stay short; a string shows its
  // quotes, which keeps "1" apart from the number 1.
  std::vector<std::pair<uint32_t, std::string>> out;
  for (const auto& [field, value] : doc.field_values())
    out.emplace_back(field.id, *owned_value_json_text(to_owned_value(value)));
  return out;
}

TEST(SchemaDocumentFromJson, ParseJson) {
  const Schema schema = doc_schema();
  using Values = std::vector<std::pair<uint32_t, std::string>>;
  struct Case {
    std::string text;
    Values values;      // when accepted
    std::string error;  // the error's text; empty: accepted
    std::string debug;
  };
  // Keys are handled in alphabetical order, not in text or id order: count (3) comes before title
  // (0), and b before a in the text still gives a first. An array adds one value per element, an
  // unknown key is dropped, and the last of two equal keys wins. Input that isn't an object counts
  // as invalid JSON even when it parses. The debug form shows its first 20 characters, not bytes:
  // the accented text keeps its quote and 19 two-byte letters. A bad array element is reported
  // alone, as -2.
  const Case cases[] = {
      {R"({"title":["a","b"],"extra":1})", {{0, R"("a")"}, {0, R"("b")"}}, "", ""},
      {R"({"b":"2","a":"1"})", {{1, R"("1")"}, {2, R"("2")"}}, "", ""},
      {R"({"count":[3,4],"title":"t"})", {{3, "3"}, {3, "4"}, {0, R"("t")"}}, "", ""},
      {R"({"a":"x","a":"y"})", {{1, R"("y")"}}, "", ""},
      {"{}", {}, "", ""},
      {"[1,2]", {}, "The provided string is not valid JSON", R"(InvalidJson("[1,2]"))"},
      {"this is not json at all, no",
       {},
       "The provided string is not valid JSON",
       R"(InvalidJson("this is not json at "))"},
      {R"({"a":"x"} tail)",
       {},
       "The provided string is not valid JSON",
       R"(InvalidJson("{\"a\":\"x\"} tail"))"},
      {"\"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\"",
       {},
       "The provided string is not valid JSON",
       "InvalidJson(\"\\\"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\")"},
      {R"({"count":"5","title":"ok"})",
       {},
       R"(The field '"count"' could not be parsed: TypeError { expected: "a u64", json: "5" })",
       R"(ValueError("count", TypeError { expected: "a u64", json: "5" }))"},
      {R"({"count":[1,-2]})",
       {},
       R"(The field '"count"' could not be parsed: OverflowError { expected: "u64", json: -2 })",
       R"(ValueError("count", OverflowError { expected: "u64", json: -2 }))"},
  };
  for (const auto& c : cases) {
    auto doc = parse_json(schema, c.text);
    // An empty error text marks a row that must be accepted, and its debug text is then unused.
    if (c.error.empty()) {
      ASSERT_TRUE(doc.has_value()) << c.text << ": " << doc.error().to_string();
      EXPECT_EQ(values_of(*doc), c.values) << c.text;
      continue;
    }
    ASSERT_FALSE(doc.has_value()) << c.text;
    EXPECT_EQ(doc.error().to_string(), c.error) << c.text;
    EXPECT_EQ(doc.error().debug_string(), c.debug) << c.text;
    // The wider error type carries the debug form, not the user-facing text, after its own prefix.
    const TessivoError e = doc.error().to_tessivo_error();
    EXPECT_EQ(e.kind(), TessivoError::Kind::InvalidArgument);
    EXPECT_EQ(e.text(), "Failed to parse document " + c.debug);
  }
}

TEST(SchemaDocumentFromJson, NamedDocuments) {
  const Schema schema = doc_schema();
  // The three names are counted before any schema is involved, so the unknown "nope" and the empty
  // "a" are both kept here. They disappear in the conversion below: one has no field, the other
  // has no values to add.
  auto named = NamedFieldDocument::from_json(json(R"({"title":["x",1],"nope":[true],"a":[]})"));
  ASSERT_TRUE(named.has_value());
  ASSERT_EQ(named->fields.size(), 3u);
  auto doc = convert_named_doc(schema, *named);
  ASSERT_TRUE(doc.has_value());
  // Values are taken unconverted: the number stays a number in a text field.
  EXPECT_EQ(values_of(*doc),
            (std::vector<std::pair<uint32_t, std::string>>{{0, R"("x")"}, {0, "1"}}));
  // A document with unknown names alone is still a success and simply comes out empty.
  auto unknown = convert_named_doc(schema, *NamedFieldDocument::from_json(json(R"({"z":[1]})")));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_TRUE(unknown->field_values().empty());

  auto back = named->to_json();
  ASSERT_TRUE(back.has_value());
  // The round trip goes through names, not the schema, so "nope" and the empty list must survive
  // it.
  EXPECT_EQ(NamedFieldDocument::from_json(*back), named);

  struct Bad {
    std::string text;
    std::string error;
  };
  // The outer value must be an object and each field must hold an array. A bare value such as
  // {"a":1} is refused here, whereas parse_json accepts a single value for a field.
  const Bad bad[] = {
      {"[1]", "invalid type: sequence, expected tuple struct NamedFieldDocument"},
      {R"({"a":1})", "invalid type: integer `1`, expected a sequence"},
  };
  for (const auto& c : bad) {
    auto r = NamedFieldDocument::from_json(json(c.text));
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
}

}  // namespace
}  // namespace tessivo
