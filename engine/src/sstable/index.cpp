// The sorted-string-table indexes: the version-3 index (written and read)
// and the version-2 index (read only); both layouts are drawn in
// tessivo/sstable/index.h.
#include "tessivo/sstable/index.h"

#include <algorithm>

#include "base/byte_io.h"
#include "base/internal_fault.h"
#include "tessivo/common/bitpacker.h"
#include "tessivo/fst/builder.h"
#include "tessivo/fst/stream.h"
#include "tessivo/fst/write_sink.h"

namespace tessivo::sstable {
namespace {

// Bytes in one run record: three u64, two u32, two u8 and one u16, or 24 + 8 + 2 + 2.
constexpr size_t kMetaLen = 36;

// w bits at bit b of data, bytes past the end reading as zero. Requires w <= 56.
uint64_t read_field(std::span<const uint8_t> data, uint64_t b, uint8_t w) {
  if (w == 0) return 0;
  // Starts zeroed, so a field near the end of the data can be loaded as a whole word.
  uint8_t buf[8] = {};
  const uint64_t byte = b / 8;
  if (byte < data.size()) {
    std::copy_n(data.data() + byte, std::min<size_t>(8, data.size() - byte), buf);
  }
  // The shift is at most 7, so a field of up to 56 bits still lies inside the 64 bits loaded.
  return (pw::load_le<uint64_t>(buf) >> (b % 8)) & ((uint64_t{1} << w) - 1);
}

// The fixed-size record of one run of block addresses. Starts and ordinals are predicted by a
// straight line from a base, and a packed bit field per position corrects the prediction.
// Corrections can be negative, so they are stored with half the field's range added.
struct RunMeta {
  uint64_t data_offset, base_start, base_ordinal;
  uint32_t start_slope, ordinal_slope;
  uint8_t ordinal_bits, start_bits;
  uint16_t last_index;

  // Reads the fields in the order BlockAddrStoreWriter::flush_block writes them. The caller must
  // have kMetaLen bytes at p.
  static RunMeta read(const uint8_t* p) {
    return {pw::load_le<uint64_t>(p),
            pw::load_le<uint64_t>(p + 8),
            pw::load_le<uint64_t>(p + 16),
            pw::load_le<uint32_t>(p + 24),
            pw::load_le<uint32_t>(p + 28),
            p[32],
            p[33],
            pw::load_le<uint16_t>(p + 34)};
  }

  // The address at position q of the run, or nothing when the run's bytes
  // do not hold it.
  std::optional<BlockAddr> decode(std::span<const uint8_t> packed, uint64_t q) const {
    const uint8_t h = start_bits, l = ordinal_bits;
    // Refuses widths the shifts below and read_field cannot take, and an offset that subspan could
    // not accept.
    if (h == 0 || h > 56 || l == 0 || l > 56 || data_offset > packed.size()) return std::nullopt;
    const auto data = packed.subspan(size_t(data_offset));
    const uint64_t start_shift = uint64_t{1} << (h - 1);
    const uint64_t ordinal_shift = uint64_t{1} << (l - 1);
    const uint64_t s = start_slope, t = ordinal_slope;
    // Position 0 has no packed entry, as its start and ordinal are the bases. The first packed
    // field is the start of position 1, or the end of a run of one block, and serves as the end
    // here.
    if (q == 0) {
      return BlockAddr{base_start, base_start + s + read_field(data, 0, h) - start_shift,
                       base_ordinal};
    }
    if (q - 1 >= last_index) return std::nullopt;
    // An entry is a start field followed by an ordinal field. Position q has entry q - 1, and the
    // start field of entry q gives its end, hence the need for q * r + h bits.
    const uint64_t r = uint64_t(h) + l;
    if (data.size() * 8 < q * r + h) return std::nullopt;
    BlockAddr a;
    // Unsigned arithmetic wraps, so a negative correction comes out right. With base 0, slope 100
    // and width 5 the shift is 16: at q = 1 the fields 16 and 26 give start 100 and end 200 + 26 -
    // 16 = 210.
    a.start = base_start + s * q + read_field(data, (q - 1) * r, h) - start_shift;
    a.end = base_start + s * (q + 1) + read_field(data, q * r, h) - start_shift;
    a.first_ordinal = base_ordinal + t * q + read_field(data, (q - 1) * r + h, l) - ordinal_shift;
    return a;
  }
};

}  // namespace

// Picks a slope through the origin and the field width for the remaining errors. It takes the
// points with the highest and lowest ratio and divides the sum of their values by the sum of their
// indices, rounded. Points (1,100), (2,210), (3,290) have ratios 100, 105, 96, so the slope is
// (210 + 290 + 2) / 5 = 100. The largest error is 10, which needs 4 bits, plus one makes 5.
// Indices must not be zero.
std::pair<uint32_t, uint8_t> find_best_slope(
    std::span<const std::pair<uint64_t, uint64_t>> points) {
  PW_ASSERT(!points.empty());
  size_t imax = 0, imin = 0;
  uint32_t rmax = 0, rmin = 0;
  for (size_t k = 0; k < points.size(); ++k) {
    const auto [i, v] = points[k];
    const uint32_t ratio = uint32_t(v / i);
    if (k == 0 || ratio >= rmax) rmax = ratio, imax = k;
    if (k == 0 || ratio <= rmin) rmin = ratio, imin = k;
  }
  const auto [i_max, v_max] = points[imax];
  const auto [i_min, v_min] = points[imin];
  const uint64_t den = i_max + i_min;
  const uint32_t slope = uint32_t((v_max + v_min + den / 2) / den);
  uint64_t deviation = 0;
  for (const auto& [i, v] : points) {
    const int64_t d = int64_t(v - uint64_t(slope) * i);
    // The magnitude is formed in unsigned arithmetic, as negating the lowest int64 would overflow.
    const uint64_t mag = d < 0 ? uint64_t(0) - uint64_t(d) : uint64_t(d);
    deviation = std::max(deviation, mag);
  }
  // The extra bit makes room for the sign: errors from -10 to 10 plus 16 become 6 to 26, which fit
  // in 5 bits.
  return {slope, uint8_t(compute_num_bits(deviation) + 1)};
}

// Full runs are written out by themselves; the caller must call flush_block after the last address
// for a partial run.
void BlockAddrStoreWriter::write_block_meta(const BlockAddr& addr) {
  pending_.push_back(addr);
  if (pending_.size() == kRunLen) flush_block();
}

// Turns the pending addresses into one metadata record and its packed fields. Only the end of the
// last block is stored, as decode takes the others from the following start, so blocks in a run
// must be contiguous.
void BlockAddrStoreWriter::flush_block() {
  if (pending_.empty()) return;
  const size_t m = pending_.size();
  const uint64_t base_start = pending_[0].start, base_ord = pending_[0].first_ordinal;
  std::vector<std::pair<uint64_t, uint64_t>> starts, ords;
  for (size_t k = 1; k < m; ++k) {
    starts.emplace_back(k, pending_[k].start - base_start);
    ords.emplace_back(k, pending_[k].first_ordinal - base_ord);
  }
  const uint64_t end = pending_[m - 1].end - base_start;
  // The run's end joins the starts as point m, so it shares their slope and width. Starts 0, 100,
  // 210 with end 290 give the points 100, 210, 290.
  starts.emplace_back(m, end);
  const auto [s, h] = find_best_slope(starts);
  // A single block has no ordinal points, and find_best_slope needs at least one. The width stays
  // 1 because decode refuses 0.
  uint32_t t = 0;
  uint8_t l = 1;
  if (m >= 2) std::tie(t, l) = find_best_slope(ords);
  PW_ASSERT(h <= 56 && l <= 56);
  pw::ByteWriter meta(metadata_);
  // This is the byte offset of the run's fields, so the record has to be made before anything is
  // packed.
  meta.le<uint64_t>(packed_.size());
  meta.le<uint64_t>(base_start);
  meta.le<uint64_t>(base_ord);
  meta.le<uint32_t>(s);
  meta.le<uint32_t>(t);
  meta.u8(l);
  meta.u8(h);
  meta.le<uint16_t>(uint16_t(m - 1));
  VecWriter out(packed_);
  BitPacker packer;
  const uint64_t hs = uint64_t{1} << (h - 1), ls = uint64_t{1} << (l - 1);
  // Start and ordinal fields alternate, in the order decode expects; the closing end field has no
  // ordinal beside it.
  for (size_t k = 1; k < m; ++k) {
    (void)packer.write(starts[k - 1].second - uint64_t(s) * k + hs, h, out);
    (void)packer.write(ords[k - 1].second - uint64_t(t) * k + ls, l, out);
  }
  (void)packer.write(end - uint64_t(s) * m + hs, h, out);
  (void)packer.flush(out);
  pending_.clear();
}

// Runs are full except possibly the last, so the quotient names the run and the remainder the
// position in it.
std::optional<BlockAddr> BlockAddrStore::get(uint64_t block) const {
  const uint64_t run = block / BlockAddrStoreWriter::kRunLen;
  if (run >= run_count()) return std::nullopt;
  const RunMeta meta = RunMeta::read(metadata_.data() + run * kMetaLen);
  return meta.decode(packed_.as_slice(), block % BlockAddrStoreWriter::kRunLen);
}

// Searches the run bases first and then the positions inside one run, decoding an address per
// probe. Needs first ordinals in increasing order. An ordinal below the first base gives block 0,
// and one past the last key gives the last block, so the caller must check the range.
std::optional<std::pair<uint64_t, BlockAddr>> BlockAddrStore::binary_search_ord(uint64_t x) const {
  const uint64_t runs = run_count();
  if (runs == 0) return std::nullopt;
  // The last run whose base ordinal is at most x.
  uint64_t lo = 0, hi = runs;
  while (hi - lo > 1) {
    const uint64_t mid = (lo + hi) / 2;
    if (RunMeta::read(metadata_.data() + mid * kMetaLen).base_ordinal <= x) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  const RunMeta meta = RunMeta::read(metadata_.data() + lo * kMetaLen);
  // The last position whose first ordinal is at most x.
  uint64_t plo = 0, phi = uint64_t(meta.last_index) + 1;
  // Position 0 is never probed: its ordinal is the base, which the run search has already
  // compared.
  while (phi - plo > 1) {
    const uint64_t mid = (plo + phi) / 2;
    const auto a = meta.decode(packed_.as_slice(), mid);
    if (!a) return std::nullopt;
    if (a->first_ordinal <= x) {
      plo = mid;
    } else {
      phi = mid;
    }
  }
  const auto a = meta.decode(packed_.as_slice(), plo);
  if (!a) return std::nullopt;
  return std::pair{lo * BlockAddrStoreWriter::kRunLen + plo, *a};
}

void SSTableIndexBuilder::add_block(std::span<const uint8_t> last_key, ByteRange range,
                                    uint64_t first_ordinal) {
  blocks_.push_back(BlockMeta{{last_key.begin(), last_key.end()},
                              BlockAddr{range.start, range.end, first_ordinal}});
}

// Cuts the last block's key to a shorter one that is still at least the old key and below next, so
// lookups keep finding the right block. With "abcdef" and next "abzz" the common prefix is 2, the
// byte after the first difference rises from d to e, and "abce" is kept. The last key must be
// strictly below next.
void SSTableIndexBuilder::shorten_last_block_key_given_next_key(std::span<const uint8_t> next) {
  if (blocks_.empty()) return;
  std::vector<uint8_t>& p = blocks_.back().last_key;
  PW_ASSERT(std::ranges::lexicographical_compare(p, next));
  const size_t i = common_prefix_len(p, next);
  // The key is a prefix of next, so there is no differing byte to cut behind.
  if (i == p.size()) return;
  // Starts one past the differing byte: raising that byte itself could reach next. A 255 cannot be
  // raised, so the search moves on, and if none can be, the key stays whole.
  for (size_t j = i + 1; j < p.size(); ++j) {
    if (p[j] != 255) {
      ++p[j];
      p.resize(j + 1);
      return;
    }
  }
}

// Writes an FST from last key to block number, the u64 length of the run records, the records and
// the packed fields, and returns the FST's length, which load needs to find the rest. With at most
// one block it writes nothing and returns 0.
IoResult<uint64_t> SSTableIndexBuilder::serialize(Write& out) const {
  if (blocks_.size() <= 1) return uint64_t{0};
  fst::WriteSink sink(out);
  fst::Builder builder(sink);
  for (size_t b = 0; b < blocks_.size(); ++b) {
    if (auto r = builder.insert(blocks_[b].last_key, b); !r) {
      return std::unexpected(sink.to_io_error(r.error()));
    }
  }
  if (auto r = builder.finish(); !r) return std::unexpected(sink.to_io_error(r.error()));
  const uint64_t fst_len = builder.bytes_written();
  BlockAddrStoreWriter store;
  for (const auto& b : blocks_) store.write_block_meta(b.addr);
  // Writes out the last, partial run; without this its blocks would be missing.
  store.flush_block();
  std::vector<uint8_t> len;
  pw::ByteWriter(len).le<uint64_t>(store.metadata().size());
  if (auto r = out.write_all(len); !r) return std::unexpected(r.error());
  if (auto r = out.write_all(store.metadata()); !r) return std::unexpected(r.error());
  if (auto r = out.write_all(store.packed()); !r) return std::unexpected(r.error());
  return fst_len;
}

IoResult<SSTableIndexV3> SSTableIndexV3::load(const OwnedBytes& bytes, uint64_t fst_len) {
  // The first test keeps the subtraction in the second from wrapping. The 8 bytes are the metadata
  // length behind the FST.
  if (fst_len > bytes.len() || bytes.len() - fst_len < 8) {
    return io_fail(IoErrorKind::InvalidData, "SSTable index is shorter than its FST length says");
  }
  const OwnedBytes fst_bytes = bytes.slice(0, size_t(fst_len));
  // The FST reads the bytes in place, so it is given shared ownership of them to keep them alive.
  auto owner = std::make_shared<const OwnedBytes>(fst_bytes);
  auto fst = fst::Fst::open(owner->as_slice(), owner);
  if (!fst) return io_fail(IoErrorKind::InvalidData, fst.error().to_string());
  const size_t rest = size_t(fst_len) + 8;
  const uint64_t meta_len = pw::load_le<uint64_t>(bytes.data() + fst_len);
  if (meta_len > bytes.len() - rest) {
    return io_fail(IoErrorKind::InvalidData, "SSTable index metadata exceeds the index");
  }
  return SSTableIndexV3(std::move(*fst),
                        BlockAddrStore(bytes.slice(rest, rest + size_t(meta_len)),
                                       bytes.slice(rest + size_t(meta_len), bytes.len())));
}

// Finds the first last-key not below key; its output is the block number. With last keys "f" and
// "m", key "g" gives block 1 whether or not it is in the table. A key above the last one gives
// nothing.
std::optional<uint64_t> SSTableIndexV3::locate_with_key(std::span<const uint8_t> key) const {
  auto s = fst::StreamBuilder<>(fst_).ge(key).into_stream();
  auto item = s.next();
  if (!item) return std::nullopt;
  return item->output;
}

// Reads the index as a run of blocks in the table's own format, rebuilding each full key from the
// one before. Reader errors of whatever kind are reported as corruption.
IoResult<SSTableIndexV2> SSTableIndexV2::load(const OwnedBytes& bytes) {
  DeltaReader<IndexValueReader> reader(std::vector<OwnedBytes>{bytes});
  std::vector<BlockMeta> blocks;
  std::vector<uint8_t> key;
  for (;;) {
    auto more = reader.advance();
    if (!more) return std::unexpected(sstable_corruption());
    if (!*more) break;
    const size_t keep = reader.common_prefix_len();
    // The kept prefix comes from the file. Without this check resize would lengthen the key with
    // zero bytes.
    if (keep > key.size()) return std::unexpected(sstable_corruption());
    key.resize(keep);
    const auto suffix = reader.suffix();
    key.insert(key.end(), suffix.begin(), suffix.end());
    const BlockAddr addr = reader.value();
    // Lookups binary-search both keys and first ordinals: an index that is
    // not sorted by both is damaged.
    if (!blocks.empty() && (!std::ranges::lexicographical_compare(blocks.back().last_key, key) ||
                            addr.first_ordinal < blocks.back().addr.first_ordinal)) {
      return std::unexpected(sstable_corruption());
    }
    // The end is a start plus a length from the file, and a sum that wraps shows up here.
    if (addr.end < addr.start) return std::unexpected(sstable_corruption());
    blocks.push_back(BlockMeta{key, addr});
  }
  return SSTableIndexV2(std::move(blocks));
}

std::optional<uint64_t> SSTableIndexV2::locate_with_key(std::span<const uint8_t> key) const {
  const auto it = std::ranges::partition_point(blocks_, [&](const BlockMeta& b) {
    return std::ranges::lexicographical_compare(b.last_key, key);
  });
  if (it == blocks_.end()) return std::nullopt;
  return uint64_t(it - blocks_.begin());
}

// Takes the last block starting at or below ord: first ordinals 0, 40, 90 and ord 50 give block 1.
// As in the version-3 search, an ordinal before the first block gives block 0.
std::optional<uint64_t> SSTableIndexV2::locate_with_ord(uint64_t ord) const {
  const auto it = std::ranges::partition_point(
      blocks_, [&](const BlockMeta& b) { return b.addr.first_ordinal <= ord; });
  if (it == blocks_.begin()) return blocks_.empty() ? std::nullopt : std::optional<uint64_t>(0);
  return uint64_t(it - blocks_.begin() - 1);
}

// A table of one block holds just its address and no key, so the answer is 0 for any key; whether
// the key exists is found by reading the block.
std::optional<uint64_t> SSTableIndex::locate_with_key(std::span<const uint8_t> key) const {
  if (std::holds_alternative<BlockAddr>(index_)) return uint64_t{0};
  if (const auto* v2 = std::get_if<SSTableIndexV2>(&index_)) return v2->locate_with_key(key);
  return std::get<SSTableIndexV3>(index_).locate_with_key(key);
}

std::optional<std::pair<uint64_t, BlockAddr>> SSTableIndex::get_block_with_ord(uint64_t ord) const {
  if (const auto* single = std::get_if<BlockAddr>(&index_)) return std::pair{uint64_t{0}, *single};
  if (const auto* v2 = std::get_if<SSTableIndexV2>(&index_)) {
    const auto b = v2->locate_with_ord(ord);
    if (!b) return std::nullopt;
    return std::pair{*b, *v2->get_block(*b)};
  }
  return std::get<SSTableIndexV3>(index_).store().binary_search_ord(ord);
}

std::optional<std::pair<uint64_t, BlockAddr>> SSTableIndex::get_block_with_key(
    std::span<const uint8_t> key) const {
  const auto b = locate_with_key(key);
  if (!b) return std::nullopt;
  const auto addr = get_block(*b);
  if (!addr) return std::nullopt;
  return std::pair{*b, *addr};
}

// The single-block form ignores the number and returns its one address.
std::optional<BlockAddr> SSTableIndex::get_block(uint64_t block) const {
  if (const auto* single = std::get_if<BlockAddr>(&index_)) return *single;
  if (const auto* v2 = std::get_if<SSTableIndexV2>(&index_)) return v2->get_block(block);
  return std::get<SSTableIndexV3>(index_).get_block(block);
}

}  // namespace tessivo::sstable
