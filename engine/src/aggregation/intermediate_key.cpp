/*
 * Converts a bucket key used during collection to text or to a final Key, and makes it usable in a
 * hash map. Equality and hash both compare the variant number first and pass floats through
 * canonical_bits, so equal keys hash alike. A change to one of the two must be matched in the
 * other.
 */
#include "tessivo/aggregation/intermediate_key.h"

#include <arpa/inet.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "base/json_text.h"
#include "tessivo/schema/value_json.h"

namespace tessivo::aggregation {

namespace {

// One multiply-xorshift step per 8 bytes, seeded with the variant number.
constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;

uint64_t mix(uint64_t h, uint64_t word) {
  h = (h ^ word) * kMultiplier;
  return h ^ (h >> 29);
}

// The float's bits with the two zeros and all NaNs folded together.
uint64_t canonical_bits(double d) {
  // The comparison is true for negative zero too, whose sign bit would otherwise make its bits
  // differ.
  if (d == 0) return 0;
  if (std::isnan(d)) return 0x7FF8000000000000ull;
  return std::bit_cast<uint64_t>(d);
}

}  // namespace

std::string IntermediateKey::to_string() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Ipv6Addr>) {
          // INET6_ADDRSTRLEN covers the longest IPv6 text with its terminator, so the conversion
          // cannot run out of room.
          char buf[INET6_ADDRSTRLEN];
          inet_ntop(AF_INET6, v.data(), buf, sizeof buf);
          return buf;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, double>) {
          return pw::json::float_display(v);
        } else {
          return std::to_string(v);
        }
      },
      value);
}

// Booleans turn into the numbers 1 and 0 here, whereas to_string writes them as words. Addresses
// turn into strings and the rest keep their type.
Key IntermediateKey::into_key() const {
  return std::visit(
      [](const auto& v) -> Key {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Ipv6Addr>)
          return Key{ip_addr_text(v)};
        else if constexpr (std::is_same_v<T, bool>)
          return Key{uint64_t{v ? 1u : 0u}};
        else
          return Key{v};
      },
      value);
}

bool operator==(const IntermediateKey& a, const IntermediateKey& b) {
  if (a.value.index() != b.value.index()) return false;
  // Comparing folded bits makes NaN equal to NaN, which the plain variant comparison below would
  // deny.
  if (const auto* x = std::get_if<double>(&a.value))
    return canonical_bits(*x) == canonical_bits(std::get<double>(b.value));
  return a.value == b.value;
}

size_t IntermediateKeyHash::operator()(const IntermediateKey& key) const {
  // The added 1 keeps the first variant from mixing zero into zero, which would leave the state at
  // 0.
  uint64_t h = mix(0, key.value.index() + 1);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Ipv6Addr>) {
          uint64_t words[2];
          std::memcpy(words, v.data(), sizeof words);
          h = mix(mix(h, words[0]), words[1]);
        } else if constexpr (std::is_same_v<T, std::string>) {
          size_t i = 0;
          // Whole 8-byte words go first; a 10-byte string gives one word and a 2-byte tail.
          for (; i + 8 <= v.size(); i += 8) {
            uint64_t w;
            std::memcpy(&w, v.data() + i, 8);
            h = mix(h, w);
          }
          // The tail is padded with zeros, so the length is mixed in as well. Without it, "a" and
          // "a" followed by a zero byte would hash the same.
          uint64_t tail = 0;
          std::memcpy(&tail, v.data() + i, v.size() - i);
          h = mix(mix(h, tail), v.size());
        } else if constexpr (std::is_same_v<T, double>) {
          h = mix(h, canonical_bits(v));
        } else {
          h = mix(h, static_cast<uint64_t>(v));
        }
      },
      key.value);
  return static_cast<size_t>(h);
}

}  // namespace tessivo::aggregation
