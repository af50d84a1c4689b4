/*
 * Steps through the skip entries of a term so that blocks can be passed over without decoding
 * them. Each entry describes a full block of 128 documents; fewer remaining documents form a tail,
 * which has no entry and reports kTerminated as its last document. Along the way the reader keeps
 * the byte offset and the position offset at which the current block starts, both derived from the
 * entries already passed.
 */
#include "tessivo/postings/skip_reader.h"

#include "base/byte_io.h"
#include "base/internal_fault.h"
#include "tessivo/postings/postings_serializer.h"

namespace tessivo::postings {

// Entries take 5, 8 or 12 bytes depending on the option, and the caller must make sure that many
// are there.
SkipBlockInfo decode_skip_entry(const uint8_t* entry, IndexRecordOption option,
                                uint32_t& last_doc) {
  SkipBlockInfo info;
  info.packed = true;
  last_doc = pw::load_le<uint32_t>(entry);
  info.doc_width = entry[4] & kDocWidthMask;
  info.strict = (entry[4] & kStrictDeltasFlag) != 0;
  uint8_t stored_max_tf = 0;
  switch (option) {
    case IndexRecordOption::Basic:
      break;
    case IndexRecordOption::WithFreqs:
      info.freq_width = entry[5];
      info.max_fieldnorm_id = entry[6];
      stored_max_tf = entry[7];
      break;
    case IndexRecordOption::WithFreqsAndPositions:
      info.freq_width = entry[5];
      info.freq_sum = pw::load_le<uint32_t>(entry + 6);
      info.max_fieldnorm_id = entry[10];
      stored_max_tf = entry[11];
      break;
  }
  // The cap 255 stands for 255 or more. No block of a term with frequencies
  // has a largest frequency of 0: a stored 0 is no bound, read like the cap.
  if (option != IndexRecordOption::Basic)
    info.max_term_freq = stored_max_tf == 255 || stored_max_tf == 0 ? UINT32_MAX : stored_max_tf;
  return info;
}

SkipReader::SkipReader(OwnedBytes skip_data, uint32_t doc_freq, IndexRecordOption option)
    : option_(option) {
  reset(std::move(skip_data), doc_freq);
}

void SkipReader::reset(OwnedBytes skip_data, uint32_t doc_freq) {
  data_ = std::move(skip_data);
  // With fewer than 128 documents there is only a tail, and kTerminated keeps seek from moving
  // past it.
  block_last_doc_ = doc_freq >= kBlockLen ? 0 : kTerminated;
  prev_block_last_doc_ = 0;
  block_start_ = 0;
  block_position_start_ = 0;
  docs_left_ = doc_freq;
  info_ = SkipBlockInfo{};
  info_.tail_docs = doc_freq;
  if (doc_freq >= kBlockLen) read_block_info();
}

void SkipReader::read_block_info() {
  const size_t len = skip_entry_len(option_);
  // Checked when the term was opened; reaching here short is our own fault.
  PW_ASSERT(data_.len() >= len);
  info_ = decode_skip_entry(data_.data(), option_, block_last_doc_);
  data_.advance(len);
}

void SkipReader::advance() {
  if (!info_.packed) {
    docs_left_ = 0;
    // Stepping past the tail ends the term: no documents are left and the offset is set to a value
    // no block has.
    block_start_ = UINT64_MAX;
    prev_block_last_doc_ = block_last_doc_;
    block_last_doc_ = kTerminated;
    info_ = SkipBlockInfo{};
    return;
  }
  docs_left_ -= kBlockLen;
  const uint32_t freq_width = option_ == IndexRecordOption::Basic ? 0 : info_.freq_width;
  // Each bit of width costs 16 bytes per block, so widths 7 and 3 move the start by 160. This and
  // the position offset use the entry being left, so they must come before info_ is replaced.
  block_start_ += (uint64_t{info_.doc_width} + freq_width) * 16;
  block_position_start_ += info_.freq_sum;
  prev_block_last_doc_ = block_last_doc_;
  if (docs_left_ < kBlockLen) {
    block_last_doc_ = kTerminated;
    info_ = SkipBlockInfo{};
    // The tail size can be 0: after the second of 256 documents' two blocks, an empty tail
    // follows.
    info_.tail_docs = docs_left_;
  } else {
    read_block_info();
  }
}

// Moves to the first block whose last document is at least target and tells whether it moved. It
// works on entries alone and never goes back.
bool SkipReader::seek(uint32_t target) {
  if (block_last_doc_ >= target) return false;
  while (block_last_doc_ < target) advance();
  return true;
}

}  // namespace tessivo::postings
