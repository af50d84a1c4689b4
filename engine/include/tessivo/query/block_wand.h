// Block-max WAND: the pruning loop of a union of term scorers whose score is
// the sum of the terms' BM25 scores. It hands the collector only documents
// whose sum beats the running threshold, passing over single documents and
// whole postings blocks whose bound on that sum cannot beat it.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tessivo/query/query.h"
#include "tessivo/query/term_query.h"

namespace tessivo {

// Visits the union of the scorers in ascending document order; every
// document whose summed score is strictly above the threshold goes to the
// callback, whose answer becomes the threshold. Returns when no remaining
// document can beat it. Answers whether a scorer met damaged index data.
bool block_wand(std::vector<std::unique_ptr<TermScorer>> scorers, float threshold,
                const Weight::PruningCallback& callback);

// How the pruning loop of a union of term scorers runs in one segment:
//   Exhaustive    every document of the union scored (the union that
//                 Weight::for_each walks), where pruning cannot pay: no
//                 term holds a full block, so there are no block bounds to
//                 pass over anything with, and the union's windows read
//                 the few documents sooner than any choice of what to skip.
//   PrunedUnion   the same union's pruning loop
//                 (BufferedUnionScorer::for_each_pruning): window by
//                 window, terms whose bounds cannot lift a document above
//                 the threshold are read only at the others' documents.
//                 Scores are those of exhaustive scoring, bit for bit.
//   BlockMaxWand  for two terms of which one's bound outweighs the other's
//                 (by 1 / kWandDominance): block_wand, once the threshold
//                 has passed the weaker term's bound, visits little more
//                 than the stronger term's documents, nearer each other
//                 than a window. Until then it would visit every document
//                 of the weaker term, each at a higher price than the
//                 union's windows take it: the union's pruning loop reads
//                 the windows up to that point, and block_wand goes on from
//                 there. The threshold gets past the weaker bound only when
//                 more documents than the collector keeps score above it,
//                 every one of them a document of the stronger term: where
//                 that term holds no more documents than are collected, the
//                 union reads the segment to its end. (The sum of two scores
//                 does not depend on their order, so block_wand's scores
//                 too are exhaustive scoring's.)
enum class TermUnionPlan : uint8_t { Exhaustive, PrunedUnion, BlockMaxWand };
inline constexpr float kWandDominance = 0.25f;
// Decides from the scorers' document counts and bounds; exhausted
// scorers take no part.
TermUnionPlan plan_term_union(std::span<const TermScorer* const> scorers);

// How the pruning loops of term unions ran, since the process started
// (all threads): per segment loop, the plan it took and, under
// BlockMaxWand, whether block_wand took over from the union.
struct TermUnionCounts {
  uint64_t exhaustive = 0;
  uint64_t pruned_union = 0;
  uint64_t wand_planned = 0;
  uint64_t wand_took_over = 0;
};
TermUnionCounts term_union_counts();

// The pruning loop of the summed union of term weights over one segment:
// each weight's term scorer (boost 1.0; terms the segment lacks take no
// part) goes to the loop plan_term_union names; each offers the documents
// above the running threshold with the scores exhaustive scoring gives.
// Errors opening a scorer are returned unchanged; damaged postings end it
// with DataCorruption.
Result<void> term_union_for_each_pruning(std::span<const TermWeight* const> weights,
                                         float threshold, const SegmentReader& reader,
                                         const Weight::PruningCallback& callback);

// What block_wand needs of a scorer: doc, advance, seek, score, max_score
// (a bound on every score), block_max_score (a bound on the current
// block), last_doc_in_block and seek_block (moves the skip data forward to
// the block holding a target without decoding; doc() stays stale until the
// next seek).
template <typename S>
concept WandScorer = requires(S& s, uint32_t target) {
  { s.doc() } -> std::convertible_to<uint32_t>;
  { s.advance() } -> std::convertible_to<uint32_t>;
  { s.seek(target) } -> std::convertible_to<uint32_t>;
  { s.score() } -> std::convertible_to<float>;
  { s.max_score() } -> std::convertible_to<float>;
  { s.block_max_score() } -> std::convertible_to<float>;
  { s.last_doc_in_block() } -> std::convertible_to<uint32_t>;
  s.seek_block(target);
};

namespace wand_detail {

template <typename S>
struct Entry {
  S* scorer;
  float max_score;
  uint32_t doc() const { return scorer->doc(); }
};

// Moves the entry at i towards the end while the next one stands on an
// earlier document.
template <typename S>
void restore_order(std::vector<Entry<S>>& list, size_t i) {
  while (i + 1 < list.size() && list[i + 1].doc() < list[i].doc()) {
    std::swap(list[i], list[i + 1]);
    ++i;
  }
}

// A stable sort by current document. Insertion sort: in place, with no
// buffer to allocate (this runs after every scored document), and quick on
// the few entries of a query whose order changed only where the pivot
// group moved.
template <typename S>
void sort_by_doc(std::vector<Entry<S>>& list) {
  for (size_t i = 1; i < list.size(); ++i) {
    const Entry<S> entry = list[i];
    const uint32_t doc = entry.doc();
    size_t j = i;
    for (; j > 0 && list[j - 1].doc() > doc; --j) list[j] = list[j - 1];
    list[j] = entry;
  }
}

}  // namespace wand_detail

// The loop itself over any WandScorer (the scorers stay owned by the caller).
template <WandScorer S>
void block_wand_over(const std::vector<S*>& scorers, float threshold,
                     const Weight::PruningCallback& callback) {
  using wand_detail::Entry;
  std::vector<Entry<S>> list;
  list.reserve(scorers.size());
  for (S* s : scorers)
    if (s->doc() != kTerminated) list.push_back({s, s->max_score()});
  wand_detail::sort_by_doc(list);
  const auto remove_at = [&list](size_t i) {
    list[i] = list.back();
    list.pop_back();
  };
  while (!list.empty()) {
    // The pivot: the first position where the running sum of the maximal
    // scores beats the threshold.
    std::optional<size_t> found;
    float bound = 0.0f;
    for (size_t i = 0; i < list.size() && !found; ++i) {
      bound += list[i].max_score;
      if (bound > threshold) found = i;
    }
    if (!found) return;
    size_t last = *found;
    const uint32_t pivot_doc = list[last].doc();
    if (pivot_doc == kTerminated) return;
    while (last + 1 < list.size() && list[last + 1].doc() == pivot_doc) ++last;
    // Entries 0 ..= last are the pivot group.
    float block_sum = -0.0f;
    for (size_t i = 0; i <= last; ++i) {
      S& s = *list[i].scorer;
      if (s.last_doc_in_block() < pivot_doc) s.seek_block(pivot_doc);
      block_sum += s.block_max_score();
    }
    if (!(block_sum > threshold)) {
      // Nothing in these blocks can win: move the strongest scorer of the
      // group to where a block of the group, or a later scorer, begins.
      uint32_t block_end = kTerminated;
      for (size_t i = 0; i <= last; ++i)
        block_end = std::min(block_end, static_cast<uint32_t>(list[i].scorer->last_doc_in_block()));
      uint32_t next = block_end == kTerminated ? kTerminated : block_end + 1;
      for (size_t i = last + 1; i < list.size(); ++i) next = std::min(next, list[i].doc());
      size_t mover = 0;
      for (size_t i = 1; i <= last; ++i)
        if (list[i].max_score >= list[mover].max_score) mover = i;
      if (list[mover].doc() < next) list[mover].scorer->seek(next);
      wand_detail::restore_order(list, mover);
      continue;
    }
    bool aligned = true;
    for (size_t i = *found; i-- > 0;) {
      S& s = *list[i].scorer;
      if (s.seek(pivot_doc) == pivot_doc) continue;
      if (s.doc() == kTerminated) remove_at(i);
      if (i < list.size()) wand_detail::restore_order(list, i);
      aligned = false;
      break;
    }
    if (!aligned) continue;
    float score = -0.0f;
    for (size_t i = 0; i <= last; ++i) score += list[i].scorer->score();
    if (score > threshold) threshold = callback(pivot_doc, score);
    for (size_t i = 0; i <= last; ++i) list[i].scorer->advance();
    for (size_t i = 0; i < list.size();) {
      if (list[i].doc() == kTerminated)
        remove_at(i);
      else
        ++i;
    }
    if (list.size() >= 2) wand_detail::sort_by_doc(list);
  }
}

}  // namespace tessivo
