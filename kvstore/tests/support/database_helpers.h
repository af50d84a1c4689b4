// Helpers of the database tests: opening a file, decoding what a table
// answered, filling a numbers table (or filling and thinning two tables),
// reading a whole table back, and the check that the allocator state of a
// cleanly closed file equals the one a repair walks out of its trees.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "db.h"

namespace velk::testing {

inline constexpr TableDefinition<uint64_t, uint64_t> kNumbers{"numbers"};

// Opens (creating) the database at `path` with an 8 MiB page cache.
inline std::unique_ptr<Database> open_db(const std::string& path, Builder builder = Builder()) {
  builder.set_cache_size(size_t(8) << 20);
  auto db = builder.create(path);
  if (!db) {
    ADD_FAILURE() << db.error().to_string();
    return nullptr;
  }
  return std::move(*db);
}

// The decoded value of a look-up, none when absent or on failure (which
// fails the test).
template <typename V>
std::optional<V> decoded(
    const std::expected<std::optional<std::vector<uint8_t>>, StorageError>& got) {
  EXPECT_TRUE(got);
  if (!got || !*got) return std::nullopt;
  auto v = Codec<V>::from_bytes(**got);
  EXPECT_TRUE(v);
  if (!v) return std::nullopt;
  return *v;
}

// Sets keys 0 .. n-1 of `numbers` to `generation` in one commit of the
// given durability.
inline void write_numbers(Database& db, uint64_t n, uint64_t generation,
                          Durability durability = Durability::Immediate) {
  auto txn = db.begin_write();
  ASSERT_TRUE(txn) << txn.error().to_string();
  ASSERT_TRUE((*txn)->set_durability(durability));
  {
    auto table = (*txn)->open_table(kNumbers);
    ASSERT_TRUE(table);
    for (uint64_t k = 0; k < n; ++k) ASSERT_TRUE(table->insert(k, generation));
  }
  auto committed = (*txn)->commit();
  ASSERT_TRUE(committed) << committed.error().to_string();
}

inline uint64_t allocated_pages(Database& db) {
  auto n = db.memory()->count_allocated_pages();
  EXPECT_TRUE(n);
  return n.value_or(0);
}

// Every pair of `numbers` as a read transaction of `db` sees it; an absent
// table reads as empty.
inline std::map<uint64_t, uint64_t> read_numbers(Database& db) {
  std::map<uint64_t, uint64_t> out;
  auto read = db.begin_read();
  EXPECT_TRUE(read);
  if (!read) return out;
  auto table = (*read)->open_table(kNumbers);
  if (!table) {
    EXPECT_EQ(table.error().kind(), TableError::Kind::TableDoesNotExist);
    return out;
  }
  auto range = table->range();
  for (;;) {
    auto entry = range.next();
    EXPECT_TRUE(entry);
    if (!entry || !*entry) return out;
    out[(*entry)->key().value()] = (*entry)->value().value();
  }
}

// `n` keys with 100-byte values in `blobs` and their triples in `numbers`,
// then all but every tenth removed in random order: free space low in the
// file for compaction to fill. Answers the rows of `numbers` left.
inline std::map<uint64_t, uint64_t> fill_and_thin(Database& db, uint64_t n) {
  auto txn = db.begin_write();
  EXPECT_TRUE(txn);
  constexpr TableDefinition<uint64_t, Bytes> kBlobs{"blobs"};
  std::vector<uint8_t> value(100, 7);
  {
    auto blobs = (*txn)->open_table(kBlobs);
    auto numbers = (*txn)->open_table(kNumbers);
    EXPECT_TRUE(blobs && numbers);
    for (uint64_t k = 0; k < n; ++k) {
      EXPECT_TRUE(blobs->insert(k, Bytes(value)));
      EXPECT_TRUE(numbers->insert(k, k * 3));
    }
  }
  EXPECT_TRUE((*txn)->commit());
  std::vector<uint64_t> keys(n);
  for (uint64_t k = 0; k < n; ++k) keys[k] = k;
  std::shuffle(keys.begin(), keys.end(), std::mt19937_64(5));
  std::map<uint64_t, uint64_t> left;
  txn->reset();
  txn = db.begin_write();
  EXPECT_TRUE(txn);
  {
    auto blobs = (*txn)->open_table(kBlobs);
    auto numbers = (*txn)->open_table(kNumbers);
    for (uint64_t k : keys) {
      if (k % 10 == 0) {
        left[k] = k * 3;
        continue;
      }
      EXPECT_TRUE(blobs->remove(k));
      EXPECT_TRUE(numbers->remove(k));
    }
  }
  EXPECT_TRUE((*txn)->commit());
  return left;
}

// For a cleanly closed file at `path`: the allocated pages of the saved
// allocator state must equal those a forced repair walks out of the trees
// and page lists of a copy. More means leaked pages, fewer pages freed
// twice.
inline void expect_saved_state_matches_repair(const std::string& path) {
  std::string copy = path + ".repair";
  std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
  uint64_t saved = 0;
  uint64_t walked = 0;
  {
    auto db = open_db(path);
    ASSERT_TRUE(db);
    EXPECT_FALSE(db->repaired());
    saved = allocated_pages(*db);
  }
  {
    Builder builder;
    builder.set_force_repair(true);
    auto db = open_db(copy, builder);
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->repaired());
    walked = allocated_pages(*db);
  }
  std::filesystem::remove(copy);
  EXPECT_EQ(saved, walked);
}

}  // namespace velk::testing
