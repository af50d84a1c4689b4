// Merging the columnar files of several segments into the file of the merged
// segment, without going through a writer: columns are matched by name and
// type category, numeric types reconciled, column indexes merged, values
// streamed in the merged row order, and str and bytes dictionaries merged
// term by term with their ordinals renumbered. Two orders exist: stacking
// (each input's rows after the previous input's) and shuffling (an explicit
// source row for every merged row, which also drops deleted rows). Runs on
// one merge thread; the inputs are read-only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tessivo/columnar/column_index.h"
#include "tessivo/columnar/columnar_reader.h"
#include "tessivo/common/bitset.h"
#include "tessivo/common/io_error.h"
#include "tessivo/common/writer.h"

namespace tessivo::columnar {

// A row among the inputs of a merge.
struct RowAddr {
  uint32_t segment_ord = 0;
  uint32_t row_id = 0;
  friend bool operator==(const RowAddr&, const RowAddr&) = default;
};

struct StackMergeOrder {
  // Entry i: the rows of inputs 0 .. i together.
  std::vector<uint32_t> cumulated_row_ids;

  static StackMergeOrder stack(std::span<const ColumnarReader* const> inputs);
  static StackMergeOrder from_row_counts(std::span<const uint32_t> num_rows);
  uint32_t num_rows() const { return cumulated_row_ids.empty() ? 0 : cumulated_row_ids.back(); }
  // The merged rows of input i.
  RowRange range(size_t i) const {
    return {i == 0 ? 0 : cumulated_row_ids[i - 1], cumulated_row_ids[i]};
  }
};

struct ShuffleMergeOrder {
  std::vector<RowAddr> new_row_id_to_old_row_id;
  // One per input; none: every row of the input is alive.
  std::vector<std::optional<ReadOnlyBitSet>> alive_bitsets;

  // The order of rows, each input getting the bitset of its listed rows.
  static ShuffleMergeOrder from_rows(std::span<const uint32_t> input_num_rows,
                                     std::vector<RowAddr> rows);
  uint32_t num_rows() const { return uint32_t(new_row_id_to_old_row_id.size()); }
};

using MergeRowOrder = std::variant<StackMergeOrder, ShuffleMergeOrder>;
uint32_t merged_num_rows(const MergeRowOrder& order);

// The merged column index of the inputs' indexes (one per input, Empty with
// the input's row count where it lacks the column). The result borrows both
// arguments and computes its members lazily while it is written.
SerializableColumnIndex merge_column_index(std::span<const ColumnIndex> indexes,
                                           const MergeRowOrder& order);
// The cardinality merge_column_index chooses.
Cardinality merged_cardinality(std::span<const ColumnIndex> indexes, const MergeRowOrder& order);

// Writes the merged columnar file. required lists columns written even when
// no input has them, with their type fixed. Errors: I/O errors of inputs and
// output; InvalidInput for required columns in conflict ("Required column
// conflicts with another required column of the same type category."), for
// numbers that fit no common type (empty message) and for other type
// mismatches ("Cannot coerce column of type `Str` to `Bytes`"); a damaged
// input directory's error.
IoResult<void> merge_columnar(std::span<const ColumnarReader* const> inputs,
                              std::span<const std::pair<std::string, ColumnType>> required,
                              const MergeRowOrder& order, Write& out);

}  // namespace tessivo::columnar
