// The segment side of the composite aggregation: each source's columns of
// one segment in visiting order with the after key translated into the
// columns' own value space (so collection compares raw column values), the
// ordering of typed key values across sources and types, the cut of merged
// buckets back to a page, and the decoding of a segment's key parts into
// typed values.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "tessivo/aggregation/bucket/composite.h"
#include "tessivo/aggregation/bucket/composite_heap_map.h"
#include "tessivo/aggregation/results.h"
#include "tessivo/columnar/bytes_column.h"
#include "tessivo/columnar/column.h"
#include "tessivo/columnar/column_type.h"
#include "tessivo/reader/segment_reader.h"

namespace tessivo::aggregation {

// The after value of a source as one column (or, for histogram sources,
// the bucket numbers) sees it. Exact: the after value is this value.
// Next: it lies just below this value. AfterLast: above every value.
struct PrecomputedAfterKey {
  enum class Kind : uint8_t { Exact, Next, AfterLast };
  Kind kind = Kind::Next;
  uint64_t value = 0;

  // Whether the comparable value c lies at or after the after key in the
  // source's direction (Exact values tie; the next source decides).
  bool keeps(uint64_t c, CompositeOrder order) const;
  static PrecomputedAfterKey keep_all(CompositeOrder order);
  static PrecomputedAfterKey keep_none(CompositeOrder order);
  friend bool operator==(const PrecomputedAfterKey&, const PrecomputedAfterKey&) = default;
};

// A date-histogram source's bucket width.
struct PrecomputedDateInterval {
  std::variant<std::monostate, int64_t, CalendarInterval> value;  // unset, fixed ns, calendar

  // Exactly one of the two must be given; a fixed interval is a duration
  // text in milliseconds that must be above zero.
  static Result<PrecomputedDateInterval> from_date_histogram_source_intervals(
      const std::optional<std::string>& fixed_interval,
      const std::optional<CalendarInterval>& calendar_interval);
  // The start of the bucket holding t (nanoseconds); fails rather than wrap
  // below the earliest instant.
  Result<int64_t> bucket_start(int64_t t) const;
};

struct CompositeAccessor {
  columnar::Column<uint64_t> column;
  std::optional<columnar::StrColumn> str_dict_column;  // terms sources with text
  PrecomputedDateInterval date_interval;
  columnar::ColumnType column_type = columnar::ColumnType::U64;
};

struct CompositeSourceAccessors {
  std::vector<CompositeAccessor> accessors;  // in visiting order
  PrecomputedAfterKey after_key;
  size_t first_accessor = 0;  // terms sources: the column the after key falls in
  bool skip_missing = false;  // the missing bucket lies before the after key
  bool after_is_null = false;
};

// The rank of a value type among key parts of different types: Bool 1,
// Str 2, numbers 3, IpAddr 4, DateTime 5 (Bytes has none).
int column_pagination_order(columnar::ColumnType type);
int column_pagination_order(const CompositeValue& value);

// One source's accessors in this segment with its after value (absent on a
// first page or without an entry for the source's name).
Result<CompositeSourceAccessors> build_for_source(const SegmentReader& reader,
                                                  const CompositeAggregationSource& source,
                                                  const std::optional<AfterKey>& after);

// The after value on one column of a terms source.
Result<PrecomputedAfterKey> precompute_after_key(const CompositeAccessor& accessor,
                                                 const AfterKey& after, std::string_view field,
                                                 CompositeOrder order);

// Two typed values of one source in the source's order: nulls where the
// missing order puts them, numbers of different kinds compared exactly,
// different types by rank. NaN fails with InvalidArgument.
Result<std::strong_ordering> composite_intermediate_key_ordering(
    const CompositeIntermediateKey& left, const CompositeIntermediateKey& right,
    CompositeSourceOrder order);

// The buckets in the sources' order (stable), cut to `target_size`.
using CompositeBucketList = std::vector<std::pair<CompositeKeyList, IntermediateTermBucketEntry>>;
Result<CompositeBucketList> trim_composite_buckets(
    std::unordered_map<CompositeKeyList, IntermediateTermBucketEntry, CompositeKeyListHash> entries,
    const std::vector<CompositeSourceOrder>& orders, uint32_t target_size);

// A segment's key part of one source back into its typed value.
Result<CompositeIntermediateKey> resolve_internal_value_repr(
    const InternalValueRepr& part, const CompositeAggregationSource& source,
    const CompositeSourceAccessors& accessors);

}  // namespace tessivo::aggregation
