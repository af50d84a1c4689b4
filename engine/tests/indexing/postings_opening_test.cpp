// The postings cursors a reopened segment's inverted index readers hand out.
#include <gtest/gtest.h>

#include "indexing_test_support.h"

namespace tessivo::indexing {
namespace {

using testing::build_segment;
using testing::open_reader;

// Keeps the index and segment beside the reader opened on them, together with the two field
// handles, so that a test can build terms for either field.
struct Opened {
  testing::BuiltSegment built;
  SegmentReader reader;
  Field freqs, positions;
};

// "common" in documents 0..299 (three full blocks and a tail), "rare" in
// documents 7 and 250, in a field with frequencies and one with positions.
Opened open_sample() {
  SchemaBuilder b = Schema::builder();
  const Field freqs = b.add_text_field(
      "freqs", TextOptions().set_indexing_options(
                   TextFieldIndexing().set_index_option(IndexRecordOption::WithFreqs)));
  const Field positions = b.add_text_field("positions", TOKENIZED_TEXT);
  const Schema schema = b.build();
  std::vector<CompactDoc> docs(300);
  // In documents 7 and 250 "common" stands at positions 0 and 2 with frequency 2, and "rare" at
  // position 1. Elsewhere "common" has frequency 1, so a wrong frequency or position shows up at
  // document 7.
  for (uint32_t d = 0; d < 300; ++d) {
    const std::string text = d == 7 || d == 250 ? "common rare common" : "common";
    docs[d].add_text(freqs, text);
    docs[d].add_text(positions, text);
  }
  auto built = build_segment(schema, std::move(docs));
  SegmentReader reader = open_reader(built);
  return {std::move(built), std::move(reader), freqs, positions};
}

// A cursor delivers the lesser of what the caller requests and what the field recorded. Asking for
// more than the field keeps is not an error: the positions just come back empty. Asking for less
// hides data the field does have, so with Basic document 7 reports frequency 1 although it holds
// the term twice.
TEST(PostingsOpening, RequestsAreCutToWhatTheFieldKeeps) {
  const Opened s = open_sample();
  struct Case {
    Field field;
    IndexRecordOption requested;
    uint32_t freq_of_doc_7;
    std::vector<uint32_t> positions_of_doc_7;
  };
  const Case cases[] = {
      {s.freqs, IndexRecordOption::WithFreqsAndPositions, 2, {}},
      {s.freqs, IndexRecordOption::Basic, 1, {}},
      {s.positions, IndexRecordOption::WithFreqsAndPositions, 2, {0, 2}},
      {s.positions, IndexRecordOption::WithFreqs, 2, {}},
      {s.positions, IndexRecordOption::Basic, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << s.reader.schema().field_name(c.field) << " requested " << int(c.requested));
    auto inverted = *s.reader.inverted_index(c.field);
    auto cursor = inverted->read_postings(Term::from_field_text(c.field, "common"), c.requested);
    // The outer layer reports a read error, the inner one is empty when the field lacks the term.
    // Both must hold a value before the double dereference below.
    ASSERT_TRUE(cursor.has_value() && cursor->has_value());
    EXPECT_EQ((*cursor)->size_hint(), 300u);
    EXPECT_EQ((*cursor)->seek(7), 7u);
    EXPECT_EQ((*cursor)->term_freq(), c.freq_of_doc_7);
    std::vector<uint32_t> positions;
    (*cursor)->positions_with_offset(0, positions);
    EXPECT_EQ(positions, c.positions_of_doc_7);
    // Document 299 is the last one, beyond the first two blocks of 128, so this seek leaves the
    // block that held document 7 and the next advance must end the list.
    EXPECT_EQ((*cursor)->seek(299), 299u);
    EXPECT_EQ((*cursor)->advance(), postings::kTerminated);
  }
}

TEST(PostingsOpening, BlockCursorsOpenAndMoveBetweenTerms) {
  const Opened s = open_sample();
  auto inverted = *s.reader.inverted_index(s.positions);
  const Term common = Term::from_field_text(s.positions, "common");
  const Term rare = Term::from_field_text(s.positions, "rare");

  auto block = inverted->read_block_postings(common, IndexRecordOption::WithFreqs);
  ASSERT_TRUE(block.has_value() && block->has_value());
  EXPECT_EQ((*block)->doc_freq(), 300u);
  ASSERT_EQ((*block)->docs().size(), 128u);
  // The argument is an index into the current block, not a document number. The two agree here
  // because "common" occurs in each document from 0 on.
  EXPECT_EQ((*block)->freq(7), 2u);

  auto rare_info = inverted->get_term_info(rare);
  ASSERT_TRUE(rare_info.has_value() && rare_info->has_value());
  // Reuses the cursor that still holds a block of "common". The count must drop from 300 to 2 and
  // docs() must shrink from 128 entries to 2, with nothing left over from the earlier term.
  ASSERT_TRUE(inverted->reset_block_postings_from_terminfo(**rare_info, **block).has_value());
  EXPECT_EQ((*block)->doc_freq(), 2u);
  EXPECT_EQ(std::vector<uint32_t>((*block)->docs().begin(), (*block)->docs().end()),
            (std::vector<uint32_t>{7, 250}));

  auto from_info =
      inverted->read_block_postings_from_terminfo(**rare_info, IndexRecordOption::Basic);
  ASSERT_TRUE(from_info.has_value());
  EXPECT_EQ(from_info->docs().size(), 2u);

  // A term the field does not have is a successful read with an empty inner value, not an error.
  auto absent = inverted->read_block_postings(Term::from_field_text(s.positions, "none"),
                                              IndexRecordOption::Basic);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
}

// Term infos whose byte ranges leave the field's files must be refused with DataCorruption when a
// cursor is opened or reset. Each bad copy spoils one range and keeps the other from a valid term,
// so each range has to be checked by itself.
TEST(PostingsOpening, RangesOutsideTheFieldAreCorruption) {
  const Opened s = open_sample();
  auto inverted = *s.reader.inverted_index(s.positions);
  auto info = inverted->get_term_info(Term::from_field_text(s.positions, "rare"));
  ASSERT_TRUE(info.has_value() && info->has_value());
  TermInfo beyond_postings = **info;
  beyond_postings.postings_end = inverted->postings_file_slice().len() + 1;
  TermInfo beyond_positions = **info;
  // Here the start lies past the end of the file as well, with a range one byte long, whereas the
  // postings case only moves the end one byte too far.
  beyond_positions.positions_start = inverted->positions_file_slice().len() + 5;
  beyond_positions.positions_end = beyond_positions.positions_start + 1;
  for (const TermInfo& bad : {beyond_postings, beyond_positions}) {
    auto cursor =
        inverted->read_postings_from_terminfo(bad, IndexRecordOption::WithFreqsAndPositions);
    ASSERT_FALSE(cursor.has_value());
    EXPECT_EQ(cursor.error().kind(), TessivoError::Kind::DataCorruption);
  }
  // Resetting an existing cursor takes a different entry point from opening one, and must report
  // the same error kind.
  postings::BlockSegmentPostings block = postings::BlockSegmentPostings::empty();
  auto reset = inverted->reset_block_postings_from_terminfo(beyond_postings, block);
  ASSERT_FALSE(reset.has_value());
  EXPECT_EQ(reset.error().kind(), TessivoError::Kind::DataCorruption);
}

}  // namespace
}  // namespace tessivo::indexing
