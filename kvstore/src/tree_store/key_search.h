// Searches over the packed key block of a page with fixed-width keys, the
// hot step of every descent. Keys of the integer types compare as integers
// loaded straight from the page (one load and one compare per probe, no
// slices, no callbacks); other fixed-width keys go through their codec's
// order. Both probe exactly as a plain binary search by the codec's order
// does, so they answer alike on any block, sorted or damaged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "tree_store/page_store/base.h"
#include "velk/types.h"

namespace velk {

namespace detail {
// The integer a codec is built on, found through its base: the integer
// codecs and their non-zero forms order by their integer's order over the
// little-endian encoding.
template <typename T, const char* Name>
T int_key_of(const IntCodec<T, Name>*);
template <typename T, const char* Name>
T int_key_of(const NonZeroCodec<T, Name>*);
void int_key_of(const void*);
}  // namespace detail

// The integer a key codec orders by; void when it orders otherwise.
template <typename KC>
struct IntKeyOf {
  using type = decltype(detail::int_key_of(static_cast<const KC*>(nullptr)));
};

template <typename KC>
inline constexpr bool kIntKey = !std::is_void_v<typename IntKeyOf<KC>::type>;

// Over `count` keys of `width` bytes packed at `keys`, sorted by KC's order:
// (index, found): the index of a key equal to `query`, or else of the first
// key after it. Requires width == query.size() ==
// *KC::fixed_width and the block to lie inside its page.
template <typename KC>
std::pair<size_t, bool> search_fixed(const uint8_t* keys, size_t count, size_t width, Bytes query) {
  if constexpr (kIntKey<KC>) {
    using T = typename IntKeyOf<KC>::type;
    static_assert(sizeof(T) == *KC::fixed_width);
    (void)width;
    T q = detail::load_int<T>(query.data());
    // The probes of the plain search below, so that even a damaged block
    // whose keys are out of order answers what the checked search answers.
    // The bounds move by selects, not jumps: which half a probe picks is
    // a coin toss the branch predictor loses half the time, while the
    // equal key ends the search at most once.
    size_t lo = 0, hi = count;
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      T k = detail::load_int<T>(keys + mid * sizeof(T));
      if (k == q) [[unlikely]]
        return {mid, true};
      // All ones when the key sorts below the query (written with masks:
      // the compiler turns plain selects back into jumps).
      size_t below = size_t(0) - size_t(k < q);
      lo = ((mid + 1) & below) | (lo & ~below);
      hi = (hi & below) | (mid & ~below);
    }
    return {lo, false};
  } else {
    size_t lo = 0, hi = count;
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      auto c = KC::compare(query, Bytes(keys + mid * width, width));
      if (c > 0) {
        lo = mid + 1;
      } else if (c < 0) {
        hi = mid;
      } else {
        return {mid, true};
      }
    }
    return {lo, false};
  }
}

}  // namespace velk
