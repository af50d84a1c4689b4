#include "velk/error.h"

#include <cerrno>

#include <fmt/format.h>

#include "base/internal_fault.h"
#include "base/os_error.h"
#include "messages.h"

namespace velk {

std::string_view to_string(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::Interrupted:
      return "Interrupted";
    case IoErrorKind::WouldBlock:
      return "WouldBlock";
    case IoErrorKind::InvalidInput:
      return "InvalidInput";
    case IoErrorKind::InvalidData:
      return "InvalidData";
    case IoErrorKind::Unsupported:
      return "Unsupported";
    case IoErrorKind::UnexpectedEof:
      return "UnexpectedEof";
    case IoErrorKind::WriteZero:
      return "WriteZero";
    case IoErrorKind::Other:
      return "Other";
  }
  return "Other";
}

IoError IoError::from_os(int err) {
  IoErrorKind kind = IoErrorKind::Other;
  if (err == EINTR)
    kind = IoErrorKind::Interrupted;
  else if (err == EAGAIN || err == EWOULDBLOCK)
    kind = IoErrorKind::WouldBlock;
  else if (err == ENOSYS || err == EOPNOTSUPP)
    kind = IoErrorKind::Unsupported;
  return os_with_kind(kind, err);
}

IoError IoError::os_with_kind(IoErrorKind kind, int err) {
  IoError e;
  e.kind_ = kind;
  e.os_code_ = err;
  return e;
}

IoError IoError::with_message(IoErrorKind kind, std::string message) {
  IoError e;
  e.kind_ = kind;
  e.message_ = std::move(message);
  return e;
}

IoError IoError::wrapping(std::shared_ptr<const CustomError> inner) {
  IoError e;
  e.kind_ = IoErrorKind::Other;
  e.inner_ = std::move(inner);
  return e;
}

std::string IoError::to_string() const {
  if (os_code_) return pw::os_error_text(*os_code_);
  if (inner_) return inner_->to_string();
  return message_;
}

std::shared_ptr<const CustomError> io_error_object(IoError error) {
  struct Object final : CustomError {
    explicit Object(IoError e) : error(std::move(e)) {}
    std::string to_string() const override { return error.to_string(); }
    const IoError* as_io_error() const override { return &error; }
    IoError error;
  };
  return std::make_shared<const Object>(std::move(error));
}

// ---- StorageError

StorageError StorageError::corrupted(std::string text) {
  StorageError e(Kind::Corrupted);
  e.text_ = std::move(text);
  return e;
}

StorageError StorageError::value_too_large(uint64_t length) {
  StorageError e(Kind::ValueTooLarge);
  e.length_ = length;
  return e;
}

StorageError StorageError::io(IoError error) {
  StorageError e(Kind::Io);
  e.io_ = std::make_shared<const IoError>(std::move(error));
  return e;
}

StorageError StorageError::backend(std::shared_ptr<const CustomError> error) {
  StorageError e(Kind::Backend);
  e.backend_ = std::move(error);
  return e;
}

StorageError StorageError::lock_poisoned(std::source_location where) {
  StorageError e(Kind::LockPoisoned);
  e.text_ = pw::describe_location(where);
  return e;
}

StorageError StorageError::not_a_database(std::string text) {
  return io(IoError::with_message(IoErrorKind::InvalidData, std::move(text)));
}

StorageError StorageError::from_backend(const BackendError& error) {
  switch (error.kind()) {
    case BackendError::Kind::Io:
      return io(error.io_error());
    case BackendError::Kind::Backend:
      if (const IoError* inner = error.backend_error()->as_io_error()) return io(*inner);
      return backend(error.backend_error());
    case BackendError::Kind::Unsupported:
      return unsupported();
  }
  pw::internal_fault(msg::kUnreachable);
}

StorageError StorageError::from_lock_error(const BackendError& error) {
  const IoError* io_error = nullptr;
  switch (error.kind()) {
    case BackendError::Kind::Unsupported:
      return unsupported();
    case BackendError::Kind::Backend:
      io_error = error.backend_error()->as_io_error();
      if (io_error == nullptr) return backend(error.backend_error());
      break;
    case BackendError::Kind::Io:
      io_error = &error.io_error();
      break;
  }
  if (io_error->kind() == IoErrorKind::Unsupported) return unsupported();
  return io(*io_error);
}

const IoError& StorageError::io_error() const {
  PW_ASSERT(kind_ == Kind::Io);
  return *io_;
}

std::string StorageError::to_string() const {
  switch (kind_) {
    case Kind::Corrupted:
      return fmt::format(msg::kCorrupted, text_);
    case Kind::ValueTooLarge:
      return fmt::format(msg::kValueTooLarge, length_, msg::kMaxValueGiB);
    case Kind::Io:
      return fmt::format(msg::kIo, io_->to_string());
    case Kind::Backend:
      return fmt::format(msg::kBackend, backend_->to_string());
    case Kind::Unsupported:
      return msg::kUnsupported;
    case Kind::PreviousIo:
      return msg::kPreviousIo;
    case Kind::DatabaseClosed:
      return msg::kDatabaseClosed;
    case Kind::LockPoisoned:
      return fmt::format(msg::kLockPoisoned, text_);
  }
  return {};
}

std::string StorageError::debug_string() const {
  switch (kind_) {
    case Kind::Corrupted:
      return fmt::format("Corrupted({:?})", text_);
    case Kind::ValueTooLarge:
      return fmt::format("ValueTooLarge({})", length_);
    case Kind::Io:
      return fmt::format("Io({}: {})", velk::to_string(io_->kind()), io_->to_string());
    case Kind::Backend:
      return fmt::format("Backend({:?})", backend_->to_string());
    case Kind::Unsupported:
      return "Unsupported";
    case Kind::PreviousIo:
      return "PreviousIo";
    case Kind::DatabaseClosed:
      return "DatabaseClosed";
    case Kind::LockPoisoned:
      return fmt::format("LockPoisoned({})", text_);
  }
  return {};
}

// ---- BackendError

BackendError BackendError::io(IoError error) {
  BackendError e(Kind::Io);
  e.io_ = std::make_shared<const IoError>(std::move(error));
  return e;
}

BackendError BackendError::backend(std::shared_ptr<const CustomError> error) {
  BackendError e(Kind::Backend);
  e.backend_ = std::move(error);
  return e;
}

BackendError BackendError::from_lock_io(IoError error) {
  if (error.kind() == IoErrorKind::Unsupported) return unsupported();
  return io(std::move(error));
}

BackendError BackendError::invalid_input(std::string text) {
  return io(IoError::with_message(IoErrorKind::InvalidInput, std::move(text)));
}

const IoError& BackendError::io_error() const {
  PW_ASSERT(kind_ == Kind::Io);
  return *io_;
}

BackendError BackendError::normalize() const {
  if (kind_ == Kind::Backend) {
    if (const IoError* inner = backend_->as_io_error()) return io(*inner);
  }
  return *this;
}

IoError BackendError::into_io_error() const {
  switch (kind_) {
    case Kind::Io:
      return *io_;
    case Kind::Unsupported:
      return IoError::with_message(IoErrorKind::Unsupported, msg::kBackendUnsupportedIo);
    case Kind::Backend:
      if (const IoError* inner = backend_->as_io_error()) return *inner;
      return IoError::wrapping(backend_);
  }
  pw::internal_fault(msg::kUnreachable);
}

std::string BackendError::to_string() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format(msg::kIo, io_->to_string());
    case Kind::Backend:
      return fmt::format(msg::kBackend, backend_->to_string());
    case Kind::Unsupported:
      return msg::kUnsupported;
  }
  return {};
}

std::string BackendError::debug_string() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("Io({}: {})", velk::to_string(io_->kind()), io_->to_string());
    case Kind::Backend:
      return fmt::format("Backend({:?})", backend_->to_string());
    case Kind::Unsupported:
      return "Unsupported";
  }
  return {};
}

// ---- DatabaseError

DatabaseError DatabaseError::upgrade_required(uint8_t file_version) {
  DatabaseError e(Kind::UpgradeRequired);
  e.version_ = file_version;
  return e;
}

DatabaseError DatabaseError::storage(StorageError error) {
  DatabaseError e(Kind::Storage);
  e.storage_ = std::move(error);
  return e;
}

DatabaseError DatabaseError::from_backend(const BackendError& error) {
  return storage(StorageError::from_backend(error));
}

const StorageError& DatabaseError::storage_error() const {
  PW_ASSERT(kind_ == Kind::Storage);
  return *storage_;
}

StorageError DatabaseError::into_storage_error_or_corrupted() const {
  if (kind_ == Kind::Storage) return *storage_;
  return StorageError::corrupted(to_string());
}

std::string DatabaseError::to_string() const {
  switch (kind_) {
    case Kind::DatabaseAlreadyOpen:
      return msg::kDatabaseAlreadyOpen;
    case Kind::LockProtocolMismatch:
      return msg::kLockProtocolMismatch;
    case Kind::RepairAborted:
      return msg::kRepairAborted;
    case Kind::UpgradeRequired:
      return fmt::format(msg::kUpgradeRequired, kFileFormatVersion, version_);
    case Kind::TransactionInProgress:
      return msg::kTransactionInProgress;
    case Kind::Storage:
      return storage_->to_string();
  }
  return {};
}

std::string DatabaseError::debug_string() const {
  switch (kind_) {
    case Kind::DatabaseAlreadyOpen:
      return "DatabaseAlreadyOpen";
    case Kind::LockProtocolMismatch:
      return "LockProtocolMismatch";
    case Kind::RepairAborted:
      return "RepairAborted";
    case Kind::UpgradeRequired:
      return fmt::format("UpgradeRequired({})", version_);
    case Kind::TransactionInProgress:
      return "TransactionInProgress";
    case Kind::Storage:
      return fmt::format("Storage({})", storage_->debug_string());
  }
  return {};
}

// ---- TableError

TableError TableError::type_mismatch(std::string_view table, const TypeName& stored_key,
                                     const TypeName& stored_value, const TypeName&,
                                     const TypeName&) {
  TableError e(Kind::TableTypeMismatch);
  e.table_ = table;
  e.key_ = stored_key;
  e.value_ = stored_value;
  return e;
}

TableError TableError::table_is_multimap(std::string_view table) {
  TableError e(Kind::TableIsMultimap);
  e.table_ = table;
  return e;
}

TableError TableError::table_is_not_multimap(std::string_view table) {
  TableError e(Kind::TableIsNotMultimap);
  e.table_ = table;
  return e;
}

TableError TableError::type_definition_changed(const TypeName& name, size_t alignment,
                                               std::optional<size_t> width) {
  TableError e(Kind::TypeDefinitionChanged);
  e.key_ = name;
  e.alignment_ = alignment;
  e.width_ = width;
  return e;
}

TableError TableError::table_does_not_exist(std::string_view table) {
  TableError e(Kind::TableDoesNotExist);
  e.table_ = table;
  return e;
}

TableError TableError::table_exists(std::string_view table) {
  TableError e(Kind::TableExists);
  e.table_ = table;
  return e;
}

TableError TableError::table_already_open(std::string_view table,
                                          const std::source_location& opened_at) {
  TableError e(Kind::TableAlreadyOpen);
  e.table_ = table;
  e.location_ = pw::describe_location(opened_at);
  return e;
}

TableError TableError::storage(StorageError error) {
  TableError e(Kind::Storage);
  e.storage_ = std::move(error);
  return e;
}

const StorageError& TableError::storage_error() const {
  PW_ASSERT(kind_ == Kind::Storage);
  return *storage_;
}

StorageError TableError::into_storage_error_or_corrupted(std::string_view context) const {
  if (kind_ == Kind::Storage) return *storage_;
  return StorageError::corrupted(fmt::format("{}: {}", context, to_string()));
}

namespace {
std::string width_text(std::optional<size_t> width) {
  return width ? fmt::format("Some({})", *width) : std::string("None");
}
}  // namespace

std::string TableError::to_string() const {
  switch (kind_) {
    case Kind::TableTypeMismatch:
      return fmt::format(msg::kTableTypeMismatch, table_, key_->name(), value_->name());
    case Kind::TableIsMultimap:
      return fmt::format(msg::kTableIsMultimap, table_);
    case Kind::TableIsNotMultimap:
      return fmt::format(msg::kTableIsNotMultimap, table_);
    case Kind::TypeDefinitionChanged:
      return fmt::format(msg::kTypeDefinitionChanged, key_->name(), width_text(width_), alignment_);
    case Kind::TableDoesNotExist:
      return fmt::format(msg::kTableDoesNotExist, table_);
    case Kind::TableExists:
      return fmt::format(msg::kTableExists, table_);
    case Kind::TableAlreadyOpen:
      return fmt::format(msg::kTableAlreadyOpen, table_, location_);
    case Kind::Storage:
      return storage_->to_string();
  }
  return {};
}

std::string TableError::debug_string() const {
  switch (kind_) {
    case Kind::TableTypeMismatch:
      return fmt::format("TableTypeMismatch {{ table: {:?}, key: {}, value: {} }}", table_,
                         key_->debug_string(), value_->debug_string());
    case Kind::TableIsMultimap:
      return fmt::format("TableIsMultimap({:?})", table_);
    case Kind::TableIsNotMultimap:
      return fmt::format("TableIsNotMultimap({:?})", table_);
    case Kind::TypeDefinitionChanged:
      return fmt::format("TypeDefinitionChanged {{ name: {}, alignment: {}, width: {} }}",
                         key_->debug_string(), alignment_, width_text(width_));
    case Kind::TableDoesNotExist:
      return fmt::format("TableDoesNotExist({:?})", table_);
    case Kind::TableExists:
      return fmt::format("TableExists({:?})", table_);
    case Kind::TableAlreadyOpen:
      return fmt::format("TableAlreadyOpen({:?}, {})", table_, location_);
    case Kind::Storage:
      return fmt::format("Storage({})", storage_->debug_string());
  }
  return {};
}

// ---- TransactionError, CommitError, SavepointError, CompactionError,
// SetDurabilityError, CursorError

TransactionError TransactionError::storage(StorageError error) {
  TransactionError e(Kind::Storage);
  e.storage_ = std::move(error);
  return e;
}

TransactionError TransactionError::read_transaction_still_in_use(
    std::shared_ptr<ReadTransaction> txn) {
  TransactionError e(Kind::ReadTransactionStillInUse);
  e.transaction_ = std::move(txn);
  return e;
}

StorageError TransactionError::into_storage_error() const {
  PW_ASSERT(kind_ == Kind::Storage);
  return *storage_;
}

std::string TransactionError::to_string() const {
  switch (kind_) {
    case Kind::Storage:
      return storage_->to_string();
    case Kind::ReadTransactionStillInUse:
      return msg::kReadTransactionStillInUse;
    case Kind::WouldBlock:
      return msg::kWouldBlock;
  }
  return {};
}

std::string TransactionError::debug_string() const {
  switch (kind_) {
    case Kind::Storage:
      return fmt::format("Storage({})", storage_->debug_string());
    case Kind::ReadTransactionStillInUse:
      return "ReadTransactionStillInUse";
    case Kind::WouldBlock:
      return "WouldBlock";
  }
  return {};
}

detail::CaseText CommitError::case_text(Kind kind) {
  if (kind == Kind::TransactionPoisoned) return {"TransactionPoisoned", msg::kTransactionPoisoned};
  pw::internal_fault(msg::kUnreachable);
}

detail::CaseText SavepointError::case_text(Kind kind) {
  switch (kind) {
    case Kind::SavepointUnusable:
      return {"SavepointUnusable", msg::kSavepointUnusable};
    case Kind::ImmediateDurabilityRequired:
      return {"ImmediateDurabilityRequired", msg::kImmediateDurabilityRequired};
    case Kind::SharedEphemeralSavepoint:
      return {"SharedEphemeralSavepoint", msg::kSharedEphemeralSavepoint};
    case Kind::Storage:
      break;
  }
  pw::internal_fault(msg::kUnreachable);
}

detail::CaseText CompactionError::case_text(Kind kind) {
  switch (kind) {
    case Kind::PersistentSavepointPresent:
      return {"PersistentSavepointPresent", msg::kPersistentSavepointPresent};
    case Kind::EphemeralSavepointPresent:
      return {"EphemeralSavepointPresent", msg::kEphemeralSavepointPresent};
    case Kind::TransactionActive:
      return {"TransactionActive", msg::kTransactionInProgress};
    case Kind::Storage:
      break;
  }
  pw::internal_fault(msg::kUnreachable);
}

detail::CaseText SetDurabilityError::case_text(Kind kind) {
  if (kind == Kind::SavepointModified) return {"SavepointModified", msg::kSavepointModified};
  return {"SharedNonDurableCommit", msg::kSharedNonDurableCommit};
}

detail::CaseText CursorError::case_text(Kind kind) {
  if (kind == Kind::KeyOutOfPlace) return {"KeyOutOfPlace", msg::kKeyOutOfPlace};
  pw::internal_fault(msg::kUnreachable);
}

// ---- Error

namespace {

Error::Kind kind_of(const StorageError& e) {
  switch (e.kind()) {
    case StorageError::Kind::Corrupted:
      return Error::Kind::Corrupted;
    case StorageError::Kind::ValueTooLarge:
      return Error::Kind::ValueTooLarge;
    case StorageError::Kind::Io:
      return Error::Kind::Io;
    case StorageError::Kind::Backend:
      return Error::Kind::Backend;
    case StorageError::Kind::Unsupported:
      return Error::Kind::Unsupported;
    case StorageError::Kind::PreviousIo:
      return Error::Kind::PreviousIo;
    case StorageError::Kind::DatabaseClosed:
      return Error::Kind::DatabaseClosed;
    case StorageError::Kind::LockPoisoned:
      return Error::Kind::LockPoisoned;
  }
  pw::internal_fault(msg::kUnreachable);
}

}  // namespace

Error::Error(StorageError e) : kind_(kind_of(e)), source_(std::move(e)) {}

Error::Error(BackendError e) : Error(StorageError::from_backend(e)) {}

Error::Error(DatabaseError e) : kind_(Kind::Corrupted), source_(e) {
  switch (e.kind()) {
    case DatabaseError::Kind::DatabaseAlreadyOpen:
      kind_ = Kind::DatabaseAlreadyOpen;
      break;
    case DatabaseError::Kind::LockProtocolMismatch:
      kind_ = Kind::LockProtocolMismatch;
      break;
    case DatabaseError::Kind::RepairAborted:
      kind_ = Kind::RepairAborted;
      break;
    case DatabaseError::Kind::UpgradeRequired:
      kind_ = Kind::UpgradeRequired;
      break;
    case DatabaseError::Kind::TransactionInProgress:
      kind_ = Kind::TransactionInProgress;
      break;
    case DatabaseError::Kind::Storage:
      *this = Error(e.storage_error());
      break;
  }
}

Error::Error(TableError e) : kind_(Kind::Corrupted), source_(e) {
  switch (e.kind()) {
    case TableError::Kind::TableTypeMismatch:
      kind_ = Kind::TableTypeMismatch;
      break;
    case TableError::Kind::TableIsMultimap:
      kind_ = Kind::TableIsMultimap;
      break;
    case TableError::Kind::TableIsNotMultimap:
      kind_ = Kind::TableIsNotMultimap;
      break;
    case TableError::Kind::TypeDefinitionChanged:
      kind_ = Kind::TypeDefinitionChanged;
      break;
    case TableError::Kind::TableDoesNotExist:
      kind_ = Kind::TableDoesNotExist;
      break;
    case TableError::Kind::TableExists:
      kind_ = Kind::TableExists;
      break;
    case TableError::Kind::TableAlreadyOpen:
      kind_ = Kind::TableAlreadyOpen;
      break;
    case TableError::Kind::Storage:
      *this = Error(e.storage_error());
      break;
  }
}

Error::Error(TransactionError e) : kind_(Kind::WouldBlock), source_(e) {
  switch (e.kind()) {
    case TransactionError::Kind::Storage:
      *this = Error(e.into_storage_error());
      break;
    case TransactionError::Kind::ReadTransactionStillInUse:
      kind_ = Kind::ReadTransactionStillInUse;
      break;
    case TransactionError::Kind::WouldBlock:
      kind_ = Kind::WouldBlock;
      break;
  }
}

Error::Error(CommitError e) : kind_(Kind::TransactionPoisoned), source_(e) {
  if (e.kind() == CommitError::Kind::Storage) *this = Error(e.storage_error());
}

Error::Error(SavepointError e) : kind_(Kind::SavepointUnusable), source_(e) {
  switch (e.kind()) {
    case SavepointError::Kind::SavepointUnusable:
      kind_ = Kind::SavepointUnusable;
      break;
    case SavepointError::Kind::ImmediateDurabilityRequired:
      kind_ = Kind::ImmediateDurabilityRequired;
      break;
    case SavepointError::Kind::SharedEphemeralSavepoint:
      kind_ = Kind::SharedEphemeralSavepoint;
      break;
    case SavepointError::Kind::Storage:
      *this = Error(e.storage_error());
      break;
  }
}

Error::Error(CompactionError e) : kind_(Kind::TransactionInProgress), source_(e) {
  switch (e.kind()) {
    case CompactionError::Kind::PersistentSavepointPresent:
      kind_ = Kind::PersistentSavepointPresent;
      break;
    case CompactionError::Kind::EphemeralSavepointPresent:
      kind_ = Kind::EphemeralSavepointPresent;
      break;
    case CompactionError::Kind::TransactionActive:
      kind_ = Kind::TransactionInProgress;
      break;
    case CompactionError::Kind::Storage:
      *this = Error(e.storage_error());
      break;
  }
}

Error::Error(SetDurabilityError e)
    : kind_(e.kind() == SetDurabilityError::Kind::SavepointModified ? Kind::SavepointModified
                                                                    : Kind::SharedNonDurableCommit),
      source_(e) {}

Error::Error(CursorError e) : kind_(Kind::KeyOutOfPlace), source_(e) {
  if (e.kind() == CursorError::Kind::Storage) *this = Error(e.storage_error());
}

std::string Error::to_string() const {
  return std::visit([](const auto& e) { return e.to_string(); }, source_);
}

std::string_view to_string(Error::Kind kind) {
  static constexpr std::string_view names[] = {
      "DatabaseAlreadyOpen",
      "LockProtocolMismatch",
      "SavepointUnusable",
      "ImmediateDurabilityRequired",
      "RepairAborted",
      "SavepointModified",
      "SharedNonDurableCommit",
      "SharedEphemeralSavepoint",
      "PersistentSavepointPresent",
      "EphemeralSavepointPresent",
      "TransactionInProgress",
      "TransactionPoisoned",
      "Corrupted",
      "UpgradeRequired",
      "ValueTooLarge",
      "KeyOutOfPlace",
      "TableTypeMismatch",
      "TableIsMultimap",
      "TableIsNotMultimap",
      "TypeDefinitionChanged",
      "TableDoesNotExist",
      "TableExists",
      "TableAlreadyOpen",
      "Io",
      "Backend",
      "Unsupported",
      "DatabaseClosed",
      "PreviousIo",
      "LockPoisoned",
      "ReadTransactionStillInUse",
      "WouldBlock",
  };
  return names[static_cast<size_t>(kind)];
}

}  // namespace velk
