// The column index: which rows of a column's value list belong to which
// document. Four shapes: Empty (no value in num_docs documents), Full (row d
// is document d's one value), Optional (the value row of d is its rank in an
// optional index) and Multivalued (start offsets of each document's run of
// rows). Opened indexes are immutable and shared between threads.
//
//   column index  u8 cardinality code (0 full, 1 optional, 2 multivalued),
//                 then nothing, an optional index, or a multivalued index
//
//   multivalued, format version 2:
//     L bytes     optional index of the documents with at least one value
//     ...         start offsets (u64 column values: bitpacked or linear),
//                 one per listed document plus the total row count
//     4           u32 LE L
//   multivalued, format version 1: start offsets of every document
//   (num_docs + 1 entries), nothing else.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessivo/columnar/column_type.h"
#include "tessivo/columnar/column_values.h"
#include "tessivo/columnar/optional_index.h"
#include "tessivo/common/io_error.h"
#include "tessivo/common/owned_bytes.h"
#include "tessivo/common/writer.h"

namespace tessivo::columnar {

// The start offsets of a multivalued index without documents.
const std::shared_ptr<const ColumnValues<uint64_t>>& no_start_offsets();

class MultiValueIndex {
 public:
  // From V1-style start offsets per document (non-empty, the first 0),
  // written in the V2 form and opened again.
  static MultiValueIndex for_test(std::span<const uint32_t> start_offsets);
  // Opens the bytes of a multivalued index of the file's format version. The
  // start offsets must not decrease and must match the listed documents.
  static IoResult<MultiValueIndex> open(const OwnedBytes& bytes, FormatVersion version);

  bool is_v1() const { return v1_; }
  // The run of document d; empty when it has no value.
  RowRange range(uint32_t doc) const;
  bool has_value(uint32_t doc) const { return !range(doc).empty(); }
  // The rows of documents [a, b).
  RowRange docid_range_to_rowids(uint32_t a, uint32_t b) const;
  uint32_t num_docs() const;
  // The number of start offsets (V1: num_docs + 1; V2: listed + 1).
  uint32_t num_start_offsets() const { return start_->num_vals(); }
  // The last start offset: the number of value rows.
  uint32_t total_num_rows() const {
    return num_start_offsets() == 0 ? 0 : start(num_start_offsets() - 1);
  }
  uint32_t start(uint32_t k) const { return uint32_t(start_->get_val(k)); }
  // V2: the documents with values.
  const OptionalIndex& optional_index() const { return docs_; }
  // The documents with at least one value, ascending.
  std::vector<uint32_t> non_null_docs() const;
  // Turns ascending value rows (all of documents >= first_doc) into the
  // ascending distinct documents owning them.
  void select_batch_in_place(uint32_t first_doc, std::vector<uint32_t>& rows) const;
  // "MultiValuedIndex { num_rows: 4, .. }".
  std::string debug_string() const;

 private:
  bool v1_ = false;
  OptionalIndex docs_;                                                        // V2 only
  std::shared_ptr<const ColumnValues<uint64_t>> start_ = no_start_offsets();  // fits u32
};

class ColumnIndex {
 public:
  enum class Kind : uint8_t { Empty, Full, Optional, Multivalued };

  static ColumnIndex empty(uint32_t num_docs) { return ColumnIndex(Kind::Empty, num_docs); }
  static ColumnIndex full() { return ColumnIndex(Kind::Full, 0); }
  static ColumnIndex optional(OptionalIndex index);
  static ColumnIndex multivalued(MultiValueIndex index);

  Kind kind() const { return kind_; }
  // Empty with 0 documents and Full: Full; Empty with documents and
  // Optional: Optional; Multivalued: Multivalued.
  Cardinality get_cardinality() const;
  // Requires the matching kind.
  const OptionalIndex& optional_index() const { return optional_; }
  const MultiValueIndex& multivalued_index() const { return multi_; }
  // Empty: its document count.
  uint32_t empty_num_docs() const { return empty_num_docs_; }

  RowRange value_row_ids(uint32_t doc) const;
  RowRange docid_range_to_rowids(uint32_t first, uint32_t end) const;
  bool has_value(uint32_t doc) const;
  // Turns ascending value rows into the ascending distinct documents owning
  // them (Full leaves them, Empty clears them).
  void select_batch_in_place(uint32_t first_doc, std::vector<uint32_t>& rows) const;
  std::string debug_string() const;

 private:
  ColumnIndex(Kind kind, uint32_t n) : kind_(kind), empty_num_docs_(n) {}
  Kind kind_;
  uint32_t empty_num_docs_ = 0;
  OptionalIndex optional_;
  MultiValueIndex multi_;
};

// What the writer and the merge hand to serialize_column_index; the
// iterables are walked when it runs.
struct SerializableOptionalIndex {
  std::shared_ptr<const U64Iterable> row_ids;  // ascending members
  uint32_t num_rows = 0;                       // the universe
};
struct SerializableMultivalueIndex {
  SerializableOptionalIndex docs_with_values;
  std::shared_ptr<const U64Iterable> start_offsets;  // listed documents + 1
};
struct SerializableColumnIndex {
  Cardinality cardinality = Cardinality::Full;
  SerializableOptionalIndex optional;      // Optional
  SerializableMultivalueIndex multivalue;  // Multivalued

  static SerializableColumnIndex full() { return {}; }
  static SerializableColumnIndex make_optional(SerializableOptionalIndex o) {
    return {Cardinality::Optional, std::move(o), {}};
  }
  static SerializableColumnIndex make_multivalued(SerializableMultivalueIndex m) {
    return {Cardinality::Multivalued, {}, std::move(m)};
  }
};

IoResult<void> serialize_multivalued_index(const SerializableMultivalueIndex& index, Write& out);
// Returns the bytes written, the code byte included.
IoResult<uint32_t> serialize_column_index(const SerializableColumnIndex& index, Write& out);
// Empty bytes: UnexpectedEof "Failed to deserialize column index. Empty
// buffer."; a code of 3 or more: InvalidData "Invalid data".
IoResult<ColumnIndex> open_column_index(const OwnedBytes& bytes, FormatVersion version);

}  // namespace tessivo::columnar
