/*
 * Runs the default loops of a weight: open a scorer on one segment with boost 1, walk it to its
 * end, then ask whether the walk met damaged postings. Query::count and Query::explain sit above
 * this, building a weight from a searcher and applying it to segments. Callbacks fire during the
 * walk, so they may already have received documents when an error is returned. The for_each loops
 * do not consult the alive bitset; counting does.
 */
#include "tessivo/query/query.h"

#include "query/scorer_loops.h"

#include "tessivo/reader/searcher.h"
#include "tessivo/reader/segment_reader.h"

namespace tessivo {

TessivoError damaged_index_data(const SegmentReader& reader) {
  return TessivoError(DataCorruption::comment_only(
      "Damaged postings in " + reader.debug_string() +
      ": a document id past the segment's documents or positions the term does not hold"));
}

// Called after a walk, not before it: a set reports the damage it has met so far, and postings not
// yet decoded have had no chance to show any.
Result<void> check_not_damaged(const DocSet& set, const SegmentReader& reader) {
  if (set.damaged()) return std::unexpected(damaged_index_data(reader));
  return {};
}

Result<uint32_t> Weight::count(const SegmentReader& reader) const {
  auto s = scorer(reader, 1.0f);
  if (!s) return std::unexpected(std::move(s.error()));
  // Without an alive bitset there is nothing to filter by, so the plain count is enough.
  const uint32_t n =
      reader.alive_bitset() ? (*s)->count(*reader.alive_bitset()) : (*s)->count_including_deleted();
  if (auto ok = check_not_damaged(**s, reader); !ok) return std::unexpected(ok.error());
  return n;
}

Result<void> Weight::for_each(const SegmentReader& reader, const ScoredCallback& callback) const {
  auto s = scorer(reader, 1.0f);
  if (!s) return std::unexpected(std::move(s.error()));
  return for_each_scored(**s, reader, callback);
}

Result<void> Weight::for_each_no_score(const SegmentReader& reader,
                                       const BlockCallback& callback) const {
  auto s = scorer(reader, 1.0f);
  if (!s) return std::unexpected(std::move(s.error()));
  return for_each_block(**s, reader, callback);
}

Result<void> Weight::for_each_pruning(float threshold, const SegmentReader& reader,
                                      const PruningCallback& callback) const {
  auto s = scorer(reader, 1.0f);
  if (!s) return std::unexpected(std::move(s.error()));
  return for_each_above(**s, threshold, reader, callback);
}

Result<void> for_each_scored(Scorer& sc, const SegmentReader& reader,
                             const Weight::ScoredCallback& callback) {
  for (uint32_t d = sc.doc(); d != kTerminated; d = sc.advance()) callback(d, sc.score());
  return check_not_damaged(sc, reader);
}

Result<void> for_each_block(Scorer& sc, const SegmentReader& reader,
                            const Weight::BlockCallback& callback) {
  DocBuffer buffer;
  size_t n = 0;
  // A block shorter than kBufferLen ends the loop, so 128 documents give callbacks of 64, 64 and 0
  // ids; callbacks must accept an empty span.
  do {
    n = sc.fill_buffer(buffer);
    callback(std::span<const uint32_t>(buffer.data(), n));
  } while (n == kBufferLen);
  return check_not_damaged(sc, reader);
}

Result<void> for_each_above(Scorer& sc, float threshold, const SegmentReader& reader,
                            const Weight::PruningCallback& callback) {
  for (uint32_t d = sc.doc(); d != kTerminated; d = sc.advance()) {
    const float score = sc.score();
    // Starting from 1.0 with scores 0.5, 2.0, 1.5 and a callback that answers 2.0, just the second
    // document is reported.
    if (score > threshold) threshold = callback(d, score);
  }
  return check_not_damaged(sc, reader);
}

Result<Explanation> Query::explain(const Searcher& searcher, DocAddress address) const {
  if (address.segment_ord >= searcher.segment_readers().size())
    return std::unexpected(TessivoError::invalid_argument(
        "Segment ordinal " + std::to_string(address.segment_ord) + " is not in the searcher"));
  auto w = weight(EnableScoring::enabled_from_searcher(searcher));
  if (!w) return std::unexpected(std::move(w.error()));
  return (*w)->explain(searcher.segment_reader(address.segment_ord), address.doc_id);
}

// Scoring is disabled because a count needs no scores, which lets weights choose cheaper scorers.
// Segment counts are 32-bit, so they are summed in 64 bits. The first failing segment ends the
// count with its error, and no partial total is returned.
Result<uint64_t> Query::count(const Searcher& searcher) const {
  auto w = weight(EnableScoring::disabled_from_searcher(searcher));
  if (!w) return std::unexpected(std::move(w.error()));
  uint64_t total = 0;
  for (const SegmentReader& r : searcher.segment_readers()) {
    auto n = (*w)->count(r);
    if (!n) return std::unexpected(std::move(n.error()));
    total += *n;
  }
  return total;
}

}  // namespace tessivo
