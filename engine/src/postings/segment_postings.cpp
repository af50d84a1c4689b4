/*
 * Walks the documents of one term and finds each document's positions. The cursor combines a block
 * decoder with an optional PositionReader: the frequencies of earlier documents in the block give
 * the offset of the current one's deltas, which are then summed into positions. Opening takes two
 * steps, open_block and then open_positions, since the block's frequency handling decides whether
 * the reader is kept. LoadedPostings drains such a cursor into flat arrays that can be read again
 * without decoding.
 */
#include "tessivo/postings/segment_postings.h"

namespace tessivo::postings {

SegmentPostings::SegmentPostings(BlockSegmentPostings block,
                                 std::optional<PositionReader> positions)
    : block_(std::move(block)) {
  if (block_.frequency_handling() == FrequencyHandling::Decoded) positions_ = std::move(positions);
}

void SegmentPostings::restart() {
  positions_.reset();
  in_block_ = 0;
  // No loaded-block count is expected to reach this value, so the first lookup after a restart
  // starts its sum afresh.
  sum_block_ = UINT64_MAX;
  sum_slot_ = 0;
  sum_ = 0;
  positions_damaged_ = false;
}

Result<void> SegmentPostings::open_block(uint32_t doc_freq, const FileSlice& slice,
                                         IndexRecordOption field_option,
                                         IndexRecordOption requested) {
  // Clears the positions and the running sum of the previous term, which would otherwise be
  // applied to the new block.
  restart();
  return block_.open_in_place(doc_freq, slice, field_option, requested);
}

Result<void> SegmentPostings::open_block(uint32_t doc_freq, OwnedBytes bytes,
                                         IndexRecordOption field_option,
                                         IndexRecordOption requested) {
  restart();
  return block_.open_in_place(doc_freq, std::move(bytes), field_option, requested);
}

Result<void> SegmentPostings::open_positions(const FileSlice& positions) {
  auto bytes = positions.read_bytes();
  if (!bytes) {
    *this = SegmentPostings();
    return std::unexpected(TessivoError(std::move(bytes.error())));
  }
  return open_positions(std::move(*bytes));
}

Result<void> SegmentPostings::open_positions(OwnedBytes bytes) {
  // Checked either way; kept, opened where the cursor holds it, only with
  // the frequencies that locate a document's positions.
  Result<void> opened;
  if (block_.frequency_handling() == FrequencyHandling::Decoded) {
    opened = PositionReader::open_into(std::move(bytes), positions_);
  } else if (auto checked = PositionReader::open(std::move(bytes)); !checked) {
    opened = std::unexpected(std::move(checked.error()));
  }
  if (!opened) {
    *this = SegmentPostings();
    return std::unexpected(std::move(opened.error()));
  }
  return {};
}

// Returns the offset of the current document's first delta, or kNoPositions. The sum is carried
// between calls: with frequencies 2, 3, 1, slot 2 starts at 5, and moving on to slot 3 adds only
// the 1. It restarts when another block is loaded or the slot has moved back. positions_ must be
// set.
uint64_t SegmentPostings::positions_start(uint32_t tf) {
  if (sum_block_ != block_.blocks_loaded() || sum_slot_ > in_block_) {
    sum_block_ = block_.blocks_loaded();
    sum_slot_ = 0;
    sum_ = 0;
  }
  // Summed in locals, not through the members: the loop vectorises.
  const uint32_t* freqs = block_.freq_slots().data();
  uint64_t sum = sum_;
  for (size_t i = sum_slot_; i < in_block_; ++i) sum += freqs[i];
  sum_ = sum;
  sum_slot_ = in_block_;
  const uint64_t at = block_.position_offset() + sum;
  if (!positions_->covers(at, tf)) {
    positions_damaged_ = true;  // counts that name positions the term does not hold
    return kNoPositions;
  }
  return at;
}

void SegmentPostings::append_positions_with_offset(uint32_t offset, std::vector<uint32_t>& out) {
  if (!positions_) return;
  const uint32_t tf = term_freq();
  // Located before the output grows, so a damaged frequency cannot cause a huge resize and leaves
  // out unchanged.
  const uint64_t at = positions_start(tf);
  if (at == kNoPositions) return;
  const size_t start = out.size();
  out.resize(start + tf);
  positions_->read_summed(at, std::span<uint32_t>(out.data() + start, tf), offset);
}

uint32_t SegmentPostings::doc_freq_given_deletes(const AliveBitSet& alive) const {
  // Works on a copy, so this cursor stays where it is. Documents it has already passed are not
  // counted.
  SegmentPostings copy = *this;
  uint32_t count = 0;
  for (uint32_t d = copy.doc(); d != kTerminated; d = copy.advance())
    if (d < alive.max_value() && alive.is_alive(d)) ++count;
  return count;
}

// Consumes the source, leaving it at kTerminated.
LoadedPostings::LoadedPostings(SegmentPostings& source) {
  docs_.reserve(source.size_hint());
  position_offsets_.reserve(size_t{source.size_hint()} + 1);
  for (uint32_t d = source.doc(); d != kTerminated; d = source.advance()) {
    position_offsets_.push_back(static_cast<uint32_t>(positions_.size()));
    docs_.push_back(d);
    source.append_positions_with_offset(0, positions_);
  }
  // One closing entry gives the last document an end as well: documents with 2 and 3 positions
  // yield offsets 0, 2, 5.
  position_offsets_.push_back(static_cast<uint32_t>(positions_.size()));
  docs_.shrink_to_fit();
  position_offsets_.shrink_to_fit();
  positions_.shrink_to_fit();
}

void LoadedPostings::append_positions_with_offset(uint32_t offset,
                                                  std::vector<uint32_t>& out) const {
  if (cursor_ >= docs_.size()) return;
  for (uint32_t i = position_offsets_[cursor_]; i < position_offsets_[cursor_ + 1]; ++i)
    out.push_back(offset + positions_[i]);
}

}  // namespace tessivo::postings
