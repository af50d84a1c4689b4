// The union of child scorers, read in windows of 4096 document ids: every
// child is moved once through the window, which marks the documents found
// in 64 words of bits and gathers their scores in 4096 combiner slots; the
// window's documents are then handed out by scanning the bits. No heap of
// children is kept.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <memory>
#include <vector>

#include "tessivo/query/doc_set.h"

namespace tessivo {

inline constexpr uint32_t kWindowDocs = 4096;
inline constexpr size_t kWindowWords = 64;

template <typename Combiner>
class BufferedUnionScorer final : public Scorer {
 public:
  // Children already at the end are dropped. `num_docs` is the segment's
  // live-document count, for size_hint only.
  BufferedUnionScorer(std::vector<std::unique_ptr<Scorer>> children, Combiner prototype,
                      uint32_t num_docs)
      : num_docs_(num_docs), slots_(kWindowDocs, prototype) {
    for (auto& c : children)
      if (c->doc() != kTerminated) children_.push_back(std::move(c));
    if (refill())
      advance();
    else
      doc_ = kTerminated;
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

 private:
  // Fills the next window from the smallest child document; false without
  // children.
  bool refill() {
    if (children_.empty()) return false;
    uint32_t start = kTerminated;
    for (const auto& c : children_) start = std::min(start, c->doc());
    window_start_ = start;
    cursor_ = 0;
    doc_ = start;
    for (size_t i = 0; i < children_.size();) {
      Scorer& c = *children_[i];
      uint32_t d = c.doc();
      while (d < start + kWindowDocs) {
        const uint32_t slot = d - start;
        words_[slot / 64] |= uint64_t{1} << (slot % 64);
        slots_[slot].update(c);
        d = c.advance();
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

  std::vector<std::unique_ptr<Scorer>> children_;
  uint32_t num_docs_;
  std::array<uint64_t, kWindowWords> words_{};
  std::vector<Combiner> slots_;
  size_t cursor_ = kWindowWords;
  uint32_t window_start_ = 0;
  uint32_t doc_ = 0;
  float score_ = 0.0f;
  bool damaged_ = false;  // a child that stopped at damaged data
};

}  // namespace tessivo
