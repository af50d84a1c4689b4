// Queries that select the terms of one field by running an automaton over
// its term dictionary and match every document holding a selected term,
// with a constant score: a regular expression (`RegexQuery`), the terms
// within an edit distance of a text (`FuzzyTermQuery`) and explicit sets of
// terms, possibly of several fields (`TermSetQuery`).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessivo/fst/fst.h"
#include "tessivo/fst/regex.h"
#include "tessivo/query/levenshtein.h"
#include "tessivo/query/range_query.h"
#include "tessivo/reader/segment_reader.h"

namespace tessivo {

// An automaton shared by reference count, as dictionary streams take
// automata by value.
template <fst::Automaton A>
struct SharedAutomaton {
  std::shared_ptr<const A> inner;
  using State = typename A::State;
  State start() const { return inner->start(); }
  bool is_match(const State& s) const { return inner->is_match(s); }
  bool can_match(const State& s) const { return inner->can_match(s); }
  State accept(const State& s, uint8_t b) const { return inner->accept(s, b); }
};

// The keys of an FST map as an automaton: a state is a node address of the
// map, or nothing once the walk has left it.
class SetAutomaton {
 public:
  using State = std::optional<uint64_t>;
  explicit SetAutomaton(fst::Fst map) : map_(std::move(map)) {}
  State start() const { return map_.root_addr(); }
  bool is_match(const State& s) const;
  bool can_match(const State& s) const { return s.has_value(); }
  State accept(const State& s, uint8_t b) const;
  const fst::Fst& map() const { return map_; }

 private:
  fst::Fst map_;
};

// The documents of every term of the field the automaton accepts (keys
// under `json_path` only, when set), scored `boost`.
template <fst::Automaton A>
class AutomatonWeight final : public Weight {
 public:
  AutomatonWeight(Field field, std::shared_ptr<const A> automaton,
                  std::optional<std::vector<uint8_t>> json_path = std::nullopt)
      : field_(field), automaton_(std::move(automaton)), json_path_(std::move(json_path)) {}

  TermStreamer<SharedAutomaton<A>> automaton_stream(const InvertedIndexReader& inverted) const {
    auto builder = inverted.termdict().search(SharedAutomaton<A>{automaton_});
    if (json_path_) {
      builder = std::move(builder).ge(std::span<const uint8_t>(*json_path_));
      if (auto end = prefix_end(*json_path_))
        builder = std::move(builder).lt(std::span<const uint8_t>(*end));
    }
    return std::move(builder).into_stream();
  }

  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, float boost) const override {
    BitSet bits = BitSet::with_max_value(reader.max_doc());
    auto inverted = reader.inverted_index(field_);
    if (!inverted) return std::unexpected(std::move(inverted.error()));
    auto stream = automaton_stream(**inverted);
    if (auto ok = add_stream_docs(**inverted, stream, std::nullopt, bits); !ok)
      return std::unexpected(std::move(ok.error()));
    return std::unique_ptr<Scorer>(
        std::make_unique<ConstScorer>(std::make_unique<BitSetDocSet>(std::move(bits)), boost));
  }
  // "AutomatonScorer" with value 1.0; InvalidArgument "Document does not
  // exist" for a document it does not match.
  Result<Explanation> explain(const SegmentReader& reader, uint32_t doc) const override {
    auto s = scorer(reader, 1.0f);
    if (!s) return std::unexpected(std::move(s.error()));
    if ((*s)->seek(doc) != doc)
      return std::unexpected(TessivoError::invalid_argument("Document does not exist"));
    return Explanation("AutomatonScorer", 1.0f);
  }

 private:
  Field field_;
  std::shared_ptr<const A> automaton_;
  std::optional<std::vector<uint8_t>> json_path_;
};

class RegexQuery final : public Query {
 public:
  // Compiles the pattern (10 MiB limit); a bad or too large pattern is
  // InvalidArgument "RegexQueryError: <the compiler's text>".
  static Result<RegexQuery> from_pattern(std::string_view pattern, Field field);
  RegexQuery(std::shared_ptr<const fst::Regex> regex, Field field)
      : regex_(std::move(regex)), field_(field) {}

  // Shares the compiled expression.
  std::unique_ptr<Query> box_clone() const override { return std::make_unique<RegexQuery>(*this); }
  std::string debug_string() const override;
  Result<std::unique_ptr<Weight>> weight(const EnableScoring& scoring) const override;
  const std::shared_ptr<const fst::Regex>& regex() const { return regex_; }

 private:
  std::shared_ptr<const fst::Regex> regex_;
  Field field_;
};

class FuzzyTermQuery final : public Query {
 public:
  FuzzyTermQuery(Term term, uint8_t distance, bool transposition_cost_one, bool prefix = false)
      : term_(std::move(term)),
        distance_(distance),
        transposition_cost_one_(transposition_cost_one),
        prefix_(prefix) {}

  std::unique_ptr<Query> box_clone() const override {
    return std::make_unique<FuzzyTermQuery>(*this);
  }
  std::string debug_string() const override;
  // InvalidArgument for a distance above 2 and for a term that is not text
  // (see the messages in the source).
  Result<std::unique_ptr<Weight>> weight(const EnableScoring& scoring) const override;
  Result<std::unique_ptr<AutomatonWeight<LevenshteinDfa>>> specialized_weight() const;

 private:
  Term term_;
  uint8_t distance_;
  bool transposition_cost_one_;
  bool prefix_;
};

class TermSetQuery final : public Query {
 public:
  // Groups the terms by field, each group sorted and without repeats.
  explicit TermSetQuery(std::vector<Term> terms);

  std::unique_ptr<Query> box_clone() const override {
    return std::make_unique<TermSetQuery>(*this);
  }
  std::string debug_string() const override;
  // One automaton weight per field, any of which may match, without
  // scores; SchemaError "Field \"name\" is not indexed." for a field that
  // is not indexed.
  Result<std::unique_ptr<Weight>> weight(const EnableScoring& scoring) const override;
  void query_terms(const TermVisitor& visitor) const override {
    for (const auto& [field, terms] : terms_map_)
      for (const Term& t : terms) visitor(t, false);
  }
  const std::map<uint32_t, std::vector<Term>>& terms_map() const { return terms_map_; }

 private:
  std::map<uint32_t, std::vector<Term>> terms_map_;  // by field id
};

// The FST map of the keys (with output 0), which must ascend strictly; a
// repeated or descending key is IoError.
Result<fst::Fst> build_key_set(const std::vector<std::vector<uint8_t>>& keys);

}  // namespace tessivo
