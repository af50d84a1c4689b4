// The error kinds of the store. `StorageError` is the error of everything that
// touches pages; the narrower kinds add the failures of one group of
// operations and wrap a `StorageError` for the rest. `BackendError` is what a
// storage backend reports. `Error` is the umbrella kind with one case for each
// case of the others. Every text is rendered exactly as the store's users
// (and their logs) expect it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>

#include "base/internal_fault.h"
#include "velk/type_name.h"

namespace velk {

class IoError;

// An error object of a custom storage backend, or any error carried as a
// generic object. Shared and immutable.
class CustomError {
 public:
  virtual ~CustomError() = default;
  virtual std::string to_string() const = 0;
  // The platform I/O error this object is, if it is one.
  virtual const IoError* as_io_error() const { return nullptr; }
};

// Kinds of platform I/O errors the store tells apart.
enum class IoErrorKind : uint8_t {
  Interrupted,
  WouldBlock,
  InvalidInput,
  InvalidData,
  Unsupported,
  UnexpectedEof,
  WriteZero,
  Other,
};

std::string_view to_string(IoErrorKind kind);

// A platform I/O error: a kind plus the OS error number, a fixed message, or a
// carried error object.
class IoError {
 public:
  // Classifies errno: EINTR Interrupted, EAGAIN WouldBlock, ENOSYS and
  // EOPNOTSUPP Unsupported, anything else Other.
  static IoError from_os(int err);
  // An OS error with an explicit kind (an unsupported-lock refusal wraps the
  // EINVAL it met).
  static IoError os_with_kind(IoErrorKind kind, int err);
  static IoError with_message(IoErrorKind kind, std::string message);
  // An error of kind Other that carries an error object.
  static IoError wrapping(std::shared_ptr<const CustomError> inner);

  IoErrorKind kind() const { return kind_; }
  std::optional<int> os_code() const { return os_code_; }
  const std::shared_ptr<const CustomError>& inner() const { return inner_; }
  // The OS description and " (os error N)", the message, or the object's text.
  std::string to_string() const;

 private:
  IoErrorKind kind_ = IoErrorKind::Other;
  std::optional<int> os_code_;
  std::string message_;
  std::shared_ptr<const CustomError> inner_;
};

// A CustomError that is a platform I/O error; what a custom backend hands
// back when its own failure is an I/O error.
std::shared_ptr<const CustomError> io_error_object(IoError error);

class BackendError;

class StorageError {
 public:
  enum class Kind : uint8_t {
    Corrupted,
    ValueTooLarge,
    Io,
    Backend,
    Unsupported,
    PreviousIo,
    DatabaseClosed,
    LockPoisoned,
  };

  static StorageError corrupted(std::string text);
  // Stored data that breaks an invariant: Corrupted with the text.
  static StorageError unreachable(std::string_view text) { return corrupted(std::string(text)); }
  static StorageError value_too_large(uint64_t length);
  static StorageError io(IoError error);
  static StorageError backend(std::shared_ptr<const CustomError> error);
  static StorageError unsupported() { return StorageError(Kind::Unsupported); }
  static StorageError previous_io() { return StorageError(Kind::PreviousIo); }
  static StorageError database_closed() { return StorageError(Kind::DatabaseClosed); }
  // A poisoned internal lock met at `where`.
  static StorageError lock_poisoned(std::source_location where = std::source_location::current());
  // Io holding an invalid-data error with the text.
  static StorageError not_a_database(std::string text);
  // The plain conversion: Io stays Io, a Backend object that is an I/O error
  // becomes Io, other Backend stays Backend, Unsupported stays Unsupported.
  static StorageError from_backend(const BackendError& error);
  // The conversion of a byte-range lock failure: like from_backend, except
  // that an I/O error of the unsupported kind becomes Unsupported.
  static StorageError from_lock_error(const BackendError& error);

  Kind kind() const { return kind_; }
  // Corrupted's text, or LockPoisoned's "file:line:column".
  const std::string& text() const { return text_; }
  uint64_t length() const { return length_; }
  // Requires kind() == Io.
  const IoError& io_error() const;
  // Requires kind() == Backend.
  const std::shared_ptr<const CustomError>& backend_error() const { return backend_; }

  std::string to_string() const;
  // The case name and its payload, e.g. Corrupted("bad page").
  std::string debug_string() const;

 private:
  explicit StorageError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string text_;
  uint64_t length_ = 0;
  std::shared_ptr<const IoError> io_;
  std::shared_ptr<const CustomError> backend_;
};

class BackendError {
 public:
  enum class Kind : uint8_t { Io, Backend, Unsupported };

  static BackendError io(IoError error);
  static BackendError backend(std::shared_ptr<const CustomError> error);
  static BackendError unsupported() { return BackendError(Kind::Unsupported); }
  // An I/O error from a lock call, and the plain conversion from an I/O error:
  // the unsupported kind becomes Unsupported (the error is dropped), anything
  // else Io.
  static BackendError from_lock_io(IoError error);
  // Io holding a new invalid-input I/O error with the text.
  static BackendError invalid_input(std::string text);

  Kind kind() const { return kind_; }
  const IoError& io_error() const;
  const std::shared_ptr<const CustomError>& backend_error() const { return backend_; }

  // A Backend whose object is an I/O error becomes Io; the rest is unchanged.
  BackendError normalize() const;
  // The platform I/O error this error stands for.
  IoError into_io_error() const;

  std::string to_string() const;
  std::string debug_string() const;

 private:
  explicit BackendError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::shared_ptr<const IoError> io_;
  std::shared_ptr<const CustomError> backend_;
};

class DatabaseError {
 public:
  enum class Kind : uint8_t {
    DatabaseAlreadyOpen,
    LockProtocolMismatch,
    RepairAborted,
    UpgradeRequired,
    TransactionInProgress,
    Storage,
  };
  // The file format version this build reads and writes.
  static constexpr uint8_t kFileFormatVersion = 3;

  static DatabaseError database_already_open() { return DatabaseError(Kind::DatabaseAlreadyOpen); }
  static DatabaseError lock_protocol_mismatch() {
    return DatabaseError(Kind::LockProtocolMismatch);
  }
  static DatabaseError repair_aborted() { return DatabaseError(Kind::RepairAborted); }
  static DatabaseError upgrade_required(uint8_t file_version);
  static DatabaseError transaction_in_progress() {
    return DatabaseError(Kind::TransactionInProgress);
  }
  static DatabaseError storage(StorageError error);
  static DatabaseError from_backend(const BackendError& error);

  Kind kind() const { return kind_; }
  uint8_t file_version() const { return version_; }
  // Requires kind() == Storage.
  const StorageError& storage_error() const;
  // Storage gives the wrapped error; every other case Corrupted with our text.
  StorageError into_storage_error_or_corrupted() const;

  std::string to_string() const;
  std::string debug_string() const;

 private:
  explicit DatabaseError(Kind kind) : kind_(kind) {}

  Kind kind_;
  uint8_t version_ = 0;
  std::optional<StorageError> storage_;
};

class TableError {
 public:
  enum class Kind : uint8_t {
    TableTypeMismatch,
    TableIsMultimap,
    TableIsNotMultimap,
    TypeDefinitionChanged,
    TableDoesNotExist,
    TableExists,
    TableAlreadyOpen,
    Storage,
  };

  // TableTypeMismatch with the stored key and value names; the expected names
  // are only for the caller's convenience and are not kept.
  static TableError type_mismatch(std::string_view table, const TypeName& stored_key,
                                  const TypeName& stored_value, const TypeName& expected_key,
                                  const TypeName& expected_value);
  static TableError table_is_multimap(std::string_view table);
  static TableError table_is_not_multimap(std::string_view table);
  static TableError type_definition_changed(const TypeName& name, size_t alignment,
                                            std::optional<size_t> width);
  static TableError table_does_not_exist(std::string_view table);
  static TableError table_exists(std::string_view table);
  // `opened_at` is the place where the open handle was created.
  static TableError table_already_open(std::string_view table,
                                       const std::source_location& opened_at);
  static TableError storage(StorageError error);

  Kind kind() const { return kind_; }
  const std::string& table() const { return table_; }
  const std::optional<TypeName>& key_type() const { return key_; }
  const std::optional<TypeName>& value_type() const { return value_; }
  size_t alignment() const { return alignment_; }
  std::optional<size_t> width() const { return width_; }
  const std::string& location() const { return location_; }
  const StorageError& storage_error() const;

  // Storage gives the wrapped error; any other case Corrupted with
  // "<context>: <our text>".
  StorageError into_storage_error_or_corrupted(std::string_view context) const;

  std::string to_string() const;
  std::string debug_string() const;

 private:
  explicit TableError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string table_;  // the table name
  std::optional<TypeName>
      key_;  // TableTypeMismatch: stored key type; TypeDefinitionChanged: the type
  std::optional<TypeName> value_;  // TableTypeMismatch: stored value type
  size_t alignment_ = 0;
  std::optional<size_t> width_;
  std::string location_;  // TableAlreadyOpen: "file:line:column"
  std::optional<StorageError> storage_;
};

class ReadTransaction;

class TransactionError {
 public:
  enum class Kind : uint8_t { Storage, ReadTransactionStillInUse, WouldBlock };

  static TransactionError storage(StorageError error);
  // Hands the read transaction back to the caller.
  static TransactionError read_transaction_still_in_use(std::shared_ptr<ReadTransaction> txn);
  static TransactionError would_block() { return TransactionError(Kind::WouldBlock); }

  Kind kind() const { return kind_; }
  const std::shared_ptr<ReadTransaction>& transaction() const { return transaction_; }
  // The wrapped StorageError; any other case is an internal fault.
  StorageError into_storage_error() const;

  std::string to_string() const;
  std::string debug_string() const;

 private:
  explicit TransactionError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::optional<StorageError> storage_;
  std::shared_ptr<ReadTransaction> transaction_;
};

namespace detail {

// The name and text of one case of an error kind.
struct CaseText {
  std::string_view name;
  std::string_view text;
};

// An error kind whose cases carry no payload except the Storage case, which
// wraps a StorageError and shows its text. `Self` supplies
// `static CaseText case_text(Kind)` for the other cases.
template <typename Self, typename K>
class WrappingError {
 public:
  using Kind = K;

  Kind kind() const { return kind_; }
  // Requires the Storage case.
  const StorageError& storage_error() const {
    PW_ASSERT(storage_.has_value());
    return *storage_;
  }
  // Our text, or the wrapped error's.
  std::string to_string() const {
    return storage_ ? storage_->to_string() : std::string(Self::case_text(kind_).text);
  }
  // The case name, with the wrapped error's debug form for Storage.
  std::string debug_string() const {
    return storage_ ? "Storage(" + storage_->debug_string() + ")"
                    : std::string(Self::case_text(kind_).name);
  }

 protected:
  explicit WrappingError(Kind kind) : kind_(kind) {}
  static Self wrapping(Kind storage_case, StorageError error) {
    Self e(storage_case);
    e.storage_ = std::move(error);
    return e;
  }

 private:
  Kind kind_;
  std::optional<StorageError> storage_;
};

enum class CommitErrorKind : uint8_t { Storage, TransactionPoisoned };
enum class SavepointErrorKind : uint8_t {
  SavepointUnusable,
  ImmediateDurabilityRequired,
  SharedEphemeralSavepoint,
  Storage,
};
enum class CompactionErrorKind : uint8_t {
  PersistentSavepointPresent,
  EphemeralSavepointPresent,
  TransactionActive,
  Storage,
};
enum class SetDurabilityErrorKind : uint8_t { SavepointModified, SharedNonDurableCommit };
enum class CursorErrorKind : uint8_t { KeyOutOfPlace, Storage };

}  // namespace detail

class CommitError : public detail::WrappingError<CommitError, detail::CommitErrorKind> {
 public:
  static CommitError storage(StorageError error) {
    return wrapping(Kind::Storage, std::move(error));
  }
  static CommitError transaction_poisoned() { return CommitError(Kind::TransactionPoisoned); }
  // The wrapped StorageError; any other case is an internal fault.
  StorageError into_storage_error() const { return storage_error(); }
  static detail::CaseText case_text(Kind kind);

 private:
  friend class detail::WrappingError<CommitError, Kind>;
  using WrappingError::WrappingError;
};

class SavepointError : public detail::WrappingError<SavepointError, detail::SavepointErrorKind> {
 public:
  static SavepointError savepoint_unusable() { return SavepointError(Kind::SavepointUnusable); }
  static SavepointError immediate_durability_required() {
    return SavepointError(Kind::ImmediateDurabilityRequired);
  }
  static SavepointError shared_ephemeral_savepoint() {
    return SavepointError(Kind::SharedEphemeralSavepoint);
  }
  static SavepointError storage(StorageError error) {
    return wrapping(Kind::Storage, std::move(error));
  }
  static detail::CaseText case_text(Kind kind);

 private:
  friend class detail::WrappingError<SavepointError, Kind>;
  using WrappingError::WrappingError;
};

class CompactionError : public detail::WrappingError<CompactionError, detail::CompactionErrorKind> {
 public:
  static CompactionError persistent_savepoint_present() {
    return CompactionError(Kind::PersistentSavepointPresent);
  }
  static CompactionError ephemeral_savepoint_present() {
    return CompactionError(Kind::EphemeralSavepointPresent);
  }
  static CompactionError transaction_active() { return CompactionError(Kind::TransactionActive); }
  static CompactionError storage(StorageError error) {
    return wrapping(Kind::Storage, std::move(error));
  }
  static detail::CaseText case_text(Kind kind);

 private:
  friend class detail::WrappingError<CompactionError, Kind>;
  using WrappingError::WrappingError;
};

// Changing a write transaction's durability; no Storage case.
class SetDurabilityError
    : public detail::WrappingError<SetDurabilityError, detail::SetDurabilityErrorKind> {
 public:
  static SetDurabilityError savepoint_modified() {
    return SetDurabilityError(Kind::SavepointModified);
  }
  static SetDurabilityError shared_non_durable_commit() {
    return SetDurabilityError(Kind::SharedNonDurableCommit);
  }
  static detail::CaseText case_text(Kind kind);

 private:
  friend class detail::WrappingError<SetDurabilityError, Kind>;
  using WrappingError::WrappingError;
};

class CursorError : public detail::WrappingError<CursorError, detail::CursorErrorKind> {
 public:
  static CursorError key_out_of_place() { return CursorError(Kind::KeyOutOfPlace); }
  static CursorError storage(StorageError error) {
    return wrapping(Kind::Storage, std::move(error));
  }
  static detail::CaseText case_text(Kind kind);

 private:
  friend class detail::WrappingError<CursorError, Kind>;
  using WrappingError::WrappingError;
};

// The umbrella kind: one case for every case of the kinds above except their
// Storage wrappers, with the same payload and text. It keeps the narrow error
// it was made from, which carries the payload.
class Error {
 public:
  enum class Kind : uint8_t {
    DatabaseAlreadyOpen,
    LockProtocolMismatch,
    SavepointUnusable,
    ImmediateDurabilityRequired,
    RepairAborted,
    SavepointModified,
    SharedNonDurableCommit,
    SharedEphemeralSavepoint,
    PersistentSavepointPresent,
    EphemeralSavepointPresent,
    TransactionInProgress,
    TransactionPoisoned,
    Corrupted,
    UpgradeRequired,
    ValueTooLarge,
    KeyOutOfPlace,
    TableTypeMismatch,
    TableIsMultimap,
    TableIsNotMultimap,
    TypeDefinitionChanged,
    TableDoesNotExist,
    TableExists,
    TableAlreadyOpen,
    Io,
    Backend,
    Unsupported,
    DatabaseClosed,
    PreviousIo,
    LockPoisoned,
    ReadTransactionStillInUse,
    WouldBlock,
  };
  using Source =
      std::variant<StorageError, BackendError, DatabaseError, TableError, TransactionError,
                   CommitError, SavepointError, CompactionError, SetDurabilityError, CursorError>;

  Error(StorageError e);        // NOLINT: implicit, as the narrower kinds convert freely
  Error(BackendError e);        // NOLINT
  Error(DatabaseError e);       // NOLINT
  Error(TableError e);          // NOLINT
  Error(TransactionError e);    // NOLINT
  Error(CommitError e);         // NOLINT
  Error(SavepointError e);      // NOLINT
  Error(CompactionError e);     // NOLINT
  Error(SetDurabilityError e);  // NOLINT
  Error(CursorError e);         // NOLINT

  Kind kind() const { return kind_; }
  const Source& source() const { return source_; }
  std::string to_string() const;

 private:
  Kind kind_;
  Source source_;
};

std::string_view to_string(Error::Kind kind);

// Any of the error kinds as a generic error object (its text is the error's
// own text, with no underlying cause), or inside a platform I/O error of kind
// Other, as the store's users pass them on.
template <typename E>
std::shared_ptr<const CustomError> error_object(E error);
template <typename E>
IoError into_io_error(E error) {
  return IoError::wrapping(error_object(std::move(error)));
}

template <typename E>
std::shared_ptr<const CustomError> error_object(E error) {
  struct Object final : CustomError {
    explicit Object(E e) : error(std::move(e)) {}
    std::string to_string() const override { return error.to_string(); }
    E error;
  };
  return std::make_shared<const Object>(std::move(error));
}

}  // namespace velk
