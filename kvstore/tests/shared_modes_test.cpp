// One file shared by several processes: writers taking turns in the
// multi-writer mode, a read-only process beside a single writer, and the
// durability a shared file requires. Child processes report through their
// exit status and pass turns over pipes.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "db.h"
#include "support/database_helpers.h"
#include "test_util.h"

namespace velk {
namespace {

using testing::fill_and_thin;
using testing::kNumbers;
using testing::open_db;
using testing::read_numbers;
using testing::TempFile;

Builder sharing(ProcessSharing mode) {
  Builder builder;
  builder.set_process_sharing(mode);
  return builder;
}

// A read-only opener of a file shared in `mode`, with a small cache.
std::expected<std::unique_ptr<ReadOnlyDatabase>, DatabaseError> open_read_only(
    const std::string& path, ProcessSharing mode) {
  ReadOnlyDatabase::Options options;
  options.sharing = mode;
  options.cache_size = size_t(1) << 20;
  return ReadOnlyDatabase::open(path, options);
}

bool wait_token(int fd) {
  char c;
  return ::read(fd, &c, 1) == 1;
}
bool pass_token(int fd) { return ::write(fd, "t", 1) == 1; }

int wait_child(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Commits keys base, base + 1, ... one per turn: waits for the token on
// `in` (except for the first turn of the process that starts), commits and
// passes the token on `out`. Exit status: 0, or the step that failed.
int take_turns(const std::string& path, uint64_t base, int turns, bool starts, int in, int out) {
  auto db = sharing(ProcessSharing::MultiWriter).set_cache_size(size_t(1) << 20).create(path);
  if (!db) return 10;
  for (int i = 0; i < turns; ++i) {
    if ((i > 0 || !starts) && !wait_token(in)) return 11;
    {
      auto txn = (*db)->begin_write();
      if (!txn) return 12;
      {
        auto table = (*txn)->open_table(kNumbers);
        if (!table) return 13;
        // Each commit also rewrites a shared key, so that pages the other
        // process freed are reused.
        if (!table->insert(base + i, i) || !table->insert(0, base + i)) return 14;
      }
      if (!(*txn)->commit()) return 15;
    }
    if (!pass_token(out)) return 16;
  }
  // Once the other process committed its last turn too, every row of both
  // is seen here.
  if (!wait_token(in)) return 17;
  auto read = (*db)->begin_read();
  if (!read) return 18;
  auto table = (*read)->open_table(kNumbers);
  if (!table || table->len() != 2 * uint64_t(turns) + 1) return 19;
  if (starts && !pass_token(out)) return 20;
  return 0;
}

TEST(SharedModes, TwoMultiWriterProcessesAlternateWithoutLosingAPage) {
  TempFile file;
  constexpr int kTurns = 100;
  int a_to_b[2], b_to_a[2];
  ASSERT_EQ(::pipe(a_to_b), 0);
  ASSERT_EQ(::pipe(b_to_a), 0);
  pid_t first = fork();
  ASSERT_GE(first, 0);
  if (first == 0) _exit(take_turns(file.path(), 1000, kTurns, true, b_to_a[0], a_to_b[1]));
  pid_t second = fork();
  ASSERT_GE(second, 0);
  if (second == 0) _exit(take_turns(file.path(), 2000, kTurns, false, a_to_b[0], b_to_a[1]));
  for (int fd : {a_to_b[0], a_to_b[1], b_to_a[0], b_to_a[1]}) ::close(fd);
  EXPECT_EQ(wait_child(first), 0);
  EXPECT_EQ(wait_child(second), 0);

  {
    auto db = open_db(file.path(), sharing(ProcessSharing::MultiWriter));
    ASSERT_TRUE(db);
    auto rows = read_numbers(*db);
    EXPECT_EQ(rows.size(), 2u * kTurns + 1);
    for (int i = 0; i < kTurns; ++i) {
      EXPECT_EQ(rows.count(1000 + i), 1u) << i;
      EXPECT_EQ(rows.count(2000 + i), 1u) << i;
    }
    // The second process committed last.
    EXPECT_EQ(rows.at(0), 2000u + kTurns - 1);
    auto clean = db->check_integrity();
    ASSERT_TRUE(clean) << clean.error().to_string();
    EXPECT_TRUE(*clean);
  }
  testing::expect_saved_state_matches_repair(file.path());
}

TEST(SharedModes, NonDurableCommitsAndEphemeralSavepointsNeedTheFileAlone) {
  for (ProcessSharing mode : {ProcessSharing::SingleWriter, ProcessSharing::MultiWriter}) {
    TempFile file;
    auto db = open_db(file.path(), sharing(mode));
    ASSERT_TRUE(db);
    auto txn = db->begin_write();
    ASSERT_TRUE(txn);
    auto refused = (*txn)->set_durability(Durability::NonDurable);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "Non-durable commits are not supported when the database is shared with other "
              "processes");
    auto savepoint = (*txn)->ephemeral_savepoint();
    EXPECT_EQ(savepoint.has_value(), mode == ProcessSharing::SingleWriter);
    if (!savepoint) {
      EXPECT_EQ(savepoint.error().to_string(),
                "Ephemeral savepoints are not supported when the database is shared with other "
                "writer processes");
    }
    // Stored savepoints work in both.
    if (savepoint) savepoint->reset();
    ASSERT_TRUE((*txn)->abort());
    txn->reset();
    txn = db->begin_write();
    ASSERT_TRUE(txn);
    EXPECT_TRUE((*txn)->persistent_savepoint());
    EXPECT_TRUE((*txn)->commit());
  }
}

TEST(SharedModes, AReadOnlyProcessSeesTheSingleWritersLatestCommit) {
  TempFile file;
  auto db = open_db(file.path(), sharing(ProcessSharing::SingleWriter));
  ASSERT_TRUE(db);
  testing::write_numbers(*db, 50, 1);
  int to_child[2], to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto reader = open_read_only(file.path(), ProcessSharing::SingleWriter);
    if (!reader) _exit(20);
    // Generation g is expected at round g.
    for (uint64_t generation = 1; generation <= 3; ++generation) {
      if (generation > 1 && !wait_token(to_child[0])) _exit(21);
      auto read = (*reader)->begin_read();
      if (!read) _exit(22);
      auto table = (*read)->open_table(kNumbers);
      if (!table) _exit(23);
      auto value = table->get_bytes(49);
      if (!value || !*value) _exit(25);
      auto decoded = Codec<uint64_t>::from_bytes(**value);
      if (!decoded || *decoded != generation) _exit(30 + int(generation));
      if (!pass_token(to_parent[1])) _exit(24);
    }
    _exit(0);
  }
  for (uint64_t generation = 2; generation <= 3; ++generation) {
    ASSERT_TRUE(wait_token(to_parent[0]));
    testing::write_numbers(*db, 50, generation);
    ASSERT_TRUE(pass_token(to_child[1]));
  }
  EXPECT_TRUE(wait_token(to_parent[0]));
  EXPECT_EQ(wait_child(child), 0);
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
}

void compaction_beside_another_process(ProcessSharing mode) {
  TempFile file;
  auto db = open_db(file.path(), sharing(mode));
  ASSERT_TRUE(db);
  const auto left = fill_and_thin(*db, 6000);
  int to_child[2], to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A reader in another process, held until the parent has tried.
    auto reader = open_read_only(file.path(), mode);
    if (!reader) _exit(20);
    auto read = (*reader)->begin_read();
    if (!read) _exit(21);
    if (!pass_token(to_parent[1]) || !wait_token(to_child[0])) _exit(24);
    _exit(0);
  }
  ASSERT_TRUE(wait_token(to_parent[0]));
  const auto length = std::filesystem::file_size(file.path());
  auto refused = db->compact();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "A transaction is still in progress. Operation cannot be performed.");
  EXPECT_EQ(std::filesystem::file_size(file.path()), length);
  ASSERT_TRUE(pass_token(to_child[1]));
  EXPECT_EQ(wait_child(child), 0);
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);

  auto moved = db->compact();
  ASSERT_TRUE(moved) << moved.error().to_string();
  EXPECT_TRUE(*moved);
  EXPECT_LT(std::filesystem::file_size(file.path()), length);
  EXPECT_EQ(read_numbers(*db), left);
  db.reset();
  auto reopened = open_db(file.path(), sharing(mode));
  ASSERT_TRUE(reopened);
  EXPECT_EQ(read_numbers(*reopened), left);
  auto clean = reopened->check_integrity();
  ASSERT_TRUE(clean) << clean.error().to_string();
  EXPECT_TRUE(*clean);
}

// The other process's reader refuses the compaction; once it is gone the
// file shrinks and keeps every row.
TEST(SharedModes, CompactionWaitsForAnotherProcesssReaderAndThenShrinksTheFile) {
  {
    SCOPED_TRACE("single writer");
    compaction_beside_another_process(ProcessSharing::SingleWriter);
  }
  {
    // Each commit of this mode saves the allocator state; the compaction's
    // empty commits must not, or their frees never run out.
    SCOPED_TRACE("multi writer");
    compaction_beside_another_process(ProcessSharing::MultiWriter);
  }
}

}  // namespace
}  // namespace velk
