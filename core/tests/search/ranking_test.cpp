#include "core/search/ranking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/catalogue/snapshot.h"

namespace pw::core {
namespace {

constexpr uint64_t kFolder = ~uint64_t{0};

// A catalogue whose names share long beginnings (so that the rough keys tie
// often), with equal names in different folders, folders, odd extensions and
// equal sizes and times.
std::shared_ptr<const Index> tied_index(std::mt19937& rng, size_t count) {
  static const std::vector<std::string> stems = {"report_quarterly_",
                                                 "report_quarterly",
                                                 "report_q",
                                                 "Report_Quarterly_x",
                                                 "a",
                                                 "",
                                                 "报告报告报告",
                                                 "zz"};
  static const std::vector<std::string> folders = {"", "d/", "d/e/", "D/", "longfolder_name/"};
  static const std::vector<std::string> exts = {"", ".txt", ".tar.gz", ".", ".TXT"};
  Index index;
  for (size_t i = 0; i < count; ++i) {
    std::string name = stems[rng() % stems.size()] + std::to_string(rng() % 40);
    const bool folder = rng() % 8 == 0;
    if (!folder) name += exts[rng() % exts.size()];
    const std::string path = folders[rng() % folders.size()] + name + "_" + std::to_string(i % 3);
    EXPECT_TRUE(index.push(
        path, folder ? kFolder : rng() % 4,
        FileTime{static_cast<int64_t>(rng() % 3) - 1, static_cast<uint32_t>(rng() % 2)}));
  }
  return std::make_shared<const Index>(index.clone());
}

struct Fixture {
  std::vector<std::shared_ptr<const Index>> indexes;
  std::vector<FlatBlock> flat;
  std::vector<ContentHits> hits;
  std::vector<ViewOrderData> views;
  std::vector<HitId> ids;
};

// Two views ("b" and "a", so that source ids order them against flat order);
// the first has content hits for some of its paths.
Fixture make_fixture(std::mt19937& rng) {
  Fixture f;
  f.indexes = {tied_index(rng, 9000), tied_index(rng, 3000)};
  f.hits.resize(1);
  for (size_t v = 0; v < f.indexes.size(); ++v) {
    const Index& index = *f.indexes[v];
    for (size_t k = 0; k < index.block_count(); ++k) {
      const Block& block = index.block(k);
      const HitId base = static_cast<HitId>(f.flat.size()) << kHitBlockShift;
      f.flat.push_back(FlatBlock{&block, static_cast<uint32_t>(v)});
      for (size_t i = 0; i < block.size(); ++i) {
        f.ids.push_back(base + i);
        if (v == 0 && rng() % 3 == 0) {
          const float scores[] = {1.5f, -0.0f, 0.0f, -2.0f, 1.5f};
          f.hits[0][std::string(relative(block.record(i), block.pool()))] =
              ContentHit{scores[rng() % 5], i};
        }
      }
    }
  }
  f.views = {ViewOrderData{"b", "dev-b", f.hits}, ViewOrderData{"a", "dev-a", {}}};
  return f;
}

constexpr SortField kSorts[] = {SortField::Name,     SortField::Kind,      SortField::Size,
                                SortField::Modified, SortField::Extension, SortField::Folder,
                                SortField::Device,   SortField::Relevance};

// The fast paths (rough keys, keyed comparison, the sort of small items and
// the best-hits gatherer) give exactly the order of the plain comparator.
TEST(Ranking, FastPathsAgreeWithTheComparator) {
  const uint32_t seed = 6021;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const Fixture f = make_fixture(rng);
  for (const SortField sort : kSorts) {
    for (const bool descending : {false, true}) {
      SCOPED_TRACE("sort " + std::to_string(static_cast<int>(sort)) + (descending ? " desc" : ""));
      const HitOrder order(f.flat, f.views, sort, descending);
      std::vector<HitId> expected = f.ids;
      std::shuffle(expected.begin(), expected.end(), rng);
      std::vector<HitId> fast = expected;
      std::sort(expected.begin(), expected.end(),
                [&](HitId a, HitId b) { return order.compare(a, b) < 0; });

      // Rough keys never contradict the order, and keyed comparison agrees.
      for (size_t i = 0; i + 1 < expected.size(); ++i) {
        ASSERT_LE(order.rough_key(expected[i]), order.rough_key(expected[i + 1])) << i;
      }
      for (int t = 0; t < 3000; ++t) {
        const HitId a = f.ids[rng() % f.ids.size()], b = f.ids[rng() % f.ids.size()];
        ASSERT_EQ(order.before(order.keyed(a), order.keyed(b)), order.compare(a, b) < 0);
      }

      // The hits come in parts of the partial results, some of them empty.
      {
        std::vector<std::vector<HitId>> parts(4);
        for (size_t i = 0; i < fast.size(); ++i)
          parts[i % 3 == 0 ? 0 : i % 5 == 0 ? 3 : 2].push_back(fast[i]);
        const std::vector<uint32_t> sorted = sort_all(parts, order);
        ASSERT_EQ(sorted, std::vector<uint32_t>(expected.begin(), expected.end()));
        ASSERT_EQ(sort_all(std::vector<std::vector<HitId>>{fast}, order), sorted);
        EXPECT_TRUE(sort_all({}, order).empty());
      }
      fast = expected;

      for (const size_t keep : {size_t{0}, size_t{1}, size_t{7}, size_t{100}, size_t{5000}}) {
        BestHits first(order, keep), second(order, keep);
        for (size_t i = 0; i < fast.size(); ++i) {
          // Offer in a scrambled order, split over two gatherers and merged.
          const HitId id = fast[(i * 7919) % fast.size()];
          (i % 2 ? first : second).offer(id, order.rough_key(id));
        }
        first.merge(second);
        std::vector<HitId> best = first.take();
        std::sort(best.begin(), best.end(),
                  [&](HitId a, HitId b) { return order.compare(a, b) < 0; });
        ASSERT_EQ(best, std::vector<HitId>(expected.begin(),
                                           expected.begin() + static_cast<ptrdiff_t>(keep)))
            << keep;
      }
    }
  }
}

// The name floor of the sketch bounds the rough key from below in both
// directions, and a gatherer that skips the hits it refuses by that bound
// keeps the same best hits as one offered everything.
TEST(Ranking, NameFloorFromTheSketchBoundsTheRoughKey) {
  std::mt19937 rng(12);
  const Fixture f = make_fixture(rng);
  for (const bool descending : {false, true}) {
    const HitOrder order(f.flat, f.views, SortField::Name, descending);
    for (const size_t keep : {size_t{1}, size_t{10}, size_t{300}}) {
      BestHits all(order, keep), guarded(order, keep);
      size_t skipped = 0;
      for (const HitId id : f.ids) {
        const Block& block = *f.flat[id >> kHitBlockShift].block;
        const uint64_t floor = block.sketch().name_floor(id & (kBlockRecords - 1));
        const uint64_t least = order.least_rough_key_of_name(floor, BlockSketch::kNameFloorSpan);
        const uint64_t rough = order.rough_key(id);
        ASSERT_LE(least, rough);
        // The bound is tight: the key differs from it in the low five bytes only.
        ASSERT_EQ(least >> 40, rough >> 40);
        all.offer(id, rough);
        if (guarded.refuses(least)) {
          ++skipped;
          continue;
        }
        guarded.offer(id, rough);
      }
      auto a = all.take(), b = guarded.take();
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      ASSERT_EQ(a, b) << keep << (descending ? " descending" : "");
      if (keep == 1) {
        EXPECT_GT(skipped, 0u);
      }
    }
  }
}

}  // namespace
}  // namespace pw::core
