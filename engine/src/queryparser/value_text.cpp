/*
 * Turns the text of a query value into a typed index term. value_term picks a parser by field
 * type, and a failed parse comes back as the query parser error for that type. The number parsers
 * check the whole text against their own grammar before calling from_chars, which would otherwise
 * stop quietly at the first character it cannot use.
 */
#include "tessivo/queryparser/value_text.h"

#include <arpa/inet.h>

#include <algorithm>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/internal_fault.h"
#include "tessivo/schema/facet.h"
#include "tessivo/schema/stored_doc_codec.h"
#include "tessivo/schema/value_json.h"

namespace tessivo {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True for empty text, so callers test for that first.
bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// Folds only the first argument, so the second must already be lower case.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// Digits, an optional fraction, an optional exponent; at least one digit in
// the mantissa.
bool is_decimal_float(std::string_view s) {
  size_t i = 0;
  size_t mantissa_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
  }
  // Rejects "." and "e5", while "1." and ".5" pass because digits on either side of the point
  // count.
  if (mantissa_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exponent_start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == exponent_start) return false;
  }
  // Leftover characters, as in "1.5x", make the text invalid.
  return i == s.size();
}

}  // namespace

std::expected<uint64_t, ParseIntErrorKind> parse_u64_text(std::string_view text) {
  if (text.empty()) return std::unexpected(ParseIntErrorKind::Empty);
  // from_chars takes no leading plus, so one is dropped here. A minus stays and fails the digit
  // check, so "-1" is InvalidDigit.
  std::string_view digits = text[0] == '+' ? text.substr(1) : text;
  if (digits.empty() || !all_digits(digits)) {
    return std::unexpected(ParseIntErrorKind::InvalidDigit);
  }
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Digits were checked above, so range is the one failure left: 18446744073709551616 is one past
  // the maximum and gives PosOverflow.
  if (ec == std::errc::result_out_of_range) return std::unexpected(ParseIntErrorKind::PosOverflow);
  return value;
}

// The minus is parsed together with the digits because the lowest value, -9223372036854775808, has
// no positive counterpart in int64_t. A second sign, as in "+-5", fails the digit check.
std::expected<int64_t, ParseIntErrorKind> parse_i64_text(std::string_view text) {
  if (text.empty()) return std::unexpected(ParseIntErrorKind::Empty);
  bool negative = text[0] == '-';
  std::string_view digits = text[0] == '+' || negative ? text.substr(1) : text;
  if (digits.empty() || !all_digits(digits)) {
    return std::unexpected(ParseIntErrorKind::InvalidDigit);
  }
  // from_chars reads the sign itself; give it "-digits" or "digits".
  std::string_view signed_digits = negative ? text : digits;
  int64_t value = 0;
  auto [ptr, ec] =
      std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(negative ? ParseIntErrorKind::NegOverflow
                                    : ParseIntErrorKind::PosOverflow);
  }
  return value;
}

// The sign is split off first and multiplied back at the end, so "-0" yields negative zero and
// "-inf" negative infinity.
std::expected<double, ParseFloatErrorKind> parse_f64_text(std::string_view text) {
  if (text.empty()) return std::unexpected(ParseFloatErrorKind::Empty);
  bool negative = text[0] == '-';
  std::string_view body = text[0] == '+' || negative ? text.substr(1) : text;
  double sign = negative ? -1.0 : 1.0;
  if (equals_ignoring_ascii_case(body, "inf") || equals_ignoring_ascii_case(body, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_ascii_case(body, "nan")) {
    return sign * std::numeric_limits<double>::quiet_NaN();
  }
  // Keeps out forms that from_chars accepts but this grammar does not, such as "nan(1)".
  if (!is_decimal_float(body)) return std::unexpected(ParseFloatErrorKind::Invalid);
  double value = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // strtod rounds to infinity or zero as the value requires; the text is
    // plain ASCII digits, so the locale plays no part beyond the point, which
    // "C" and every locale we run under write as ".".
    std::string copy(body);
    errno = 0;
    // from_chars reports both extremes as out of range without storing a value; strtod gives
    // infinity for "1e400" and zero for "1e-400".
    value = std::strtod(copy.c_str(), nullptr);
  }
  return sign * value;
}

std::optional<bool> parse_bool_text(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

// Both address families end up in one 16-byte form, so an IPv4 address and its IPv4-mapped IPv6
// spelling give equal results.
std::optional<Ipv6Addr> parse_ip_text(std::string_view text) {
  std::string copy(text);
  // inet_pton stops at the first NUL, so without this check anything after it would be ignored.
  if (copy.find('\0') != std::string::npos) return std::nullopt;
  Ipv6Addr out{};
  if (inet_pton(AF_INET6, copy.c_str(), out.data()) == 1) return out;
  uint8_t v4[4];
  if (inet_pton(AF_INET, copy.c_str(), v4) != 1) return std::nullopt;
  out.fill(0);
  out[10] = 0xFF;
  out[11] = 0xFF;
  std::copy(std::begin(v4), std::end(v4), out.begin() + 12);
  return out;
}

// Callers must handle Str and Json fields themselves, since those types end in the internal fault.
// The precision argument matters for dates alone.
std::expected<Term, QueryParserError> value_term(Field field, Type type, std::string_view text,
                                                 DatePrecision precision) {
  switch (type) {
    case Type::U64: {
      auto value = parse_u64_text(text);
      if (!value) return std::unexpected(QueryParserError::expected_int(value.error()));
      return Term::from_field_u64(field, *value);
    }
    case Type::I64: {
      auto value = parse_i64_text(text);
      if (!value) return std::unexpected(QueryParserError::expected_int(value.error()));
      return Term::from_field_i64(field, *value);
    }
    case Type::F64: {
      auto value = parse_f64_text(text);
      if (!value) return std::unexpected(QueryParserError::expected_float(value.error()));
      return Term::from_field_f64(field, *value);
    }
    case Type::Bool: {
      auto value = parse_bool_text(text);
      if (!value) return std::unexpected(QueryParserError::expected_bool());
      return Term::from_field_bool(field, *value);
    }
    case Type::Date: {
      auto value = parse_rfc3339(text);
      if (!value) return std::unexpected(QueryParserError::date_format_error());
      return precision == DatePrecision::WholeSeconds
                 ? Term::from_field_date_for_search(field, *value)
                 : Term::from_field_date(field, *value);
    }
    case Type::Facet: {
      auto facet = Facet::from_text(text);
      if (!facet) return std::unexpected(QueryParserError::facet_format_error(facet.error()));
      return Term::from_facet(field, *facet);
    }
    case Type::Bytes: {
      auto bytes = base64_decode(text);
      if (!bytes) return std::unexpected(QueryParserError::expected_base64());
      return Term::from_field_bytes(field, *bytes);
    }
    case Type::IpAddr: {
      auto ip = parse_ip_text(text);
      if (!ip) return std::unexpected(QueryParserError::ip_format_error());
      return Term::from_field_ip_addr(field, *ip);
    }
    case Type::Str:
    case Type::Json:
      break;
  }
  pw::internal_fault("value_term: the type code '{}' has no single value form",
                     static_cast<char>(type));
}

}  // namespace tessivo
