// Keeps the best `top_n` of a stream of (key, document) entries behind an
// admission threshold: entries gather in a buffer that, once it holds
// 2 x top_n, is cut back to the best top_n, the best entry cut away
// becoming the threshold that later entries must beat. Scores order best
// first, then smaller documents first; a NaN score compares equal to every
// score, which makes the order inconsistent, so the selection (select_nth.h)
// and the sort here are our own and never leave the buffer's bounds whatever
// the comparisons answer.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "tessivo/collector/select_nth.h"

namespace tessivo {

template <typename Doc>
struct ComparableDoc {
  float sort_key = 0.0f;
  Doc doc{};
  friend bool operator==(const ComparableDoc&, const ComparableDoc&) = default;
};

// Whether a ranks before b: the higher score, else (equal or NaN) the
// smaller document.
template <typename Doc>
bool ranks_before(const ComparableDoc<Doc>& a, const ComparableDoc<Doc>& b) {
  if (a.sort_key > b.sort_key) return true;
  if (a.sort_key < b.sort_key) return false;
  return a.doc < b.doc;
}

// Sorts by ranks_before (stable: a bottom-up merge sort over a scratch
// buffer; every index stays in bounds whatever the comparisons answer).
template <typename T, typename Before>
void bounded_sort(std::vector<T>& v, size_t lo, size_t hi, Before before) {
  if (hi - lo < 2) return;
  std::vector<T> scratch(v.begin() + static_cast<ptrdiff_t>(lo),
                         v.begin() + static_cast<ptrdiff_t>(hi));
  std::vector<T> out(scratch.size());
  const size_t n = scratch.size();
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t start = 0; start < n; start += 2 * width) {
      const size_t mid = std::min(start + width, n), end = std::min(start + 2 * width, n);
      size_t i = start, j = mid, k = start;
      while (i < mid && j < end)
        out[k++] = before(scratch[j], scratch[i]) ? scratch[j++] : scratch[i++];
      while (i < mid) out[k++] = scratch[i++];
      while (j < end) out[k++] = scratch[j++];
    }
    std::swap(scratch, out);
  }
  for (size_t i = 0; i < n; ++i) v[lo + i] = std::move(scratch[i]);
}

template <typename Doc>
class TopNComputer {
 public:
  using Entry = ComparableDoc<Doc>;

  // The buffer grows on demand up to 2 x max(top_n, 1) entries.
  explicit TopNComputer(uint64_t top_n) : top_n_(top_n) {
    const uint64_t one = top_n < 1 ? 1 : top_n;
    capacity_ = one > std::numeric_limits<uint64_t>::max() / 2 ? one : 2 * one;
  }

  // Offers an entry; entries not strictly above the threshold are dropped.
  void push(float key, Doc doc) {
    if (threshold_ && !(key > *threshold_)) return;
    if (buffer_.size() >= capacity_)
      threshold_ = truncate_top_n();
    else if (buffer_.capacity() == 0)
      buffer_.reserve(capacity_ < kFirstReserve ? capacity_ : kFirstReserve);
    buffer_.push_back(Entry{key, std::move(doc)});
  }
  // Cuts the buffer to the top_n best and returns the best key cut away.
  // Requires more than top_n entries.
  float truncate_top_n() {
    // A lambda rather than a function pointer, so the comparisons inline.
    select_nth(buffer_, static_cast<size_t>(top_n_),
               [](const Entry& a, const Entry& b) { return ranks_before(a, b); });
    const float cut = buffer_[static_cast<size_t>(top_n_)].sort_key;
    buffer_.resize(static_cast<size_t>(top_n_));
    return cut;
  }
  // At most top_n best entries, unordered.
  std::vector<Entry> into_vec() && {
    if (buffer_.size() > top_n_) truncate_top_n();
    return std::move(buffer_);
  }
  // At most top_n best entries, best first.
  std::vector<Entry> into_sorted_vec() && {
    std::vector<Entry> v = std::move(*this).into_vec();
    bounded_sort(v, 0, v.size(), [](const Entry& a, const Entry& b) { return ranks_before(a, b); });
    return v;
  }

  std::optional<float> threshold() const { return threshold_; }
  void set_threshold(float t) { threshold_ = t; }
  uint64_t top_n() const { return top_n_; }
  size_t buffer_len() const { return buffer_.size(); }

 private:
  // Room made at the first entry, so that a small top_n never grows the
  // buffer step by step; a large one still grows on demand.
  static constexpr uint64_t kFirstReserve = 64;
  std::vector<Entry> buffer_;
  uint64_t top_n_;
  uint64_t capacity_;
  std::optional<float> threshold_;
};

}  // namespace tessivo
