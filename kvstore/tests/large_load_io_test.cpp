// An ascending load far larger than the page cache: the leaves the cache
// writes out early are not opened for writing again by the commit (so not
// written a second time), the commit reads them back for their checksums in
// a few pieces rather than one read each, and the file it leaves holds every
// row with sound checksums, also after a reopen.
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
constexpr uint64_t kCount = 40000;
constexpr uint64_t kPage = 4096;

std::vector<uint8_t> value_of(uint64_t key) {
  std::vector<uint8_t> v(100);
  for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(key * 13 + i);
  return v;
}

void expect_every_row(Database& db) {
  auto read = db.begin_read();
  ASSERT_TRUE(read);
  auto table = (*read)->open_table(kRows);
  ASSERT_TRUE(table);
  auto range = table->range();
  uint64_t next = 0;
  for (;;) {
    auto entry = range.next();
    ASSERT_TRUE(entry) << entry.error().to_string();
    if (!*entry) break;
    ASSERT_EQ((*entry)->key().value(), next);
    ASSERT_TRUE(std::ranges::equal((*entry)->value_bytes(), value_of(next))) << next;
    ++next;
  }
  EXPECT_EQ(next, kCount);
}

TEST(LargeLoad, LeavesWrittenOutEarlyAreNeitherWrittenAgainNorReadOneByOne) {
  TempFile file;
  // About 4.7 MB of leaves through a 256 KiB cache.
  auto opened = open_counted(file.path(), size_t(256) << 10);
  ASSERT_TRUE(opened.db);
  opened.backend->take_vectored_writes();
  auto txn = opened.db->begin_write();
  ASSERT_TRUE(txn);
  {
    auto table = (*txn)->open_table(kRows);
    ASSERT_TRUE(table);
    for (uint64_t k = 0; k < kCount; ++k) ASSERT_TRUE(table->insert(k, Bytes(value_of(k))));
  }
  const uint64_t reads_before_commit = opened.counters->reads.load();
  ASSERT_TRUE((*txn)->commit());
  const uint64_t commit_reads = opened.counters->reads.load() - reads_before_commit;
  txn->reset();

  // How often each page went to the file, over the load and its commit.
  std::map<uint64_t, int> times;
  for (const auto& call : opened.backend->take_vectored_writes())
    for (uint64_t at = call.offset; at < call.offset + call.bytes; at += kPage) ++times[at];
  size_t twice = 0;
  for (const auto& [at, n] : times) twice += n > 1;
  // The pairs alone (8-byte key, 100-byte value, a 4-byte offset) fill over
  // a thousand leaves, most written out before the commit. Only the few
  // branches (and the allocator's pages) may go out twice; before, every
  // leaf written early was written again.
  const size_t leaves = kCount * 112 / kPage;
  EXPECT_GE(times.size(), leaves);
  EXPECT_LT(twice, 32u) << twice << " of " << times.size() << " pages written twice";
  // The leaves come back for their checksums in runs, not one read each.
  EXPECT_LT(commit_reads, leaves / 8) << commit_reads;

  expect_every_row(*opened.db);
  auto sound = opened.db->check_integrity();
  ASSERT_TRUE(sound) << sound.error().to_string();
  EXPECT_TRUE(*sound);
  opened.db.reset();

  auto reopened = testing::open_db(file.path());
  ASSERT_TRUE(reopened);
  expect_every_row(*reopened);
  auto again = reopened->check_integrity();
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_TRUE(*again);
}

}  // namespace
}  // namespace velk
