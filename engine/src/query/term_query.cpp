/*
 * Finds and scores the documents of a single term. TermQuery builds a TermWeight, which locates
 * the term in each segment and picks the cheapest walk: all ids when an unscored term is in every
 * document, a direct decode for short postings already in memory, or a TermScorer over the
 * postings. TermScorer also bounds the score of a block, which lets the pruning loop skip blocks
 * that cannot beat the threshold. Dictionary entries found while gathering statistics travel with
 * the weight so that segments need not look the term up again. Loops over a scorer must check it
 * for damage afterwards.
 */
#include "tessivo/query/term_query.h"

#include <functional>

#include "tessivo/postings/field_postings.h"
#include "tessivo/query/phrase_query.h"
#include "tessivo/reader/inverted_index_reader.h"
#include "tessivo/reader/searcher.h"
#include "tessivo/reader/segment_reader.h"

namespace tessivo {

std::string field_debug_name(const Schema& schema, Field field) {
  return "\"" + schema.field_name(field) + "\"";
}

// The smaller of the segment's and the norms' document counts becomes the limit, so no norm past
// the end is read. The initializer reads the member fieldnorms_, as the parameter has been moved
// from by then; fieldnorms_ must therefore stay declared before max_doc_.
TermScorer::TermScorer(postings::SegmentPostings postings, FieldNormReader fieldnorms,
                       Bm25Weight weight, uint32_t max_doc)
    : postings_(std::move(postings)),
      fieldnorms_(std::move(fieldnorms)),
      weight_(std::move(weight)),
      max_doc_(std::min(max_doc, fieldnorms_.doc_count())) {
  doc_ = checked(postings_.doc());
}

// Makes a scorer without postings. open() must succeed before it is walked.
TermScorer::TermScorer(FieldNormReader fieldnorms, Bm25Weight weight, uint32_t max_doc)
    : postings_(postings::SegmentPostings::unopened()),
      fieldnorms_(std::move(fieldnorms)),
      weight_(std::move(weight)),
      max_doc_(std::min(max_doc, fieldnorms_.doc_count())) {}

Result<void> TermScorer::open(const InvertedIndexReader& inverted, const TermInfo& info,
                              IndexRecordOption option) {
  // State of an earlier term must go first: its cached bound could be taken for one of the new
  // term's if both blocks ended at the same document.
  damaged_ = false;
  bound_valid_ = false;
  auto opened = inverted.open_postings_from_terminfo(info, option, postings_);
  // After a failed open the scorer stands at the end, so a walk would yield nothing.
  doc_ = opened ? checked(postings_.doc()) : kTerminated;
  return opened;
}

// Leaves the scorer on the first document not yet written. With exactly 64 left it returns 64 and
// the next call returns 0; with 130 in total the calls give 64, 64 and 2.
size_t TermScorer::fill_buffer(DocBuffer& buffer) {
  if (doc_ == kTerminated) return 0;
  for (size_t i = 0; i < kBufferLen; ++i) {
    buffer[i] = doc_;
    if (advance() == kTerminated) return i + 1;
  }
  return kBufferLen;
}

float TermScorer::block_max_score() const {
  const postings::BlockSegmentPostings& block = postings_.block_cursor();
  const uint32_t last = block.skip_reader().last_doc_in_block();
  // Loading is part of the cache key because a last block that is not packed is first bounded by
  // the term's overall maximum and then, once decoded, by its actual documents.
  const bool loaded = block.block_is_loaded();
  // A block is known by its last document (the final one by kTerminated,
  // whose bound changes once it is decoded).
  if (bound_valid_ && bound_last_doc_ == last && bound_loaded_ == loaded) return bound_;
  bound_ = compute_block_max_score();
  bound_last_doc_ = last;
  bound_loaded_ = loaded;
  bound_valid_ = true;
  return bound_;
}

float TermScorer::compute_block_max_score() const {
  const postings::BlockSegmentPostings& block = postings_.block_cursor();
  const postings::SkipBlockInfo& info = block.skip_reader().block_info();
  // A term written without frequencies has no bound in its skip entries
  // (their highest frequency reads 0, which would bound every score by 0
  // and skip blocks that hold matches): its documents count once each, so
  // the shortest document's score bounds them.
  if (info.packed && info.max_term_freq == 0) return weight_.score(0, 1);
  // The skip entry holds the norm and frequency that bound the block, so it need not be decoded.
  if (info.packed) return weight_.score(info.max_fieldnorm_id, info.max_term_freq);
  // Nothing is known yet about an undecoded block without such an entry, so the bound for the
  // whole term stands in.
  if (!block.block_is_loaded()) return weight_.max_score();
  float best = 0.0f;
  for (size_t i = 0; i < postings::kBlockLen; ++i) {
    const uint32_t d = block.doc(i);
    if (d >= max_doc_) break;  // past the block's documents, or damaged
    best = std::fmax(best, weight_.score(fieldnorms_.id_of_doc(d), block.freq(i)));
  }
  return best;
}

// Reports documents scoring strictly above the threshold, which the callback may raise. Bounds are
// compared block by block, and a block is decoded only if its bound reaches the threshold. The
// caller checks the scorer for damage afterwards, as the end of the walk looks the same either
// way.
Result<void> term_for_each_pruning(TermScorer& scorer, float threshold,
                                   const Weight::PruningCallback& callback) {
  uint32_t doc = scorer.doc();
  if (doc == kTerminated) return {};
  for (;;) {
    // With a threshold of 2.0, a block bounded by 1.5 ending at document 900 is passed over and
    // the search goes on from 901. seek_block moves to the next block without placing the scorer
    // on a document.
    while (scorer.block_max_score() < threshold) {
      const uint32_t last = scorer.last_doc_in_block();
      if (last == kTerminated) return {};
      doc = last + 1;
      scorer.seek_block(doc);
    }
    // Now the block is worth decoding: seek puts the scorer on a real document at or after doc,
    // which score() needs.
    doc = scorer.seek(doc);
    if (doc == kTerminated) return {};
    for (;;) {
      const float score = scorer.score();
      if (score > threshold) threshold = callback(doc, score);
      // Stopping on the last document, before advance(), lets the next block be judged by its
      // bound before it is decoded.
      if (doc == scorer.last_doc_in_block()) break;
      doc = scorer.advance();
      if (doc == kTerminated) return {};
    }
    // One more would be kTerminated, which is the end mark and not a document.
    if (doc >= kTerminated - 1) return {};
    doc += 1;
    scorer.seek_block(doc);
  }
}

// A known entry saves the dictionary lookup, but only if it carries its index reader. Either way
// an empty info means that the segment lacks the term, which is not an error.
Result<TermWeight::Located> TermWeight::locate(const SegmentReader& reader) const {
  if (const SegmentTermInfo* known = find_term_info(known_infos_, reader.segment_id());
      known != nullptr && known->inverted)
    return Located{known->info, known->inverted};
  auto inverted = reader.inverted_index(term_.field());
  if (!inverted) return std::unexpected(std::move(inverted.error()));
  auto info = (*inverted)->get_term_info(term_);
  if (!info) return std::unexpected(TessivoError(std::move(info.error())));
  return Located{*info, std::move(*inverted)};
}

// Shared steps for scorers on the heap and in a caller's slot. make constructs the scorer where it
// will live and returns a reference, and it is opened there in place. False means the term is
// absent, and make is then never called.
template <typename Make>
Result<bool> TermWeight::build_term_scorer(const SegmentReader& reader, float boost,
                                           Make&& make) const {
  auto at = locate(reader);
  if (!at) return std::unexpected(std::move(at.error()));
  if (!at->info) return false;
  // A term in more documents than the segment holds is damaged data, caught before any postings
  // are opened.
  if (at->info->doc_freq > reader.max_doc()) return std::unexpected(damaged_index_data(reader));
  auto norms = phrase_fieldnorms(reader, term_.field(), scoring_enabled_);
  if (!norms) return std::unexpected(std::move(norms.error()));
  TermScorer& scorer = make(std::move(*norms), weight_.boost_by(boost), reader.max_doc());
  if (auto opened = scorer.open(*at->inverted, *at->info, option_); !opened)
    return std::unexpected(std::move(opened.error()));
  return true;
}

// Returns a null pointer without an error when the segment lacks the term.
Result<std::unique_ptr<TermScorer>> TermWeight::term_scorer(const SegmentReader& reader,
                                                            float boost) const {
  std::unique_ptr<TermScorer> scorer;
  auto built = build_term_scorer(reader, boost, [&](FieldNormReader n, Bm25Weight w, uint32_t m) {
    scorer = std::make_unique<TermScorer>(std::move(n), std::move(w), m);
    return std::ref(*scorer);
  });
  if (!built) return std::unexpected(std::move(built.error()));
  if (!*built) scorer.reset();
  return scorer;
}

// Keeps the scorer in the caller's slot, sparing an allocation per segment. The slot is filled
// only when the result is true; a scorer whose opening failed is removed again.
Result<bool> TermWeight::open_term_scorer(const SegmentReader& reader, float boost,
                                          std::optional<TermScorer>& slot) const {
  slot.reset();
  auto built = build_term_scorer(reader, boost, [&](FieldNormReader n, Bm25Weight w, uint32_t m) {
    return std::ref(slot.emplace(std::move(n), std::move(w), m));
  });
  if (!built || !*built) slot.reset();
  return built;
}

// Gives max_doc when every document holds the term and no scores are wanted, so ids can be counted
// without reading postings: 500 of 500 gives 500, 499 gives nullopt. With scoring on it gives
// nullopt, as scores still depend on each document.
Result<std::optional<uint32_t>> TermWeight::all_docs(const SegmentReader& reader) const {
  if (scoring_enabled_) return std::nullopt;
  auto at = locate(reader);
  if (!at) return std::unexpected(std::move(at.error()));
  const uint32_t freq = at->info ? at->info->doc_freq : 0;
  if (freq > reader.max_doc()) return std::unexpected(damaged_index_data(reader));
  // The zero test keeps an absent term in an empty segment from passing as one found everywhere.
  if (freq != 0 && freq == reader.max_doc()) return reader.max_doc();
  return std::nullopt;
}

// Three outcomes: all_docs set, a scorer, or neither when the term is absent. Callers must handle
// the last one.
Result<TermWeight::Specialized> TermWeight::specialized_scorer(const SegmentReader& reader,
                                                               float boost) const {
  auto all = all_docs(reader);
  if (!all) return std::unexpected(std::move(all.error()));
  if (*all) return Specialized{nullptr, *all};
  auto s = term_scorer(reader, boost);
  if (!s) return std::unexpected(std::move(s.error()));
  return Specialized{std::move(*s), std::nullopt};
}

Result<std::unique_ptr<Scorer>> TermWeight::scorer(const SegmentReader& reader, float boost) const {
  auto s = specialized_scorer(reader, boost);
  if (!s) return std::unexpected(std::move(s.error()));
  if (s->term_scorer) return std::unique_ptr<Scorer>(std::move(s->term_scorer));
  if (s->all_docs) return std::unique_ptr<Scorer>(std::make_unique<AllScorer>(*s->all_docs));
  return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
}

Result<Explanation> TermWeight::explain(const SegmentReader& reader, uint32_t doc) const {
  auto s = specialized_scorer(reader, 1.0f);
  if (!s) return std::unexpected(std::move(s.error()));
  if (s->all_docs) {
    if (doc < *s->all_docs) return Explanation("AllQuery", 1.0f);
    return std::unexpected(does_not_match(doc));
  }
  if (!s->term_scorer) return std::unexpected(does_not_match(doc));
  TermScorer& scorer = *s->term_scorer;
  // A scorer moves forward only, so a first document already past doc settles it without a seek.
  if (scorer.doc() > doc || scorer.seek(doc) != doc) return std::unexpected(does_not_match(doc));
  Explanation e = scorer.explain();
  e.add_context("Term=" + term_.debug_string());
  return e;
}

// The dictionary's document frequency counts deleted documents too, so it answers directly only
// without an alive bitset; otherwise the scorer is walked.
Result<uint32_t> TermWeight::count(const SegmentReader& reader) const {
  if (reader.alive_bitset()) return Weight::count(reader);
  auto inverted = reader.inverted_index(term_.field());
  if (!inverted) return std::unexpected(std::move(inverted.error()));
  auto freq = (*inverted)->doc_freq(term_);
  if (!freq) return std::unexpected(TessivoError(std::move(freq.error())));
  if (*freq > reader.max_doc()) return std::unexpected(damaged_index_data(reader));
  return *freq;
}

// Walks a short term straight from bytes in memory, without building a scorer. nullopt means the
// shortcut does not apply; any other result means the walk is finished or has failed. Each nullopt
// return comes before the first callback, so the caller can fall back to the scorer without
// reporting a document twice.
std::optional<Result<void>> TermWeight::for_each_short(const SegmentReader& reader,
                                                       const ScoredCallback& callback) const {
  if (!scoring_enabled_) return std::nullopt;
  const SegmentTermInfo* known = find_term_info(known_infos_, reader.segment_id());
  if (known == nullptr || !known->inverted) return std::nullopt;
  // The term is known to be absent here, so the walk is complete with no callbacks.
  if (!known->info) return Result<void>{};
  const TermInfo& info = *known->info;
  // 127 documents still qualify; 128 fill a block and take the general path.
  if (info.doc_freq >= postings::kBlockLen) return std::nullopt;
  if (info.doc_freq > reader.max_doc()) return std::unexpected(damaged_index_data(reader));
  const InvertedIndexReader& inverted = *known->inverted;
  const IndexRecordOption effective = downgrade(option_, inverted.record_option());
  if (has_positions(effective)) return std::nullopt;
  // Both the postings and the norms must already be at hand; the shortcut does not load either.
  const auto resident = inverted.resident_postings();
  const FieldNormReader* norms = reader.fieldnorm_readers().opened(term_.field());
  if (!resident || norms == nullptr) return std::nullopt;

  auto bytes = postings::FieldPostings::resident_postings_of(*resident, info);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  postings::BlockDecoder docs(postings::BlockDecoder::Unfilled{});
  postings::BlockDecoder freqs(postings::BlockDecoder::Unfilled{});
  if (auto ok = postings::BlockSegmentPostings::decode_short_term(
          info.doc_freq, *bytes, inverted.record_option(), effective, docs, freqs);
      !ok)
    return std::unexpected(std::move(ok.error()));
  // As the scorer's walk: a document at or past the segment's end (or its
  // norms') ends it, damaged unless it is the end mark.
  const uint32_t max_doc = std::min(reader.max_doc(), norms->doc_count());
  for (size_t i = 0; i < info.doc_freq; ++i) {
    const uint32_t d = docs.output_at(i);
    if (d >= max_doc) {
      if (d != kTerminated) return std::unexpected(damaged_index_data(reader));
      break;
    }
    // Scores use weight_ without a boost, which matches the boost of 1 that the fallback scorers
    // are opened with.
    callback(d, weight_.score(norms->id_of_doc(d), freqs.output_at(i)));
  }
  return Result<void>{};
}

Result<void> TermWeight::for_each(const SegmentReader& reader,
                                  const ScoredCallback& callback) const {
  auto all = all_docs(reader);
  if (!all) return std::unexpected(std::move(all.error()));
  if (*all) {
    for (uint32_t d = 0; d < **all; ++d) callback(d, 1.0f);
    return {};
  }
  // An engaged result ends the call even when it holds an error; just nullopt goes on to the
  // scorer.
  if (auto walked = for_each_short(reader, callback)) return std::move(*walked);
  std::optional<TermScorer> slot;
  auto opened = open_term_scorer(reader, 1.0f, slot);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return {};
  TermScorer& scorer = *slot;
  scorer.for_each_scored(callback);
  return check_not_damaged(scorer, reader);
}

Result<void> TermWeight::for_each_no_score(const SegmentReader& reader,
                                           const BlockCallback& callback) const {
  // One walk serves both kinds of scorer. It may end with an empty block, whereas an absent term
  // returns below without any callback.
  auto walk = [&](Scorer& scorer) -> Result<void> {
    DocBuffer buffer;
    size_t n = 0;
    do {
      n = scorer.fill_buffer(buffer);
      callback(std::span<const uint32_t>(buffer.data(), n));
    } while (n == kBufferLen);
    return check_not_damaged(scorer, reader);
  };
  auto all = all_docs(reader);
  if (!all) return std::unexpected(std::move(all.error()));
  if (*all) {
    AllScorer scorer(**all);
    return walk(scorer);
  }
  std::optional<TermScorer> slot;
  auto opened = open_term_scorer(reader, 1.0f, slot);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return {};
  return walk(*slot);
}

Result<void> TermWeight::for_each_pruning(float threshold, const SegmentReader& reader,
                                          const PruningCallback& callback) const {
  auto all = all_docs(reader);
  if (!all) return std::unexpected(std::move(all.error()));
  // all_docs has a value only when scoring is off, and then there are no scores to prune by.
  if (*all)
    return std::unexpected(TessivoError::invalid_argument(
        "for each pruning should only be called if scoring is enabled"));
  // A term of fewer than 128 documents is one block: there is nothing to
  // skip, and the short walk tests each match against the threshold.
  if (auto walked = for_each_short(reader, [&](uint32_t doc, float score) {
        if (score > threshold) threshold = callback(doc, score);
      }))
    return std::move(*walked);
  std::optional<TermScorer> slot;
  auto opened = open_term_scorer(reader, 1.0f, slot);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return {};
  auto done = term_for_each_pruning(*slot, threshold, callback);
  if (!done) return done;
  return check_not_damaged(*slot, reader);
}

Result<std::unique_ptr<TermWeight>> TermQuery::specialized_weight(
    const EnableScoring& scoring) const {
  const Schema& schema = scoring.schema();
  const FieldEntry& entry = schema.field_entry(term_.field());
  if (!entry.is_indexed())
    return std::unexpected(TessivoError::schema_error(
        "Field " + field_debug_name(schema, term_.field()) + " is not indexed."));
  if (scoring.is_scoring_enabled()) {
    const Searcher* searcher = scoring.searcher();
    // Statistics from another provider, possibly wider than this searcher, say nothing about its
    // segments, so no dictionary entries are kept and locate() looks the term up.
    if (searcher == nullptr || scoring.statistics_provider() != searcher) {
      auto w = Bm25Weight::for_terms(*scoring.statistics_provider(), std::span(&term_, 1));
      if (!w) return std::unexpected(std::move(w.error()));
      return std::make_unique<TermWeight>(term_, option_, std::move(*w), true);
    }
    // Gathering statistics visits the term's entry in the segments anyway; keeping the entries
    // serves locate() and makes for_each_short possible.
    SegmentTermInfos infos;
    auto w =
        Bm25Weight::for_terms_of_searcher(*searcher, std::span(&term_, 1), std::span(&infos, 1));
    if (!w) return std::unexpected(std::move(w.error()));
    auto weight = std::make_unique<TermWeight>(term_, option_, std::move(*w), true);
    weight->set_known_term_infos(std::move(infos));
    return weight;
  }
  // Without scoring the postings are read for ids alone, whatever option_ asks for, and the BM25
  // weight is a placeholder of 1.
  return std::make_unique<TermWeight>(term_, IndexRecordOption::Basic,
                                      Bm25Weight(Explanation("<no score>", 1.0f), 1.0f), false);
}

Result<std::unique_ptr<Weight>> TermQuery::weight(const EnableScoring& scoring) const {
  auto w = specialized_weight(scoring);
  if (!w) return std::unexpected(std::move(w.error()));
  return std::unique_ptr<Weight>(std::move(*w));
}

}  // namespace tessivo
