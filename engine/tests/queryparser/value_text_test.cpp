/*
 * Checks how query text becomes typed values and then index terms. The first three tests run
 * strings through the integer, float, bool and address parsers and compare the whole result, so a
 * case fixes either the parsed value or the exact error kind. The last test goes through
 * value_term, which also takes a field type and a date precision, and compares against terms built
 * by the Term factories or against a QueryParserError.
 */
#include "tessivo/queryparser/value_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tessivo/schema/facet.h"
#include "tessivo/schema/stored_doc_codec.h"

namespace tessivo {
namespace {

TEST(ValueText, Integers) {
  struct U64Case {
    std::string_view text;
    std::expected<uint64_t, ParseIntErrorKind> expected;
  };
  // A minus is an invalid digit for unsigned text, not a negative overflow. One past 2^64 - 1
  // reports PosOverflow. A lone sign is InvalidDigit, while empty text has its own kind.
  const U64Case u64_cases[] = {
      {"0", 0},
      {"+42", 42},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::unexpected(ParseIntErrorKind::PosOverflow)},
      {"", std::unexpected(ParseIntErrorKind::Empty)},
      {"+", std::unexpected(ParseIntErrorKind::InvalidDigit)},
      {"-1", std::unexpected(ParseIntErrorKind::InvalidDigit)},
      {" 1", std::unexpected(ParseIntErrorKind::InvalidDigit)},
      {"1 ", std::unexpected(ParseIntErrorKind::InvalidDigit)},
      {"abc", std::unexpected(ParseIntErrorKind::InvalidDigit)},
      {"++1", std::unexpected(ParseIntErrorKind::InvalidDigit)},
  };
  for (const U64Case& c : u64_cases) EXPECT_EQ(parse_u64_text(c.text), c.expected) << c.text;

  struct I64Case {
    std::string_view text;
    std::expected<int64_t, ParseIntErrorKind> expected;
  };
  // The range is not symmetric: 9223372036854775808 overflows, yet the same digits after a minus
  // are INT64_MIN, so negative text can't be parsed as a positive int64_t and then negated.
  const I64Case i64_cases[] = {
      {"-5", -5},
      {"+5", 5},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::unexpected(ParseIntErrorKind::PosOverflow)},
      {"-9223372036854775809", std::unexpected(ParseIntErrorKind::NegOverflow)},
      {"-", std::unexpected(ParseIntErrorKind::InvalidDigit)},
      {"+-1", std::unexpected(ParseIntErrorKind::InvalidDigit)},
      {"", std::unexpected(ParseIntErrorKind::Empty)},
  };
  for (const I64Case& c : i64_cases) EXPECT_EQ(parse_i64_text(c.text), c.expected) << c.text;
}

TEST(ValueText, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string_view text;
    std::expected<double, ParseFloatErrorKind> expected;
  };
  // Magnitudes out of range are values, not errors: 1e400 becomes infinity and 1e-400 becomes
  // zero. Either side of the decimal point may be empty, but not both, and an exponent mark needs
  // digits.
  const Case cases[] = {
      {"1.5", 1.5},
      {"-2", -2.0},
      {"+3.", 3.0},
      {".25", 0.25},
      {"1e3", 1000.0},
      {"1E-2", 0.01},
      {"inf", inf},
      {"-Infinity", -inf},
      {"1e400", inf},
      {"-1e400", -inf},
      {"1e-400", 0.0},
      {"", std::unexpected(ParseFloatErrorKind::Empty)},
      {".", std::unexpected(ParseFloatErrorKind::Invalid)},
      {"1e", std::unexpected(ParseFloatErrorKind::Invalid)},
      {"0x10", std::unexpected(ParseFloatErrorKind::Invalid)},
      {"nan(1)", std::unexpected(ParseFloatErrorKind::Invalid)},
      {"1.5 ", std::unexpected(ParseFloatErrorKind::Invalid)},
      {"abc", std::unexpected(ParseFloatErrorKind::Invalid)},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_f64_text(c.text), c.expected) << c.text;
  // NaN compares unequal to itself, so it would fail the table's EXPECT_EQ.
  auto nan = parse_f64_text("NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(ValueText, BoolsAndAddresses) {
  EXPECT_EQ(parse_bool_text("true"), true);
  EXPECT_EQ(parse_bool_text("false"), false);
  EXPECT_EQ(parse_bool_text("True"), std::nullopt);
  EXPECT_EQ(parse_bool_text("1"), std::nullopt);

  // IPv4 text takes the IPv4-mapped IPv6 form: ten zero bytes, two 0xFF bytes, then the four
  // octets. The dotted and the ::ffff: spellings must give the same sixteen bytes.
  Ipv6Addr mapped{};
  mapped[10] = mapped[11] = 0xFF;
  mapped[12] = 192, mapped[13] = 168, mapped[14] = 0, mapped[15] = 1;
  EXPECT_EQ(parse_ip_text("192.168.0.1"), mapped);
  EXPECT_EQ(parse_ip_text("::ffff:192.168.0.1"), mapped);
  Ipv6Addr loopback{};
  loopback[15] = 1;
  EXPECT_EQ(parse_ip_text("::1"), loopback);
  // The explicit length of 8 keeps the trailing NUL in the last view; without it the view would
  // end at the NUL and hold a valid address.
  const std::string_view bad_addresses[] = {"",         "1.2.3", "256.1.1.1",
                                            "1.2.3.4 ", "::g",   std::string_view("1.2.3.4\0", 8)};
  for (std::string_view bad : bad_addresses) {
    EXPECT_EQ(parse_ip_text(bad), std::nullopt) << bad;
  }
}

TEST(ValueText, TermsByFieldType) {
  const Field f(3);
  Ipv6Addr mapped{};
  mapped[10] = mapped[11] = 0xFF;
  mapped[12] = 10, mapped[15] = 7;
  // This is 05:08:09.5 UTC; the half second is what tells the two date precisions apart.
  const DateTime instant = parse_rfc3339("2024-05-06T07:08:09.5+02:00").value();
  const uint8_t bytes[] = {'h', 'i'};
  struct Case {
    Type type;
    std::string_view text;
    DatePrecision precision;
    std::expected<Term, QueryParserError> expected;
  };
  // Bytes text is base64 with its padding required: aGk= gives the two bytes of "hi", and aGk is
  // refused.
  const Case cases[] = {
      {Type::U64, "+7", DatePrecision::Full, Term::from_field_u64(f, 7)},
      {Type::U64, "abc", DatePrecision::Full,
       std::unexpected(QueryParserError::expected_int(ParseIntErrorKind::InvalidDigit))},
      {Type::I64, "-7", DatePrecision::Full, Term::from_field_i64(f, -7)},
      {Type::F64, "2.5", DatePrecision::Full, Term::from_field_f64(f, 2.5)},
      {Type::F64, "x", DatePrecision::Full,
       std::unexpected(QueryParserError::expected_float(ParseFloatErrorKind::Invalid))},
      {Type::Bool, "false", DatePrecision::Full, Term::from_field_bool(f, false)},
      {Type::Bool, "True", DatePrecision::Full, std::unexpected(QueryParserError::expected_bool())},
      {Type::Date, "2024-05-06T07:08:09.5+02:00", DatePrecision::WholeSeconds,
       Term::from_field_date_for_search(f, instant)},
      {Type::Date, "2024-05-06T07:08:09.5+02:00", DatePrecision::Full,
       Term::from_field_date(f, instant)},
      {Type::Date, "2024-05-06", DatePrecision::Full,
       std::unexpected(QueryParserError::date_format_error())},
      {Type::Facet, "/a/b", DatePrecision::Full,
       Term::from_facet(f, Facet::from_text("/a/b").value())},
      {Type::Facet, "a/b", DatePrecision::Full,
       std::unexpected(QueryParserError::facet_format_error(FacetParseError{"a/b"}))},
      {Type::Bytes, "aGk=", DatePrecision::Full, Term::from_field_bytes(f, bytes)},
      {Type::Bytes, "aGk", DatePrecision::Full,
       std::unexpected(QueryParserError::expected_base64())},
      {Type::IpAddr, "10.0.0.7", DatePrecision::Full, Term::from_field_ip_addr(f, mapped)},
      {Type::IpAddr, "10.0.0", DatePrecision::Full,
       std::unexpected(QueryParserError::ip_format_error())},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(value_term(f, c.type, c.text, c.precision), c.expected)
        << static_cast<char>(c.type) << " " << c.text;
  }
  // If both factories gave the same term, the two date cases above would pass even with the
  // precision argument ignored.
  EXPECT_NE(Term::from_field_date_for_search(f, instant), Term::from_field_date(f, instant));
}

}  // namespace
}  // namespace tessivo
