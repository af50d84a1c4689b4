// The optional index: a read-only sorted set of u32 row ids below num_docs
// with rank and select, split into blocks of 65,536 ids. A block with 5,120
// members or more is dense (a bit set with per-64-ids ranks), a smaller one
// sparse (its members' low 16 bits); blocks without members are not stored.
//
//   part            width            content
//   num_docs        1-10             VInt (low 32 bits kept)
//   block data      ...              each stored block in ascending order:
//                                    dense 10,240 bytes = 1,024 x (u64 LE
//                                    bit set, u16 LE members in the earlier
//                                    mini-blocks of the block); sparse
//                                    2 x count bytes of u16 LE offsets
//   block table     4 per block      u16 LE block number, u16 LE count - 1
//   stored blocks   2                u16 LE
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tessivo/columnar/column_values.h"
#include "tessivo/common/io_error.h"
#include "tessivo/common/owned_bytes.h"
#include "tessivo/common/writer.h"

namespace tessivo::columnar {

inline constexpr uint32_t kElementsPerBlock = 65536;
inline constexpr uint32_t kDenseBlockThreshold = 5120;
inline constexpr size_t kDenseBlockNumBytes = 10240;
inline constexpr size_t kMiniBlockNumBytes = 10;

// Row ids [start, end) of the value list.
struct RowRange {
  uint32_t start = 0;
  uint32_t end = 0;
  uint32_t size() const { return end > start ? end - start : 0; }
  bool empty() const { return end <= start; }
  friend bool operator==(const RowRange&, const RowRange&) = default;
};

struct BlockMeta {
  bool dense = false;
  uint16_t sparse_count = 0;          // members of a sparse block
  uint32_t non_null_rows_before = 0;  // members of all earlier blocks
  uint32_t data_offset = 0;           // of the block's bytes in the block data
};

class OptionalIndex;

// A cursor for a non-decreasing sequence of ranks. Borrows the index.
class OptionalIndexSelectCursor {
 public:
  explicit OptionalIndexSelectCursor(const OptionalIndex& index) : index_(&index) {}
  // The member of rank. Requires rank < num_non_null_docs and ranks that do
  // not decrease from call to call.
  uint32_t select(uint32_t rank);

 private:
  void load_block(uint32_t rank);
  const OptionalIndex* index_;
  uint32_t block_ = 0;
  uint32_t block_first_rank_ = 0;
  uint32_t next_block_first_rank_ = 0;  // 0 forces the first load
  uint32_t block_first_row_ = 0;
  uint16_t mini_block_ = 0;  // dense blocks: where the last select stopped
};

class OptionalIndex {
 public:
  // An index with no member over 0 documents.
  OptionalIndex();
  // Reads the byte form in place (the block data is a view of bytes).
  // Truncated bytes, a block table that does not fit, block numbers out of
  // order or beyond num_docs, members beyond num_docs or block data of the
  // wrong length are InvalidData.
  static IoResult<OptionalIndex> open(OwnedBytes bytes);
  // Serialises the ascending row ids and opens the bytes. Requires
  // row_ids.back() < num_docs.
  static OptionalIndex for_test(uint32_t num_docs, std::span<const uint32_t> row_ids);

  uint32_t num_docs() const { return num_docs_; }
  uint32_t num_non_null_docs() const { return num_non_null_docs_; }
  size_t num_blocks() const { return metas_->size(); }
  const BlockMeta& block_meta(size_t b) const { return (*metas_)[b]; }

  // Requires row below num_blocks() * 65,536.
  bool contains(uint32_t row) const;
  // Members strictly below row; num_non_null_docs() for row >= num_docs().
  uint32_t rank(uint32_t row) const;
  // The rank of a member; nothing for a non-member or a row past the blocks.
  std::optional<uint32_t> rank_if_exists(uint32_t row) const;
  // The member of rank. Requires rank < num_non_null_docs().
  uint32_t select(uint32_t rank) const;
  OptionalIndexSelectCursor select_cursor() const { return OptionalIndexSelectCursor(*this); }
  // Replaces each rank (non-decreasing) by its member.
  void select_batch(std::span<uint32_t> ranks) const;
  // The members in ascending order.
  class NonNullIter {
   public:
    explicit NonNullIter(const OptionalIndex& index)
        : cursor_(index), end_(index.num_non_null_docs()) {}
    std::optional<uint32_t> next() {
      if (rank_ == end_) return std::nullopt;
      return cursor_.select(rank_++);
    }
    uint32_t size_hint() const { return end_ - rank_; }

   private:
    OptionalIndexSelectCursor cursor_;
    uint32_t rank_ = 0;
    uint32_t end_;
  };
  NonNullIter iter_non_null_docs() const { return NonNullIter(*this); }
  std::vector<uint32_t> non_null_docs() const;

  // "OptionalIndex { num_docs: 10, num_non_null_docs: 2, .. }".
  std::string debug_string() const;

 private:
  friend class OptionalIndexSelectCursor;
  // (found, in-block rank) of the low 16 bits in block b.
  std::pair<bool, uint32_t> rank_in_block(uint32_t b, uint16_t offset) const;
  // The in-block offset of in-block rank r; mini_block is the dense scan's
  // start and is left on the mini-block found.
  uint16_t select_in_block(uint32_t b, uint32_t r, uint16_t& mini_block) const;
  const uint8_t* block_bytes(uint32_t b) const {
    return block_data_.data() + (*metas_)[b].data_offset;
  }

  OwnedBytes block_data_;
  std::shared_ptr<const std::vector<BlockMeta>> metas_;
  uint32_t num_docs_ = 0;
  uint32_t num_non_null_docs_ = 0;
};

// The members of an opened index as an iterable, so it can be written again.
class OptionalIndexIterable final : public U64Iterable {
 public:
  explicit OptionalIndexIterable(OptionalIndex index) : index_(std::move(index)) {}
  std::unique_ptr<Iter> boxed_iter() const override;

 private:
  OptionalIndex index_;
};

// Writes the byte form of the ascending members (each below num_docs), read
// from one walk of row_ids.
IoResult<void> serialize_optional_index(const U64Iterable& row_ids, uint32_t num_docs, Write& out);
// One block from its ascending offsets: sparse below 5,120 members, else
// dense.
IoResult<void> serialize_optional_index_block(std::span<const uint16_t> offsets, Write& out);
IoResult<void> serialize_dense_codec(std::span<const uint16_t> offsets, Write& out);

}  // namespace tessivo::columnar
