// The term information store: a golden vector, block boundaries, damaged
// stores, and a model-based check of every ordinal over random blocks.
#include <gtest/gtest.h>

#include <random>

#include "base/byte_io.h"
#include "fst_test_support.h"
#include "tessivo/common/file_slice.h"
#include "tessivo/common/writer.h"
#include "tessivo/termdict/term_info_store.h"

namespace tessivo {
namespace {

using fst::testing::unhex;

// The writer takes in all terms first and produces the store in one final step, with the metadata
// length and the term count at the front.
std::vector<uint8_t> serialize(const std::vector<TermInfo>& infos) {
  TermInfoStoreWriter w;
  for (const auto& t : infos) EXPECT_TRUE(w.write_term_info(t).has_value());
  std::vector<uint8_t> out;
  VecWriter sink(out);
  EXPECT_TRUE(w.serialize(sink).has_value());
  return out;
}

TermInfoStore open(std::vector<uint8_t> bytes) {
  return TermInfoStore::open(FileSlice(std::move(bytes))).value();
}

// Contiguous ranges, as the postings writer hands them in.
std::vector<TermInfo> random_infos(std::mt19937_64& rng, size_t n, bool positions) {
  std::vector<TermInfo> out;
  uint64_t p = rng() % 1000, q = positions ? rng() % 1000 : 0;
  for (size_t i = 0; i < n; ++i) {
    TermInfo t;
    // About one value in five is 0. The others keep between 1 and 32 random bits, so the bit
    // widths needed vary widely.
    t.doc_freq = rng() % 5 == 0 ? 0 : uint32_t(rng() >> (32 + rng() % 32));
    t.postings_start = p;
    // Most steps are below 40 and may be 0, which gives empty ranges; about a third go up to
    // 99,999. Each start equals the previous end.
    p += rng() % 3 == 0 ? rng() % 100'000 : rng() % 40;
    t.postings_end = p;
    t.positions_start = q;
    // Without positions q stays 0 and all positions ranges are empty.
    if (positions) q += rng() % 500;
    t.positions_end = q;
    out.push_back(t);
  }
  return out;
}

TEST(TermInfoStore, GoldenVector) {
  // Packed by hand with python3 (struct for the header and meta, an integer
  // accumulating each value at its bit position for the packed data):
  // terms (df 2, postings 0..10), (df 5, 10..25), (df 1, 25..26), no
  // positions; widths dw 3, pw 5, qw 0.
  const std::vector<TermInfo> infos = {{2, 0, 10, 0, 0}, {5, 10, 25, 0, 0}, {1, 25, 26, 0, 0}};
  const auto golden = unhex(
      "2700000000000000030000000000000000000000000000000200000000000000000000000a0000000000000000"
      "00000000000000030500aa391a");
  EXPECT_EQ(serialize(infos), golden);
  const auto store = open(golden);
  EXPECT_EQ(store.num_terms(), 3u);
  for (size_t i = 0; i < infos.size(); ++i) EXPECT_EQ(store.get(i).value(), infos[i]) << i;
}

TEST(TermInfoStore, EmptyAndBlockBoundaries) {
  // An empty store is just its header: a metadata length of 0 and a term count of 0, 8 bytes each.
  EXPECT_EQ(serialize({}), std::vector<uint8_t>(16, 0));
  EXPECT_EQ(open(serialize({})).num_terms(), 0u);
  std::mt19937_64 rng(5);
  // The sizes sit on and next to multiples of 256, where a block is exactly full or has just one
  // term.
  for (size_t n : {size_t{1}, size_t{255}, size_t{256}, size_t{257}, size_t{300}, size_t{512}}) {
    SCOPED_TRACE(n);
    const auto infos = random_infos(rng, n, true);
    const auto bytes = serialize(infos);
    // Rounds up: 256 terms give 511 / 256 = 1 block, 257 give 512 / 256 = 2.
    const uint64_t blocks = (n + 255) / 256;
    EXPECT_EQ(pw::load_le<uint64_t>(bytes.data()), 39 * blocks);
    const auto store = open(bytes);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(store.get(i).value(), infos[i]) << i;
    EXPECT_FALSE(store.get(n).has_value());
  }
  // A single term stores only its two end fields.
  const auto one = serialize({{7, 100, 1100, 5, 9}});
  // Offsets are packed relative to the block's first term: 1100 - 100 = 1000 and 9 - 5 = 4. The 13
  // bits round up to 2 bytes after the 16-byte header and one 39-byte metadata entry.
  EXPECT_EQ(one.size(), 16u + 39u + 2u);  // pw = 10 bits (1000), qw = 3 bits (4)
}

TEST(TermInfoStore, WriterRefusesWhatTheFormatCannotHold) {
  TermInfoStoreWriter w;
  // A postings range of 2^32 is one more than 32 bits can hold. The refused term must not be
  // counted either.
  const TermInfo huge{1, 0, uint64_t{1} << 32, 0, 0};
  auto r = w.write_term_info(huge);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(w.num_terms(), 0u);
}

TEST(TermInfoStore, DamagedStoresAreReported) {
  std::mt19937_64 rng(6);
  const auto infos = random_infos(rng, 300, true);
  const auto good = serialize(infos);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    // Tells whether the damage gets past open; if so, it has to surface in get.
    bool opens;
  };
  auto meta_len = [&](uint64_t l) {
    auto b = good;
    pw::store_le<uint64_t>(b.data(), l);
    return b;
  };
  auto width = [&](uint8_t w) {
    auto b = good;
    // The three widths close the 39-byte metadata entry, at offsets 36, 37 and 38 after the
    // 16-byte header.
    b[16 + 36 + 1] = w;  // pw of block 0
    return b;
  };
  auto terms = [&](uint64_t n) {
    auto b = good;
    pw::store_le<uint64_t>(b.data() + 8, n);
    return b;
  };
  // Opening rejects just what does not fit the bytes at hand. A bad width or count passes: 300
  // terms have two blocks, while 100,000 would need 391, and the gap shows when an ordinal is
  // looked up.
  const Case cases[] = {
      {"short header", std::vector<uint8_t>(good.begin(), good.begin() + 15), false},
      {"meta length beyond the bytes", meta_len(good.size()), false},
      {"width above 56", width(57), true},
      {"more terms than blocks", terms(100'000), true},
      {"meta length not a multiple of 39", meta_len(40), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = TermInfoStore::open(FileSlice(c.bytes));
    ASSERT_EQ(store.has_value(), c.opens);
    if (!store) continue;
    bool any_error = false;
    // Two blocks cover 512 ordinals, so 2,000 lookups reach well past them without walking through
    // all 100,000.
    for (uint64_t ord = 0; ord < std::min<uint64_t>(store->num_terms(), 2000); ++ord) {
      auto t = store->get(ord);
      if (!t) {
        EXPECT_EQ(t.error().kind, IoErrorKind::InvalidData);
        any_error = true;
      }
    }
    EXPECT_TRUE(any_error);
  }
}

}  // namespace
}  // namespace tessivo
