// The conjunction of two or more document sets: exactly the documents every
// member holds, ascending, scored as the sum of the members' scores. The
// cheapest member leads and the others only confirm its candidates.
// Members are owned scorers (boolean clauses) or postings cursors (the
// terms of a phrase, see phrase_query.h).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <type_traits>
#include <vector>

#include "base/internal_fault.h"
#include "tessivo/query/doc_set.h"

namespace tessivo {

inline DocSet& member_set(const std::unique_ptr<Scorer>& m) { return *m; }

// The intersection's size estimate: the first hint, times each further
// hint's share of num_docs weighted 1.2, 1.1, then 1.0, and never above the
// smallest hint. 0 when num_docs is 0.
uint32_t estimate_intersection_size(std::span<const uint32_t> hints, uint32_t num_docs);

template <typename M>
class Intersection final : public Scorer {
 public:
  // Requires at least two members; they are ordered by cost (stable) and
  // aligned on their first common document.
  Intersection(std::vector<M> members, uint32_t num_docs)
      : members_(std::move(members)), num_docs_(num_docs) {
    PW_ASSERT_MSG(members_.size() >= 2, "assertion failed: num_docsets >= 2");
    // Members already in order are left where they are: a stable sort takes
    // a buffer and moves each member through it.
    const auto by_cost = [](const M& a, const M& b) { return set(a).cost() < set(b).cost(); };
    if (!std::is_sorted(members_.begin(), members_.end(), by_cost))
      std::stable_sort(members_.begin(), members_.end(), by_cost);
    align(0);
  }

  uint32_t advance() override {
    uint32_t candidate = set(members_[0]).doc();
    if (candidate >= kTerminated - 1) return terminate();
    ++candidate;
    for (;;) {
      candidate = set(members_[0]).seek(candidate);
      if (candidate == kTerminated) return terminate();
      bool all = true;
      for (size_t i = 1; i < members_.size(); ++i) {
        const SeekDanger r = confirm(members_[i], candidate);
        if (!r.found) {
          if (r.lower_bound >= kTerminated) return terminate();
          candidate = r.lower_bound;
          all = false;
          break;
        }
      }
      if (all) return candidate;
    }
  }
  uint32_t seek(uint32_t target) override {
    set(members_[0]).seek(target);
    return align(set(members_[0]).doc());
  }
  SeekDanger seek_danger(uint32_t target) override {
    if (target >= kTerminated) return {false, target};
    for (M& m : members_) {
      const SeekDanger r = confirm(m, target);
      if (!r.found) return r;
    }
    return {true, target};
  }
  uint32_t doc() const override { return set(members_[0]).doc(); }
  uint32_t size_hint() const override {
    std::array<uint32_t, 8> hints;
    if (members_.size() > hints.size()) {
      std::vector<uint32_t> many;
      for (const M& m : members_) many.push_back(set(m).size_hint());
      return estimate_intersection_size(many, num_docs_);
    }
    for (size_t i = 0; i < members_.size(); ++i) hints[i] = set(members_[i]).size_hint();
    return estimate_intersection_size(std::span(hints.data(), members_.size()), num_docs_);
  }
  uint64_t cost() const override { return set(members_[0]).cost(); }
  bool damaged() const override {
    return std::any_of(members_.begin(), members_.end(),
                       [](const M& m) { return set(m).damaged(); });
  }
  // (left + right) + the others' scores summed in order.
  float score() override {
    if constexpr (std::is_same_v<M, std::unique_ptr<Scorer>>) {
      float others = 0.0f;
      for (size_t i = 2; i < members_.size(); ++i) others += members_[i]->score();
      return (members_[0]->score() + members_[1]->score()) + others;
    } else {
      return 1.0f;
    }
  }

  std::vector<M>& members() { return members_; }
  size_t num_members() const { return members_.size(); }

 private:
  // The member as its own type where it has one (postings cursors), so
  // that its calls need not be virtual.
  static decltype(auto) set(const M& m) { return member_set(m); }

  // Owned scorers answer through seek_danger; cursors seek and compare.
  static SeekDanger confirm(M& m, uint32_t target) {
    if constexpr (std::is_same_v<M, std::unique_ptr<Scorer>>) {
      return m->seek_danger(target);
    } else {
      const uint32_t d = set(m).seek(target);
      return {d == target, d};
    }
  }
  // Seeks every member to the largest current document until all agree.
  uint32_t align(uint32_t candidate) {
    for (const M& m : members_) candidate = std::max(candidate, set(m).doc());
    for (size_t i = 0; i < members_.size();) {
      const uint32_t d = set(members_[i]).seek(candidate);
      if (d > candidate) {
        candidate = d;
        if (candidate == kTerminated) return terminate();
        i = 0;
      } else {
        ++i;
      }
    }
    return candidate;
  }
  uint32_t terminate() {
    set(members_[0]).seek(kTerminated);
    return kTerminated;
  }

  std::vector<M> members_;  // ascending cost: the first leads, the second follows
  uint32_t num_docs_;
};

// The conjunction of boolean clauses: none gives the empty scorer, one is
// returned as it is, no common document gives the empty scorer (unless a
// member met damaged data, which the result must still report).
std::unique_ptr<Scorer> intersect_scorers(std::vector<std::unique_ptr<Scorer>> scorers,
                                          uint32_t num_docs);

}  // namespace tessivo
