// The optional index; the byte form is drawn in
// tessivo/columnar/optional_index.h.
#include "tessivo/columnar/optional_index.h"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "base/byte_io.h"
#include "tessivo/common/binary_serializable.h"

namespace tessivo::columnar {
namespace {

// Maps row ids to ranks among the rows that have a value, and back, over a compact byte form. Rows
// are split into blocks of 65536; a block is a sorted list of 16-bit offsets when it has few
// members, or a bit set with running ranks when it has many. The serializers write the blocks,
// then a table of non-empty blocks, then the table's entry count. Opening checks all of this once
// and builds one BlockMeta per block, and the lookups then index the bytes without further checks.
size_t block_num_bytes(const BlockMeta& m) {
  return m.dense ? kDenseBlockNumBytes : 2 * size_t(m.sparse_count);
}

std::unexpected<IoError> invalid(const char* what) {
  return io_fail(IoErrorKind::InvalidData, fmt::format("Invalid optional index: {}", what));
}

// The bit set and rank of dense mini-block m.
std::pair<uint64_t, uint16_t> mini_block(const uint8_t* block, uint32_t m) {
  const uint8_t* p = block + kMiniBlockNumBytes * m;
  return {pw::load_le<uint64_t>(p), pw::load_le<uint16_t>(p + 8)};
}

// A block is sound when its members ascend and lie below the rows left in
// the universe, and (dense) when each mini-block's rank counts the members
// before it: rank and select then stay inside the block and below the
// member count, so the rows they give address existing values.
bool check_block(const uint8_t* block, bool dense, uint32_t count, uint32_t rows_left) {
  if (!dense) {
    uint32_t previous = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const uint16_t v = pw::load_le<uint16_t>(block + 2 * i);
      // The first member has no predecessor, so offset 0 is allowed there; later ones must be
      // strictly larger, which also rules out duplicates.
      if ((i > 0 && v <= previous) || v >= rows_left) return false;
      previous = v;
    }
    return true;
  }
  uint32_t running = 0;
  for (uint32_t m = 0; m < kDenseBlockNumBytes / kMiniBlockNumBytes; ++m) {
    const auto [bits, rank] = mini_block(block, m);
    if (rank != running) return false;
    // The highest set bit gives the largest member: mini-block 1 with bits 100 has 61 leading
    // zeros, so 64 + 63 - 61 = row 66 of the block.
    if (bits != 0 && m * 64 + 63 - uint32_t(std::countl_zero(bits)) >= rows_left) return false;
    running += uint32_t(std::popcount(bits));
  }
  return running == count;
}

}  // namespace

OptionalIndex::OptionalIndex() : metas_(std::make_shared<const std::vector<BlockMeta>>()) {}

IoResult<OptionalIndex> OptionalIndex::open(OwnedBytes bytes) {
  if (bytes.len() < 2) return invalid("too short");
  // The entry count sits in the last two bytes, so the table can be found from the end without
  // knowing how long the block data is.
  const uint16_t stored = pw::load_le<uint16_t>(bytes.data() + bytes.len() - 2);
  OwnedBytes rest = bytes.slice(0, bytes.len() - 2);
  auto num_docs = vint_deserialize(rest);
  if (!num_docs) return std::unexpected(num_docs.error());
  const size_t table_len = 4 * size_t(stored);
  if (table_len > rest.len()) return invalid("block table does not fit");
  const OwnedBytes data = rest.slice(0, rest.len() - table_len);
  const uint8_t* table = rest.data() + data.len();

  OptionalIndex index;
  index.num_docs_ = uint32_t(*num_docs);
  // Rounds up in 64 bits, so that a document count near the 32-bit limit does not wrap; 65537
  // documents need 2 blocks.
  const size_t num_blocks = (uint64_t(index.num_docs_) + kElementsPerBlock - 1) / kElementsPerBlock;
  auto metas = std::make_shared<std::vector<BlockMeta>>();
  metas->reserve(num_blocks);
  uint64_t before = 0;
  uint64_t offset = 0;
  // Blocks without members have no table entry. They get an empty sparse meta here, with the rank
  // and offset of the next stored block, so that metas can be indexed by block number.
  auto pad_to = [&](size_t n) {
    while (metas->size() < n)
      metas->push_back(BlockMeta{false, 0, uint32_t(before), uint32_t(offset)});
  };
  for (size_t i = 0; i < stored; ++i) {
    const uint16_t block = pw::load_le<uint16_t>(table + 4 * i);
    // The table stores the count minus one, so a full block of 65536 members fits in 16 bits.
    const uint32_t count = uint32_t(pw::load_le<uint16_t>(table + 4 * i + 2)) + 1;
    // metas holds one entry per block up to the last one stored, so a smaller number means a
    // repeated or descending block.
    if (block < metas->size() || block >= num_blocks) return invalid("block out of order");
    pad_to(block);
    // No layout flag is stored: the count alone decides, by the same threshold the writer uses.
    BlockMeta m{count >= kDenseBlockThreshold, uint16_t(count >= kDenseBlockThreshold ? 0 : count),
                uint32_t(before), uint32_t(offset)};
    metas->push_back(m);
    before += count;
    offset += block_num_bytes(m);
    if (offset > data.len()) return invalid("block data does not fit");
  }
  if (offset != data.len()) return invalid("block data does not fit");
  if (before > index.num_docs_) return invalid("more members than documents");
  // Runs only once the data length is known to match, so that check_block reads inside the data. A
  // block's count is the difference of neighbouring start ranks; the gaps filled by pad_to come
  // out as 0 and are skipped.
  for (size_t b = 0; b < metas->size(); ++b) {
    const BlockMeta& m = (*metas)[b];
    const uint32_t count =
        (b + 1 < metas->size() ? (*metas)[b + 1].non_null_rows_before : uint32_t(before)) -
        m.non_null_rows_before;
    if (count == 0) continue;
    if (!check_block(data.data() + m.data_offset, m.dense, count,
                     index.num_docs_ - uint32_t(b) * kElementsPerBlock)) {
      return invalid("damaged block");
    }
  }
  // Trailing empty blocks are added last, so a lookup of any row below num_docs_ finds a meta.
  pad_to(num_blocks);
  index.block_data_ = data;
  index.metas_ = std::move(metas);
  index.num_non_null_docs_ = uint32_t(before);
  return index;
}

// Writes the byte form and opens it again, so the result has passed the same checks as a stored
// index. Row ids must ascend.
OptionalIndex OptionalIndex::for_test(uint32_t num_docs, std::span<const uint32_t> row_ids) {
  PW_ASSERT(row_ids.empty() || row_ids.back() < num_docs);
  std::vector<uint8_t> out;
  VecWriter w(out);
  const SpanIterable<uint32_t> it(row_ids);
  (void)serialize_optional_index(it, num_docs, w);
  auto index = open(OwnedBytes(std::move(out)));
  PW_ASSERT(index.has_value());
  return std::move(*index);
}

// Tells whether the offset is a member and how many members of the block lie below it; the second
// value holds for absent rows too.
std::pair<bool, uint32_t> OptionalIndex::rank_in_block(uint32_t b, uint16_t offset) const {
  const BlockMeta& m = (*metas_)[b];
  const uint8_t* block = block_bytes(b);
  if (m.dense) {
    const auto [bits, rank] = mini_block(block, offset >> 6);
    const uint32_t bit = offset & 63;
    // Keeps the bits under the row's own: offset 70 is bit 6 of mini-block 1, so the mask is the
    // low 6 bits. Bit 0 needs its own case because a shift by 64 is undefined.
    const uint64_t below = bit == 0 ? 0 : bits & (~uint64_t{0} >> (64 - bit));
    return {((bits >> bit) & 1) != 0, uint32_t(rank) + uint32_t(std::popcount(below))};
  }
  uint32_t low = 0;
  uint32_t high = m.sparse_count;
  while (low < high) {
    const uint32_t mid = low + (high - low) / 2;
    const uint16_t v = pw::load_le<uint16_t>(block + 2 * mid);
    if (v < offset) {
      low = mid + 1;
    } else if (v == offset) {
      return {true, mid};
    } else {
      high = mid;
    }
  }
  // low is now the number of smaller members: for 3, 10, 20 and offset 12 it ends at 2.
  return {false, low};
}

bool OptionalIndex::contains(uint32_t row) const {
  const uint32_t b = row / kElementsPerBlock;
  PW_ASSERT(b < metas_->size());
  return rank_in_block(b, uint16_t(row)).first;
}

uint32_t OptionalIndex::rank(uint32_t row) const {
  // Rows at or past the end count every member, so callers may pass num_docs_ as an exclusive
  // bound.
  if (row >= num_docs_) return num_non_null_docs_;
  const uint32_t b = row / kElementsPerBlock;
  return (*metas_)[b].non_null_rows_before + rank_in_block(b, uint16_t(row)).second;
}

std::optional<uint32_t> OptionalIndex::rank_if_exists(uint32_t row) const {
  const uint32_t b = row / kElementsPerBlock;
  // A row past the last block is simply absent here, whereas contains asserts on it.
  if (b >= metas_->size()) return std::nullopt;
  const auto [found, r] = rank_in_block(b, uint16_t(row));
  if (!found) return std::nullopt;
  return (*metas_)[b].non_null_rows_before + r;
}

// Finds the member with rank r inside block b. For a dense block the scan only moves forward from
// mini, so mini must not lie past the mini-block that holds r; it is then updated for the next
// call.
uint16_t OptionalIndex::select_in_block(uint32_t b, uint32_t r, uint16_t& mini) const {
  const BlockMeta& m = (*metas_)[b];
  const uint8_t* block = block_bytes(b);
  if (!m.dense) {
    PW_ASSERT(r < m.sparse_count);
    return pw::load_le<uint16_t>(block + 2 * r);
  }
  // The last mini-block whose rank does not exceed r holds the member.
  uint32_t cur = mini;
  while (cur + 1 < kDenseBlockNumBytes / kMiniBlockNumBytes &&
         mini_block(block, cur + 1).second <= r) {
    ++cur;
  }
  mini = uint16_t(cur);
  auto [bits, rank] = mini_block(block, cur);
  // Each step drops the lowest set bit: with bits 101100 and two members to skip, bits 2 and 3 go
  // and bit 5 is the answer.
  for (uint32_t skip = r - rank; skip > 0 && bits != 0; --skip) bits &= bits - 1;
  return uint16_t(cur * 64 + uint32_t(std::countr_zero(bits)));
}

uint32_t OptionalIndex::select(uint32_t rank) const {
  PW_ASSERT(rank < num_non_null_docs_);
  const auto& metas = *metas_;
  // Empty blocks share their start rank with the block after them. Taking the last block that
  // starts at or below the rank therefore lands on the one that has members.
  auto it = std::upper_bound(metas.begin(), metas.end(), rank, [](uint32_t r, const BlockMeta& m) {
    return r < m.non_null_rows_before;
  });
  const uint32_t b = uint32_t(it - metas.begin()) - 1;
  uint16_t mini = 0;
  return b * kElementsPerBlock + select_in_block(b, rank - metas[b].non_null_rows_before, mini);
}

void OptionalIndexSelectCursor::load_block(uint32_t rank) {
  const auto& metas = *index_->metas_;
  // The search goes forward from the current block, so ascending ranks pass over each block once.
  uint32_t b = block_;
  while (b + 1 < metas.size() && metas[b + 1].non_null_rows_before <= rank) ++b;
  block_ = b;
  block_first_rank_ = metas[b].non_null_rows_before;
  // The last block has no successor; UINT32_MAX exceeds every valid rank and so never triggers a
  // reload.
  next_block_first_rank_ = b + 1 < metas.size() ? metas[b + 1].non_null_rows_before : UINT32_MAX;
  block_first_row_ = b * kElementsPerBlock;
  mini_block_ = 0;
}

uint32_t OptionalIndexSelectCursor::select(uint32_t rank) {
  PW_ASSERT(rank < index_->num_non_null_docs_);
  if (rank < block_first_rank_) block_ = 0;  // a caller went back: search from the start
  if (rank >= next_block_first_rank_ || rank < block_first_rank_) load_block(rank);
  return block_first_row_ + index_->select_in_block(block_, rank - block_first_rank_, mini_block_);
}

void OptionalIndex::select_batch(std::span<uint32_t> ranks) const {
  OptionalIndexSelectCursor cursor(*this);
  for (uint32_t& r : ranks) r = cursor.select(r);
}

std::vector<uint32_t> OptionalIndex::non_null_docs() const {
  std::vector<uint32_t> out;
  out.reserve(num_non_null_docs_);
  auto it = iter_non_null_docs();
  while (auto d = it.next()) out.push_back(*d);
  return out;
}

std::string OptionalIndex::debug_string() const {
  return fmt::format("OptionalIndex {{ num_docs: {}, num_non_null_docs: {}, .. }}", num_docs_,
                     num_non_null_docs_);
}

namespace {

class MembersIter final : public U64Iterable::Iter {
 public:
  explicit MembersIter(const OptionalIndex& index) : it_(index.iter_non_null_docs()) {}
  // Fills the buffer unless the members run out, so 0 for a non-empty buffer means the end, as the
  // serializer's loop expects.
  size_t next_chunk(std::span<uint64_t> buf) override {
    size_t n = 0;
    while (n < buf.size()) {
      auto d = it_.next();
      if (!d) break;
      buf[n++] = *d;
    }
    return n;
  }

 private:
  OptionalIndex::NonNullIter it_;
};

}  // namespace

std::unique_ptr<U64Iterable::Iter> OptionalIndexIterable::boxed_iter() const {
  return std::make_unique<MembersIter>(index_);
}

// Offsets must ascend, since a mini-block is written once, when the first offset beyond it
// arrives. For offsets 1 and 200, mini-block 0 gets rank 0, 1 and 2 get rank 1, and 200 becomes
// bit 8 of mini-block 3.
IoResult<void> serialize_dense_codec(std::span<const uint16_t> offsets, Write& out) {
  std::vector<uint8_t> block(kDenseBlockNumBytes, 0);
  uint32_t rank = 0;
  uint32_t mini = 0;
  uint64_t bits = 0;
  auto flush_mini = [&] {
    pw::store_le<uint64_t>(block.data() + kMiniBlockNumBytes * mini, bits);
    pw::store_le<uint16_t>(block.data() + kMiniBlockNumBytes * mini + 8, uint16_t(rank));
  };
  for (uint16_t off : offsets) {
    const uint32_t m = off >> 6;
    if (m != mini) {
      flush_mini();
      rank += uint32_t(std::popcount(bits));
      bits = 0;
      // Skipped mini-blocks carry the running rank and no bit.
      for (uint32_t k = mini + 1; k < m; ++k) {
        pw::store_le<uint16_t>(block.data() + kMiniBlockNumBytes * k + 8, uint16_t(rank));
      }
      mini = m;
    }
    bits |= uint64_t{1} << (off & 63);
  }
  flush_mini();
  rank += uint32_t(std::popcount(bits));
  // Mini-blocks after the last member carry the full count, which keeps select from stopping in
  // one of them.
  for (uint32_t k = mini + 1; k < kDenseBlockNumBytes / kMiniBlockNumBytes; ++k) {
    pw::store_le<uint16_t>(block.data() + kMiniBlockNumBytes * k + 8, uint16_t(rank));
  }
  return out.write_all(block);
}

IoResult<void> serialize_optional_index_block(std::span<const uint16_t> offsets, Write& out) {
  if (offsets.size() >= kDenseBlockThreshold) return serialize_dense_codec(offsets, out);
  std::vector<uint8_t> bytes(2 * offsets.size());
  for (size_t i = 0; i < offsets.size(); ++i)
    pw::store_le<uint16_t>(bytes.data() + 2 * i, offsets[i]);
  return out.write_all(bytes);
}

IoResult<void> serialize_optional_index(const U64Iterable& row_ids, uint32_t num_docs, Write& out) {
  if (auto r = vint_serialize(num_docs, out); !r) return r;
  std::vector<uint8_t> table;
  std::vector<uint16_t> offsets;
  offsets.reserve(1024);
  uint32_t current = 0;
  auto flush_block = [&]() -> IoResult<void> {
    // Nothing is pending when the first row lies beyond block 0, and an empty block must not get
    // an entry.
    if (offsets.empty()) return {};
    if (auto r = serialize_optional_index_block(offsets, out); !r) return r;
    uint8_t entry[4];
    pw::store_le<uint16_t>(entry, uint16_t(current));
    pw::store_le<uint16_t>(entry + 2, uint16_t(offsets.size() - 1));
    table.insert(table.end(), entry, entry + 4);
    offsets.clear();
    return {};
  };
  auto it = row_ids.boxed_iter();
  std::array<uint64_t, 256> buf;
  while (size_t n = it->next_chunk(buf)) {
    for (size_t i = 0; i < n; ++i) {
      const uint32_t row = uint32_t(buf[i]);
      const uint32_t block = row / kElementsPerBlock;
      if (block != current) {
        if (auto r = flush_block(); !r) return r;
        current = block;
      }
      offsets.push_back(uint16_t(row));
    }
  }
  // The loop flushes only when the block changes, so the last block is still pending here.
  if (auto r = flush_block(); !r) return r;
  uint8_t count[2];
  pw::store_le<uint16_t>(count, uint16_t(table.size() / 4));
  table.insert(table.end(), count, count + 2);
  return out.write_all(table);
}

}  // namespace tessivo::columnar
