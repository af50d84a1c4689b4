// The version-3 index of a sorted string table: an FST from each block's
// (shortened) last key to the block's number, and a compact store of block
// addresses that fits a line through each run of 128 blocks and bit-packs the
// residuals. Tables of at most one block get no index bytes. Tables of
// older engines carry a version-2 index instead, which is only read: a small
// sorted string table (block.h) whose keys are the blocks' last keys and
// whose values are their addresses (the index value kind).
//
// Index layout (little-endian):
//
//   part           size   content
//   FST            F      FST map: block last key -> block number
//   metadata len   8      M
//   metadata       M      36 bytes per run of up to 128 blocks
//   packed         rest   residuals of every run, each run byte-aligned
//
// Run metadata, 36 bytes:
//
//   offset  size  field
//   0       8     data_offset (of the run's residuals in the packed area)
//   8       8     base_start
//   16      8     base_ordinal
//   24      4     start_slope
//   28      4     ordinal_slope
//   32      1     ordinal_bits
//   33      1     start_bits
//   34      2     last_index (blocks in the run - 1)
//
// Residuals of a run of m blocks, relative to the run's first block: for
// k = 1..m-1 the start (start_bits) then the first ordinal (ordinal_bits),
// each as value - slope * k + 2^(bits - 1); then the run's end as
// end - start_slope * m + 2^(start_bits - 1).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "tessivo/common/io_error.h"
#include "tessivo/common/owned_bytes.h"
#include "tessivo/common/writer.h"
#include "tessivo/fst/automaton.h"
#include "tessivo/fst/fst.h"
#include "tessivo/fst/stream.h"
#include "tessivo/sstable/block.h"
#include "tessivo/sstable/block_filter.h"

namespace tessivo::sstable {

struct BlockMeta {
  std::vector<uint8_t> last_key;
  BlockAddr addr;
};

// The slope and residual width for points (i, v_i), i from 1.
std::pair<uint32_t, uint8_t> find_best_slope(std::span<const std::pair<uint64_t, uint64_t>> points);

class BlockAddrStoreWriter {
 public:
  static constexpr size_t kRunLen = 128;
  BlockAddrStoreWriter() { pending_.reserve(kRunLen); }
  void write_block_meta(const BlockAddr& addr);
  void flush_block();
  const std::vector<uint8_t>& metadata() const { return metadata_; }
  const std::vector<uint8_t>& packed() const { return packed_; }

 private:
  std::vector<uint8_t> metadata_;
  std::vector<uint8_t> packed_;
  std::vector<BlockAddr> pending_;
};

// The read side of the block-address store. Damaged metadata (offsets or
// widths that do not fit) reads as no address, never outside the bytes.
class BlockAddrStore {
 public:
  BlockAddrStore() = default;
  BlockAddrStore(OwnedBytes metadata, OwnedBytes packed)
      : metadata_(std::move(metadata)), packed_(std::move(packed)) {}
  std::optional<BlockAddr> get(uint64_t block) const;
  // The block holding ordinal x: the last block whose first ordinal is at
  // most x. Nothing when the store is empty or damaged.
  std::optional<std::pair<uint64_t, BlockAddr>> binary_search_ord(uint64_t x) const;
  uint64_t run_count() const { return metadata_.len() / 36; }

 private:
  OwnedBytes metadata_;
  OwnedBytes packed_;
};

// Collects one entry per finished block while a table is written.
class SSTableIndexBuilder {
 public:
  void add_block(std::span<const uint8_t> last_key, ByteRange range, uint64_t first_ordinal);
  // Shortens the previous block's last key to a key k with last <= k < next.
  // Requires next above the previous block's last key.
  void shorten_last_block_key_given_next_key(std::span<const uint8_t> next);
  // Writes the index (nothing for at most one block) and returns the FST's
  // length.
  IoResult<uint64_t> serialize(Write& out) const;
  const std::vector<BlockMeta>& blocks() const { return blocks_; }

 private:
  std::vector<BlockMeta> blocks_;
};

// A loaded version-3 index.
class SSTableIndexV3 {
 public:
  // bytes: the index without the table footer; fst_len from the footer.
  static IoResult<SSTableIndexV3> load(const OwnedBytes& bytes, uint64_t fst_len);
  // The first block whose last key is at least key.
  std::optional<uint64_t> locate_with_key(std::span<const uint8_t> key) const;
  std::optional<BlockAddr> get_block(uint64_t block) const { return store_.get(block); }
  const BlockAddrStore& store() const { return store_; }
  const fst::Fst& fst() const { return fst_; }

 private:
  SSTableIndexV3(fst::Fst fst, BlockAddrStore store)
      : fst_(std::move(fst)), store_(std::move(store)) {}
  fst::Fst fst_;
  BlockAddrStore store_;
};

// A loaded version-2 index: the block list itself.
class SSTableIndexV2 {
 public:
  // Reads the index table's blocks in order. Damaged blocks, keys that do not
  // increase or first ordinals that decrease give InvalidData.
  static IoResult<SSTableIndexV2> load(const OwnedBytes& bytes);
  explicit SSTableIndexV2(std::vector<BlockMeta> blocks) : blocks_(std::move(blocks)) {}
  // The first block whose last key is at least key.
  std::optional<uint64_t> locate_with_key(std::span<const uint8_t> key) const;
  // The last block whose first ordinal is at most ord; nothing when the index
  // is empty.
  std::optional<uint64_t> locate_with_ord(uint64_t ord) const;
  std::optional<BlockAddr> get_block(uint64_t block) const {
    return block < blocks_.size() ? std::optional(blocks_[size_t(block)].addr) : std::nullopt;
  }
  const std::vector<BlockMeta>& blocks() const { return blocks_; }

 private:
  std::vector<BlockMeta> blocks_;
};

// The index a dictionary runs its lookups through: a version-2 or version-3
// index, or the one-block index of tables without index bytes (its single
// block stands for the whole data area and answers every lookup). Immutable;
// lookups may run from many threads at once.
class SSTableIndex {
 public:
  explicit SSTableIndex(SSTableIndexV2 v2) : index_(std::move(v2)) {}
  explicit SSTableIndex(SSTableIndexV3 v3) : index_(std::move(v3)) {}
  explicit SSTableIndex(BlockAddr single) : index_(single) {}

  // The first block that may hold key (its last key is at least key);
  // nothing when key lies above every block.
  std::optional<uint64_t> locate_with_key(std::span<const uint8_t> key) const;
  // The block holding ordinal ord (the last block for ordinals past the
  // end); nothing when the index is empty or damaged.
  std::optional<std::pair<uint64_t, BlockAddr>> get_block_with_ord(uint64_t ord) const;
  // Block number and address of locate_with_key(key).
  std::optional<std::pair<uint64_t, BlockAddr>> get_block_with_key(
      std::span<const uint8_t> key) const;
  std::optional<BlockAddr> get_block(uint64_t block) const;

  // Every block, in block order, that may hold a key the automaton accepts.
  // A damaged index gives InvalidData "SSTable corruption".
  template <fst::Automaton A>
  IoResult<std::vector<std::pair<uint64_t, BlockAddr>>> get_blocks_for_automaton(
      const A& aut) const;

 private:
  std::variant<SSTableIndexV2, SSTableIndexV3, BlockAddr> index_;
};

inline IoError sstable_corruption() {
  return IoError::custom(IoErrorKind::InvalidData, "SSTable corruption");
}

template <fst::Automaton A>
IoResult<std::vector<std::pair<uint64_t, BlockAddr>>> SSTableIndex::get_blocks_for_automaton(
    const A& aut) const {
  std::vector<std::pair<uint64_t, BlockAddr>> out;
  if (const auto* single = std::get_if<BlockAddr>(&index_)) {
    out.emplace_back(0, *single);
    return out;
  }
  if (const auto* v2 = std::get_if<SSTableIndexV2>(&index_)) {
    const auto& blocks = v2->blocks();
    for (size_t b = 0; b < blocks.size(); ++b) {
      std::optional<std::span<const uint8_t>> start;
      if (b > 0) start = std::span<const uint8_t>(blocks[b - 1].last_key);
      if (can_block_match_automaton(start, blocks[b].last_key, aut)) {
        out.emplace_back(b, blocks[b].addr);
      }
    }
    return out;
  }
  const auto& v3 = std::get<SSTableIndexV3>(index_);
  auto keys = fst::StreamBuilder<>(v3.fst()).into_stream();
  std::vector<uint8_t> previous;
  bool first = true;
  while (auto item = keys.next()) {
    std::optional<std::span<const uint8_t>> start;
    if (!first) start = std::span<const uint8_t>(previous);
    if (can_block_match_automaton(start, item->key, aut)) {
      const auto addr = v3.get_block(item->output);
      if (!addr) return std::unexpected(sstable_corruption());
      out.emplace_back(item->output, *addr);
    }
    previous.assign(item->key.begin(), item->key.end());
    first = false;
  }
  if (keys.error()) return std::unexpected(sstable_corruption());
  return out;
}

}  // namespace tessivo::sstable
