// The errors of the file edits, as values of the shared error type:
//   "EditError"  an edit's refusal, code 1, with its fixed message;
//   "Skipped"    an edit left undone without a fault (the queue counts it apart);
// beside them the shared ones pass through: "POSIX" errors with their errno,
// "Foundation" file errors, and the cancellation of a stopped batch.
#pragma once

#include <expected>
#include <string>

#include <QString>

#include "platform/error.h"

namespace pw::fileops {

using platform::Error;
template <typename T>
using EditResult = std::expected<T, Error>;

inline constexpr const char* kEditDomain = "EditError";
inline constexpr const char* kSkippedDomain = "Skipped";

Error editError(const QString& message);
Error skippedError();
bool isSkipped(const Error& error);
// The file error of an invalid name.
Error invalidNameError();
// A POSIX error; an errno value that is no known code becomes EIO.
Error systemError(int err);

inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// The error's description as a QString.
inline QString describe(const Error& e) { return QString::fromStdString(e.description); }

}  // namespace pw::fileops
