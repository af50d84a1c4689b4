/*
 * Builds the errors that edits report; skipped items get a domain of their own so that callers can
 * tell them from failures.
 */
#include "fileops/edit_error.h"

#include <errno.h>

namespace pw::fileops {
namespace {

// Linux's highest errno value (EHWPOISON).
constexpr int kLastErrno = 133;

}  // namespace

Error editError(const QString& message) { return Error{kEditDomain, 1, message.toStdString()}; }

Error skippedError() { return Error{kSkippedDomain, 1, {}}; }

bool isSkipped(const Error& error) { return error.domain == kSkippedDomain; }

Error invalidNameError() {
  return platform::foundationError(platform::FileError::fileWriteInvalidFileName);
}

// Codes outside 1 to 133 become EIO: both 0 and 200 report an input/output error.
Error systemError(int err) {
  return platform::posixError(err > 0 && err <= kLastErrno ? err : EIO);
}

}  // namespace pw::fileops
