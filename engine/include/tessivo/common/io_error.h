// The I/O error of the engine's readers and writers: a kind, the operating
// system's error code when there is one, and a message. Its display text is
// the message ("No such file or directory (os error 2)" for system errors);
// its diagnostic form shows kind, code and message, as the directory and
// engine errors embed it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace tessivo {

enum class IoErrorKind : uint8_t {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  NotADirectory,
  IsADirectory,
  Other,
};

// The kind's name as diagnostics print it ("NotFound").
const char* io_error_kind_name(IoErrorKind kind);

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  int os_code = 0;      // errno, or 0 for errors raised by our own code
  std::string message;  // the system's description, or our own text

  // An error of the operating system: kind and description from errno.
  static IoError from_errno(int err);
  // An error raised by the engine with its own text.
  static IoError custom(IoErrorKind kind, std::string message);

  // The message; system errors add " (os error N)".
  std::string to_string() const;
  // Os { code: 2, kind: NotFound, message: "No such file or directory" } or
  // Custom { kind: InvalidData, error: "text" }.
  std::string debug_string() const;
  friend bool operator==(const IoError&, const IoError&) = default;
};

template <typename T>
using IoResult = std::expected<T, IoError>;

// Shorthand for returning a custom I/O error.
inline std::unexpected<IoError> io_fail(IoErrorKind kind, std::string message) {
  return std::unexpected(IoError::custom(kind, std::move(message)));
}
inline std::unexpected<IoError> io_fail_errno(int err) {
  return std::unexpected(IoError::from_errno(err));
}

// The I/O error held by error values that must stay cheap to copy.
using SharedIoError = std::shared_ptr<const IoError>;
inline SharedIoError share(IoError e) { return std::make_shared<const IoError>(std::move(e)); }

}  // namespace tessivo

namespace pw::json {
struct Error;
}

namespace tessivo {

// A JSON reader error as an I/O error: truncated text is UnexpectedEof,
// anything else InvalidData; the message is the reader's text with position.
IoError io_error_from_json(const pw::json::Error& e);

}  // namespace tessivo
