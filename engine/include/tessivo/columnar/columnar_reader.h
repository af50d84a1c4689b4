// Opens a columnar file (layout in tessivo/columnar/format.h) and finds its
// columns by name: `DynamicColumnHandle` is a column located in the
// directory, not yet read; `DynamicColumn` is an opened column of any type.
// The reader, handles and columns are immutable and share the file's bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tessivo/columnar/bytes_column.h"
#include "tessivo/columnar/column.h"
#include "tessivo/columnar/column_type.h"
#include "tessivo/columnar/format.h"
#include "tessivo/common/file_slice.h"
#include "tessivo/common/io_error.h"
#include "tessivo/sstable/dictionary.h"

namespace tessivo::columnar {

struct ColumnSpaceUsage {
  uint64_t column_num_bytes = 0;                 // without the dictionary
  std::optional<uint64_t> dictionary_num_bytes;  // str and bytes columns
  friend bool operator==(const ColumnSpaceUsage&, const ColumnSpaceUsage&) = default;
};

// An opened column. The alternatives are in this order: Bool, I64, U64,
// F64, IpAddr, DateTime, Bytes, Str.
class DynamicColumn {
 public:
  using Variant = std::variant<Column<bool>, Column<int64_t>, Column<uint64_t>, Column<double>,
                               Column<Ipv6Octets>, Column<DateTime>, BytesColumn, StrColumn>;
  explicit DynamicColumn(Variant v) : v_(std::move(v)) {}

  ColumnType column_type() const;
  Cardinality get_cardinality() const;
  // Values of the value sequence (ordinals for str and bytes).
  uint32_t num_values() const;
  // The column read as the numeric type t (see the coercion rules in the
  // source); nothing when the values do not fit it.
  std::optional<DynamicColumn> coerce_numerical(NumericalType t) const;
  // The payload when the alternative is exactly T.
  template <typename T>
  std::optional<T> as() const {
    if (const T* c = std::get_if<T>(&v_)) return *c;
    return std::nullopt;
  }
  const Variant& variant() const { return v_; }
  // "[full u64 | {0: [1]}]".
  std::string debug_string() const;

 private:
  Variant v_;
};

class DynamicColumnHandle {
 public:
  DynamicColumnHandle(FileSlice slice, ColumnType type, FormatVersion version, uint32_t num_rows)
      : file_slice_(std::move(slice)),
        column_type_(type),
        format_version_(version),
        num_rows_(num_rows) {}

  // Reads and opens the body. A full column whose values do not cover the
  // file's rows is InvalidData.
  IoResult<DynamicColumn> open() const;
  // Any column as ordered u64 codes: numbers, booleans and dates by their
  // codes, str and bytes by their ordinals, IP addresses by compact codes.
  IoResult<std::optional<Column<uint64_t>>> open_u64_lenient() const;
  ColumnType column_type() const { return column_type_; }
  FormatVersion format_version() const { return format_version_; }
  uint64_t num_bytes() const { return file_slice_.len(); }
  const FileSlice& file_slice() const { return file_slice_; }
  IoResult<ColumnSpaceUsage> space_usage() const;
  IoResult<ColumnSpaceUsage> column_and_dictionary_num_bytes() const { return space_usage(); }

 private:
  FileSlice file_slice_;
  ColumnType column_type_;
  FormatVersion format_version_;
  uint32_t num_rows_;
};

class ColumnarReader {
 public:
  // Reads the footer and opens the directory; no column body is read.
  // A bad footer is InvalidData "Invalid data".
  static IoResult<ColumnarReader> open(const FileSlice& file);

  uint32_t num_rows() const { return num_rows_; }
  FormatVersion format_version() const { return version_; }

  // Every column in key order. A damaged directory ends the walk; error()
  // then says why.
  class ColumnsIter {
   public:
    std::optional<std::pair<std::string, DynamicColumnHandle>> next();
    const std::optional<IoError>& error() const { return error_; }

   private:
    friend class ColumnarReader;
    ColumnsIter(const ColumnarReader& reader,
                IoResult<sstable::Streamer<sstable::RangeValueReader, fst::AlwaysMatch>> stream);
    const ColumnarReader* reader_;
    std::optional<sstable::Streamer<sstable::RangeValueReader, fst::AlwaysMatch>> stream_;
    std::optional<IoError> error_;
  };
  ColumnsIter iter_columns() const;
  IoResult<std::vector<std::pair<std::string, DynamicColumnHandle>>> list_columns() const;
  // The columns named exactly name, one per type, in type-code order.
  IoResult<std::vector<DynamicColumnHandle>> read_columns(std::string_view name) const;
  // The columns below the JSON object root (name, 0x01, …) in key order.
  IoResult<std::vector<DynamicColumnHandle>> read_subpath_columns(std::string_view root) const;
  // "Columnar { num_rows: 3, num_cols: 2, a: [full u64 | {…}], .. }".
  std::string debug_string() const;

 private:
  ColumnarReader(sstable::RangeDictionary dictionary, FileSlice data, uint32_t num_rows,
                 FormatVersion version)
      : column_dictionary_(std::move(dictionary)),
        column_data_(std::move(data)),
        num_rows_(num_rows),
        version_(version) {}
  // The handle of a directory entry; a range outside the data is
  // InvalidData.
  IoResult<DynamicColumnHandle> handle_for(ColumnType type, const sstable::ByteRange& range) const;
  IoResult<std::vector<DynamicColumnHandle>> read_all_columns_in_stream(
      IoResult<sstable::Streamer<sstable::RangeValueReader, fst::AlwaysMatch>> stream) const;

  sstable::RangeDictionary column_dictionary_;
  FileSlice column_data_;
  uint32_t num_rows_;
  FormatVersion version_;
};

// name, 0x00.
std::string column_dictionary_prefix_for_column_name(std::string_view name);
// root, 0x01.
std::string column_dictionary_prefix_for_subpath(std::string_view root);
IoError io_invalid_data(std::string message);

}  // namespace tessivo::columnar
