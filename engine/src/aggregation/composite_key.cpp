/*
 * Implements the parts of a composite bucket key: their debug text, equality, hashing and
 * conversion to the result key. Equality and hash must agree, because keys that compare equal have
 * to land in the same hash bucket. Both therefore separate values by variant type first and treat
 * every NaN as one value. Addresses become text through IntermediateKey, which keeps their form
 * the same as in its own keys.
 */
#include "tessivo/aggregation/composite_key.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "tessivo/aggregation/intermediate_key.h"

namespace tessivo::aggregation {

namespace {

// The address as a bucket key (its text, dotted when IPv4-mapped).
std::string address_text(const Ipv6Addr& addr) {
  return std::get<std::string>(IntermediateKey{addr}.into_key().value);
}

// The multiply carries differences upward only, so the shift brings high bits back down to the low
// ones. Because each step feeds the next, the order of the parts affects the result.
uint64_t mix(uint64_t h, uint64_t v) {
  h = (h ^ v) * 0x9E3779B97F4A7C15u;
  return h ^ (h >> 29);
}

}  // namespace

// Names the variant along with the value, so I64(1) and U64(1) can be told apart. Strings are
// quoted but not escaped.
std::string CompositeIntermediateKey::debug_string() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>)
          return fmt::format("Bool({})", v);
        else if constexpr (std::is_same_v<T, std::string>)
          return fmt::format("Str(\"{}\")", v);
        else if constexpr (std::is_same_v<T, double>)
          return fmt::format("F64({})", v);
        else if constexpr (std::is_same_v<T, int64_t>)
          return fmt::format("I64({})", v);
        else if constexpr (std::is_same_v<T, uint64_t>)
          return fmt::format("U64({})", v);
        else if constexpr (std::is_same_v<T, CompositeDateTime>)
          return fmt::format("DateTime({})", v.nanos);
        else if constexpr (std::is_same_v<T, Ipv6Addr>)
          return fmt::format("IpAddr({})", address_text(v));
        else
          return "Null";
      },
      value);
}

bool operator==(const CompositeIntermediateKey& a, const CompositeIntermediateKey& b) {
  // Different variants are never equal, even for the same number: a signed 1 differs from an
  // unsigned 1.
  if (a.value.index() != b.value.index()) return false;
  if (const auto* x = std::get_if<double>(&a.value)) {
    const double y = std::get<double>(b.value);
    // A plain comparison says NaN differs from itself, which would give each NaN row a bucket of
    // its own. Zero and negative zero already compare equal.
    return *x == y || (std::isnan(*x) && std::isnan(y));
  }
  return a.value == b.value;
}

size_t CompositeKeyListHash::operator()(const CompositeKeyList& key) const {
  uint64_t h = 0xCBF29CE484222325u ^ key.size();
  for (const CompositeIntermediateKey& part : key) {
    // The variant number goes in first, so equal bits of different types hash differently. It is
    // also all that a null part adds.
    h = mix(h, part.value.index());
    std::visit(
        [&h](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, bool>) {
            h = mix(h, v ? 1 : 0);
          } else if constexpr (std::is_same_v<T, std::string>) {
            h = mix(h, std::hash<std::string>{}(v));
          } else if constexpr (std::is_same_v<T, double>) {
            // Equal values hash alike: both zeros as 0, every NaN as one.
            const double x = v == 0 ? 0.0 : std::isnan(v) ? NAN : v;
            h = mix(h, std::bit_cast<uint64_t>(x));
          } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
            h = mix(h, static_cast<uint64_t>(v));
          } else if constexpr (std::is_same_v<T, CompositeDateTime>) {
            h = mix(h, static_cast<uint64_t>(v.nanos));
          } else if constexpr (std::is_same_v<T, Ipv6Addr>) {
            uint64_t hi = 0, lo = 0;
            // The 16 address bytes are copied out as two words, which needs no alignment of the
            // source.
            std::memcpy(&hi, v.data(), 8);
            std::memcpy(&lo, v.data() + 8, 8);
            h = mix(mix(h, hi), lo);
          }
        },
        part.value);
  }
  return static_cast<size_t>(h);
}

// Changes only dates, addresses and nulls; the other variants pass through with their type kept. A
// date of -1500000 nanoseconds becomes -1.
CompositeKey CompositeKey::from_intermediate(const CompositeIntermediateKey& key) {
  return std::visit(
      [](const auto& v) -> CompositeKey {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, CompositeDateTime>)
          return CompositeKey{v.nanos / 1'000'000};  // milliseconds, toward zero
        else if constexpr (std::is_same_v<T, Ipv6Addr>)
          return CompositeKey{address_text(v)};
        else if constexpr (std::is_same_v<T, CompositeNull>)
          return CompositeKey{Null{}};
        else
          return CompositeKey{v};
      },
      key.value);
}

}  // namespace tessivo::aggregation
