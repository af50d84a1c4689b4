// The 64-bit column codecs: golden bodies, statistics, line fitting, codec
// choice, damaged bodies, and round trips over random value shapes.
#include <gtest/gtest.h>

#include <random>

#include "fst_test_support.h"
#include "tessivo/columnar/column_stats.h"
#include "tessivo/columnar/u64_codecs.h"
#include "tessivo/common/writer.h"

namespace tessivo::columnar {
namespace {

using fst::testing::unhex;
// Candidate lists for the serializer, which uses the codec with the smallest estimate and writes
// its number as the first byte of the body.
constexpr CodecType kWriterCodecs[] = {CodecType::Bitpacked, CodecType::BlockwiseLinear};
constexpr CodecType kOffsetCodecs[] = {CodecType::Bitpacked, CodecType::Linear};

// Returns whatever was written even when serializing fails, since EXPECT only records the failure.
// The error text is read only in that case.
std::vector<uint8_t> body(std::span<const uint64_t> values, std::span<const CodecType> codecs) {
  std::vector<uint8_t> out;
  VecWriter sink(out);
  SpanIterable<uint64_t> it(values);
  auto r = serialize_u64_based_column_values(it, codecs, sink);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return out;
}

// For bodies expected to load: the result is unwrapped with no check. The test of damaged bodies
// calls the loader directly to look at the error.
std::shared_ptr<const ColumnValues<uint64_t>> load(std::vector<uint8_t> bytes) {
  return load_u64_based_column_values(OwnedBytes(std::move(bytes))).value();
}

// Golden bodies computed with python3 from the documented layout (VInts with
// the last byte marked, bit streams packed into an integer LSB first,
// struct.pack('<I') for the footer), independently of our encoder.
TEST(ColumnCodecs, GoldenBodies) {
  struct Case {
    const char* name;
    std::vector<uint64_t> values;
    std::vector<CodecType> codecs;
    const char* hex;
  };
  std::vector<uint64_t> linear(512);
  // An exact line of 512 rows, the shortest length the Linear codec accepts.
  for (size_t i = 0; i < linear.size(); ++i) linear[i] = 5 + 7 * i;
  const Case cases[] = {
      {"empty", {}, {kWriterCodecs[0], kWriterCodecs[1]}, "0080818080"},
      {"10 20 30 bitpacked", {10, 20, 30}, {kWriterCodecs[0], kWriterCodecs[1]}, "008a8a828324"},
      {"10 20 30 blockwise",
       {10, 20, 30},
       {CodecType::BlockwiseLinear},
       "028a8a82830000000090800007000000"},
      {"blockwise without rows", {}, {CodecType::BlockwiseLinear}, "028081808000000000"},
      {"512-row line",
       linear,
       {kOffsetCodecs[0], kOffsetCodecs[1]},
       "0185877f83008400000000f08500"},
  };
  // Each body is checked both ways: the encoder must give these exact bytes, and the decoder is
  // fed the expected bytes, not the encoder's output, so an error shared by both cannot cancel
  // out.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto expected = unhex(c.hex);
    EXPECT_EQ(body(c.values, c.codecs), expected);
    const auto col = load(expected);
    ASSERT_EQ(col->num_vals(), c.values.size());
    for (size_t r = 0; r < c.values.size(); ++r) ASSERT_EQ(col->get_val(uint32_t(r)), c.values[r]);
  }
}

TEST(ColumnCodecs, StatisticsAndEstimates) {
  struct Case {
    std::vector<uint64_t> values;
    uint64_t gcd, min, max;
  };
  // The gcd is that of the distances from the minimum, not of the values: 100, 106, 109 lie 0, 6
  // and 9 above 100, which gives 3. Without rows, or with all values equal, it is 1 and not 0,
  // because a body with gcd 0 is refused on load. In the last case the minimum arrives after the
  // other values.
  const Case cases[] = {{{}, 1, 0, 0},
                        {{7, 7, 7}, 1, 7, 7},
                        {{100, 106, 109}, 3, 100, 109},
                        {{30, 10, 20}, 10, 10, 30},
                        {{5, 5, 2}, 3, 2, 5}};
  for (const auto& c : cases) {
    StatsCollector s;
    for (uint64_t v : c.values) s.collect(v);
    const ColumnStats st = s.stats();
    EXPECT_EQ(st.gcd, c.gcd);
    EXPECT_EQ(st.min_value, c.min);
    EXPECT_EQ(st.max_value, c.max);
    EXPECT_EQ(st.num_rows, c.values.size());
  }
  const std::vector<uint64_t> ten = {10, 20, 30};
  SpanIterable<uint64_t> it(ten);
  // The estimates match the golden bodies of the same values without their codec byte: 6 - 1 = 5
  // bytes bitpacked and 16 - 1 = 15 blockwise.
  EXPECT_EQ(estimate_codec(CodecType::Bitpacked, it), 5u);
  EXPECT_EQ(estimate_codec(CodecType::BlockwiseLinear, it), 15u);
  // Linear gives no estimate below 512 rows. With Linear as the only candidate, 511 rows leave
  // nothing to choose, and the serializer must fail before it writes a byte.
  std::vector<uint64_t> v511(511, 3), v512(512, 3);
  EXPECT_EQ(estimate_codec(CodecType::Linear, SpanIterable<uint64_t>(v511)), std::nullopt);
  EXPECT_TRUE(estimate_codec(CodecType::Linear, SpanIterable<uint64_t>(v512)).has_value());
  std::vector<uint8_t> out;
  VecWriter sink(out);
  const CodecType only_linear[] = {CodecType::Linear};
  auto r = serialize_u64_based_column_values(SpanIterable<uint64_t>(v511), only_linear, sink);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "No available applicable codec.");
  EXPECT_TRUE(out.empty());
}

TEST(ColumnCodecs, LineTraining) {
  struct Case {
    std::vector<uint64_t> ys;
    Line line;
    std::vector<uint64_t> evals;
  };
  // Slopes are fixed-point numbers with 32 fraction bits, so a step of 10 per row is 10 << 32.
  const uint64_t s10 = uint64_t{10} << 32;
  // A falling slope is stored as a wrapped negative number, here one unit below -10, and
  // evaluation rounds down. Row 1 of 30, 20, 10 thus gives 30 - 11 = 19 and row 2 gives 30 - 21 =
  // 9: the line is an approximation, not the values. A single value trains to the zero line, and
  // the last case falls back to a flat line at its minimum, 3.
  const Case cases[] = {
      {{10, 20, 30}, {s10, 10}, {10, 20, 30}},
      {{30, 20, 10}, {~uint64_t{0} - s10, 30}, {30, 19, 9}},
      {{42}, {0, 0}, {0}},
      {{5, 3, uint64_t{1} << 33}, {0, 3}, {3, 3, 3}},
  };
  for (const auto& c : cases) {
    const Line l = Line::train(c.ys);
    EXPECT_EQ(l, c.line);
    for (size_t i = 0; i < c.evals.size(); ++i) EXPECT_EQ(l.eval(uint32_t(i)), c.evals[i]);
  }
}

TEST(ColumnCodecs, ValueRangeQueries) {
  const std::vector<uint64_t> v = {10, 20, 30, 20, 10};
  for (auto codecs : {std::vector<CodecType>{CodecType::Bitpacked},
                      std::vector<CodecType>{CodecType::BlockwiseLinear}}) {
    const auto col = load(body(v, codecs));
    struct Case {
      uint64_t lo, hi;
      uint32_t start, end;
      std::vector<uint32_t> rows;
    };
    // Both value bounds are inclusive, while the row range leaves out its end. With gcd 10, the
    // bound 11 must round up to 20, or the rows holding 10 would match. Bounds the wrong way round
    // match nothing, and an end of 99 is cut to the 5 rows there are.
    const Case cases[] = {{11, 20, 0, 5, {1, 3}},
                          {0, 9, 0, 5, {}},
                          {30, 10, 0, 5, {}},
                          {10, 10, 1, 99, {4}},
                          {0, 100, 2, 4, {2, 3}}};
    for (const auto& c : cases) {
      // The stale 77 must be gone afterwards: the call replaces what the vector held.
      std::vector<uint32_t> out = {77};
      col->get_row_ids_for_value_range(c.lo, c.hi, c.start, c.end, out);
      EXPECT_EQ(out, c.rows) << c.lo << ".." << c.hi;
    }
  }
}

TEST(ColumnCodecs, DamagedBodiesAreRefused) {
  std::vector<uint64_t> many(1500);
  for (size_t i = 0; i < many.size(); ++i) many[i] = i * i;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string message;
  };
  const auto bp = body(many, std::vector<CodecType>{CodecType::Bitpacked});
  const auto bw = body(many, std::vector<CodecType>{CodecType::BlockwiseLinear});
  const Case cases[] = {
      {"empty", {}, "Failed to read codec type"},
      {"codec 3", {3, 0x80, 0x81, 0x80, 0x80}, "Failed to read codec type"},
      {"gcd 0", {0, 0x80, 0x80, 0x80, 0x80}, "GCD of 0 is forbidden"},
      {"cut statistics", {0, 0x80, 0x81}, "Reach end of buffer while reading VInt"},
      {"bitpacked data cut", std::vector<uint8_t>(bp.begin(), bp.end() - 1), ""},
      {"blockwise footer only", {2, 0x80, 0x81, 0x80, 0x80, 1, 0}, ""},
      {"blockwise table too long",
       [&] {
         // The body ends in a 4-byte little-endian length, and this is its third byte. 0x7F there
         // claims at least 0x7F0000 = 8,323,072 bytes, far more than the body has.
         auto b = bw;
         b[b.size() - 2] = 0x7F;
         return b;
       }(),
       ""},
      {"blockwise data cut",
       [&] {
         // Ten bytes vanish from the packed data while the footer stays whole, so the blocks it
         // describes no longer fit.
         auto b = bw;
         b.erase(b.begin() + 10, b.begin() + 20);
         return b;
       }(),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = load_u64_based_column_values(OwnedBytes(c.bytes));
    ASSERT_FALSE(r.has_value());
    // Where no message is listed, only the refusal itself is checked.
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

// Random value shapes through every codec list: what is read back must be
// what was written, and the chosen codec must be the smallest estimate.
TEST(ColumnCodecs, RoundTripsOverRandomShapes) {
  const uint64_t seed = 1905;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 60; ++round) {
    // A third of the rounds have 0 to 19 rows, the empty column included. The others have 500 to
    // 1,699, which falls on both sides of Linear's 512-row minimum.
    const size_t n = rng() % 3 == 0 ? rng() % 20 : 500 + rng() % 1200;
    std::vector<uint64_t> v(n);
    const int shape = round % 5;
    for (size_t i = 0; i < n; ++i) {
      // The shapes are small noise, a rising line with a jitter of 0 to 3, an exact falling line,
      // full 64-bit noise, and multiples of 1,000 that share a large gcd.
      switch (shape) {
        case 0:
          v[i] = rng() % 1000;
          break;
        case 1:
          v[i] = 1'000'000 + 17 * i + rng() % 4;
          break;
        case 2:
          v[i] = (uint64_t{1} << 60) - 3 * i * 5;
          break;
        case 3:
          v[i] = rng();
          break;
        default:
          v[i] = 1'000 * (rng() % 50);
          break;
      }
    }
    for (auto codecs : {std::vector<CodecType>(std::begin(kWriterCodecs), std::end(kWriterCodecs)),
                        std::vector<CodecType>(std::begin(kOffsetCodecs), std::end(kOffsetCodecs)),
                        std::vector<CodecType>{CodecType::BlockwiseLinear}}) {
      const auto bytes = body(v, codecs);
      ASSERT_FALSE(bytes.empty());
      // Codecs without an estimate, such as Linear on short columns, are passed over.
      std::optional<uint64_t> smallest;
      for (CodecType c : codecs) {
        auto e = estimate_codec(c, SpanIterable<uint64_t>(v));
        if (e && (!smallest || *e < *smallest)) smallest = e;
      }
      const auto chosen = estimate_codec(CodecType(bytes[0]), SpanIterable<uint64_t>(v));
      // Compares estimated sizes, not codec numbers, so either codec is accepted when two tie.
      ASSERT_EQ(chosen, smallest) << "round " << round;
      const auto col = load(bytes);
      ASSERT_EQ(col->num_vals(), n);
      for (size_t r = 0; r < n; ++r) {
        ASSERT_EQ(col->get_val(uint32_t(r)), v[r]) << "round " << round << " row " << r;
      }
      // min_element of an empty vector returns end(), which must not be dereferenced.
      if (n > 0) {
        EXPECT_EQ(col->min_value(), *std::min_element(v.begin(), v.end()));
        EXPECT_EQ(col->max_value(), *std::max_element(v.begin(), v.end()));
      }
    }
  }
}

}  // namespace
}  // namespace tessivo::columnar
