// The database end to end: files created, written, closed and reopened;
// crashes repaired; transactions committed, aborted and poisoned; readers
// keeping their snapshots while a writer commits; all checked against
// models of the expected contents.
#include "db.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <thread>
#include <tuple>

#include "support/database_helpers.h"
#include "support/test_backends.h"
#include "test_util.h"
#include "tree_store/page_store/file_backend.h"

namespace velk {
namespace {

using testing::allocated_pages;
using testing::decoded;
using testing::kNumbers;
using testing::open_db;
using testing::TempFile;
using testing::write_numbers;
using Text = std::string_view;
using PendingRow = std::tuple<uint64_t, int64_t, uint32_t>;
using SourceRow = std::tuple<Text, Text, uint64_t, uint64_t, bool, uint64_t, uint64_t, uint64_t>;

// Between them these cover text, tuple, integer and byte-string columns. Rows of the tuple types
// are compared whole, so the order of their fields matters to the tests.
constexpr TableDefinition<Text, Text> kTextIssues{"text_issues"};
constexpr TableDefinition<Text, PendingRow> kPending{"pending"};
constexpr TableDefinition<uint8_t, SourceRow> kSource{"source"};
constexpr TableDefinition<uint8_t, uint64_t> kCrawl{"crawl"};
constexpr TableDefinition<uint64_t, Bytes> kBlocks{"blocks"};

// The length cycles through 100 to 149 and the first byte moves on by 31 per row, modulo 256. Row
// 9 is 109 bytes starting with 279 - 256 = 23, then 24, 25 and so on. Length and first byte
// together repeat only after 6400 rows, so no two of the 3000 catalogue rows are equal and a
// swapped row shows up.
std::vector<uint8_t> block_bytes(uint64_t i) {
  std::vector<uint8_t> out(100 + i % 50);
  for (size_t j = 0; j < out.size(); ++j) out[j] = static_cast<uint8_t>(i * 31 + j);
  return out;
}

// Can be called again on a database that already holds some of these tables: the inserts then
// overwrite the same keys with the same values. A failed ASSERT returns from this helper only, and
// the calling test goes on.
void write_catalogue(Database& db) {
  auto txn = db.begin_write();
  ASSERT_TRUE(txn) << txn.error().to_string();
  {
    // The handles live in this inner block so that they are destroyed before the commit, which
    // fails while a table is still open.
    auto issues = (*txn)->open_table(kTextIssues);
    auto pending = (*txn)->open_table(kPending);
    auto source = (*txn)->open_table(kSource);
    auto crawl = (*txn)->open_table(kCrawl);
    auto blocks = (*txn)->open_table(kBlocks);
    ASSERT_TRUE(issues && pending && source && crawl && blocks);
    ASSERT_TRUE(issues->insert("a/b.txt", "not UTF-8"));
    ASSERT_TRUE(pending->insert("a/c.txt", PendingRow{7, -3, 9}));
    ASSERT_TRUE(source->insert(1, SourceRow{"/home", "uuid-1", 2, 3, true, 4, 5, 6}));
    ASSERT_TRUE(crawl->insert(0, 42));
    for (uint64_t i = 0; i < 3000; ++i) {
      auto bytes = block_bytes(i);
      ASSERT_TRUE(blocks->insert(i, Bytes(bytes)));
    }
  }
  auto committed = (*txn)->commit();
  ASSERT_TRUE(committed) << committed.error().to_string();
}

// Looks at key 0 of crawl but not at the table's length, so it also holds for a database in which
// a test has added further crawl rows.
void check_catalogue(Database& db) {
  auto txn = db.begin_read();
  ASSERT_TRUE(txn);
  auto names = (*txn)->list_tables();
  ASSERT_TRUE(names);
  // The names come back sorted, not in the order in which write_catalogue opened the tables.
  EXPECT_EQ(*names,
            (std::vector<std::string>{"blocks", "crawl", "pending", "source", "text_issues"}));
  auto issues = (*txn)->open_table(kTextIssues);
  auto pending = (*txn)->open_table(kPending);
  auto source = (*txn)->open_table(kSource);
  auto crawl = (*txn)->open_table(kCrawl);
  auto blocks = (*txn)->open_table(kBlocks);
  ASSERT_TRUE(issues && pending && source && crawl && blocks);
  EXPECT_EQ(decoded<Text>(issues->get_bytes("a/b.txt")), Text("not UTF-8"));
  EXPECT_EQ(decoded<PendingRow>(pending->get_bytes("a/c.txt")), (PendingRow{7, -3, 9}));
  EXPECT_EQ(decoded<SourceRow>(source->get_bytes(1)),
            (SourceRow{"/home", "uuid-1", 2, 3, true, 4, 5, 6}));
  EXPECT_EQ(decoded<uint64_t>(crawl->get_bytes(0)), 42u);
  EXPECT_EQ(blocks->len(), 3000u);
  // Walking the range tests order as well as content: integer keys must come out as 0, 1, 2 up to
  // 2999 without a gap. The byte comparison also fails when the lengths differ.
  auto range = blocks->range();
  for (uint64_t i = 0; i < 3000; ++i) {
    auto entry = range.next();
    ASSERT_TRUE(entry && *entry) << i;
    EXPECT_EQ((*entry)->key().value(), i);
    auto want = block_bytes(i);
    EXPECT_TRUE(std::ranges::equal((*entry)->value_bytes(), want)) << i;
  }
  // The end of a range is not an error: next() succeeds and holds no entry. Hence the two separate
  // checks here and the double test inside the loop.
  auto end = range.next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

// A child process opens the file, commits what `fill` writes and exits
// without closing the database, as a crash after a commit would.
template <typename Fill>
void commit_in_child_and_vanish(const std::string& path, Fill fill) {
  // The child must not use the ASSERT macros: they would return into the test and run the rest of
  // it a second time in the child. It reports through its exit code instead: 2 for the open, 3 for
  // the start of the transaction, 4 for fill and 5 for the commit.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto db = Builder().create(path);
    if (!db) _exit(2);
    auto txn = (*db)->begin_write();
    if (!txn) _exit(3);
    if (!fill(**txn)) _exit(4);
    // _exit ends the process while the transaction and the database are still alive, so no
    // destructor runs and nothing gets the chance to close the file properly. A plain return here
    // would destroy both.
    _exit((*txn)->commit() ? 0 : 5);
  }
  int status = 0;
  // Waiting for the child makes its commit complete before the parent goes on to open the same
  // file. A child killed by a signal fails the WIFEXITED check, before its exit code is looked at.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
}

TEST(Database, CatalogueTablesSurviveACleanCloseWithoutRepair) {
  TempFile file;
  {
    // The block ends the first Database, which closes the file; the second open below then depends
    // on what that close saved.
    auto db = open_db(file.path());
    ASSERT_TRUE(db);
    EXPECT_FALSE(db->repaired());
    write_catalogue(*db);
    check_catalogue(*db);
  }
  auto db = open_db(file.path());
  ASSERT_TRUE(db);
  EXPECT_FALSE(db->repaired());
  check_catalogue(*db);
}

// Keys and values reach the tree by different routes (as they are for byte
// strings and text, a stack buffer for integers, an encoded copy for
// the rest, such as bool keys and tuple values): each stores the codec's encoding, answers whether
// the key was there before and reads back after a reopen.
TEST(Database, InsertStoresEachKindOfKeyAndValueAsItsCodecEncodesIt) {
  constexpr TableDefinition<std::string, std::string> kOwned{"owned"};
  constexpr TableDefinition<Bytes, Bytes> kRaw{"raw"};
  constexpr TableDefinition<int64_t, int32_t> kSigned{"signed"};
  constexpr TableDefinition<bool, PendingRow> kTuples{"tuples"};
  const std::vector<uint8_t> raw_key{0, 255, 7}, raw_value{1, 2, 3, 4};
  TempFile file;
  {
    auto db = open_db(file.path());
    ASSERT_TRUE(db);
    auto txn = db->begin_write();
    ASSERT_TRUE(txn);
    {
      auto owned = (*txn)->open_table(kOwned);
      auto raw = (*txn)->open_table(kRaw);
      auto sign = (*txn)->open_table(kSigned);
      auto tuples = (*txn)->open_table(kTuples);
      ASSERT_TRUE(owned && raw && sign && tuples);
      EXPECT_EQ(owned->insert(std::string("b"), std::string("first")), false);
      EXPECT_EQ(owned->insert(std::string("b"), std::string("second")), true);
      // An empty value is still a value. After the reopen, "a" decodes to an empty string while
      // the absent key "c" gives nullopt, and the two must not be confused.
      EXPECT_EQ(owned->insert(std::string("a"), std::string()), false);
      EXPECT_EQ(raw->insert(Bytes(raw_key), Bytes(raw_value)), false);
      EXPECT_EQ(sign->insert(-5, -7), false);
      EXPECT_EQ(sign->insert(3, 1 << 30), false);
      EXPECT_EQ(tuples->insert(true, PendingRow{1, -2, 3}), false);
      // Overwriting with a different tuple shows that the old row is replaced: the read after the
      // reopen expects {4, -5, 6}.
      EXPECT_EQ(tuples->insert(true, PendingRow{4, -5, 6}), true);
    }
    ASSERT_TRUE((*txn)->commit());
  }
  auto db = open_db(file.path());
  ASSERT_TRUE(db);
  auto txn = db->begin_read();
  ASSERT_TRUE(txn);
  auto owned = (*txn)->open_table(kOwned);
  auto raw = (*txn)->open_table(kRaw);
  auto sign = (*txn)->open_table(kSigned);
  auto tuples = (*txn)->open_table(kTuples);
  ASSERT_TRUE(owned && raw && sign && tuples);
  EXPECT_EQ(owned->len(), 2u);
  EXPECT_EQ(decoded<std::string>(owned->get_bytes("b")), "second");
  EXPECT_EQ(decoded<std::string>(owned->get_bytes("a")), "");
  EXPECT_EQ(owned->get_bytes("c").value(), std::nullopt);
  EXPECT_EQ(raw->get_bytes(Bytes(raw_key)).value(), raw_value);
  // Signed integers sort by value: -5 before 3.
  auto range = sign->range();
  // Comparing the stored bytes as unsigned would put 3 first, because the two's complement form of
  // -5 is made mostly of 0xFF bytes. The order therefore has to come from the key type.
  auto first = range.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->key().value(), -5);
  EXPECT_EQ((*first)->value().value(), -7);
  EXPECT_EQ(decoded<int32_t>(sign->get_bytes(3)), 1 << 30);
  EXPECT_EQ(decoded<PendingRow>(tuples->get_bytes(true)), (PendingRow{4, -5, 6}));
  EXPECT_EQ(tuples->get_bytes(false).value(), std::nullopt);
}

TEST(Database, ACrashedWriterIsRepairedWithProgressAndTheNextId) {
  TempFile file;
  {
    auto db = open_db(file.path());
    ASSERT_TRUE(db);
    // The catalogue is written and closed cleanly first, so the child starts from a sound file and
    // its own commit is the only thing left for the repair to recover.
    write_catalogue(*db);
  }
  // The table handle is local to the lambda and so is gone before the child commits.
  commit_in_child_and_vanish(file.path(), [](WriteTransaction& txn) {
    auto crawl = txn.open_table(kCrawl);
    return crawl && crawl->insert(1, 99);
  });

  std::vector<double> progress;
  Builder builder;
  // The callback only records the progress and leaves the session's aborted flag alone, so the
  // repair runs to its end. The vector is captured by reference and has to outlive the open below.
  builder.set_repair_callback([&](RepairSession& s) { progress.push_back(s.progress); });
  // The last committed id as the file stands, before the repair.
  uint64_t last_before = 0;
  {
    // Goes to the page store directly, beneath Database, because opening the database would repair
    // the file and change the id being read. The block releases this second view of the file
    // before the real open.
    TransactionalMemory::Options peek;
    auto mem = TransactionalMemory::create(FileBackend::from_file(file.open()), peek);
    ASSERT_TRUE(mem) << mem.error().to_string();
    auto id = (*mem)->get_last_committed_transaction_id();
    ASSERT_TRUE(id);
    last_before = *id;
  }
  auto db = open_db(file.path(), builder);
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->repaired());
  // The exact list pins both the number of calls and their values, so a change in the repair's
  // steps has to be matched here and in the abort test, which relies on a value above 0.5.
  EXPECT_EQ(progress, (std::vector<double>{0.0, 0.6, 0.9}));
  auto repaired_id = db->memory()->get_last_committed_transaction_id();
  ASSERT_TRUE(repaired_id);
  // The repair uses up one transaction id of its own: if the file stood at 5, it stands at 6
  // afterwards.
  EXPECT_EQ(*repaired_id, last_before + 1);
  check_catalogue(*db);
  auto txn = db->begin_read();
  ASSERT_TRUE(txn);
  auto crawl = (*txn)->open_table(kCrawl);
  ASSERT_TRUE(crawl);
  // The row the child committed must have survived, not just the catalogue from before the crash.
  EXPECT_EQ(decoded<uint64_t>(crawl->get_bytes(1)), 99u);
}

TEST(Database, ARepairCanBeAborted) {
  TempFile file;
  // Opening the table is enough for fill: it creates the table, which gives the child something to
  // commit. The handle is a temporary and is destroyed before the lambda returns.
  commit_in_child_and_vanish(
      file.path(), [](WriteTransaction& txn) { return txn.open_table(kCrawl).has_value(); });
  Builder builder;
  // With the progress values 0.0, 0.6 and 0.9, the first call lets the repair go on and the second
  // stops it, so the abort happens partway through, not at the start.
  builder.set_repair_callback([](RepairSession& s) { s.aborted = s.progress > 0.5; });
  auto db = builder.create(file.path());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().to_string(), "Database repair aborted.");
}

TEST(Database, ExactTexts) {
  TempFile file;
  auto db = open_db(file.path());
  ASSERT_TRUE(db);
  {
    auto txn = db->begin_write();
    ASSERT_TRUE(txn);
    auto first = (*txn)->open_table(kPending);
    ASSERT_TRUE(first);
    // The first handle is still alive, and a table can be open only once per write transaction,
    // even with identical types.
    auto second = (*txn)->open_table(kPending);
    ASSERT_FALSE(second);
    std::string text = second.error().to_string();
    EXPECT_TRUE(text.starts_with("Table 'pending' already opened at: ")) << text;
    // The message names the place of the first open. Only the file name is looked for, so that
    // edits which move the call do not break the test.
    EXPECT_NE(text.find("db_test.cpp:"), std::string::npos) << text;
    // An open table cannot be deleted either.
    auto deleted = (*txn)->delete_table("pending");
    ASSERT_FALSE(deleted);
    EXPECT_TRUE(deleted.error().to_string().starts_with("Table 'pending' already opened at: "));
  }
  {
    // The table has to be created again and committed here, since the transaction above was
    // dropped and left nothing behind.
    auto txn = db->begin_write();
    ASSERT_TRUE(txn);
    { auto pending = (*txn)->open_table(kPending); }
    ASSERT_TRUE((*txn)->commit());
  }
  {
    auto txn = db->begin_write();
    ASSERT_TRUE(txn);
    // The types are compared with those the table was created with, and the message gives the
    // stored ones: Text appears as &str and the tuple as (u64,i64,u32), without spaces.
    auto wrong = (*txn)->open_table(TableDefinition<uint64_t, uint64_t>{"pending"});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().to_string(), "pending has key type &str and value type (u64,i64,u32)");
    (*txn)->poison();
    // The text covers several causes; a commit with a leaked handle gives the same one.
    auto committed = (*txn)->commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().to_string(),
              "Transaction was poisoned by a panic, a failed operation, or a leaked table");
  }
  auto read = db->begin_read();
  ASSERT_TRUE(read);
  // A read transaction does not create a missing table, whereas opening one in a write transaction
  // does.
  auto missing = (*read)->open_table(TableDefinition<uint64_t, uint64_t>{"nosuch"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Table 'nosuch' does not exist");
}

TEST(Database, TablesAreRenamedWithTheirRows) {
  TempFile file;
  auto db = open_db(file.path());
  ASSERT_TRUE(db);
  write_numbers(*db, 500, 7);
  {
    auto txn = db->begin_write();
    ASSERT_TRUE(txn);
    { ASSERT_TRUE((*txn)->open_table(kCrawl)); }
    struct Case {
      const char* from;
      const char* to;
      const char* error;  // empty: the rename succeeds
    };
    // The cases run in order on one transaction and build on each other. The first frees the name
    // "numbers", the second runs into an existing table, the third shows that the old name is
    // gone, and the fourth gives that name to crawl. In the end "counts" holds the 500 rows and
    // "numbers" is the empty former crawl.
    const Case cases[] = {
        {"numbers", "counts", ""},
        {"counts", "crawl", "Table 'crawl' already exists"},
        {"numbers", "again", "Table 'numbers' does not exist"},
        {"crawl", "numbers", ""},
    };
    for (const Case& c : cases) {
      auto renamed = (*txn)->rename_table(c.from, c.to);
      if (*c.error == '\0') {
        EXPECT_TRUE(renamed) << c.from << " -> " << c.to << ": " << renamed.error().to_string();
      } else {
        ASSERT_FALSE(renamed) << c.from << " -> " << c.to;
        EXPECT_EQ(renamed.error().to_string(), c.error);
      }
    }
    {
      // Opened with crawl's types, because the table now called "numbers" is the renamed crawl.
      // The handle stays open during the rename, which must therefore be refused.
      auto open = (*txn)->open_table(TableDefinition<uint8_t, uint64_t>{"numbers"});
      ASSERT_TRUE(open);
      auto renamed = (*txn)->rename_table("numbers", "elsewhere");
      ASSERT_FALSE(renamed);
      EXPECT_TRUE(renamed.error().to_string().starts_with("Table 'numbers' already opened at: "));
    }
    auto multimaps = (*txn)->list_multimap_tables();
    ASSERT_TRUE(multimaps);
    EXPECT_TRUE(multimaps->empty());
    ASSERT_TRUE((*txn)->commit());
  }
  auto read = db->begin_read();
  ASSERT_TRUE(read);
  auto names = (*read)->list_tables();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"counts", "numbers"}));
  auto counts = (*read)->open_table(TableDefinition<uint64_t, uint64_t>{"counts"});
  ASSERT_TRUE(counts);
  // The rows and their values have to arrive under the new name, seen here through a fresh reader
  // after the commit.
  EXPECT_EQ(counts->len(), 500u);
  EXPECT_EQ(decoded<uint64_t>(counts->get_bytes(499)), 7u);
}

TEST(Database, UntypedHandlesReportLengthAndStatistics) {
  TempFile file;
  auto db = open_db(file.path());
  ASSERT_TRUE(db);
  // Enough rows to need several leaves: 48000 bytes of pairs cannot fit in fewer than 12 pages of
  // 4096, so at least one branch level must sit above them. That is why the height is expected to
  // be 2 or more.
  write_numbers(*db, 3000, 5);
  {
    auto txn = db->begin_write();
    ASSERT_TRUE(txn);
    { ASSERT_TRUE((*txn)->open_table(kCrawl)); }
    ASSERT_TRUE((*txn)->commit());
  }
  auto read = db->begin_read();
  ASSERT_TRUE(read);
  auto numbers = (*read)->open_untyped_table("numbers");
  ASSERT_TRUE(numbers) << numbers.error().to_string();
  EXPECT_EQ(numbers->len(), 3000u);
  auto stats = numbers->stats();
  ASSERT_TRUE(stats);
  // 3000 pairs of an 8-byte key and an 8-byte value.
  EXPECT_EQ(stats->stored_leaf_bytes, 3000u * 16);
  EXPECT_GE(stats->leaf_pages, 3000u * 16 / 4096);
  EXPECT_GE(stats->tree_height, 2u);
  // Every byte of every page is stored data, metadata or left empty.
  EXPECT_EQ((stats->leaf_pages + stats->branch_pages) * 4096,
            stats->stored_leaf_bytes + stats->metadata_bytes + stats->fragmented_bytes);
  // A table that was created but never filled has statistics equal to a default BtreeStats, so it
  // counts no pages and has no height.
  auto crawl = (*read)->open_untyped_table("crawl");
  ASSERT_TRUE(crawl);
  EXPECT_EQ(crawl->len(), 0u);
  auto empty = crawl->stats();
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, BtreeStats{});

  struct Case {
    const char* name;
    bool multimap;
    const char* error;
  };
  // A missing name gives the same text whichever kind is asked for. The message about the kind
  // appears only when the table exists, as with "numbers" opened as a multimap.
  const Case cases[] = {
      {"nosuch", false, "Table 'nosuch' does not exist"},
      {"nosuch", true, "Table 'nosuch' does not exist"},
      {"numbers", true, "numbers is not a multimap table"},
  };
  for (const Case& c : cases) {
    auto opened = c.multimap ? (*read)->open_untyped_multimap_table(c.name)
                             : (*read)->open_untyped_table(c.name);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().to_string(), c.error);
  }
}

TEST(Database, ALeakedTableHandlePoisonsTheCommit) {
  TempFile file;
  auto db = open_db(file.path());
  ASSERT_TRUE(db);
  auto txn = db->begin_write();
  ASSERT_TRUE(txn);
  // Unlike in the other tests, there is no inner block, so the handle is still alive at the
  // commit. That alone makes the commit fail, although the insert succeeded.
  auto table = (*txn)->open_table(kNumbers);
  ASSERT_TRUE(table && table->insert(1, 1));
  auto committed = (*txn)->commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().to_string(),
            "Transaction was poisoned by a panic, a failed operation, or a leaked table");
}

TEST(Database, PagesFreedAfterAReaderOpenedAreKeptUntilItEnds) {
  TempFile file;
  auto db = open_db(file.path());
  ASSERT_TRUE(db);
  // Several rewrites of the same keys let the page count settle first, so that the later
  // comparison does not mistake ordinary growth for pages held by the reader.
  write_numbers(*db, 5000, 0);
  write_numbers(*db, 5000, 1);
  write_numbers(*db, 5000, 2);
  uint64_t settled = allocated_pages(*db);
  uint64_t while_reading = 0;
  {
    // The snapshot is of generation 2. The five commits that follow replace its pages, and the
    // reads below must still find 2, not 7.
    auto read = db->begin_read();
    ASSERT_TRUE(read);
    for (uint64_t g = 3; g < 8; ++g) write_numbers(*db, 5000, g);
    while_reading = allocated_pages(*db);
    // Every rewritten page of the reader's snapshot is still there.
    auto table = (*read)->open_table(kNumbers);
    ASSERT_TRUE(table);
    for (uint64_t k : {0ull, 2500ull, 4999ull})
      EXPECT_EQ(decoded<uint64_t>(table->get_bytes(k)), 2u);
  }
  // The 5000 pairs take 80000 bytes, which is at least 20 leaf pages, so keeping the snapshot next
  // to the current tree has to cost more than that margin.
  EXPECT_GT(while_reading, settled + 20);
  // The first commits after the reader ended release them again.
  write_numbers(*db, 5000, 8);
  write_numbers(*db, 5000, 9);
  EXPECT_LT(allocated_pages(*db), while_reading);
  // A few pages of slack are allowed, since the bookkeeping need not take exactly as many pages as
  // before.
  EXPECT_LE(allocated_pages(*db), settled + 5);
}

TEST(Database, AnAbortedTransactionLeavesTheFileAsItWas) {
  TempFile file;
  auto db = open_db(file.path());
  ASSERT_TRUE(db);
  write_numbers(*db, 100, 0);
  uint64_t length = std::filesystem::file_size(file.path());
  uint64_t pages = allocated_pages(*db);
  {
    auto txn = db->begin_write();
    ASSERT_TRUE(txn);
    {
      auto blocks = (*txn)->open_table(kBlocks);
      ASSERT_TRUE(blocks);
      // 64 values of 64 KiB make 4 MiB, far more than the 100 small rows need, so an abort that
      // left the space allocated or the file longer would be noticed.
      std::vector<uint8_t> big(64 << 10, 7);
      for (uint64_t i = 0; i < 64; ++i) ASSERT_TRUE(blocks->insert(i, Bytes(big)));
    }
    ASSERT_TRUE((*txn)->abort());
  }
  EXPECT_EQ(std::filesystem::file_size(file.path()), length);
  EXPECT_EQ(allocated_pages(*db), pages);
  // Dropping an uncommitted transaction aborts it as well.
  {
    auto txn = db->begin_write();
    ASSERT_TRUE(txn);
    // Declared after the transaction and so destroyed before it: the handle is closed by the time
    // the transaction's destructor aborts.
    auto blocks = (*txn)->open_table(kBlocks);
    ASSERT_TRUE(blocks);
    ASSERT_TRUE(blocks->insert(1, Bytes(block_bytes(1))));
  }
  EXPECT_EQ(allocated_pages(*db), pages);
  auto read = db->begin_read();
  ASSERT_TRUE(read);
  auto names = (*read)->list_tables();
  ASSERT_TRUE(names);
  // Not only the rows but the creation of the blocks table must be undone, twice over.
  EXPECT_EQ(*names, (std::vector<std::string>{"numbers"}));
}

TEST(Database, DeletedTablesAreGoneAndTheirPagesReused) {
  TempFile file;
  auto db = open_db(file.path());
  ASSERT_TRUE(db);
  write_catalogue(*db);
  uint64_t full = allocated_pages(*db);
  // Each round deletes three tables and writes the catalogue again. If the pages of deleted tables
  // were lost, three more copies of blocks would push the count to several times the first figure,
  // well past the limit of one and a half.
  for (int round = 0; round < 3; ++round) {
    {
      auto txn = db->begin_write();
      ASSERT_TRUE(txn);
      for (const char* name : {"blocks", "pending", "text_issues"}) {
        auto deleted = (*txn)->delete_table(name);
        ASSERT_TRUE(deleted);
        EXPECT_TRUE(*deleted) << name;
      }
      // Deleting a table that is not there is no error: the call succeeds and answers false.
      auto again = (*txn)->delete_table("blocks");
      ASSERT_TRUE(again);
      EXPECT_FALSE(*again);
      ASSERT_TRUE((*txn)->commit());
    }
    auto read = db->begin_read();
    ASSERT_TRUE(read);
    auto names = (*read)->list_tables();
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, (std::vector<std::string>{"crawl", "source"}));
    // Ends the reader before the rewrite. While it was open, the pages of the deleted tables would
    // have to be kept for its snapshot and could not be reused.
    read->reset();
    write_catalogue(*db);
  }
  // Three rebuilds of the catalogue fit in little more than one.
  EXPECT_LT(allocated_pages(*db), full * 3 / 2);
}

TEST(Database, AFailedDurableCommitStopsLaterWritersUntilReopen) {
  auto backend = std::make_unique<testing::FaultInjectingBackend>();
  // The database takes ownership of the backend, so a plain pointer is kept to reach it later. It
  // is valid only as long as the database lives.
  testing::FaultInjectingBackend* faults = backend.get();
  auto opened = Builder().create_with_backend(std::move(backend));
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto& db = **opened;
  write_numbers(db, 10, 0);
  {
    auto txn = db.begin_write();
    ASSERT_TRUE(txn);
    {
      auto table = (*txn)->open_table(kNumbers);
      ASSERT_TRUE(table && table->insert(5, 5));
    }
    // The fault is set after the inserts and right before the commit, so that it strikes the
    // commit's sync and not an earlier one.
    faults->fail_nth(testing::BackendOp::Sync, 1);
    auto committed = (*txn)->commit();
    ASSERT_FALSE(committed);
  }
  // The refusal comes when the transaction starts, before a caller could do work that cannot be
  // committed.
  auto next = db.begin_write();
  ASSERT_FALSE(next);
  // The failed sync latched the backend: no writer until the file is
  // reopened (and repaired).
  EXPECT_EQ(next.error().to_string(),
            "Previous I/O error occurred. Please close and re-open the database.");
}

TEST(Database, ACloseDuringAWriteRunsWhenTheWriteEnds) {
  TempFile file;
  {
    auto db = open_db(file.path());
    ASSERT_TRUE(db);
    // Declared after db, so it is destroyed first at the end of the block, while the database it
    // belongs to still exists.
    auto txn = db->begin_write();
    ASSERT_TRUE(txn);
    // The call returns an error but is remembered. The running transaction stays usable: it can
    // still open a table, insert and commit.
    auto closed = db->close();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().to_string(),
              "A transaction is still in progress. Operation cannot be performed.");
    {
      auto table = (*txn)->open_table(kNumbers);
      ASSERT_TRUE(table && table->insert(3, 4));
    }
    ASSERT_TRUE((*txn)->commit());
  }  // the transaction ends here and the deferred close saves the state
  auto db = open_db(file.path());
  ASSERT_TRUE(db);
  // No repair means that the deferred close did write a clean state, and the row below shows that
  // it came after the commit.
  EXPECT_FALSE(db->repaired());
  auto read = db->begin_read();
  ASSERT_TRUE(read);
  auto table = (*read)->open_table(kNumbers);
  ASSERT_TRUE(table);
  EXPECT_EQ(decoded<uint64_t>(table->get_bytes(3)), 4u);
}

TEST(Database, StatisticsAndPendingFreePages) {
  TempFile file;
  auto db = open_db(file.path());
  ASSERT_TRUE(db);
  {
    auto txn = db->begin_write();
    ASSERT_TRUE(txn);
    auto pending = (*txn)->pending_free_pages();
    ASSERT_TRUE(pending);
    EXPECT_FALSE(*pending);
    auto empty = (*txn)->stats();
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->stored_leaf_bytes, 0u);
    EXPECT_EQ(empty->page_size, 4096u);
  }
  write_numbers(*db, 4000, 0);
  // Asks through a write transaction of its own and drops it without a commit, so the question
  // leaves the state unchanged. EXPECT is used because ASSERT cannot return from a lambda with a
  // bool result.
  auto pending_now = [&] {
    auto txn = db->begin_write();
    EXPECT_TRUE(txn);
    if (!txn) return false;
    auto pending = (*txn)->pending_free_pages();
    EXPECT_TRUE(pending);
    return pending.value_or(false);
  };
  // Rewrites every page: with nobody to read the replaced pages they go
  // back at once and nothing waits.
  write_numbers(*db, 4000, 1);
  EXPECT_FALSE(pending_now());
  // A reader of the state before keeps them listed.
  {
    // The snapshot is of generation 1, so the pages that generation 2 replaces cannot go back at
    // once and must show up as pending.
    auto read = db->begin_read();
    ASSERT_TRUE(read);
    write_numbers(*db, 4000, 2);
    EXPECT_TRUE(pending_now());
  }
  auto txn = db->begin_write();
  ASSERT_TRUE(txn);
  auto stats = (*txn)->stats();
  ASSERT_TRUE(stats);
  // The rows were rewritten twice, yet only the current 4000 pairs of 16 bytes count, not the
  // replaced copies.
  EXPECT_EQ(stats->stored_leaf_bytes, 4000u * 16);
  EXPECT_EQ(stats->allocated_pages, allocated_pages(*db));
  // Every allocated page is a leaf, a branch or system overhead; the
  // figures never claim more bytes than the allocated pages hold.
  EXPECT_LE(stats->stored_leaf_bytes + stats->metadata_bytes,
            (stats->allocated_pages) * uint64_t{stats->page_size});
}

// Random batches of inserts and removals, each committed or aborted, with
// reopenings in between, against a std::map of what was committed.
TEST(Database, RandomBatchesMatchAModelAcrossReopens) {
  // Every run takes a new seed. The trace prints it with a failure, and putting that number here
  // replays the same sequence of operations.
  uint64_t seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  TempFile file;
  std::map<uint64_t, uint64_t> model;
  auto db = open_db(file.path());
  ASSERT_TRUE(db);
  uint64_t largest_allocation = 0;
  for (int batch = 0; batch < 60; ++batch) {
    // The batch works on a copy of the model, which becomes the model only after a commit. After
    // an abort the copy is discarded, and the reader below must see the older contents.
    std::map<uint64_t, uint64_t> staged = model;
    bool commit = rng() % 4 != 0;
    {
      auto txn = db->begin_write();
      ASSERT_TRUE(txn) << txn.error().to_string();
      {
        auto table = (*txn)->open_table(kNumbers);
        ASSERT_TRUE(table);
        for (int op = 0; op < 300; ++op) {
          // With only 2000 possible keys, many operations hit a key that is already present, so
          // overwrites and real removals are common. About one operation in three is a removal.
          uint64_t key = rng() % 2000;
          if (rng() % 3 == 0) {
            auto removed = table->remove(key);
            ASSERT_TRUE(removed);
            auto it = staged.find(key);
            ASSERT_EQ(removed->has_value(), it != staged.end());
            if (it != staged.end()) {
              // The value removed is compared before the erase, which would invalidate the
              // iterator.
              EXPECT_EQ(Codec<uint64_t>::from_bytes(**removed).value(), it->second);
              staged.erase(it);
            }
          } else {
            uint64_t value = rng();
            auto inserted = table->insert(key, value);
            ASSERT_TRUE(inserted);
            // The model is asked before the assignment below, which would add the key and make the
            // answer true each time.
            ASSERT_EQ(*inserted, staged.contains(key));
            staged[key] = value;
          }
        }
        // The length seen through the open handle already includes this batch's uncommitted
        // changes.
        ASSERT_EQ(table->len(), staged.size());
      }
      if (commit) {
        ASSERT_TRUE((*txn)->commit());
        model = staged;
      } else {
        ASSERT_TRUE((*txn)->abort());
      }
    }
    if (batch % 15 == 14) {
      // The old database has to be closed first. Assigning directly would open the file again
      // while it was still in use, since the right-hand side is evaluated before the old object is
      // destroyed.
      db.reset();
      db = open_db(file.path());
      ASSERT_TRUE(db);
      EXPECT_FALSE(db->repaired()) << "batch " << batch;
    }
    auto read = db->begin_read();
    ASSERT_TRUE(read);
    auto table = (*read)->open_table(kNumbers);
    // As long as each batch so far was aborted, the table does not exist and there is nothing to
    // compare. An empty model with an existing table still goes through the walk, which must then
    // end at once.
    if (model.empty() && !table) continue;
    ASSERT_TRUE(table) << table.error().to_string();
    auto range = table->range();
    // std::map and the table both order the keys by numeric value, so the two can be walked side
    // by side. A missing, extra or misplaced row breaks the match at that point.
    for (const auto& [k, v] : model) {
      auto entry = range.next();
      ASSERT_TRUE(entry && *entry) << "batch " << batch;
      ASSERT_EQ((*entry)->key().value(), k);
      ASSERT_EQ((*entry)->value().value(), v);
    }
    auto end = range.next();
    ASSERT_TRUE(end && !*end);
    // Freed pages are reused: the allocation stays bounded by the live data.
    auto allocated = db->memory()->count_allocated_pages();
    ASSERT_TRUE(allocated);
    largest_allocation = std::max(largest_allocation, *allocated);
  }
  // At most 2000 rows are live, or 32000 bytes, which is about 8 full pages. The limit is
  // generous, but pages leaked by each batch would add up towards it.
  EXPECT_LT(largest_allocation, 400u);
}

// Readers on other threads keep their snapshots while a writer commits.
TEST(Database, ReadersKeepStableSnapshotsWhileAWriterCommits) {
  TempFile file;
  auto db = open_db(file.path());
  ASSERT_TRUE(db);
  constexpr uint64_t kKeys = 500;
  // Rewrites all the keys in a single transaction, so a snapshot that mixes two generations would
  // mean that a reader saw half a commit.
  auto write_generation = [&](uint64_t generation) {
    auto txn = db->begin_write();
    ASSERT_TRUE(txn);
    {
      auto table = (*txn)->open_table(kNumbers);
      ASSERT_TRUE(table);
      for (uint64_t k = 0; k < kKeys; ++k) ASSERT_TRUE(table->insert(k, generation));
    }
    ASSERT_TRUE((*txn)->commit());
  };
  // Has to come before the readers start, since they require the table to exist and to hold all
  // its keys.
  write_generation(0);
  std::atomic<bool> stop{false};
  std::atomic<int> checks{0};
  std::vector<std::thread> readers;
  // The threads capture locals by reference, so these must stay alive until the joins below. A
  // failed ASSERT inside a thread ends only that thread's loop.
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto read = db->begin_read();
        ASSERT_TRUE(read);
        auto table = (*read)->open_table(kNumbers);
        ASSERT_TRUE(table);
        // Every key of one snapshot carries the same generation, however
        // many commits happen meanwhile.
        std::optional<uint64_t> generation;
        auto range = table->range();
        uint64_t seen = 0;
        for (;;) {
          auto entry = range.next();
          ASSERT_TRUE(entry);
          if (!*entry) break;
          uint64_t g = (*entry)->value().value();
          if (!generation) generation = g;
          // The first row sets the generation and the others must agree with it. Which generation
          // it is does not matter, as that depends on when the reader began.
          ASSERT_EQ(g, *generation);
          ++seen;
        }
        // Guards against a walk that stops early, which the comparison of generations alone would
        // not notice.
        ASSERT_EQ(seen, kKeys);
        ++checks;
      }
    });
  for (uint64_t generation = 1; generation <= 30; ++generation) write_generation(generation);
  // The readers loop until this is set, so it must come before the joins, and the joins before the
  // vector is destroyed: destroying a joinable std::thread terminates the program.
  stop = true;
  for (auto& t : readers) t.join();
  // Without this the test could pass with no snapshot ever read to its end.
  EXPECT_GT(checks.load(), 0);
}

}  // namespace
}  // namespace velk
