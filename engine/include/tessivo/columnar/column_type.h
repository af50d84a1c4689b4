// The value types of columns and their one-byte codes, the categories the
// merge groups them by, cardinalities and the file format versions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tessivo/common/io_error.h"

namespace tessivo::columnar {

// The code is the last byte of a column key; it also orders the columns of
// one name.
enum class ColumnType : uint8_t {
  I64 = 0,
  U64 = 1,
  F64 = 2,
  Bytes = 3,
  Str = 4,
  Bool = 5,
  IpAddr = 6,
  DateTime = 7,
};
enum class ColumnTypeCategory : uint8_t { Numerical, Bytes, Str, Bool, IpAddr, DateTime };
enum class NumericalType : uint8_t { I64 = 0, U64 = 1, F64 = 2 };
enum class Cardinality : uint8_t { Full = 0, Optional = 1, Multivalued = 2 };
enum class FormatVersion : uint8_t { V1 = 1, V2 = 2 };

// "i64", "u64", "f64", "bytes", "str", "bool", "ip", "datetime".
std::string_view column_type_display(ColumnType t);
// "I64", "U64", "F64", "Bytes", "Str", "Bool", "IpAddr", "DateTime".
std::string_view column_type_debug(ColumnType t);
ColumnTypeCategory column_type_category(ColumnType t);
std::optional<NumericalType> numerical_type(ColumnType t);
ColumnType column_type_of(NumericalType t);
// "full", "opt", "mult".
std::string_view cardinality_display(Cardinality c);
// "v1", "v2".
std::string_view format_version_display(FormatVersion v);

// The type of a key's code byte; 8 or more fails with InvalidData
// "Unknown column code `{}`".
IoResult<ColumnType> column_type_from_code(uint8_t code);

}  // namespace tessivo::columnar
