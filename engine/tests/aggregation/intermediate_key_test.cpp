/*
 * Checks the key type that buckets are grouped by in three roles: its display text, its conversion
 * to the final key, and its use in a hash map. Each case runs one key through to_string and
 * into_key. The map test then counts repeated keys, which works only if equality and hash agree.
 */
#include "tessivo/aggregation/intermediate_key.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_map>

#include "tessivo/schema/value_json.h"

namespace tessivo::aggregation {
namespace {

Ipv6Addr ip(std::string_view text) {
  auto a = parse_ip_addr(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(Ipv6Addr{});
}

TEST(IntermediateKey, TextsAndFinalKeys) {
  struct Case {
    IntermediateKey key;
    const char* text;
    Key final_key;
  };
  // Booleans end up as the integers 1 and 0. An IPv4 address is held in its IPv6-mapped form,
  // which to_string shows and the final key drops.
  const Case cases[] = {
      {{ip("10.0.0.1")}, "::ffff:10.0.0.1", Key{std::string("10.0.0.1")}},
      {{ip("2001:db8:0:0:0:0:0:1")}, "2001:db8::1", Key{std::string("2001:db8::1")}},
      {{true}, "true", Key{uint64_t{1}}},
      {{false}, "false", Key{uint64_t{0}}},
      {{std::string("abc")}, "abc", Key{std::string("abc")}},
      {{10.0}, "10", Key{10.0}},
      {{0.25}, "0.25", Key{0.25}},
      {{std::numeric_limits<double>::quiet_NaN()}, "NaN", Key{std::string()}},
      {{-std::numeric_limits<double>::infinity()},
       "-inf",
       Key{-std::numeric_limits<double>::infinity()}},
      {{int64_t{-5}}, "-5", Key{int64_t{-5}}},
      {{std::numeric_limits<uint64_t>::max()},
       "18446744073709551615",
       Key{std::numeric_limits<uint64_t>::max()}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.key.to_string(), c.text);
    Key k = c.key.into_key();
    // NaN is unequal to itself, so it is tested with isnan, and the final key in that row is never
    // compared.
    if (const double* d = std::get_if<double>(&c.key.value); d && std::isnan(*d))
      EXPECT_TRUE(std::isnan(std::get<double>(k.value)));
    else
      EXPECT_EQ(k, c.final_key) << c.text;
  }
}

TEST(IntermediateKey, BucketMapsFindWhatTheyStored) {
  std::unordered_map<IntermediateKey, uint64_t, IntermediateKeyHash> counts;
  const IntermediateKey keys[] = {
      {std::string("a")},
      {std::string("a")},
      {std::string("a\0b", 3)},
      {std::string("a")},
      {0.0},
      {-0.0},
      {std::nan("")},
      {-std::nan("")},
      {int64_t{1}},
      {uint64_t{1}},
      {true},
      {ip("::1")},
      {ip("::1")},
      {std::string("abcdefghijklmnop")},
  };
  // Fourteen keys fall into nine entries: 0.0 and -0.0 share one, as do both NaNs, so the hash
  // must not depend on their differing sign bits.
  for (const IntermediateKey& k : keys) ++counts[k];
  EXPECT_EQ(counts.size(), 9u);
  EXPECT_EQ((counts[{std::string("a")}]), 3u);
  EXPECT_EQ((counts[{0.0}]), 2u);
  EXPECT_EQ((counts[{std::nan("")}]), 2u);
  EXPECT_EQ((counts[{int64_t{1}}]), 1u);  // another kind than U64 1
  EXPECT_EQ((counts[{ip("::1")}]), 2u);
  // The explicit length keeps the zero byte, and a comparison that stopped there would take both
  // for "a".
  EXPECT_NE(IntermediateKey{std::string("a")}, IntermediateKey{std::string("a\0b", 3)});
}

}  // namespace
}  // namespace tessivo::aggregation
