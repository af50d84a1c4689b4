/*
 * Turns a list of Must, Should and MustNot clauses into a single scorer for a segment.
 * BooleanQuery owns the clauses and builds a BooleanWeight from their weights; the weight asks
 * each clause for a scorer, sorts the scorers by role and joins them by intersection, union and
 * exclusion. Scorers stand on a current document and move only forward, so the composite ones here
 * keep their members in step and settle on a valid document before anyone reads it. Errors from
 * building a clause's weight or scorer stop the work and are returned.
 */
#include "tessivo/query/boolean_query.h"

#include <algorithm>
#include <optional>

#include "query/scorer_loops.h"
#include "tessivo/query/buffered_union.h"
#include "tessivo/query/intersection.h"
#include "tessivo/query/term_query.h"
#include "tessivo/reader/segment_reader.h"

namespace tessivo {
namespace {

// The scorers over every document and over none taken out of a group (only
// these exact kinds: a wrapped one, boosted say, stays), and their numbers.
struct Plain {
  size_t all = 0;
  size_t none = 0;
};
// The predicate both counts and removes: each comma expression bumps a counter in taken and then
// yields true. The counter is captured by reference, so copies of the predicate made by the
// algorithm still add to the same totals.
Plain take_plain(std::vector<std::unique_ptr<Scorer>>& group) {
  Plain taken;
  std::erase_if(group, [&taken](const std::unique_ptr<Scorer>& s) {
    if (dynamic_cast<const AllScorer*>(s.get()) != nullptr) return ++taken.all, true;
    if (dynamic_cast<const EmptyScorer*>(s.get()) != nullptr) return ++taken.none, true;
    return false;
  });
  return taken;
}

std::vector<BooleanQuery::Clause> clone_clauses(const std::vector<BooleanQuery::Clause>& clauses) {
  std::vector<BooleanQuery::Clause> out;
  out.reserve(clauses.size());
  for (const auto& [occur, q] : clauses) out.emplace_back(occur, q->box_clone());
  return out;
}

// Should clauses alone need one match, giving 1. Beside a Must clause they are optional, giving 0,
// and so does a list without Should clauses.
uint32_t default_minimum(const std::vector<BooleanQuery::Clause>& clauses) {
  bool should = false, must = false;
  for (const auto& [occur, q] : clauses) {
    should |= occur == Occur::Should;
    must |= occur == Occur::Must;
  }
  return should && !must ? 1 : 0;
}

std::string_view occur_name(Occur o) {
  switch (o) {
    case Occur::Should:
      return "Should";
    case Occur::Must:
      return "Must";
    case Occur::MustNot:
      return "MustNot";
  }
  return "";
}

// The scorers as term scorers, when every one of them is one; else none.
std::optional<std::vector<std::unique_ptr<TermScorer>>> as_term_scorers(
    std::vector<std::unique_ptr<Scorer>>& scorers) {
  // All scorers are checked before any is released: on nullopt the caller goes on to use the
  // untouched vector.
  for (const auto& s : scorers)
    if (dynamic_cast<const TermScorer*>(s.get()) == nullptr) return std::nullopt;
  std::vector<std::unique_ptr<TermScorer>> terms;
  terms.reserve(scorers.size());
  // The loop above has proved the type, so the static cast is enough. The source vector is left
  // holding null pointers.
  for (auto& s : scorers) terms.emplace_back(static_cast<TermScorer*>(s.release()));
  return terms;
}

// At least `minimum` of the scorers (one at least).
std::unique_ptr<Scorer> union_of_scorers(std::vector<std::unique_ptr<Scorer>> scorers,
                                         uint32_t minimum, bool scoring, uint32_t num_docs) {
  // A lone scorer already is its own union, so no wrapper is built around it.
  if (scorers.size() == 1 && minimum <= 1) return std::move(scorers[0]);
  if (minimum >= 2)
    return std::make_unique<DisjunctionScorer>(std::move(scorers), minimum, scoring);
  // Term scorers are held as themselves and pour their blocks into the
  // union's windows; the union and its scores are the same.
  if (auto terms = as_term_scorers(scorers)) {
    // The combiner is a template argument, so scoring and non-scoring unions are different types
    // and each needs its own branch.
    if (scoring)
      return std::make_unique<BufferedUnionScorer<SumCombiner, TermScorer>>(
          std::move(*terms), SumCombiner{}, num_docs);
    return std::make_unique<BufferedUnionScorer<DoNothingCombiner, TermScorer>>(
        std::move(*terms), DoNothingCombiner{}, num_docs);
  }
  if (scoring)
    return std::make_unique<BufferedUnionScorer<SumCombiner>>(std::move(scorers), SumCombiner{},
                                                              num_docs);
  return std::make_unique<BufferedUnionScorer<DoNothingCombiner>>(std::move(scorers),
                                                                  DoNothingCombiner{}, num_docs);
}

}  // namespace

// A minimum of 0 is raised to 1, since settle looks only at documents some member holds. Settling
// here makes the first document readable without a call to advance.
DisjunctionScorer::DisjunctionScorer(std::vector<std::unique_ptr<Scorer>> members, uint32_t minimum,
                                     bool scoring)
    : members_(std::move(members)), minimum_(std::max<uint32_t>(minimum, 1)), scoring_(scoring) {
  settle();
}

// Finds the next document held by enough members, starting from where they stand. With members at
// 3, 3 and 7 and a minimum of 2, it stops at 3. With a minimum of 3, the two at 3 advance and the
// search repeats from the new smallest document.
uint32_t DisjunctionScorer::settle() {
  for (;;) {
    uint32_t d = kTerminated;
    for (const auto& m : members_) d = std::min(d, m->doc());
    // Ended members stand at kTerminated and never lower the smallest document, so reaching this
    // value means that all have ended, or that there are none.
    if (d == kTerminated) return doc_ = kTerminated;
    uint32_t holders = 0;
    for (const auto& m : members_) holders += m->doc() == d;
    if (holders >= minimum_) {
      score_ = 0.0f;
      // The sum is taken now, while the matching members still stand on d.
      if (scoring_)
        for (const auto& m : members_)
          if (m->doc() == d) score_ += m->score();
      return doc_ = d;
    }
    // Only the members on d move; the others are already past it. This is also what makes the loop
    // progress.
    for (const auto& m : members_)
      if (m->doc() == d) m->advance();
  }
}

// Members not on doc_ are already beyond it and keep their place. Once ended, further calls change
// nothing.
uint32_t DisjunctionScorer::advance() {
  if (doc_ == kTerminated) return doc_;
  for (const auto& m : members_)
    if (m->doc() == doc_) m->advance();
  return settle();
}

// The largest member's hint stands for the whole: hints of 10 and 40 give 40, though a union of
// the two could hold up to 50 documents. It is an estimate, not a bound.
uint32_t DisjunctionScorer::size_hint() const {
  uint32_t best = 0;
  for (const auto& m : members_) best = std::max(best, m->size_hint());
  return best;
}

// The costs add up because every member is walked, not just the largest.
uint64_t DisjunctionScorer::cost() const {
  uint64_t total = 0;
  for (const auto& m : members_) total += m->cost();
  return total;
}

bool DisjunctionScorer::damaged() const {
  return std::any_of(members_.begin(), members_.end(), [](const auto& m) { return m->damaged(); });
}

// The underlying scorer may start on an excluded document, so the constructor moves it to the
// first permitted one.
ExcludeScorer::ExcludeScorer(std::unique_ptr<Scorer> underlying,
                             std::vector<std::unique_ptr<Scorer>> excluded)
    : underlying_(std::move(underlying)), excluded_(std::move(excluded)) {
  skip_excluded();
}

// Stops at the first scorer that holds the document. Those after it are not moved and may lag
// behind until a later document is asked for, which works because documents are asked for in
// ascending order.
bool ExcludeScorer::is_excluded(uint32_t doc) {
  for (const auto& x : excluded_)
    if (x->seek_danger(doc).found) return true;
  return false;
}

uint32_t ExcludeScorer::skip_excluded() {
  // The end is tested first, so the excluded scorers are never asked about kTerminated.
  uint32_t d = underlying_->doc();
  while (d != kTerminated && is_excluded(d)) d = underlying_->advance();
  return d;
}

uint32_t ExcludeScorer::advance() {
  underlying_->advance();
  return skip_excluded();
}

// The result can lie past the target even when the underlying scorer holds it: if 10 is sought but
// excluded and 12 comes next, 12 is returned.
uint32_t ExcludeScorer::seek(uint32_t target) {
  underlying_->seek(target);
  return skip_excluded();
}

// The excluded scorers count too, since they decide which documents are let through.
bool ExcludeScorer::damaged() const {
  return underlying_->damaged() || std::any_of(excluded_.begin(), excluded_.end(),
                                               [](const auto& x) { return x->damaged(); });
}

// The optional scorer is moved only when a score is wanted, catching up in one seek. With the
// required one at 10 and the optional one at 4, a seek that lands on 12 adds nothing now, and the
// scorer waits there for document 12. Asking again on the same document gives the same sum.
float RequiredOptionalScorer::score() {
  const uint32_t d = required_->doc();
  float s = required_->score();
  if (optional_->doc() < d) optional_->seek(d);
  if (optional_->doc() == d) s += optional_->score();
  return s;
}

Result<std::unique_ptr<Scorer>> BooleanWeight::scorer(const SegmentReader& reader,
                                                      float boost) const {
  // One clause is its own scorer: the minimum of Should clauses does not
  // apply to it.
  if (clauses_.size() == 1) {
    // An exclusion alone has nothing to exclude from, so it matches no document.
    if (clauses_[0].first == Occur::MustNot)
      return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
    return clauses_[0].second->scorer(reader, boost);
  }
  return combined_scorer(reader, boost);
}

// Builds every clause's scorer, takes out the trivial ones and lowers the minimum accordingly. It
// then forms the positive part from what is left, and applies the exclusions last.
Result<std::unique_ptr<Scorer>> BooleanWeight::combined_scorer(const SegmentReader& reader,
                                                               float boost) const {
  const auto nothing = [] { return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>()); };
  std::vector<std::unique_ptr<Scorer>> musts, shoulds, must_nots;
  for (const auto& [occur, weight] : clauses_) {
    auto s = weight->scorer(reader, boost);
    if (!s) return std::unexpected(std::move(s.error()));
    (occur == Occur::Must     ? musts
     : occur == Occur::Should ? shoulds
                              : must_nots)
        .push_back(std::move(*s));
  }
  // Clauses over every document or none decide nothing by themselves
  // beside others: they leave their groups, and only their counts remain.
  const Plain must_plain = take_plain(musts);
  // A required clause that matches nothing empties the whole result.
  if (must_plain.none > 0) return nothing();
  // Should clauses over no document are dropped here without being counted, as they can never help
  // reach the minimum.
  const size_t should_all = take_plain(shoulds).all;
  // Excluding every document leaves nothing. MustNot clauses over no document simply disappear.
  if (take_plain(must_nots).all > 0) return nothing();
  // Every Should clause over all documents counts as matched.
  const size_t minimum =
      minimum_should_match_ > should_all ? minimum_should_match_ - should_all : 0;
  // More matches are needed than scorers are left, for instance 2 with a single one remaining.
  if (minimum > shoulds.size()) return nothing();
  const uint32_t num_docs = reader.num_docs();
  // The Must part: the intersection of the Must scorers, every document
  // where only all-documents clauses required something, else none.
  const auto must_part = [&](bool required_all) -> std::unique_ptr<Scorer> {
    // This moves the Must scorers out, so must_part may be called only once on any path, and after
    // anything that still adds to musts.
    if (!musts.empty()) return intersect_scorers(std::move(musts), num_docs);
    if (required_all) return std::make_unique<AllScorer>(reader.max_doc());
    return nullptr;
  };
  std::unique_ptr<Scorer> positive;
  // For example, 2 of 2 Should clauses become plain members of the intersection instead of going
  // through the counting disjunction.
  if (minimum >= 2 && minimum == shoulds.size()) {
    // Every Should clause left is required.
    for (auto& s : shoulds) musts.push_back(std::move(s));
    shoulds.clear();
  }
  if (shoulds.empty()) {
    // An all-documents Should clause can supply the base set here when no Must scorer exists.
    // Without either, as with only MustNot clauses, the result is empty.
    positive = must_part(must_plain.all + should_all > 0);
    if (!positive) return nothing();
  } else if (minimum == 0) {
    // Optional Should clauses: they score the Must part's documents.
    std::unique_ptr<Scorer> must = must_part(must_plain.all > 0);
    // Nothing is required, so although the minimum is 0 a document must still match one of the
    // Should clauses.
    if (!must) {
      positive = union_of_scorers(std::move(shoulds), 1, scoring_, num_docs);
      if (should_all > 0) {
        // Every document, with the union's scores where it matches.
        std::vector<std::unique_ptr<Scorer>> both;
        // Without scoring the union is discarded: the scorer over all documents already covers it,
        // and being alone it is returned as it is.
        if (scoring_) both.push_back(std::move(positive));
        both.push_back(std::make_unique<AllScorer>(reader.max_doc()));
        positive = union_of_scorers(std::move(both), 1, scoring_, num_docs);
      }
    } else if (scoring_) {
      // The Should clauses can add to a score but cannot add or remove documents.
      positive = std::make_unique<RequiredOptionalScorer>(
          std::move(must), union_of_scorers(std::move(shoulds), 1, true, num_docs));
    } else {
      // With no scores to compute, optional clauses have no effect, and their scorers are dropped.
      positive = std::move(must);
    }
  } else {
    // At least one Should match is required here, so the union restricts the Must part instead of
    // only scoring it.
    positive = union_of_scorers(std::move(shoulds), minimum, scoring_, num_docs);
    if (std::unique_ptr<Scorer> must = must_part(must_plain.all > 0)) {
      std::vector<std::unique_ptr<Scorer>> both;
      both.push_back(std::move(must));
      both.push_back(std::move(positive));
      positive = intersect_scorers(std::move(both), num_docs);
    }
  }
  // Exclusion wraps the finished positive part, so it holds whichever branch built it, and is left
  // out when no MustNot scorer remains.
  if (!must_nots.empty())
    positive = std::make_unique<ExcludeScorer>(std::move(positive), std::move(must_nots));
  return positive;
}

Result<uint32_t> BooleanWeight::count(const SegmentReader& reader) const {
  if (const Weight* only = lone_must()) return only->count(reader);
  return Weight::count(reader);
}

Result<void> BooleanWeight::for_each(const SegmentReader& reader,
                                     const ScoredCallback& callback) const {
  if (const Weight* only = lone_must()) return only->for_each(reader, callback);
  auto s = combined_scorer(reader, 1.0f);
  if (!s) return std::unexpected(std::move(s.error()));
  return for_each_scored(**s, reader, callback);
}

Result<void> BooleanWeight::for_each_no_score(const SegmentReader& reader,
                                              const BlockCallback& callback) const {
  if (const Weight* only = lone_must()) return only->for_each_no_score(reader, callback);
  auto s = combined_scorer(reader, 1.0f);
  if (!s) return std::unexpected(std::move(s.error()));
  return for_each_block(**s, reader, callback);
}

Result<void> BooleanWeight::for_each_pruning_combined(float threshold, const SegmentReader& reader,
                                                      const PruningCallback& callback) const {
  auto s = combined_scorer(reader, 1.0f);
  if (!s) return std::unexpected(std::move(s.error()));
  return for_each_above(**s, threshold, reader, callback);
}

Result<Explanation> BooleanWeight::explain(const SegmentReader& reader, uint32_t doc) const {
  auto s = scorer(reader, 1.0f);
  if (!s) return std::unexpected(std::move(s.error()));
  // The scorer is newly built, so it can seek to any document; landing elsewhere means that doc is
  // not a match.
  if ((*s)->seek(doc) != doc) return std::unexpected(does_not_match(doc));
  if (!scoring_) return Explanation("BooleanQuery with no scoring", 1.0f);
  Explanation e("BooleanClause. sum of ...", (*s)->score());
  for (const auto& [occur, weight] : clauses_) {
    if (occur == Occur::MustNot) continue;
    auto child = weight->explain(reader, doc);
    // A clause that gives no explanation, such as a nested boolean query not matching this
    // document, adds no detail and does not fail the whole.
    if (child) e.add_detail(std::move(*child));
  }
  return e;
}

// The default is computed from the member clauses_, as the parameter has been moved from. This
// needs clauses_ to be declared before minimum_should_match_ in the class.
BooleanQuery::BooleanQuery(std::vector<Clause> clauses)
    : clauses_(std::move(clauses)), minimum_should_match_(default_minimum(clauses_)) {}

// The given minimum is kept unchecked. If it exceeds the number of Should clauses, combined_scorer
// yields an empty scorer.
BooleanQuery::BooleanQuery(std::vector<Clause> clauses, uint32_t minimum_should_match)
    : clauses_(std::move(clauses)), minimum_should_match_(minimum_should_match) {}

// Clauses own their queries through unique pointers, so a copy has to clone each query.
BooleanQuery::BooleanQuery(const BooleanQuery& other)
    : clauses_(clone_clauses(other.clauses_)), minimum_should_match_(other.minimum_should_match_) {}

// The clones are complete before the old clauses are replaced, so an exception while cloning
// leaves this query as it was.
BooleanQuery& BooleanQuery::operator=(const BooleanQuery& other) {
  if (this != &other) {
    clauses_ = clone_clauses(other.clauses_);
    minimum_should_match_ = other.minimum_should_match_;
  }
  return *this;
}

BooleanQuery BooleanQuery::intersection(std::vector<std::unique_ptr<Query>> queries) {
  std::vector<Clause> clauses;
  for (auto& q : queries) clauses.emplace_back(Occur::Must, std::move(q));
  return BooleanQuery(std::move(clauses));
}

// Any queries at all give a minimum of 1 through the default; an empty list gives 0 and a query
// that matches nothing.
BooleanQuery BooleanQuery::union_of(std::vector<std::unique_ptr<Query>> queries) {
  std::vector<Clause> clauses;
  for (auto& q : queries) clauses.emplace_back(Occur::Should, std::move(q));
  return BooleanQuery(std::move(clauses));
}

std::string BooleanQuery::debug_string() const {
  std::string out = "BooleanQuery { subqueries: [";
  for (size_t i = 0; i < clauses_.size(); ++i) {
    if (i) out += ", ";
    out += "(" + std::string(occur_name(clauses_[i].first)) + ", " +
           clauses_[i].second->debug_string() + ")";
  }
  return out + "], minimum_number_should_match: " + std::to_string(minimum_should_match_) + " }";
}

Result<std::unique_ptr<Weight>> BooleanQuery::weight(const EnableScoring& scoring) const {
  std::vector<std::pair<Occur, std::unique_ptr<Weight>>> weights;
  weights.reserve(clauses_.size());
  for (const auto& [occur, q] : clauses_) {
    // A MustNot clause only decides membership, so its weight is built with scoring disabled. The
    // searcher is passed on when there is one, otherwise the schema alone has to do.
    auto w = occur == Occur::MustNot && scoring.is_scoring_enabled()
                 ? q->weight(scoring.searcher()
                                 ? EnableScoring::disabled_from_searcher(*scoring.searcher())
                                 : EnableScoring::disabled_from_schema(scoring.schema()))
                 : q->weight(scoring);
    if (!w) return std::unexpected(std::move(w.error()));
    weights.emplace_back(occur, std::move(*w));
  }
  return std::make_unique<BooleanWeight>(std::move(weights), minimum_should_match_,
                                         scoring.is_scoring_enabled());
}

// Terms of MustNot clauses are visited too, so a visitor cannot take a reported term as one that
// matching documents contain.
void BooleanQuery::query_terms(const TermVisitor& visitor) const {
  for (const auto& [occur, q] : clauses_) q->query_terms(visitor);
}

}  // namespace tessivo
