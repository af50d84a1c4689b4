// Document values written as JSON: null, strings, numbers (NaN and the
// infinities as null), booleans, dates as RFC 3339 text in UTC, facets as
// their text form, bytes as standard padded Base64, IPv4-mapped addresses as
// dotted IPv4 text and other addresses as IPv6 text, pre-tokenized strings as
// their JSON object, arrays and objects in stored order.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.h"
#include "tessivo/schema/value.h"

namespace tessivo {

// Every instant of the nanosecond range has an RFC 3339 text, so this does
// not fail today; the error is kept for value kinds that cannot be written.
std::expected<pw::json::Value, std::string> owned_value_to_json(const OwnedValue& value);
std::expected<std::string, std::string> owned_value_json_text(const OwnedValue& value);

// Standard Base64 (RFC 4648 alphabet) with padding.
std::string base64_encode(std::span<const uint8_t> bytes);
// Decodes standard padded Base64; nothing for a length that is not a
// multiple of 4, a byte outside the alphabet, misplaced padding or non-zero
// bits left over in the last group.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);
// Dotted IPv4 text for IPv4-mapped addresses, IPv6 text otherwise.
std::string ip_addr_text(const Ipv6Addr& ip);
// Reads an IPv4 (as its mapped IPv6 address) or IPv6 address text.
std::optional<Ipv6Addr> parse_ip_addr(std::string_view text);

}  // namespace tessivo
