// Savepoints of a database: ephemeral ones taken and restored in one
// session, persistent ones stored, listed, restored and deleted across
// reopens, and the pages a savepoint keeps allocated given back by a
// restore.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>

#include "db.h"
#include "support/database_helpers.h"
#include "test_util.h"

namespace velk {
namespace {

using testing::allocated_pages;
using testing::kNumbers;
using testing::open_db;
using testing::read_numbers;
using testing::TempFile;
using testing::write_numbers;

// This table exists only after change_everything has run, so its presence in table_names tells
// whether a restore also took back the creation of a table.
constexpr TableDefinition<uint64_t, uint64_t> kOther{"other"};

// EXPECT is used because ASSERT macros need a function returning void. A failed begin is therefore
// recorded here and the caller gets a null pointer.
std::unique_ptr<WriteTransaction> begin(Database& db) {
  auto txn = db.begin_write();
  EXPECT_TRUE(txn) << txn.error().to_string();
  return txn ? std::move(*txn) : nullptr;
}

// Takes the transaction by value, so the caller's pointer is null afterwards and the object is
// destroyed on return. A failed ASSERT leaves this helper, not the calling test.
void commit(std::unique_ptr<WriteTransaction> txn) {
  auto done = txn->commit();
  ASSERT_TRUE(done) << done.error().to_string();
}

// Overwrites every second key, adds `added` keys above 100000 and fills
// `other`, in one commit: many pages allocated and freed.
void change_everything(Database& db, uint64_t n, uint64_t added) {
  // The inner block destroys both table handles before the commit. With n = 3000 and added = 4000,
  // key 10 becomes 17, odd keys keep their value, and keys 100000 to 103999 are new.
  auto txn = begin(db);
  {
    auto numbers = txn->open_table(kNumbers);
    auto other = txn->open_table(kOther);
    ASSERT_TRUE(numbers && other);
    for (uint64_t k = 0; k < n; k += 2) ASSERT_TRUE(numbers->insert(k, k + 7));
    for (uint64_t k = 0; k < added; ++k) {
      ASSERT_TRUE(numbers->insert(100000 + k, k));
      ASSERT_TRUE(other->insert(k, k));
    }
  }
  commit(std::move(txn));
}

// An ephemeral savepoint of the state as it is, taken by a transaction that
// commits nothing else.
std::unique_ptr<Savepoint> savepoint_now(Database& db) {
  // The savepoint is requested before anything else because a transaction that has already made a
  // change is refused one. The returned object outlives the transaction and keeps its pages held
  // until the caller drops it.
  auto txn = begin(db);
  auto savepoint = txn->ephemeral_savepoint();
  EXPECT_TRUE(savepoint) << savepoint.error().to_string();
  commit(std::move(txn));
  return savepoint ? std::move(*savepoint) : nullptr;
}

std::vector<std::string> table_names(Database& db) {
  auto read = db.begin_read();
  EXPECT_TRUE(read);
  auto names = (*read)->list_tables();
  EXPECT_TRUE(names);
  return names.value_or(std::vector<std::string>{});
}

TEST(Savepoints, OnlyATransactionThatChangedNothingTakesOne) {
  TempFile file;
  auto db = open_db(file.path());
  ASSERT_TRUE(db);
  auto txn = begin(*db);
  auto first = txn->ephemeral_savepoint();
  ASSERT_TRUE(first) << first.error().to_string();
  { ASSERT_TRUE(txn->open_table(kNumbers)); }
  // Opening the table in this new database already counts as a change, though no row was written
  // and the handle is gone. Both kinds of savepoint are refused with the same text.
  for (int persistent = 0; persistent < 2; ++persistent) {
    std::string text = persistent ? txn->persistent_savepoint().error().to_string()
                                  : txn->ephemeral_savepoint().error().to_string();
    EXPECT_EQ(text, "Savepoint is invalid or cannot be created.");
  }
  ASSERT_TRUE(txn->abort());
  // Without the reset, the assignment below would call begin_write while the old transaction
  // object still exists, since the right side is evaluated first.
  txn.reset();
  // Deleting a table, even a missing one, is a change too.
  txn = begin(*db);
  ASSERT_TRUE(txn->delete_table("missing"));
  EXPECT_FALSE(txn->ephemeral_savepoint());
}

TEST(Savepoints, ARestoredEphemeralSavepointBringsBackEveryTableAndFreesLaterPages) {
  TempFile file;
  constexpr uint64_t kRows = 3000;
  std::map<uint64_t, uint64_t> before;
  {
    auto db = open_db(file.path());
    ASSERT_TRUE(db);
    write_numbers(*db, kRows, 1);
    before = read_numbers(*db);
    // Counted before the savepoint exists. Later counts are measured against it: more than 40
    // pages above it while the savepoint holds the old trees, at most 4 above it once they are
    // released.
    const uint64_t pages_before = allocated_pages(*db);

    auto savepoint = savepoint_now(*db);

    ASSERT_TRUE(savepoint);
    change_everything(*db, kRows, 4000);
    // Adds no key, since 100000 to 100499 exist from the first call: the table stays at 7000 rows.
    // It still rewrites pages, so the restore has to undo more than one commit.
    change_everything(*db, kRows, 500);
    EXPECT_NE(read_numbers(*db), before);
    EXPECT_EQ(table_names(*db), (std::vector<std::string>{"numbers", "other"}));
    const uint64_t pages_changed = allocated_pages(*db);
    EXPECT_GT(pages_changed, pages_before + 40);

    auto txn = begin(*db);
    auto restored = txn->restore_savepoint(*savepoint);
    ASSERT_TRUE(restored) << restored.error().to_string();
    commit(std::move(txn));
    EXPECT_EQ(read_numbers(*db), before);
    EXPECT_EQ(table_names(*db), (std::vector<std::string>{"numbers"}));

    // Once the savepoint is gone, the next commits release what the
    // changes allocated.
    savepoint.reset();
    commit(begin(*db));
    commit(begin(*db));
    EXPECT_LE(allocated_pages(*db), pages_before + 4);
    auto clean = db->check_integrity();
    ASSERT_TRUE(clean) << clean.error().to_string();
    EXPECT_TRUE(*clean);
  }
  // The block above has destroyed the database, so the file is closed before it is examined by
  // path. The reopen after this shows that the restored rows are on disk and not just in memory.
  testing::expect_saved_state_matches_repair(file.path());
  auto db = open_db(file.path());
  EXPECT_EQ(read_numbers(*db), before);
}

// Three generations of the same 100 keys, with a savepoint after the first and after the second.
// Key 5 tells which generation is current: it reads 1, 2 or 3.
TEST(Savepoints, AnAbortedRestoreChangesNothingAndARestoreInvalidatesLaterSavepoints) {
  TempFile file;
  auto db = open_db(file.path());
  ASSERT_TRUE(db);
  write_numbers(*db, 100, 1);
  auto first = savepoint_now(*db);
  ASSERT_TRUE(first);
  write_numbers(*db, 100, 2);
  auto second = savepoint_now(*db);
  ASSERT_TRUE(second);
  write_numbers(*db, 100, 3);

  auto txn = begin(*db);
  ASSERT_TRUE(txn->restore_savepoint(*first));
  ASSERT_TRUE(txn->abort());
  txn.reset();
  EXPECT_EQ(read_numbers(*db).at(5), 3u);

  txn = begin(*db);
  // Succeeds because the aborted restore of the older savepoint did not invalidate this one. Going
  // further back in the same transaction is allowed, but coming forward again is refused, even
  // before the commit.
  ASSERT_TRUE(txn->restore_savepoint(*second));
  ASSERT_TRUE(txn->restore_savepoint(*first));
  auto again = txn->restore_savepoint(*second);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "Savepoint is invalid or cannot be created.");
  // The refused restore leaves the transaction usable: it commits the state of the first
  // savepoint, so key 5 reads 1.
  commit(std::move(txn));
  EXPECT_EQ(read_numbers(*db).at(5), 1u);
  // Invalid for later transactions too, once the restore committed.
  txn = begin(*db);
  EXPECT_FALSE(txn->restore_savepoint(*second));
}

TEST(Savepoints, PersistentSavepointsSurviveReopenAndRestore) {
  TempFile file;
  uint64_t first_id = 0;
  uint64_t second_id = 0;
  {
    auto db = open_db(file.path());
    ASSERT_TRUE(db);
    write_numbers(*db, 2000, 1);
    auto txn = begin(*db);
    auto id = txn->persistent_savepoint();
    ASSERT_TRUE(id) << id.error().to_string();
    first_id = *id;
    // Once the transaction holds a new persistent savepoint its durability can't be lowered. The
    // refusal does no harm to the transaction, which commits right after.
    auto lowered = txn->set_durability(Durability::NonDurable);
    ASSERT_FALSE(lowered);
    EXPECT_EQ(lowered.error().to_string(),
              "Persistent savepoint modified. Cannot reduce transaction durability");
    commit(std::move(txn));
    change_everything(*db, 2000, 3000);

    txn = begin(*db);
    id = txn->persistent_savepoint();
    ASSERT_TRUE(id);
    second_id = *id;
    commit(std::move(txn));
    write_numbers(*db, 2000, 3);

    // One created and aborted is forgotten.
    txn = begin(*db);
    ASSERT_TRUE(txn->persistent_savepoint());
    ASSERT_TRUE(txn->abort());
  }
  {
    auto db = open_db(file.path());
    ASSERT_TRUE(db);
    EXPECT_FALSE(db->repaired());
    auto txn = begin(*db);
    auto listed = txn->list_persistent_savepoints();
    ASSERT_TRUE(listed);
    // Vectors compare in order, so the older id must come first, and the aborted savepoint must
    // not appear.
    EXPECT_EQ(*listed, (std::vector<uint64_t>{first_id, second_id}));
    auto unknown = txn->get_persistent_savepoint(second_id + 100);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(), "Savepoint is invalid or cannot be created.");

    auto first = txn->get_persistent_savepoint(first_id);
    ASSERT_TRUE(first) << first.error().to_string();
    auto restored = txn->restore_savepoint(**first);
    ASSERT_TRUE(restored) << restored.error().to_string();
    // The newer savepoint goes with the restore.
    listed = txn->list_persistent_savepoints();
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, (std::vector<uint64_t>{first_id}));
    // Drops the object in memory, not the stored record: the delete below still finds the id and
    // returns true.
    first->reset();
    commit(std::move(txn));
    auto numbers = read_numbers(*db);
    // The 3000 keys from 100000 up are gone, which leaves 2000. Key 10, which change_everything
    // had set to 10 + 7 = 17, reads 1 again.
    ASSERT_EQ(numbers.size(), 2000u);
    EXPECT_EQ(numbers.at(10), 1u);
    EXPECT_EQ(table_names(*db), (std::vector<std::string>{"numbers"}));

    txn = begin(*db);
    auto deleted = txn->delete_persistent_savepoint(first_id);
    ASSERT_TRUE(deleted);
    EXPECT_TRUE(*deleted);
    // The second delete sees the first one before any commit. A missing id is reported as false,
    // not as an error.
    deleted = txn->delete_persistent_savepoint(first_id);
    ASSERT_TRUE(deleted);
    EXPECT_FALSE(*deleted);
    commit(std::move(txn));
  }
  testing::expect_saved_state_matches_repair(file.path());
  auto db = open_db(file.path());
  auto txn = begin(*db);
  auto listed = txn->list_persistent_savepoints();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  // Ids issued before the restart are never issued again.
  auto id = txn->persistent_savepoint();
  ASSERT_TRUE(id);
  // The margin of one covers the savepoint created after second_id and then aborted. With
  // second_id = 2, a new id of 3 fails here and 4 passes.
  EXPECT_GT(*id, second_id + 1);
  commit(std::move(txn));
}

TEST(Savepoints, NonDurableTransactionsRefuseStoredSavepointChanges) {
  TempFile file;
  auto db = open_db(file.path());
  ASSERT_TRUE(db);
  write_numbers(*db, 100, 1);
  // Taken between the first and second write, so it predates the persistent savepoint made below.
  // The refusal of its restore depends on that order.
  auto older = savepoint_now(*db);
  ASSERT_TRUE(older);
  write_numbers(*db, 100, 2);
  auto txn = begin(*db);
  auto id = txn->persistent_savepoint();
  ASSERT_TRUE(id);
  commit(std::move(txn));
  write_numbers(*db, 100, 3);
  txn = begin(*db);
  // Lowering the durability works here because this transaction has not touched a persistent
  // savepoint yet.
  ASSERT_TRUE(txn->set_durability(Durability::NonDurable));
  const std::string kText = "Operation requires Durability::Immediate for the current transaction.";
  EXPECT_EQ(txn->persistent_savepoint().error().to_string(), kText);
  EXPECT_EQ(txn->delete_persistent_savepoint(*id).error().to_string(), kText);
  // The ephemeral savepoint is older than the stored one, which its restore
  // would have to delete: refused before anything changed.
  auto refused = txn->restore_savepoint(*older);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), kText);
  EXPECT_FALSE(txn->is_poisoned());
  // Restoring the stored one deletes nothing and is allowed.
  auto stored = txn->get_persistent_savepoint(*id);
  ASSERT_TRUE(stored);
  auto restored = txn->restore_savepoint(**stored);
  ASSERT_TRUE(restored) << restored.error().to_string();
  stored->reset();
  commit(std::move(txn));
  EXPECT_EQ(read_numbers(*db).at(5), 2u);
  txn = begin(*db);
  auto listed = txn->list_persistent_savepoints();
  ASSERT_TRUE(listed);
  // Restoring a stored savepoint keeps its own record, so the id is still listed after the commit.
  EXPECT_EQ(*listed, (std::vector<uint64_t>{*id}));
}

TEST(Savepoints, ARestoreRefusesAStoredSavepointWhoseRootNoLongerMatchesItsChecksum) {
  TempFile file;
  uint64_t id = 0;
  uint64_t root_offset = 0;
  uint64_t root_length = 0;
  std::map<uint64_t, uint64_t> changed;
  {
    auto db = open_db(file.path());
    ASSERT_TRUE(db);
    write_numbers(*db, 2000, 1);
    auto txn = begin(*db);
    auto made = txn->persistent_savepoint();
    ASSERT_TRUE(made) << made.error().to_string();
    id = *made;
    commit(std::move(txn));
    // The user directory's root as the savepoint captured it; the changes
    // after it write a new root, so the savepoint alone keeps this page.
    auto root = db->memory()->get_data_root();
    ASSERT_TRUE(root);
    // The position is kept outside the block because the file is edited only after the database is
    // closed. The length comes from the page number, as a page of a higher order spans several
    // base pages.
    root_offset = db->memory()->page_offset(root->root);
    root_length = root->root.page_size_bytes(db->memory()->get_page_size());
    change_everything(*db, 2000, 3000);
    // Guards the setup: if the captured page were still the current root, the edit below would
    // damage the live state and not just the savepoint.
    ASSERT_NE(db->memory()->get_data_root()->root, root->root);
    changed = read_numbers(*db);
  }
  {
    // One byte of the table name the captured directory page holds.
    std::fstream f(file.path(), std::ios::in | std::ios::out | std::ios::binary);
    std::string page(root_length, '\0');
    f.seekg(static_cast<std::streamoff>(root_offset));
    ASSERT_TRUE(f.read(page.data(), static_cast<std::streamsize>(page.size())));
    // The index is relative to the page, so the file position is the sum: a page at 8192 with the
    // name at 40 gives byte 8232.
    const size_t at = page.find("numbers");
    ASSERT_NE(at, std::string::npos);
    f.seekp(static_cast<std::streamoff>(root_offset + at));
    // Replaces one letter and moves nothing, so the page keeps its layout and the checksum is what
    // exposes the change.
    f.put('N');
    ASSERT_TRUE(f.flush());
  }
  auto db = open_db(file.path());
  ASSERT_TRUE(db);
  auto txn = begin(*db);
  // Opening the database and fetching the savepoint both succeed; the damage is reported by the
  // restore.
  auto stored = txn->get_persistent_savepoint(id);
  ASSERT_TRUE(stored) << stored.error().to_string();
  auto refused = txn->restore_savepoint(**stored);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), SavepointError::Kind::Storage);
  EXPECT_EQ(refused.error().storage_error().kind(), StorageError::Kind::Corrupted);
  EXPECT_TRUE(refused.error().to_string().ends_with(
      "Savepoint root does not match its checksum; the savepoint cannot be restored"))
      << refused.error().to_string();
  // Nothing was changed: the transaction commits the state as it was.
  EXPECT_FALSE(txn->is_poisoned());
  stored->reset();
  commit(std::move(txn));
  EXPECT_EQ(read_numbers(*db), changed);
  EXPECT_EQ(table_names(*db), (std::vector<std::string>{"numbers", "other"}));
}

TEST(Savepoints, APageAllocatedSinceASavepointIsFreedOnceAcrossTwoRestores) {
  TempFile file;
  auto db = open_db(file.path());
  ASSERT_TRUE(db);
  write_numbers(*db, 500, 1);
  auto early = savepoint_now(*db);
  ASSERT_TRUE(early);
  change_everything(*db, 500, 1000);
  auto late = savepoint_now(*db);
  ASSERT_TRUE(late);
  change_everything(*db, 500, 1500);
  // The later savepoint goes first, because restoring the early one would invalidate it. Pages
  // allocated after `late` are also newer than `early`, so both restores meet them, and a second
  // free would be an error. Rows go from 2000 to 1500 to 500.
  for (Savepoint* target : {late.get(), early.get()}) {
    auto txn = begin(*db);
    ASSERT_TRUE(txn->restore_savepoint(*target));
    commit(std::move(txn));
  }
  EXPECT_EQ(read_numbers(*db).size(), 500u);
  late.reset();
  early.reset();
  // An empty commit after both savepoints are dropped lets held pages be released before the
  // integrity check.
  commit(begin(*db));
  auto clean = db->check_integrity();
  ASSERT_TRUE(clean) << clean.error().to_string();
  EXPECT_TRUE(*clean);
}

}  // namespace
}  // namespace velk
