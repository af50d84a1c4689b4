// A cursor over the documents of one term in one segment, with the term
// frequency and the positions of the current document. It starts on the
// term's first document and moves forward only; once the documents are used
// up it reports kTerminated.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tessivo/common/alive_bitset.h"
#include "tessivo/postings/block_segment_postings.h"
#include "tessivo/postings/position_reader.h"

namespace tessivo::postings {

class SegmentPostings {
 public:
  // A cursor over no document.
  SegmentPostings() : block_(BlockSegmentPostings::empty()) {}
  static SegmentPostings empty() { return SegmentPostings(); }
  // A cursor that must be opened (open_block) before anything else is asked
  // of it; see BlockSegmentPostings::unopened.
  static SegmentPostings unopened() { return SegmentPostings(Unopened{}); }
  // Positions are given only when the block cursor decodes frequencies:
  // a term written without them has no positions to give.
  SegmentPostings(BlockSegmentPostings block, std::optional<PositionReader> positions);

  // Re-points the cursor at a term in place, in two steps: the documents
  // (as BlockSegmentPostings::open_in_place), then, when wanted, the
  // positions section of the term (kept only when frequencies are
  // decoded). Nothing of the cursor is moved or allocated anew. On error the
  // cursor is left over no document.
  Result<void> open_block(uint32_t doc_freq, const FileSlice& slice, IndexRecordOption field_option,
                          IndexRecordOption requested);
  Result<void> open_positions(const FileSlice& positions);
  // The same over bytes already read, or borrowed (OwnedBytes::from_static)
  // from a reader that outlives the cursor's use.
  Result<void> open_block(uint32_t doc_freq, OwnedBytes bytes, IndexRecordOption field_option,
                          IndexRecordOption requested);
  Result<void> open_positions(OwnedBytes positions);

  uint32_t doc() const { return block_.doc(in_block_); }
  uint32_t advance() {
    if (in_block_ == kBlockLen - 1) {
      in_block_ = 0;
      block_.advance();
    } else {
      ++in_block_;
    }
    return doc();
  }
  // The current document's slot in the loaded block, and a step to the
  // first document of the next block: for walks over whole blocks.
  size_t slot() const { return in_block_; }
  uint32_t next_block() {
    in_block_ = 0;
    block_.advance();
    return doc();
  }
  // Moves to `slot` of the loaded block. Requires slot() <= slot < 128.
  uint32_t move_to_slot(size_t slot) {
    in_block_ = slot;
    return doc();
  }
  // Moves to the first document >= target (target <= kTerminated) and
  // returns it; never moves backwards. After `seek_block` it decodes the
  // block the skip data moved to.
  // Inline: a cursor that follows another in an intersection seeks at
  // every candidate, mostly within the loaded block.
  uint32_t seek(uint32_t target) {
    if (block_.block_is_loaded()) {
      if (doc() >= target) return doc();
      if (target <= block_.skip_reader().last_doc_in_block()) {
        in_block_ = block_.seek_in_block(in_block_ + 1, target);
        return doc();
      }
    }
    in_block_ = block_.seek(target);
    return doc();
  }
  // Moves the skip data forward, without decoding, to the first block whose
  // last document is >= target; nothing when the current block's is already.
  // Until the next `seek`, doc() and term_freq() are meaningless.
  void seek_block(uint32_t target) {
    if (block_.skip_reader().last_doc_in_block() < target) block_.shallow_seek(target);
  }
  uint32_t size_hint() const { return block_.doc_freq(); }
  uint64_t cost() const { return block_.doc_freq(); }
  // 1 when the field or the term keeps no frequencies.
  uint32_t term_freq() const { return block_.freq(in_block_); }

  // Appends the current document's positions plus offset; nothing without
  // positions.
  void append_positions_with_offset(uint32_t offset, std::vector<uint32_t>& out);
  void positions_with_offset(uint32_t offset, std::vector<uint32_t>& out) {
    out.clear();
    append_positions_with_offset(offset, out);
  }
  void positions(std::vector<uint32_t>& out) { positions_with_offset(0, out); }
  // The current document's positions plus offset into out, which must hold
  // term_freq() values; their number: 0 without positions or when they are
  // damaged (as positions_with_offset gives them).
  size_t read_positions_with_offset(uint32_t offset, std::span<uint32_t> out) {
    if (!positions_) return 0;
    const uint64_t at = positions_start(static_cast<uint32_t>(out.size()));
    if (at == kNoPositions) return 0;
    positions_->read_summed(at, out, offset);
    return out.size();
  }
  // Hands the current document's positions plus offset, in stored order, to
  // visit(uint32_t) one at a time, as they are decoded (nothing stored, no
  // buffer to fill); nothing without positions, nor when they are damaged.
  template <typename Visit>
  void visit_positions_with_offset(uint32_t offset, Visit&& visit) {
    if (!positions_) return;
    const uint32_t tf = term_freq();
    if (const uint64_t at = positions_start(tf); at != kNoPositions)
      positions_->visit_summed(at, tf, offset, visit);
  }
  // Whether a position read ran past the term's positions (damaged counts);
  // such reads give zeros.
  bool positions_damaged() const { return positions_damaged_; }

  // The number of the term's documents, from the current one on, that are
  // alive. The cursor does not move.
  uint32_t doc_freq_given_deletes(const AliveBitSet& alive) const;

  const BlockSegmentPostings& block_cursor() const { return block_; }

 private:
  // Where the current document's tf positions start in the term's stream;
  // kNoPositions (and positions_damaged) when the stream does not hold
  // them. Requires positions. (A plain number, not an optional: an
  // optional comes back through memory, and reading it back whole stalls
  // on the one-byte store of its flag.)
  static constexpr uint64_t kNoPositions = UINT64_MAX;
  uint64_t positions_start(uint32_t tf);

  // Back to the first slot, without positions, before a term is opened.
  void restart();

  struct Unopened {};
  explicit SegmentPostings(Unopened) : block_(BlockSegmentPostings::unopened()) {}

  BlockSegmentPostings block_;
  std::optional<PositionReader> positions_;
  size_t in_block_ = 0;
  // Positions of the block's documents before slot sum_slot_, valid while
  // the block cursor still holds block number sum_block_: reads at rising
  // slots of one block add only the frequencies in between.
  uint64_t sum_block_ = UINT64_MAX;
  size_t sum_slot_ = 0;
  uint64_t sum_ = 0;
  bool positions_damaged_ = false;
};

// A term's postings decoded in full into memory: documents, and for each the
// absolute positions.
class LoadedPostings {
 public:
  // Reads `source` from its current document to its end.
  explicit LoadedPostings(SegmentPostings& source);

  uint32_t doc() const { return cursor_ < docs_.size() ? docs_[cursor_] : kTerminated; }
  uint32_t advance() {
    ++cursor_;
    return doc();
  }
  uint32_t seek(uint32_t target) {
    while (doc() < target) advance();
    return doc();
  }
  uint32_t size_hint() const { return static_cast<uint32_t>(docs_.size()); }
  // Requires doc() != kTerminated.
  uint32_t term_freq() const { return position_offsets_[cursor_ + 1] - position_offsets_[cursor_]; }
  void append_positions_with_offset(uint32_t offset, std::vector<uint32_t>& out) const;
  void positions_with_offset(uint32_t offset, std::vector<uint32_t>& out) const {
    out.clear();
    append_positions_with_offset(offset, out);
  }
  void positions(std::vector<uint32_t>& out) const { positions_with_offset(0, out); }

 private:
  std::vector<uint32_t> docs_;
  std::vector<uint32_t> position_offsets_;  // one more than docs_: where each starts
  std::vector<uint32_t> positions_;
  size_t cursor_ = 0;
};

}  // namespace tessivo::postings
