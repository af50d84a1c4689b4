// `IntermediateKey`, the key of a term or range bucket while results are
// merged across segments, with its text form, its hash for the bucket maps
// and its conversion into the final `Key`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "tessivo/aggregation/request.h"
#include "tessivo/schema/value.h"

namespace tessivo::aggregation {

struct IntermediateKey {
  // Addresses are IPv6, IPv4 ones in their mapped form.
  std::variant<Ipv6Addr, bool, std::string, double, int64_t, uint64_t> value;

  // IPv6 text (mapped IPv4 as ::ffff:a.b.c.d), "true"/"false", the text,
  // the shortest positional float, decimal integers.
  std::string to_string() const;
  // Text stays text, numbers keep their kind, a bool becomes U64 0 or 1, an
  // address its text (dotted when IPv4-mapped).
  Key into_key() const;
  // Same kind and value; floats by value, so 0 and -0 are one key, and every
  // NaN is one key (a bucket map must find what it stored).
  friend bool operator==(const IntermediateKey& a, const IntermediateKey& b);
};

struct IntermediateKeyHash {
  size_t operator()(const IntermediateKey& key) const;
};

}  // namespace tessivo::aggregation
