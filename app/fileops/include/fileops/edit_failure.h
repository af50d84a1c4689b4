// Why a file edit did not happen: a refusal with its fixed message, a skip
// (nothing to do, not a fault), a stop of the batch, a system error with its
// errno, or a file error of the fixed table of file error codes.
#pragma once

#include <expected>

#include <QString>

namespace pw::fileops {

enum class FailureKind {
  Refused,    // an edit's own refusal; `message` says why
  Skipped,    // left undone without a fault
  Cancelled,  // the batch was stopped
  Posix,      // `code` is the errno value
  File,       // `code` is one of the file error codes below
};

// File error codes, numbered as the file errors of the platform's file manager.
inline constexpr int kFileNoSuchFile = 4;
inline constexpr int kFileWriteNoPermission = 513;
inline constexpr int kFileWriteInvalidFileName = 642;

struct EditFailure {
  FailureKind kind = FailureKind::Refused;
  int code = 0;
  QString message;

  static EditFailure refused(QString message) { return {FailureKind::Refused, 0, message}; }
  static EditFailure skipped() { return {FailureKind::Skipped, 0, {}}; }
  static EditFailure cancelled() { return {FailureKind::Cancelled, 0, {}}; }
  // An errno value that is no known code becomes EIO.
  static EditFailure posix(int err);
  static EditFailure file(int code) { return {FailureKind::File, code, {}}; }

  // The text shown to the user.
  QString description() const;
  friend bool operator==(const EditFailure&, const EditFailure&) = default;
};

template <typename T>
using EditResult = std::expected<T, EditFailure>;

inline std::unexpected<EditFailure> fail(EditFailure f) { return std::unexpected(std::move(f)); }

}  // namespace pw::fileops
