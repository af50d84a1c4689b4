// Order-preserving codes of the fast-field value types and the column views
// that read one value sequence through such a mapping. Every value is stored
// as an unsigned code whose unsigned order is the order of the values; a
// typed column opened from a file is its codec reader seen through the
// inverse of the type's code mapping.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "tessivo/columnar/column_values.h"
#include "tessivo/common/binary_serializable.h"
#include "tessivo/common/datetime.h"

namespace tessivo::columnar {

// An IPv6 address, octet 0 first (IPv4 as ::ffff:a.b.c.d).
using Ipv6Octets = std::array<uint8_t, 16>;

// to_u64 / from_u64 of a value type with a 64-bit code:
// from_u64(to_u64(v)) == v, and v < w exactly when to_u64(v) < to_u64(w).
template <typename T>
struct U64Code;

template <>
struct U64Code<uint64_t> {
  static constexpr uint64_t to_u64(uint64_t v) { return v; }
  static constexpr uint64_t from_u64(uint64_t c) { return c; }
};
template <>
struct U64Code<uint32_t> {
  static constexpr uint64_t to_u64(uint32_t v) { return v; }
  static constexpr uint32_t from_u64(uint64_t c) { return uint32_t(c); }
};
// Two's complement with the sign bit flipped: the minimum codes to 0.
template <>
struct U64Code<int64_t> {
  static constexpr uint64_t to_u64(int64_t v) { return uint64_t(v) ^ (uint64_t{1} << 63); }
  static constexpr int64_t from_u64(uint64_t c) { return int64_t(c ^ (uint64_t{1} << 63)); }
};
// Non-negative numbers get the sign bit set, negative ones are inverted, so
// -0.0 codes just below +0.0 and every bit pattern (NaNs too) comes back.
template <>
struct U64Code<double> {
  static constexpr uint64_t to_u64(double v) {
    const uint64_t b = std::bit_cast<uint64_t>(v);
    return (b >> 63) == 0 ? b ^ (uint64_t{1} << 63) : ~b;
  }
  static constexpr double from_u64(uint64_t c) {
    return std::bit_cast<double>((c >> 63) != 0 ? c & ~(uint64_t{1} << 63) : ~c);
  }
};
template <>
struct U64Code<bool> {
  static constexpr uint64_t to_u64(bool v) { return v ? 1 : 0; }
  static constexpr bool from_u64(uint64_t c) { return c != 0; }
};
// Nanoseconds since the epoch, coded as an i64.
template <>
struct U64Code<DateTime> {
  static constexpr uint64_t to_u64(DateTime v) {
    return U64Code<int64_t>::to_u64(v.into_timestamp_nanos());
  }
  static constexpr DateTime from_u64(uint64_t c) {
    return DateTime::from_timestamp_nanos(U64Code<int64_t>::from_u64(c));
  }
};

// The 128-bit code of an IPv6 address: its octets read big-endian.
struct U128Code {
  static constexpr u128 to_u128(const Ipv6Octets& v) {
    u128 c = 0;
    for (uint8_t o : v) c = c << 8 | o;
    return c;
  }
  static constexpr Ipv6Octets from_u128(u128 c) {
    Ipv6Octets v{};
    for (int i = 15; i >= 0; --i, c >>= 8) v[size_t(i)] = uint8_t(c);
    return v;
  }
};

template <typename T>
concept MonotonicallyMappableToU64 = requires(T v, uint64_t c) {
  { U64Code<T>::to_u64(v) } -> std::same_as<uint64_t>;
  { U64Code<T>::from_u64(c) } -> std::same_as<T>;
};

// A mapping In -> Out, strictly increasing on the values it is used for:
// forward(in) and backward(out).
template <typename M>
concept MonotonicMapping = requires(const typename M::In& i, const typename M::Out& o) {
  { M::forward(i) } -> std::same_as<typename M::Out>;
  { M::backward(o) } -> std::same_as<typename M::In>;
};

// Value -> code.
template <typename T>
struct StrictlyMonotonicMappingToInternal {
  using In = T;
  using Out = std::conditional_t<std::is_same_v<T, Ipv6Octets>, u128, uint64_t>;
  static constexpr Out forward(const T& v) {
    if constexpr (std::is_same_v<T, Ipv6Octets>) {
      return U128Code::to_u128(v);
    } else {
      return U64Code<T>::to_u64(v);
    }
  }
  static constexpr T backward(const Out& c) {
    if constexpr (std::is_same_v<T, Ipv6Octets>) {
      return U128Code::from_u128(c);
    } else {
      return U64Code<T>::from_u64(c);
    }
  }
};

// The inverse of M: M's output -> M's input.
template <MonotonicMapping M>
struct StrictlyMonotonicMappingInverter {
  using In = typename M::Out;
  using Out = typename M::In;
  static constexpr Out forward(const In& v) { return M::backward(v); }
  static constexpr In backward(const Out& v) { return M::forward(v); }
};

// Code -> value: what the openers of codec bodies read through.
template <typename T>
using CodeToValue = StrictlyMonotonicMappingInverter<StrictlyMonotonicMappingToInternal<T>>;

namespace detail {
// Truncation toward zero into [lo, hi]; NaN gives 0.
template <typename I>
constexpr I saturating_from_double(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 and 2^64 are exact doubles; anything at or above them saturates.
  constexpr double above = std::is_signed_v<I> ? 9223372036854775808.0 : 18446744073709551616.0;
  if (v >= above) return std::numeric_limits<I>::max();
  if (std::is_signed_v<I> ? v < -9223372036854775808.0 : v <= -1.0) {
    return std::numeric_limits<I>::min();
  }
  return I(v);
}
// The smallest integer not below v, and the largest not above it; nothing
// when no integer of I qualifies (or v is NaN).
template <typename I>
std::optional<I> ceil_to(double v) {
  constexpr double above = std::is_signed_v<I> ? 9223372036854775808.0 : 18446744073709551616.0;
  if (std::isnan(v) || v >= above) return std::nullopt;
  if (std::is_signed_v<I> ? v <= -9223372036854775808.0 : v <= 0.0) {
    return std::numeric_limits<I>::min();
  }
  return I(std::ceil(v));
}
template <typename I>
std::optional<I> floor_to(double v) {
  constexpr double above = std::is_signed_v<I> ? 9223372036854775808.0 : 18446744073709551616.0;
  if (std::isnan(v) || (std::is_signed_v<I> ? v < -9223372036854775808.0 : v < 0.0)) {
    return std::nullopt;
  }
  if (v >= above) return std::numeric_limits<I>::max();
  return I(std::floor(v));
}
}  // namespace detail

// Cross-type views of numeric columns read together. backward truncates
// toward zero; a value range is mapped back with backward_lower and
// backward_upper instead, which round inward, so [0.5, 2.5] searches the
// integers [1, 2] and not 0 (truncation would admit values outside the
// range).
struct MapI64ToF64 {
  using In = int64_t;
  using Out = double;
  static constexpr double forward(int64_t v) { return double(v); }
  static constexpr int64_t backward(double v) { return detail::saturating_from_double<int64_t>(v); }
  static std::optional<int64_t> backward_lower(double v) { return detail::ceil_to<int64_t>(v); }
  static std::optional<int64_t> backward_upper(double v) { return detail::floor_to<int64_t>(v); }
};
struct MapU64ToF64 {
  using In = uint64_t;
  using Out = double;
  static constexpr double forward(uint64_t v) { return double(v); }
  static constexpr uint64_t backward(double v) {
    return detail::saturating_from_double<uint64_t>(v);
  }
  static std::optional<uint64_t> backward_lower(double v) { return detail::ceil_to<uint64_t>(v); }
  static std::optional<uint64_t> backward_upper(double v) { return detail::floor_to<uint64_t>(v); }
};
// For columns whose minimum is not negative.
struct MapI64ToU64 {
  using In = int64_t;
  using Out = uint64_t;
  static constexpr uint64_t forward(int64_t v) { return uint64_t(v); }
  static constexpr int64_t backward(uint64_t v) { return int64_t(v); }
};
// For columns whose maximum is below 2^63.
struct MapU64ToI64 {
  using In = uint64_t;
  using Out = int64_t;
  static constexpr int64_t forward(uint64_t v) { return int64_t(v); }
  static constexpr uint64_t backward(int64_t v) { return uint64_t(v); }
};

// A value sequence of M::Out read from a sequence C of M::In. C is either a
// concrete final reader (then get_val of the inner sequence and the mapping
// run as one step without an indirect call) or ColumnValues<M::In> itself
// (one indirect call per value). Immutable; shares the inner sequence.
template <typename C, MonotonicMapping M>
class MonotonicMappingColumn final : public ColumnValues<typename M::Out> {
 public:
  using In = typename M::In;
  using Out = typename M::Out;
  static_assert(std::is_base_of_v<ColumnValues<In>, C>);

  explicit MonotonicMappingColumn(std::shared_ptr<const C> inner) : inner_(std::move(inner)) {}

  Out get_val(uint32_t row) const override { return M::forward(inner_->get_val(row)); }
  Out min_value() const override { return M::forward(inner_->min_value()); }
  Out max_value() const override { return M::forward(inner_->max_value()); }
  uint32_t num_vals() const override { return inner_->num_vals(); }
  // One inner read and one mapping per row, without an indirect call when C
  // is a concrete reader.
  void get_vals(std::span<const uint32_t> rows, std::span<Out> output) const override {
    PW_ASSERT_MSG(rows.size() == output.size(), "assertion failed: indexes.len() == output.len()");
    for (size_t i = 0; i < rows.size(); ++i) output[i] = M::forward(inner_->get_val(rows[i]));
  }
  void get_range(uint64_t start, std::span<Out> output) const override {
    for (size_t i = 0; i < output.size(); ++i) {
      output[i] = M::forward(inner_->get_val(uint32_t(start + i)));
    }
  }
  // The inner sequence answers for the bounds mapped back (rounded inward
  // where the mapping is not onto); what it does with an empty or inverted
  // range is its own rule.
  void get_row_ids_for_value_range(Out low, Out high, uint32_t start, uint32_t end,
                                   std::vector<uint32_t>& output) const override {
    if constexpr (requires { M::backward_lower(low); }) {
      const auto lo = M::backward_lower(low);
      const auto hi = M::backward_upper(high);
      if (!lo || !hi || *hi < *lo) {
        output.clear();
        return;
      }
      inner_->get_row_ids_for_value_range(*lo, *hi, start, end, output);
    } else {
      inner_->get_row_ids_for_value_range(M::backward(low), M::backward(high), start, end, output);
    }
  }
  const std::shared_ptr<const C>& inner() const { return inner_; }

 private:
  std::shared_ptr<const C> inner_;
};

// Reads any shared sequence of T as its codes (the merge reads numeric,
// boolean and date columns this way).
template <MonotonicallyMappableToU64 T>
std::shared_ptr<const ColumnValues<uint64_t>> to_u64_monotonic(
    std::shared_ptr<const ColumnValues<T>> values) {
  if constexpr (std::is_same_v<T, uint64_t>) {
    return values;
  } else {
    return std::make_shared<
        const MonotonicMappingColumn<ColumnValues<T>, StrictlyMonotonicMappingToInternal<T>>>(
        std::move(values));
  }
}

// Reads a shared sequence through a cross-type mapping.
template <MonotonicMapping M>
std::shared_ptr<const ColumnValues<typename M::Out>> map_column(
    std::shared_ptr<const ColumnValues<typename M::In>> values) {
  return std::make_shared<const MonotonicMappingColumn<ColumnValues<typename M::In>, M>>(
      std::move(values));
}

}  // namespace tessivo::columnar
