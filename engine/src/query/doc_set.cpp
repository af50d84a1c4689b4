/*
 * Gives DocSet its fallback behaviour, where seeking, buffering and counting are built on doc()
 * and advance(), and adds direct versions for AllScorer and BitSetDocSet. A set is a cursor that
 * moves forward over ascending document ids and rests on kTerminated at the end. Filling a buffer
 * and counting start at the current document and consume what they read.
 */
#include "tessivo/query/doc_set.h"

#include <bit>

namespace tessivo {

uint32_t DocSet::seek(uint32_t target) {
  uint32_t d = doc();
  while (d < target) d = advance();
  return d;
}

SeekDanger DocSet::seek_danger(uint32_t target) {
  // Without this check an exhausted set, which rests on kTerminated, would report a hit for that
  // value.
  if (target >= kTerminated) return {false, target};
  const uint32_t d = seek(target);
  return d == target ? SeekDanger{true, target} : SeekDanger{false, d};
}

size_t DocSet::fill_buffer(DocBuffer& buffer) {
  if (doc() == kTerminated) return 0;
  for (size_t i = 0; i < kBufferLen; ++i) {
    buffer[i] = doc();
    // The cursor is left on the first document not copied, so the next call continues there.
    if (advance() == kTerminated) return i + 1;
  }
  return kBufferLen;
}

uint32_t DocSet::count(const AliveBitSet& alive) {
  uint32_t n = 0;
  for (uint32_t d = doc(); d != kTerminated; d = advance())
    if (d < alive.max_value() && alive.is_alive(d)) ++n;
  return n;
}

uint32_t DocSet::count_including_deleted() {
  uint32_t n = 0;
  for (uint32_t d = doc(); d != kTerminated; d = advance()) ++n;
  return n;
}

size_t AllScorer::fill_buffer(DocBuffer& buffer) {
  if (doc_ == kTerminated) return 0;
  // With max_doc_ 10, doc_ 7 and room for three, this writes 7, 8 and 9, and the cursor then
  // becomes kTerminated rather than 10.
  const size_t n = std::min<size_t>(kBufferLen, max_doc_ - doc_);
  for (size_t i = 0; i < n; ++i) buffer[i] = doc_ + static_cast<uint32_t>(i);
  doc_ += static_cast<uint32_t>(n);
  if (doc_ >= max_doc_) doc_ = kTerminated;
  return n;
}

uint32_t AllScorer::count_including_deleted() {
  if (doc_ == kTerminated) return 0;
  const uint32_t n = max_doc_ - doc_;
  doc_ = kTerminated;
  return n;
}

uint32_t AllScorer::count(const AliveBitSet& alive) {
  uint32_t n = 0;
  for (; doc_ != kTerminated; advance())
    if (doc_ < alive.max_value() && alive.is_alive(doc_)) ++n;
  return n;
}

BitSetDocSet::BitSetDocSet(BitSet bits) : bits_(std::move(bits)) { doc_ = next_from(0); }

uint32_t BitSetDocSet::next_from(uint32_t from) const {
  if (from >= bits_.max_value()) return kTerminated;
  size_t w = from / 64;
  // Clears the bits below from: for from 70, word 1 keeps bit 6 and up.
  uint64_t word = bits_.word(w) & (~uint64_t{0} << (from % 64));
  while (word == 0) {
    if (++w >= bits_.num_buckets()) return kTerminated;
    word = bits_.word(w);
  }
  const uint32_t v = static_cast<uint32_t>(w * 64 + std::countr_zero(word));
  // The last word can span ids past max_value(), which must not be returned.
  return v < bits_.max_value() ? v : kTerminated;
}

uint32_t BitSetDocSet::advance() {
  if (doc_ != kTerminated) doc_ = next_from(doc_ + 1);
  return doc_;
}

uint32_t BitSetDocSet::seek(uint32_t target) {
  if (target > doc_) doc_ = next_from(target);
  return doc_;
}

}  // namespace tessivo
