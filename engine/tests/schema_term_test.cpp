#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "schema_test_support.h"
#include "tessivo/schema/term.h"

namespace tessivo {
namespace {

using testing::hex;

// Value bytes from the documented mapping, written out by hand.
TEST(SchemaTerm, GoldenValueBytes) {
  Ipv6Addr ip{};
  ip[10] = ip[11] = 0xFF;
  ip[12] = 10;
  ip[15] = 1;
  struct Case {
    Term term;
    std::string hex;
  };
  const Case cases[] = {
      {Term::from_field_text(Field{1}, "abc"), "73616263"},
      {Term::from_field_u64(Field{0}, 1), "750000000000000001"},
      {Term::from_field_i64(Field{0}, -1), "697fffffffffffffff"},
      {Term::from_field_i64(Field{0}, 0), "698000000000000000"},
      {Term::from_field_f64(Field{0}, 1.0), "66bff0000000000000"},
      {Term::from_field_f64(Field{0}, -1.0), "66400fffffffffffff"},
      {Term::from_field_bool(Field{0}, true), "6f0000000000000001"},
      {Term::from_field_ip_addr(Field{0}, ip), "7000000000000000000000ffff0a000001"},
      {Term::from_facet(Field{0}, *Facet::from_text("/a/b")),
       "686100"
       "62"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> v{static_cast<uint8_t>(c.term.typ())};
    auto rest = c.term.serialized_value_bytes();
    v.insert(v.end(), rest.begin(), rest.end());
    EXPECT_EQ(v, hex(c.hex)) << c.hex;
    EXPECT_EQ(Term::wrap(c.term.serialized_term()), c.term);
  }
  EXPECT_EQ(Term::from_field_text(Field{1}, "abc").serialized_term(), hex("0000000173616263"));
  EXPECT_EQ(
      Term::from_field_date_for_search(Field{0}, DateTime::from_timestamp_nanos(-1'500'000'000)),
      Term::from_field_date(Field{0}, DateTime::from_timestamp_secs(-1)));
  EXPECT_EQ(
      Term::from_field_date_for_search(Field{0}, DateTime::from_timestamp_nanos(2'700'000'000)),
      Term::from_field_date(Field{0}, DateTime::from_timestamp_secs(2)));
  EXPECT_EQ(Term::from_field_text(Field{0}, "a/b.txt").as_str(), "a/b.txt");
  const uint8_t bad[] = {0xFF};
  EXPECT_FALSE(Term::from_field_bytes(Field{0}, bad).as_str().has_value());
}

// Byte order equals value order, for random numbers of every type, and a
// field's terms sort before the next field's.
TEST(SchemaTerm, ByteOrderIsValueOrder) {
  const uint32_t seed = 31337;
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 5000; ++i) {
    const auto a = static_cast<int64_t>(rng()), b = static_cast<int64_t>(rng());
    const double x = static_cast<double>(a) / 3.0, y = static_cast<double>(b) / 7.0;
    auto sv = [](const Term& t) {
      auto s = t.serialized_value_bytes();
      return std::vector<uint8_t>(s.begin(), s.end());
    };
    ASSERT_EQ(a < b, sv(Term::from_field_i64(Field{0}, a)) < sv(Term::from_field_i64(Field{0}, b)))
        << seed;
    ASSERT_EQ(x < y, sv(Term::from_field_f64(Field{0}, x)) < sv(Term::from_field_f64(Field{0}, y)))
        << seed;
    ASSERT_EQ(static_cast<uint64_t>(a) < static_cast<uint64_t>(b),
              sv(Term::from_field_u64(Field{0}, a)) < sv(Term::from_field_u64(Field{0}, b)));
    ASSERT_EQ(Term::from_field_i64(Field{0}, a).as_i64(), a);
    ASSERT_EQ(Term::from_field_f64(Field{0}, x).as_f64(), x);
  }
  EXPECT_LT(Term::from_field_f64(Field{0}, -0.0), Term::from_field_f64(Field{0}, 0.0));
  EXPECT_LT(Term::from_field_text(Field{0}, "zzz"), Term::from_field_text(Field{1}, ""));
}

}  // namespace
}  // namespace tessivo
