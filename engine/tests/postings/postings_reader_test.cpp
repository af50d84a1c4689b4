// Reading postings back: random terms of every record option checked against
// what was written (documents, frequencies, positions, seeks, block walks,
// loaded postings), the block and position cursors' edge cases, and damaged
// term bytes, which must fail as DataCorruption or read within their bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "../directory/test_support.h"
#include "postings_test_support.h"

namespace tessivo::postings {
namespace {

using testing::bytes_of;
using testing::FieldSpec;
using testing::TermSpec;

// A term of `doc_freq` documents below `max_doc`, with 1..max_tf occurrences
// each at increasing positions.
TermSpec random_term(std::mt19937& rng, std::string name, uint32_t doc_freq, uint32_t max_doc,
                     uint32_t max_tf) {
  std::set<uint32_t> docs;
  while (docs.size() < doc_freq) docs.insert(rng() % max_doc);
  TermSpec t{std::move(name), {docs.begin(), docs.end()}, {}, {}};
  for (size_t i = 0; i < t.docs.size(); ++i) {
    const uint32_t tf = 1 + rng() % max_tf;
    std::set<uint32_t> positions;
    while (positions.size() < tf) positions.insert(rng() % 3000);
    t.positions.emplace_back(positions.begin(), positions.end());
  }
  return t;
}

// What a cursor must report for the term read with `requested` in a field
// recorded with `recorded`.
struct Expected {
  bool freqs, positions;
};
Expected expected_of(const TermSpec& t, IndexRecordOption recorded, IndexRecordOption requested) {
  const IndexRecordOption effective = downgrade(requested, recorded);
  const bool freqs = has_freq(effective) && t.record_freq;
  return {freqs, freqs && has_positions(effective)};
}

void check_cursor(SegmentPostings cursor, const TermSpec& t, Expected e) {
  std::vector<uint32_t> positions;
  for (size_t i = 0; i < t.docs.size(); ++i) {
    ASSERT_EQ(cursor.doc(), t.docs[i]) << i;
    ASSERT_EQ(cursor.term_freq(), e.freqs ? t.freq(i) : 1u) << i;
    cursor.positions(positions);
    ASSERT_EQ(positions, e.positions ? t.positions[i] : std::vector<uint32_t>{}) << i;
    cursor.advance();
  }
  ASSERT_EQ(cursor.doc(), kTerminated);
  ASSERT_EQ(cursor.advance(), kTerminated);
  ASSERT_FALSE(cursor.positions_damaged());
}

TEST(PostingsReader, RandomTermsReadBackAsWritten) {
  const uint32_t seed = 2024;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  const IndexRecordOption options[] = {IndexRecordOption::Basic, IndexRecordOption::WithFreqs,
                                       IndexRecordOption::WithFreqsAndPositions};
  const uint32_t sizes[] = {0, 1, 5, 127, 128, 129, 255, 256, 257, 700, 2000};
  std::vector<FieldSpec> fields;
  for (IndexRecordOption option : options) {
    FieldSpec f;
    f.option = option;
    for (size_t i = 0; i < std::size(sizes); ++i) {
      // Dense terms (deltas of width 0) and sparse ones.
      const uint32_t max_doc = i % 2 ? sizes[i] + 3 : 100000;
      f.terms.push_back(random_term(rng, "t" + std::to_string(100 + i), sizes[i], max_doc, 9));
      f.terms.back().record_freq = i != 8;  // one term written without frequencies
    }
    fields.push_back(std::move(f));
  }
  const auto index = testing::write_index(fields);

  SegmentPostings in_place;  // opened again for every term of every field
  for (size_t fi = 0; fi < fields.size(); ++fi) {
    const FieldSpec& f = fields[fi];
    const auto field = testing::open_field(index, uint32_t(fi), f.option);
    for (IndexRecordOption requested : options) {
      std::optional<BlockSegmentPostings> reused;
      for (const TermSpec& t : f.terms) {
        SCOPED_TRACE(::testing::Message()
                     << "field " << fi << " term " << t.term << " requested " << int(requested));
        const Expected e = expected_of(t, f.option, requested);
        auto cursor = field->postings->read_postings(bytes_of(t.term), requested);
        ASSERT_TRUE(cursor.has_value() && cursor->has_value());
        check_cursor(**cursor, t, e);

        // Loaded postings hold the same.
        SegmentPostings source = **cursor;
        LoadedPostings loaded(source);
        std::vector<uint32_t> positions;
        for (size_t i = 0; i < t.docs.size(); ++i, loaded.advance()) {
          ASSERT_EQ(loaded.doc(), t.docs[i]);
          loaded.positions_with_offset(1, positions);
          std::vector<uint32_t> shifted = e.positions ? t.positions[i] : std::vector<uint32_t>{};
          for (uint32_t& p : shifted) ++p;
          ASSERT_EQ(positions, shifted);
        }
        ASSERT_EQ(loaded.doc(), kTerminated);

        // Seeks to rising targets land on the first document at or above.
        SegmentPostings seeker = **cursor;
        uint32_t target = 0;
        while (true) {
          target += 1 + rng() % 400;
          auto it = std::lower_bound(t.docs.begin(), t.docs.end(), target);
          const uint32_t want = it == t.docs.end() ? kTerminated : *it;
          ASSERT_EQ(seeker.seek(target), want) << target;
          if (e.freqs && want != kTerminated) {
            ASSERT_EQ(seeker.term_freq(), t.freq(size_t(it - t.docs.begin())));
          }
          if (want == kTerminated) break;
        }
        // And to targets a few documents on, as a cursor following another's
        // candidates seeks: mostly within the block it stands in, found in
        // the first eight slots scanned or past them.
        for (const uint32_t step : {4u, 24u}) {
          SegmentPostings follower = **cursor;
          for (uint32_t target = 0;;) {
            target += 1 + rng() % step;
            auto it = std::lower_bound(t.docs.begin(), t.docs.end(), target);
            const uint32_t want = it == t.docs.end() ? kTerminated : *it;
            ASSERT_EQ(follower.seek(target), want) << target << " in steps of " << step;
            if (want == kTerminated) break;
          }
        }

        // One cursor opened in place from term to term (other lengths and
        // record options before it) reads as a fresh one.
        TermInfo info = field->termdict.get(bytes_of(t.term)).value().value();
        auto opened = field->postings->open_postings_from_terminfo(info, requested, in_place);
        ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
        check_cursor(in_place, t, e);
        in_place.seek(t.docs.empty() ? 0 : t.docs.back());  // leaves it mid-term for the next

        // The block cursor walks the same documents, re-targeted from term to term.
        if (!reused)
          reused = field->postings->read_block_postings_from_terminfo(info, requested).value();
        else
          ASSERT_TRUE(field->postings->reset_block_postings_from_terminfo(info, *reused));
        std::vector<uint32_t> walked;
        while (!reused->docs().empty()) {
          walked.insert(walked.end(), reused->docs().begin(), reused->docs().end());
          reused->advance();
        }
        ASSERT_EQ(walked, t.docs);
      }
    }
    // An absent term has no postings.
    EXPECT_FALSE(field->postings->read_postings(bytes_of("zzz"), f.option).value().has_value());
  }
}

TEST(PostingsReader, SkipEntriesOfEachSize) {
  // Hand-made entries of 300 documents (two full blocks) per record option:
  // last doc, width byte, then frequency width, sum, fieldnorm id, max tf.
  struct Case {
    IndexRecordOption option;
    const char* hex;
    uint32_t second_max_tf;
    uint64_t second_byte_offset, second_position_offset;
  };
  const Case cases[] = {
      {IndexRecordOption::Basic,
       "7f00000043"
       "ff00000041",
       0, 3 * 16, 0},
      {IndexRecordOption::WithFreqs,
       "7f000000430207"
       "09"
       "ff0000004100"
       "0000",
       UINT32_MAX, 5 * 16, 0},
      {IndexRecordOption::WithFreqsAndPositions,
       "7f0000004302"
       "2c010000"
       "0709"
       "ff0000004100"
       "00000000"
       "00ff",
       UINT32_MAX, 5 * 16, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.option));
    const auto entries = testing_support::from_hex(c.hex);
    SkipReader skip(OwnedBytes(entries), 300, c.option);
    EXPECT_EQ(skip.last_doc_in_block(), 127u);
    EXPECT_EQ(skip.block_info().doc_width, 3);
    EXPECT_TRUE(skip.block_info().strict);
    if (c.option != IndexRecordOption::Basic) {
      EXPECT_EQ(skip.block_info().freq_width, 2);
      EXPECT_EQ(skip.block_info().max_fieldnorm_id, 7);
      EXPECT_EQ(skip.block_info().max_term_freq, 9u);
    }
    EXPECT_FALSE(skip.seek(127));
    EXPECT_TRUE(skip.seek(128));
    EXPECT_EQ(skip.last_doc_in_block(), 255u);
    EXPECT_EQ(skip.last_doc_in_previous_block(), 127u);
    EXPECT_EQ(skip.byte_offset(), c.second_byte_offset);
    EXPECT_EQ(skip.position_offset(), c.second_position_offset);
    EXPECT_EQ(skip.block_info().doc_width, 1);
    EXPECT_EQ(skip.block_info().max_term_freq, c.second_max_tf);  // stored 0 or 255
    skip.advance();
    EXPECT_EQ(skip.block_info().tail_docs, 44u);
    EXPECT_EQ(skip.last_doc_in_block(), kTerminated);
    skip.advance();
    skip.advance();  // the terminal state holds
    EXPECT_EQ(skip.docs_left(), 0u);
    EXPECT_EQ(skip.byte_offset(), UINT64_MAX);
  }
}

TEST(PostingsReader, PositionsWithOffset) {
  FieldSpec f;
  f.terms = {{"t", {3, 9}, {}, {{1, 4}, {0}}}};
  const auto index = testing::write_index({f});
  const auto field = testing::open_field(index, 0, f.option);
  auto cursor = field->postings->read_postings(bytes_of("t"), f.option).value().value();
  std::vector<uint32_t> out;
  cursor.positions(out);
  EXPECT_EQ(out, (std::vector<uint32_t>{1, 4}));
  cursor.positions_with_offset(10, out);
  EXPECT_EQ(out, (std::vector<uint32_t>{11, 14}));
  EXPECT_EQ(cursor.advance(), 9u);
  cursor.positions_with_offset(10, out);
  EXPECT_EQ(out, (std::vector<uint32_t>{10}));
  cursor.append_positions_with_offset(0, out);
  EXPECT_EQ(out, (std::vector<uint32_t>{10, 0}));
}

TEST(PostingsReader, PositionReaderAnchorAndRewind) {
  // One document holding 400 positions: deltas 0..399 in three packed blocks
  // and a tail of 16.
  std::vector<uint32_t> absolute;
  uint32_t running = 0;
  std::vector<uint32_t> deltas;
  for (uint32_t i = 0; i < 400; ++i) {
    running += i;
    absolute.push_back(running);
    deltas.push_back(i);
  }
  FieldSpec f;
  f.terms = {{"t", {0}, {}, {absolute}}};
  const auto index = testing::write_index({f});
  const auto field = testing::open_field(index, 0, f.option);
  const TermInfo info = field->termdict.get(bytes_of("t")).value().value();
  auto bytes = field->positions_section.slice(info.positions_start, info.positions_end);
  PositionReader reader = PositionReader::open(bytes.read_bytes().value()).value();
  EXPECT_EQ(reader.stream_len(), 400u);
  // A second reader takes the same steps with running sums from a base, and
  // must decode the same blocks.
  PositionReader summing = PositionReader::open(bytes.read_bytes().value()).value();
  const uint32_t base = 1000;

  struct Step {
    uint64_t offset;
    size_t len;
    uint64_t anchor, blocks_decoded;
  };
  const Step steps[] = {
      {2, 1, 0, 1},       // first block
      {300, 1, 256, 2},   // views move two blocks on; the third block is decoded
      {290, 1, 256, 2},   // same block: no rewind, no decoding
      {380, 20, 256, 3},  // crosses from the third block into the tail
      {5, 130, 0, 5},     // before the anchor: start over, two blocks
      {123, 10, 0, 7},    // crosses from the first into the second block
      {0, 400, 0, 11},    // everything
      {390, 5, 384, 11},  // views move on to the tail decoded last: nothing decoded
      {395, 5, 384, 11},  // the tail's last values, read straight from it
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.offset);
    std::vector<uint32_t> out(s.len);
    ASSERT_TRUE(reader.read(s.offset, out));
    EXPECT_TRUE(std::equal(out.begin(), out.end(), deltas.begin() + s.offset));
    EXPECT_EQ(reader.anchor(), s.anchor);
    EXPECT_EQ(reader.blocks_decoded(), s.blocks_decoded);

    std::vector<uint32_t> sums(s.len);
    ASSERT_TRUE(summing.read_summed(s.offset, sums, base));
    std::vector<uint32_t> expected;
    uint32_t sum = base;
    for (size_t i = 0; i < s.len; ++i) expected.push_back(sum += deltas[s.offset + i]);
    EXPECT_EQ(sums, expected);
    EXPECT_EQ(summing.anchor(), s.anchor);
    EXPECT_EQ(summing.blocks_decoded(), s.blocks_decoded);
  }
  // Past the stream: zeros, and the read says so.
  std::vector<uint32_t> beyond(5, 9);
  EXPECT_FALSE(reader.read(398, beyond));
  EXPECT_EQ(beyond, std::vector<uint32_t>(5, 0));
  std::vector<uint32_t> beyond_sums(5, 9);
  EXPECT_FALSE(summing.read_summed(398, beyond_sums, base));
  EXPECT_EQ(beyond_sums, std::vector<uint32_t>(5, 0));
}

TEST(PostingsReader, BlockCursorEdges) {
  std::vector<uint32_t> docs200;
  for (uint32_t d = 0; d < 200; ++d) docs200.push_back(d * 2);
  FieldSpec f;
  f.option = IndexRecordOption::WithFreqs;
  f.terms = {{"a100", std::vector<uint32_t>(docs200.begin(), docs200.begin() + 100), {}, {}},
             {"b128", std::vector<uint32_t>(docs200.begin(), docs200.begin() + 128), {}, {}},
             {"c200", docs200, {}, {}}};
  FieldSpec basic = f;
  basic.option = IndexRecordOption::Basic;
  const auto index = testing::write_index({f, basic});
  const auto field = testing::open_field(index, 0, f.option);
  auto open = [&](const testing::OpenedField& of, const char* term, IndexRecordOption requested) {
    return of.postings->read_block_postings(bytes_of(term), requested).value().value();
  };

  // 100 documents: one tail block; slots past them hold the marker.
  auto a = open(*field, "a100", IndexRecordOption::WithFreqs);
  EXPECT_EQ(a.docs().size(), 100u);
  EXPECT_EQ(a.doc(100), kTerminated);
  EXPECT_EQ(a.doc(127), kTerminated);
  EXPECT_EQ(a.skip_reader().last_doc_in_block(), kTerminated);
  EXPECT_EQ(a.frequency_handling(), FrequencyHandling::Decoded);

  // 128 documents: one packed block, then an empty tail.
  auto b = open(*field, "b128", IndexRecordOption::Basic);
  EXPECT_EQ(b.frequency_handling(), FrequencyHandling::Skipped);
  EXPECT_EQ(b.docs().size(), 128u);
  b.advance();
  EXPECT_TRUE(b.docs().empty());
  EXPECT_EQ(b.doc(0), kTerminated);
  EXPECT_EQ(b.doc(127), kTerminated);

  // Seeking to a block's last document stays in the block; past every
  // document it ends on the tail, at a marker slot.
  auto c = open(*field, "c200", IndexRecordOption::WithFreqs);
  EXPECT_EQ(c.seek(254), 127u);
  EXPECT_EQ(c.doc(127), 254u);
  EXPECT_EQ(c.seek(100), 50u);  // never backwards: the loaded block again
  c.shallow_seek(300);
  EXPECT_FALSE(c.block_is_loaded());
  EXPECT_EQ(c.skip_reader().last_doc_in_previous_block(), 254u);
  const size_t at = c.seek(1000);
  EXPECT_EQ(c.doc(at), kTerminated);

  // A Basic field read asking for frequencies: none, each reads as 1.
  const auto basic_field = testing::open_field(index, 1, basic.option);
  auto cb = open(*basic_field, "c200", IndexRecordOption::WithFreqs);
  EXPECT_EQ(cb.frequency_handling(), FrequencyHandling::Absent);
  EXPECT_EQ(cb.freq(3), 1u);
}

TEST(PostingsReader, CursorOverDeletesAndEnd) {
  std::vector<uint32_t> docs;
  for (uint32_t d = 0; d < 200; ++d) docs.push_back(d);
  FieldSpec f;
  f.option = IndexRecordOption::WithFreqs;
  f.terms = {{"t", docs, {}, {}}};
  const auto index = testing::write_index({f});
  const auto field = testing::open_field(index, 0, f.option);
  auto cursor = field->postings->read_postings(bytes_of("t"), f.option).value().value();

  BitSet some = BitSet::with_max_value_and_full(200);
  for (uint32_t d = 0; d < 200; d += 4) some.remove(d);
  EXPECT_EQ(cursor.doc_freq_given_deletes(AliveBitSet::from(some)), 150u);
  EXPECT_EQ(cursor.doc_freq_given_deletes(AliveBitSet::from(BitSet::with_max_value(200))), 0u);
  EXPECT_EQ(cursor.doc(), 0u);  // the count does not move the cursor

  EXPECT_EQ(cursor.seek(0), 0u);
  EXPECT_EQ(cursor.seek(1), 1u);  // the next slot
  for (int i = 2; i < 200; ++i) cursor.advance();
  EXPECT_EQ(cursor.doc(), 199u);
  EXPECT_EQ(cursor.advance(), kTerminated);
  EXPECT_EQ(cursor.advance(), kTerminated);
  EXPECT_EQ(SegmentPostings::empty().doc(), kTerminated);
}

TEST(PostingsReader, DamagedTermsNeverReadPastTheirBytes) {
  const uint32_t seed = 77;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  FieldSpec f;
  f.terms = {random_term(rng, "a", 300, 1000, 4), random_term(rng, "b", 60, 100000, 200)};
  const auto index = testing::write_index({f});
  const auto field = testing::open_field(index, 0, f.option);

  // A TermInfo naming bytes outside the field's data is refused up front.
  TermInfo info = field->termdict.get(bytes_of("a")).value().value();
  for (TermInfo bad :
       {TermInfo{info.doc_freq, 0, 1u << 30, 0, 0}, TermInfo{info.doc_freq, 10, 5, 0, 0},
        TermInfo{info.doc_freq, info.postings_start, info.postings_end, 0, 1u << 30}}) {
    auto r = field->postings->read_postings_from_terminfo(bad, f.option);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), TessivoError::Kind::DataCorruption);
  }

  // Damaged copies of each term's bytes: an error, or cursors that stay
  // within them (the sanitizers watch every read).
  int refused = 0, read = 0;
  for (const char* term : {"a", "b"}) {
    const TermInfo good = field->termdict.get(bytes_of(term)).value().value();
    const auto postings = testing::read_all(
        field->postings_section.slice_from(8).slice(good.postings_start, good.postings_end));
    const auto positions =
        testing::read_all(field->positions_section.slice(good.positions_start, good.positions_end));
    for (int round = 0; round < 300; ++round) {
      auto damaged_postings = postings, damaged_positions = positions;
      auto& target = round % 2 ? damaged_positions : damaged_postings;
      if (round % 3 == 0) {
        target.resize(rng() % target.size());
      } else {
        for (int k = 0; k < 1 + round % 3; ++k)
          target[rng() % target.size()] = static_cast<uint8_t>(rng());
      }
      const FieldPostings reader(field->termdict, FileSlice(damaged_postings),
                                 FileSlice(damaged_positions), f.option);
      const TermInfo info{good.doc_freq, 0, damaged_postings.size(), 0, damaged_positions.size()};
      auto cursor = reader.read_postings_from_terminfo(info, f.option);
      if (!cursor) {
        const auto kind = cursor.error().kind();
        EXPECT_TRUE(kind == TessivoError::Kind::DataCorruption ||
                    kind == TessivoError::Kind::IoError);
        ++refused;
        continue;
      }
      ++read;
      std::vector<uint32_t> out;
      for (int steps = 0; cursor->doc() != kTerminated && steps < 100000; ++steps) {
        cursor->positions(out);
        cursor->advance();
      }
      auto again = reader.read_postings_from_terminfo(info, f.option);
      LoadedPostings loaded(*again);
    }
  }
  EXPECT_GT(refused, 100);
  EXPECT_GT(read, 10);
}

}  // namespace
}  // namespace tessivo::postings
