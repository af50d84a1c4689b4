// The term information store; its byte layout is drawn in
// tessivo/termdict/term_info_store.h.
#include "tessivo/termdict/term_info_store.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/byte_io.h"
#include "base/internal_fault.h"
#include "termdict/messages.h"
#include "tessivo/common/bitpacker.h"

namespace tessivo {
namespace {

namespace msg = termdict_messages;

// 8 bytes of offset into the packed data, 28 of the reference term and 3 bit widths.
constexpr size_t kBlockMetaLen = 39;
// read_bits() loads 64 bits and shifts out up to 7 of them, which leaves room for 56.
constexpr uint8_t kMaxReadableWidth = 56;

// w bits at bit x of data; bytes past the end read as zero. Requires w <= 56.
inline uint64_t read_bits(std::span<const uint8_t> data, uint64_t x, uint8_t w) {
  if (w == 0) return 0;
  const uint64_t byte = x / 8;
  uint64_t word = 0;
  if (byte < data.size()) {
    // Near the end fewer than 8 bytes remain; the zeroed buffer supplies the others.
    const size_t avail = std::min<size_t>(8, data.size() - byte);
    uint8_t buf[8] = {};
    std::copy_n(data.data() + byte, avail, buf);
    word = pw::load_le<uint64_t>(buf);
  }
  // For x = 13 and w = 5 the word starts at byte 1, is shifted by 5 and masked with 31.
  return (word >> (x % 8)) & ((uint64_t{1} << w) - 1);
}

}  // namespace

TermInfoStoreWriter::TermInfoStoreWriter() { pending_.reserve(kBlockLen); }

IoResult<void> TermInfoStoreWriter::write_term_info(const TermInfo& info) {
  // Tested before the term is counted, so a rejected term takes no ordinal.
  if (!info.fits_serialized_form()) {
    return io_fail(IoErrorKind::InvalidInput,
                   msg::fill(msg::kRangeTooLong, {std::to_string(info.postings_len()),
                                                  std::to_string(info.positions_len())}));
  }
  ++num_terms_;
  pending_.push_back(info);
  if (pending_.size() == kBlockLen) return flush_block();
  return {};
}

// Stores the first term in full and the others as bit-packed offsets from it. Ends are not packed
// for each term: get() takes the next term's start, so ranges must follow one another without
// gaps. For postings 100 to 130 and 130 to 150, the packed values are 30 and the closing 50, at 6
// bits each.
IoResult<void> TermInfoStoreWriter::flush_block() {
  PW_ASSERT(!pending_.empty());
  const TermInfo& ref = pending_.front();
  const TermInfo& last = pending_.back();
  uint32_t max_doc_freq = 0;
  // Starts at 1, since the reference term keeps its doc_freq in the block meta.
  for (size_t k = 1; k < pending_.size(); ++k) {
    max_doc_freq = std::max(max_doc_freq, pending_[k].doc_freq);
  }
  const uint8_t dw = compute_num_bits(max_doc_freq);
  // The distance to the block's end is the largest offset in it, so its width serves all the
  // starts.
  const uint64_t postings_end = last.postings_end - ref.postings_start;
  const uint64_t positions_end = last.positions_end - ref.positions_start;
  const uint8_t pw = compute_num_bits(postings_end);
  const uint8_t qw = compute_num_bits(positions_end);
  // If the last range ends before the first begins, the subtractions above have wrapped around.
  // This is caught before anything is appended to the block.
  if (pw > kMaxReadableWidth || qw > kMaxReadableWidth || last.postings_end < ref.postings_start ||
      last.positions_end < ref.positions_start) {
    return io_fail(IoErrorKind::InvalidInput, msg::kOffsetTooLarge);
  }

  pw::ByteWriter meta(block_metas_);
  // Read before the block's bits are added: this is the byte where they start.
  meta.le<uint64_t>(packed_.size());
  ref.serialize_into(block_metas_);
  meta.u8(dw);
  meta.u8(pw);
  meta.u8(qw);

  VecWriter out(packed_);
  BitPacker packer;
  for (size_t k = 1; k < pending_.size(); ++k) {
    const TermInfo& t = pending_[k];
    if (auto r = packer.write(t.postings_start - ref.postings_start, pw, out); !r) return r;
    if (auto r = packer.write(t.positions_start - ref.positions_start, qw, out); !r) return r;
    if (auto r = packer.write(t.doc_freq, dw, out); !r) return r;
  }
  // The closing ends stand where a further term's starts would, so get() reads the last term like
  // the others.
  if (auto r = packer.write(postings_end, pw, out); !r) return r;
  if (auto r = packer.write(positions_end, qw, out); !r) return r;
  // Fills up the last byte, so that the next block starts on a byte boundary.
  if (auto r = packer.flush(out); !r) return r;
  pending_.clear();
  return {};
}

// Flushes the last, partly filled block, then writes a 16-byte header with the length of the block
// metas and the number of terms, the metas and the packed bits.
IoResult<void> TermInfoStoreWriter::serialize(Write& out) {
  if (!pending_.empty()) {
    if (auto r = flush_block(); !r) return r;
  }
  std::vector<uint8_t> header;
  pw::ByteWriter w(header);
  w.le<uint64_t>(block_metas_.size());
  w.le<uint64_t>(num_terms_);
  if (auto r = out.write_all(header); !r) return r;
  if (auto r = out.write_all(block_metas_); !r) return r;
  return out.write_all(packed_);
}

IoResult<TermInfoStore> TermInfoStore::open(const FileSlice& slice) {
  if (slice.len() < 16) return io_fail(IoErrorKind::UnexpectedEof, msg::kEof);
  auto [head_slice, rest] = slice.split(16);
  auto head = head_slice.read_bytes();
  if (!head) return std::unexpected(head.error());
  const uint64_t meta_len = pw::load_le<uint64_t>(head->data());
  TermInfoStore store;
  store.num_terms_ = pw::load_le<uint64_t>(head->data() + 8);
  if (meta_len > rest.len()) {
    return io_fail(
        IoErrorKind::InvalidData,
        msg::fill(msg::kBlockMetaTooLong, {std::to_string(meta_len), std::to_string(rest.len())}));
  }
  auto [meta_slice, packed_slice] = rest.split(size_t(meta_len));
  auto metas = meta_slice.read_bytes();
  if (!metas) return std::unexpected(metas.error());
  auto packed = packed_slice.read_bytes();
  if (!packed) return std::unexpected(packed.error());
  store.block_metas_ = std::move(*metas);
  store.packed_ = std::move(*packed);
  return store;
}

IoResult<TermInfo> TermInfoStore::get(uint64_t ord) const {
  if (ord >= num_terms_) {
    return io_fail(
        IoErrorKind::InvalidData,
        msg::fill(msg::kOrdinalOutOfStore, {std::to_string(ord), std::to_string(num_terms_)}));
  }
  // If kBlockLen were 256, ordinal 600 would be entry 88 of block 2.
  const uint64_t block = ord / TermInfoStoreWriter::kBlockLen;
  const uint64_t k = ord % TermInfoStoreWriter::kBlockLen;
  const auto metas = block_metas_.as_slice();
  // The number of terms comes from the header, so the metas may hold fewer blocks than it implies.
  if (block >= metas.size() / kBlockMetaLen) {
    return io_fail(IoErrorKind::InvalidData, msg::kBadBlockMeta);
  }
  ByteView meta = metas.subspan(block * kBlockMetaLen, kBlockMetaLen);
  const uint64_t offset = pw::load_le<uint64_t>(meta.data());
  meta = meta.subspan(8);
  auto ref = TermInfo::deserialize(meta);
  if (!ref) return std::unexpected(ref.error());
  // The reference term is complete in the meta, ends included.
  if (k == 0) return *ref;
  // deserialize() has moved meta past the reference term, to the three widths.
  const uint8_t dw = meta[0], pw = meta[1], qw = meta[2];
  for (uint8_t w : {dw, pw, qw}) {
    if (w > kMaxReadableWidth) {
      return io_fail(IoErrorKind::InvalidData, msg::fill(msg::kWidthTooLarge, {std::to_string(w)}));
    }
  }
  const auto all = packed_.as_slice();
  const auto data = offset <= all.size() ? all.subspan(size_t(offset)) : ByteView{};
  // r is the bits per term and a the start of term k's row; the reference has no row, hence k - 1.
  // With dw = 3, pw = 6, qw = 5 and k = 3, r is 14 and a is 28: the starts are at bits 28 and 34,
  // doc_freq at 39, and the ends, from the next row, at 42 and 48.
  const uint64_t r = uint64_t(dw) + pw + qw;
  const uint64_t a = (k - 1) * r;
  TermInfo t;
  t.postings_start = ref->postings_start + read_bits(data, a, pw);
  t.postings_end = ref->postings_start + read_bits(data, a + r, pw);
  t.positions_start = ref->positions_start + read_bits(data, a + pw, qw);
  t.positions_end = ref->positions_start + read_bits(data, a + pw + r, qw);
  t.doc_freq = uint32_t(read_bits(data, a + pw + qw, dw));
  return t;
}

}  // namespace tessivo
