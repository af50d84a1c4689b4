// Column indexes: the optional index's byte form (golden vectors written by
// hand from the layout), rank and select against a sorted-vector model, the
// multivalued layouts and the column-index dispatch.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "fst_test_support.h"
#include "tessivo/columnar/column_index.h"
#include "tessivo/columnar/optional_index.h"
#include "tessivo/columnar/u64_codecs.h"

namespace tessivo::columnar {
namespace {

using fst::testing::unhex;

// Writes the index of the documents that have a value: rows lists them in ascending order, and
// num_docs also counts the documents without one.
std::vector<uint8_t> write_optional(uint32_t num_docs, const std::vector<uint32_t>& rows) {
  std::vector<uint8_t> out;
  VecWriter w(out);
  const SpanIterable<uint32_t> it(rows);
  EXPECT_TRUE(serialize_optional_index(it, num_docs, w).has_value());
  return out;
}

TEST(OptionalIndex, GoldenBytesOfEmptyIndexes) {
  // VInt 0 = 80; VInt 100,000 = 20 0D 86; then the u16 count 0.
  EXPECT_EQ(write_optional(0, {}), unhex("800000"));
  const auto bytes = write_optional(100000, {});
  EXPECT_EQ(bytes, unhex("200d860000"));
  const auto index = OptionalIndex::open(OwnedBytes(bytes)).value();
  // Blocks span 65,536 rows, so 100,000 documents make two. Both count here although the bytes
  // store neither.
  EXPECT_EQ(index.num_blocks(), 2u);
  EXPECT_EQ(index.num_non_null_docs(), 0u);
  // The last row of block 0, the first of block 1 and the last document, so an absent block is
  // queried at its edges.
  for (uint32_t row : {0u, 65535u, 65536u, 99999u}) {
    EXPECT_EQ(index.rank(row), 0u);
    EXPECT_EQ(index.rank_if_exists(row), std::nullopt);
  }
  EXPECT_EQ(OptionalIndex::open(OwnedBytes(unhex("800000"))).value().num_blocks(), 0u);
}

// The table holds each count less one, which lets a full block of 65,536 members fit a u16 as
// 65,535. An empty block has no such form and gets no entry.
TEST(OptionalIndex, SparseBlockGoldenBytes) {
  // num_docs 10 (8A), offsets 1 and 3 as u16, table entry (block 0, count-1
  // = 1), one stored block.
  EXPECT_EQ(write_optional(10, {1, 3}), unhex("8a"
                                              "01000300"
                                              "00000100"
                                              "0100"));
  // Members in blocks 0 and 2: the table skips block 1.
  EXPECT_EQ(write_optional(200000, {7, 131072 + 5}), unhex("401a8c"
                                                           "0700"
                                                           "0500"
                                                           "00000000"
                                                           "02000000"
                                                           "0200"));
}

TEST(OptionalIndex, DenseThresholdAndFullBlock) {
  struct Case {
    uint32_t members;
    size_t block_bytes;
  };
  // A sparse block takes 2 bytes a member, a dense one always 1,024 mini-blocks of 10 bytes =
  // 10,240. At 5,120 members the two are equal and the dense form takes over; 5,119 members still
  // take 2 * 5,119 = 10,238 bytes.
  for (const Case c : {Case{5119, 10238}, Case{5120, 10240}, Case{65536, 10240}}) {
    std::vector<uint32_t> rows(c.members);
    // Spreads the members over the block: the step is 12 for the first two cases and 1 for the
    // full block, so rows stay distinct and below 65,536.
    for (uint32_t i = 0; i < c.members; ++i) rows[i] = i * (65536 / c.members);
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    ASSERT_EQ(rows.size(), c.members);
    const auto bytes = write_optional(65536, rows);
    // VInt 65536 takes 3 bytes, the table 4 and the count 2.
    EXPECT_EQ(bytes.size(), 3 + c.block_bytes + 4 + 2) << c.members;
    // The last two bytes are the number of stored blocks, and the two before them are this block's
    // count less one, low byte first.
    EXPECT_EQ(bytes[bytes.size() - 4] | bytes[bytes.size() - 3] << 8, int(c.members - 1));
    const auto index = OptionalIndex::open(OwnedBytes(bytes)).value();
    EXPECT_EQ(index.block_meta(0).dense, c.members >= 5120);
    EXPECT_EQ(index.non_null_docs(), rows);
  }
}

TEST(OptionalIndex, DenseMiniBlockGoldenPrefix) {
  // 5,120 members: rows 64 .. 5,183. Mini-block 0 is empty with rank 0;
  // mini-block 1 is full with rank 0; mini-block 2 full with rank 64.
  std::vector<uint32_t> rows;
  // The rows end at 5,183 = 81 * 64 - 1, so mini-blocks 1 to 80 are full and no word is partly
  // set.
  for (uint32_t r = 64; r < 64 + 5120; ++r) rows.push_back(r);
  const auto bytes = write_optional(65536, rows);
  // Skips the 3-byte VInt and takes three mini-blocks, each a 64-bit set followed by a u16 rank:
  // the number of members in the block before it.
  const std::vector<uint8_t> head(bytes.begin() + 3, bytes.begin() + 3 + 30);
  EXPECT_EQ(head, unhex("00000000000000000000"
                        "ffffffffffffffff0000"
                        "ffffffffffffffff4000"));
  // The last mini-block carries the total 5,120 = 0x1400.
  EXPECT_EQ(bytes[3 + 10238], 0x00);
  EXPECT_EQ(bytes[3 + 10239], 0x14);
}

TEST(OptionalIndex, RankAndSelectMatchASortedVector) {
  const uint32_t seed = 99;
  std::mt19937 rng(seed);
  // Dense, sparse and empty blocks, with empty blocks between members.
  const uint32_t num_docs = 4 * 65536 + 1000;
  std::vector<uint32_t> rows;
  for (uint32_t r = 0; r < num_docs; ++r) {
    const uint32_t block = r / 65536;
    // Block 0 keeps about a third of its rows and is dense. Block 3 keeps about one in 500 and is
    // sparse, blocks 1 and 2 keep none, and the short block 4 keeps all of its 1,000 rows.
    const bool keep = block == 0 ? rng() % 3 == 0 : block == 3 ? rng() % 500 == 0 : block == 4;
    if (keep) rows.push_back(r);
  }
  const auto index = OptionalIndex::for_test(num_docs, rows);
  ASSERT_EQ(index.num_non_null_docs(), rows.size());
  EXPECT_TRUE(index.block_meta(0).dense);
  EXPECT_FALSE(index.block_meta(3).dense);
  // Blocks 1 and 2 are empty, so the count of members before a block does not change from block 1
  // to block 3.
  EXPECT_EQ(index.block_meta(1).non_null_rows_before, index.block_meta(3).non_null_rows_before);
  for (int i = 0; i < 20000; ++i) {
    // Reaches up to 9 rows past the end. rank then gives the total and rank_if_exists nothing,
    // while contains is asked only about rows that exist.
    const uint32_t row = rng() % (num_docs + 10);
    const auto lb = std::lower_bound(rows.begin(), rows.end(), row);
    // The position of the first member not below the row equals the number of members before it,
    // which is what rank returns whether or not the row itself is a member.
    const uint32_t rank = uint32_t(lb - rows.begin());
    ASSERT_EQ(index.rank(row), rank) << "seed " << seed << " row " << row;
    const bool member = lb != rows.end() && *lb == row;
    ASSERT_EQ(index.rank_if_exists(row), member ? std::optional(rank) : std::nullopt) << row;
    if (row < num_docs) ASSERT_EQ(index.contains(row), member);
  }
  for (int i = 0; i < 2000; ++i) {
    // select undoes rank: from a member's position in the list it gives back the row, and it needs
    // a rank below the number of members.
    const uint32_t rank = rng() % rows.size();
    ASSERT_EQ(index.select(rank), rows[rank]) << rank;
  }
  // The first member of block 3 (after two empty blocks).
  const uint32_t first3 = index.block_meta(3).non_null_rows_before;
  EXPECT_EQ(index.select(first3), rows[first3]);
  EXPECT_EQ(index.non_null_docs(), rows);
  std::vector<uint32_t> ranks;
  for (uint32_t r = 0; r < rows.size(); r += 7) ranks.push_back(r);
  std::vector<uint32_t> expect;
  for (uint32_t r : ranks) expect.push_back(rows[r]);
  // The batch form overwrites each rank with its row in the same vector. The ranks handed to it
  // are ascending.
  index.select_batch(ranks);
  EXPECT_EQ(ranks, expect);
  EXPECT_EQ(index.debug_string(), "OptionalIndex { num_docs: 263144, num_non_null_docs: " +
                                      std::to_string(rows.size()) + ", .. }");
}

TEST(OptionalIndex, DamagedBytesAreInvalidData) {
  struct Case {
    const char* hex;
    IoErrorKind kind;
  };
  // Each input breaks one part of the layout: the document count as a VInt, the block data, the
  // 4-byte table entries, or the u16 number of stored blocks at the end.
  for (const Case& c : {
           Case{"", IoErrorKind::InvalidData}, Case{"00", IoErrorKind::InvalidData},
           Case{"0a0000", IoErrorKind::InvalidData},  // VInt without end
           Case{"8a0100", IoErrorKind::InvalidData},  // table does not fit
           Case{"8a00000100"
                "0100",
                IoErrorKind::InvalidData},  // data missing (count 2)
           Case{"8a0100"
                "01000000"
                "0100",
                IoErrorKind::InvalidData},  // block 1 of 1 block
           Case{"8a"
                "0100"
                "0200"
                "00000000"
                "0100",
                IoErrorKind::InvalidData},  // extra data
           Case{"82"
                "000001000200"
                "00000200"
                "0100",
                IoErrorKind::InvalidData},  // 3 in 2 docs
       }) {
    auto r = OptionalIndex::open(OwnedBytes(unhex(c.hex)));
    ASSERT_FALSE(r.has_value()) << c.hex;
    EXPECT_EQ(r.error().kind, c.kind) << c.hex;
  }
}

TEST(OptionalIndex, DamagedBlocksAreRefused) {
  // A dense block (rows 0 .. 5,119 of 6,000) and a sparse one.
  std::vector<uint32_t> dense_rows(5120);
  for (uint32_t i = 0; i < 5120; ++i) dense_rows[i] = i;
  const auto dense = write_optional(6000, dense_rows);
  const auto sparse = write_optional(6000, {3, 9});
  // Shows that the untouched bytes open, so the refusals of the dense cases below come from the
  // one changed byte.
  ASSERT_TRUE(OptionalIndex::open(OwnedBytes(dense)).has_value());
  struct Case {
    std::vector<uint8_t> bytes;
    size_t at;  // byte to change
    uint8_t value;
  };
  // VInt 6000 takes 2 bytes, so a block starts at byte 2.
  for (const Case& c : {Case{dense, 2 + 10 * 5 + 8, 0x7F},  // rank of mini-block 5
                        Case{dense, 2 + 10 * 100, 0x01},    // a member past the universe
                        Case{sparse, 2, 0x0A},              // offsets 10, 9: not ascending
                        Case{sparse, 4 + 1, 0x20}}) {       // offset 8,201 past 6,000
    // A copy is changed, since the cases are const.
    auto bad = c.bytes;
    bad[c.at] = c.value;
    auto r = OptionalIndex::open(OwnedBytes(bad));
    ASSERT_FALSE(r.has_value()) << c.at;
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
  }
}

// The first byte selects the kind of index: 0 is full, 1 is optional with its own bytes after it,
// and 3 is refused as unknown. An empty buffer gives a different error kind from a bad code.
TEST(ColumnIndex, OpeningByCode) {
  EXPECT_EQ(open_column_index(OwnedBytes(unhex("00")), FormatVersion::V2)->kind(),
            ColumnIndex::Kind::Full);
  auto bad = open_column_index(OwnedBytes(unhex("03")), FormatVersion::V2);
  EXPECT_EQ(bad.error(), IoError::custom(IoErrorKind::InvalidData, "Invalid data"));
  auto none = open_column_index(OwnedBytes(), FormatVersion::V2);
  EXPECT_EQ(none.error(), IoError::custom(IoErrorKind::UnexpectedEof,
                                          "Failed to deserialize column index. Empty buffer."));
  const auto opt = open_column_index(OwnedBytes(unhex("01"
                                                      "8a01000300000001000100")),
                                     FormatVersion::V2)
                       .value();
  EXPECT_EQ(opt.get_cardinality(), Cardinality::Optional);
  // Documents 1 and 3 have values. Document 3 is the second of them, so its value is row 1, the
  // range 1 to 2. Document 2 has none and gets the empty range.
  EXPECT_EQ(opt.value_row_ids(3), (RowRange{1, 2}));
  EXPECT_EQ(opt.value_row_ids(2), (RowRange{}));
  EXPECT_EQ(opt.docid_range_to_rowids(0, 10), (RowRange{0, 2}));
}

TEST(ColumnIndex, CardinalityAndShapes) {
  struct Case {
    ColumnIndex index;
    Cardinality cardinality;
  };
  // With no documents at all, none lacks a value, so empty(0) counts as full; empty(3) has three
  // documents without values and is optional.
  for (const Case& c :
       {Case{ColumnIndex::empty(0), Cardinality::Full},
        Case{ColumnIndex::empty(3), Cardinality::Optional},
        Case{ColumnIndex::full(), Cardinality::Full},
        Case{ColumnIndex::optional(OptionalIndex::for_test(3, {})), Cardinality::Optional},
        Case{ColumnIndex::multivalued(MultiValueIndex::for_test(std::vector<uint32_t>{0, 1})),
             Cardinality::Multivalued}}) {
    EXPECT_EQ(c.index.get_cardinality(), c.cardinality) << c.index.debug_string();
  }
  // The batch call replaces row ids with the documents that own them. In an empty index no row has
  // an owner, so the list is cleared; in a full one each row is its own document and the list
  // stays as it was.
  std::vector<uint32_t> rows{0, 1, 2};
  ColumnIndex::empty(5).select_batch_in_place(0, rows);
  EXPECT_TRUE(rows.empty());
  rows = {0, 1, 2};
  ColumnIndex::full().select_batch_in_place(0, rows);
  EXPECT_EQ(rows, (std::vector<uint32_t>{0, 1, 2}));
}

// Writes V1 start offsets as a u64 column (the V1 body).
MultiValueIndex open_v1(const std::vector<uint32_t>& offsets) {
  // The V1 body is only a u64 column with one start offset per document and a closing end offset,
  // so documents without values are stored as well.
  std::vector<uint8_t> out;
  VecWriter w(out);
  static constexpr CodecType kCodecs[] = {CodecType::Bitpacked};
  const SpanIterable<uint32_t> it(offsets);
  EXPECT_TRUE(serialize_u64_based_column_values(it, kCodecs, w).has_value());
  return MultiValueIndex::open(OwnedBytes(out), FormatVersion::V1).value();
}

TEST(MultiValueIndex, BothLayoutsAnswerAlike) {
  // Document 0 owns rows 0 and 1, document 1 none, document 2 rows 2 to 4. V1 keeps all four
  // offsets. V2 lists only the documents with values, 0 and 2, and needs just the offsets 0, 2, 5,
  // hence the counts 4 and 3.
  const std::vector<uint32_t> offsets{0, 2, 2, 5};
  const MultiValueIndex v1 = open_v1(offsets);
  const MultiValueIndex v2 = MultiValueIndex::for_test(offsets);
  EXPECT_TRUE(v1.is_v1());
  EXPECT_FALSE(v2.is_v1());
  EXPECT_EQ(v1.num_start_offsets(), 4u);
  EXPECT_EQ(v2.num_start_offsets(), 3u);
  EXPECT_EQ(v2.debug_string(), "MultiValuedIndex { num_rows: 3, .. }");
  for (const MultiValueIndex* m : {&v1, &v2}) {
    EXPECT_EQ(m->num_docs(), 3u);
    EXPECT_EQ(m->range(0), (RowRange{0, 2}));
    EXPECT_TRUE(m->range(1).empty());
    EXPECT_FALSE(m->has_value(1));
    EXPECT_EQ(m->range(2), (RowRange{2, 5}));
    // Document 3 is past the end and yields the empty range in both layouts.
    EXPECT_EQ(m->range(3), (RowRange{}));
    EXPECT_EQ(m->non_null_docs(), (std::vector<uint32_t>{0, 2}));
    EXPECT_EQ(m->docid_range_to_rowids(1, 3), (RowRange{2, 5}));
    // Rows 0 and 1 both belong to document 0, which must appear once. Row 4 belongs to document 2.
    std::vector<uint32_t> rows{0, 1, 4};
    m->select_batch_in_place(0, rows);
    EXPECT_EQ(rows, (std::vector<uint32_t>{0, 2}));
    rows = {3};
    // Starts from document 1 instead of 0; the owner of row 3, document 2, lies after it.
    m->select_batch_in_place(1, rows);
    EXPECT_EQ(rows, (std::vector<uint32_t>{2}));
  }
  // Two documents, neither with a value: V2 lists no documents and keeps a single offset, yet
  // range(1) still has to answer.
  const MultiValueIndex none = MultiValueIndex::for_test(std::vector<uint32_t>{0, 0, 0});
  EXPECT_EQ(none.num_start_offsets(), 1u);
  EXPECT_TRUE(none.non_null_docs().empty());
  EXPECT_TRUE(none.range(1).empty());
}

TEST(MultiValueIndex, DamagedBytes) {
  // Too short, a length past the bytes, and offsets that do not match the
  // listed documents (one document, one start offset).
  std::vector<uint8_t> mismatch = write_optional(2, {0});
  // The size of the optional index must be taken before the offsets column is appended, because it
  // is what the trailing length has to state.
  const size_t l = mismatch.size();
  VecWriter w(mismatch);
  // One listed document needs two offsets, a start and an end. With only one, its end would be
  // unknown.
  const std::vector<uint32_t> one{0};
  static constexpr CodecType kCodecs[] = {CodecType::Bitpacked};
  ASSERT_TRUE(serialize_u64_based_column_values(SpanIterable<uint32_t>(one), kCodecs, w));
  // Completes the V2 layout with the index size as a little-endian u32. The index is only a few
  // bytes long, so its size fits the first byte and the other three are zero.
  mismatch.push_back(uint8_t(l));
  mismatch.insert(mismatch.end(), {0, 0, 0});
  for (const auto& bytes : {unhex("0100"), unhex("ff000000"), mismatch}) {
    auto r = MultiValueIndex::open(OwnedBytes(bytes), FormatVersion::V2);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
  }
}

TEST(ColumnIndex, SerializedFormsRoundTrip) {
  // The iterables below only view these vectors, which therefore stand outside the loop and
  // outlive it. In the multivalued case document 0 owns rows 0 to 2 and document 2 owns row 3.
  const std::vector<uint32_t> rows{1, 4};
  const std::vector<uint32_t> docs{0, 2};
  const std::vector<uint32_t> starts{0, 3, 4};
  for (const auto& s :
       {SerializableColumnIndex::full(),
        SerializableColumnIndex::make_optional({std::make_shared<SpanIterable<uint32_t>>(rows), 6}),
        SerializableColumnIndex::make_multivalued(
            {{std::make_shared<SpanIterable<uint32_t>>(docs), 3},
             std::make_shared<SpanIterable<uint32_t>>(starts)})}) {
    std::vector<uint8_t> out{0xAA};  // bytes before the index are not counted
    VecWriter w(out);
    const uint32_t n = serialize_column_index(s, w).value();
    EXPECT_EQ(n, out.size() - 1);
    const auto index =
        open_column_index(OwnedBytes(out).slice(1, out.size()), FormatVersion::V2).value();
    EXPECT_EQ(index.get_cardinality(), s.cardinality);
    if (s.cardinality == Cardinality::Optional) {
      EXPECT_EQ(index.optional_index().non_null_docs(), rows);
      EXPECT_EQ(index.optional_index().num_docs(), 6u);
    }
    if (s.cardinality == Cardinality::Multivalued) {
      EXPECT_EQ(index.value_row_ids(0), (RowRange{0, 3}));
      EXPECT_EQ(index.value_row_ids(1), (RowRange{}));
      EXPECT_EQ(index.value_row_ids(2), (RowRange{3, 4}));
    }
  }
}

}  // namespace
}  // namespace tessivo::columnar
