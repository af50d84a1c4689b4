// Order-preserving codes of the value types, typed column values opened from
// codec bodies, the cross-type views and recovering the compact-space
// accessor from a shared handle.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "tessivo/columnar/compact_space.h"
#include "tessivo/columnar/monotonic_mapping.h"
#include "tessivo/columnar/u64_codecs.h"
#include "tessivo/common/writer.h"

namespace tessivo::columnar {
namespace {

// Both helpers that write u64 bodies pass this same list. The rewriting test compares bodies byte
// for byte, so its second write must offer the same codecs as the first.
constexpr CodecType kWriterCodecs[] = {CodecType::Bitpacked, CodecType::BlockwiseLinear};

// The codes below follow from the IEEE-754 bit patterns (1.0 = 3FF0...,
// +inf = 7FF0...) by the rule: sign clear -> set the sign bit, sign set ->
// invert all bits.
TEST(MonotonicMapping, NamedCodes) {
  struct I64Case {
    int64_t v;
    uint64_t code;
  };
  // The i64 code is the two's complement pattern with its sign bit flipped. -1 is FFFFFFFFFFFFFFFF
  // and becomes 7FFFFFFFFFFFFFFF, one below the code of 0, so comparing codes as unsigned numbers
  // gives the signed order.
  const I64Case i64_cases[] = {
      {std::numeric_limits<int64_t>::min(), 0},
      {-1, 0x7FFFFFFFFFFFFFFF},
      {0, 0x8000000000000000},
      {1, 0x8000000000000001},
      {std::numeric_limits<int64_t>::max(), 0xFFFFFFFFFFFFFFFF},
  };
  for (const auto& c : i64_cases) {
    EXPECT_EQ(U64Code<int64_t>::to_u64(c.v), c.code) << c.v;
    EXPECT_EQ(U64Code<int64_t>::from_u64(c.code), c.v);
    // A DateTime has the code of its signed nanosecond count, so the i64 table serves for it as
    // well.
    EXPECT_EQ(U64Code<DateTime>::to_u64(DateTime::from_timestamp_nanos(c.v)), c.code);
  }
  struct F64Case {
    double v;
    uint64_t code;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // -1.0 is BFF0000000000000. Its sign bit is set, so all bits are inverted and give
  // 400FFFFFFFFFFFFF. The inversion makes larger magnitudes sort lower among the negatives, which
  // is why -inf lands below -1.0.
  const F64Case f64_cases[] = {
      {+0.0, 0x8000000000000000}, {-0.0, 0x7FFFFFFFFFFFFFFF}, {1.0, 0xBFF0000000000000},
      {-1.0, 0x400FFFFFFFFFFFFF}, {inf, 0xFFF0000000000000},  {-inf, 0x000FFFFFFFFFFFFF},
  };
  for (const auto& c : f64_cases) {
    EXPECT_EQ(U64Code<double>::to_u64(c.v), c.code) << c.v;
    // The bits are compared because -0.0 == +0.0, so comparing the doubles would not notice a lost
    // sign.
    EXPECT_EQ(std::bit_cast<uint64_t>(U64Code<double>::from_u64(c.code)),
              std::bit_cast<uint64_t>(c.v));
  }
  EXPECT_EQ(U64Code<bool>::to_u64(true), 1u);
  // Decoding accepts codes that encoding does not produce: 5 reads as true, and a u32 keeps the
  // low 32 bits, so 0x100000007 reads as 7.
  EXPECT_EQ(U64Code<bool>::from_u64(5), true);
  EXPECT_EQ(U64Code<uint32_t>::from_u64(0x1'0000'0007), 7u);
  const Ipv6Octets addr = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
  // The first octet is the most significant. Octets 0 to 7 form the high half 20010db800000000 and
  // the last octet is the lowest byte, so numeric order equals the byte order of the addresses.
  EXPECT_EQ(U128Code::to_u128(addr), (u128(0x20010db800000000) << 64) | 1);
  EXPECT_EQ(U128Code::from_u128(U128Code::to_u128(addr)), addr);
}

// Random values (NaNs with any payload included): codes keep the order and
// decode bit for bit.
TEST(MonotonicMapping, CodesKeepOrderAndDecodeExactly) {
  const uint64_t seed = 4242;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 20000; ++i) {
    // Shifting b by 0 to 63 bits spreads it over many magnitudes, while a stays a full-width
    // pattern. The remainder keeps the shift below 64, beyond which it would be undefined.
    const uint64_t a = rng(), b = rng() >> (rng() % 64);
    const int64_t x = int64_t(a), y = int64_t(b);
    ASSERT_EQ(x < y, U64Code<int64_t>::to_u64(x) < U64Code<int64_t>::to_u64(y));
    ASSERT_EQ(U64Code<int64_t>::from_u64(U64Code<int64_t>::to_u64(x)), x);
    const double f = std::bit_cast<double>(a), g = std::bit_cast<double>(b);
    ASSERT_EQ(std::bit_cast<uint64_t>(U64Code<double>::from_u64(U64Code<double>::to_u64(f))), a);
    // NaN has no order under <, and the two zeros compare equal although their codes differ, so
    // such pairs cannot be checked against the value order.
    if (!std::isnan(f) && !std::isnan(g) && f != g) {
      ASSERT_EQ(f < g, U64Code<double>::to_u64(f) < U64Code<double>::to_u64(g)) << f << " " << g;
    }
  }
  EXPECT_LT(U64Code<double>::to_u64(-0.0), U64Code<double>::to_u64(+0.0));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Seen as codes, NaNs lie outside the infinities on the side of their sign: a positive NaN has a
  // larger pattern than +inf, and a negative one inverts to a smaller code than -inf.
  EXPECT_GT(U64Code<double>::to_u64(nan), U64Code<double>::to_u64(INFINITY));
  EXPECT_LT(U64Code<double>::to_u64(-nan), U64Code<double>::to_u64(-INFINITY));
}

// Takes codes, not typed values, and returns the bare values body without a column index. The
// check inside is non-fatal, so after a failed write the caller still gets whatever bytes were
// written.
std::vector<uint8_t> body_of(std::span<const uint64_t> codes) {
  std::vector<uint8_t> out;
  VecWriter sink(out);
  SpanIterable<uint64_t> it(codes);
  EXPECT_TRUE(serialize_u64_based_column_values(it, kWriterCodecs, sink).has_value());
  return out;
}

// Writes the codes of values, opens them as T and checks every row, the
// bounds and value-range row queries against the values themselves.
template <typename T>
void expect_typed_round_trip(const std::vector<T>& values, std::mt19937_64& rng) {
  std::vector<uint64_t> codes;
  for (const T& v : values) codes.push_back(U64Code<T>::to_u64(v));
  const auto col = load_u64_based_column_values<T>(OwnedBytes(body_of(codes))).value();
  ASSERT_EQ(col->num_vals(), values.size());
  for (uint32_t r = 0; r < values.size(); ++r) {
    // Rows are compared by code, so that a -0.0 read back as +0.0 counts as a mismatch.
    ASSERT_EQ(U64Code<T>::to_u64(col->get_val(r)), codes[r]) << "row " << r;
  }
  std::vector<uint64_t> walked;
  auto it = col->iter();
  while (auto v = it.next()) walked.push_back(U64Code<T>::to_u64(*v));
  ASSERT_EQ(walked, codes);
  std::vector<uint32_t> rows;
  // The rows are unsorted and may repeat. With a single value all eleven are row 0.
  for (int i = 0; i < 11; ++i) rows.push_back(uint32_t(rng() % values.size()));
  std::vector<T> got_vals(rows.size());
  std::vector<std::optional<T>> got_opt(rows.size());
  // std::vector<bool> packs its elements into bits and has no array of bool to fill, so the batch
  // reads are compiled just for the other types.
  if constexpr (!std::is_same_v<T, bool>) {
    col->get_vals(rows, got_vals);
    col->get_vals_opt(rows, got_opt);
    for (size_t i = 0; i < rows.size(); ++i) {
      ASSERT_EQ(U64Code<T>::to_u64(got_vals[i]), codes[rows[i]]);
      ASSERT_EQ(U64Code<T>::to_u64(*got_opt[i]), codes[rows[i]]);
    }
  }
  // The bounds are compared with ==, which does not tell the zeros apart. The sign of a zero bound
  // is checked in NegativeAndPositiveZeroKeepTheirSigns.
  EXPECT_EQ(col->min_value(), *std::min_element(values.begin(), values.end()));
  EXPECT_EQ(col->max_value(), *std::max_element(values.begin(), values.end()));
  for (int q = 0; q < 30; ++q) {
    T lo = values[rng() % values.size()], hi = values[rng() % values.size()];
    // With lo = +0.0 and hi = -0.0 nothing is swapped, as neither is less than the other. The
    // range is then inverted in code order, and both the expected and the returned rows must be
    // empty.
    if (hi < lo) std::swap(lo, hi);
    const uint32_t start = uint32_t(rng() % values.size());
    // end may equal start, or lie up to size + 8 rows past the last row, so the query has to
    // handle empty ranges and clip long ones.
    const uint32_t end = uint32_t(start + rng() % (values.size() + 10));
    std::vector<uint32_t> want, got;
    for (uint32_t r = start; r < std::min<size_t>(end, values.size()); ++r) {
      // By code: -0.0 sorts below +0.0 although the two compare equal.
      if (codes[r] >= U64Code<T>::to_u64(lo) && codes[r] <= U64Code<T>::to_u64(hi)) {
        want.push_back(r);
      }
    }
    col->get_row_ids_for_value_range(lo, hi, start, end, got);
    ASSERT_EQ(got, want) << "query " << q;
  }
}

TEST(MonotonicMapping, TypedColumnsFromCodecBodies) {
  const uint64_t seed = 515;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  // The sizes start at 1 because the helper divides by the size and row 0 is overwritten below.
  for (size_t n : {1, 7, 600, 1500}) {
    SCOPED_TRACE(::testing::Message() << n << " rows");
    std::vector<int64_t> i64;
    std::vector<double> f64;
    std::vector<bool> flags;
    std::vector<DateTime> dates;
    std::vector<uint32_t> u32;
    std::vector<uint64_t> u64;
    for (size_t i = 0; i < n; ++i) {
      i64.push_back(int64_t(rng() % 2001) - 1000);
      // Eighths from -250 to 250 are exact in binary, so no rounding blurs the comparisons.
      f64.push_back(double(int64_t(rng() % 4001) - 2000) / 8.0);
      flags.push_back(rng() % 3 == 0);
      dates.push_back(DateTime::from_timestamp_secs(int64_t(rng() % 100000) - 50000));
      u32.push_back(uint32_t(rng()));
      // A spread below 1000 on a base of 2^60 pairs large values with small differences.
      u64.push_back(rng() % 1000 + (uint64_t{1} << 60));
    }
    // The generated zeros are +0.0, so the negative zero has to be planted by hand.
    f64[0] = -0.0;
    expect_typed_round_trip(i64, rng);
    expect_typed_round_trip(f64, rng);
    expect_typed_round_trip(std::vector<bool>(flags.begin(), flags.end()), rng);
    expect_typed_round_trip(dates, rng);
    expect_typed_round_trip(u32, rng);
    expect_typed_round_trip(u64, rng);
  }
}

// A u32 column written again through its iterable gives the same body.
TEST(MonotonicMapping, ColumnsAreIterablesForRewriting) {
  const uint64_t seed = 3;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> codes;
  // Codes below 70000 fit in 32 bits, so the u32 view loses nothing and both views must reproduce
  // the same body.
  for (int i = 0; i < 1300; ++i) codes.push_back(rng() % 70000);
  const auto body = body_of(codes);
  const ColumnIterable<uint32_t> narrow(
      load_u64_based_column_values<uint32_t>(OwnedBytes(body)).value());
  const ColumnIterable<uint64_t> wide(load_u64_based_column_values(OwnedBytes(body)).value());
  for (const U64Iterable* it :
       {static_cast<const U64Iterable*>(&narrow), static_cast<const U64Iterable*>(&wide)}) {
    std::vector<uint8_t> again;
    VecWriter sink(again);
    ASSERT_TRUE(serialize_u64_based_column_values(*it, kWriterCodecs, sink).has_value());
    EXPECT_EQ(again, body);
  }
  const auto empty = std::make_shared<const EmptyColumnValues>();
  EXPECT_FALSE(empty->iter().next().has_value());
}

TEST(MonotonicMapping, NegativeAndPositiveZeroKeepTheirSigns) {
  // +0.0 has code 8000000000000000 and -0.0 has 7FFFFFFFFFFFFFFF, so the minimum comes from row 1.
  // signbit is needed because == treats both zeros as equal.
  const std::vector<uint64_t> codes = {U64Code<double>::to_u64(+0.0),
                                       U64Code<double>::to_u64(-0.0)};
  const auto col = load_u64_based_column_values<double>(OwnedBytes(body_of(codes))).value();
  EXPECT_FALSE(std::signbit(col->get_val(0)));
  EXPECT_TRUE(std::signbit(col->get_val(1)));
  EXPECT_TRUE(std::signbit(col->min_value()));
  EXPECT_FALSE(std::signbit(col->max_value()));
}

TEST(MonotonicMapping, SharedHandleViews) {
  // A bool view of codes 0 and 5: false and true.
  auto codes = std::make_shared<const VecColumn>(std::vector<uint64_t>{0, 5});
  const MonotonicMappingColumn<VecColumn, CodeToValue<bool>> flags(codes);
  EXPECT_EQ(flags.min_value(), false);
  EXPECT_EQ(flags.max_value(), true);
  EXPECT_EQ(flags.get_val(1), true);

  // to_u64_monotonic of an i64 column holding -5 and 3.
  const std::vector<uint64_t> i64_codes = {U64Code<int64_t>::to_u64(-5),
                                           U64Code<int64_t>::to_u64(3)};
  const auto i64 = load_u64_based_column_values<int64_t>(OwnedBytes(body_of(i64_codes))).value();
  const auto as_codes = to_u64_monotonic<int64_t>(i64);
  // -5 is FFFFFFFFFFFFFFFB, and flipping the sign bit gives 7FFFFFFFFFFFFFFB. The view undoes the
  // decoding of the typed column and returns the stored codes.
  EXPECT_EQ(as_codes->get_val(0), 0x7FFFFFFFFFFFFFFBu);
  EXPECT_EQ(as_codes->get_val(1), 0x8000000000000003u);
  EXPECT_EQ(as_codes->min_value(), 0x7FFFFFFFFFFFFFFBu);

  // Cross-type views round range bounds inward: only integers inside the
  // range are searched.
  const std::vector<int64_t> ints = {-3, -2, -1, 0, 1, 2, 3, std::numeric_limits<int64_t>::max()};
  std::vector<uint64_t> int_codes;
  for (int64_t v : ints) int_codes.push_back(U64Code<int64_t>::to_u64(v));
  const auto as_f64 = map_column<MapI64ToF64>(
      load_u64_based_column_values<int64_t>(OwnedBytes(body_of(int_codes))).value());
  struct RangeCase {
    double lo, hi;
    std::vector<uint32_t> rows;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 0.5..2.5 becomes 1..2 and finds rows 4 and 5, while 0.2..0.8 becomes 1..0 and finds none. The
  // range 1e300..1e301 must not simply clamp both ends to the i64 maximum, or it would match row
  // 7. A NaN bound matches nothing.
  const RangeCase ranges[] = {
      {0.5, 2.5, {4, 5}},     {-2.5, -0.5, {1, 2}},
      {-1.0, 1.0, {2, 3, 4}}, {-1e300, 1e300, {0, 1, 2, 3, 4, 5, 6, 7}},
      {1e300, 1e301, {}},     {-1e301, -1e300, {}},
      {2.0, 1.0, {}},         {0.2, 0.8, {}},
      {nan, 1.0, {}},
  };
  for (const auto& c : ranges) {
    std::vector<uint32_t> got;
    as_f64->get_row_ids_for_value_range(c.lo, c.hi, 0, 100, got);
    EXPECT_EQ(got, c.rows) << c.lo << ".." << c.hi;
  }
  EXPECT_EQ(as_f64->get_val(0), -3.0);

  struct BackCase {
    double v;
    int64_t i64;
    uint64_t u64;
  };
  // Single values are truncated toward zero, unlike range bounds: -2.9 gives -2 as i64. Values out
  // of range saturate, so -2.9 gives 0 as u64, and NaN gives 0. A plain C++ cast would be
  // undefined for the out-of-range ones.
  const BackCase backs[] = {
      {2.9, 2, 2},
      {-2.9, -2, 0},
      {1e300, std::numeric_limits<int64_t>::max(), std::numeric_limits<uint64_t>::max()},
      {-1e300, std::numeric_limits<int64_t>::min(), 0},
      {nan, 0, 0},
  };
  for (const auto& c : backs) {
    EXPECT_EQ(MapI64ToF64::backward(c.v), c.i64) << c.v;
    EXPECT_EQ(MapU64ToF64::backward(c.v), c.u64) << c.v;
  }
  EXPECT_EQ(MapU64ToI64::forward(7), 7);
  // This mapping reinterprets the two's complement bits. It differs from U64Code<int64_t>, which
  // decodes 2^63 as 0.
  EXPECT_EQ(MapI64ToU64::backward(uint64_t{1} << 63), std::numeric_limits<int64_t>::min());
}

std::vector<uint8_t> u128_body(std::span<const u128> values) {
  std::vector<uint8_t> out;
  VecWriter sink(out);
  EXPECT_TRUE(serialize_column_values_u128(values, sink).has_value());
  return out;
}

TEST(MonotonicMapping, CompactAccessorAndAddresses) {
  // Two clusters far apart, 5 to 7 and 2^100 to 2^100 + 3, with 5 stored twice. They need far more
  // than 64 bits as plain numbers, yet open as u64 codes.
  const std::vector<u128> values = {u128(1) << 100, 5, 7, (u128(1) << 100) + 3, 5};
  const auto body = u128_body(values);
  const auto codes = open_u128_as_compact_u64(OwnedBytes(body)).value();
  auto accessor = ColumnValues<uint64_t>::downcast_arc<CompactSpaceU64Accessor>(codes);
  ASSERT_TRUE(accessor.has_value());
  // The cast yields another handle to the same object, not a new accessor.
  EXPECT_EQ(accessor->get(), codes.get());
  for (uint32_t r = 0; r < values.size(); ++r) {
    EXPECT_EQ((*accessor)->compact_to_u128(uint32_t(codes->get_val(r))), values[r]);
    EXPECT_EQ((*accessor)->u128_to_compact(values[r]), codes->get_val(r));
  }
  EXPECT_EQ((*accessor)->compact_to_u128(uint32_t(codes->min_value())), u128(5));
  // 2^100 + 4 lies above the largest stored value, 2^100 + 3, so no following compact value
  // exists.
  EXPECT_FALSE((*accessor)->u128_to_next_compact((u128(1) << 100) + 4).has_value());

  std::shared_ptr<const ColumnValues<uint64_t>> plain =
      std::make_shared<const VecColumn>(std::vector<uint64_t>{1, 2});
  auto refused = ColumnValues<uint64_t>::downcast_arc<CompactSpaceU64Accessor>(plain);
  ASSERT_FALSE(refused.has_value());
  // A refused cast hands the original handle back as the error, so the caller can go on using the
  // column.
  EXPECT_EQ(refused.error().get(), plain.get());

  const auto addrs = open_u128_mapped(OwnedBytes(body)).value();
  for (uint32_t r = 0; r < values.size(); ++r) {
    EXPECT_EQ(U128Code::to_u128(addrs->get_val(r)), values[r]);
  }
  EXPECT_EQ(addrs->min_value(), U128Code::from_u128(5));
  std::vector<uint32_t> rows;
  // Both bounds are inclusive: 7 matches row 2, and the repeated 5 matches rows 1 and 4. The
  // result lists rows in ascending order, not by value.
  addrs->get_row_ids_for_value_range(U128Code::from_u128(5), U128Code::from_u128(7), 0, 5, rows);
  EXPECT_EQ(rows, (std::vector<uint32_t>{1, 2, 4}));
}

}  // namespace
}  // namespace tessivo::columnar
