#include "core/catalogue/snapshot.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>

namespace pw::core {
namespace {

const std::atomic<bool> kNotCancelled{false};

TEST(Index, CountsAndOpensBlocksEvery8192Records) {
  Index index;
  for (int i = 0; i < 8192; ++i) ASSERT_TRUE(index.push("f" + std::to_string(i), 1, {}));
  EXPECT_EQ(index.block_count(), 1u);
  ASSERT_TRUE(index.push("next", 1, {}));  // the 8193rd record
  EXPECT_EQ(index.block_count(), 2u);
  EXPECT_EQ(index.block(1).size(), 1u);
  for (int i = 1; i < 8192 + 5; ++i) ASSERT_TRUE(index.push("g" + std::to_string(i), 1, {}));
  ASSERT_EQ(index.block_count(), 3u);
  EXPECT_EQ(index.block(0).size(), 8192u);
  EXPECT_EQ(index.block(1).size(), 8192u);
  EXPECT_EQ(index.block(2).size(), 5u);
  EXPECT_EQ(index.count(), 16'389u);
}

TEST(Index, RefusedPushLeavesNoEmptyBlock) {
  Index index;
  EXPECT_EQ(index.push("a//b", 1, {}).error(), PushRefusal::EmptyComponent);
  EXPECT_EQ(index.block_count(), 0u);
}

TEST(Index, PushCopiesASharedBlockAndModifiesAnUnsharedOneInPlace) {
  Index writer;
  ASSERT_TRUE(writer.push("a", 1, {}));
  const Block* before = &writer.block(0);
  ASSERT_TRUE(writer.push("b", 1, {}));
  EXPECT_EQ(&writer.block(0), before);  // unshared: changed in place

  auto published = std::make_shared<const Index>(writer.clone());
  const Block published_copy = published->block(0);
  Index next = published->clone();
  ASSERT_TRUE(next.push("c", 1, {}));
  EXPECT_EQ(published->block(0), published_copy);
  EXPECT_EQ(published->block(0).size(), 2u);
  EXPECT_EQ(next.block(0).size(), 3u);
  EXPECT_NE(&next.block(0), &published->block(0));

  // A reader holding a block keeps it shared even after the snapshot is gone.
  std::shared_ptr<const Block> held = next.shared_block(0);
  const Block* held_address = held.get();
  ASSERT_TRUE(next.push("d", 1, {}));
  EXPECT_EQ(held->size(), 3u);
  EXPECT_NE(&next.block(0), held_address);
}

struct FakeText : TextIndex {
  uint64_t docs = 0;
  uint64_t num_docs() const override { return docs; }
};

TEST(Index, StatisticsNeverGoBelowZero) {
  const struct {
    uint64_t candidates, docs, queued, expected;
  } cases[] = {
      {10, 3, 2, 5},  {10, 8, 2, 0},         {10, 12, 0, 0},  // more documents than candidates
      {10, 0, 11, 0}, {5, UINT64_MAX, 2, 0},
  };
  for (const auto& c : cases) {
    Index index;
    auto text = std::make_shared<FakeText>();
    text->docs = c.docs;
    index.content = text;
    index.text_candidates = c.candidates;
    index.queued = c.queued;
    IndexStats s = index.stats();
    EXPECT_EQ(s.skipped_text, c.expected) << c.candidates << " " << c.docs << " " << c.queued;
    EXPECT_EQ(s.text_files, c.docs);
    EXPECT_TRUE(s.building);
  }
  Index plain;
  plain.crawl_cursor.reset();
  EXPECT_EQ(plain.text_files(), 0u);
  EXPECT_FALSE(plain.stats().building);
}

// Table "blocks" as a list of rows, with injectable failures; served in
// order, or by key (`keyed`) to the threads that decode them.
class FakeRows : public BlockRows {
 public:
  std::deque<BlockRow> rows;
  std::optional<uint64_t> reported_count;  // the count open() answers; rows.size() by default
  std::optional<BlockTableError> open_failure;
  std::optional<size_t> fail_at_row;  // the store fails reading this row
  std::atomic<bool>* cancel_after_first = nullptr;
  bool keyed = false;
  // Rows handed out so far; counted by every thread that reads by key.
  struct Count {
    std::atomic<size_t> value{0};
    Count() = default;
    Count(const Count& other) : value(other.value.load()) {}
    Count& operator=(const Count& other) {
      value = other.value.load();
      return *this;
    }
  };
  mutable Count served;

  std::expected<uint64_t, BlockTableError> open() override {
    if (open_failure) return std::unexpected(*open_failure);
    return reported_count.value_or(rows.size());
  }
  std::expected<std::optional<BlockRow>, CatalogError> next() override {
    EXPECT_FALSE(keyed);
    if (fail_at_row && served.value == *fail_at_row)
      return std::unexpected(CatalogError::other("disk on fire"));
    if (rows.empty()) return std::optional<BlockRow>();
    BlockRow row = std::move(rows.front());
    rows.pop_front();
    ++served.value;
    if (cancel_after_first) cancel_after_first->store(true);
    return std::optional<BlockRow>(std::move(row));
  }
  bool reads_by_key() const override { return keyed; }
  // The row is lent where it lies, as the store lends its pages.
  std::expected<std::optional<BlockRow>, CatalogError> row(uint64_t key) const override {
    if (fail_at_row && key == *fail_at_row)
      return std::unexpected(CatalogError::other("disk on fire"));
    const auto found =
        std::ranges::find_if(rows, [&](const BlockRow& row) { return row.key == key; });
    if (found == rows.end()) return std::optional<BlockRow>();
    ++served.value;
    if (cancel_after_first) cancel_after_first->store(true);
    BlockRow row;
    row.key = key;
    row.holder = std::make_shared<int>(0);
    row.held = found->value;
    return std::optional<BlockRow>(std::move(row));
  }
};

// Both ways a load reads its rows.
constexpr bool kKeyedOrNot[] = {false, true};

std::vector<uint8_t> stored_block(size_t records) {
  Block b;
  for (size_t i = 0; i < records; ++i) EXPECT_TRUE(b.push("r" + std::to_string(i), i, {}));
  return b.encode();
}

FakeRows rows_of(std::initializer_list<std::pair<uint64_t, size_t>> keys_and_sizes) {
  FakeRows rows;
  for (auto [key, size] : keys_and_sizes) rows.rows.push_back({key, stored_block(size)});
  return rows;
}

TEST(IndexLoadBlocks, LoadsRowsInOrder) {
  for (const bool keyed : kKeyedOrNot) {
    FakeRows rows = rows_of({{0, 8192}, {1, 8192}, {2, 5}});
    rows.keyed = keyed;
    Index index;
    ASSERT_TRUE(index.load_blocks(rows, 3, kNotCancelled)) << keyed;
    EXPECT_EQ(index.count(), 16'389u);
    EXPECT_EQ(relative(index.block(2).record(4), index.block(2).pool()), "r4");
  }
}

TEST(IndexLoadBlocks, FailuresTable) {
  const CatalogError invalid = CatalogError::invalid_data();
  struct Case {
    std::string what;
    FakeRows rows;
    uint64_t expected_blocks;
    std::optional<uint64_t> cursor;
    CatalogError error;
  };
  std::vector<Case> cases;
  {
    FakeRows r;
    r.open_failure = BlockTableError{true, {}};
    cases.push_back({"missing table", std::move(r), 0, std::nullopt, invalid});
  }
  {
    FakeRows r;
    r.open_failure = BlockTableError{false, CatalogError::other("locked")};
    cases.push_back(
        {"store failure", std::move(r), 0, std::nullopt, CatalogError::other("locked")});
  }
  cases.push_back({"keys 0, 1, 3", rows_of({{0, 1}, {1, 1}, {3, 1}}), 3, std::nullopt, invalid});
  cases.push_back({"3 stored, 2 rows", rows_of({{0, 1}, {1, 1}}), 3, std::nullopt, invalid});
  {
    FakeRows r = rows_of({{0, 1}, {1, 1}, {2, 1}});
    r.reported_count = 2;  // more rows than the table said
    cases.push_back({"extra row", std::move(r), 2, std::nullopt, invalid});
  }
  {
    FakeRows r = rows_of({{0, 1}});
    r.rows[0].value[5] ^= 0xFF;
    cases.push_back({"damaged block", std::move(r), 1, std::nullopt, invalid});
  }
  {
    FakeRows r = rows_of({{0, 1}, {1, 1}});
    r.fail_at_row = 1;
    cases.push_back(
        {"read failure", std::move(r), 2, std::nullopt, CatalogError::other("disk on fire")});
  }
  cases.push_back(
      {"building, short middle block", rows_of({{0, 8191}, {1, 3}}), 2, uint64_t{0}, invalid});
  cases.push_back({"building, cursor past the end", rows_of({{0, 3}}), 1, uint64_t{4}, invalid});
  cases.push_back({"building, no blocks, cursor 1", rows_of({}), 0, uint64_t{1}, invalid});

  for (auto& c : cases) {
    for (const bool keyed : kKeyedOrNot) {
      // A table read by key answers its exact number of rows (the store's
      // count of its entries): no row lies beyond it.
      if (keyed && c.what == "extra row") continue;
      FakeRows rows = c.rows;  // a load in order takes its rows
      rows.keyed = keyed;
      Index index;
      index.crawl_cursor = c.cursor;
      auto result = index.load_blocks(rows, c.expected_blocks, kNotCancelled);
      ASSERT_FALSE(result) << c.what << keyed;
      EXPECT_EQ(result.error(), c.error) << c.what << keyed;
      EXPECT_EQ(index.block_count(), 0u) << c.what << keyed;
    }
  }
}

TEST(IndexLoadBlocks, BuildInvariantsOnlyWhileBuilding) {
  const struct {
    std::optional<uint64_t> cursor;
    bool loads;
  } cases[] = {{std::nullopt, true}, {uint64_t{0}, false}};
  for (const auto& c : cases) {
    FakeRows rows = rows_of({{0, 5}, {1, 8192}});
    Index index;
    index.crawl_cursor = c.cursor;
    EXPECT_EQ(index.load_blocks(rows, 2, kNotCancelled).has_value(), c.loads);
  }
  FakeRows rows = rows_of({{0, 8192}, {1, 3}});
  Index building;
  building.crawl_cursor = 8195;  // the cursor may name the end
  EXPECT_TRUE(building.load_blocks(rows, 2, kNotCancelled));
}

// A block of `records` records with seeded names of a few components, some
// of them not ASCII, so that pools and masks differ from block to block.
Block random_block(std::mt19937& rng, size_t records) {
  static const char* const kParts[] = {"src", "文档", "Photos", "a b", "ÄÖ", "x.txt", "notes.md"};
  Block b;
  for (size_t i = 0; i < records; ++i) {
    std::string path = kParts[rng() % std::size(kParts)];
    for (uint32_t depth = rng() % 3; depth > 0; --depth)
      path += std::string("/") + kParts[rng() % std::size(kParts)];
    path += "/" + std::to_string(i);
    EXPECT_TRUE(b.push(path, rng() % 100'000, FileTime{int64_t(1'600'000'000 + rng() % 1000), 7}));
  }
  return b;
}

// Many rows, decoded on the thread pool: every block comes back equal to the
// one stored, in key order, and encodes to the very bytes it was read from.
TEST(IndexLoadBlocks, ManyBlocksLoadIdentically) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::vector<Block> reference;
  FakeRows rows;
  const size_t count = 40 + rng() % 40;
  for (size_t k = 0; k < count; ++k) {
    reference.push_back(random_block(rng, 1 + rng() % 400));
    rows.rows.push_back({k, reference.back().encode()});
  }
  std::vector<std::vector<uint8_t>> stored;
  for (const BlockRow& row : rows.rows) stored.push_back(row.value);

  for (const bool keyed : kKeyedOrNot) {
    FakeRows fresh = rows;  // a load in order takes its rows
    fresh.keyed = keyed;
    Index index;
    index.crawl_cursor.reset();
    auto loaded = index.load_blocks(fresh, count, kNotCancelled);
    ASSERT_TRUE(loaded) << loaded.error().message;
    ASSERT_EQ(index.block_count(), count);
    for (size_t k = 0; k < count; ++k) {
      EXPECT_EQ(index.block(k), reference[k]) << "block " << k << " keyed " << keyed;
      EXPECT_EQ(index.block(k).encode(), stored[k]) << "block " << k << " keyed " << keyed;
    }
  }
}

// Damaged rows and a failing read among many rows, read in order and by
// key, against a serial reference: the first failure in key order decides
// what the caller sees (a damaged row before a failing read is reported as
// damaged, whatever the threads reading by key met after it), and nothing
// is loaded.
TEST(IndexLoadBlocks, FirstFailureInKeyOrderDecides) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::vector<std::vector<uint8_t>> pool;  // stored forms to draw rows from
  for (int i = 0; i < 8; ++i) pool.push_back(random_block(rng, 1 + rng() % 300).encode());

  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const size_t count = 10 + rng() % 50;
    FakeRows rows;
    std::vector<bool> damaged(count, false);
    for (size_t k = 0; k < count; ++k) rows.rows.push_back({k, pool[rng() % pool.size()]});
    for (uint32_t d = rng() % 3; d > 0; --d) {
      const size_t k = rng() % count;
      std::vector<uint8_t>& value = rows.rows[k].value;
      // Either a flipped byte inside the compressed payload or a cut row.
      if (rng() % 2)
        value[4 + rng() % (value.size() - 4)] ^= uint8_t(1 + rng() % 255);
      else
        value.resize(rng() % value.size());
      damaged[k] = !Block::decode(value).has_value();
    }
    if (rng() % 2) rows.fail_at_row = rng() % count;

    // The serial reference: the first row that fails to be read or decoded.
    std::optional<CatalogError> expected;
    for (size_t k = 0; k < count && !expected; ++k) {
      if (rows.fail_at_row == k)
        expected = CatalogError::other("disk on fire");
      else if (damaged[k])
        expected = CatalogError::invalid_data();
    }

    rows.keyed = round % 2 == 1;
    Index index;
    index.crawl_cursor.reset();
    auto result = index.load_blocks(rows, count, kNotCancelled);
    if (!expected) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(index.block_count(), count);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), *expected);
    EXPECT_EQ(index.block_count(), 0u);
  }
}

// Read in order, no row is read after the cancellation; read by key, the
// threads that took a row already finish it, and none takes another.
TEST(IndexLoadBlocks, CancellationStopsBeforeTheNextRow) {
  for (const bool keyed : kKeyedOrNot) {
    std::atomic<bool> cancel{false};
    FakeRows rows = rows_of({{0, 1},  {1, 1},  {2, 1},  {3, 1},  {4, 1},  {5, 1},  {6, 1},
                             {7, 1},  {8, 1},  {9, 1},  {10, 1}, {11, 1}, {12, 1}, {13, 1},
                             {14, 1}, {15, 1}, {16, 1}, {17, 1}, {18, 1}, {19, 1}});
    rows.cancel_after_first = &cancel;
    rows.keyed = keyed;
    Index index;
    auto result = index.load_blocks(rows, rows.rows.size(), cancel);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CatalogError::cancelled());
    if (keyed)
      EXPECT_LE(rows.served.value, 9u);  // the loading thread and at most eight more
    else
      EXPECT_EQ(rows.served.value, 1u);
    EXPECT_EQ(index.block_count(), 0u);
  }
}

}  // namespace
}  // namespace pw::core
