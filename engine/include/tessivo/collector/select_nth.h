// Selection of the n-th element of a buffer in linear time, also in the worst
// case: the top-N buffers cut themselves back with it. Quickselect with a
// median-of-three pivot runs while the elements it has looked at stay within
// a fixed multiple of the buffer's size; past that, pivots are medians of
// medians of five, whose partitions always drop a fixed share of the range.
// Quickselect partitions two ways, with one comparison per element; the
// medians' partitions three ways, so that runs of equivalent elements (which
// stall two-way partitions) still drop out. The comparison may be
// inconsistent (a NaN score compares equal to every score): every index
// stays in bounds and every round removes at least its pivot, whatever the
// comparisons answer.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace tessivo {
namespace select_detail {

// Sorts [lo, hi) by insertion; for the groups of five.
template <typename T, typename Before>
void insertion_sort(std::vector<T>& v, size_t lo, size_t hi, Before& before) {
  for (size_t i = lo + 1; i < hi; ++i)
    for (size_t j = i; j > lo && before(v[j], v[j - 1]); --j) std::swap(v[j], v[j - 1]);
}

// Splits [lo, hi) around the element at `pivot` into the elements that rank
// before it, those equivalent to it (the pivot among them) and those after
// it; returns where the equivalent run begins and ends.
template <typename T, typename Before>
std::pair<size_t, size_t> partition3(std::vector<T>& v, size_t lo, size_t hi, size_t pivot,
                                     Before& before) {
  // The pivot waits at lo while the rest is split, so that it is never
  // copied: [lo + 1, lt) before it, [lt, i) equivalent, [gt, hi) after.
  std::swap(v[lo], v[pivot]);
  size_t lt = lo + 1, i = lo + 1, gt = hi;
  while (i < gt) {
    if (before(v[i], v[lo])) {
      std::swap(v[i++], v[lt++]);
    } else if (before(v[lo], v[i])) {
      std::swap(v[i], v[--gt]);
    } else {
      ++i;
    }
  }
  std::swap(v[lo], v[lt - 1]);
  return {lt - 1, gt};
}

// Splits [lo, hi) around the element at `pivot` into the elements that rank
// before it and the others, with one comparison per element; returns the
// pivot's place as a run of one.
template <typename T, typename Before>
std::pair<size_t, size_t> partition2(std::vector<T>& v, size_t lo, size_t hi, size_t pivot,
                                     Before& before) {
  std::swap(v[lo], v[pivot]);
  size_t store = lo + 1;
  for (size_t i = lo + 1; i < hi; ++i)
    if (before(v[i], v[lo])) std::swap(v[i], v[store++]);
  std::swap(v[lo], v[store - 1]);
  return {store - 1, store};
}

// Keeps the side of a partition (the equivalent run [split.first,
// split.second)) that holds n; true when n lies in the run: selected.
inline bool narrow(size_t& lo, size_t& hi, size_t n, std::pair<size_t, size_t> split) {
  if (n < split.first) {
    hi = split.first;
  } else if (n >= split.second) {
    lo = split.second;
  } else {
    return true;
  }
  return false;
}

// The index of the median of the first, middle and last elements of [lo, hi).
template <typename T, typename Before>
size_t median_of_three(const std::vector<T>& v, size_t lo, size_t hi, Before& before) {
  size_t a = lo, b = lo + (hi - lo) / 2, c = hi - 1;
  if (before(v[b], v[a])) std::swap(a, b);
  if (before(v[c], v[b])) {
    b = c;
    if (before(v[b], v[a])) b = a;
  }
  return b;
}

template <typename T, typename Before>
void select_by_medians(std::vector<T>& v, size_t lo, size_t hi, size_t n, Before& before);

// The index of a median of medians of five of [lo, hi); moves the medians to
// the front of the range.
template <typename T, typename Before>
size_t median_of_medians(std::vector<T>& v, size_t lo, size_t hi, Before& before) {
  if (hi - lo <= 5) {
    insertion_sort(v, lo, hi, before);
    return lo + (hi - lo) / 2;
  }
  size_t medians = lo;
  for (size_t group = lo; group < hi; group += 5) {
    const size_t end = group + 5 < hi ? group + 5 : hi;
    insertion_sort(v, group, end, before);
    std::swap(v[medians++], v[group + (end - group) / 2]);
  }
  const size_t mid = lo + (medians - lo) / 2;
  select_by_medians(v, lo, medians, mid, before);
  return mid;
}

// Selects with median-of-medians pivots only: linear in every case.
template <typename T, typename Before>
void select_by_medians(std::vector<T>& v, size_t lo, size_t hi, size_t n, Before& before) {
  while (hi - lo > 1)
    if (narrow(lo, hi, n, partition3(v, lo, hi, median_of_medians(v, lo, hi, before), before)))
      return;
}

}  // namespace select_detail

// Rearranges v so that v[n] is the element a full sort by `before` would put
// there, none before it ranks after it and none after it ranks before it
// (when the comparisons are consistent). Requires n < v.size().
template <typename T, typename Before>
void select_nth(std::vector<T>& v, size_t n, Before before) {
  size_t lo = 0, hi = v.size();
  // Quickselect may look at every element six times over (random buffers
  // need three on average); past that the medians take over.
  size_t budget = 6 * v.size();
  while (hi - lo > 1) {
    if (hi - lo > budget) {
      select_detail::select_by_medians(v, lo, hi, n, before);
      return;
    }
    budget -= hi - lo;
    const size_t pivot = select_detail::median_of_three(v, lo, hi, before);
    if (select_detail::narrow(lo, hi, n, select_detail::partition2(v, lo, hi, pivot, before)))
      return;
  }
}

}  // namespace tessivo
