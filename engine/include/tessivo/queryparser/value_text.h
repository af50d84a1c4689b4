// Reading the value of a query word for a field that is neither text nor
// JSON: numbers, bools, dates, facets, Base64 bytes and IP addresses, each
// into the term the field is searched with.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "tessivo/queryparser/query_parser_error.h"
#include "tessivo/schema/field_entry.h"
#include "tessivo/schema/term.h"
#include "tessivo/schema/value.h"

namespace tessivo {

// Decimal digits with an optional leading "+"; no spaces; must fit.
std::expected<uint64_t, ParseIntErrorKind> parse_u64_text(std::string_view text);
// Decimal digits with an optional leading "+" or "-"; must fit.
std::expected<int64_t, ParseIntErrorKind> parse_i64_text(std::string_view text);
// A decimal float with optional sign, fraction and exponent, or the words
// inf, infinity and nan in any case; values beyond the range become infinite.
std::expected<double, ParseFloatErrorKind> parse_f64_text(std::string_view text);
// Exactly "true" or "false".
std::optional<bool> parse_bool_text(std::string_view text);
// An IPv6 address, or an IPv4 one as its IPv4-mapped IPv6 address.
std::optional<Ipv6Addr> parse_ip_text(std::string_view text);

// How a date is put into its term: truncated to whole seconds (what a word
// searches) or at full precision (what a range bound uses).
enum class DatePrecision : uint8_t { WholeSeconds, Full };

// The term of `text` read as a value of `type` on `field`. Requires: `type`
// is U64, I64, F64, Bool, Date, Facet, Bytes or IpAddr (an internal fault
// otherwise).
std::expected<Term, QueryParserError> value_term(Field field, Type type, std::string_view text,
                                                 DatePrecision precision);

}  // namespace tessivo
