// Damaged savepoint bookkeeping in a database file: a stored savepoint
// record or a next-id entry that does not decode answers Corrupted from
// every operation that reads it (and from the next open), never a crash,
// and read-only openers, which do not look at savepoints, still read.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "db.h"
#include "support/database_helpers.h"
#include "system_types.h"
#include "test_util.h"

namespace velk {

// Writes one value into a system table of the running transaction, as the
// store's own commit steps do, but with bytes of the test's choosing.
struct SystemTableWriter {
  template <typename K, typename V>
  static std::expected<void, StorageError> put(WriteTransaction& txn, std::string_view table,
                                               Bytes key, Bytes value) {
    return txn.system_->template open_table_and_flush_table_root<K, V>(
        table, [&](BtreeMut<Codec<K>>& tree) -> std::expected<void, StorageError> {
          auto inserted = tree.insert(key, value);
          if (!inserted) return std::unexpected(inserted.error());
          return {};
        });
  }
};

namespace {

using testing::kNumbers;
using testing::open_db;
using testing::read_numbers;
using testing::TempFile;
using testing::write_numbers;

void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// A stored savepoint laid out byte by byte: version, savepoint id,
// transaction id, root flag, then the root's packed page number, checksum
// (low, high half) and length.
std::vector<uint8_t> record(uint8_t version, uint64_t savepoint, uint64_t transaction, uint8_t flag,
                            uint64_t page, uint64_t lo, uint64_t hi, uint64_t length) {
  std::vector<uint8_t> out{version};
  put_u64(out, savepoint);
  put_u64(out, transaction);
  out.push_back(flag);
  for (uint64_t v : {page, lo, hi, length}) put_u64(out, v);
  return out;
}

std::vector<uint8_t> id_key(uint64_t id) {
  std::vector<uint8_t> out;
  put_u64(out, id);
  return out;
}

std::unique_ptr<WriteTransaction> begin(Database& db) {
  auto txn = db.begin_write();
  EXPECT_TRUE(txn) << txn.error().to_string();
  return txn ? std::move(*txn) : nullptr;
}

// The text of a Corrupted storage error; a failure of the test otherwise.
template <typename E>
std::string corrupted_text(const E& error) {
  const StorageError* storage = nullptr;
  if constexpr (std::is_same_v<E, StorageError>) {
    storage = &error;
  } else {
    if (error.kind() != E::Kind::Storage) {
      ADD_FAILURE() << "not a storage error: " << error.to_string();
      return {};
    }
    storage = &error.storage_error();
  }
  EXPECT_EQ(storage->kind(), StorageError::Kind::Corrupted) << storage->to_string();
  return storage->to_string();
}

void expect_read_only_reads(const std::string& path, size_t rows) {
  auto reader = ReadOnlyDatabase::open(path, {});
  ASSERT_TRUE(reader) << reader.error().to_string();
  auto read = (*reader)->begin_read();
  ASSERT_TRUE(read);
  auto table = (*read)->open_table(kNumbers);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->len(), rows);
}

TEST(DamagedSavepoints, AStoredRecordThatDoesNotDecodeIsCorruptedEverywhere) {
  constexpr uint64_t kId = 900;
  const auto good = record(3, kId, 5, 1, 7, 1, 2, 1);
  auto truncated = good;
  truncated.pop_back();
  auto longer = good;
  longer.push_back(0);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string text;
  };
  const std::string kDamaged = "DB corrupted: Corrupted savepoint record";
  const Case cases[] = {
      {"49 bytes", truncated, kDamaged},
      {"51 bytes", longer, kDamaged},
      {"empty", {}, kDamaged},
      {"version 2", record(2, kId, 5, 0, 0, 0, 0, 0),
       "DB corrupted: Unsupported savepoint version: 2"},
      {"root flag 2", record(3, kId, 5, 2, 7, 1, 2, 1), kDamaged},
      {"filed under another id", record(3, kId + 1, 5, 0, 0, 0, 0, 0), kDamaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile file;
    {
      auto db = open_db(file.path());
      ASSERT_TRUE(db);
      write_numbers(*db, 300, 1);
      auto txn = begin(*db);
      auto key = id_key(kId);
      auto put = SystemTableWriter::put<SavepointId, SerializedSavepoint>;
      ASSERT_TRUE(put(*txn, kPersistentSavepoints, key, c.bytes));
      ASSERT_TRUE(txn->commit());
      txn.reset();

      txn = begin(*db);
      auto listed = txn->list_persistent_savepoints();
      ASSERT_FALSE(listed);
      EXPECT_EQ(corrupted_text(listed.error()), c.text);
      auto got = txn->get_persistent_savepoint(kId);
      ASSERT_FALSE(got);
      EXPECT_EQ(corrupted_text(got.error()), c.text);
      auto deleted = txn->delete_persistent_savepoint(kId);
      if (std::string(c.name) == "filed under another id") {
        // The record's own fields decode; the key names a savepoint the
        // record is not.
        ASSERT_TRUE(deleted);
        EXPECT_TRUE(*deleted);
      } else {
        ASSERT_FALSE(deleted);
        EXPECT_EQ(corrupted_text(deleted.error()), c.text);
      }
      ASSERT_TRUE(txn->abort());
      txn.reset();
      // The rows are untouched and still written to.
      write_numbers(*db, 300, 2);
    }
    // A read-only opener does not read savepoints; the next open does.
    expect_read_only_reads(file.path(), 300);
    auto reopened = Builder().set_cache_size(size_t(1) << 20).create(file.path());
    ASSERT_FALSE(reopened);
    EXPECT_EQ(reopened.error().kind(), DatabaseError::Kind::Storage);
    EXPECT_EQ(corrupted_text(reopened.error()), c.text);
  }
}

TEST(DamagedSavepoints, ARecordWhoseRootLiesPastTheFileIsRefusedByTheRestore) {
  TempFile file;
  std::map<uint64_t, uint64_t> rows;
  {
    auto db = open_db(file.path());
    ASSERT_TRUE(db);
    write_numbers(*db, 300, 1);
    rows = read_numbers(*db);
    const uint64_t last = db->memory()->get_last_committed_transaction_id().value();
    auto txn = begin(*db);
    // Region 0, page index 0xFFFFF, order 0: far past the end of the file.
    auto key = id_key(1);
    auto bytes = record(3, 1, last, 1, 0xFFFFF, 0x1234, 0x5678, 1);
    auto put = SystemTableWriter::put<SavepointId, SerializedSavepoint>;
    ASSERT_TRUE(put(*txn, kPersistentSavepoints, key, bytes));
    ASSERT_TRUE(txn->commit());
  }
  // The record's ids decode, so the open registers it.
  auto db = open_db(file.path());
  ASSERT_TRUE(db);
  auto txn = begin(*db);
  auto listed = txn->list_persistent_savepoints();
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(*listed, std::vector<uint64_t>{1});
  auto stored = txn->get_persistent_savepoint(1);
  ASSERT_TRUE(stored) << stored.error().to_string();
  auto refused = txn->restore_savepoint(**stored);
  ASSERT_FALSE(refused);
  EXPECT_EQ(corrupted_text(refused.error()),
            "DB corrupted: Savepoint root does not match its checksum; the savepoint cannot be "
            "restored");
  EXPECT_FALSE(txn->is_poisoned());
  stored->reset();
  auto committed = txn->commit();
  ASSERT_TRUE(committed) << committed.error().to_string();
  txn.reset();
  EXPECT_EQ(read_numbers(*db), rows);
  // The integrity check verifies stored savepoints' trees too.
  auto checked = db->check_integrity();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind(), DatabaseError::Kind::Storage) << checked.error().to_string();
}

TEST(DamagedSavepoints, ANextIdEntryOfAnotherTypeIsCorrupted) {
  TempFile file;
  const std::string kPrefix = "DB corrupted: Internal error. System table is corrupted: ";
  {
    auto db = open_db(file.path());
    ASSERT_TRUE(db);
    write_numbers(*db, 300, 1);
    auto txn = begin(*db);
    const uint8_t three[] = {1, 2, 3};
    auto put = SystemTableWriter::put<Unit, Bytes>;
    ASSERT_TRUE(put(*txn, kNextSavepointId, Bytes(), Bytes(three)));
    ASSERT_TRUE(txn->commit());
    txn.reset();

    txn = begin(*db);
    auto next = txn->next_persistent_savepoint_id();
    ASSERT_FALSE(next);
    EXPECT_TRUE(corrupted_text(next.error()).starts_with(kPrefix)) << next.error().to_string();
    auto made = txn->persistent_savepoint();
    ASSERT_FALSE(made);
    EXPECT_TRUE(corrupted_text(made.error()).starts_with(kPrefix)) << made.error().to_string();
    ASSERT_TRUE(txn->abort());
    txn.reset();
    write_numbers(*db, 300, 2);
    EXPECT_EQ(read_numbers(*db).at(299), 2u);
  }
  expect_read_only_reads(file.path(), 300);
  auto reopened = Builder().set_cache_size(size_t(1) << 20).create(file.path());
  ASSERT_FALSE(reopened);
  EXPECT_TRUE(corrupted_text(reopened.error()).starts_with(kPrefix))
      << reopened.error().to_string();
}

}  // namespace
}  // namespace velk
