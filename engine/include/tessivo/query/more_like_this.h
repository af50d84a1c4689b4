// The more-like-this query: the documents similar to a source (a stored
// document or field values given by the caller). The source's terms are
// counted per field, weighed by count times idf over the whole index, the
// best kept, and searched as optional term clauses, each boosted by its
// share of the best score when a term boost is set. Every limit is unset
// unless given, and an unset limit tests nothing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tessivo/query/boolean_query.h"
#include "tessivo/reader/searcher.h"
#include "tessivo/schema/value.h"

namespace tessivo {

struct ScoreTerm {
  Term term;
  float score = 0.0f;
};

using TermCounts = std::map<Term, uint64_t>;

struct MoreLikeThis {
  std::optional<uint64_t> min_document_frequency;
  std::optional<uint64_t> max_document_frequency;
  std::optional<uint64_t> min_term_count;
  // The selection keeps up to max_terms + 1 terms.
  std::optional<uint64_t> max_terms;
  std::optional<uint64_t> min_word_bytes;
  std::optional<uint64_t> max_word_bytes;
  std::vector<std::string> stop_words;
  std::optional<float> term_boost;

  // Whether a word is counted: not empty, within the byte lengths, no stop
  // word (exact bytes).
  bool passes(std::string_view word) const;
  // Adds one field's terms. InvalidArgument "invalid value" for a numeric or
  // date value of another kind, "invalid field value" for a facet field
  // value that is no facet.
  Result<void> add_term_frequencies(const Searcher& searcher, Field field,
                                    const std::vector<OwnedValue>& values,
                                    TermCounts& counts) const;
  // The candidates scored by idf x count and selected, in the selection
  // heap's order (unsorted).
  Result<std::vector<ScoreTerm>> create_score_term(const Searcher& searcher,
                                                   const TermCounts& counts) const;
  // The selection alone: every candidate without max_terms; else a
  // min-heap of up to max_terms + 1 where a new candidate replaces the
  // lowest only with a strictly greater score. Heap order.
  std::vector<ScoreTerm> select(std::vector<ScoreTerm> candidates) const;
  // One Should clause per term, best score first (stable), each boosted by
  // term_boost x score / best score when term_boost is set.
  BooleanQuery create_query(std::vector<ScoreTerm> terms) const;
};

// Sorts stably by score, highest first; scores that do not compare keep
// their order.
void order_by_score(std::vector<ScoreTerm>& terms);

class MoreLikeThisQuery final : public Query {
 public:
  using FieldValues = std::vector<std::pair<Field, std::vector<OwnedValue>>>;
  MoreLikeThisQuery(MoreLikeThis settings, std::variant<DocAddress, FieldValues> target)
      : settings_(std::move(settings)), target_(std::move(target)) {}

  std::unique_ptr<Query> box_clone() const override {
    return std::make_unique<MoreLikeThisQuery>(*this);
  }
  std::string debug_string() const override { return "MoreLikeThisQuery"; }
  // InvalidArgument "MoreLikeThisQuery requires to enable scoring." without
  // scoring; "Cannot create more like this query on empty field values. The
  // document may not have stored fields" for an empty source.
  Result<std::unique_ptr<Weight>> weight(const EnableScoring& scoring) const override;

 private:
  MoreLikeThis settings_;
  std::variant<DocAddress, FieldValues> target_;
};

}  // namespace tessivo
