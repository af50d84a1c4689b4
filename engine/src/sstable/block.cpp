// Blocks of a sorted string table; the layout is drawn in
// tessivo/sstable/block.h.
#include "tessivo/sstable/block.h"

#include "base/byte_io.h"
#include "base/internal_fault.h"

namespace tessivo::sstable {

// Writes v seven bits at a time, lowest first, with the high bit set on each byte but the last.
// 300 becomes 0xAC 0x02: its low seven bits 0x2C with the high bit added, then 300 >> 7 = 2. Zero
// takes one byte and a full 64-bit value takes ten.
void block_vint_serialize(uint64_t v, std::vector<uint8_t>& out) {
  while (v >= 0x80) {
    out.push_back(uint8_t(v & 0x7F) | 0x80);
    v >>= 7;
  }
  out.push_back(uint8_t(v));
}

// Reads one number from the front of in and moves in past it, so calls can follow one another on
// the same span. Input that runs out ends the number, and an empty span gives 0 rather than an
// error, which is why the loaders hold their counts against the bytes left. On failure in has not
// moved.
IoResult<uint64_t> block_vint_deserialize(std::span<const uint8_t>& in) {
  uint64_t v = 0;
  size_t i = 0;
  while (i < in.size()) {
    if (i == 10) return io_fail(IoErrorKind::InvalidData, "Block varint longer than 10 bytes");
    const uint8_t b = in[i];
    v |= uint64_t(b & 0x7F) << (7 * i);
    ++i;
    if (b < 0x80) break;
  }
  in = in.subspan(i);
  return v;
}

size_t common_prefix_len(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Ranges must touch: the end of one is the start of the next. That lets n ranges be held as n + 1
// bounds, so [0,10) and [10,25) become 0, 10, 25.
void RangeValueWriter::write(const ByteRange& r) {
  if (bounds.empty()) {
    bounds.push_back(r.start);
  } else {
    PW_ASSERT(bounds.back() == r.start);
  }
  bounds.push_back(r.end);
}

// Writes the number of bounds, the first bound as it is, then the gaps between neighbours: bounds
// 0, 10, 25 give 3, 0, 10, 15. With no ranges the output is the single byte 0.
void RangeValueWriter::serialize_block(std::vector<uint8_t>& out) const {
  block_vint_serialize(bounds.size(), out);
  if (bounds.empty()) return;
  block_vint_serialize(bounds[0], out);
  for (size_t i = 1; i < bounds.size(); ++i) block_vint_serialize(bounds[i] - bounds[i - 1], out);
}

// Rebuilds n - 1 ranges from n bounds and returns how many bytes the values took, which tells the
// caller where the keys begin.
IoResult<size_t> RangeValueReader::load(std::span<const uint8_t> data) {
  ranges.clear();
  if (data.empty()) return 0;
  const size_t total = data.size();
  auto n = block_vint_deserialize(data);
  if (!n) return std::unexpected(n.error());
  if (*n > 0) {
    auto b = block_vint_deserialize(data);
    if (!b) return std::unexpected(b.error());
    uint64_t bound = *b;
    // Every boundary takes at least one byte; a larger count is damage.
    if (*n - 1 > data.size()) return io_fail(IoErrorKind::InvalidData, "Range values cut short");
    for (uint64_t i = 1; i < *n; ++i) {
      auto d = block_vint_deserialize(data);
      if (!d) return std::unexpected(d.error());
      ranges.push_back({bound, bound + *d});
      bound += *d;
    }
  }
  return total - data.size();
}

// Stores each value as its rise over the one before, starting from 0, with the count in front: 5,
// 5, 9 becomes 3, 5, 0, 4.
void U64MonotonicValueWriter::serialize_block(std::vector<uint8_t>& out) const {
  block_vint_serialize(values.size(), out);
  uint64_t prev = 0;
  for (uint64_t v : values) {
    block_vint_serialize(v - prev, out);
    prev = v;
  }
}

IoResult<size_t> U64MonotonicValueReader::load(std::span<const uint8_t> data) {
  values.clear();
  const size_t total = data.size();
  auto n = block_vint_deserialize(data);
  if (!n) return std::unexpected(n.error());
  // Each value takes at least one byte. This check is what bounds the loop, since reading from an
  // exhausted span yields zeros and would not stop a damaged count.
  if (*n > data.size()) return io_fail(IoErrorKind::InvalidData, "Values cut short");
  uint64_t v = 0;
  for (uint64_t i = 0; i < *n; ++i) {
    auto d = block_vint_deserialize(data);
    if (!d) return std::unexpected(d.error());
    v += *d;
    values.push_back(v);
  }
  return total - data.size();
}

// Stores the first start once, then a length and an ordinal step per entry. Entries {0,100,0} and
// {100,180,40} give 2, 0, then 100, 0, then 80, 40. The end of an entry is taken from the next
// one's start, so entries must be contiguous.
void IndexValueWriter::serialize_block(std::vector<uint8_t>& out) const {
  block_vint_serialize(values.size(), out);
  // The start is written even with no values, because the loader reads it whatever the count is.
  block_vint_serialize(values.empty() ? 0 : values[0].start, out);
  uint64_t prev_ord = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    const uint64_t end = i + 1 < values.size() ? values[i + 1].start : values[i].end;
    block_vint_serialize(end - values[i].start, out);
    block_vint_serialize(values[i].first_ordinal - prev_ord, out);
    prev_ord = values[i].first_ordinal;
  }
}

IoResult<size_t> IndexValueReader::load(std::span<const uint8_t> data) {
  values.clear();
  const size_t total = data.size();
  auto n = block_vint_deserialize(data);
  if (!n) return std::unexpected(n.error());
  auto start = block_vint_deserialize(data);
  if (!start) return std::unexpected(start.error());
  if (*n > data.size()) return io_fail(IoErrorKind::InvalidData, "Values cut short");
  uint64_t s = *start, ord = 0;
  for (uint64_t i = 0; i < *n; ++i) {
    auto len = block_vint_deserialize(data);
    if (!len) return std::unexpected(len.error());
    auto d = block_vint_deserialize(data);
    if (!d) return std::unexpected(d.error());
    ord += *d;
    values.push_back({s, s + *len, ord});
    s += *len;
  }
  return total - data.size();
}

// Fixed-width layout: a u32 count, then per list a u32 length and its items as u32, little-endian
// throughout.
void VecU32ValueWriter::serialize_block(std::vector<uint8_t>& out) const {
  pw::ByteWriter w(out);
  w.le<uint32_t>(uint32_t(values.size()));
  for (const auto& v : values) {
    w.le<uint32_t>(uint32_t(v.size()));
    for (uint32_t x : v) w.le<uint32_t>(x);
  }
}

IoResult<size_t> VecU32ValueReader::load(std::span<const uint8_t> data) {
  values.clear();
  pw::ByteReader r(data);
  auto cut = [] { return io_fail(IoErrorKind::InvalidData, "u32 list values cut short"); };
  auto n = r.le<uint32_t>();
  if (!n) return cut();
  for (uint32_t i = 0; i < *n; ++i) {
    auto len = r.le<uint32_t>();
    // Compared in 64 bits so the product cannot wrap, and before the vector is sized. Once it
    // passes, the unchecked reads below have their bytes.
    if (!len || uint64_t(*len) * 4 > r.remaining()) return cut();
    std::vector<uint32_t> v(*len);
    for (auto& x : v) x = *r.le<uint32_t>();
    values.push_back(std::move(v));
  }
  return r.position();
}

// Packs both lengths into one byte when they fit in four bits: keeping 3 and adding 2 gives 0x23.
// Longer ones take the marker 0x01 and two varints. The short form of keep 1, add 0 would be the
// same byte as the marker, but keys in increasing order do not produce it.
template <typename VW>
void DeltaWriter<VW>::write_suffix(size_t keep, std::span<const uint8_t> suffix) {
  const size_t add = suffix.size();
  if (keep > 15 || add > 15) {
    block_.push_back(0x01);
    block_vint_serialize(keep, block_);
    block_vint_serialize(add, block_);
  } else {
    block_.push_back(uint8_t(add << 4 | keep));
  }
  block_.insert(block_.end(), suffix.begin(), suffix.end());
}

// Writes one block as a u32 length, a flag byte, the values and then the keys, and returns the
// range it fills, header included. With no keys pending it writes nothing and returns an empty
// optional, so a repeated flush is harmless.
template <typename VW>
IoResult<std::optional<ByteRange>> DeltaWriter<VW>::flush_block() {
  if (block_.empty()) return std::optional<ByteRange>();
  const uint64_t start = written_;
  scratch_.clear();
  values_.serialize_block(scratch_);
  values_.clear();
  uint8_t head[5];
  // The length counts the flag byte but not itself: 3 bytes of values and 10 of keys give 14,
  // while written_ grows by 18.
  pw::store_le<uint32_t>(head, uint32_t(scratch_.size() + block_.size() + 1));
  head[4] = 0;
  if (auto r = out_.write_all(std::span<const uint8_t>(head, 5)); !r)
    return std::unexpected(r.error());
  if (auto r = out_.write_all(scratch_); !r) return std::unexpected(r.error());
  if (auto r = out_.write_all(block_); !r) return std::unexpected(r.error());
  written_ += 5 + scratch_.size() + block_.size();
  block_.clear();
  scratch_.clear();
  return std::optional<ByteRange>(ByteRange{start, written_});
}

// The template bodies live in this file, so each value writer used elsewhere needs its
// instantiation here.
template class DeltaWriter<VoidValueWriter>;
template class DeltaWriter<RangeValueWriter>;
template class DeltaWriter<U64MonotonicValueWriter>;
template class DeltaWriter<IndexValueWriter>;
template class DeltaWriter<VecU32ValueWriter>;

BlockReader::BlockReader(std::vector<OwnedBytes> slices) : slices_(std::move(slices)) {}

// Makes the next block the current buffer, or returns false at the end. A block must lie wholly
// inside one slice; empty slices are skipped. The buffer is reset first, so an end or an error
// leaves no stale bytes to read.
IoResult<bool> BlockReader::read_block() {
  offset_ = 0;
  buffer_ = {};
  while (current_.is_empty()) {
    if (next_slice_ == slices_.size()) return false;
    current_ = slices_[next_slice_++];
  }
  if (current_.len() < 4) return io_fail(IoErrorKind::UnexpectedEof, "failed to read block_len");
  const uint32_t len = pw::load_le<uint32_t>(current_.data());
  // A length of 0 is the end marker, and 1 would be a flag byte with nothing behind it. The slice
  // is not advanced, so a further call stops here again.
  if (len < 2) return false;
  if (current_.len() - 4 < size_t(len)) {
    return io_fail(IoErrorKind::UnexpectedEof, "failed to read block content");
  }
  if (current_[4] == 1) {
    return io_fail(IoErrorKind::Unsupported, "zstd-compression feature is not enabled");
  }
  // Skips the length and the flag byte. The view has to be taken before the slice advances past
  // the block.
  buffer_ = current_.as_slice().subspan(5, size_t(len) - 1);
  current_.advance(4 + size_t(len));
  ++blocks_loaded_;
  return true;
}

// Steps to the next key. When the buffer is used up it loads a block, reads all its values at
// once, then moves past them to the keys, with idx_ numbering the key within the block. The kept
// length is not compared with the previous key, which is not held here; the caller does that.
template <typename VR>
IoResult<bool> DeltaReader<VR>::advance() {
  if (blocks_.offset() >= blocks_.buffer().size()) {
    auto loaded = blocks_.read_block();
    if (!loaded) return std::unexpected(loaded.error());
    if (!*loaded) return false;
    auto used = values_.load(blocks_.buffer());
    if (!used) return std::unexpected(used.error());
    blocks_.advance(*used);
    idx_ = 0;
  } else {
    ++idx_;
  }
  auto rest = blocks_.rest();
  if (rest.empty()) return false;
  const size_t before = rest.size();
  const uint8_t first = rest[0];
  rest = rest.subspan(1);
  uint64_t keep, add;
  if (first == 0x01) {
    auto k = block_vint_deserialize(rest);
    if (!k) return std::unexpected(k.error());
    auto a = block_vint_deserialize(rest);
    if (!a) return std::unexpected(a.error());
    keep = *k;
    add = *a;
  } else {
    keep = first & 0x0F;
    add = first >> 4;
  }
  if (add > rest.size()) return io_fail(IoErrorKind::InvalidData, "Key suffix runs past its block");
  // First passes the header bytes just parsed, so that offset() is where the suffix starts.
  blocks_.advance(before - rest.size());
  suffix_start_ = blocks_.offset();
  suffix_end_ = suffix_start_ + size_t(add);
  blocks_.advance(size_t(add));
  keep_ = size_t(keep);
  return true;
}

template class DeltaReader<VoidValueReader>;
template class DeltaReader<RangeValueReader>;
template class DeltaReader<U64MonotonicValueReader>;
template class DeltaReader<IndexValueReader>;
template class DeltaReader<VecU32ValueReader>;

}  // namespace tessivo::sstable
