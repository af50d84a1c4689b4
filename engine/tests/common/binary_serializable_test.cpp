/*
 * Checks byte encodings in both directions, and the writer classes underneath them. Serializers
 * append to a Write sink such as VecWriter; deserializers take a ByteView by reference and move it
 * past what they read, so an empty view at the end proves that the exact length was consumed.
 * Values carry no tags and must be read in the order they were written. Golden, random and damaged
 * inputs are covered in turn. The last two tests use small sinks of their own to watch short
 * writes, failures and termination.
 */
#include "tessivo/common/binary_serializable.h"

#include <gtest/gtest.h>

#include <random>

namespace tessivo {
namespace {

std::vector<uint8_t> hex(std::initializer_list<int> bytes) {
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Golden VInts computed with a few lines of python3 (7-bit groups, least
// significant first, 0x80 on the last byte), independently of our encoder.
TEST(VInt, EncodesGoldenVectorsAndDecodesThemBack) {
  struct Case {
    uint64_t value;
    std::vector<uint8_t> bytes;
  };
  // 300 is 2 * 128 + 44, so 0x2C comes first and 0x80 + 2 ends it. Nine groups cover 63 bits, so
  // bit 63 falls alone into a tenth byte, 0x81.
  const Case cases[] = {
      {0, hex({0x80})},
      {1, hex({0x81})},
      {127, hex({0xFF})},
      {128, hex({0x00, 0x81})},
      {300, hex({0x2C, 0x82})},
      {16384, hex({0x00, 0x00, 0x81})},
      {uint64_t{1} << 63, hex({0, 0, 0, 0, 0, 0, 0, 0, 0, 0x81})},
      {~uint64_t{0}, hex({0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x81})},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out;
    vint_serialize_into_vec(c.value, out);
    EXPECT_EQ(out, c.bytes) << c.value;
    EXPECT_EQ(vint_len(c.value), c.bytes.size());
    ByteView in(c.bytes);
    EXPECT_EQ(vint_deserialize(in).value(), c.value);
    EXPECT_TRUE(in.empty());
  }
}

TEST(VInt, RoundTripsRandomValuesOfEveryLength) {
  const uint32_t seed = 20261217;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> out;
  std::vector<uint64_t> values;
  for (int i = 0; i < 2000; ++i) {
    // The random shift spreads the values over the bit lengths; plain 64-bit draws would nearly
    // all take nine or ten bytes. The left operand of >> is evaluated first, so the seed fixes the
    // values whatever the compiler.
    uint64_t v = rng() >> (rng() % 64);
    values.push_back(v);
    vint_serialize_into_vec(v, out);
  }
  // The encodings lie back to back; the 0x80 bit alone marks where a value ends.
  ByteView in(out);
  for (uint64_t v : values) ASSERT_EQ(vint_deserialize(in).value(), v);
  EXPECT_TRUE(in.empty());
}

TEST(VInt, TruncatedInputFailsAndIsConsumed) {
  // None of these has a byte with 0x80, so the end of the value is missing. Empty input counts as
  // cut short too.
  for (auto bytes : {hex({}), hex({0x00}), hex({0x00, 0x00}), hex({0x7F, 0x7F, 0x7F})}) {
    ByteView in(bytes);
    auto r = vint_deserialize(in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(r.error().message, "Reach end of buffer while reading VInt");
    EXPECT_TRUE(in.empty());
  }
}

TEST(VInt, ReadU32VintTakesAtMostFiveBytes) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::optional<std::pair<uint32_t, size_t>> expected;
  };
  // Four groups of 7 bits and the low four bits of 0x8F make the 32 bits of 0xFFFFFFFF. In the
  // second case the value ends at 0x82, and 0x99 must stay unread. Five bytes without an end mark
  // fail even if the sixth has one.
  const Case cases[] = {
      {hex({0x80}), std::pair<uint32_t, size_t>{0, 1}},
      {hex({0x2C, 0x82, 0x99}), std::pair<uint32_t, size_t>{300, 2}},
      {hex({0x7F, 0x7F, 0x7F, 0x7F, 0x8F}), std::pair<uint32_t, size_t>{0xFFFFFFFF, 5}},
      {hex({0, 0, 0, 0, 0}), std::nullopt},
      {hex({0, 0, 0, 0, 0, 0x81}), std::nullopt},
      {hex({0, 0}), std::nullopt},
  };
  for (const Case& c : cases) {
    ByteView in(c.bytes);
    auto r = read_u32_vint(in);
    if (c.expected) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, c.expected->first);
      EXPECT_EQ(in.size(), c.bytes.size() - c.expected->second);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, "Corrupted data. Invalid VInt 32");
    }
  }
}

TEST(VInt, U128RoundTrips) {
  const u128 values[] = {0, 127, 128, ~u128{0}, u128{1} << 100};
  for (u128 v : values) {
    std::vector<uint8_t> out;
    serialize_vint_u128(v, out);
    // 18 groups of 7 bits cover 126 bits, so 128 bits need a nineteenth byte.
    EXPECT_LE(out.size(), 19u);
    ByteView in(out);
    EXPECT_TRUE(deserialize_vint_u128(in).value() == v);
  }
}

// Golden encodings computed with python3's struct module.
TEST(BinarySerializable, FixedWidthValuesMatchGoldenBytes) {
  std::vector<uint8_t> out;
  VecWriter w(out);
  ASSERT_TRUE(serialize_u8(7, w));
  ASSERT_TRUE(serialize_bool(true, w));
  ASSERT_TRUE(serialize_u32(0x01020304, w));
  ASSERT_TRUE(serialize_i64(-2, w));
  ASSERT_TRUE(serialize_f64(1.5, w));
  ASSERT_TRUE(serialize_str("abc", w));
  ASSERT_TRUE(serialize_bytes({}, w));
  ASSERT_TRUE(serialize_u32_pair({1, 2}, w));
  // Integers and the double are little-endian: -2 is FE and seven FF, 1.5 ends in F8 3F. Strings
  // and byte runs start with a VInt length, so "abc" starts with 0x83 and the empty run is the
  // lone 0x80. A pair is its two u32 values without a length.
  const std::vector<uint8_t> golden = {0x07, 0x01, 0x04, 0x03, 0x02, 0x01, 0xFE, 0xFF, 0xFF,
                                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0,    0,    0,    0,
                                       0,    0,    0xF8, 0x3F, 0x83, 0x61, 0x62, 0x63, 0x80,
                                       1,    0,    0,    0,    2,    0,    0,    0};
  EXPECT_EQ(out, golden);
  ByteView in(out);
  EXPECT_EQ(deserialize_u8(in).value(), 7);
  EXPECT_EQ(deserialize_bool(in).value(), true);
  EXPECT_EQ(deserialize_u32(in).value(), 0x01020304u);
  EXPECT_EQ(deserialize_i64(in).value(), -2);
  EXPECT_EQ(deserialize_f64(in).value(), 1.5);
  EXPECT_EQ(deserialize_str(in).value(), "abc");
  EXPECT_TRUE(deserialize_bytes(in).value().empty());
  EXPECT_EQ(deserialize_u32_pair(in).value(), (std::pair<uint32_t, uint32_t>{1, 2}));
  EXPECT_TRUE(in.empty());
}

TEST(BinarySerializable, DamagedInputFailsWithTheReaderTexts) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::function<IoResult<void>(ByteView&)> read;
    const char* message;
  };
  // The readers return different result types. Dropping the value and keeping the error lets them
  // share the function type of Case::read.
  auto drop = [](auto r) -> IoResult<void> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // 0xC3 opens a two-byte UTF-8 sequence that 0x28 can't continue. The huge count claims
  // 0xFFFFFFFF elements with two bytes left, and must end in the ordinary short-read error.
  const Case cases[] = {
      {"bool 2", hex({2}), [&](ByteView& in) { return drop(deserialize_bool(in)); },
       "invalid bool value on deserialization, data corrupted"},
      {"short u32", hex({1, 2, 3}), [&](ByteView& in) { return drop(deserialize_u32(in)); },
       "failed to fill whole buffer"},
      {"short u64", hex({1}), [&](ByteView& in) { return drop(deserialize_u64(in)); },
       "failed to fill whole buffer"},
      {"string longer than input", hex({0x85, 'a', 'b'}),
       [&](ByteView& in) { return drop(deserialize_str(in)); }, "failed to fill whole buffer"},
      {"bytes longer than input", hex({0x83, 1}),
       [&](ByteView& in) { return drop(deserialize_bytes(in)); }, "failed to fill whole buffer"},
      {"string not utf-8", hex({0x82, 0xC3, 0x28}),
       [&](ByteView& in) { return drop(deserialize_str(in)); },
       "stream did not contain valid UTF-8"},
      {"huge vector count", hex({0x7F, 0x7F, 0x7F, 0x7F, 0x8F, 1, 2}),
       [&](ByteView& in) { return drop(deserialize_vec(in, deserialize_u32, 4)); },
       "failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    ByteView in(c.bytes);
    auto r = c.read(in);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
}

TEST(BinarySerializable, VectorsRoundTrip) {
  std::vector<uint8_t> out;
  VecWriter w(out);
  std::vector<std::string> words = {"", "a", "\xE4\xB8\xAD"};
  ASSERT_TRUE(
      serialize_vec(words, w, [](const std::string& s, Write& w) { return serialize_str(s, w); }));
  ByteView in(out);
  auto back = deserialize_vec(in, deserialize_str);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, words);
}

TEST(Writers, CountingWriterCountsOnlyAcceptedBytes) {
  // A sink that accepts at most 3 bytes per call and fails after 10 bytes.
  class Stingy final : public Write {
   public:
    IoResult<size_t> write(std::span<const uint8_t> b) override {
      // The limit is tested before bytes are taken, so the total can pass 10: from 8 one more call
      // brings it to 11, and the next fails.
      if (total_ >= 10) return io_fail(IoErrorKind::Other, "full");
      size_t n = std::min<size_t>(3, b.size());
      total_ += n;
      return n;
    }
    IoResult<void> flush() override { return {}; }
    size_t total_ = 0;
  };
  Stingy sink;
  CountingWriter<Stingy> counting(sink);
  const uint8_t data[8] = {};
  EXPECT_EQ(counting.write(data).value(), 3u);
  EXPECT_EQ(counting.written_bytes(), 3u);
  ASSERT_TRUE(counting.write_all(std::span<const uint8_t>(data, 5)));
  EXPECT_EQ(counting.written_bytes(), 8u);
  EXPECT_FALSE(counting.write_all(data));  // fails half way
  // The sink took 3 of the 8 bytes before it failed, but a failed write_all adds nothing to the
  // count.
  EXPECT_EQ(counting.written_bytes(), 8u);
  Counter counter;
  ASSERT_TRUE(vint_serialize(300, counter));
  EXPECT_EQ(counter.count(), 2u);
}

TEST(Writers, BufWriterTerminatesThroughTheChain) {
  std::vector<uint8_t> out;
  class Recording final : public TerminatingWrite {
   public:
    // The BufWriter owns this object, so it reports through references to locals of the test,
    // which must outlive it.
    Recording(std::vector<uint8_t>& out, int& terminated) : out_(out), terminated_(terminated) {}
    IoResult<size_t> write(std::span<const uint8_t> b) override {
      out_.insert(out_.end(), b.begin(), b.end());
      return b.size();
    }
    IoResult<void> flush() override { return {}; }
    IoResult<void> terminate_ref(AntiCallToken) override {
      ++terminated_;
      return {};
    }
    std::vector<uint8_t>& out_;
    int& terminated_;
  };
  int terminated = 0;
  BufWriter buf(std::make_unique<Recording>(out, terminated), 16);
  std::vector<uint8_t> data(40, 7);
  ASSERT_TRUE(buf.write_all(std::span<const uint8_t>(data).first(5)));
  EXPECT_TRUE(out.empty());  // still buffered
  ASSERT_TRUE(buf.write_all(std::span<const uint8_t>(data).subspan(5)));
  // The 40 bytes overrun the 16-byte buffer. Whatever is still held must come out before the sink
  // is terminated, or out would lack its tail.
  ASSERT_TRUE(buf.terminate());
  EXPECT_EQ(out, data);
  EXPECT_EQ(terminated, 1);
}

}  // namespace
}  // namespace tessivo
