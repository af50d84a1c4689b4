// The linear-time selection that cuts top-N buffers back: the n-th element
// and the split around it against a full sort, its cost under an adversary
// that defeats median-of-three pivots, and its bounds under NaN scores.
#include "tessivo/collector/select_nth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "tessivo/collector/top_n_computer.h"

namespace tessivo {
namespace {

using Doc = ComparableDoc<uint32_t>;

bool before(const Doc& a, const Doc& b) { return ranks_before(a, b); }

// v[n] is what a full sort puts there, and nothing on either side is out of
// place.
void expect_selected(const std::vector<Doc>& got, std::vector<Doc> input, size_t n) {
  std::sort(input.begin(), input.end(), before);
  ASSERT_EQ(got.size(), input.size());
  EXPECT_EQ(got[n], input[n]) << "n " << n;
  for (size_t i = 0; i < n; ++i) EXPECT_FALSE(before(got[n], got[i])) << i;
  for (size_t i = n + 1; i < got.size(); ++i) EXPECT_FALSE(before(got[i], got[n])) << i;
  std::vector<Doc> sorted = got;
  std::sort(sorted.begin(), sorted.end(), before);
  EXPECT_EQ(sorted, input);  // a permutation of the input
}

TEST(SelectNth, PlacesTheNthElementAsAFullSortWould) {
  const uint32_t seed = 20240531;
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  struct Case {
    size_t size;
    uint32_t distinct_scores;  // few: long runs of equal scores
  };
  const Case cases[] = {{1, 1},  {2, 1},    {3, 2},   {5, 5},    {6, 1},    {7, 3},
                        {31, 4}, {100, 50}, {257, 2}, {1000, 7}, {4096, 1}, {5000, 5000}};
  for (const Case& c : cases) {
    std::vector<Doc> input;
    for (uint32_t i = 0; i < c.size; ++i)
      input.push_back(Doc{static_cast<float>(rng() % c.distinct_scores), i});
    std::shuffle(input.begin(), input.end(), rng);
    std::vector<size_t> positions = {0, c.size / 2, c.size - 1};
    for (int k = 0; k < 5; ++k) positions.push_back(rng() % c.size);
    for (size_t n : positions) {
      SCOPED_TRACE("size " + std::to_string(c.size) + " n " + std::to_string(n));
      std::vector<Doc> v = input;
      select_nth(v, n, before);
      expect_selected(v, input, n);
    }
  }
  // Already sorted and reversed inputs.
  std::vector<Doc> ascending, descending;
  for (uint32_t i = 0; i < 3000; ++i) {
    ascending.push_back(Doc{static_cast<float>(i), i});
    descending.push_back(Doc{static_cast<float>(3000 - i), i});
  }
  for (const auto* input : {&ascending, &descending}) {
    for (size_t n : {size_t{0}, size_t{1499}, size_t{2999}}) {
      std::vector<Doc> v = *input;
      select_nth(v, n, before);
      expect_selected(v, *input, n);
    }
  }
}

// An adversary that decides the order only as it is asked, so that every
// median-of-three pivot comes out near an end of the range (after a
// well-known construction against quicksort): quickselect alone would do
// quadratic work, a sort after a round budget n log n. The selection stays
// within a fixed number of comparisons per element whatever the size.
TEST(SelectNth, StaysLinearAgainstAnAdversary) {
  struct Adversary {
    std::vector<int> value;
    int gas = 0;  // not decided yet: above every decided value
    int decided = 0;
    int candidate = -1;
    uint64_t comparisons = 0;
    bool less(int x, int y) {
      ++comparisons;
      if (value[x] == gas && value[y] == gas) value[x == candidate ? x : y] = decided++;
      if (value[x] == gas)
        candidate = x;
      else if (value[y] == gas)
        candidate = y;
      return value[x] < value[y];
    }
  };
  for (int size : {1 << 12, 1 << 16}) {
    for (size_t n : {size_t(size) / 2, size_t(size) / 4, size_t(size) - 1}) {
      SCOPED_TRACE("size " + std::to_string(size) + " n " + std::to_string(n));
      Adversary adversary{std::vector<int>(size, size), size};
      std::vector<int> v(size);
      for (int i = 0; i < size; ++i) v[i] = i;
      select_nth(v, n, [&](int x, int y) { return adversary.less(x, y); });
      EXPECT_LE(adversary.comparisons, 25u * uint64_t(size));
      // The answers given were consistent: check the result against them.
      std::vector<int> values;
      for (int x : v) values.push_back(adversary.value[x]);
      std::vector<int> sorted = values;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(values[n], sorted[n]);
      for (size_t i = 0; i < n; ++i) ASSERT_LE(values[i], values[n]);
      for (size_t i = n + 1; i < values.size(); ++i) ASSERT_GE(values[i], values[n]);
    }
  }
}

// NaN scores make the order inconsistent; the selection must still keep
// every element and never step outside the buffer (the sanitizers watch).
TEST(SelectNth, NaNScoresStayInBoundsAndLoseNothing) {
  std::mt19937 rng(7);
  for (size_t size : {2u, 9u, 64u, 1000u, 20000u}) {
    std::vector<Doc> input;
    for (uint32_t i = 0; i < size; ++i)
      input.push_back(Doc{rng() % 3 == 0 ? std::nanf("") : static_cast<float>(rng() % 10), i});
    for (size_t n : {size_t{0}, size / 2, size - 1}) {
      std::vector<Doc> v = input;
      select_nth(v, n, before);
      std::vector<uint32_t> docs;
      for (const Doc& d : v) docs.push_back(d.doc);
      std::sort(docs.begin(), docs.end());
      for (uint32_t i = 0; i < size; ++i) ASSERT_EQ(docs[i], i) << "size " << size;
    }
  }
}

}  // namespace
}  // namespace tessivo
