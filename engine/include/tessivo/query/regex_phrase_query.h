// A phrase query whose every position is a regular expression over the
// field's terms: a position stands for the union of all dictionary terms its
// expression matches (whole terms), and the positions' unions are matched
// as a phrase within the slop. Text fields with positions only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessivo/query/phrase_query.h"
#include "tessivo/query/postings_union.h"

namespace tessivo {

using RegexPhraseScorer = BasicPhraseScorer<PhraseUnion>;
extern template class BasicPhraseScorer<PhraseUnion>;

// The word with every regular-expression metacharacter escaped, each star
// then standing for any sequence: "ab*c" gives "ab.*c", "a.b" gives "a\.b".
std::string wildcard_query_to_regex_str(std::string_view word);

class RegexPhraseWeight final : public Weight {
 public:
  RegexPhraseWeight(Field field, std::vector<std::pair<uint32_t, std::string>> patterns,
                    std::optional<Bm25Weight> weight, uint32_t slop, uint32_t max_expansions)
      : field_(field),
        patterns_(std::move(patterns)),
        weight_(std::move(weight)),
        slop_(slop),
        max_expansions_(max_expansions) {}

  // Nothing when a position's expression matches no term of the segment.
  // InvalidArgument "Invalid regex: ..." for an expression that does not
  // compile, "Phrase query exceeded max expansions N" once the positions
  // together match N > max_expansions terms.
  Result<std::unique_ptr<RegexPhraseScorer>> phrase_scorer(const SegmentReader& reader,
                                                           float boost) const;
  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, float boost) const override;
  // "Phrase Scorer" valued with the score, the BM25 explanation as detail.
  Result<Explanation> explain(const SegmentReader& reader, uint32_t doc) const override;

 private:
  Field field_;
  std::vector<std::pair<uint32_t, std::string>> patterns_;  // ascending offsets
  std::optional<Bm25Weight> weight_;
  uint32_t slop_;
  uint32_t max_expansions_;
};

class RegexPhraseQuery final : public Query {
 public:
  static constexpr uint32_t kDefaultMaxExpansions = 16'384;

  // Expressions at consecutive positions.
  RegexPhraseQuery(Field field, std::vector<std::string> patterns);
  // (offset, expression) pairs, sorted here by offset (stable); at least
  // two (a caller error otherwise).
  RegexPhraseQuery(Field field, std::vector<std::pair<uint32_t, std::string>> patterns,
                   uint32_t slop = 0);

  std::unique_ptr<Query> box_clone() const override {
    return std::make_unique<RegexPhraseQuery>(*this);
  }
  std::string debug_string() const override;
  // SchemaError "RegexPhraseQuery can only be used with a field of type text
  // currently, but got U64" (the value type) for another field type, and
  // "Applied phrase query on field \"name\", which does not have positions
  // indexed" for a text field without positions. Scoring takes the
  // statistics of the expression texts taken as terms.
  Result<std::unique_ptr<Weight>> weight(const EnableScoring& scoring) const override;

  // A text term of the field per expression, holding its text, in order.
  std::vector<Term> phrase_terms() const;
  Field field() const { return field_; }
  uint32_t slop() const { return slop_; }
  void set_max_expansions(uint32_t n) { max_expansions_ = n; }
  uint32_t max_expansions() const { return max_expansions_; }
  const std::vector<std::pair<uint32_t, std::string>>& patterns() const { return patterns_; }

 private:
  Field field_;
  std::vector<std::pair<uint32_t, std::string>> patterns_;
  uint32_t slop_ = 0;
  uint32_t max_expansions_ = kDefaultMaxExpansions;
};

}  // namespace tessivo
