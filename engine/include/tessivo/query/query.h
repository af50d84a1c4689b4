// The interfaces through which a searcher runs a query. A `Query` describes
// what to find and compiles, once per search, into a `Weight` that holds what
// all segments share (the scoring statistics, or nothing without scoring);
// collectors then visit the weight segment by segment (collector.h).
// `EnableScoring` tells the compilation whether scores are wanted and where
// the corpus statistics come from.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "tessivo/common/error.h"
#include "tessivo/query/doc_set.h"
#include "tessivo/query/explanation.h"
#include "tessivo/schema/field_entry.h"
#include "tessivo/schema/schema.h"
#include "tessivo/schema/term.h"

namespace tessivo {

class Searcher;
class SegmentReader;
struct DocAddress;

// Corpus statistics for BM25 scoring.
class Bm25StatisticsProvider {
 public:
  virtual ~Bm25StatisticsProvider() = default;
  // Tokens the field received over the corpus.
  virtual Result<uint64_t> total_num_tokens(Field field) const = 0;
  // Documents of the corpus, deleted ones included.
  virtual Result<uint64_t> total_num_docs() const = 0;
  // Documents containing the term, deleted ones included.
  virtual Result<uint64_t> doc_freq(const Term& term) const = 0;
};

// How a query is compiled: with scoring, from a searcher and a statistics
// provider, or without, from a schema (and the searcher when there is one).
// It borrows everything it names; it lives only for one compilation.
class EnableScoring {
 public:
  static EnableScoring enabled_from_statistics_provider(const Bm25StatisticsProvider& provider,
                                                        const Searcher& searcher);
  // The searcher as its own statistics provider.
  static EnableScoring enabled_from_searcher(const Searcher& searcher);
  static EnableScoring disabled_from_searcher(const Searcher& searcher);
  static EnableScoring disabled_from_schema(const Schema& schema) {
    return EnableScoring(&schema, nullptr, nullptr);
  }

  bool is_scoring_enabled() const { return provider_ != nullptr; }
  const Schema& schema() const { return *schema_; }
  // The searcher, when there is one.
  const Searcher* searcher() const { return searcher_; }
  // The statistics provider; present exactly when scoring is enabled.
  const Bm25StatisticsProvider* statistics_provider() const { return provider_; }

 private:
  EnableScoring(const Schema* schema, const Searcher* searcher,
                const Bm25StatisticsProvider* provider)
      : schema_(schema), searcher_(searcher), provider_(provider) {}
  const Schema* schema_;
  const Searcher* searcher_;
  const Bm25StatisticsProvider* provider_;
};

// A query compiled against one searcher; shared read-only by the segment
// searches of one search, possibly from several threads. The loops below
// open the segment's scorer with boost 1.0; their defaults walk it document
// by document, and weights that can skip blocks replace them. Every loop
// returns the scorer's error unchanged, and DataCorruption when the scorer
// met damaged index data.
class Weight {
 public:
  using ScoredCallback = std::function<void(uint32_t doc, float score)>;
  using BlockCallback = std::function<void(std::span<const uint32_t> docs)>;
  // Returns the new threshold.
  using PruningCallback = std::function<float(uint32_t doc, float score)>;

  virtual ~Weight() = default;

  // The segment's scorer, standing on its first match; scores are
  // multiplied by boost.
  virtual Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader,
                                                 float boost) const = 0;
  // How the document's score came about; does_not_match when the query does
  // not match it.
  virtual Result<Explanation> explain(const SegmentReader& reader, uint32_t doc) const = 0;
  // The live matching documents of the segment.
  virtual Result<uint32_t> count(const SegmentReader& reader) const;
  // Every match with its score, in document order.
  virtual Result<void> for_each(const SegmentReader& reader, const ScoredCallback& callback) const;
  // Every match without scores, in blocks of 64 ids followed by one shorter
  // (possibly empty) block. Deleted documents are included.
  virtual Result<void> for_each_no_score(const SegmentReader& reader,
                                         const BlockCallback& callback) const;
  // The matches scoring strictly above the threshold, which the callback
  // raises as it goes; documents that cannot beat it may be skipped.
  virtual Result<void> for_each_pruning(float threshold, const SegmentReader& reader,
                                        const PruningCallback& callback) const;
};

// The DataCorruption that ends a search whose scorer met damaged data.
TessivoError damaged_index_data(const SegmentReader& reader);
// Success, or damaged_index_data when the set met damaged data.
Result<void> check_not_damaged(const DocSet& set, const SegmentReader& reader);

// An immutable description of what to find, shareable between threads.
class Query {
 public:
  using TermVisitor = std::function<void(const Term& term, bool needs_positions)>;

  virtual ~Query() = default;
  virtual std::unique_ptr<Query> box_clone() const = 0;
  virtual std::string debug_string() const = 0;
  // Compiles the query; called once per search. Its error ends the search
  // unchanged.
  virtual Result<std::unique_ptr<Weight>> weight(const EnableScoring& scoring) const = 0;
  // The score explanation of one document of the searcher; an address
  // outside the searcher is InvalidArgument.
  virtual Result<Explanation> explain(const Searcher& searcher, DocAddress address) const;
  // The live matches over the searcher, with scoring disabled.
  virtual Result<uint64_t> count(const Searcher& searcher) const;
  // Visits the terms the query looks for; nothing by default.
  virtual void query_terms(const TermVisitor& visitor) const { (void)visitor; }
};

}  // namespace tessivo
