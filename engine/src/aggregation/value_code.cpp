/*
 * Decodes a column's u64 code to a double according to the column type, and returns an internal
 * error for types without a numeric reading.
 */
#include "tessivo/aggregation/value_code.h"

#include <fmt/format.h>

#include "tessivo/columnar/monotonic_mapping.h"

namespace tessivo::aggregation {

using columnar::column_type_debug;
using columnar::U64Code;

std::expected<double, AggregationError> f64_from_fastfield_u64(uint64_t code, ColumnType type) {
  switch (type) {
    case ColumnType::I64:
    case ColumnType::DateTime:
      return static_cast<double>(U64Code<int64_t>::from_u64(code));
    case ColumnType::U64:
    case ColumnType::Bool:
      // Unsigned and bool codes are the value itself, so true, stored as 1, gives 1.0.
      return static_cast<double>(code);
    case ColumnType::F64:
      return U64Code<double>::from_u64(code);
    default:
      return std::unexpected(AggregationError{
          AggregationError::Kind::InternalError,
          fmt::format("unexpected type {}. This should not happen", column_type_debug(type))});
  }
}

}  // namespace tessivo::aggregation
