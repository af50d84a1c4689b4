// BM25 relevance of one term, or of a phrase scored as one pseudo-term, over
// one field: built once per search from the corpus statistics, then applied
// to every matching document from its term frequency and its field-norm id.
// Every step is single-precision and in a fixed order, so that scores are
// reproducible bit for bit. Copies share the 256-entry length-factor table,
// and weights of one average length share one table. The idf explanation is
// built only when asked for.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <utility>
#include <vector>

#include "tessivo/index/segment_id.h"
#include "tessivo/query/explanation.h"
#include "tessivo/query/query.h"
#include "tessivo/termdict/term_info.h"

namespace tessivo {

class InvertedIndexReader;

// One term's dictionary entry in one segment (absent where the segment lacks
// the term), with the field's inverted index reader it was read from, so
// that the segment's scorer opens the postings without looking either up
// again.
struct SegmentTermInfo {
  SegmentId segment;
  std::optional<TermInfo> info;
  std::shared_ptr<const InvertedIndexReader> inverted;
};
// One term's entries over the segments of a searcher.
using SegmentTermInfos = std::vector<SegmentTermInfo>;

// The entry of `segment` among `infos`; nullptr when it is not there.
const SegmentTermInfo* find_term_info(const SegmentTermInfos& infos, const SegmentId& segment);

inline constexpr float kBm25K1 = 1.2f;
inline constexpr float kBm25B = 0.75f;
// The frequency behind the bound of a block without stored maxima.
inline constexpr uint32_t kBm25MaxTf = 2'013'265'944;

// ln(1 + ((N - n) + 0.5) / (n + 0.5)) in single precision. Requires N >= n.
float bm25_idf(uint64_t doc_freq, uint64_t doc_count);

class Bm25Weight {
 public:
  // weight = idf_explain's value x 2.2; the length factors are computed once.
  Bm25Weight(std::optional<Explanation> idf_explain, float average_fieldnorm);

  static Bm25Weight for_one_term(uint64_t doc_freq, uint64_t total_num_docs,
                                 float average_fieldnorm);
  static Bm25Weight for_one_term_without_explain(uint64_t doc_freq, uint64_t total_num_docs,
                                                 float average_fieldnorm);
  // The weight of the terms (at least one, all of one field) from the
  // provider's statistics; several terms add their idfs. A document frequency
  // above the document count (damaged statistics) is DataCorruption.
  static Result<Bm25Weight> for_terms(const Bm25StatisticsProvider& statistics,
                                      std::span<const Term> terms);
  // The same weight from a searcher's own statistics, reading each term's
  // dictionary entry once per segment: the document frequency is their sum,
  // and `infos` receives them (one list per term) for the scorers to start
  // from.
  static Result<Bm25Weight> for_terms_of_searcher(const Searcher& searcher,
                                                  std::span<const Term> terms,
                                                  std::vector<SegmentTermInfos>& infos);
  // The same into one list per term that the caller provides (as many as
  // terms): a single term's weight needs no list of lists.
  static Result<Bm25Weight> for_terms_of_searcher(const Searcher& searcher,
                                                  std::span<const Term> terms,
                                                  std::span<SegmentTermInfos> infos);

  // The same weight with every score multiplied by boost (1.0 copies).
  Bm25Weight boost_by(float boost) const;

  float score(uint8_t fieldnorm_id, uint32_t term_freq) const {
    const float tf = static_cast<float>(term_freq);
    const float norm = tf / ((*cache_)[fieldnorm_id] + tf);
    return weight_ * norm;
  }
  // A bound on every score of the weight: the shortest length (id 0) with
  // the largest frequency. (The longest length, id 255, would give less than
  // a short document with a few occurrences, and pruning by it would lose
  // documents.)
  float max_score() const { return score(0, kBm25MaxTf); }
  Explanation explain(uint8_t fieldnorm_id, uint32_t term_freq) const;

  float weight() const { return weight_; }
  float average_fieldnorm() const { return average_fieldnorm_; }
  // The idf node of the explanations: one term's formula with n and N, a
  // single "idf" node for several terms, the node given to the constructor,
  // or nothing.
  std::optional<Explanation> idf_explain() const;

 private:
  enum class IdfForm : uint8_t { None, OneTerm, Sum, Given };
  Bm25Weight(IdfForm form, float idf, float average_fieldnorm);

  IdfForm idf_form_ = IdfForm::None;
  float idf_ = 0;
  uint64_t doc_freq_ = 0;   // OneTerm: n
  uint64_t doc_count_ = 0;  // OneTerm: N
  std::shared_ptr<const Explanation> given_idf_;
  float weight_ = 0;
  std::shared_ptr<const std::array<float, 256>> cache_;
  float average_fieldnorm_ = 0;
};

}  // namespace tessivo
