/*
 * Builds I/O errors and renders them as text. An error comes either from an errno value, which is
 * sorted into a portable kind and kept as os_code, or from a kind and message chosen by the
 * library, with os_code 0. That zero is what both text methods test to tell the two apart.
 */
#include "tessivo/common/io_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/json_text.h"
#include "base/os_error.h"

namespace tessivo {

const char* io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound:
      return "NotFound";
    case IoErrorKind::PermissionDenied:
      return "PermissionDenied";
    case IoErrorKind::AlreadyExists:
      return "AlreadyExists";
    case IoErrorKind::WouldBlock:
      return "WouldBlock";
    case IoErrorKind::InvalidInput:
      return "InvalidInput";
    case IoErrorKind::InvalidData:
      return "InvalidData";
    case IoErrorKind::TimedOut:
      return "TimedOut";
    case IoErrorKind::WriteZero:
      return "WriteZero";
    case IoErrorKind::Interrupted:
      return "Interrupted";
    case IoErrorKind::Unsupported:
      return "Unsupported";
    case IoErrorKind::UnexpectedEof:
      return "UnexpectedEof";
    case IoErrorKind::OutOfMemory:
      return "OutOfMemory";
    case IoErrorKind::NotADirectory:
      return "NotADirectory";
    case IoErrorKind::IsADirectory:
      return "IsADirectory";
    case IoErrorKind::Other:
      return "Other";
  }
  // Fallback for a value outside the enumerators, as the switch above has no default.
  return "Other";
}

namespace {

// Several errno values can share one kind, so the mapping cannot be reversed; the exact number
// survives in os_code.
IoErrorKind kind_of_errno(int err) {
  switch (err) {
    case ENOENT:
      return IoErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return IoErrorKind::PermissionDenied;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so a label of its own would be a
    // duplicate case.
    case EAGAIN:
      return IoErrorKind::WouldBlock;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case ETIMEDOUT:
      return IoErrorKind::TimedOut;
    case EINTR:
      return IoErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP:
      return IoErrorKind::Unsupported;
    case ENOMEM:
      return IoErrorKind::OutOfMemory;
    case ENOTDIR:
      return IoErrorKind::NotADirectory;
    case EISDIR:
      return IoErrorKind::IsADirectory;
    default:
      return IoErrorKind::Other;
  }
}

}  // namespace

IoError IoError::from_errno(int err) {
  // os_error_text ends with " (os error N)"; keep only the description.
  std::string text = pw::os_error_text(err);
  // to_string adds this suffix back from os_code. Leaving it in the message would print it twice:
  // for code 2 the stored text ends before ` (os error 2)`. A text without the suffix is kept
  // whole.
  std::string suffix = fmt::format(" (os error {})", err);
  if (text.size() >= suffix.size() && text.ends_with(suffix))
    text.resize(text.size() - suffix.size());
  return IoError{kind_of_errno(err), err, std::move(text)};
}

IoError IoError::custom(IoErrorKind kind, std::string message) {
  return IoError{kind, 0, std::move(message)};
}

std::string IoError::to_string() const {
  if (os_code != 0) return fmt::format("{} (os error {})", message, os_code);
  return message;
}

// Shows the origin as `Os` with its code, or `Custom` without one. The message is quoted in both.
std::string IoError::debug_string() const {
  if (os_code != 0)
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", os_code,
                       io_error_kind_name(kind), pw::json::debug_quote(message));
  return fmt::format("Custom {{ kind: {}, error: {} }}", io_error_kind_name(kind),
                     pw::json::debug_quote(message));
}

}  // namespace tessivo

namespace tessivo {

// Input that ended too early becomes UnexpectedEof, so callers can tell truncated JSON from
// malformed JSON, which becomes InvalidData.
IoError io_error_from_json(const pw::json::Error& e) {
  return IoError::custom(
      e.category == pw::json::Category::Eof ? IoErrorKind::UnexpectedEof : IoErrorKind::InvalidData,
      e.to_string());
}

}  // namespace tessivo
