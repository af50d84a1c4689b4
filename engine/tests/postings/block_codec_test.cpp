// The block codec: golden packed blocks computed with python3 from the lane
// layout, every processor form against the scalar one for every width, the
// delta transforms, and VInt runs cut short.
#include "tessivo/postings/block_codec.h"

#include <gtest/gtest.h>

#include <random>

#include "../directory/test_support.h"

namespace tessivo::postings {
namespace {

using testing_support::from_hex;

std::vector<uint8_t> packed(const Packer128& packer, const std::vector<uint32_t>& values,
                            uint32_t width) {
  std::vector<uint8_t> out(16 * width + 1, 0xEE);  // one guard byte past the block
  packer.pack(values.data(), width, out.data());
  EXPECT_EQ(out.back(), 0xEE) << "wrote past the block";
  out.pop_back();
  return out;
}

TEST(BlockCodec, GoldenBlocksInEveryForm) {
  std::vector<uint32_t> sevens, squares;
  for (uint32_t i = 0; i < 128; ++i) {
    sevens.push_back(i * 7 % 32);
    squares.push_back(i * i % 8);
  }
  // python3: lane l holds values 4n + l at bits n * b; word w of lanes 0..3,
  // each struct.pack('<I').
  struct Case {
    std::vector<uint32_t> values;
    uint32_t width;
    const char* hex;
  };
  const Case cases[] = {
      {sevens, 5,
       "80630a1967fc7de74e19e1b535b654422280630a5b67fc7d954e19e1cf35b65419228063e75b67fcb5954e1942"
       "cf35b60a1922807de75b67e1b5954e5442cf35630a1922fc7de75b19e1b595b65442cf"},
      {squares, 3,
       "000000004992244924499224499224490000000092244992499224499224499200000000244992249224499224"
       "499224"},
      {std::vector<uint32_t>(128, 0), 0, ""},
  };
  for (PackerForm form : available_packer_forms()) {
    const Packer128& packer = packer_of(form);
    SCOPED_TRACE(static_cast<int>(form));
    for (const Case& c : cases) {
      EXPECT_EQ(num_bits(c.values), c.width);
      EXPECT_EQ(packed(packer, c.values, c.width), from_hex(c.hex));
      std::vector<uint32_t> back(128, 99);
      packer.unpack(from_hex(c.hex).data(), c.width, back.data());
      EXPECT_EQ(back, c.values);
    }
  }
}

TEST(BlockCodec, EveryFormAgreesWithScalarForEveryWidth) {
  const uint32_t seed = 128;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  const Packer128& scalar = packer_of(PackerForm::Scalar);
  for (uint32_t width = 0; width <= 32; ++width) {
    for (int round = 0; round < 4; ++round) {
      std::vector<uint32_t> values(128);
      const uint32_t mask = width == 32 ? UINT32_MAX : (uint32_t{1} << width) - 1;
      for (uint32_t& v : values) v = static_cast<uint32_t>(rng()) & mask;
      if (width > 0) values[rng() % 128] = mask;  // the width is used in full
      ASSERT_EQ(num_bits(values), width);
      const auto expected = packed(scalar, values, width);
      for (PackerForm form : available_packer_forms()) {
        const Packer128& packer = packer_of(form);
        SCOPED_TRACE(::testing::Message() << "form " << int(form) << " width " << width);
        ASSERT_EQ(packed(packer, values, width), expected);
        std::vector<uint32_t> back(128);
        packer.unpack(expected.data(), width, back.data());
        ASSERT_EQ(back, values);
        // Deltas: running sums from a base, with step 1 (strict) and 0 (plain).
        for (uint32_t step : {0u, 1u}) {
          const uint32_t base = static_cast<uint32_t>(rng());
          packer.unpack_deltas(expected.data(), width, base, step, back.data());
          uint32_t running = base;
          for (size_t i = 0; i < 128; ++i) {
            running += values[i] + step;
            ASSERT_EQ(back[i], running) << i;
          }
        }
      }
    }
  }
}

TEST(BlockCodec, SortedBlocksRoundTrip) {
  struct Case {
    uint32_t first, step, initial;
    uint8_t width;
    const char* hex;  // python3, as above
  };
  const Case cases[] = {
      {0, 1, 0, 0, ""},  // 0..127 without a predecessor: all deltas 0
      {5, 3, 2, 2, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {1000, 1, 999, 0, ""},  // follows its predecessor directly
  };
  for (PackerForm form : available_packer_forms()) {
    for (const Case& c : cases) {
      std::array<uint32_t, 128> docs;
      for (uint32_t i = 0; i < 128; ++i) docs[i] = c.first + i * c.step;
      BlockEncoder encoder(packer_of(form));
      auto [width, bytes] = encoder.compress_block_sorted(docs, c.initial);
      EXPECT_EQ(width, c.width);
      EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), from_hex(c.hex));
      BlockDecoder decoder(packer_of(form));
      EXPECT_EQ(decoder.uncompress_block_sorted(bytes, c.initial, width, true), bytes.size());
      EXPECT_TRUE(std::ranges::equal(decoder.output(), docs));
    }
  }
  // Plain deltas, the read-only form: each value the previous plus its delta.
  std::vector<uint32_t> ones(128, 1);
  BlockEncoder encoder;
  auto [width, bytes] = encoder.compress_block_unsorted(ones, false);
  BlockDecoder decoder;
  decoder.uncompress_block_sorted(bytes, 10, width, false);
  for (size_t i = 0; i < 128; ++i) ASSERT_EQ(decoder.output()[i], 11 + i);
}

TEST(BlockCodec, VIntRuns) {
  struct Case {
    std::vector<uint32_t> values;
    const char* hex;
    size_t all_but_last;  // bytes of every value but the last
  };
  const Case cases[] = {
      {{0, 127, 128}, "80ff0081", 2},
      {{16383, 16384}, "7fff000081", 2},
      {{UINT32_MAX}, "7f7f7f7f8f", 0},
  };
  for (const Case& c : cases) {
    BlockEncoder encoder;
    auto bytes = encoder.compress_vint_unsorted(c.values);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), from_hex(c.hex));
    BlockDecoder decoder;
    EXPECT_EQ(decoder.uncompress_vint_unsorted(bytes, c.values.size(), 7), bytes.size());
    EXPECT_TRUE(std::ranges::equal(decoder.output(), c.values));
    EXPECT_EQ(decoder.full_output()[c.values.size()], 7u);  // the fill
    // Cut by one byte: the run is incomplete, and nothing past it is read.
    std::vector<uint8_t> cut(bytes.begin(), bytes.end() - 1);
    EXPECT_FALSE(decoder.uncompress_vint_unsorted(cut, c.values.size(), 0).has_value());
    EXPECT_EQ(decoder.uncompress_vint_unsorted_until_end(cut), c.all_but_last);
    EXPECT_EQ(decoder.output_len(), c.values.size() - 1);
  }
  // Sorted runs hold differences to the previous value, the first to initial.
  BlockEncoder encoder;
  const std::vector<uint32_t> docs = {10, 11, 300};
  auto bytes = encoder.compress_vint_sorted(docs, 4);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), from_hex("86812182"));
  BlockDecoder decoder;
  EXPECT_EQ(decoder.uncompress_vint_sorted(bytes, 4, 3, kTerminated), 4u);
  EXPECT_TRUE(std::ranges::equal(decoder.output(), docs));
  EXPECT_EQ(decoder.full_output()[3], kTerminated);
  // Six bytes without a marked one is no 32-bit VInt.
  const std::vector<uint8_t> six = from_hex("010101010101");
  std::span<const uint8_t> view = six;
  EXPECT_FALSE(read_vint_u32(view).has_value());
}

// The length of a run of VInts, from hand-written bytes: a marked byte
// (high bit set) ends each value, and no value runs past five bytes.
TEST(BlockCodecVInt, RunLengthCountsMarkedBytes) {
  struct Case {
    const char* hex;
    size_t count;
    std::optional<size_t> len;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"", 1, std::nullopt},              // nothing to read
      {"81", 1, 1},                       // 1
      {"8182", 1, 1},                     // the second value is not asked for
      {"0081", 1, 2},                     // 128: two bytes
      {"00000000818a", 2, 6},             // five bytes, then one
      {"0000000000", 1, std::nullopt},    // five bytes, none marked
      {"000000000081", 1, std::nullopt},  // the mark comes at the sixth byte
      {"818200", 3, std::nullopt},        // the third value is cut off
      {"8182838485", 5, 5},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes = from_hex(c.hex);
    EXPECT_EQ(vint_run_len(bytes, c.count), c.len) << c.hex << " x" << c.count;
    // The decoder agrees on every run it can read.
    std::span<const uint8_t> view = bytes;
    bool whole = true;
    for (size_t i = 0; i < c.count && whole; ++i) whole = read_vint_u32(view).has_value();
    const size_t read = bytes.size() - view.size();
    EXPECT_EQ(whole ? std::optional<size_t>(read) : std::nullopt, c.len) << c.hex;
  }
}

// The run decoders take eight one-byte values at a time where eight marked
// bytes follow, and a value of one or two bytes without a loop where eight
// bytes follow; over random runs (mostly one-byte values, some of two to five
// bytes, runs cut anywhere, six bytes without a mark; runs of one- and
// two-byte values mixed; bytes drawn at random, marks anywhere and fifth
// bytes with bits past 32) every decoder, the run length and the count
// agree with reading read_vint_u32 one value at a time.
TEST(BlockCodecVInt, RunDecodersAgreeWithReadingValueByValue) {
  const uint64_t seed = 0x71a7c0de;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 3000; ++round) {
    SCOPED_TRACE(round);
    std::vector<uint8_t> bytes;
    const size_t values = rng() % 140;
    const int style = round % 3;
    for (size_t i = 0; i < values; ++i) {
      const int kind = int(rng() % 100);
      if (style == 2) {
        bytes.push_back(uint8_t(rng()));  // a value's byte or its end, at random
        continue;
      }
      const uint32_t v = style == 1  ? uint32_t(rng() % (kind < 60 ? 128 : 16384))
                         : kind < 80 ? uint32_t(rng() % 128)
                         : kind < 95 ? uint32_t(rng() % 20000)
                                     : uint32_t(rng());
      write_vint_u32(v, bytes);
    }
    if (rng() % 4 == 0 && !bytes.empty()) bytes.resize(rng() % bytes.size());  // cut anywhere
    if (rng() % 10 == 0) bytes.insert(bytes.begin() + long(rng() % (bytes.size() + 1)), 6, 0x01);
    // The reference: one value at a time.
    std::vector<uint32_t> expected;
    std::vector<size_t> ends;  // bytes read after each value
    std::span<const uint8_t> view = bytes;
    while (expected.size() < kBlockLen) {
      auto v = read_vint_u32(view);
      if (!v) break;
      expected.push_back(*v);
      ends.push_back(bytes.size() - view.size());
    }
    const size_t whole = expected.size();
    EXPECT_EQ(vint_count(bytes, kBlockLen), whole);
    BlockDecoder decoder;
    EXPECT_EQ(decoder.uncompress_vint_unsorted_until_end(bytes), whole ? ends[whole - 1] : 0);
    EXPECT_TRUE(std::ranges::equal(decoder.output(), expected));
    for (const size_t count : {size_t{0}, whole / 2, whole, whole + 1, size_t(rng() % 129)}) {
      if (count > kBlockLen) continue;
      SCOPED_TRACE(count);
      const std::optional<size_t> len =
          count <= whole ? std::optional<size_t>(count ? ends[count - 1] : 0) : std::nullopt;
      EXPECT_EQ(vint_run_len(bytes, count), len);
      EXPECT_EQ(decoder.uncompress_vint_unsorted(bytes, count, 9), len);
      if (len) {
        EXPECT_TRUE(std::ranges::equal(decoder.output(), std::span(expected).first(count)));
        for (size_t i = count; i < kBlockLen; ++i) ASSERT_EQ(decoder.full_output()[i], 9u);
      }
      EXPECT_EQ(decoder.uncompress_vint_sorted(bytes, 5, count, kTerminated), len);
      if (len) {
        uint32_t running = 5;
        for (size_t i = 0; i < count; ++i) {
          // A sum past the largest id stays there: a tail never descends.
          running = running > UINT32_MAX - expected[i] ? UINT32_MAX : running + expected[i];
          ASSERT_EQ(decoder.full_output()[i], running);
        }
        for (size_t i = count; i < kBlockLen; ++i) ASSERT_EQ(decoder.full_output()[i], kTerminated);
      }
    }
  }
}

}  // namespace
}  // namespace tessivo::postings
