/*
 * Converts a TermInfo to and from 28 little-endian bytes, keeping each range as a 64-bit start and
 * a 32-bit length.
 */
#include "tessivo/termdict/term_info.h"

#include "base/byte_io.h"
#include "base/internal_fault.h"
#include "termdict/messages.h"

namespace tessivo {

void TermInfo::serialize_into(std::vector<uint8_t>& out) const {
  // The lengths are cast to 32 bits below, so the caller must have checked the ranges.
  PW_ASSERT(fits_serialized_form());
  pw::ByteWriter w(out);
  w.le<uint32_t>(doc_freq);
  w.le<uint64_t>(postings_start);
  w.le<uint32_t>(uint32_t(postings_len()));
  w.le<uint64_t>(positions_start);
  w.le<uint32_t>(uint32_t(positions_len()));
}

// Advances in past the bytes read; input that is too short is consumed whole.
IoResult<TermInfo> TermInfo::deserialize(ByteView& in) {
  if (in.size() < kSerializedLen) {
    in = in.subspan(in.size());
    return io_fail(IoErrorKind::UnexpectedEof, termdict_messages::kEof);
  }
  const uint8_t* p = in.data();
  TermInfo t;
  t.doc_freq = pw::load_le<uint32_t>(p);
  t.postings_start = pw::load_le<uint64_t>(p + 4);
  t.postings_end = t.postings_start + pw::load_le<uint32_t>(p + 12);
  t.positions_start = pw::load_le<uint64_t>(p + 16);
  t.positions_end = t.positions_start + pw::load_le<uint32_t>(p + 24);
  in = in.subspan(kSerializedLen);
  return t;
}

}  // namespace tessivo
