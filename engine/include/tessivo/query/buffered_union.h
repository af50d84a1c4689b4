// The union of child scorers, read in windows of 4096 document ids: every
// child is moved once through the window, which marks the documents found
// in 64 words of bits and gathers their scores in 4096 combiner slots; the
// window's documents are then handed out by scanning the bits. No heap of
// children is kept. Children are any scorers (through the interface), or
// one concrete kind: term scorers pour their decoded blocks into the window
// in place (PoursBlocks), with no call per document.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <memory>
#include <vector>

#include "tessivo/query/doc_set.h"

namespace tessivo {

inline constexpr uint32_t kWindowDocs = 4096;
inline constexpr size_t kWindowWords = 64;

// A child that hands its documents below a bound, with their scores, to a
// visitor (TermScorer::visit_below), and then stands on the first one at or
// past the bound.
template <typename C>
concept PoursBlocks = requires(C& c, uint32_t end) {
  c.template visit_below<true>(end, [](uint32_t, float) {});
};

template <typename Combiner, typename Child = Scorer>
class BufferedUnionScorer final : public Scorer {
 public:
  // Children already at the end are dropped. `num_docs` is the segment's
  // live-document count, for size_hint only.
  BufferedUnionScorer(std::vector<std::unique_ptr<Child>> children, Combiner prototype,
                      uint32_t num_docs)
      : BufferedUnionScorer(std::move(children), std::move(prototype), num_docs, false) {
    if (refill())
      advance();
    else
      doc_ = kTerminated;
  }
  // The union for for_each_pruning alone, which then reads its first
  // window too: no window is read yet, and the union has no current
  // document.
  static BufferedUnionScorer for_pruning(std::vector<std::unique_ptr<Child>> children,
                                         Combiner prototype, uint32_t num_docs) {
    BufferedUnionScorer u(std::move(children), std::move(prototype), num_docs, false);
    u.doc_ = kTerminated;
    u.unread_ = true;
    return u;
  }

  uint32_t advance() override {
    for (;;) {
      while (cursor_ < kWindowWords) {
        uint64_t& word = words_[cursor_];
        if (word != 0) {
          const uint32_t bit = static_cast<uint32_t>(std::countr_zero(word));
          word &= word - 1;
          const uint32_t slot = static_cast<uint32_t>(cursor_) * 64 + bit;
          doc_ = window_start_ + slot;
          score_ = slots_[slot].score();
          slots_[slot].clear();
          return doc_;
        }
        ++cursor_;
      }
      if (!refill()) return doc_ = kTerminated;
    }
  }

  uint32_t seek(uint32_t target) override {
    if (doc_ >= target) return doc_;
    const uint32_t gap = target - window_start_;
    if (gap < kWindowDocs) {
      const size_t word = gap / 64;
      for (size_t w = cursor_; w < word; ++w) {
        words_[w] = 0;
        for (size_t s = w * 64; s < w * 64 + 64; ++s) slots_[s].clear();
      }
      cursor_ = std::max(cursor_, word);
      while (doc_ < target) advance();
      return doc_;
    }
    words_.fill(0);
    for (auto& s : slots_) s.clear();
    cursor_ = kWindowWords;
    for (size_t i = 0; i < children_.size();) {
      if (children_[i]->doc() < target) children_[i]->seek(target);
      if (children_[i]->doc() == kTerminated) {
        remove_child(i);
      } else {
        ++i;
      }
    }
    if (!refill()) return doc_ = kTerminated;
    return advance();
  }

  SeekDanger seek_danger(uint32_t target) override {
    if (target > kTerminated - 1) return {false, target};
    if (doc_ >= target) return {doc_ == target, doc_};
    const uint32_t d = seek(target);
    return {d == target, d};
  }

  size_t fill_buffer(DocBuffer& buffer) override {
    if (doc_ == kTerminated) return 0;
    buffer[0] = doc_;
    size_t n = 1;
    for (;;) {
      while (cursor_ < kWindowWords) {
        uint64_t& word = words_[cursor_];
        while (word != 0) {
          const uint32_t bit = static_cast<uint32_t>(std::countr_zero(word));
          word &= word - 1;
          const uint32_t d = window_start_ + static_cast<uint32_t>(cursor_) * 64 + bit;
          if (n == kBufferLen) {
            doc_ = d;
            return n;
          }
          buffer[n++] = d;
        }
        ++cursor_;
      }
      if (!refill()) {
        doc_ = kTerminated;
        return n;
      }
    }
  }

  uint32_t count_including_deleted() override {
    if (doc_ == kTerminated) return 0;
    uint32_t n = 1;
    for (size_t w = cursor_; w < kWindowWords; ++w) n += std::popcount(words_[w]);
    words_.fill(0);
    while (refill()) {
      for (uint64_t w : words_) n += std::popcount(w);
      words_.fill(0);
    }
    cursor_ = kWindowWords;
    doc_ = kTerminated;
    return n;
  }

  uint32_t doc() const override { return doc_; }
  // (1 - product of (1 - 0.8 x hint / N)) x N, rounded, at most N.
  uint32_t size_hint() const override {
    if (num_docs_ == 0) return 0;
    const double n = num_docs_;
    double p = 1.0;
    for (const auto& c : children_) p *= 1.0 - 0.8 * c->size_hint() / n;
    const double estimate = std::min(std::round((1.0 - p) * n), n);
    return std::isnan(estimate) ? 0 : static_cast<uint32_t>(estimate);
  }
  uint64_t cost() const override {
    uint64_t total = 0;
    for (const auto& c : children_) total += c->cost();
    return total;
  }
  bool damaged() const override { return damaged_; }
  float score() override { return score_; }
  // The first document id of the current window.
  uint32_t window_start() const { return window_start_; }

  // The pruning loop over the union, from its current document on: every
  // document whose score is strictly above the threshold goes to
  // callback(doc, score), whose answer becomes the threshold. Windows are
  // those that advance walks, and in each the children are taken in the
  // same order, so every document offered has the score advance gives it.
  // A window where some children cannot lift a document above the
  // threshold on their own (their bounds over the window add up to no more
  // than it) takes from those only what the other children's documents
  // need; a window where none can is passed over on the children's skip
  // data. The bound of a child over a window is its block's when the block
  // covers the window, else its bound over all its documents.
  template <typename Callback>
  void for_each_pruning(float threshold,
                        Callback&& callback) requires PoursBlocks<Child> && Combiner::kUsesScores {
    for_each_pruning_until(threshold, callback, [](float) { return false; });
  }
  // The same loop, asking enough(threshold) before each window: once it
  // answers true (and children are left) the loop stops and answers true,
  // the windows read used up, the remaining children standing on their
  // first documents past them and `threshold` as the callback left it,
  // for another loop to go on from there (take_children).
  template <typename Callback, typename Enough>
  bool for_each_pruning_until(float& threshold, Callback&& callback, Enough&& enough) requires
      PoursBlocks<Child> && Combiner::kUsesScores {
    if (unread_) {
      unread_ = false;
    } else {
      if (doc_ == kTerminated) return false;
      if (score_ > threshold) threshold = callback(doc_, score_);
      drain(threshold, callback);
    }
    doc_ = kTerminated;
    for (;;) {
      if (!children_.empty() && enough(threshold)) return true;
      if (!pruned_refill(threshold)) return false;
      drain(threshold, callback);
      doc_ = kTerminated;
    }
  }
  // The children that still hold documents; the union is left without any.
  std::vector<std::unique_ptr<Child>> take_children() {
    std::vector<std::unique_ptr<Child>> out = std::move(children_);
    children_.clear();
    return out;
  }

 private:
  BufferedUnionScorer(std::vector<std::unique_ptr<Child>> children, Combiner prototype,
                      uint32_t num_docs, bool)
      : num_docs_(num_docs), slots_(kWindowDocs, prototype) {
    for (auto& c : children)
      if (c->doc() != kTerminated) children_.push_back(std::move(c));
  }

  // Fills the next window from the smallest child document; false without
  // children.
  bool refill() {
    if (children_.empty()) return false;
    uint32_t start = kTerminated;
    for (const auto& c : children_) start = std::min(start, c->doc());
    window_start_ = start;
    cursor_ = 0;
    doc_ = start;
    const uint32_t end = start + kWindowDocs;
    for (size_t i = 0; i < children_.size();) {
      Child& c = *children_[i];
      uint32_t d = c.doc();
      if constexpr (PoursBlocks<Child>) {
        c.template visit_below<Combiner::kUsesScores>(end, [&](uint32_t doc, float score) {
          const uint32_t slot = doc - start;
          words_[slot / 64] |= uint64_t{1} << (slot % 64);
          slots_[slot].add(score);
        });
        d = c.doc();
      } else {
        while (d < end) {
          const uint32_t slot = d - start;
          words_[slot / 64] |= uint64_t{1} << (slot % 64);
          slots_[slot].update(c);
          d = c.advance();
        }
      }
      if (d == kTerminated)
        remove_child(i);
      else
        ++i;
    }
    return true;
  }
  void remove_child(size_t i) {
    damaged_ |= children_[i]->damaged();
    children_[i] = std::move(children_.back());
    children_.pop_back();
  }

  // Hands the window's remaining documents above the threshold to the
  // callback and leaves the window used up.
  template <typename Callback>
  void drain(float& threshold, Callback& callback) {
    for (; cursor_ < kWindowWords; ++cursor_) {
      uint64_t word = words_[cursor_];
      words_[cursor_] = 0;
      while (word != 0) {
        const uint32_t slot =
            static_cast<uint32_t>(cursor_) * 64 + static_cast<uint32_t>(std::countr_zero(word));
        word &= word - 1;
        const float score = slots_[slot].score();
        slots_[slot].clear();
        if (score > threshold) threshold = callback(window_start_ + slot, score);
      }
    }
  }

  // As refill, for the pruning loop: children whose bounds over the window
  // add up to no more than the threshold give scores only to the documents
  // of the others (which alone are marked), and a window that no child can
  // lift above it is only stepped over. Every marked document gets its
  // children's scores in the order refill adds them.
  bool pruned_refill(float threshold) requires PoursBlocks<Child> {
    if (children_.empty()) return false;
    uint32_t start = kTerminated;
    for (const auto& c : children_) start = std::min(start, c->doc());
    const uint32_t end = start + kWindowDocs;
    const size_t n = children_.size();
    if (n > kMaxPrunedChildren) return refill();
    // The children by bound, weakest first; those whose bounds add up to
    // no more than the threshold (with a margin for the rounding of sums
    // taken in another order) are optional.
    std::array<std::pair<float, uint32_t>, kMaxPrunedChildren> by_bound;
    for (size_t i = 0; i < n; ++i) {
      const Child& c = *children_[i];
      by_bound[i] = {c.last_doc_in_block() >= end - 1 ? c.block_max_score() : c.max_score(),
                     static_cast<uint32_t>(i)};
    }
    std::sort(by_bound.begin(), by_bound.begin() + static_cast<ptrdiff_t>(n));
    std::array<bool, kMaxPrunedChildren> optional{};
    float sum = 0.0f;
    size_t optionals = 0;
    for (; optionals < n; ++optionals) {
      sum += by_bound[optionals].first;
      if (!(sum * kBoundMargin <= threshold)) break;
      optional[by_bound[optionals].second] = true;
    }
    if (optionals == 0) return refill();
    // Reading optional children only at the others' documents pays when
    // they hold many more documents in the window than the others (when
    // every child is optional, the window is only stepped over).
    uint64_t optional_docs = 0, required_docs = 0;
    for (size_t i = 0; i < n; ++i)
      (optional[i] ? optional_docs : required_docs) += children_[i]->cost();
    if (optional_docs < kSeekAt * required_docs) return refill();
    window_start_ = start;
    cursor_ = 0;
    doc_ = start;
    // The required children's documents and scores, each child apart (so
    // that the second pass adds them in refill's order, which removals of
    // children change); straight into the window for two children, whose
    // sum does not depend on the order.
    const bool direct = n == 2;
    if (!direct && required_.size() < n) required_.resize(n);
    std::array<uint32_t, kMaxPrunedChildren> slot_of;  // child -> its required_ entry
    for (size_t i = 0; i < n; ++i) {
      slot_of[i] = static_cast<uint32_t>(i);
      if (optional[i]) continue;
      if (direct) {
        children_[i]->template visit_below<true>(end, [&](uint32_t doc, float score) {
          const uint32_t slot = doc - start;
          words_[slot / 64] |= uint64_t{1} << (slot % 64);
          slots_[slot].add(score);
        });
        continue;
      }
      Required& r = required_[i];
      r.bits.fill(0);
      children_[i]->template visit_below<true>(end, [&](uint32_t doc, float score) {
        const uint32_t slot = doc - start;
        r.bits[slot / 64] |= uint64_t{1} << (slot % 64);
        words_[slot / 64] |= uint64_t{1} << (slot % 64);
        r.scores[slot] = score;
      });
    }
    // Then the scores in refill's order of children, optional ones only
    // where a required child marked a document.
    uint64_t marked = 0;
    for (const uint64_t w : words_) marked += static_cast<uint64_t>(std::popcount(w));
    for (size_t i = 0; i < children_.size();) {
      Child& c = *children_[i];
      if (!optional[i] && direct) {
        // Read already.
      } else if (!optional[i]) {
        const Required& r = required_[slot_of[i]];
        for (size_t w = 0; w < kWindowWords; ++w)
          for (uint64_t word = r.bits[w]; word != 0; word &= word - 1) {
            const size_t slot = w * 64 + static_cast<size_t>(std::countr_zero(word));
            slots_[slot].add(r.scores[slot]);
          }
      } else if (marked * kSeekAt < c.cost() * kWindowDocs / std::max<uint64_t>(num_docs_, 1)) {
        // Few marked documents for this child's share of the window: seek
        // to each.
        for (size_t w = 0; w < kWindowWords && c.doc() < end; ++w)
          for (uint64_t word = words_[w]; word != 0; word &= word - 1) {
            const uint32_t slot =
                static_cast<uint32_t>(w * 64) + static_cast<uint32_t>(std::countr_zero(word));
            const uint32_t doc = start + slot;
            if (c.doc() < doc && c.seek(doc) >= end) break;
            if (c.doc() == doc) slots_[slot].add(c.score());
          }
        if (c.doc() < end) c.seek(end);
      } else {
        // Else walk its documents as refill does, keeping the marked ones.
        c.template visit_below<true>(end, [&](uint32_t doc, float score) {
          const uint32_t slot = doc - start;
          if (words_[slot / 64] >> (slot % 64) & 1) slots_[slot].add(score);
        });
      }
      if (c.doc() == kTerminated) {
        remove_child(i);
        optional[i] = optional[children_.size()];
        slot_of[i] = slot_of[children_.size()];
      } else {
        ++i;
      }
    }
    return true;
  }

  // The most children the pruning loop weighs window by window; a union of
  // more is walked as advance walks it.
  static constexpr size_t kMaxPrunedChildren = 16;
  // Bounds are summed in another order than scores are; this margin covers
  // the rounding.
  static constexpr float kBoundMargin = 1.0f + 1e-5f;
  // An optional child seeks to each marked document when they number less
  // than 1 / kSeekAt of its expected documents in the window.
  static constexpr uint64_t kSeekAt = 8;
  struct Required {
    std::array<uint64_t, kWindowWords> bits;
    std::array<float, kWindowDocs> scores;
  };
  // One per child of the pruning loop, made at its first window that needs
  // them.
  std::vector<Required> required_;

  std::vector<std::unique_ptr<Child>> children_;
  uint32_t num_docs_;
  std::array<uint64_t, kWindowWords> words_{};
  std::vector<Combiner> slots_;
  size_t cursor_ = kWindowWords;
  uint32_t window_start_ = 0;
  uint32_t doc_ = 0;
  float score_ = 0.0f;
  bool damaged_ = false;  // a child that stopped at damaged data
  bool unread_ = false;   // made by for_pruning, and no window read yet
};

}  // namespace tessivo
