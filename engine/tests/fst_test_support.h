// Helpers shared by the FST tests: hex decoding, building an FST from a list
// of keys, and random key sets that stress shared prefixes and edge bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tessivo/fst/builder.h"
#include "tessivo/fst/fst.h"

namespace tessivo::fst::testing {

inline std::vector<uint8_t> unhex(std::string_view hex) {
  std::vector<uint8_t> out;
  auto nibble = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return uint8_t(c - '0');
    if (c >= 'a' && c <= 'f') return uint8_t(c - 'a' + 10);
    return uint8_t(c - 'A' + 10);
  };
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(uint8_t(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

inline std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline std::string str(std::span<const uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

using Pairs = std::vector<std::pair<std::string, uint64_t>>;

inline std::vector<uint8_t> build_bytes(const Pairs& pairs) {
  auto out = build_fst_bytes(pairs);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().to_string());
  return out ? *out : std::vector<uint8_t>{};
}

inline Fst build(const Pairs& pairs) {
  // value() throws when the built bytes do not open, which fails the test.
  return Fst::from_vector(build_bytes(pairs)).value();
}

// Random sorted keys: the empty key sometimes, 0x00 and 0xFF bytes, long
// shared prefixes, a small alphabet so that suffixes repeat.
inline std::set<std::string> random_keys(std::mt19937_64& rng, size_t count) {
  std::set<std::string> keys;
  const std::string prefixes[] = {"", "/home/user/documents/", "/usr/share/", std::string(300, 'x'),
                                  std::string("\x00\xff", 2)};
  std::uniform_int_distribution<int> pick(0, 99);
  while (keys.size() < count) {
    const int p = pick(rng);
    if (p < 2) {
      keys.insert("");
      continue;
    }
    std::string k = prefixes[pick(rng) % 5];
    const int len = pick(rng) % 12;
    for (int i = 0; i < len; ++i) {
      const int c = pick(rng);
      if (c < 5)
        k.push_back('\x00');
      else if (c < 10)
        k.push_back('\xff');
      else if (c < 70)
        k.push_back(char('a' + c % 6));
      else
        k.push_back(char(c * 7 % 256));
    }
    keys.insert(std::move(k));
  }
  return keys;
}

}  // namespace tessivo::fst::testing
