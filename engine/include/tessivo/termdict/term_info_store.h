// The value half of a field's term dictionary: term ordinal -> `TermInfo`.
// Ordinals are grouped in blocks of 256; each block has a fixed 39-byte meta
// holding its first term whole, and the other terms are bit-packed relative
// to that one at widths chosen per block, so a lookup is one decode at a
// computed offset plus a few bit extractions.
//
// Store layout (little-endian):
//
//   part  width        content
//   1     8            byte length L of the block-meta area (39 x blocks)
//   2     8            number of terms
//   3     L            block metas, block 0 first
//   4     rest         packed data of every block, block 0 first
//
// Block meta, 39 bytes:
//
//   offset  width  field
//   0       8      offset of the block's packed data within part 4
//   8       28     the block's first TermInfo (see term_info.h)
//   36      1      document-frequency width dw
//   37      1      postings-offset width pw
//   38      1      positions-offset width qw
//
// Packed data of a block of n terms (bit stream, least significant bit
// first): for k = 1..n-1 a record of pw + qw + dw bits (postings start and
// positions start relative to the first term's, then the document
// frequency); then the last term's relative postings end (pw bits) and
// positions end (qw bits); zero bits up to the next byte.
#pragma once

#include <cstdint>
#include <vector>

#include "tessivo/common/file_slice.h"
#include "tessivo/common/io_error.h"
#include "tessivo/common/owned_bytes.h"
#include "tessivo/common/writer.h"
#include "tessivo/termdict/term_info.h"

namespace tessivo {

// Encodes the TermInfos of one field, in ordinal order, into memory.
class TermInfoStoreWriter {
 public:
  static constexpr size_t kBlockLen = 256;

  TermInfoStoreWriter();

  // Appends the TermInfo of the next ordinal. Postings and positions ranges
  // must be contiguous from term to term. A block is encoded when its 256th
  // entry arrives; a range or relative offset too large for the format fails
  // with InvalidInput.
  IoResult<void> write_term_info(const TermInfo& info);

  // Writes the whole store (the last partial block first).
  IoResult<void> serialize(Write& out);

  uint64_t num_terms() const { return num_terms_; }

 private:
  IoResult<void> flush_block();

  std::vector<uint8_t> block_metas_;
  std::vector<uint8_t> packed_;
  std::vector<TermInfo> pending_;
  uint64_t num_terms_ = 0;
};

// An opened store over shared bytes; immutable, readable from any thread.
class TermInfoStore {
 public:
  // Reads the header and splits the areas; a block-meta length beyond the
  // bytes is reported as InvalidData.
  static IoResult<TermInfoStore> open(const FileSlice& slice);

  // The TermInfo of ord. Damage (an ordinal beyond the stored blocks, a
  // short block meta, a width above 56) is reported as InvalidData; no read
  // leaves the stored bytes.
  IoResult<TermInfo> get(uint64_t ord) const;

  uint64_t num_terms() const { return num_terms_; }

 private:
  OwnedBytes block_metas_;
  OwnedBytes packed_;
  uint64_t num_terms_ = 0;
};

}  // namespace tessivo
