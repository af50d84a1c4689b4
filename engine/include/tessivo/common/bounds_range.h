// A pair of range bounds over values of one type; each bound is included,
// excluded or open. Copies own their values (a range of terms copies the
// terms' bytes).
#pragma once

#include <utility>

namespace tessivo {

template <typename T>
struct Bound {
  enum class Kind : unsigned char { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  T value{};

  static Bound included(T v) { return {Kind::Included, std::move(v)}; }
  static Bound excluded(T v) { return {Kind::Excluded, std::move(v)}; }
  static Bound unbounded() { return {}; }
  // Whether x lies on the inner side of this bound taken as a lower bound.
  template <typename U>
  bool admits_from_below(const U& x) const {
    return kind == Kind::Unbounded || (kind == Kind::Included ? !(x < value) : value < x);
  }
  template <typename U>
  bool admits_from_above(const U& x) const {
    return kind == Kind::Unbounded || (kind == Kind::Included ? !(value < x) : x < value);
  }
  friend bool operator==(const Bound&, const Bound&) = default;
};

template <typename T>
struct BoundsRange {
  Bound<T> lower_bound;
  Bound<T> upper_bound;

  template <typename U>
  bool contains(const U& x) const {
    return lower_bound.admits_from_below(x) && upper_bound.admits_from_above(x);
  }
  friend bool operator==(const BoundsRange&, const BoundsRange&) = default;
};

}  // namespace tessivo
