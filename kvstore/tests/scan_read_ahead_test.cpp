// A scan of leaves the cache does not hold reads the leaves of a branch that
// lie side by side in the file in one piece: far fewer reads than leaves,
// every row in order, also when the cache is too small for the table, when
// committed pages wait unwritten in memory (page-by-page reads then) and
// inside a write transaction.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "db.h"
#include "support/counted_database.h"
#include "support/database_helpers.h"
#include "test_util.h"

namespace velk {
namespace {

using testing::open_counted;
using testing::TempFile;

constexpr TableDefinition<uint64_t, Bytes> kRows{"rows"};
constexpr uint64_t kCount = 20000;

std::vector<uint8_t> value_of(uint64_t key, uint64_t generation) {
  std::vector<uint8_t> v(100);
  for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(key * 7 + i + generation);
  return v;
}

// Rows 0 .. kCount-1 in ascending order, one commit.
void load(Database& db, Durability durability, uint64_t generation) {
  auto txn = db.begin_write();
  ASSERT_TRUE(txn);
  ASSERT_TRUE((*txn)->set_durability(durability));
  {
    auto table = (*txn)->open_table(kRows);
    ASSERT_TRUE(table);
    for (uint64_t k = 0; k < kCount; ++k)
      ASSERT_TRUE(table->insert(k, Bytes(value_of(k, generation))));
  }
  ASSERT_TRUE((*txn)->commit());
}

// Walks `range` and checks that it holds exactly the rows of `generation`.
template <typename Range>
void expect_rows(Range range, uint64_t generation) {
  uint64_t next = 0;
  for (;;) {
    auto entry = range.next();
    ASSERT_TRUE(entry) << entry.error().to_string();
    if (!*entry) break;
    ASSERT_EQ((*entry)->key().value(), next);
    ASSERT_TRUE(std::ranges::equal((*entry)->value_bytes(), value_of(next, generation))) << next;
    ++next;
  }
  EXPECT_EQ(next, kCount);
}

TEST(ScanReadAhead, ColdLeavesSideBySideAreReadInPieces) {
  struct Case {
    const char* name;
    size_t cache;
  };
  // The table takes about 2.4 MB of leaves.
  const Case cases[] = {{"cache holds the table", size_t(64) << 20},
                        {"cache far smaller than the table", size_t(256) << 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile file;
    {
      auto db = testing::open_db(file.path());
      ASSERT_TRUE(db);
      load(*db, Durability::Immediate, 1);
    }
    auto opened = open_counted(file.path(), c.cache);
    ASSERT_TRUE(opened.db);
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass);
      const uint64_t before = opened.counters->reads.load();
      auto read = opened.db->begin_read();
      ASSERT_TRUE(read);
      auto table = (*read)->open_table(kRows);
      ASSERT_TRUE(table);
      expect_rows(table->range(), 1);
      const uint64_t reads = opened.counters->reads.load() - before;
      // About 35 rows per leaf: one read per leaf would be ~570.
      EXPECT_LT(reads, kCount / 35 / 4) << reads;
    }
  }
}

TEST(ScanReadAhead, UnwrittenCommitsAndWriteTransactionsStillSeeEveryRow) {
  TempFile file;
  {
    auto db = testing::open_db(file.path());
    ASSERT_TRUE(db);
    load(*db, Durability::Immediate, 1);
  }
  auto opened = open_counted(file.path(), size_t(256) << 10);
  ASSERT_TRUE(opened.db);
  // A non-durable commit rewrites every row; its pages wait in memory.
  load(*opened.db, Durability::NonDurable, 2);
  ASSERT_TRUE(opened.db->memory()->pending_non_durable_commit());
  {
    auto read = opened.db->begin_read();
    ASSERT_TRUE(read);
    auto table = (*read)->open_table(kRows);
    ASSERT_TRUE(table);
    expect_rows(table->range(), 2);
  }
  // Made durable, then read cold again and inside a write transaction.
  load(*opened.db, Durability::Immediate, 3);
  {
    auto read = opened.db->begin_read();
    ASSERT_TRUE(read);
    auto table = (*read)->open_table(kRows);
    ASSERT_TRUE(table);
    expect_rows(table->range(), 3);
  }
  auto txn = opened.db->begin_write();
  ASSERT_TRUE(txn);
  {
    auto table = (*txn)->open_table(kRows);
    ASSERT_TRUE(table);
    expect_rows(table->range(), 3);
  }
  ASSERT_TRUE((*txn)->abort());
}

}  // namespace
}  // namespace velk
