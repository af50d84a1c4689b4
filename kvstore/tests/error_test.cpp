/*
 * Pins the exact wording of the error types and the kind an error takes when it is converted from
 * one type to another. Errors start as backend or I/O errors, become storage errors, may be
 * wrapped by the database, table or transaction types, and end in the umbrella `Error`. The larger
 * tests list their cases in a table and run one loop over it, printing the case's name or kind on
 * failure. The tests share no state, so they can run in any order.
 */
#include "velk/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "base/internal_fault.h"
#include "base/os_error.h"

namespace velk {
namespace {

// One row of the text table. Rendering sits behind a function so that unrelated error types fit in
// a single vector; `name` appears only in failure output.
struct TextCase {
  std::string name;
  std::function<std::string()> render;
  std::string expected;
};

TEST(ErrorTexts, EveryCaseRendersItsExactText) {
  // The DatabaseClosed row captures this by reference, so it has to outlive the loop at the end of
  // the test.
  StorageError closed = StorageError::database_closed();
  std::vector<TextCase> cases = {
      {"Corrupted", [] { return StorageError::corrupted("bad page").to_string(); },
       "DB corrupted: bad page"},
      {"ValueTooLarge", [] { return StorageError::value_too_large(4000000000).to_string(); },
       "The value (length=4000000000) being inserted exceeds the maximum of 3GiB"},
      {"Io",
       [] {
         // An I/O error built from a message has no system number to show, so only the message
         // follows the prefix.
         return StorageError::io(IoError::with_message(IoErrorKind::Other, "disk on fire"))
             .to_string();
       },
       "I/O error: disk on fire"},
      {"Unsupported", [] { return StorageError::unsupported().to_string(); },
       "The storage backend does not support this operation"},
      {"PreviousIo", [] { return StorageError::previous_io().to_string(); },
       "Previous I/O error occurred. Please close and re-open the database."},
      {"DatabaseClosed", [&] { return closed.to_string(); }, "Database has been closed"},
      {"DatabaseAlreadyOpen", [] { return DatabaseError::database_already_open().to_string(); },
       "Database already open. Cannot acquire lock."},
      {"LockProtocolMismatch", [] { return DatabaseError::lock_protocol_mismatch().to_string(); },
       "Database already open by a process whose version of velk implements a different "
       "multi-process locking protocol."},
      {"RepairAborted", [] { return DatabaseError::repair_aborted().to_string(); },
       "Database repair aborted."},
      {"UpgradeRequired", [] { return DatabaseError::upgrade_required(2).to_string(); },
       "Manual upgrade required. Expected file format version 3, but file is version 2"},
      {"TransactionInProgress", [] { return DatabaseError::transaction_in_progress().to_string(); },
       "A transaction is still in progress. Operation cannot be performed."},
      {"DatabaseStorage",
       [] { return DatabaseError::storage(StorageError::previous_io()).to_string(); },
       "Previous I/O error occurred. Please close and re-open the database."},
      {"TableTypeMismatch",
       [] {
         // Of the four type names passed, the text shows just the first two, the key and value
         // types; the two u8 arguments do not appear in it.
         return TableError::type_mismatch("pending", TypeName::internal("&str"),
                                          TypeName::internal("u64"), TypeName::internal("u8"),
                                          TypeName::internal("u8"))
             .to_string();
       },
       "pending has key type &str and value type u64"},
      {"TableIsMultimap", [] { return TableError::table_is_multimap("t").to_string(); },
       "t is a multimap table"},
      {"TableIsNotMultimap", [] { return TableError::table_is_not_multimap("t").to_string(); },
       "t is not a multimap table"},
      {"TypeDefinitionChangedSome",
       [] {
         // The call takes alignment before width, while the text prints width first: the arguments
         // 1 and 4 come out as width=Some(4), alignment=1.
         return TableError::type_definition_changed(TypeName::internal("u64"), 1, 4).to_string();
       },
       "Current definition of u64 does not match stored definition (width=Some(4), alignment=1)"},
      {"TypeDefinitionChangedNone",
       [] {
         // A type without a fixed width passes nullopt, which prints as None rather than as a
         // number.
         return TableError::type_definition_changed(TypeName::internal("&str"), 1, std::nullopt)
             .to_string();
       },
       "Current definition of &str does not match stored definition (width=None, alignment=1)"},
      {"TableDoesNotExist", [] { return TableError::table_does_not_exist("blocks").to_string(); },
       "Table 'blocks' does not exist"},
      {"TableExists", [] { return TableError::table_exists("blocks").to_string(); },
       "Table 'blocks' already exists"},
      {"ReadTransactionStillInUse",
       [] { return TransactionError::read_transaction_still_in_use(nullptr).to_string(); },
       "Transaction still in use"},
      {"WouldBlock", [] { return TransactionError::would_block().to_string(); },
       "Another write transaction is in progress"},
      {"TransactionPoisoned", [] { return CommitError::transaction_poisoned().to_string(); },
       "Transaction was poisoned by a panic, a failed operation, or a leaked table"},
      {"SavepointUnusable", [] { return SavepointError::savepoint_unusable().to_string(); },
       "Savepoint is invalid or cannot be created."},
      {"ImmediateDurabilityRequired",
       [] { return SavepointError::immediate_durability_required().to_string(); },
       "Operation requires Durability::Immediate for the current transaction."},
      {"SharedEphemeralSavepoint",
       [] { return SavepointError::shared_ephemeral_savepoint().to_string(); },
       "Ephemeral savepoints are not supported when the database is shared with other writer "
       "processes"},
      {"PersistentSavepointPresent",
       [] { return CompactionError::persistent_savepoint_present().to_string(); },
       "Persistent savepoint exists. Operation cannot be performed."},
      {"EphemeralSavepointPresent",
       [] { return CompactionError::ephemeral_savepoint_present().to_string(); },
       "Ephemeral savepoint exists. Operation cannot be performed."},
      {"CompactionTransactionActive",
       [] { return CompactionError::transaction_active().to_string(); },
       "A transaction is still in progress. Operation cannot be performed."},
      {"SavepointModified", [] { return SetDurabilityError::savepoint_modified().to_string(); },
       "Persistent savepoint modified. Cannot reduce transaction durability"},
      {"SharedNonDurableCommit",
       [] { return SetDurabilityError::shared_non_durable_commit().to_string(); },
       "Non-durable commits are not supported when the database is shared with other processes"},
      {"KeyOutOfPlace", [] { return CursorError::key_out_of_place().to_string(); },
       "The key does not sort strictly between the entries adjacent to the cursor"},
      {"BackendUnsupported", [] { return BackendError::unsupported().to_string(); },
       "The storage backend does not support this operation"},
      {"BackendIo",
       [] {
         // Invalid input is reported as an I/O error, so its message gets the same "I/O error: "
         // prefix as the Io row.
         return BackendError::invalid_input("empty or unrepresentable lock range").to_string();
       },
       "I/O error: empty or unrepresentable lock range"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run lists all the wrong texts.
  for (const auto& c : cases) EXPECT_EQ(c.render(), c.expected) << c.name;
}

TEST(ErrorTexts, LockPoisonedAndTableAlreadyOpenCarryTheirLocation) {
  // The location is captured once and used for both the error and the expected text, so edits that
  // shift lines in the test do not break it.
  auto here = std::source_location::current();
  auto poisoned = StorageError::lock_poisoned(here);
  EXPECT_EQ(poisoned.to_string(), "Poisoned internal lock: " + pw::describe_location(here));
  // The comparison above uses `describe_location` on both sides and would still pass if that
  // function lost the file name; this check would not.
  EXPECT_NE(poisoned.text().find("error_test.cpp:"), std::string::npos);

  auto open = TableError::table_already_open("crawl", here);
  EXPECT_EQ(open.to_string(), "Table 'crawl' already opened at: " + pw::describe_location(here));
}

TEST(ErrorTexts, OsErrorsShowTheSystemDescription) {
  auto e = StorageError::io(IoError::from_os(ENOSPC));
  // The description comes from the system, so the expected text is built by the same helper
  // instead of being spelled out.
  EXPECT_EQ(e.to_string(), "I/O error: " + pw::os_error_text(ENOSPC));
  // ENOSPC is 28 on Linux, so this pins the number's format independently of the helper.
  EXPECT_NE(e.to_string().find("(os error 28)"), std::string::npos);
}

// Custom backend errors that are, or are not, I/O errors.
struct PlainObject final : CustomError {
  // The bare text lets later checks tell which conversions add a prefix: `from_backend` does,
  // `into_io_error` does not.
  std::string to_string() const override { return "quota exceeded"; }
};

TEST(ErrorConversions, BackendToStorage) {
  // The Unsupported kind is set explicitly beside an unrelated number, EINVAL, so the lock
  // conversion below is seen to go by the kind.
  IoError unsupported_io = IoError::os_with_kind(IoErrorKind::Unsupported, EINVAL);
  IoError plain_io = IoError::from_os(EIO);
  struct Case {
    const char* name;
    BackendError in;
    // Kind expected from the ordinary conversion, `from_backend`.
    StorageError::Kind plain;
    // Kind expected from `from_lock_error`, which differs from `plain` only for I/O errors of the
    // Unsupported kind.
    StorageError::Kind lock;
  };
  // An unsupported I/O error stays Io in the ordinary conversion but becomes Unsupported in the
  // lock conversion, whether it is held directly or inside a backend object. An object that holds
  // no I/O error stays Backend in both.
  std::vector<Case> cases = {
      {"Unsupported", BackendError::unsupported(), StorageError::Kind::Unsupported,
       StorageError::Kind::Unsupported},
      {"Io unsupported kind", BackendError::io(unsupported_io), StorageError::Kind::Io,
       StorageError::Kind::Unsupported},
      {"Io other kind", BackendError::io(plain_io), StorageError::Kind::Io, StorageError::Kind::Io},
      {"Backend holding I/O", BackendError::backend(io_error_object(plain_io)),
       StorageError::Kind::Io, StorageError::Kind::Io},
      {"Backend holding unsupported I/O", BackendError::backend(io_error_object(unsupported_io)),
       StorageError::Kind::Io, StorageError::Kind::Unsupported},
      {"Backend plain", BackendError::backend(std::make_shared<PlainObject>()),
       StorageError::Kind::Backend, StorageError::Kind::Backend},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StorageError::from_backend(c.in).kind(), c.plain) << c.name;
    EXPECT_EQ(StorageError::from_lock_error(c.in).kind(), c.lock) << c.name;
  }
  // An object that is not an I/O error keeps its own text, placed after a fixed prefix.
  EXPECT_EQ(StorageError::from_backend(BackendError::backend(std::make_shared<PlainObject>()))
                .to_string(),
            "Storage backend error: quota exceeded");
  // The I/O error is taken out of the object, keeping its number.
  auto taken = StorageError::from_backend(BackendError::backend(io_error_object(plain_io)));
  EXPECT_EQ(taken.io_error().os_code(), EIO);
}

TEST(ErrorConversions, BackendErrorToIoErrorAndBack) {
  auto unsupported = BackendError::unsupported().into_io_error();
  EXPECT_EQ(unsupported.kind(), IoErrorKind::Unsupported);
  // This wording starts in lower case, unlike the "The storage backend..." that `to_string` gives
  // for the same error, so the two strings are not interchangeable.
  EXPECT_EQ(unsupported.to_string(), "the storage backend does not support this operation");

  auto wrapped = BackendError::backend(std::make_shared<PlainObject>()).into_io_error();
  // A custom object has no matching I/O kind and falls back to Other, with its text carried over
  // unchanged.
  EXPECT_EQ(wrapped.kind(), IoErrorKind::Other);
  EXPECT_EQ(wrapped.to_string(), "quota exceeded");

  // For lock calls, an I/O error of the Unsupported kind turns into the backend's own Unsupported
  // case; the EBADF below stays an I/O error.
  EXPECT_EQ(
      BackendError::from_lock_io(IoError::os_with_kind(IoErrorKind::Unsupported, ENOTSUP)).kind(),
      BackendError::Kind::Unsupported);
  EXPECT_EQ(BackendError::from_lock_io(IoError::from_os(EBADF)).kind(), BackendError::Kind::Io);

  // Normalizing takes an I/O error out of its generic wrapper, so later code can test for Io
  // alone; the plain object further down keeps the Backend kind.
  auto normalized = BackendError::backend(io_error_object(IoError::from_os(EIO))).normalize();
  EXPECT_EQ(normalized.kind(), BackendError::Kind::Io);
  EXPECT_EQ(BackendError::backend(std::make_shared<PlainObject>()).normalize().kind(),
            BackendError::Kind::Backend);
  EXPECT_EQ(DatabaseError::from_backend(BackendError::unsupported()).storage_error().kind(),
            StorageError::Kind::Unsupported);
}

TEST(ErrorConversions, IntoStorageErrorOrCorrupted) {
  // A table error that is not a storage error becomes Corrupted, and the caller's context goes
  // between the "DB corrupted: " prefix and the original text.
  auto table = TableError::table_does_not_exist("allocator_state")
                   .into_storage_error_or_corrupted("Internal corruption");
  EXPECT_EQ(table.kind(), StorageError::Kind::Corrupted);
  EXPECT_EQ(table.to_string(),
            "DB corrupted: Internal corruption: Table 'allocator_state' does not exist");
  // A wrapped storage error passes through with its own kind; calling it Corrupted would hide that
  // the real cause was an earlier I/O failure.
  EXPECT_EQ(TableError::storage(StorageError::previous_io())
                .into_storage_error_or_corrupted("Unexpected TableError")
                .kind(),
            StorageError::Kind::PreviousIo);

  // The database variant takes no context, so the original text follows the prefix directly.
  auto db = DatabaseError::upgrade_required(1).into_storage_error_or_corrupted();
  EXPECT_EQ(db.to_string(),
            "DB corrupted: Manual upgrade required. Expected file format version 3, but file is "
            "version 1");
  EXPECT_EQ(DatabaseError::storage(StorageError::database_closed())
                .into_storage_error_or_corrupted()
                .kind(),
            StorageError::Kind::DatabaseClosed);
  // A file that is not a database is reported through an I/O error of kind InvalidData, not as
  // Corrupted.
  EXPECT_EQ(
      StorageError::not_a_database("Not a velk database: magic number mismatch").io_error().kind(),
      IoErrorKind::InvalidData);
}

TEST(ErrorConversions, UmbrellaKeepsCaseAndText) {
  struct Case {
    // Holding the umbrella type makes each row below convert its specific error implicitly, and
    // that conversion is what the test exercises.
    Error error;
    Error::Kind kind;
  };
  // Wrapping is flattened: a DatabaseError around `value_too_large(5)` yields ValueTooLarge, with
  // no trace of the wrapper. Two sources may also share one kind, as the compaction and database
  // errors for an active transaction both give TransactionInProgress.
  std::vector<Case> cases = {
      {StorageError::corrupted("x"), Error::Kind::Corrupted},
      {DatabaseError::storage(StorageError::value_too_large(5)), Error::Kind::ValueTooLarge},
      {DatabaseError::repair_aborted(), Error::Kind::RepairAborted},
      {TableError::table_exists("t"), Error::Kind::TableExists},
      {TableError::storage(StorageError::previous_io()), Error::Kind::PreviousIo},
      {TransactionError::would_block(), Error::Kind::WouldBlock},
      {CommitError::transaction_poisoned(), Error::Kind::TransactionPoisoned},
      {CompactionError::transaction_active(), Error::Kind::TransactionInProgress},
      {DatabaseError::transaction_in_progress(), Error::Kind::TransactionInProgress},
      {SetDurabilityError::shared_non_durable_commit(), Error::Kind::SharedNonDurableCommit},
      {CursorError::storage(StorageError::lock_poisoned()), Error::Kind::LockPoisoned},
      {BackendError::unsupported(), Error::Kind::Unsupported},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << to_string(c.kind);
    // The loop only asks for some text; the exact wording after conversion is compared once, just
    // below.
    EXPECT_FALSE(c.error.to_string().empty());
  }
  Error e = TableError::table_exists("t");
  EXPECT_EQ(e.to_string(), "Table 't' already exists");
  // Carried as a generic object inside a platform I/O error.
  IoError io = into_io_error(StorageError::previous_io());
  // Wrapped this way, the error takes the kind Other and keeps its text without an "I/O error: "
  // prefix.
  EXPECT_EQ(io.kind(), IoErrorKind::Other);
  EXPECT_EQ(io.to_string(), "Previous I/O error occurred. Please close and re-open the database.");
}

TEST(ErrorDebug, NamesCaseAndPayload) {
  // In debug output a text payload is quoted, while a number, as in the next check, is printed
  // bare.
  EXPECT_EQ(StorageError::corrupted("a").debug_string(), "Corrupted(\"a\")");
  EXPECT_EQ(DatabaseError::upgrade_required(2).debug_string(), "UpgradeRequired(2)");
  EXPECT_EQ(TypeName::internal("u64").debug_string(),
            "TypeName { classification: Internal, name: \"u64\", legacy_classification: None }");
}

}  // namespace
}  // namespace velk
