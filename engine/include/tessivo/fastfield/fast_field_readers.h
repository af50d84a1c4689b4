// Read access to one segment's ".fast" file: turns a field name, or a field
// name followed by a JSON path, into a column name and opens that column in
// the requested type. Read-only; copies share the opened columnar file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessivo/columnar/columnar_reader.h"
#include "tessivo/common/error.h"
#include "tessivo/common/file_slice.h"
#include "tessivo/schema/schema.h"

namespace tessivo::fastfield {

class FastFieldReaders {
 public:
  // Opens the columnar file (the slice without the managed file's footer).
  static IoResult<FastFieldReaders> open(const FileSlice& fast_file, Schema schema);

  const columnar::ColumnarReader& columnar() const { return *columnar_; }
  const Schema& schema() const { return schema_; }

  // The column name of name: nothing when no field matches, or a path is
  // given below a field that is not a JSON object; InvalidArgument
  // "Field \"name\" is not configured as fast field" for a field that is not
  // fast.
  Result<std::optional<std::string>> resolve_field(std::string_view name) const;

  Result<std::vector<columnar::DynamicColumnHandle>> dynamic_column_handles(
      std::string_view name) const {
    return handles_under(name, false);
  }
  Result<std::vector<columnar::DynamicColumnHandle>> dynamic_subpath_column_handles(
      std::string_view name) const {
    return handles_under(name, true);
  }
  Result<std::optional<columnar::DynamicColumnHandle>> dynamic_column_handle(
      std::string_view name, columnar::ColumnType type) const;
  // The bytes of every column under the name; 0 when it does not resolve.
  Result<uint64_t> column_num_bytes(std::string_view name) const;

  using LenientColumn = std::pair<columnar::Column<uint64_t>, columnar::ColumnType>;
  // The first column under the name (of an allowed type) that reads as
  // ordered u64 codes.
  Result<std::optional<LenientColumn>> u64_lenient_for_type(
      std::optional<std::span<const columnar::ColumnType>> allowed, std::string_view name) const;
  Result<std::optional<LenientColumn>> u64_lenient(std::string_view name) const {
    return u64_lenient_for_type(std::nullopt, name);
  }
  Result<std::vector<LenientColumn>> u64_lenient_for_type_all(
      std::optional<std::span<const columnar::ColumnType>> allowed, std::string_view name) const {
    return lenient_columns(allowed, name, false);
  }

  // The column of T (u64, i64, f64, bool, DateTime, IPv6) under the name.
  template <typename T>
  Result<std::optional<columnar::Column<T>>> column_opt(std::string_view name) const;
  // The same; no such column is SchemaError "Field `name` is missing or is
  // not configured as a fast field.".
  Result<columnar::Column<uint64_t>> u64(std::string_view name) const {
    return required<uint64_t>(name);
  }
  Result<columnar::Column<int64_t>> i64(std::string_view name) const {
    return required<int64_t>(name);
  }
  Result<columnar::Column<double>> f64(std::string_view name) const {
    return required<double>(name);
  }
  Result<columnar::Column<bool>> boolean(std::string_view name) const {
    return required<bool>(name);
  }
  Result<columnar::Column<DateTime>> date(std::string_view name) const {
    return required<DateTime>(name);
  }
  Result<columnar::Column<columnar::Ipv6Octets>> ip_addr(std::string_view name) const {
    return required<columnar::Ipv6Octets>(name);
  }
  // The str or bytes column under the name; absence is not an error.
  Result<std::optional<columnar::StrColumn>> str(std::string_view name) const;
  Result<std::optional<columnar::BytesColumn>> bytes(std::string_view name) const;

 private:
  Result<std::vector<columnar::DynamicColumnHandle>> handles_under(std::string_view name,
                                                                   bool subpaths) const;
  Result<std::vector<LenientColumn>> lenient_columns(
      std::optional<std::span<const columnar::ColumnType>> allowed, std::string_view name,
      bool first_only) const;
  FastFieldReaders(std::shared_ptr<const columnar::ColumnarReader> columnar, Schema schema)
      : columnar_(std::move(columnar)), schema_(std::move(schema)) {}
  template <typename T>
  Result<columnar::Column<T>> required(std::string_view name) const;
  template <typename C>
  Result<std::optional<C>> opened_as(std::string_view name, columnar::ColumnType type) const;

  std::shared_ptr<const columnar::ColumnarReader> columnar_;
  Schema schema_;
};

}  // namespace tessivo::fastfield
