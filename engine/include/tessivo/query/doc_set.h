// Forward cursors over the ascending document ids of one segment
// (`DocSet`), and those that also score their current document
// (`Scorer`). A set stands on its first document as soon as it exists and
// reports kTerminated once it has none left, for ever after.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>

#include "tessivo/common/alive_bitset.h"
#include "tessivo/postings/block_codec.h"

namespace tessivo {

// The current document of a set that has none left; above every real id.
inline constexpr uint32_t kTerminated = postings::kTerminated;
inline constexpr size_t kBufferLen = 64;
using DocBuffer = std::array<uint32_t, kBufferLen>;

// The answer of `seek_danger`: found (the set stands on the target), or not
// found with a lower bound below which, from the target on, the set holds
// nothing.
struct SeekDanger {
  bool found = false;
  uint32_t lower_bound = 0;
  friend bool operator==(const SeekDanger&, const SeekDanger&) = default;
};

// A document a postings cursor gave, or kTerminated when it lies at or past
// max_doc: damaged data, which sets `damaged`.
inline uint32_t within_segment(uint32_t doc, uint32_t max_doc, bool& damaged) {
  if (doc >= max_doc && doc != kTerminated) {
    damaged = true;
    return kTerminated;
  }
  return doc;
}
// The same for the document a cursor on `current` (< max_doc) moved on to:
// one not above current is damaged data too (a block whose documents no
// longer ascend), as walks that leapfrog cursors or mark windows from a
// first document rely on each step going forward.
inline uint32_t within_segment_after(uint32_t current, uint32_t doc, uint32_t max_doc,
                                     bool& damaged) {
  if (doc - current - 1 < max_doc - current - 1) return doc;
  if (doc <= current) {
    damaged = true;
    return kTerminated;
  }
  return within_segment(doc, max_doc, damaged);
}

class DocSet {
 public:
  virtual ~DocSet() = default;

  // Moves to the next document and returns it (kTerminated at the end).
  virtual uint32_t advance() = 0;
  // Moves to the first document >= target and returns it; a target at or
  // before the current document leaves the set where it is.
  virtual uint32_t seek(uint32_t target);
  // Whether the set holds target. After "not found" the caller must seek to
  // the lower bound or beyond before using the set otherwise.
  virtual SeekDanger seek_danger(uint32_t target);
  // Writes the documents from the current one on, up to 64; returns how
  // many. The set is left on the first document not written.
  virtual size_t fill_buffer(DocBuffer& buffer);
  virtual uint32_t doc() const = 0;
  // An estimate of the number of documents.
  virtual uint32_t size_hint() const = 0;
  // An estimate of the cost of walking the set.
  virtual uint64_t cost() const { return size_hint(); }
  // The live documents from the current one (included) to the end; the set
  // is used up.
  virtual uint32_t count(const AliveBitSet& alive);
  virtual uint32_t count_including_deleted();
  // Whether the set met damaged index data (a document id past the segment's
  // documents, positions the term does not hold) and stopped there.
  virtual bool damaged() const { return false; }
};

class Scorer : public DocSet {
 public:
  // The score of the current document; meaningful only on a real document.
  virtual float score() = 0;
};

// A document set that holds no document.
class EmptyScorer final : public Scorer {
 public:
  uint32_t advance() override { return kTerminated; }
  uint32_t seek(uint32_t) override { return kTerminated; }
  SeekDanger seek_danger(uint32_t target) override {
    return {false, target > kTerminated ? target : kTerminated};
  }
  size_t fill_buffer(DocBuffer&) override { return 0; }
  uint32_t doc() const override { return kTerminated; }
  uint32_t size_hint() const override { return 0; }
  uint32_t count(const AliveBitSet&) override { return 0; }
  uint32_t count_including_deleted() override { return 0; }
  float score() override { return 0.0f; }
};

// Every document 0 .. max_doc - 1, each scored 1.0.
class AllScorer final : public Scorer {
 public:
  explicit AllScorer(uint32_t max_doc) : max_doc_(max_doc), doc_(max_doc == 0 ? kTerminated : 0) {}
  uint32_t advance() override {
    if (doc_ != kTerminated && ++doc_ >= max_doc_) doc_ = kTerminated;
    return doc_;
  }
  // Never moves backwards.
  uint32_t seek(uint32_t target) override {
    if (target <= doc_) return doc_;
    doc_ = target < max_doc_ ? target : kTerminated;
    return doc_;
  }
  // Writes up to 64 consecutive ids at once.
  size_t fill_buffer(DocBuffer& buffer) override;
  uint32_t doc() const override { return doc_; }
  uint32_t size_hint() const override { return max_doc_; }
  uint32_t count(const AliveBitSet& alive) override;
  // Computed, not iterated.
  uint32_t count_including_deleted() override;
  float score() override { return 1.0f; }

 private:
  uint32_t max_doc_;
  uint32_t doc_;
};

// A scorer that walks another set's documents unchanged.
template <typename Inner>
class ForwardingScorer : public Scorer {
 public:
  explicit ForwardingScorer(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}
  uint32_t advance() override { return inner_->advance(); }
  uint32_t seek(uint32_t target) override { return inner_->seek(target); }
  SeekDanger seek_danger(uint32_t target) override { return inner_->seek_danger(target); }
  size_t fill_buffer(DocBuffer& buffer) override { return inner_->fill_buffer(buffer); }
  uint32_t doc() const override { return inner_->doc(); }
  uint32_t size_hint() const override { return inner_->size_hint(); }
  uint64_t cost() const override { return inner_->cost(); }
  uint32_t count(const AliveBitSet& alive) override { return inner_->count(alive); }
  uint32_t count_including_deleted() override { return inner_->count_including_deleted(); }
  bool damaged() const override { return inner_->damaged(); }

 protected:
  std::unique_ptr<Inner> inner_;
};

// Another set's documents, each with one constant score.
class ConstScorer final : public ForwardingScorer<DocSet> {
 public:
  ConstScorer(std::unique_ptr<DocSet> inner, float score)
      : ForwardingScorer(std::move(inner)), score_(score) {}
  float score() override { return score_; }

 private:
  float score_;
};

// Another scorer's documents with every score multiplied by a boost.
class BoostScorer final : public ForwardingScorer<Scorer> {
 public:
  BoostScorer(std::unique_ptr<Scorer> inner, float boost)
      : ForwardingScorer(std::move(inner)), boost_(boost) {}
  float score() override { return inner_->score() * boost_; }

 private:
  float boost_;
};

// The values of a bit set as a document set, scored 1.0.
class BitSetDocSet final : public Scorer {
 public:
  explicit BitSetDocSet(BitSet bits);
  uint32_t advance() override;
  uint32_t seek(uint32_t target) override;
  uint32_t doc() const override { return doc_; }
  // The number of values in the set.
  uint32_t size_hint() const override { return static_cast<uint32_t>(bits_.len()); }
  float score() override { return 1.0f; }

 private:
  // The first value >= from, or kTerminated.
  uint32_t next_from(uint32_t from) const;
  BitSet bits_;
  uint32_t doc_ = kTerminated;
};

// Score combiners: they gather the scores of the members that match one
// document, from the member itself (update) or from its score (add).
// kUsesScores says whether the scores are wanted at all.
struct SumCombiner {
  static constexpr bool kUsesScores = true;
  float value = 0.0f;
  void update(Scorer& s) { add(s.score()); }
  void add(float score) { value += score; }
  void clear() { value = 0.0f; }
  float score() const { return value; }
};

struct DoNothingCombiner {
  static constexpr bool kUsesScores = false;
  void update(Scorer&) {}
  void add(float) {}
  void clear() {}
  float score() const { return 1.0f; }
};

struct DisjunctionMaxCombiner {
  static constexpr bool kUsesScores = true;
  float max = 0.0f;
  float sum = 0.0f;
  float tie_breaker = 0.0f;
  void update(Scorer& s) { add(s.score()); }
  void add(float v) {
    max = std::fmax(max, v);  // a NaN loses to a number
    sum += v;
  }
  void clear() {
    max = 0.0f;
    sum = 0.0f;
  }
  float score() const { return max + (sum - max) * tie_breaker; }
};

}  // namespace tessivo
