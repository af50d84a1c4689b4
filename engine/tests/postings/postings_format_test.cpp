// The bytes the postings serializer writes: golden postings and positions of
// terms around the 128-document block size (python3, from the layout), skip
// entry sizes per record option, TermInfos, and the block maxima.
#include <gtest/gtest.h>

#include <cmath>

#include "../directory/test_support.h"
#include "postings_test_support.h"
#include "tessivo/fieldnorm/fieldnorm_code.h"

namespace tessivo::postings {
namespace {

using testing::bytes_of;
using testing::FieldSpec;
using testing::read_all;
using testing::TermSpec;
using testing_support::from_hex;

// The bytes of a term's postings and positions.
struct TermBytes {
  TermInfo info;
  std::vector<uint8_t> postings, positions;
};

TermBytes term_bytes(const testing::OpenedField& field, const std::string& term) {
  TermInfo info = field.termdict.get(bytes_of(term)).value().value();
  auto data = field.postings_section.slice_from(8);
  return {info, read_all(data.slice(info.postings_start, info.postings_end)),
          read_all(field.positions_section.slice(info.positions_start, info.positions_end))};
}

std::vector<uint32_t> range(uint32_t from, uint32_t count, uint32_t step) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < count; ++i) out.push_back(from + i * step);
  return out;
}

std::vector<uint32_t> cycle(uint32_t count, uint32_t period) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < count; ++i) out.push_back(i % period + 1);
  return out;
}

TEST(PostingsFormat, TermsAroundTheBlockSize) {
  FieldSpec f;
  f.option = IndexRecordOption::WithFreqs;
  f.total_tokens = 77;
  f.terms = {
      {"a", range(0, 128, 1), {}, {}},
      {"b", range(0, 127, 2), cycle(127, 3), {}},
      {"c", range(0, 128, 2), cycle(128, 5), {}},
      {"d", range(0, 128, 2), cycle(129, 5), {}},
  };
  f.terms[3].docs.push_back(1000);
  const auto index = testing::write_index({f});
  const auto field = testing::open_field(index, 0, f.option);
  // The section starts with the token count.
  EXPECT_EQ(read_all(field->postings_section.slice(0, 8)), from_hex("4d00000000000000"));

  // Documents 0..127, frequency 1: skip length 8, entry (127, width byte 40,
  // frequency width 0, no norms, max tf 1), and empty doc and frequency blocks.
  EXPECT_EQ(term_bytes(*field, "a").postings, from_hex("887f000000400000"
                                                       "01"));
  // 127 documents: no skip data; VInt deltas (the first the document itself),
  // then VInt frequencies. Values below 128 take one byte, v | 0x80.
  std::vector<uint8_t> b = {0x80};
  b.insert(b.end(), 126, 0x82);
  for (uint32_t i = 0; i < 127; ++i) b.push_back(uint8_t(0x80 | (i % 3 + 1)));
  EXPECT_EQ(term_bytes(*field, "b").postings, b);
  // 128 documents: skip length, one entry, a doc block of width 1 and a
  // frequency block of width 3, no tail.
  const char* c =
      "88fe00000041030005feffffffffffffffffffffffffffffffe014700a01a780530a38059c53c029e038059c02c0"
      "29e014024e01a714700a384e01a780700a38058053c029059c024e";
  EXPECT_EQ(term_bytes(*field, "c").postings, from_hex(c));
  // 129: the same, then a tail of one document relative to the 128th (746)
  // and its frequency.
  EXPECT_EQ(term_bytes(*field, "d").postings, from_hex(std::string(c) + "6a8584"));

  // Without positions the positions ranges are empty.
  const TermBytes d = term_bytes(*field, "d");
  EXPECT_EQ(d.info.doc_freq, 129u);
  EXPECT_EQ(d.info.postings_len(), 1u + 8 + 16 + 48 + 3);  // skip, blocks, tail
  EXPECT_EQ(d.info.positions_len(), 0u);
}

TEST(PostingsFormat, PositionsAndSkipEntrySizes) {
  // One document with positions 0..199: deltas 0, 1, 1, ...
  std::vector<uint32_t> two_hundred = range(0, 200, 1);
  FieldSpec positions;
  positions.terms = {{"p", {5}, {}, {two_hundred}}, {"q", range(0, 300, 1), {}, {}}};
  positions.terms[1].positions.assign(300, {7});
  FieldSpec freqs;
  freqs.option = IndexRecordOption::WithFreqs;
  freqs.terms = {{"q", range(0, 300, 1), {}, {}}};
  FieldSpec basic;
  basic.option = IndexRecordOption::Basic;
  basic.terms = {{"q", range(0, 300, 1), {}, {}}};
  const auto index = testing::write_index({positions, freqs, basic});

  const auto p = testing::open_field(index, 0, positions.option);
  // Block count 1, width 1, one packed block, then 72 VInt deltas of 1.
  std::vector<uint8_t> expected = from_hex("8101feffffffffffffffffffffffffffffff");
  expected.insert(expected.end(), 72, 0x81);
  EXPECT_EQ(term_bytes(*p, "p").positions, expected);

  // 300 documents: two full blocks, so skip data of two entries.
  struct Case {
    uint32_t field;
    IndexRecordOption option;
    size_t entry_len;
  };
  for (const Case& c :
       {Case{0, positions.option, 12}, Case{1, freqs.option, 8}, Case{2, basic.option, 5}}) {
    const auto field = testing::open_field(index, c.field, c.option);
    const TermBytes q = term_bytes(*field, "q");
    ASSERT_EQ(q.postings[0], 0x80 | (2 * c.entry_len)) << c.field;
    if (c.option == IndexRecordOption::WithFreqsAndPositions) {
      // The first entry's frequency sum: 128 documents of one position.
      EXPECT_EQ(std::vector<uint8_t>(q.postings.begin() + 7, q.postings.begin() + 11),
                from_hex("80000000"));
      EXPECT_GT(q.info.positions_len(), 0u);
    } else {
      EXPECT_EQ(q.info.positions_len(), 0u);
    }
  }
  // A term with no document: empty postings; in a field with positions its
  // positions are the block count 0.
  FieldSpec empty;
  empty.terms = {{"none", {}, {}, {}}};
  const auto index2 = testing::write_index({empty});
  const TermBytes none = term_bytes(*testing::open_field(index2, 0, empty.option), "none");
  EXPECT_EQ(none.info.doc_freq, 0u);
  EXPECT_TRUE(none.postings.empty());
  EXPECT_EQ(none.positions, from_hex("80"));
}

// BM25 of one term occurrence, up to the term's idf (which every document of
// the term shares).
float bm25(uint32_t tf, uint32_t length, float average) {
  const float k1 = 1.2f, b = 0.75f;
  return float(tf) * (k1 + 1) / (float(tf) + k1 * (1 - b + b * float(length) / average));
}

TEST(PostingsFormat, BlockMaximaBoundEveryScoreOfTheBlock) {
  // Document 0: tf 1, length 1. Document 1: tf 10, length 100. The other
  // 126: tf 3, length 50. A frequency of 300 is stored capped at 255.
  std::vector<uint8_t> norms(129, fieldnorm_id_of_count(50));
  norms[0] = fieldnorm_id_of_count(1);
  norms[1] = fieldnorm_id_of_count(100);
  const FieldNormReader reader = FieldNormReader::open(OwnedBytes(norms));
  FieldSpec f;
  f.option = IndexRecordOption::WithFreqs;
  f.fieldnorms = &reader;
  std::vector<uint32_t> tfs(128, 3);
  tfs[0] = 1;
  tfs[1] = 10;
  std::vector<uint32_t> capped(128, 1);
  capped[5] = 300;
  f.terms = {{"t", range(0, 128, 1), tfs, {}}, {"u", range(1, 128, 1), capped, {}}};
  const auto index = testing::write_index({f});
  const auto field = testing::open_field(index, 0, f.option);

  const std::vector<uint8_t> t = term_bytes(*field, "t").postings;
  const uint8_t id = t[1 + 6], max_tf = t[1 + 7];
  EXPECT_EQ(id, fieldnorm_id_of_count(1));
  EXPECT_EQ(max_tf, 10);
  for (float average : {10.0f, 1000.0f}) {
    const float bound = bm25(max_tf, count_of_fieldnorm_id(id), average);
    for (uint32_t d = 0; d < 128; ++d)
      EXPECT_GE(bound, bm25(tfs[d], count_of_fieldnorm_id(norms[d]), average)) << d;
  }
  const std::vector<uint8_t> u = term_bytes(*field, "u").postings;
  EXPECT_EQ(u[1 + 6], fieldnorm_id_of_count(50));  // document 0 is not in this block
  EXPECT_EQ(u[1 + 7], 255);
}

}  // namespace
}  // namespace tessivo::postings
