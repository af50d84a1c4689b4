// `TermInfo`: what the postings writer records for one term of a field: its
// document frequency and the byte ranges of its postings and positions.
//
// Serialised form, 28 bytes, little-endian:
//
//   offset  width  field
//   0       4      document frequency
//   4       8      postings start
//   12      4      postings length (end - start)
//   16      8      positions start
//   24      4      positions length (end - start)
#pragma once

#include <cstdint>
#include <vector>

#include "tessivo/common/binary_serializable.h"
#include "tessivo/common/io_error.h"

namespace tessivo {

struct TermInfo {
  static constexpr size_t kSerializedLen = 28;

  uint32_t doc_freq = 0;
  uint64_t postings_start = 0;
  uint64_t postings_end = 0;
  uint64_t positions_start = 0;
  uint64_t positions_end = 0;

  uint64_t postings_len() const {
    return postings_end > postings_start ? postings_end - postings_start : 0;
  }
  uint64_t positions_len() const {
    return positions_end > positions_start ? positions_end - positions_start : 0;
  }
  // Both lengths fit in 32 bits, as the serialised form requires.
  bool fits_serialized_form() const {
    return postings_len() <= UINT32_MAX && positions_len() <= UINT32_MAX;
  }

  // Appends the 28-byte form. Requires fits_serialized_form().
  void serialize_into(std::vector<uint8_t>& out) const;
  // Reads 28 bytes from the front of in; fewer fail with UnexpectedEof
  // "failed to fill whole buffer".
  static IoResult<TermInfo> deserialize(ByteView& in);

  friend bool operator==(const TermInfo&, const TermInfo&) = default;
};

}  // namespace tessivo
