// Sorted string tables: golden blocks and tables, block reading errors, key
// shortening, the block-address store against a list of addresses, and whole
// tables read back key by key through their blocks and index.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include <fmt/format.h>

#include "base/byte_io.h"
#include "fst_test_support.h"
#include "sstable_test_support.h"
#include "tessivo/common/writer.h"
#include "tessivo/sstable/block.h"
#include "tessivo/sstable/index.h"
#include "tessivo/sstable/writer.h"

namespace tessivo::sstable {
namespace {

using fst::testing::bytes;
using fst::testing::str;
using fst::testing::unhex;

using testing::void_table;

// Golden bytes written out from the documented layout (python3 struct.pack for
// the footers: '<QQQI'), not produced by our writer.
TEST(SSTable, GoldenTablesAndBlocks) {
  // An empty table is the four-byte end marker followed by the 28-byte footer. The footer's words
  // are FST length 0, index offset 4 (just past the marker), key count 0 and version 3.
  EXPECT_EQ(void_table({}), unhex("00000000"
                                  "0000000000000000"
                                  "0400000000000000"
                                  "0000000000000000"
                                  "03000000"));
  // The block length 3 counts the flag byte, the header byte 10 and the suffix 61. In the header
  // the high half is the number of new bytes and the low half the number kept from the previous
  // key. Seven block bytes plus the four-byte marker put the index offset at 0b, and the FST
  // length stays 0 because a single block gets no index.
  EXPECT_EQ(void_table({"a"}), unhex("03000000001061"
                                     "00000000"
                                     "0000000000000000"
                                     "0b00000000000000"
                                     "0100000000000000"
                                     "03000000"));
  // Adjoining ranges share their bounds: {0, 10} and {10, 25} are stored as the count 3, then 0,
  // then the steps 0a and 0f (25 - 10). With the flag and the two key deltas that makes 1 + 4 + 4
  // = 9 bytes, and the length word brings the flushed range to 0..13.
  std::vector<uint8_t> out;
  VecWriter sink(out);
  DeltaWriter<RangeValueWriter> d(sink);
  d.write_suffix(0, bytes("a"));
  d.write_value({0, 10});
  d.write_suffix(0, bytes("b"));
  d.write_value({10, 25});
  auto range = d.flush_block();
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(**range, (ByteRange{0, 13}));
  EXPECT_EQ(out, unhex("0900000000"
                       "03000a0f"
                       "10611062"));

  // Both halves of the header byte hold at most 15. Keeping 15 and adding 15 still fits, as FF;
  // keeping 16 does not, so the second delta takes the long form: a 01 marker, then the kept and
  // added counts, then the suffix.
  std::vector<uint8_t> long_form;
  VecWriter sink2(long_form);
  DeltaWriter<VoidValueWriter> d2(sink2);
  d2.write_suffix(15, bytes(std::string(15, 'x')));
  d2.write_suffix(16, bytes("y"));
  ASSERT_TRUE(d2.flush_block().has_value());
  // L = 1 + 16 + 4 + 1 = 22; FF + 15 bytes, then 01 10 01 + 1 byte.
  EXPECT_EQ(std::vector<uint8_t>(long_form.begin() + 5, long_form.begin() + 6),
            std::vector<uint8_t>{0xFF});
  // Offset 21 is 4 length bytes, 1 flag byte and the first delta of 1 + 15 bytes.
  EXPECT_EQ(std::vector<uint8_t>(long_form.begin() + 21, long_form.end()),
            (std::vector<uint8_t>{0x01, 0x10, 0x01, 'y'}));
}

// Feeds hand-made slices to the reader and checks both the keys it yields and how it stops. Keys
// decoded ahead of a damaged spot must still come out, so each case lists them beside the expected
// error.
TEST(SSTable, BlockReadingErrors) {
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> slices;
    std::vector<std::string> keys;  // read before the end or the error
    // No value means that the stream ends normally.
    std::optional<std::string> error;
  };
  const auto a = unhex("03000000001061");
  const auto b = unhex("03000000001062");
  // A length below 2 ends the stream even when bytes follow, so the key "c" after the zero length
  // is not read. A cut block reports its missing content even with flag 1, so the length check
  // comes before the flag is acted on. In the last case header 30 asks for three suffix bytes
  // where one is left.
  const Case cases[] = {
      {"two slices, one empty between", {a, {}, b}, {"a", "b"}, std::nullopt},
      {"length 0 ends",
       {unhex("00000000"
              "03000000001063")},
       {},
       std::nullopt},
      {"length 1 ends",
       {unhex("01000000"
              "00")},
       {},
       std::nullopt},
      {"2 bytes left", {unhex("0300000000106103")}, {"a"}, "failed to read block_len"},
      {"cut content", {unhex("030000000010")}, {}, "failed to read block content"},
      {"only the length", {unhex("03000000")}, {}, "failed to read block content"},
      {"flag 2 reads plain", {unhex("03000000021061")}, {"a"}, std::nullopt},
      {"flag 1", {unhex("03000000011061")}, {}, "zstd-compression feature is not enabled"},
      {"flag 1, cut", {unhex("030000000110")}, {}, "failed to read block content"},
      {"suffix past the block", {unhex("03000000003061")}, {}, "Key suffix runs past its block"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<OwnedBytes> slices;
    for (const auto& s : c.slices) slices.emplace_back(s);
    DeltaReader<VoidValueReader> r(std::move(slices));
    std::vector<std::string> keys;
    std::string key;
    std::optional<std::string> error;
    // The result of advance has two layers: an error stops the loop with its message, while a
    // plain false is the end of the data.
    for (;;) {
      auto more = r.advance();
      if (!more) {
        error = more.error().message;
        break;
      }
      if (!*more) break;
      // The reader hands out only the shared length and the new bytes, so the key must persist
      // between rounds: it is cut back to the shared prefix and then extended.
      key.resize(r.common_prefix_len());
      key += str(r.suffix());
      keys.push_back(key);
    }
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(error, c.error);
  }
}

// A shortened key must stay at or above the block's last key and below the next block's first key,
// or lookups would go to the wrong block. For "abcdef" before "abz" the shared "ab" and the
// following c stay, and d is raised to e: "abce" lies between the two. Where the bytes after that
// point are all FF, or there are none, the key stays whole.
TEST(SSTable, ShortensBlockKeys) {
  struct Case {
    std::string previous, next, shortened;
  };
  const Case cases[] = {{"abcdef", "abz", "abce"},
                        {"ab", "abc", "ab"},
                        {"ab\xff\xff", "ac", "ab\xff\xff"},
                        {"a\x10\xff\x05", "b", "a\x11"},
                        {"", "a", ""}};
  for (const auto& c : cases) {
    SSTableIndexBuilder b;
    // The block has to be added first, since shortening rewrites the key of the last one added.
    // The range and ordinal passed here have no bearing on the expected key.
    b.add_block(bytes(c.previous), {0, 1}, 0);
    b.shorten_last_block_key_given_next_key(bytes(c.next));
    EXPECT_EQ(str(b.blocks().back().last_key), c.shortened) << c.previous << " / " << c.next;
  }
}

// Random contiguous block addresses: every block number must decode to what
// was written, past the end to nothing, and every ordinal to its block.
TEST(SSTable, BlockAddrStoreAgreesWithTheList) {
  const uint64_t seed = 1812;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  // The counts lie on both sides of 128 and beyond twice that; the smallest is a single block.
  for (size_t n : {size_t{1}, size_t{2}, size_t{127}, size_t{128}, size_t{129}, size_t{300}}) {
    SCOPED_TRACE(n);
    std::vector<BlockAddr> addrs;
    uint64_t pos = rng() % 100, ord = 0;
    // The largest list has equal block sizes and equal ordinal steps, so its addresses lie exactly
    // on a line, while the others scatter around one.
    const bool regular = n == 300;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t size = regular ? 4100 : 4001 + rng() % 3000;
      addrs.push_back({pos, pos + size, ord});
      pos += size;
      // The step is at least 1, so first ordinals strictly rise and each ordinal belongs to one
      // block.
      ord += regular ? 400 : 1 + rng() % 500;
    }
    BlockAddrStoreWriter w;
    for (const auto& a : addrs) w.write_block_meta(a);
    w.flush_block();
    const BlockAddrStore store(OwnedBytes(w.metadata()), OwnedBytes(w.packed()));
    for (size_t b = 0; b < n; ++b) ASSERT_EQ(store.get(b), addrs[b]) << b;
    EXPECT_EQ(store.get(n), std::nullopt);
    for (size_t b = 0; b < n; ++b) {
      for (uint64_t x : {addrs[b].first_ordinal, addrs[b].first_ordinal + 1}) {
        // A block may hold a single ordinal, and then first_ordinal + 1 already belongs to its
        // successor: with first ordinals 10 and 11, looking up 11 from block b must give b + 1.
        // The last block has no successor and takes any higher ordinal.
        const size_t want = (b + 1 < n && x >= addrs[b + 1].first_ordinal) ? b + 1 : b;
        auto got = store.binary_search_ord(x);
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(got->first, want) << "ordinal " << x;
        ASSERT_EQ(got->second, addrs[want]);
      }
    }
  }
  // The points lie exactly on a line that rises by 10 per step, yet the second part of the answer
  // is 1, not 0.
  std::vector<std::pair<uint64_t, uint64_t>> even = {{1, 10}, {2, 20}, {3, 30}};
  EXPECT_EQ(find_best_slope(even), (std::pair<uint32_t, uint8_t>{10, 1}));
}

// Whole tables with many blocks: the blocks read back to the keys in order,
// with the threshold respected, and the index finds each key's block.
TEST(SSTable, MultiBlockTablesReadBack) {
  const uint64_t seed = 4000;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  auto set = fst::testing::random_keys(rng, 3000);
  std::vector<std::string> keys(set.begin(), set.end());
  const auto table = void_table(keys);
  const size_t n = table.size();
  // The footer has a fixed size, so its fields are found by counting back from the end of the
  // table.
  const uint32_t version = pw::load_le<uint32_t>(table.data() + n - 4);
  const uint64_t num_keys = pw::load_le<uint64_t>(table.data() + n - 12);
  const uint64_t index_offset = pw::load_le<uint64_t>(table.data() + n - 20);
  const uint64_t fst_len = pw::load_le<uint64_t>(table.data() + n - 28);
  EXPECT_EQ(version, 3u);
  EXPECT_EQ(num_keys, keys.size());
  // A zero length would mean a one-block table, which has no index for the load below to read.
  ASSERT_GT(fst_len, 0u) << "3000 keys need several blocks";

  const OwnedBytes all(table);
  // The slice runs up to the index and so includes the end marker, whose zero length stops the
  // reader.
  DeltaReader<VoidValueReader> reader({all.slice(0, size_t(index_offset))});
  std::vector<std::string> read;
  std::string key;
  while (reader.advance().value()) {
    key.resize(reader.common_prefix_len());
    key += str(reader.suffix());
    read.push_back(key);
  }
  EXPECT_EQ(read, keys);

  auto index = SSTableIndexV3::load(all.slice(size_t(index_offset), n - 28), fst_len).value();
  // Walk the blocks by number: contiguous, covering every key, and a key
  // located through the index lies in the block that holds it.
  uint64_t expected_start = 0, ordinal = 0;
  // The loop has no bound of its own: get_block answers nothing past the last block. The checks on
  // ordinal and expected_start after it catch an index that stops early.
  for (uint64_t b = 0;; ++b) {
    auto addr = index.get_block(b);
    if (!addr) break;
    EXPECT_EQ(addr->start, expected_start);
    EXPECT_EQ(addr->first_ordinal, ordinal);
    DeltaReader<VoidValueReader> block({all.slice(size_t(addr->start), size_t(addr->end))});
    // The key starts empty for each block, because a block's first key is stored whole and must
    // decode without the block before it.
    std::string k;
    while (block.advance().value()) {
      k.resize(block.common_prefix_len());
      k += str(block.suffix());
      ASSERT_EQ(index.locate_with_key(bytes(k)), b) << k;
      ASSERT_EQ(index.store().binary_search_ord(ordinal)->first, b);
      ++ordinal;
    }
    expected_start = addr->end;
  }
  EXPECT_EQ(ordinal, keys.size());
  // Only the four-byte end marker lies between the last block and the index.
  EXPECT_EQ(expected_start + 4, index_offset);
  // This key sorts above the last block's key, so no block can hold it.
  EXPECT_EQ(index.locate_with_key(bytes(std::string(400, '\xff'))), std::nullopt);
}

TEST(SSTable, BlockThresholdCountsKeyDeltasOnly) {
  // Keys of nine digits: each delta is one header byte plus the digits that
  // differ from the previous key. A block closes with the first key that
  // takes its deltas past 4,000 bytes (reaching exactly 4,000 keeps it open).
  std::vector<std::string> keys;
  for (int i = 0; i < 4000; ++i) keys.push_back(fmt::format("{:09d}", i * 7));
  size_t sum = 0, closing = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    // The first key costs 1 + 9 = 10 bytes. 000000007 shares eight digits with it and costs 2, and
    // 000000014 shares seven with that one and costs 3, for a sum of 15.
    const size_t keep = i == 0 ? 0 : common_prefix_len(bytes(keys[i - 1]), bytes(keys[i]));
    sum += 1 + keys[i].size() - keep;
    if (sum > 4000) {
      closing = i;
      break;
    }
  }
  // Zero would mean that the deltas never passed the threshold and the keys fill no block.
  ASSERT_GT(closing, 0u);
  const auto table = void_table(keys);
  const uint64_t fst_len = pw::load_le<uint64_t>(table.data() + table.size() - 28);
  const uint64_t index_offset = pw::load_le<uint64_t>(table.data() + table.size() - 20);
  ASSERT_GT(fst_len, 0u);
  const OwnedBytes all(table);
  auto index =
      SSTableIndexV3::load(all.slice(size_t(index_offset), table.size() - 28), fst_len).value();
  EXPECT_EQ(index.get_block(0)->first_ordinal, 0u);
  // The key that crosses the threshold still goes into the block it closes, so the second block
  // starts one ordinal later.
  EXPECT_EQ(index.get_block(1)->first_ordinal, closing + 1);
}

}  // namespace
}  // namespace tessivo::sstable

namespace tessivo::sstable {
namespace {

// Each value kind's section written and read back, with the documented
// empty index section (00 00) and cut sections.
TEST(SSTable, ValueKindsRoundTrip) {
  std::vector<uint8_t> empty;
  IndexValueWriter{}.serialize_block(empty);
  EXPECT_EQ(empty, (std::vector<uint8_t>{0x00, 0x00}));

  // The values may repeat but not fall, hence the two 3s; the larger ones need more than one byte.
  U64MonotonicValueWriter mono;
  for (uint64_t v : {3u, 3u, 700u, 1u << 20}) mono.write(v);
  std::vector<uint8_t> mono_bytes;
  mono.serialize_block(mono_bytes);
  U64MonotonicValueReader mono_read;
  // Loading answers how many bytes the section took, which is where the key deltas of a block
  // begin.
  EXPECT_EQ(mono_read.load(mono_bytes).value(), mono_bytes.size());
  EXPECT_EQ(mono_read.values, mono.values);

  IndexValueWriter index;
  // Each range starts where the previous one ends, as the blocks of a table do.
  index.write({100, 180, 0});
  index.write({180, 400, 37});
  index.write({400, 401, 90});
  std::vector<uint8_t> index_bytes;
  index.serialize_block(index_bytes);
  IndexValueReader index_read;
  EXPECT_EQ(index_read.load(index_bytes).value(), index_bytes.size());
  EXPECT_EQ(index_read.values, index.values);

  VecU32ValueWriter lists;
  // An empty list must keep its place among the values, and the largest 32-bit number must
  // survive.
  lists.write({});
  lists.write({1, 2, 0xFFFFFFFF});
  std::vector<uint8_t> list_bytes;
  lists.serialize_block(list_bytes);
  VecU32ValueReader list_read;
  EXPECT_EQ(list_read.load(list_bytes).value(), list_bytes.size());
  EXPECT_EQ(list_read.values, lists.values);
  // Without its last byte the section is cut short, and loading must fail instead of returning a
  // shorter list.
  list_bytes.pop_back();
  EXPECT_FALSE(list_read.load(list_bytes).has_value());

  // A count of n bounds describes n - 1 ranges, so the single bound 5 gives none, though both
  // bytes are still consumed.
  RangeValueReader one_bound;
  const uint8_t n1[] = {0x01, 0x05};
  EXPECT_EQ(one_bound.load(n1).value(), 2u);
  EXPECT_TRUE(one_bound.ranges.empty());
}

}  // namespace
}  // namespace tessivo::sstable
