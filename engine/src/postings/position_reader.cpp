/*
 * Reads the position deltas of one term from packed blocks of 128 values followed by a VInt tail.
 * The bytes start with a VInt block count and one width byte per block; these are validated once
 * on opening, and later offsets are computed from the widths. A view marks a block and its byte
 * offset, and blocks are decoded relative to it. Reads either deliver the whole requested range or
 * fill the output with zeros and return false.
 */
#include "tessivo/postings/position_reader.h"

#include <algorithm>

#include <fmt/format.h>

#include "tessivo/common/binary_serializable.h"

namespace tessivo::postings {

Result<PositionReader::Sections> PositionReader::sections(OwnedBytes bytes) {
  auto num_blocks = vint_deserialize(bytes);
  if (!num_blocks) return std::unexpected(TessivoError(std::move(num_blocks.error())));
  auto damaged = [](std::string what) {
    return std::unexpected(
        TessivoError(DataCorruption::comment_only("Damaged positions: " + std::move(what))));
  };
  // Each block owns one width byte, so a count above the remaining length cannot be true. Testing
  // it here keeps the split below within bounds.
  if (*num_blocks > bytes.len())
    return damaged(fmt::format("{} block widths in {} bytes", *num_blocks, bytes.len()));
  auto [widths, packed] = bytes.split(static_cast<size_t>(*num_blocks));
  uint64_t packed_len = 0;
  for (uint8_t w : widths.as_slice()) {
    if (w > 32) return damaged(fmt::format("block width {}", w));
    // 128 values of w bits take 16 * w bytes, so a block of width 5 takes 80. The sum is kept in
    // 64 bits.
    packed_len += 16 * uint64_t{w};
  }
  if (packed_len > packed.len())
    return damaged(fmt::format("blocks need {} bytes, the term has {}", packed_len, packed.len()));
  // The packed blocks come first, so their total length is also the offset at which the tail
  // begins.
  return Sections{std::move(widths), std::move(packed), static_cast<size_t>(packed_len)};
}

Result<PositionReader> PositionReader::open(OwnedBytes bytes) {
  auto s = sections(std::move(bytes));
  if (!s) return std::unexpected(std::move(s.error()));
  return PositionReader(std::move(*s));
}

Result<void> PositionReader::open_into(OwnedBytes bytes, std::optional<PositionReader>& out) {
  // Cleared before parsing, so a failure leaves no reader of an earlier term behind.
  out.reset();
  auto s = sections(std::move(bytes));
  if (!s) return std::unexpected(std::move(s.error()));
  out.emplace(std::move(*s));
  return {};
}

size_t PositionReader::count_tail() {
  // The tail holds what does not fill a block: at most 127 VInts, read as a
  // decoder reads them, up to 128 values or the first one cut off.
  tail_len_ = vint_count(packed_.as_slice().subspan(tail_start_), kBlockLen);
  return tail_len_;
}

void PositionReader::decode_tail() {
  // As tail_len counts, and as decode_block_after_view decodes the tail.
  decoder_.uncompress_vint_unsorted_until_end(packed_.as_slice().subspan(tail_start_));
  ++blocks_decoded_;
  // The tail follows the full blocks: after 3 of them its first value has offset 384.
  decoded_offset_ = 128 * uint64_t(widths_.len());
  tail_len_ = decoder_.output_len();
}

void PositionReader::advance_num_blocks(size_t n) {
  // The widths are indexed from the old view_block_, which is why it moves only after the loop.
  // Widths 3 and 5 advance the byte offset by 48 + 80 = 128. There must be at least n full blocks
  // left.
  for (size_t i = 0; i < n; ++i) view_byte_ += 16 * size_t{widths_[view_block_ + i]};
  view_block_ += n;
}

void PositionReader::decode_block_after_view(size_t i) {
  size_t at = view_byte_;
  // Finds the block's byte offset without moving the view. An index past the last width means the
  // tail.
  for (size_t k = 0; k < i; ++k) at += 16 * size_t{widths_[view_block_ + k]};
  std::span<const uint8_t> bytes = packed_.as_slice().subspan(at);
  ++blocks_decoded_;
  if (view_block_ + i < widths_.len())
    decoder_.uncompress_block_unsorted(bytes, widths_[view_block_ + i], false);
  else
    decoder_.uncompress_vint_unsorted_until_end(bytes);
}

bool PositionReader::read(uint64_t offset, std::span<uint32_t> out) {
  if (!covers(offset, out.size())) {
    std::fill(out.begin(), out.end(), 0);
    return false;
  }
  if (out.empty()) return true;
  uint32_t* to = out.data();
  walk(offset, out.size(),
       [&](const uint32_t* values, size_t count) { to = std::copy_n(values, count, to); });
  return true;
}

bool PositionReader::read_summed(uint64_t offset, std::span<uint32_t> out, uint32_t base) {
  // Most reads fall in the block decoded last, which the views start at:
  // summed from it at once.
  if (decoded_offset_ == anchor_ && offset >= decoded_offset_ &&
      offset - decoded_offset_ + out.size() <= decoder_.output_len()) {
    // With decoded_offset_ at 256, a read at offset 300 starts at slot 44.
    const uint32_t* values = decoder_.full_output().data() + (offset - decoded_offset_);
    uint32_t running = base;
    for (size_t n = 0; n < out.size(); ++n) {
      running += values[n];
      out[n] = running;
    }
    return true;
  }
  if (!covers(offset, out.size())) {
    std::fill(out.begin(), out.end(), 0);
    return false;
  }
  if (out.empty()) return true;
  uint32_t* to = out.data();
  uint32_t running = base;
  // The sum and the output pointer live outside the lambda, so a range that crosses into another
  // block goes on from the last total. Base 10 and deltas 3, 4, 2 give 13, 17, 19 wherever the
  // block ends.
  walk(offset, out.size(), [&](const uint32_t* values, size_t count) {
    for (size_t n = 0; n < count; ++n) {
      running += values[n];
      *to++ = running;
    }
  });
  return true;
}

}  // namespace tessivo::postings
