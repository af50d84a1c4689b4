// Walks the skip entries of one term's postings (layout in
// postings_serializer.h), so that readers step over whole blocks without
// decoding them. The entries must have been checked against the term's bytes
// (`BlockSegmentPostings` does so when it opens a term).
#pragma once

#include <cstdint>

#include "tessivo/common/owned_bytes.h"
#include "tessivo/postings/block_codec.h"
#include "tessivo/schema/index_record_option.h"

namespace tessivo::postings {

// What the skip data says of the current block: a full, packed block, or the
// final VInt block of `tail_docs` documents.
struct SkipBlockInfo {
  bool packed = false;
  uint8_t doc_width = 0;
  bool strict = true;
  uint8_t freq_width = 0;
  uint32_t freq_sum = 0;
  uint8_t max_fieldnorm_id = 0;
  // The block's largest frequency; a stored 255 (the cap) or 0 (no bound)
  // reads as UINT32_MAX.
  uint32_t max_term_freq = 0;
  uint32_t tail_docs = 0;
};

// Reads one entry from the front of `entry`, which holds at least
// skip_entry_len(option) bytes.
SkipBlockInfo decode_skip_entry(const uint8_t* entry, IndexRecordOption option, uint32_t& last_doc);

class SkipReader {
 public:
  // A reader over no document.
  SkipReader() = default;
  SkipReader(OwnedBytes skip_data, uint32_t doc_freq, IndexRecordOption option);

  // Starts over on another term; the record option stays.
  void reset(OwnedBytes skip_data, uint32_t doc_freq);
  // Moves to the next block; from the final block to the terminal state,
  // which it keeps.
  void advance();
  // Moves forward to the first block whose last document is >= target
  // (target <= kTerminated); whether the block changed.
  bool seek(uint32_t target);

  IndexRecordOption record_option() const { return option_; }
  // Last document of the current block; kTerminated in the final block.
  uint32_t last_doc_in_block() const { return block_last_doc_; }
  uint32_t last_doc_in_previous_block() const { return prev_block_last_doc_; }
  // Byte offset of the current block after the skip data (UINT64_MAX past
  // the end).
  uint64_t byte_offset() const { return block_start_; }
  // Positions of the term before the current block.
  uint64_t position_offset() const { return block_position_start_; }
  uint32_t docs_left() const { return docs_left_; }
  const SkipBlockInfo& block_info() const { return info_; }

 private:
  void read_block_info();

  OwnedBytes data_;  // entries not read yet
  IndexRecordOption option_ = IndexRecordOption::Basic;
  uint32_t block_last_doc_ = kTerminated;
  uint32_t prev_block_last_doc_ = 0;
  uint64_t block_start_ = 0;
  uint64_t block_position_start_ = 0;
  uint32_t docs_left_ = 0;
  SkipBlockInfo info_;
};

}  // namespace tessivo::postings
