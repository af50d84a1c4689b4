// The FST builder: order checks, output placement, suffix sharing, sink
// failures, and a model-based check of lookups against std::map.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include <fmt/format.h>

#include "fst_test_support.h"
#include "tessivo/fst/builder.h"
#include "tessivo/fst/fst.h"

namespace tessivo::fst {
namespace {

using testing::build;
using testing::bytes;
using testing::Pairs;

// Builds FSTs through Builder and a byte sink, then opens the finished bytes with Fst::from_vector
// and looks keys up with get. Keys must go in ascending order, and the bytes are read only after
// finish. One test puts a sink with a byte budget in place of the vector to see write errors come
// back through insert or finish; the last checks lookups against a std::map of the same pairs.
TEST(FstBuilder, RejectsDuplicateAndOutOfOrderKeysAndKeepsGoing) {
  std::vector<uint8_t> out;
  VectorSink sink(out);
  Builder b(sink);
  ASSERT_TRUE(b.insert(bytes("b"), 1));
  auto dup = b.insert(bytes("b"), 2);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), Error::from(FstError::duplicate_key(bytes("b"))));
  auto ooo = b.insert(bytes("a"), 2);
  ASSERT_FALSE(ooo);
  EXPECT_EQ(ooo.error().to_string(),
            "Error inserting out-of-order key: a. (Previous key was b.) Keys must be\n"
            "inserted in lexicographic order.");
  // The refused keys leave b as the previous key, so the empty key, which sorts before all others,
  // is out of order, while c is still taken.
  auto empty = b.insert(bytes(""), 0);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().fst.kind, FstError::Kind::OutOfOrderKey);
  ASSERT_TRUE(b.insert(bytes("c"), 7));
  ASSERT_TRUE(b.finish());
  const Fst fst = Fst::from_vector(out).value();
  EXPECT_EQ(fst.len(), 2u);
  EXPECT_EQ(fst.get(bytes("b")), 1u);
  EXPECT_EQ(fst.get(bytes("c")), 7u);
  EXPECT_EQ(fst.get(bytes("a")), std::nullopt);
}

TEST(FstBuilder, EmptyKeyFirstThenOthers) {
  const Fst fst = build({{"", 4}, {"a", 1}, {"ab", 9}});
  EXPECT_EQ(fst.get(bytes("")), 4u);
  EXPECT_EQ(fst.get(bytes("a")), 1u);
  EXPECT_EQ(fst.get(bytes("ab")), 9u);
  std::vector<uint8_t> out;
  VectorSink sink(out);
  Builder b(sink);
  // An empty first key must not look like no key yet, or its repeat would pass.
  ASSERT_TRUE(b.insert(bytes(""), 0));
  EXPECT_EQ(b.insert(bytes(""), 0).error().fst.kind, FstError::Kind::DuplicateKey);
}

// Equal suffixes are written once: a million keys "<n>.txt" of one shape must
// stay far below the size of their bytes.
TEST(FstBuilder, SharesEqualSuffixes) {
  // Each key has 16 bytes, 11 of them the common tail: 2000 keys make 32000 bytes, so the FST must
  // stay below 10666. Output 0 throughout leaves no values to tell the tails apart.
  Pairs same_tail;
  size_t key_bytes = 0;
  for (int i = 0; i < 2000; ++i) {
    std::string k = fmt::format("{:05d}/readme.txt", i);
    key_bytes += k.size();
    same_tail.emplace_back(std::move(k), 0);
  }
  const auto b = testing::build_bytes(same_tail);
  EXPECT_LT(b.size(), key_bytes / 3) << "suffix sharing did not happen";
  const Fst fst = Fst::from_vector(b).value();
  for (const auto& [k, v] : same_tail) ASSERT_EQ(fst.get(bytes(k)), 0u) << k;
}

class FailingSink final : public ByteSink {
 public:
  explicit FailingSink(size_t budget) : budget_(budget) {}
  std::expected<void, SinkError> write(std::span<const uint8_t> b) override {
    // A refused write leaves the budget as it was, so a smaller one could still succeed later; the
    // builder itself has to remember the failure.
    if (b.size() > budget_) return std::unexpected(SinkError{"no space left on device"});
    budget_ -= b.size();
    return {};
  }
  std::expected<void, SinkError> flush() override { return {}; }

 private:
  size_t budget_;
};

TEST(FstBuilder, SinkFailuresSurfaceAsIoErrors) {
  for (size_t budget : {size_t{0}, size_t{100}, size_t{100'000}}) {
    SCOPED_TRACE(budget);
    FailingSink sink(budget);
    Builder b(sink);
    std::optional<Error> error;
    for (int i = 0; i < 20'000 && !error; ++i) {
      // Padding keeps the keys ascending; the product varies their ends, so that the bytes outgrow
      // even the largest budget.
      auto r = b.insert(bytes(fmt::format("key-{:08d}-{}", i, i * 7919)), i);
      if (!r) error = r.error();
    }
    if (!error) {
      auto r = b.finish();
      ASSERT_FALSE(r.has_value());
      error = r.error();
    } else {
      // This key sorts after all the earlier ones, so the order check can't be what refuses it.
      EXPECT_EQ(b.insert(bytes("zzz"), 1).error(), *error) << "a failed builder stays failed";
    }
    EXPECT_EQ(error->kind, Error::Kind::Io);
    EXPECT_EQ(error->to_string(), "no space left on device");
  }
}

// Random keys with random (non-monotonic) outputs, so that surplus outputs are
// pushed down; every key must give its output and near-misses none.
TEST(FstBuilder, LookupsAgreeWithAMap) {
  for (uint64_t seed : {1ull, 2ull, 3ull, 0xfeedull}) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    const auto keys = testing::random_keys(rng, 3000);
    std::map<std::string, uint64_t> model;
    Pairs pairs;
    for (const auto& k : keys) {
      uint64_t v = rng() >> (rng() % 64);
      if (rng() % 4 == 0) v = 0;
      model[k] = v;
      pairs.emplace_back(k, v);
    }
    const Fst fst = build(pairs);
    EXPECT_EQ(fst.len(), model.size());
    for (const auto& [k, v] : model) ASSERT_EQ(fst.get(bytes(k)), v) << testing::str(bytes(k));
    for (const auto& [k, v] : model) {
      // A probe may itself be a key, so the expected answer comes from the map and is not assumed
      // to be a miss.
      for (std::string probe : {k + "a", k + std::string(1, '\0'), k.substr(0, k.size() / 2)}) {
        auto it = model.find(probe);
        const std::optional<uint64_t> want =
            it == model.end() ? std::nullopt : std::optional<uint64_t>(it->second);
        ASSERT_EQ(fst.get(bytes(probe)), want);
      }
    }
  }
}

}  // namespace
}  // namespace tessivo::fst
