// `TessivoError`, the one error of the engine, with its display texts, debug
// form and cause; `DataCorruption`, the payload of corruption reports;
// `DeserializeError`, the error of reading a stored document; and
// `FutureResult`, the handle through which a task on another thread hands
// back its result. Every message text of the engine errors lives here.
#pragma once

#include <cstdint>
#include <expected>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "tessivo/common/io_error.h"
#include "tessivo/directory/directory_error.h"

namespace tessivo {

// Damage found in a file or text: the file (when known) and what was wrong.
struct DataCorruption {
  std::optional<std::string> filepath;
  std::string comment;

  static DataCorruption comment_only(std::string comment) {
    return {std::nullopt, std::move(comment)};
  }
  static DataCorruption in_file(std::string filepath, std::string comment) {
    return {std::move(filepath), std::move(comment)};
  }
  // "Data corruption (in file `\"meta.json\"`): <comment>.".
  std::string debug_string() const;
};

// The error of the aggregation framework, carried as is.
struct AggregationError {
  enum class Kind : uint8_t {
    InternalError,
    InvalidRequest,
    DateHistogramParseError,
    MemoryExceeded,
    BucketLimitExceeded,
  };
  Kind kind = Kind::InternalError;
  std::string text;    // the message, or the parse error's debug form
  uint64_t limit = 0;  // MemoryExceeded: bytes; BucketLimitExceeded: buckets
  uint64_t current = 0;

  std::string to_string() const;
  std::string debug_string() const;
};

// The value kinds of stored documents, named in this order.
enum class ValueType : uint8_t {
  Null,
  String,
  U64,
  I64,
  F64,
  DateTime,
  Facet,
  Bytes,
  IpAddr,
  Bool,
  PreTokStr,
  Array,
  Object,
  JSONObject,
};
const char* value_type_name(ValueType t);

struct DeserializeError {
  enum class Kind : uint8_t {
    UnsupportedType,
    TypeMismatch,
    CorruptedValue,
    Custom,
    UnsupportedVersion
  };
  Kind kind = Kind::Custom;
  ValueType expected = ValueType::Null;  // UnsupportedType: the type; TypeMismatch: expected
  ValueType actual = ValueType::Null;
  SharedIoError io_error;  // CorruptedValue
  std::string message;     // Custom
  uint32_t version = 0;    // UnsupportedVersion: found, highest supported
  uint32_t max_version = 0;

  static DeserializeError custom(std::string message) {
    DeserializeError e;
    e.message = std::move(message);
    return e;
  }
  std::string to_string() const;
  std::string debug_string() const;
};

class TessivoError {
 public:
  enum class Kind : uint8_t {
    AggregationError,
    OpenDirectoryError,
    OpenReadError,
    OpenWriteError,
    IndexAlreadyExists,
    LockFailure,
    IoError,
    DataCorruption,
    Poisoned,
    FieldNotFound,
    InvalidArgument,
    ErrorInThread,
    IndexBuilderMissingArgument,
    SchemaError,
    SystemError,
    IncompatibleIndex,
    InternalError,
    DeserializeError,
  };

  // Conversions: the variant of the same name, payload unchanged.
  TessivoError(tessivo::AggregationError e)
      : kind_(Kind::AggregationError), payload_(std::move(e)) {}
  TessivoError(tessivo::OpenDirectoryError e)
      : kind_(Kind::OpenDirectoryError), payload_(std::move(e)) {}
  TessivoError(tessivo::OpenReadError e) : kind_(Kind::OpenReadError), payload_(std::move(e)) {}
  TessivoError(tessivo::OpenWriteError e) : kind_(Kind::OpenWriteError), payload_(std::move(e)) {}
  TessivoError(tessivo::DeserializeError e)
      : kind_(Kind::DeserializeError), payload_(std::move(e)) {}
  TessivoError(tessivo::DataCorruption e) : kind_(Kind::DataCorruption), payload_(std::move(e)) {}
  // An I/O error becomes IoError, held in a shared cell.
  TessivoError(IoError e) : kind_(Kind::IoError), payload_(share(std::move(e))) {}
  TessivoError(SharedIoError e) : kind_(Kind::IoError), payload_(std::move(e)) {}
  TessivoError(Incompatibility e) : kind_(Kind::IncompatibleIndex), payload_(std::move(e)) {}

  static TessivoError index_already_exists() { return TessivoError(Kind::IndexAlreadyExists, {}); }
  static TessivoError poisoned() { return TessivoError(Kind::Poisoned, {}); }
  static TessivoError lock_failure(LockError e, std::optional<std::string> message) {
    return TessivoError(Kind::LockFailure, LockFailurePayload{std::move(e), std::move(message)});
  }
  static TessivoError field_not_found(std::string name) {
    return text(Kind::FieldNotFound, std::move(name));
  }
  static TessivoError invalid_argument(std::string t) {
    return text(Kind::InvalidArgument, std::move(t));
  }
  static TessivoError error_in_thread(std::string t) {
    return text(Kind::ErrorInThread, std::move(t));
  }
  static TessivoError index_builder_missing_argument(std::string name) {
    return text(Kind::IndexBuilderMissingArgument, std::move(name));
  }
  static TessivoError schema_error(std::string t) { return text(Kind::SchemaError, std::move(t)); }
  static TessivoError system_error(std::string t) { return text(Kind::SystemError, std::move(t)); }
  static TessivoError internal_error(std::string t) {
    return text(Kind::InternalError, std::move(t));
  }
  // A JSON reader error, through its I/O error form.
  static TessivoError from_json(const pw::json::Error& e) {
    return TessivoError(io_error_from_json(e));
  }

  Kind kind() const { return kind_; }
  // The display text.
  std::string to_string() const;
  // The variant name with its payloads' debug forms in parentheses.
  std::string debug_string() const;
  // The display text of the wrapped directory error or of the aggregation
  // error's cause; nothing for the other variants.
  std::optional<std::string> source() const;

  // Payload accessors; each requires the matching kind.
  const tessivo::OpenReadError& open_read_error() const {
    return std::get<tessivo::OpenReadError>(payload_);
  }
  const tessivo::OpenWriteError& open_write_error() const {
    return std::get<tessivo::OpenWriteError>(payload_);
  }
  const tessivo::OpenDirectoryError& open_directory_error() const {
    return std::get<tessivo::OpenDirectoryError>(payload_);
  }
  const tessivo::DataCorruption& data_corruption() const {
    return std::get<tessivo::DataCorruption>(payload_);
  }
  const SharedIoError& io_error() const { return std::get<SharedIoError>(payload_); }
  const LockError& lock_error() const { return std::get<LockFailurePayload>(payload_).error; }
  const Incompatibility& incompatibility() const { return std::get<Incompatibility>(payload_); }
  const std::string& text() const { return std::get<std::string>(payload_); }

 private:
  struct LockFailurePayload {
    LockError error;
    std::optional<std::string> message;
  };
  using Payload =
      std::variant<std::monostate, tessivo::AggregationError, tessivo::OpenDirectoryError,
                   tessivo::OpenReadError, tessivo::OpenWriteError, LockFailurePayload,
                   SharedIoError, tessivo::DataCorruption, std::string, Incompatibility,
                   tessivo::DeserializeError>;
  TessivoError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  static TessivoError text(Kind kind, std::string t) { return TessivoError(kind, std::move(t)); }

  Kind kind_;
  Payload payload_;
};

template <typename T>
using Result = std::expected<T, TessivoError>;

// The result of a task that runs on another thread. Either it failed before
// it started, or it waits on a one-shot channel; a producer that goes away
// without sending makes `wait` return SystemError with the fixed message.
template <typename T>
class FutureResult {
 public:
  using Sender = std::promise<Result<T>>;

  static FutureResult failed(TessivoError e) { return FutureResult(std::move(e)); }
  // A pending result and the sending end that the task fulfils once.
  static std::pair<FutureResult, Sender> create(std::string failure_message) {
    Sender sender;
    FutureResult future(sender.get_future(), std::move(failure_message));
    return {std::move(future), std::move(sender)};
  }

  FutureResult(FutureResult&&) noexcept = default;
  FutureResult& operator=(FutureResult&&) noexcept = default;

  // Blocks until the result is known; consumes the handle.
  Result<T> wait() && {
    if (error_) return std::unexpected(std::move(*error_));
    try {
      return receiver_.get();
    } catch (const std::future_error&) {
      return std::unexpected(TessivoError::system_error(failure_message_));
    }
  }

 private:
  explicit FutureResult(TessivoError e) : error_(std::move(e)) {}
  FutureResult(std::future<Result<T>> receiver, std::string message)
      : receiver_(std::move(receiver)), failure_message_(std::move(message)) {}

  std::optional<TessivoError> error_;
  std::future<Result<T>> receiver_;
  std::string failure_message_;
};

}  // namespace tessivo
