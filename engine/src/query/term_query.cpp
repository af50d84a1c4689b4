#include "tessivo/query/term_query.h"

#include "tessivo/reader/searcher.h"
#include "tessivo/reader/segment_reader.h"

namespace tessivo {

std::string field_debug_name(const Schema& schema, Field field) {
  return "\"" + schema.field_name(field) + "\"";
}

TermScorer::TermScorer(postings::SegmentPostings postings, FieldNormReader fieldnorms,
                       Bm25Weight weight, uint32_t max_doc)
    : postings_(std::move(postings)),
      fieldnorms_(std::move(fieldnorms)),
      weight_(std::move(weight)),
      max_doc_(std::min(max_doc, fieldnorms_.doc_count())) {
  doc_ = checked(postings_.doc());
}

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
  const postings::SkipBlockInfo& info = block.skip_reader().block_info();
  if (info.packed) return weight_.score(info.max_fieldnorm_id, info.max_term_freq);
  if (!block.block_is_loaded()) return weight_.max_score();
  float best = 0.0f;
  for (size_t i = 0; i < postings::kBlockLen; ++i) {
    const uint32_t d = block.doc(i);
    if (d >= max_doc_) break;  // past the block's documents, or damaged
    best = std::fmax(best, weight_.score(fieldnorms_.id_of_doc(d), block.freq(i)));
  }
  return best;
}

Result<void> term_for_each_pruning(TermScorer& scorer, float threshold,
                                   const Weight::PruningCallback& callback) {
  uint32_t doc = scorer.doc();
  if (doc == kTerminated) return {};
  for (;;) {
    while (scorer.block_max_score() < threshold) {
      const uint32_t last = scorer.last_doc_in_block();
      if (last == kTerminated) return {};
      doc = last + 1;
      scorer.seek_block(doc);
    }
    doc = scorer.seek(doc);
    if (doc == kTerminated) return {};
    for (;;) {
      const float score = scorer.score();
      if (score > threshold) threshold = callback(doc, score);
      if (doc == scorer.last_doc_in_block()) break;
      doc = scorer.advance();
      if (doc == kTerminated) return {};
    }
    if (doc >= kTerminated - 1) return {};
    doc += 1;
    scorer.seek_block(doc);
  }
}

Result<std::optional<TermInfo>> TermWeight::term_info(const SegmentReader& reader) const {
  if (const auto* known = find_term_info(known_infos_, reader.segment_id())) return *known;
  auto inverted = reader.inverted_index(term_.field());
  if (!inverted) return std::unexpected(std::move(inverted.error()));
  auto info = (*inverted)->get_term_info(term_);
  if (!info) return std::unexpected(TessivoError(std::move(info.error())));
  return *info;
}

Result<std::unique_ptr<TermScorer>> TermWeight::term_scorer(const SegmentReader& reader,
                                                            float boost) const {
  auto info = term_info(reader);
  if (!info) return std::unexpected(std::move(info.error()));
  if (!*info) return std::unique_ptr<TermScorer>();
  auto inverted = reader.inverted_index(term_.field());
  if (!inverted) return std::unexpected(std::move(inverted.error()));
  if ((*info)->doc_freq > reader.max_doc()) return std::unexpected(damaged_index_data(reader));
  auto postings = (*inverted)->read_postings_from_terminfo(**info, option_);
  if (!postings) return std::unexpected(std::move(postings.error()));
  std::optional<FieldNormReader> norms;
  if (scoring_enabled_) {
    if (auto found = reader.fieldnorm_readers().get_field(term_.field())) {
      if (!*found) return std::unexpected(std::move(found->error()));
      norms = std::move(**found);
    }
  }
  if (!norms) norms = FieldNormReader::constant(reader.max_doc(), 1);
  return std::make_unique<TermScorer>(std::move(*postings), std::move(*norms),
                                      weight_.boost_by(boost), reader.max_doc());
}

Result<TermWeight::Specialized> TermWeight::specialized_scorer(const SegmentReader& reader,
                                                               float boost) const {
  if (!scoring_enabled_) {
    auto inverted = reader.inverted_index(term_.field());
    if (!inverted) return std::unexpected(std::move(inverted.error()));
    auto freq = (*inverted)->doc_freq(term_);
    if (!freq) return std::unexpected(TessivoError(std::move(freq.error())));
    if (*freq > reader.max_doc()) return std::unexpected(damaged_index_data(reader));
    if (*freq != 0 && *freq == reader.max_doc()) return Specialized{nullptr, reader.max_doc()};
  }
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
  if (scorer.doc() > doc || scorer.seek(doc) != doc) return std::unexpected(does_not_match(doc));
  Explanation e = scorer.explain();
  e.add_context("Term=" + term_.debug_string());
  return e;
}

Result<uint32_t> TermWeight::count(const SegmentReader& reader) const {
  if (reader.alive_bitset()) return Weight::count(reader);
  auto inverted = reader.inverted_index(term_.field());
  if (!inverted) return std::unexpected(std::move(inverted.error()));
  auto freq = (*inverted)->doc_freq(term_);
  if (!freq) return std::unexpected(TessivoError(std::move(freq.error())));
  if (*freq > reader.max_doc()) return std::unexpected(damaged_index_data(reader));
  return *freq;
}

Result<void> TermWeight::for_each(const SegmentReader& reader,
                                  const ScoredCallback& callback) const {
  auto s = specialized_scorer(reader, 1.0f);
  if (!s) return std::unexpected(std::move(s.error()));
  if (s->all_docs) {
    for (uint32_t d = 0; d < *s->all_docs; ++d) callback(d, 1.0f);
    return {};
  }
  if (!s->term_scorer) return {};
  TermScorer& scorer = *s->term_scorer;
  for (uint32_t d = scorer.doc(); d != kTerminated; d = scorer.advance())
    callback(d, scorer.score());
  return check_not_damaged(scorer, reader);
}

Result<void> TermWeight::for_each_no_score(const SegmentReader& reader,
                                           const BlockCallback& callback) const {
  auto s = specialized_scorer(reader, 1.0f);
  if (!s) return std::unexpected(std::move(s.error()));
  std::unique_ptr<Scorer> scorer;
  if (s->all_docs)
    scorer = std::make_unique<AllScorer>(*s->all_docs);
  else if (s->term_scorer)
    scorer = std::move(s->term_scorer);
  else
    return {};
  DocBuffer buffer;
  size_t n = 0;
  do {
    n = scorer->fill_buffer(buffer);
    callback(std::span<const uint32_t>(buffer.data(), n));
  } while (n == kBufferLen);
  return check_not_damaged(*scorer, reader);
}

Result<void> TermWeight::for_each_pruning(float threshold, const SegmentReader& reader,
                                          const PruningCallback& callback) const {
  auto s = specialized_scorer(reader, 1.0f);
  if (!s) return std::unexpected(std::move(s.error()));
  if (s->all_docs)
    return std::unexpected(TessivoError::invalid_argument(
        "for each pruning should only be called if scoring is enabled"));
  if (!s->term_scorer) return {};
  auto done = term_for_each_pruning(*s->term_scorer, threshold, callback);
  if (!done) return done;
  return check_not_damaged(*s->term_scorer, reader);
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
    if (searcher == nullptr || scoring.statistics_provider() != searcher) {
      auto w = Bm25Weight::for_terms(*scoring.statistics_provider(), std::span(&term_, 1));
      if (!w) return std::unexpected(std::move(w.error()));
      return std::make_unique<TermWeight>(term_, option_, std::move(*w), true);
    }
    std::vector<SegmentTermInfos> infos;
    auto w = Bm25Weight::for_terms_of_searcher(*searcher, std::span(&term_, 1), infos);
    if (!w) return std::unexpected(std::move(w.error()));
    auto weight = std::make_unique<TermWeight>(term_, option_, std::move(*w), true);
    weight->set_known_term_infos(std::move(infos[0]));
    return weight;
  }
  return std::make_unique<TermWeight>(term_, IndexRecordOption::Basic,
                                      Bm25Weight(Explanation("<no score>", 1.0f), 1.0f), false);
}

Result<std::unique_ptr<Weight>> TermQuery::weight(const EnableScoring& scoring) const {
  auto w = specialized_weight(scoring);
  if (!w) return std::unexpected(std::move(w.error()));
  return std::unique_ptr<Weight>(std::move(*w));
}

}  // namespace tessivo
