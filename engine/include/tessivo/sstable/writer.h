// Writes a whole sorted string table in one pass: keys in strictly
// increasing byte order, each with a value of the table's kind, cut into
// blocks of a little over 4,000 bytes of key deltas, then the index and the
// footer. Key i (from 0) has ordinal i.
//
// Table layout (little-endian):
//
//   part              width  content
//   blocks            ...    blocks (block.h), back to back
//   end marker        4      u32 0
//   index             ...    version-3 index (index.h); none for <= 1 block
//   index FST length  8      u64 (0 without index)
//   index offset      8      u64: blocks length + 4
//   number of keys    8      u64
//   version           4      u32 3
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tessivo/common/io_error.h"
#include "tessivo/common/writer.h"
#include "tessivo/sstable/block.h"
#include "tessivo/sstable/index.h"

namespace tessivo::sstable {

inline constexpr uint32_t kSSTableVersion = 3;
inline constexpr size_t kBlockThreshold = 4000;

template <typename VW>
class Writer {
 public:
  explicit Writer(Write& out) : out_(out), delta_(out) { previous_.reserve(50); }

  // Requires key above every key inserted so far; a key that breaks the order
  // inside a block is an internal fault ("Keys should be increasing. ...").
  IoResult<void> insert(std::span<const uint8_t> key, const typename VW::Value& value);
  // Writes the last block, the end marker, the index and the footer.
  IoResult<void> finish();
  uint64_t num_keys() const { return num_keys_; }

 private:
  IoResult<void> flush_block();

  Write& out_;
  DeltaWriter<VW> delta_;
  SSTableIndexBuilder index_;
  std::vector<uint8_t> previous_;
  uint64_t num_keys_ = 0;
  uint64_t block_first_ordinal_ = 0;
};

using VoidWriter = Writer<VoidValueWriter>;
using RangeWriter = Writer<RangeValueWriter>;

}  // namespace tessivo::sstable
