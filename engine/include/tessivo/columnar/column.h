// Typed columns: a column index (documents to value rows) and a shared value
// sequence (rows to values), opened from a column body of form A
//
//   bytes [0, X)        column index
//   bytes [X, n - 4)    values (u64 codec body, or the compact-space body of
//                       IP addresses)
//   n - 4               u32 LE X
//
// and written back by serialize_column_mappable_to_u64 / _u128. Columns are
// immutable; copies share the index buffers and the value sequence.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tessivo/columnar/column_index.h"
#include "tessivo/columnar/column_values.h"
#include "tessivo/columnar/monotonic_mapping.h"
#include "tessivo/common/io_error.h"
#include "tessivo/common/owned_bytes.h"
#include "tessivo/common/writer.h"

namespace tessivo::columnar {

// The debug text of one value: integers in decimal, floats with a fraction
// ("1.0"), booleans as true/false, dates by their own form, addresses in
// IPv6 notation.
template <typename T>
std::string value_debug(const T& v);

template <typename T>
class Column {
 public:
  Column(ColumnIndex index, std::shared_ptr<const ColumnValues<T>> values)
      : index_(std::move(index)), values_(std::move(values)) {}

  const ColumnIndex& index() const { return index_; }
  const std::shared_ptr<const ColumnValues<T>>& values() const { return values_; }
  Cardinality get_cardinality() const { return index_.get_cardinality(); }

  // The values of one document in row order. Borrows the column.
  class DocValues {
   public:
    DocValues(const ColumnValues<T>& values, RowRange rows) : values_(&values), rows_(rows) {}
    std::optional<T> next() {
      if (rows_.start >= rows_.end) return std::nullopt;
      return values_->get_val(rows_.start++);
    }

   private:
    const ColumnValues<T>* values_;
    RowRange rows_;
  };
  DocValues values_for_doc(uint32_t doc) const {
    return DocValues(*values_, index_.value_row_ids(doc));
  }
  // The value of the document's first row.
  std::optional<T> first(uint32_t doc) const { return values_for_doc(doc).next(); }

  // Empty: its count; Full: the number of values; Optional and Multivalued:
  // the index's document count.
  uint32_t num_docs() const {
    switch (index_.kind()) {
      case ColumnIndex::Kind::Empty:
        return index_.empty_num_docs();
      case ColumnIndex::Kind::Full:
        return values_->num_vals();
      case ColumnIndex::Kind::Optional:
        return index_.optional_index().num_docs();
      case ColumnIndex::Kind::Multivalued:
        return index_.multivalued_index().num_docs();
    }
    return 0;
  }

  // The same index with the values read as their order-preserving codes.
  Column<uint64_t> to_u64_monotonic() const requires MonotonicallyMappableToU64<T> {
    return Column<uint64_t>(index_, columnar::to_u64_monotonic<T>(values_));
  }

  // The documents of [first, end) with at least one value in [low, high],
  // ascending, replacing out.
  void docs_in_value_range(T low, T high, uint32_t first, uint32_t end,
                           std::vector<uint32_t>& out) const {
    const RowRange rows = index_.docid_range_to_rowids(first, end);
    values_->get_row_ids_for_value_range(low, high, rows.start, rows.end, out);
    index_.select_batch_in_place(first, out);
  }

  // "{0: [1, 2], 3: [4]}": documents without values are left out.
  std::string debug_string() const {
    std::string s = "{";
    bool first_doc = true;
    for (uint32_t d = 0; d < num_docs(); ++d) {
      auto it = values_for_doc(d);
      auto v = it.next();
      if (!v) continue;
      s += first_doc ? "" : ", ";
      first_doc = false;
      s += std::to_string(d) + ": [" + value_debug(*v);
      while ((v = it.next())) s += ", " + value_debug(*v);
      s += "]";
    }
    return s + "}";
  }

 private:
  ColumnIndex index_;
  std::shared_ptr<const ColumnValues<T>> values_;
};

// A column of num_docs documents without any value.
Column<uint64_t> build_empty_column(uint32_t num_docs);

// One value per document: the value of its first row, or the default.
template <typename T>
class FirstValueWithDefault final : public ColumnValues<T> {
 public:
  FirstValueWithDefault(Column<T> column, T default_value)
      : column_(std::move(column)), default_(default_value) {}
  T get_val(uint32_t doc) const override { return column_.first(doc).value_or(default_); }
  T min_value() const override { return column_.values()->min_value(); }
  T max_value() const override { return column_.values()->max_value(); }
  uint32_t num_vals() const override {
    switch (column_.index().kind()) {
      case ColumnIndex::Kind::Empty:
        return 0;
      case ColumnIndex::Kind::Full:
        return column_.values()->num_vals();
      default:
        return column_.num_docs();
    }
  }

 private:
  Column<T> column_;
  T default_;
};

// Checks that the values cover every row the index can address: the member
// count of an optional index, the largest start offset of a multivalued one
// and, when the file's row count is given, num_rows for a full index.
// InvalidData otherwise.
IoResult<void> check_column_coverage(const ColumnIndex& index, uint32_t num_vals,
                                     std::optional<uint32_t> num_rows);

// Splits a column body at the u32 LE length of its head stored in its last 4
// bytes: (head, the bytes between head and length). A body shorter than 4
// bytes or a length past it is InvalidData.
IoResult<std::pair<OwnedBytes, OwnedBytes>> split_column_body(const OwnedBytes& bytes,
                                                              std::string_view head);

// Opens a form-A body as values of T (u64, i64, f64, bool, DateTime).
template <typename T>
IoResult<Column<T>> open_column_u64(const OwnedBytes& bytes, FormatVersion version);
IoResult<Column<Ipv6Octets>> open_column_u128(const OwnedBytes& bytes, FormatVersion version);
// The IP addresses as their compact codes, which keep the address order.
IoResult<Column<uint64_t>> open_column_u128_as_compact_u64(const OwnedBytes& bytes,
                                                           FormatVersion version);

// Writes a form-A body: the index, the values (bitpacked or blockwise
// linear), the index length.
IoResult<void> serialize_column_mappable_to_u64(const SerializableColumnIndex& index,
                                                const U64Iterable& values, Write& out);
IoResult<void> serialize_column_mappable_to_u128(const SerializableColumnIndex& index,
                                                 std::span<const u128> values, Write& out);

// Reusable buffers to read the values of a batch of documents of one u64
// column. Belongs to one thread.
class ColumnBlockAccessor {
 public:
  // Fills values and (unless the column is Full) the owner of each value.
  void fetch_block(std::span<const uint32_t> docs, const Column<uint64_t>& column);
  // Then appends missing for every document of the batch without a value.
  void fetch_block_with_missing(std::span<const uint32_t> docs, const Column<uint64_t>& column,
                                std::optional<uint64_t> missing);
  // Drops repeated (doc, value) pairs of one document; runs of three or more
  // pairs come out sorted by value.
  void dedup_docid_val_pairs();

  std::span<const uint64_t> values() const { return values_; }
  std::span<const uint32_t> doc_ids() const { return doc_ids_; }

 private:
  std::vector<uint64_t> values_;
  std::vector<uint32_t> doc_ids_;
  std::vector<uint32_t> missing_docids_;
  std::vector<uint32_t> row_ids_;
};

}  // namespace tessivo::columnar
