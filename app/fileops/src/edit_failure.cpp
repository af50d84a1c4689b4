#include "fileops/edit_failure.h"

#include <errno.h>
#include <string.h>

namespace pw::fileops {
namespace {

// Linux's highest errno value (EHWPOISON).
constexpr int kLastErrno = 133;

// Stand-in descriptions of the file error codes the edits raise, until the
// shared table of file errors is at hand.
QString file_error_text(int code) {
  switch (code) {
    case kFileNoSuchFile:
      return QStringLiteral("文件不存在。");
    case kFileWriteNoPermission:
      return QStringLiteral("你没有在此位置存储文件的权限。");
    case kFileWriteInvalidFileName:
      return QStringLiteral("文件名无效。");
    default:
      return QStringLiteral("文件操作失败（代码 %1）。").arg(code);
  }
}

}  // namespace

EditFailure EditFailure::posix(int err) {
  return {FailureKind::Posix, err > 0 && err <= kLastErrno ? err : EIO, {}};
}

QString EditFailure::description() const {
  switch (kind) {
    case FailureKind::Refused:
      return message;
    case FailureKind::Skipped:
      return {};
    case FailureKind::Cancelled:
      return QStringLiteral("任务已取消");
    case FailureKind::Posix: {
      char buf[256] = {};
      const char* text = strerror_r(code, buf, sizeof buf);
      return QString::fromLocal8Bit(text);
    }
    case FailureKind::File:
      return file_error_text(code);
  }
  return message;
}

}  // namespace pw::fileops
