// Blocks of a sorted string table: prefix-compressed keys with a values
// section in front, and the objects that write and read them.
//
// Block (little-endian):
//
//   offset  width  field
//   0       4      L = values length + key-delta length + 1
//   4       1      compression flag (written 0; 1 is refused, others read plain)
//   5       V      values section of the table's value kind
//   5 + V   K      key deltas
//
// Key delta: keep = prefix shared with the previous key of the block, add =
// bytes that follow. keep <= 15 and add <= 15: one byte add << 4 | keep;
// otherwise 0x01, keep and add as block varints. Then the add suffix bytes.
// Block varints carry 7 bits per byte, least significant first, with 0x80 on
// every byte but the last (the opposite marking of the engine's VInt).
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

namespace tessivo::sstable {

void block_vint_serialize(uint64_t v, std::vector<uint8_t>& out);
// Reads a block varint from the front of in, stopping early when in ends;
// empty input reads as 0. More than 10 bytes is invalid data.
IoResult<uint64_t> block_vint_deserialize(std::span<const uint8_t>& in);

size_t common_prefix_len(std::span<const uint8_t> a, std::span<const uint8_t> b);

struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// Keys only.
struct VoidValueWriter {
  using Value = std::monostate;
  void write(const Value&) {}
  void serialize_block(std::vector<uint8_t>&) const {}
  void clear() {}
};
struct VoidValueReader {
  using Value = std::monostate;
  IoResult<size_t> load(std::span<const uint8_t>) { return 0; }
  Value value(size_t) const { return {}; }
};

// Key -> byte range; the ranges of a block are contiguous.
struct RangeValueWriter {
  using Value = ByteRange;
  std::vector<uint64_t> bounds;
  // Requires the range to start where the previous one ended.
  void write(const ByteRange& r);
  void serialize_block(std::vector<uint8_t>& out) const;
  void clear() { bounds.clear(); }
};
struct RangeValueReader {
  using Value = ByteRange;
  std::vector<ByteRange> ranges;
  IoResult<size_t> load(std::span<const uint8_t> data);
  // A key without a stored range (damaged values) reads as an empty range.
  ByteRange value(size_t i) const { return i < ranges.size() ? ranges[i] : ByteRange{}; }
};

// Key -> u64, non-decreasing: a count, then each value minus the previous.
struct U64MonotonicValueWriter {
  using Value = uint64_t;
  std::vector<uint64_t> values;
  void write(uint64_t v) { values.push_back(v); }
  void serialize_block(std::vector<uint8_t>& out) const;
  void clear() { values.clear(); }
};
struct U64MonotonicValueReader {
  using Value = uint64_t;
  std::vector<uint64_t> values;
  IoResult<size_t> load(std::span<const uint8_t> data);
  uint64_t value(size_t i) const { return i < values.size() ? values[i] : 0; }
};

// Key -> block address (the version-2 index): a count, the first start, then
// per value its length and its first ordinal minus the previous one.
// One block of a table: its byte range and the ordinal of its first key.
struct BlockAddr {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t first_ordinal = 0;
  friend bool operator==(const BlockAddr&, const BlockAddr&) = default;
};
struct IndexValueWriter {
  using Value = BlockAddr;
  std::vector<BlockAddr> values;
  void write(const BlockAddr& v) { values.push_back(v); }
  void serialize_block(std::vector<uint8_t>& out) const;
  void clear() { values.clear(); }
};
struct IndexValueReader {
  using Value = BlockAddr;
  std::vector<BlockAddr> values;
  IoResult<size_t> load(std::span<const uint8_t> data);
  BlockAddr value(size_t i) const { return i < values.size() ? values[i] : BlockAddr{}; }
};

// Key -> list of u32: u32 count, then per value a u32 length and the
// elements, all fixed 4 bytes little-endian.
struct VecU32ValueWriter {
  using Value = std::vector<uint32_t>;
  std::vector<std::vector<uint32_t>> values;
  void write(const std::vector<uint32_t>& v) { values.push_back(v); }
  void serialize_block(std::vector<uint8_t>& out) const;
  void clear() { values.clear(); }
};
struct VecU32ValueReader {
  using Value = std::vector<uint32_t>;
  std::vector<std::vector<uint32_t>> values;
  // Counts that run past the data are InvalidData.
  IoResult<size_t> load(std::span<const uint8_t> data);
  std::vector<uint32_t> value(size_t i) const { return i < values.size() ? values[i] : Value{}; }
};

// Accumulates the key deltas and values of the current block and writes the
// finished block. Block ranges count from the first byte this writer wrote.
template <typename VW>
class DeltaWriter {
 public:
  explicit DeltaWriter(Write& out) : out_(out) { block_.reserve(8000); }

  void write_suffix(size_t keep, std::span<const uint8_t> suffix);
  void write_value(const typename VW::Value& v) { values_.write(v); }
  size_t block_len() const { return block_.size(); }
  // Writes the block; nothing (and no range) when it holds no key.
  IoResult<std::optional<ByteRange>> flush_block();
  uint64_t written() const { return written_; }

 private:
  Write& out_;
  uint64_t written_ = 0;
  std::vector<uint8_t> block_;
  std::vector<uint8_t> scratch_;
  VW values_;
};

// Loads blocks one after the other from a list of byte views, each holding
// whole blocks. A loaded block is a view into those bytes, never a copy.
class BlockReader {
 public:
  explicit BlockReader(std::vector<OwnedBytes> slices);
  // Loads the next block; false at the end (a block length below 2 ends the
  // sequence). Truncation: UnexpectedEof "failed to read block_len" or
  // "failed to read block content"; compressed blocks: Unsupported
  // "zstd-compression feature is not enabled".
  IoResult<bool> read_block();
  std::span<const uint8_t> buffer() const { return buffer_; }
  size_t offset() const { return offset_; }
  void advance(size_t n) { offset_ += n; }
  std::span<const uint8_t> rest() const { return buffer_.subspan(offset_); }
  // The number of blocks loaded so far.
  uint64_t blocks_loaded() const { return blocks_loaded_; }

 private:
  std::span<const uint8_t> buffer_;  // within slices_, which own the bytes
  uint64_t blocks_loaded_ = 0;
  size_t offset_ = 0;
  std::vector<OwnedBytes> slices_;
  size_t next_slice_ = 0;
  OwnedBytes current_;
};

// Walks the keys of the loaded blocks: for the current key, the bytes kept
// from the previous key, the new suffix and the value.
template <typename VR>
class DeltaReader {
 public:
  explicit DeltaReader(std::vector<OwnedBytes> slices) : blocks_(std::move(slices)) {}

  IoResult<bool> advance();
  size_t common_prefix_len() const { return keep_; }
  std::span<const uint8_t> suffix() const {
    return blocks_.buffer().subspan(suffix_start_, suffix_end_ - suffix_start_);
  }
  typename VR::Value value() const { return values_.value(idx_); }
  // The number of blocks loaded so far: the current key lies in block
  // blocks_loaded() - 1 of the slices, counted from 0.
  uint64_t blocks_loaded() const { return blocks_.blocks_loaded(); }

 private:
  BlockReader blocks_;
  VR values_;
  size_t idx_ = 0;
  size_t keep_ = 0;
  size_t suffix_start_ = 0;
  size_t suffix_end_ = 0;
};

}  // namespace tessivo::sstable
