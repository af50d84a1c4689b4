/*
 * Prepares one source of a composite aggregation for one segment: it opens the columns of the
 * source's field and turns the after key of the previous page into a bound on 64-bit codes.
 * build_for_source checks the request and branches into terms, histogram or date histogram. Only
 * terms rank columns of different types and pick the first one that can hold later values;
 * precompute_after_key then places the key among that column's codes. PrecomputedAfterKey::keeps
 * applies the bound in either sort direction, and bucket_start rounds dates down to their bucket.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/internal_fault.h"
#include "tessivo/aggregation/bucket/composite_collector.h"
#include "tessivo/aggregation/bucket/histogram.h"
#include "tessivo/aggregation/request.h"
#include "tessivo/columnar/compact_space.h"
#include "tessivo/columnar/monotonic_mapping.h"

namespace tessivo::aggregation {

using columnar::ColumnType;
using columnar::U64Code;

namespace {

constexpr uint64_t kSignBit = uint64_t{1} << 63;
// 2^63 and 2^64 are exact as doubles, while the largest int64_t and uint64_t are not and would
// round up to them. Range checks therefore use these as exclusive upper limits.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// The three positions an after key can have among the codes: on code v, between v and the code
// below it, or above every code.
PrecomputedAfterKey exact(uint64_t v) { return {PrecomputedAfterKey::Kind::Exact, v}; }
PrecomputedAfterKey next(uint64_t v) { return {PrecomputedAfterKey::Kind::Next, v}; }
PrecomputedAfterKey after_last() { return {PrecomputedAfterKey::Kind::AfterLast, 0}; }

TessivoError invalid_interval_after_key() {
  return TessivoError::invalid_argument("After key type invalid for interval composite source");
}

// An integer after value on a float column: the nearest float when it is
// the integer itself, else the first float above the integer. Compared
// exactly: converting back would saturate, so 2^63 - 1 would pass for 2^63.
template <typename Int>
PrecomputedAfterKey integer_on_float(Int v) {
  const double d = static_cast<double>(v);
  // A converted integer is never NaN, so the comparison always has a result to dereference.
  const std::strong_ordering c = [&] {
    if constexpr (std::is_signed_v<Int>)
      return *cmp_i64_f64(v, d);
    else
      return *cmp_u64_f64(v, d);
  }();
  if (c == 0) return exact(U64Code<double>::to_u64(d));
  // The conversion rounded up, so d itself is the first float above v: 2^63 - 1 becomes 2^63. In
  // the last case it rounded down and the next float is taken: 2^53 + 1 becomes 2^53, and the
  // bound is 2^53 + 2.
  if (c < 0) return next(U64Code<double>::to_u64(d));
  return next(U64Code<double>::to_u64(std::nextafter(d, INFINITY)));
}

// A float after value on an integer column of [lo, hi_exclusive).
template <typename Int>
PrecomputedAfterKey float_on_integer(double v) {
  constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
  constexpr double hi_exclusive = std::is_signed_v<Int> ? kTwo63 : kTwo64;
  // Both range checks must come before the cast, which is undefined for a double outside the
  // integer's range. Below the range the bound is code 0, the smallest; inside it a fraction moves
  // up to the next integer, so 2.5 gives next(3) and -2.5 gives next(-2), each as a code.
  if (v < lo) return next(0);
  if (v >= hi_exclusive) return after_last();
  const auto code = [](double whole) { return U64Code<Int>::to_u64(static_cast<Int>(whole)); };
  if (std::trunc(v) == v) return exact(code(v));
  return next(code(std::ceil(v)));
}

// The histogram bucket number of a float after value, as the collector
// compares bucket numbers (signed, sign bit flipped).
PrecomputedAfterKey histogram_after_key(double value, double interval) {
  // With interval 10, a value of 20 is exactly bucket 2, while 25 gives 2.5 and so next(3):
  // ascending pages go on from bucket 3, descending ones from bucket 2. Flipping the sign bit
  // makes unsigned comparison follow signed order, as -1 becomes 2^63 - 1 and 0 becomes 2^63.
  const double q = value / interval;
  if (q < -kTwo63) return next(0);
  if (q >= kTwo63) return after_last();
  if (std::trunc(q) == q) return exact(static_cast<uint64_t>(static_cast<int64_t>(q)) ^ kSignBit);
  return next(static_cast<uint64_t>(static_cast<int64_t>(std::ceil(q))) ^ kSignBit);
}

// Nothing given (a first page) keeps every value; a null keeps the values
// only when nulls sort before them.
PrecomputedAfterKey interval_after_key_without_value(const std::optional<AfterKey>& after,
                                                     const CompositeSourceCommon& c) {
  if (!after || nulls_sort_first(c.order, c.missing_order))
    return PrecomputedAfterKey::keep_all(c.order);
  return PrecomputedAfterKey::keep_none(c.order);
}

// Bytes is left out of these lists because column_pagination_order has no rank for it and ends in
// an internal fault.
constexpr ColumnType kTermTypes[] = {ColumnType::I64,     ColumnType::U64,  ColumnType::F64,
                                     ColumnType::Str,     ColumnType::Bool, ColumnType::IpAddr,
                                     ColumnType::DateTime};
constexpr ColumnType kHistogramTypes[] = {ColumnType::I64, ColumnType::U64, ColumnType::F64,
                                          ColumnType::DateTime};
constexpr ColumnType kDateTypes[] = {ColumnType::DateTime};

Result<std::vector<CompositeAccessor>> open_accessors(const SegmentReader& reader,
                                                      std::string_view field,
                                                      std::span<const ColumnType> types,
                                                      const PrecomputedDateInterval& interval) {
  auto columns = reader.fast_fields().u64_lenient_for_type_all(types, field);
  if (!columns) return std::unexpected(std::move(columns.error()));
  std::vector<CompositeAccessor> out;
  out.reserve(columns->size());
  // The dictionary stays unset here; terms_accessors fills it in afterwards. An interval passed as
  // {} is not precomputed, so bucket_start must not be called on it.
  for (auto& [column, type] : *columns) out.push_back({std::move(column), {}, interval, type});
  return out;
}

Result<CompositeSourceAccessors> terms_accessors(const SegmentReader& reader,
                                                 const CompositeSourceCommon& c,
                                                 const std::optional<AfterKey>& after,
                                                 CompositeSourceAccessors out) {
  auto accessors = open_accessors(reader, c.field, kTermTypes, {});
  if (!accessors) return std::unexpected(std::move(accessors.error()));
  // Columns are visited in rank order, reversed for a descending source, so that pages run through
  // one type after another. The search for first_accessor below relies on this order.
  std::ranges::stable_sort(*accessors, {}, [](const CompositeAccessor& a) {
    return column_pagination_order(a.column_type);
  });
  if (c.order == CompositeOrder::Desc) std::ranges::reverse(*accessors);
  auto dict = reader.fast_fields().str(c.field);
  if (!dict) return std::unexpected(std::move(dict.error()));
  for (CompositeAccessor& a : *accessors) a.str_dict_column = *dict;
  out.accessors = std::move(*accessors);
  const size_t n = out.accessors.size();
  if (!after) {
    out.first_accessor = 0;
  } else if (std::holds_alternative<CompositeNull>(after->value)) {
    // After a null, every column is still to come when nulls sort first, and none is when they
    // sort last. A first_accessor of n means that no column is left.
    out.first_accessor = nulls_sort_first(c.order, c.missing_order) ? 0 : n;
  } else {
    const int rank = column_pagination_order(after->value);
    // Finds the first column whose rank is not already passed. With ascending Bool, Str and
    // DateTime columns (ranks 1, 2, 5), a text key (2) selects Str, and an address key (4) selects
    // DateTime, which is then kept whole because its type differs from the key's.
    out.first_accessor = n;
    for (size_t i = 0; i < n; ++i) {
      const int r = column_pagination_order(out.accessors[i].column_type);
      if (c.order == CompositeOrder::Asc ? r >= rank : r <= rank) {
        out.first_accessor = i;
        break;
      }
    }
  }
  if (out.first_accessor >= n) {
    out.after_key = next(0);
  } else if (!after) {
    out.after_key = PrecomputedAfterKey::keep_all(c.order);
  } else {
    auto key = precompute_after_key(out.accessors[out.first_accessor], *after, c.field, c.order);
    if (!key) return std::unexpected(std::move(key.error()));
    out.after_key = *key;
  }
  return out;
}

}  // namespace

// Equality is kept for Exact in both directions, so codes equal to the after key still pass this
// test. Next means the key lies just below `value`: with value 3, ascending keeps 3 and up,
// descending keeps 2 and down. AfterLast lies above every code, so ascending keeps nothing and
// descending everything.
bool PrecomputedAfterKey::keeps(uint64_t c, CompositeOrder order) const {
  const bool asc = order == CompositeOrder::Asc;
  switch (kind) {
    case Kind::Exact:
      return asc ? c >= value : c <= value;
    case Kind::Next:
      return asc ? c >= value : c < value;
    case Kind::AfterLast:
      return !asc;
  }
  return false;
}

// Ascending, next(0) keeps every code since none is below 0; descending, after_last keeps them
// all. keep_none swaps the two, because no code is below 0 and none is above the last.
PrecomputedAfterKey PrecomputedAfterKey::keep_all(CompositeOrder order) {
  return order == CompositeOrder::Asc ? next(0) : after_last();
}

PrecomputedAfterKey PrecomputedAfterKey::keep_none(CompositeOrder order) {
  return order == CompositeOrder::Asc ? after_last() : next(0);
}

Result<PrecomputedDateInterval> PrecomputedDateInterval::from_date_histogram_source_intervals(
    const std::optional<std::string>& fixed_interval,
    const std::optional<CalendarInterval>& calendar_interval) {
  // Equal flags mean that both intervals or neither were given, and both cases are refused.
  if (fixed_interval.has_value() == calendar_interval.has_value())
    return std::unexpected(TessivoError::invalid_argument(
        "date histogram source must one and only one of fixed_interval or calendar_interval "
        "set"));
  if (calendar_interval) return PrecomputedDateInterval{*calendar_interval};
  auto millis = parse_into_milliseconds(*fixed_interval);
  if (!millis) return std::unexpected(millis.error().into_error());
  // A zero width would divide by zero; the duration reader caps the
  // milliseconds so that nanoseconds fit.
  if (*millis <= 0)
    return std::unexpected(TessivoError::invalid_argument("interval must be a positive value"));
  int64_t nanos = 0;
  // Widths are held in nanoseconds, so 1500 ms becomes 1,500,000,000.
  if (__builtin_mul_overflow(*millis, int64_t{1'000'000}, &nanos))
    return std::unexpected(TessivoError::invalid_argument("interval must be a positive value"));
  return PrecomputedDateInterval{nanos};
}

Result<int64_t> PrecomputedDateInterval::bucket_start(int64_t t) const {
  if (const auto* width = std::get_if<int64_t>(&value)) {
    int64_t q = t / *width;
    // Division truncates toward zero, so a negative time with a remainder needs one step down.
    // With width 10, -1 gives quotient 0, then -1, and starts at -10; -20 has no remainder and
    // stays at -20.
    if (t % *width < 0) --q;
    int64_t start = 0;
    // Near the smallest int64_t the rounded-down start can fall below the range, which is returned
    // as an error instead of wrapping.
    if (__builtin_mul_overflow(q, *width, &start))
      return std::unexpected(TessivoError::invalid_argument(
          "date histogram bucket start is before the earliest date"));
    return start;
  }
  if (const auto* calendar = std::get_if<CalendarInterval>(&value)) {
    switch (*calendar) {
      case CalendarInterval::Year:
        return try_year_bucket(t);
      case CalendarInterval::Month:
        return try_month_bucket(t);
      case CalendarInterval::Week:
        return try_week_bucket(t);
    }
  }
  pw::internal_fault("interval not precomputed for date histogram source");
}

// The rank that orders values of different types within one source. The numeric types share a rank
// because their values are compared with each other. The overload for values must give the same
// ranks, or an after key would select the wrong column.
int column_pagination_order(ColumnType type) {
  switch (type) {
    case ColumnType::Bool:
      return 1;
    case ColumnType::Str:
      return 2;
    case ColumnType::I64:
    case ColumnType::U64:
    case ColumnType::F64:
      return 3;
    case ColumnType::IpAddr:
      return 4;
    case ColumnType::DateTime:
      return 5;
    case ColumnType::Bytes:
      break;
  }
  pw::internal_fault("unsupported");
}

int column_pagination_order(const CompositeValue& value) {
  // Switches on the position in the variant, so reordering the alternatives of CompositeValue
  // would change the ranks without a compile error. Dates rank after addresses although they come
  // first in the variant. Callers must deal with null beforehand, as terms_accessors does.
  switch (value.index()) {
    case 0:  // bool
      return 1;
    case 1:  // text
      return 2;
    case 2:  // f64
    case 3:  // i64
    case 4:  // u64
      return 3;
    case 5:  // date
      return 5;
    case 6:  // address
      return 4;
    default:
      pw::internal_fault("null must be handled separately");
  }
}

// Places the after key among the codes of one column. The column must be the first whose rank the
// key has not passed, since a key of another type keeps the whole column; an earlier column would
// be returned again.
Result<PrecomputedAfterKey> precompute_after_key(const CompositeAccessor& accessor,
                                                 const AfterKey& after, std::string_view field,
                                                 CompositeOrder order) {
  const ColumnType type = accessor.column_type;
  if (type == ColumnType::Bytes) pw::internal_fault("unsupported");
  return std::visit(
      [&](const auto& v) -> Result<PrecomputedAfterKey> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          if (type == ColumnType::Bool) return exact(v ? 1 : 0);
        } else if constexpr (std::is_same_v<T, std::string>) {
          if (type == ColumnType::Str) {
            if (!accessor.str_dict_column)
              pw::internal_fault("dictionary missing for str accessor");
            const auto& dict = accessor.str_dict_column->dictionary();
            auto hit = dict.term_ord_or_next(
                std::span(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
            if (!hit)
              return std::unexpected(TessivoError::invalid_argument(
                  fmt::format("failed to lookup after_key '{}' for field '{}'", v, field)));
            // With the terms a, c, e, the key c gives exact(1) and d gives next(2). The key f lies
            // past the last term and gets the largest code, which no ordinal reaches: ascending
            // keeps no term, descending all of them.
            if (hit->exact) return exact(hit->ord);
            if (hit->ord < dict.num_terms()) return next(hit->ord);
            return next(std::numeric_limits<uint64_t>::max());
          }
        } else if constexpr (std::is_same_v<T, double>) {
          if (type == ColumnType::I64) return float_on_integer<int64_t>(v);
          if (type == ColumnType::U64) return float_on_integer<uint64_t>(v);
          // Negative zero equals zero but has other bits, so both are brought to the code of 0.0.
          if (type == ColumnType::F64) return exact(U64Code<double>::to_u64(v == 0 ? 0.0 : v));
        } else if constexpr (std::is_same_v<T, int64_t>) {
          if (type == ColumnType::I64) return exact(U64Code<int64_t>::to_u64(v));
          // A negative key lies below every unsigned value, so ascending keeps the whole column
          // and descending nothing. The mirrored case is an unsigned key of 2^63 or more on an I64
          // column, which lies above every value there.
          if (type == ColumnType::U64) return v < 0 ? next(0) : exact(static_cast<uint64_t>(v));
          if (type == ColumnType::F64) return integer_on_float(v);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          if (type == ColumnType::I64)
            return v >= kSignBit ? after_last() : exact(U64Code<int64_t>::to_u64(int64_t(v)));
          if (type == ColumnType::U64) return exact(v);
          if (type == ColumnType::F64) return integer_on_float(v);
        } else if constexpr (std::is_same_v<T, CompositeDateTime>) {
          if (type == ColumnType::DateTime) return exact(U64Code<int64_t>::to_u64(v.nanos));
        } else if constexpr (std::is_same_v<T, Ipv6Addr>) {
          if (type == ColumnType::IpAddr) {
            auto compact =
                columnar::ColumnValues<uint64_t>::downcast_arc<columnar::CompactSpaceU64Accessor>(
                    accessor.column.values());
            if (!compact || !*compact)
              return std::unexpected(TessivoError(AggregationError{
                  AggregationError::Kind::InternalError,
                  "type mismatch: could not downcast to CompactSpaceU64Accessor"}));
            u128 number = 0;
            // Reads the address with its most significant byte first, so numeric order is address
            // order. An address without a compact code of its own falls back to the next one that
            // has a code, or to after_last when there is none.
            for (uint8_t b : v) number = (number << 8) | b;
            if (auto code = (*compact)->u128_to_compact(number)) return exact(*code);
            if (auto code = (*compact)->u128_to_next_compact(number)) return next(*code);
            return after_last();
          }
        }
        // A null, or a value of another rank than the column's: in visiting
        // order the whole column lies after the after key.
        return PrecomputedAfterKey::keep_all(order);
      },
      after.value);
}

Result<CompositeSourceAccessors> build_for_source(const SegmentReader& reader,
                                                  const CompositeAggregationSource& source,
                                                  const std::optional<AfterKey>& after) {
  const CompositeSourceCommon& c = source.common();
  const bool after_null = after && std::holds_alternative<CompositeNull>(after->value);
  if (after_null && !c.missing_bucket)
    return std::unexpected(TessivoError::invalid_argument(
        "the 'after' key for a source cannot be null when 'missing_bucket' is false"));
  CompositeSourceAccessors out;
  out.after_is_null = after_null;
  // When nulls sort first, a key with a value means that the previous pages have already passed
  // the missing bucket.
  out.skip_missing = after && !after_null && nulls_sort_first(c.order, c.missing_order);
  if (std::holds_alternative<TermCompositeAggregationSource>(source.value))
    return terms_accessors(reader, c, after, std::move(out));

  if (const auto* h = std::get_if<HistogramCompositeAggregationSource>(&source.value)) {
    // Not positive or not finite gives no series of buckets.
    if (!(h->interval > 0) || !std::isfinite(h->interval))
      return std::unexpected(TessivoError::invalid_argument("interval must be a positive value"));
    auto accessors = open_accessors(reader, c.field, kHistogramTypes, {});
    if (!accessors) return std::unexpected(std::move(accessors.error()));
    out.accessors = std::move(*accessors);
    if (after && !after_null) {
      // Only a double is accepted here; an integer key such as 20 held as int64_t is an error. The
      // resulting bound is a bucket number, not a column code, so one key serves columns of every
      // numeric type.
      const auto* v = std::get_if<double>(&after->value);
      if (v == nullptr) return std::unexpected(invalid_interval_after_key());
      out.after_key = histogram_after_key(*v, h->interval);
    } else {
      out.after_key = interval_after_key_without_value(after, c);
    }
    return out;
  }

  const auto& d = std::get<DateHistogramCompositeAggregationSource>(source.value);
  auto interval = PrecomputedDateInterval::from_date_histogram_source_intervals(
      d.fixed_interval, d.calendar_interval);
  if (!interval) return std::unexpected(std::move(interval.error()));
  auto accessors = open_accessors(reader, c.field, kDateTypes, *interval);
  if (!accessors) return std::unexpected(std::move(accessors.error()));
  out.accessors = std::move(*accessors);
  if (after && !after_null) {
    const auto* t = std::get_if<CompositeDateTime>(&after->value);
    if (t == nullptr) return std::unexpected(invalid_interval_after_key());
    // The date is used as given, in nanoseconds, without rounding it to a bucket start.
    out.after_key = exact(U64Code<int64_t>::to_u64(t->nanos));
  } else {
    out.after_key = interval_after_key_without_value(after, c);
  }
  return out;
}

}  // namespace tessivo::aggregation
