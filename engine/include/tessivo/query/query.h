// The interfaces through which a searcher runs a query. A `Query` describes
// what to find and compiles, once per search, into a `Weight` that holds what
// all segments share (the scoring statistics, or nothing without scoring);
// collectors then visit the weight segment by segment (collector.h).
// `EnableScoring` tells the compilation whether scores are wanted and where
// the corpus statistics come from.
#pragma once

#include <cstdint>
#include <memory>

#include "tessivo/common/error.h"
#include "tessivo/schema/field_entry.h"
#include "tessivo/schema/schema.h"
#include "tessivo/schema/term.h"

namespace tessivo {

class Searcher;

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
// searches of one search, possibly from several threads.
class Weight {
 public:
  virtual ~Weight() = default;
};

// An immutable description of what to find, shareable between threads.
class Query {
 public:
  virtual ~Query() = default;
  // Compiles the query; called once per search. Its error ends the search
  // unchanged.
  virtual Result<std::unique_ptr<Weight>> weight(const EnableScoring& scoring) const = 0;
};

}  // namespace tessivo
