// Set operations over FST streams: the documented edge cases, and a
// model-based check of union, intersection, difference and symmetric
// difference against counts computed with std::map.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "fst_test_support.h"
#include "tessivo/fst/set_ops.h"

namespace tessivo::fst {
namespace {

using testing::build;
using testing::Pairs;
using testing::str;

// A stream over a fixed list, also used to inject a damaged source.
class ListStream final : public OutputStream {
 public:
  // With no error given, error_at_end_ stays empty and the stream ends as an intact one does.
  explicit ListStream(Pairs items) : items_(std::move(items)) {}
  ListStream(Pairs items, Error error_at_end)
      : items_(std::move(items)), error_at_end_(std::move(error_at_end)) {}
  // items_ is never changed after construction, so the span that bytes makes over k stays good for
  // as long as the stream lives.
  std::optional<KeyOutput> next() override {
    // The error appears only on the call that finds no items left. Before that error() is empty,
    // so a caller has to read the stream to its end before asking. Later calls take the same
    // branch and change nothing.
    if (pos_ == items_.size()) {
      error_ = error_at_end_;
      return std::nullopt;
    }
    const auto& [k, v] = items_[pos_++];
    return KeyOutput{testing::bytes(k), v};
  }
  const std::optional<Error>& error() const override { return error_; }

 private:
  Pairs items_;
  size_t pos_ = 0;
  std::optional<Error> error_at_end_;
  std::optional<Error> error_;
};

using Item = std::pair<std::string, std::vector<IndexedValue>>;

// Reads a set operation's stream to its end into owned strings and vectors, so that results can be
// compared with EXPECT_EQ.
template <typename S>
std::vector<Item> drain(S s) {
  std::vector<Item> out;
  while (auto item = s.next()) {
    std::vector<IndexedValue> values(item->values.begin(), item->values.end());
    // Sorting by input index makes the comparison independent of the order in which the operation
    // lists the holders of a key.
    std::sort(values.begin(), values.end(),
              [](const IndexedValue& a, const IndexedValue& b) { return a.index < b.index; });
    out.emplace_back(str(item->key), std::move(values));
  }
  // One more call after the end must still yield nothing.
  EXPECT_FALSE(s.next().has_value());
  return out;
}

// An input's position in the list becomes the index expected in the results, because the streams
// are pushed in list order.
OpBuilder ops(const std::vector<Pairs>& inputs) {
  OpBuilder b;
  for (const auto& in : inputs) b.push(std::make_unique<ListStream>(in));
  return b;
}

TEST(FstSetOps, EdgeCases) {
  EXPECT_TRUE(drain(OpBuilder{}.union_()).empty());
  EXPECT_TRUE(drain(ops({{}, {}}).union_()).empty());
  // Key b is in both inputs, so it comes out once with both values: 2 from input 0 and 7 from
  // input 1.
  EXPECT_EQ(drain(ops({{{"a", 1}, {"b", 2}}, {{"b", 7}}}).union_()),
            (std::vector<Item>{{"a", {{0, 1}}}, {"b", {{0, 2}, {1, 7}}}}));
  EXPECT_EQ(drain(ops({{{"a", 1}, {"b", 2}}}).intersection()),
            (std::vector<Item>{{"a", {{0, 1}}}, {"b", {{0, 2}}}}));
  // A key stays when an odd number of inputs hold it: k is in three and stays, x is in two and
  // drops out.
  EXPECT_EQ(
      drain(ops({{{"k", 1}, {"x", 1}}, {{"k", 2}, {"x", 2}}, {{"k", 3}}}).symmetric_difference()),
      (std::vector<Item>{{"k", {{0, 1}, {1, 2}, {2, 3}}}}));
  // Only keys decide a difference. Key c drops out although its values 1 and 9 differ, and a and b
  // never were in the first input.
  EXPECT_EQ(drain(ops({{{"c", 1}, {"d", 4}}, {{"a", 0}, {"b", 0}, {"c", 9}}}).difference()),
            (std::vector<Item>{{"d", {{0, 4}}}}));

  std::vector<std::pair<std::string, uint64_t>> chained;
  // A chain plays its inputs one after another without merging, so c comes before b and the empty
  // middle input adds nothing.
  Chain chain = ops({{{"a", 1}, {"c", 2}}, {}, {{"b", 3}}}).chain();
  while (auto item = chain.next()) chained.emplace_back(str(item->key), item->output);
  EXPECT_EQ(chained, (Pairs{{"a", 1}, {"c", 2}, {"b", 3}}));
}

TEST(FstSetOps, DamagedInputIsReported) {
  OpBuilder b;
  b.push(std::make_unique<ListStream>(Pairs{{"a", 1}}));
  // This input yields b first and fails only at its end, so the union has to pass on an error that
  // comes after good items.
  b.push(std::make_unique<ListStream>(Pairs{{"b", 1}}, Error::from(FstError::damaged_node(99))));
  SetStream u = std::move(b).union_();
  while (u.next()) {
  }
  ASSERT_TRUE(u.error().has_value());
  EXPECT_EQ(u.error()->fst.kind, FstError::Kind::DamagedNode);
}

// Random FSTs over overlapping key sets; the combined streams must match the
// per-key holder counts computed with std::map.
TEST(FstSetOps, AgreeWithAModel) {
  const uint64_t seed = 77;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 10; ++round) {
    const size_t n = 1 + rng() % 4;
    std::vector<Fst> fsts;
    std::map<std::string, std::vector<IndexedValue>> holders;
    for (size_t i = 0; i < n; ++i) {
      auto keys = testing::random_keys(rng, 50 + rng() % 150);
      Pairs pairs;
      for (const auto& k : keys) {
        // Leaving out about half of the keys lets the inputs differ even where their key sets
        // overlap.
        if (rng() % 2) continue;
        pairs.emplace_back(k, rng() % 1000);
        // Since i only grows, each holder list is already sorted by index, the order drain
        // produces.
        holders[k].push_back({i, pairs.back().second});
      }
      fsts.push_back(build(pairs));
    }
    // Streams are used up by reading, so each of the four operations needs a builder with new
    // ones.
    auto fresh = [&] {
      OpBuilder b;
      for (const auto& f : fsts) b.push(StreamBuilder<>(f).into_stream());
      return b;
    };
    std::vector<Item> want_union, want_inter, want_sym, want_diff;
    for (const auto& [k, vs] : holders) {
      want_union.emplace_back(k, vs);
      // With n = 3, a key held by inputs 0 and 2 is expected in the union alone; one held by all
      // three is also in the intersection and the symmetric difference.
      if (vs.size() == n) want_inter.emplace_back(k, vs);
      if (vs.size() % 2 == 1) want_sym.emplace_back(k, vs);
      if (vs.size() == 1 && vs[0].index == 0) want_diff.emplace_back(k, vs);
    }
    ASSERT_EQ(drain(fresh().union_()), want_union) << "round " << round;
    ASSERT_EQ(drain(fresh().intersection()), want_inter) << "round " << round;
    ASSERT_EQ(drain(fresh().symmetric_difference()), want_sym) << "round " << round;
    ASSERT_EQ(drain(fresh().difference()), want_diff) << "round " << round;
  }
}

}  // namespace
}  // namespace tessivo::fst
