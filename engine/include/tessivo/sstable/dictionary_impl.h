// Template definitions of dictionary.h; include that header instead.
#pragma once

#include <type_traits>

#include "base/byte_io.h"
#include "base/internal_fault.h"
#include "tessivo/common/writer.h"
#include "tessivo/sstable/dictionary.h"
#include "tessivo/sstable/writer.h"

namespace tessivo::sstable {

// Whether the data area (blocks, then the 4-byte zero marker) ends with its
// first block: nothing but the marker may follow that block.
inline IoResult<bool> holds_at_most_one_block(const FileSlice& table) {
  if (table.len() < 4) return true;
  auto head = table.read_bytes_slice(0, 4);
  if (!head) return std::unexpected(head.error());
  // The length is widened to 64 bits so that adding the two 4-byte words below cannot wrap.
  const uint64_t block_len = pw::load_le<uint32_t>(head->data());
  // A zero length word is the end marker itself, so an empty table ends at byte 4. Otherwise the
  // block takes 4 + L bytes and the marker 4 more: L = 20 gives 28, and a longer table holds a
  // second block.
  const uint64_t end = block_len == 0 ? 4 : 4 + block_len + 4;
  return table.len() <= end;
}

// Works from the back of the file: the last 20 bytes are the footer (index offset in 8 bytes, term
// count in 8, version in 4), the index lies between the index offset and the footer, and what
// comes before it is the data area. The block contents are not decoded here, so damage inside a
// block shows up only when that block is read.
template <typename VR>
IoResult<Dictionary<VR>> Dictionary<VR>::open(const FileSlice& slice) {
  const uint64_t num_bytes = slice.len();
  if (slice.len() < 20) return io_fail(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
  auto [rest, footer_slice] = slice.split_from_end(20);
  auto footer = footer_slice.read_bytes();
  if (!footer) return std::unexpected(footer.error());
  const uint64_t index_offset = pw::load_le<uint64_t>(footer->data());
  const uint64_t num_terms = pw::load_le<uint64_t>(footer->data() + 8);
  const uint32_t version = pw::load_le<uint32_t>(footer->data() + 16);
  if (version != 2 && version != 3) {
    return io_fail(
        IoErrorKind::Other,
        "Unsupported sstable version, expected one of [2, 3], found " + std::to_string(version));
  }
  // The offset comes from the file and has to be checked before the split. An offset equal to the
  // length passes and leaves an empty index slice.
  if (index_offset > rest.len()) return std::unexpected(sstable_corruption());
  auto [table, index_slice] = rest.split(size_t(index_offset));
  auto index_bytes = index_slice.read_bytes();
  if (!index_bytes) return std::unexpected(index_bytes.error());
  if (version == 2) {
    auto loaded = SSTableIndexV2::load(*index_bytes);
    if (!loaded) return std::unexpected(sstable_corruption());
    return Dictionary(table, SSTableIndex(std::move(*loaded)), num_terms, num_bytes);
  }
  if (index_bytes->len() < 8) {
    return io_fail(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
  }
  // In version 3 the last 8 bytes of the index area give the length of the fst; body is what
  // precedes them.
  const size_t body = index_bytes->len() - 8;
  const uint64_t fst_len = pw::load_le<uint64_t>(index_bytes->data() + body);
  if (fst_len == 0) {
    // The writer leaves the index out only for tables of at most one block:
    // a table that says so while holding index bytes or more blocks lost its
    // length word, and a one-block index would answer wrongly past block 0.
    if (body != 0) return std::unexpected(sstable_corruption());
    auto one_block = holds_at_most_one_block(table);
    if (!one_block) return std::unexpected(one_block.error());
    if (!*one_block) return std::unexpected(sstable_corruption());
    // The single address spans the whole data area, end marker included. The block reader stops at
    // the marker because its length word is zero.
    return Dictionary(table, SSTableIndex(BlockAddr{0, index_offset, 0}), num_terms, num_bytes);
  }
  auto loaded = SSTableIndexV3::load(index_bytes->slice(0, body), fst_len);
  if (!loaded) return std::unexpected(sstable_corruption());
  return Dictionary(table, SSTableIndex(std::move(*loaded)), num_terms, num_bytes);
}

template <typename VR>
Dictionary<VR> Dictionary<VR>::empty() {
  std::vector<uint8_t> bytes;
  VecWriter sink(bytes);
  VoidWriter w(sink);
  // Writing into memory cannot fail, and the empty table always opens.
  PW_ASSERT(w.finish().has_value());
  return open(FileSlice(std::move(bytes))).value();
}

template <typename VR>
Dictionary<VR> Dictionary<VR>::from_keys(
    std::vector<std::vector<uint8_t>> keys) requires std::is_same_v<VR, VoidValueReader> {
  std::ranges::sort(keys, [](const auto& a, const auto& b) {
    // Orders keys by unsigned byte value, a shorter key before its extensions, which is the order
    // lookups and streams rely on.
    return std::ranges::lexicographical_compare(a, b);
  });
  std::vector<uint8_t> bytes;
  VecWriter sink(bytes);
  VoidWriter w(sink);
  for (const auto& k : keys) {
    if (!w.insert(k, {})) pw::internal_fault("writing a table into memory failed");
  }
  PW_ASSERT(w.finish().has_value());
  return open(FileSlice(std::move(bytes))).value();
}

// The two callers check ord against num_terms() first, so an index without a block for it
// contradicts the footer and is reported as damage.
template <typename VR>
IoResult<BlockAddr> Dictionary<VR>::block_with_ord(uint64_t ord) const {
  auto hit = index_.get_block_with_ord(ord);
  if (!hit) return std::unexpected(sstable_corruption());
  return hit->second;
}

// The block number is returned along with the address because stream() compares block numbers when
// it applies a limit.
template <typename VR>
IoResult<std::optional<std::pair<uint64_t, BlockAddr>>> Dictionary<VR>::block_with_key(
    std::span<const uint8_t> k) const {
  const auto b = index_.locate_with_key(k);
  if (!b) return std::nullopt;
  const auto addr = index_.get_block(*b);
  if (!addr) return std::unexpected(sstable_corruption());
  return std::pair{*b, *addr};
}

template <typename VR>
IoResult<OwnedBytes> Dictionary<VR>::read_range(uint64_t start, uint64_t end) const {
  // Addresses come from the index and may be damaged, so the range is checked against the data
  // area before it is narrowed to size_t and read.
  if (start > end || end > table_.len()) return std::unexpected(sstable_corruption());
  return table_.read_bytes_slice(size_t(start), size_t(end));
}

template <typename VR>
IoResult<DeltaReader<VR>> Dictionary<VR>::reader_for(uint64_t start, uint64_t end) const {
  auto bytes = read_range(start, end);
  if (!bytes) return std::unexpected(bytes.error());
  return DeltaReader<VR>(std::vector<OwnedBytes>{std::move(*bytes)});
}

// Keys are stored as deltas, so the key is rebuilt by replaying its block from the first key: with
// a first ordinal of 5, ordinal 7 takes three steps. The buffer out holds the previous key between
// steps.
template <typename VR>
IoResult<bool> Dictionary<VR>::ord_to_term(uint64_t ord, std::vector<uint8_t>& out) const {
  if (ord >= num_terms_) return false;
  auto block = block_with_ord(ord);
  if (!block) return std::unexpected(block.error());
  auto reader = reader_for(block->start, block->end);
  if (!reader) return std::unexpected(reader.error());
  // Without this check the loop would not run at all and the call would answer true with out left
  // as the caller passed it.
  if (ord < block->first_ordinal) return std::unexpected(sstable_corruption());
  for (uint64_t i = block->first_ordinal; i <= ord; ++i) {
    auto more = reader->advance();
    if (!more) return std::unexpected(more.error());
    if (!*more) return false;
    // A key cannot share more bytes than the previous key has; resizing anyway would pad the key
    // with zero bytes.
    if (reader->common_prefix_len() > out.size()) return std::unexpected(sstable_corruption());
    out.resize(reader->common_prefix_len());
    const auto suffix = reader->suffix();
    out.insert(out.end(), suffix.begin(), suffix.end());
  }
  return true;
}

// Scans one block without rebuilding its keys. It tracks ok, the number of leading bytes of key
// matched so far, and compares it with each entry's shared prefix length. For "abd" in a block
// "abc", "abe": the first entry matches 2 bytes and is smaller, the second keeps 2 bytes and its
// suffix "e" is above "d", so the answer is base + 1, not exact.
template <typename VR>
IoResult<TermOrdHit> Dictionary<VR>::term_ord_or_next(std::span<const uint8_t> key) const {
  const auto located = block_with_key(key);
  if (!located) return std::unexpected(located.error());
  const auto& block = *located;
  // Past the last block the ordinal is the largest u64: as an included lower bound it selects
  // nothing, as an excluded upper bound it cuts nothing off.
  if (!block) return TermOrdHit{false, ~uint64_t{0}};
  auto reader = reader_for(block->second.start, block->second.end);
  if (!reader) return std::unexpected(reader.error());
  const uint64_t base = block->second.first_ordinal;
  size_t ok = 0;
  uint64_t pos = 0;
  for (;;) {
    auto more = reader->advance();
    if (!more) return std::unexpected(more.error());
    // Every key of the block is smaller, so the answer is the ordinal that follows the block's
    // last key.
    if (!*more) return TermOrdHit{false, base + pos};
    const size_t keep = reader->common_prefix_len();
    // This entry repeats the byte at which the previous, smaller key fell below the sought one, so
    // it is smaller too and needs no comparison.
    if (keep > ok) {
      ++pos;
      continue;
    }
    // The entry departs from the previous key inside the matched part; since keys ascend, it is
    // above the sought key.
    if (keep < ok) return TermOrdHit{false, base + pos};
    const auto suffix = reader->suffix();
    const size_t n = std::min(suffix.size(), key.size() - ok);
    size_t i = 0;
    for (; i < n; ++i) {
      if (suffix[i] == key[ok]) {
        ++ok;
      } else if (suffix[i] > key[ok]) {
        return TermOrdHit{false, base + pos};
      } else {
        break;
      }
    }
    // The whole sought key is matched: the entry is either that key or a longer one starting with
    // it, which is the next key above.
    if (ok == key.size()) {
      const bool exact = keep + suffix.size() == key.size();
      return TermOrdHit{exact, base + pos};
    }
    ++pos;
  }
}

template <typename VR>
IoResult<std::pair<typename Dictionary<VR>::OrdBound, typename Dictionary<VR>::OrdBound>>
Dictionary<VR>::term_bounds_to_ord(const fst::Bound& lower, const fst::Bound& upper) const {
  using Kind = fst::Bound::Kind;
  // If a bound's key is absent and the next key has ordinal 5, a lower bound becomes "from 5,
  // included" and an upper bound "up to 5, excluded". Either way no key between them is gained or
  // lost. A key that is present keeps the bound's own kind.
  auto convert = [&](const fst::Bound& b, bool is_lower) -> IoResult<OrdBound> {
    if (b.is_unbounded()) return OrdBound{};
    auto hit = term_ord_or_next(b.key);
    if (!hit) return std::unexpected(hit.error());
    if (hit->exact) return OrdBound{b.kind, hit->ord};
    return OrdBound{is_lower ? Kind::Included : Kind::Excluded, hit->ord};
  };
  auto lo = convert(lower, true);
  if (!lo) return std::unexpected(lo.error());
  auto hi = convert(upper, false);
  if (!hi) return std::unexpected(hi.error());
  return std::pair{*lo, *hi};
}

// The reader and the rebuilt key survive from one ordinal to the next, so ordinals in the same
// block share one pass over it. On a false or error result, cb may already have run for earlier
// ordinals.
template <typename VR>
template <typename F>
IoResult<bool> Dictionary<VR>::sorted_ords_to_term_cb(std::span<const uint64_t> ords,
                                                      F&& cb) const {
  std::optional<DeltaReader<VR>> reader;
  std::optional<BlockAddr> block;
  uint64_t next_ord = 0;  // ordinal of the key the reader yields next
  std::vector<uint8_t> key;
  std::optional<uint64_t> previous;
  for (uint64_t ord : ords) {
    if (previous && ord < *previous) {
      pw::internal_fault("Ordinals were not sorted: received {} after {}", ord, *previous);
    }
    if (ord >= num_terms_) return false;
    const bool same = previous && ord == *previous;
    previous = ord;
    if (same) {
      // The reader has already moved past this key, so a repeated ordinal is served from the
      // buffer. The span given to cb views that buffer, which later ordinals overwrite.
      cb(std::span<const uint8_t>(key));
      continue;
    }
    auto b = block_with_ord(ord);
    if (!b) return std::unexpected(b.error());
    // A new block starts a new delta chain, so the key buffer and the ordinal count restart with
    // it.
    if (!block || *b != *block) {
      auto r = reader_for(b->start, b->end);
      if (!r) return std::unexpected(r.error());
      reader.emplace(std::move(*r));
      block = *b;
      next_ord = b->first_ordinal;
      key.clear();
    }
    // Within a block the ordinals only rise, so this catches an index whose block starts above the
    // ordinal it was asked for.
    if (ord < next_ord) return std::unexpected(sstable_corruption());
    while (next_ord <= ord) {
      auto more = reader->advance();
      if (!more) return std::unexpected(more.error());
      if (!*more) return false;
      if (reader->common_prefix_len() > key.size()) return std::unexpected(sstable_corruption());
      key.resize(reader->common_prefix_len());
      const auto suffix = reader->suffix();
      key.insert(key.end(), suffix.begin(), suffix.end());
      ++next_ord;
    }
    cb(std::span<const uint8_t>(key));
  }
  return true;
}

template <typename VR>
template <fst::Automaton A>
IoResult<Streamer<VR, A>> Dictionary<VR>::stream(fst::Bound lower, fst::Bound upper, A aut,
                                                 std::optional<uint64_t> limit) const {
  using S = Streamer<VR, A>;
  if constexpr (!std::is_same_v<A, fst::AlwaysMatch>) {
    return automaton_stream(std::move(lower), std::move(upper), std::move(aut));
  }
  // A plain range: one read from the lower key's block to the upper key's.
  uint64_t start = 0, end = table_.len(), first_ord = 0;
  uint64_t second = 0;  // the block whose first ordinal a limit counts from
  if (!lower.is_unbounded()) {
    const auto located = block_with_key(lower.key);
    if (!located) return std::unexpected(located.error());
    const auto& first = *located;
    // The lower key lies past the last block, so no key can be in range.
    if (!first) return S(std::nullopt, std::move(aut), {}, lower, upper);
    start = first->second.start;
    first_ord = first->second.first_ordinal;
    second = first->first + 1;
  }
  std::optional<uint64_t> last_block;
  if (!upper.is_unbounded()) {
    // When the upper key lies past the last block, end stays at the end of the data area.
    const auto located = block_with_key(upper.key);
    if (!located) return std::unexpected(located.error());
    if (const auto& last = *located) {
      end = last->second.end;
      last_block = last->first;
    }
  }
  if (limit) {
    // Keys of the lower key's block may lie below the lower bound, so the
    // count starts at the next block.
    if (const auto from = index_.get_block(second)) {
      // With a limit of 10 and a next block starting at ordinal 100, reading goes through the
      // block that holds ordinal 110. If there is no such block, the end is left as it was.
      if (const auto cap = index_.get_block_with_ord(from->first_ordinal + *limit)) {
        // The limit may only shorten the read, never carry it past the upper key's block.
        if (!last_block || cap->first < *last_block) end = cap->second.end;
      }
    }
  }
  // Happens when the upper key's block comes before the lower key's, as with crossed bounds.
  if (start >= end) return S(std::nullopt, std::move(aut), {}, lower, upper);
  auto reader = reader_for(start, end);
  if (!reader) return std::unexpected(reader.error());
  // Only the first block's ordinal is passed: the blocks are read without gaps, so the streamer
  // counts on across them. Keys outside the bounds in the edge blocks are left for the streamer to
  // filter.
  return S(std::move(*reader), std::move(aut), {first_ord}, std::move(lower), std::move(upper));
}

// Intersects the blocks the index proposes for the automaton with the block numbers the bounds
// allow, then reads the survivors in as few slices as possible. The exact bounds and the automaton
// are applied again key by key in Streamer::advance().
template <typename VR>
template <fst::Automaton A>
IoResult<Streamer<VR, A>> Dictionary<VR>::automaton_stream(fst::Bound lower, fst::Bound upper,
                                                           A aut) const {
  using S = Streamer<VR, A>;
  // Serves both ends: as first it rules out the blocks, since the lower key is past the table; as
  // last it lets them all through.
  constexpr uint64_t kNone = ~uint64_t{0};
  const uint64_t first =
      lower.is_unbounded() ? 0 : index_.locate_with_key(lower.key).value_or(kNone);
  const uint64_t last =
      upper.is_unbounded() ? kNone : index_.locate_with_key(upper.key).value_or(kNone);
  auto blocks = index_.get_blocks_for_automaton(aut);
  if (!blocks) return std::unexpected(blocks.error());
  // Neighbouring blocks whose byte ranges touch are read as one slice.
  std::vector<OwnedBytes> slices;
  std::vector<uint64_t> ords;
  // The byte range gathered but not yet read. Blocks at [0, 100), [100, 180) and [300, 360) give
  // two reads, 0 to 180 and 300 to 360.
  std::optional<ByteRange> run;
  auto read_run = [&]() -> IoResult<void> {
    if (!run) return {};
    auto bytes = read_range(run->start, run->end);
    if (!bytes) return std::unexpected(bytes.error());
    slices.push_back(std::move(*bytes));
    return {};
  };
  for (const auto& [b, addr] : *blocks) {
    if (b < first || b > last) continue;
    // Checked per block because read_range() sees only the merged run, where a reversed address
    // could go unnoticed.
    if (addr.end < addr.start) return std::unexpected(sstable_corruption());
    // One entry per block even when blocks are merged into a run, because the streamer indexes
    // this list by the number of blocks loaded.
    ords.push_back(addr.first_ordinal);
    if (run && run->end == addr.start) {
      run->end = addr.end;
      continue;
    }
    if (auto r = read_run(); !r) return std::unexpected(r.error());
    run = ByteRange{addr.start, addr.end};
  }
  // The loop reads a run only when the next one begins, so the last is still pending here.
  if (auto r = read_run(); !r) return std::unexpected(r.error());
  if (slices.empty()) return S(std::nullopt, std::move(aut), {}, lower, upper);
  return S(DeltaReader<VR>(std::move(slices)), std::move(aut), std::move(ords), std::move(lower),
           std::move(upper));
}

template <typename VR>
IoResult<Streamer<VR, fst::AlwaysMatch>> Dictionary<VR>::prefix_range(
    std::span<const uint8_t> prefix) const {
  // Builds the smallest byte string above every key with this prefix: trailing 0xFF bytes cannot
  // be raised and are dropped, then the last byte goes up by one. "ab" gives "ac", and 0x61 0xFF
  // gives 0x62. An empty prefix or one of only 0xFF bytes leaves nothing, and the range stays
  // unbounded above.
  std::vector<uint8_t> next(prefix.begin(), prefix.end());
  while (!next.empty() && next.back() == 0xFF) next.pop_back();
  fst::Bound upper;
  if (!next.empty()) {
    ++next.back();
    upper = fst::Bound::excluded(next);
  }
  return stream(fst::Bound::included(prefix), std::move(upper));
}

// Rebuilds keys one by one until one is inside the bounds and accepted. Skipped keys still pass
// through key_, states_ and ord_, because the next delta and the next ordinal build on them.
template <typename VR, fst::Automaton A>
bool Streamer<VR, A>::advance() {
  if (!reader_ || error_) return false;
  for (;;) {
    auto more = reader_->advance();
    if (!more) {
      error_ = more.error();
      return false;
    }
    if (!*more) return false;
    if (const uint64_t loaded = reader_->blocks_loaded(); loaded != blocks_seen_) {
      // The first key of a block: its ordinal comes from the index, so keys
      // after skipped blocks keep their table ordinals.
      blocks_seen_ = loaded;
      // blocks_loaded() counts from 1, hence the subtraction.
      if (loaded - 1 < block_ords_.size()) {
        ord_ = block_ords_[size_t(loaded - 1)];
      } else {
        // Past the list, blocks follow each other directly: after a listed block starting at 100
        // with 20 keys, the next one starts at 120.
        ord_ = ord_ ? *ord_ + 1 : 0;
      }
    } else {
      ord_ = ord_ ? *ord_ + 1 : 0;
    }
    const size_t keep = reader_->common_prefix_len();
    if (keep > key_.size()) {
      error_ = sstable_corruption();
      return false;
    }
    // states_[i] is the automaton's state after the first i bytes of key_, so there is one more
    // state than bytes. Going from "abc" to "abd" keeps three states and feeds only "d" to the
    // automaton.
    states_.resize(keep + 1);
    key_.resize(keep);
    for (uint8_t b : reader_->suffix()) {
      states_.push_back(aut_.accept(states_.back(), b));
      key_.push_back(b);
    }
    if (!lower_.is_unbounded()) {
      if (lower_.subceeded_by(key_)) continue;
      // Keys ascend, so once one has passed the lower bound the rest do too and the comparison is
      // dropped.
      lower_ = fst::Bound::unbounded();
    }
    // Tested before the automaton, so the first key above the range ends the stream even if the
    // automaton would reject it.
    if (upper_.exceeded_by(key_)) return false;
    if (aut_.is_match(states_.back())) return true;
  }
}

}  // namespace tessivo::sstable
