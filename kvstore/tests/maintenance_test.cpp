// The database's upkeep and read-only use: compaction, the integrity check
// and read-only databases, each on real files.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "db.h"
#include "support/database_helpers.h"
#include "support/test_backends.h"
#include "test_util.h"
#include "tree_store/page_store/file_backend.h"

namespace velk {
namespace {

using testing::allocated_pages;
using testing::fill_and_thin;
using testing::kNumbers;
using testing::open_db;
using testing::read_numbers;
using testing::TempFile;
using testing::write_numbers;

// Comparing this id before and after an operation shows whether it committed anything.
uint64_t last_id(Database& db) { return db.memory()->get_last_committed_transaction_id().value(); }

std::vector<char> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

TEST(Compaction, MovesPagesDownShrinksTheFileAndKeepsEveryRow) {
  TempFile file;
  std::map<uint64_t, uint64_t> left;
  uintmax_t before = 0;
  {
    auto db = open_db(file.path());
    ASSERT_TRUE(db);
    left = fill_and_thin(*db, 40000);
    // The size is taken after the rows were thinned out, so the drop below comes from compaction
    // and not from the deletions.
    before = std::filesystem::file_size(file.path());
    auto moved = db->compact();
    ASSERT_TRUE(moved) << moved.error().to_string();
    EXPECT_TRUE(*moved);
    EXPECT_LT(std::filesystem::file_size(file.path()), before / 2);
    EXPECT_EQ(read_numbers(*db), left);
    auto clean = db->check_integrity();
    ASSERT_TRUE(clean) << clean.error().to_string();
    EXPECT_TRUE(*clean);
    // Compacted already: nothing moves, and the database stays usable.
    moved = db->compact();
    ASSERT_TRUE(moved);
    EXPECT_FALSE(*moved);
    write_numbers(*db, 10, 9);
    // Read again because the write above changed rows after compaction, and the reopened file must
    // show those as well.
    left = read_numbers(*db);
  }
  // The block above has ended, so the database is closed before its file is examined and opened
  // again.
  testing::expect_saved_state_matches_repair(file.path());
  auto db = open_db(file.path());
  EXPECT_FALSE(db->repaired());
  EXPECT_EQ(read_numbers(*db), left);
}

TEST(Compaction, AFailureLeavesTheLastCommitAndTheFileReopens) {
  // The k-th write or sync after compaction began fails; whatever step it
  // hits, the file reopens with every row.
  struct Case {
    testing::BackendOp op;
    uint64_t k;
  };
  const Case cases[] = {{testing::BackendOp::Write, 1},
                        {testing::BackendOp::Sync, 1},
                        {testing::BackendOp::Write, 40},
                        {testing::BackendOp::Sync, 3},
                        {testing::BackendOp::Write, 400}};
  int failed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.k);
    TempFile file;
    std::map<uint64_t, uint64_t> left;
    {
      auto backend =
          std::make_unique<testing::FaultInjectingBackend>(FileBackend::from_file(file.open()));
      // Ownership of the backend moves into the database on the next line. This plain pointer
      // stays valid only while the database lives, so it is not used outside this block.
      testing::FaultInjectingBackend* faults = backend.get();
      auto db = Builder().set_cache_size(size_t(1) << 20).create_with_backend(std::move(backend));
      ASSERT_TRUE(db);
      left = fill_and_thin(**db, 6000);
      // Armed only after the table is filled and thinned, so that the count starts with
      // compaction's own writes and syncs.
      faults->fail_nth(c.op, c.k);
      auto moved = (*db)->compact();
      if (moved) continue;  // the fault came after the last step
      EXPECT_EQ(moved.error().kind(), CompactionError::Kind::Storage);
      ++failed;
    }
    // Opened through the ordinary helper, without the failing backend, as a later process would
    // find the file.
    auto db = open_db(file.path());
    ASSERT_TRUE(db);
    EXPECT_EQ(read_numbers(*db), left);
    auto clean = db->check_integrity();
    // Only an error fails the case here. Whether the check answered clean is deliberately left
    // open, while the rows were already compared above.
    ASSERT_TRUE(clean) << clean.error().to_string();
  }
  // Cases whose fault came too late are skipped, so this keeps the test from passing without
  // having exercised failures. One of the five may miss.
  EXPECT_GE(failed, 4);
}

TEST(Compaction, RefusesWhileAnythingHoldsTheDatabaseAndCommitsNothing) {
  struct Case {
    const char* holder;
    const char* text;
  };
  const Case cases[] = {
      {"reader", "A transaction is still in progress. Operation cannot be performed."},
      {"ephemeral", "Ephemeral savepoint exists. Operation cannot be performed."},
      {"persistent", "Persistent savepoint exists. Operation cannot be performed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holder);
    TempFile file;
    auto db = open_db(file.path());
    ASSERT_TRUE(db);
    fill_and_thin(*db, 3000);
    // Both holders are declared outside the branches so that they are still alive when compact is
    // called. They come after the database and are therefore destroyed before it.
    std::unique_ptr<ReadTransaction> reader;
    std::unique_ptr<Savepoint> savepoint;
    std::string holder = c.holder;
    if (holder == "reader") {
      reader = std::move(db->begin_read().value());
    } else {
      auto txn = std::move(db->begin_write().value());
      if (holder == "ephemeral") {
        savepoint = std::move(txn->ephemeral_savepoint().value());
      } else {
        // No handle is kept, because a persistent savepoint is held by the database itself once
        // the transaction commits.
        ASSERT_TRUE(txn->persistent_savepoint());
      }
      // Ending the write transaction leaves the savepoint as the sole reason to refuse, which the
      // expected text depends on.
      ASSERT_TRUE(txn->commit());
    }
    // Both values are taken after the holder's own commit, so any later difference could only come
    // from the refused compaction.
    const uint64_t id = last_id(*db);
    const auto length = std::filesystem::file_size(file.path());
    auto refused = db->compact();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), c.text);
    EXPECT_EQ(last_id(*db), id);
    EXPECT_EQ(std::filesystem::file_size(file.path()), length);
  }
}

TEST(IntegrityCheck, AnswersCleanOrMendsTheAllocatorState) {
  TempFile file;
  auto db = open_db(file.path());
  ASSERT_TRUE(db);
  write_numbers(*db, 3000, 1);
  auto clean = db->check_integrity();
  ASSERT_TRUE(clean) << clean.error().to_string();
  EXPECT_TRUE(*clean);

  // A pending non-durable commit is made durable.
  write_numbers(*db, 3000, 2, Durability::NonDurable);
  // Asserted first, so that the cleared flag below is known to be the work of the check.
  ASSERT_TRUE(db->memory()->pending_non_durable_commit());
  clean = db->check_integrity();
  ASSERT_TRUE(clean) << clean.error().to_string();
  EXPECT_TRUE(*clean);
  EXPECT_FALSE(db->memory()->pending_non_durable_commit());

  // A page counted allocated although no tree holds it is found and freed.
  const uint64_t pages = allocated_pages(*db);
  auto layout = db->memory()->get_layout();
  // The highest free page of the first region.
  bool strayed = false;
  // The loop counts down from the last page, and marking fails for a page already in use, so the
  // first success is the highest free one. Testing i before the decrement lets the unsigned index
  // reach 0 without wrapping.
  for (uint32_t i = layout.region_layout(0).num_pages(); i-- > 0 && !strayed;)
    strayed = db->memory()->mark_page_allocated(PageNumber(0, i, 0)).has_value();
  ASSERT_TRUE(strayed);
  ASSERT_EQ(allocated_pages(*db), pages + 1);
  const uint64_t id = last_id(*db);
  clean = db->check_integrity();
  ASSERT_TRUE(clean) << clean.error().to_string();
  // False means that something had to be mended, not that the check failed. The mend is itself a
  // commit, hence the greater id, and it brings the page count back to what it was before the
  // stray page.
  EXPECT_FALSE(*clean);
  EXPECT_GT(last_id(*db), id);
  EXPECT_EQ(allocated_pages(*db), pages);
  // A second run answers clean, which shows that the mend lasted.
  clean = db->check_integrity();
  ASSERT_TRUE(clean);
  EXPECT_TRUE(*clean);
  // The value 2 was written by the non-durable commit, so it has come through both the check and
  // the mend.
  EXPECT_EQ(read_numbers(*db).at(7), 2u);
  write_numbers(*db, 10, 3);

  // Anything alive that shares the database refuses the check.
  auto reader = db->begin_read();
  ASSERT_TRUE(reader);
  auto refused = db->check_integrity();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), DatabaseError::Kind::TransactionInProgress);
}

TEST(ReadOnlyDatabase, ServesReadsAndNeverWrites) {
  TempFile file;
  // An empty file is never initialised.
  auto empty = ReadOnlyDatabase::open(file.path(), {});
  // The temporary file exists with length zero, so this exercises the empty-file refusal and not a
  // missing path.
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().to_string().ends_with(
      "Database file is empty and creating a new database was not requested"))
      << empty.error().to_string();
  EXPECT_EQ(std::filesystem::file_size(file.path()), 0u);

  {
    auto db = open_db(file.path());
    ASSERT_TRUE(db);
    write_numbers(*db, 1000, 4);
  }
  // Taken after the writer has closed, since closing may still change the file. The comparison
  // below likewise waits until the read-only database is gone.
  auto bytes = file_bytes(file.path());
  {
    auto db = ReadOnlyDatabase::open(file.path(), {});
    ASSERT_TRUE(db) << db.error().to_string();
    auto read = (*db)->begin_read();
    ASSERT_TRUE(read);
    auto table = (*read)->open_table(kNumbers);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->len(), 1000u);
    EXPECT_EQ(testing::decoded<uint64_t>(table->get_bytes(999)), 4u);
  }
  EXPECT_EQ(file_bytes(file.path()), bytes);

  // A file left by a crash would need repair: refused, and left as it is.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on every path. That runs no destructors, so the commit is in
  // the file but the database is never closed properly, and the child cannot run on into the rest
  // of the tests.
  if (child == 0) {
    auto db = Builder().create(file.path());
    if (!db) _exit(2);
    auto txn = (*db)->begin_write();
    if (!txn) _exit(3);
    {
      auto table = (*txn)->open_table(kNumbers);
      if (!table || !table->insert(5, 5)) _exit(4);
    }
    // The table's block has ended by now, because a commit is refused while a table is open. Each
    // step has its own exit code, which tells where a failing child stopped.
    _exit((*txn)->commit() ? 0 : 5);
  }
  int status = 0;
  // The parent waits so that the child is finished with the file before it is read and opened.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child changed the file, so the earlier copy no longer serves for comparison.
  bytes = file_bytes(file.path());
  auto crashed = ReadOnlyDatabase::open(file.path(), {});
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error().kind(), DatabaseError::Kind::RepairAborted);
  EXPECT_EQ(file_bytes(file.path()), bytes);
}

}  // namespace
}  // namespace velk
