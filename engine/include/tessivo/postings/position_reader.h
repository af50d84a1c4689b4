// Reads the position deltas of one term (layout in postings_serializer.h):
// one 128-value block is decoded at a time, and an anchor remembers where
// the reader stands so that reads at rising offsets never decode a block
// twice; a read before the anchor starts over from the first block.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "tessivo/common/error.h"
#include "tessivo/common/owned_bytes.h"
#include "tessivo/postings/block_codec.h"

namespace tessivo::postings {

class PositionReader {
 public:
  // Checks the block count, the widths and that the packed blocks lie within
  // the bytes: DataCorruption otherwise; a cut-off block count is the I/O
  // error "Reach end of buffer while reading VInt".
  static Result<PositionReader> open(OwnedBytes bytes);
  // As open, into `out` in place: a reader holds a decoded block, which a
  // move copies. On error `out` is left empty.
  static Result<void> open_into(OwnedBytes bytes, std::optional<PositionReader>& out);

  // Copies the deltas offset .. offset + out.size() - 1 of the term's stream
  // into out. A range past the stream (damaged counts) fills out with 0 and
  // returns false.
  bool read(uint64_t offset, std::span<uint32_t> out);
  // As read, but each value is the running sum from `base` on (wrapping at
  // 32 bits): out[i] = base + delta[offset] + ... + delta[offset + i], the
  // absolute positions of a document whose deltas start at offset. One pass
  // over the decoded block instead of a copy and a second loop.
  bool read_summed(uint64_t offset, std::span<uint32_t> out, uint32_t base);
  // As read_summed, but each value goes to visit(uint32_t) as it is summed,
  // straight from the decoded block: nothing is stored. A range past the
  // stream visits nothing and returns false.
  template <typename Visit>
  bool visit_summed(uint64_t offset, size_t len, uint32_t base, Visit&& visit) {
    if (!covers(offset, len)) return false;
    if (len == 0) return true;
    uint32_t running = base;
    walk(offset, len, [&](const uint32_t* values, size_t count) {
      for (size_t n = 0; n < count; ++n) {
        running += values[n];
        visit(running);
      }
    });
    return true;
  }
  // Whether the stream holds the deltas offset .. offset + len - 1. Only a
  // range reaching into the VInt tail counts the tail's values.
  bool covers(uint64_t offset, uint64_t len) {
    const uint64_t packed_values = 128 * uint64_t(widths_.len());
    if (offset <= packed_values && len <= packed_values - offset) return true;
    // A read from the tail on counts the tail by decoding it, for the read.
    if (tail_len_ == kNotCounted && offset >= packed_values) decode_tail();
    return offset <= stream_len() && len <= stream_len() - offset;
  }
  // Offset of the block at the start of the views (a multiple of 128), and
  // the number of blocks decoded so far: what a read cost.
  uint64_t anchor() const { return anchor_; }
  uint64_t blocks_decoded() const { return blocks_decoded_; }
  // Number of deltas the term holds.
  uint64_t stream_len() { return 128 * uint64_t(widths_.len()) + tail_len(); }

 private:
  static constexpr uint64_t kNoBlock = INT64_MAX;

  static constexpr size_t kNotCounted = SIZE_MAX;

  // The checked sections of a term's positions.
  struct Sections {
    OwnedBytes widths, packed;
    size_t tail_start;
  };
  static Result<Sections> sections(OwnedBytes bytes);

 public:
  // For open and open_into, which alone make Sections.
  explicit PositionReader(Sections s)
      : widths_(std::move(s.widths)), packed_(std::move(s.packed)), tail_start_(s.tail_start) {}

 private:
  // The values of the VInt tail, counted at the first call (inline once
  // counted: every range check past the packed blocks asks).
  size_t tail_len() { return tail_len_ != kNotCounted ? tail_len_ : count_tail(); }
  size_t count_tail();
  // Decodes the tail where the reads find it, and counts its values.
  void decode_tail();
  void advance_num_blocks(size_t n);
  // Decodes the block `i` blocks after the start of the views.
  void decode_block_after_view(size_t i);
  // Hands the deltas offset .. offset + len - 1, a run of one decoded block
  // at a time, to emit(const uint32_t* values, size_t count). Requires
  // covers(offset, len) and len > 0.
  template <typename Emit>
  void walk(uint64_t offset, size_t len, Emit&& emit);

  OwnedBytes widths_;      // all block widths
  OwnedBytes packed_;      // all packed blocks, then the VInt tail
  size_t tail_start_ = 0;  // where the tail starts in packed_
  size_t tail_len_ = kNotCounted;
  size_t view_block_ = 0;  // first block of the views
  size_t view_byte_ = 0;   // its first byte in packed_
  uint64_t decoded_offset_ = kNoBlock;
  uint64_t anchor_ = 0;
  uint64_t blocks_decoded_ = 0;
  BlockDecoder decoder_;
};

template <typename Emit>
inline void PositionReader::walk(uint64_t offset, size_t len, Emit&& emit) {
  if (offset < anchor_) {
    view_block_ = 0;
    view_byte_ = 0;
    anchor_ = 0;
    decoded_offset_ = kNoBlock;
  }
  if (decoded_offset_ != kNoBlock && decoded_offset_ <= offset &&
      offset < decoded_offset_ + kBlockLen) {
    advance_num_blocks(static_cast<size_t>((decoded_offset_ - anchor_) / kBlockLen));
    anchor_ = decoded_offset_;
  } else {
    const uint64_t blocks = (offset - anchor_) / kBlockLen;
    advance_num_blocks(static_cast<size_t>(blocks));
    anchor_ += blocks * kBlockLen;
    decode_block_after_view(0);
    decoded_offset_ = anchor_;
  }
  size_t k = static_cast<size_t>(offset - decoded_offset_);
  size_t i = static_cast<size_t>((decoded_offset_ - anchor_) / kBlockLen);
  while (len > kBlockLen - k) {
    emit(decoder_.full_output().data() + k, kBlockLen - k);
    len -= kBlockLen - k;
    decode_block_after_view(++i);
    decoded_offset_ = anchor_ + kBlockLen * i;
    k = 0;
  }
  emit(decoder_.full_output().data() + k, len);
}

}  // namespace tessivo::postings
