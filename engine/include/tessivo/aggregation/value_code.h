// Numbers travel through the aggregation collectors as the columns' order-
// preserving 64-bit codes; these turn a code back into a number for output.
#pragma once

#include <cstdint>
#include <expected>

#include "tessivo/columnar/column_type.h"
#include "tessivo/common/error.h"

namespace tessivo::aggregation {

using columnar::ColumnType;

// The number of a code: I64 and DateTime (the raw nanosecond count) signed,
// U64 and Bool unsigned, F64 by undoing the float mapping. Other column
// types have no number: InternalError "unexpected type <T>. This should not
// happen" (callers only pass numeric, bool and date columns).
std::expected<double, AggregationError> f64_from_fastfield_u64(uint64_t code, ColumnType type);

}  // namespace tessivo::aggregation
