// Reads the postings of one term one block of 128 documents at a time,
// stepping over blocks through the skip entries without decoding them. The
// term's bytes are checked when it is opened: skip data, block widths, block
// bytes and the VInt tail must all lie within them, else DataCorruption, so
// that no later step can read past them.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tessivo/common/error.h"
#include "tessivo/common/file_slice.h"
#include "tessivo/common/owned_bytes.h"
#include "tessivo/postings/block_codec.h"
#include "tessivo/postings/skip_reader.h"
#include "tessivo/schema/index_record_option.h"

namespace tessivo::postings {

// What every document of a damaged block reads as: past every segment,
// and not kTerminated.
inline constexpr uint32_t kDamagedDoc = UINT32_MAX;
static_assert(kDamagedDoc != kTerminated);

// Absent: the term has no frequencies. Skipped: it has, but they were not
// asked for and are stepped over. Decoded: they are decoded with the docs.
enum class FrequencyHandling : uint8_t { Absent, Skipped, Decoded };

// Splits a term's bytes into its skip data (none below 128 documents) and
// its blocks. A skip length past the bytes is DataCorruption; a VInt cut off
// is the I/O error "Reach end of buffer while reading VInt".
Result<std::pair<OwnedBytes, OwnedBytes>> split_into_skips_and_postings(uint32_t doc_freq,
                                                                        OwnedBytes bytes);

// The first slot of a block whose document is >= target, by a binary search
// without branches; for documents that do not descend and a target at most
// the last slot's. At most 127: a damaged block ending below the target
// gives its last slot.
inline size_t rank_in_block(const std::array<uint32_t, kBlockLen>& d, uint32_t target) {
  size_t s = d[63] < target ? 64 : 0;
  for (const size_t step : {32, 16, 8, 4, 2, 1}) s += d[s + step - 1] < target ? step : 0;
  return s;
}

class BlockSegmentPostings {
 public:
  // Opens the term of `doc_freq` documents whose postings are `slice`, in a
  // field recorded with `field_option`, decoding frequencies only when
  // `requested` asks for them. The first block is loaded.
  static Result<BlockSegmentPostings> open(uint32_t doc_freq, const FileSlice& slice,
                                           IndexRecordOption field_option,
                                           IndexRecordOption requested);
  // A reader over no document.
  static BlockSegmentPostings empty();
  // A reader whose blocks hold nothing defined, for open_in_place to point
  // at a term before anything reads it (open_in_place defines every slot,
  // whether it succeeds or not): a reader over no document writes its two
  // blocks of 128 values, which opening writes again.
  static BlockSegmentPostings unopened() { return BlockSegmentPostings(Unopened{}); }
  // As open, into this reader: its buffers are reused and nothing is moved
  // (a reader holds two blocks of 128 values). On error the reader is left
  // over no document.
  Result<void> open_in_place(uint32_t doc_freq, const FileSlice& slice,
                             IndexRecordOption field_option, IndexRecordOption requested);
  // The same over the term's bytes already read (or borrowed).
  Result<void> open_in_place(uint32_t doc_freq, OwnedBytes bytes, IndexRecordOption field_option,
                             IndexRecordOption requested);

  // Decodes a whole term of fewer than 128 documents (one tail, no skip
  // data) from its bytes, with no reader: its documents into `docs`, its
  // frequencies into `freqs` (1 where the term, the field or the request
  // keeps none), the slots past the term holding kTerminated and 1 — what
  // open_in_place would load as its first block, with its checks and its
  // errors. Requires doc_freq < kBlockLen; nothing of `bytes` is kept.
  static Result<void> decode_short_term(uint32_t doc_freq, std::span<const uint8_t> bytes,
                                        IndexRecordOption field_option, IndexRecordOption requested,
                                        BlockDecoder& docs, BlockDecoder& freqs);
  // Re-targets the reader at another term of the same field, with the
  // request it was opened with. On error the reader is left over no document.
  Result<void> reset(uint32_t doc_freq, OwnedBytes bytes);

  // Decodes the current block if it is not decoded yet.
  void load_block();
  // Moves to the next block and decodes it.
  void advance();
  // Moves forward to the block that may hold target (target <= kTerminated)
  // and returns the slot of the first document >= target in it (0..127).
  size_t seek(uint32_t target);
  // Moves forward to that block without decoding anything.
  void shallow_seek(uint32_t target);
  // The first slot from `from` on whose document is >= target, in the
  // loaded block; requires target <= the block's last document (the slots
  // past a tail's documents hold kTerminated). Never below `from`, at most
  // 127. Forward scans of eight slots at a time, as two groups of four
  // (the first group not all below the target ends the scan): a cursor that
  // follows another mostly finds its target a few slots on, and one test of
  // eight ends most scans without a second, mispredicted, round.
  size_t seek_in_block(size_t from, uint32_t target) const {
    if (from >= kBlockLen) return kBlockLen - 1;
    const uint32_t* d = docs_.full_output().data();
#if defined(__SSE2__)
    // Documents and targets are at most kTerminated, so the signed compare
    // orders them; a damaged value past it reads as below every target.
    const __m128i t = _mm_set1_epi32(static_cast<int>(target));
    size_t c = from & ~size_t{3};
    for (; c + 8 <= kBlockLen; c += 8) {
      const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + c));
      const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + c + 4));
      const auto below =
          static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmplt_epi32(v0, t)))) |
          static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmplt_epi32(v1, t)))) << 4;
      if (below != 0xFF) return std::max(from, c + static_cast<size_t>(std::countr_one(below)));
    }
    for (; c < kBlockLen; c += 4) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + c));
      const auto below =
          static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmplt_epi32(v, t))));
      if (below != 0xF) return std::max(from, c + static_cast<size_t>(std::countr_one(below)));
    }
#else
    for (size_t i = from; i < kBlockLen; ++i)
      if (d[i] >= target) return i;
#endif
    return kBlockLen - 1;  // only damaged blocks end below their last document
  }

  // The documents of the current block; slots past them hold kTerminated.
  std::span<const uint32_t> docs() const { return docs_.output(); }
  uint32_t doc(size_t i) const { return docs_.output_at(i); }
  const std::array<uint32_t, kBlockLen>& doc_slots() const { return docs_.full_output(); }
  std::span<const uint32_t> freqs() const { return freqs_.output(); }
  // The frequency in slot i; 1 when frequencies are not decoded.
  uint32_t freq(size_t i) const { return freqs_.output_at(i); }
  const std::array<uint32_t, kBlockLen>& freq_slots() const { return freqs_.full_output(); }
  uint32_t doc_freq() const { return doc_freq_; }
  // Positions of the term before the current block.
  uint64_t position_offset() const { return skip_.position_offset(); }
  const SkipReader& skip_reader() const { return skip_; }
  bool block_is_loaded() const { return loaded_; }
  // Counts the blocks decoded so far: a change means docs() and freqs() now
  // hold another block.
  uint64_t blocks_loaded() const { return blocks_loaded_; }
  FrequencyHandling frequency_handling() const { return freq_handling_; }

 private:
  // Over no document.
  BlockSegmentPostings() = default;
  struct Unopened {};
  explicit BlockSegmentPostings(Unopened)
      : docs_(BlockDecoder::Unfilled{}), freqs_(BlockDecoder::Unfilled{}) {}
  // Checks the term's bytes and loads its first block.
  Result<void> start_term(uint32_t doc_freq, OwnedBytes skip, OwnedBytes data);
  void clear_to_empty();
  // What decoding a VInt tail found; a packed block is always Whole.
  enum class Decoded : uint8_t { Whole, DocsCut, FreqsCut };
  // Decodes the current block. A packed block whose documents do not
  // ascend to its skip entry's last document is damaged: its documents all
  // read as kDamagedDoc, so that a cursor's check against the segment's
  // size stops there, and no seek into the block lands below its target.
  Decoded decode_block();
  bool packed_block_sound(const SkipBlockInfo& info, uint32_t initial) const;
  // Decodes the block `info` describes from `bytes` (its documents counted
  // from `initial`) into the two decoders.
  static Decoded decode_into(const SkipBlockInfo& info, uint32_t initial,
                             std::span<const uint8_t> bytes, FrequencyHandling handling,
                             BlockDecoder& docs, BlockDecoder& freqs);
  // What the reader does with the frequencies of a term written with
  // `option` when `requested` asks.
  static FrequencyHandling handling_of(IndexRecordOption option, IndexRecordOption requested);
  static Result<void> decoded_or_damaged(Decoded decoded);

  BlockDecoder docs_{kTerminated};
  BlockDecoder freqs_{1};
  IndexRecordOption field_option_ = IndexRecordOption::Basic;
  IndexRecordOption requested_ = IndexRecordOption::Basic;
  FrequencyHandling freq_handling_ = FrequencyHandling::Absent;
  uint32_t doc_freq_ = 0;
  OwnedBytes data_;  // the term's blocks and tail, after the skip data
  SkipReader skip_;
  bool loaded_ = true;
  uint64_t blocks_loaded_ = 0;
};

}  // namespace tessivo::postings
