#include "platform/error.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace pw::platform {

namespace {

struct Description {
  FileError code;
  const char* text;
};

// The fixed descriptions of the Foundation codes, in code order.
constexpr Description kDescriptions[] = {
    {FileError::fileNoSuchFile, "文件不存在。"},
    {FileError::fileReadUnknown, "无法读取文件。"},
    {FileError::fileReadNoPermission, "没有读取此文件的权限。"},
    {FileError::fileReadCorruptFile, "文件已损坏或格式不正确，无法读取。"},
    {FileError::fileReadNoSuchFile, "文件不存在或已不是原来的项目。"},
    {FileError::fileReadUnsupportedScheme, "不支持此类位置。"},
    {FileError::fileReadTooLarge, "文件太大，无法读取。"},
    {FileError::fileWriteNoPermission, "没有写入此位置的权限。"},
    {FileError::fileWriteInvalidFileName, "文件名无效。"},
    {FileError::fileWriteFileExists, "已存在同名的项目。"},
    {FileError::fileWriteOutOfSpace, "磁盘空间不足，无法写入。"},
    {FileError::fileWriteVolumeReadOnly, "此卷为只读，无法写入。"},
};

constexpr const char* kCancelledText = "任务已取消";

}  // namespace

const char* foundationDescription(FileError code) {
  for (const auto& d : kDescriptions) {
    if (d.code == code) return d.text;
  }
  return "";  // unreachable: every enumerator has a row
}

Error foundationError(FileError code) {
  return Error{kFoundationDomain, static_cast<int64_t>(code), foundationDescription(code)};
}

std::expected<FileError, Error> fileErrorOf(int64_t code) {
  for (const auto& d : kDescriptions) {
    if (static_cast<int64_t>(d.code) == code) return d.code;
  }
  return std::unexpected(posixError(EINVAL));
}

Error coreError(std::string message) { return Error{kCoreDomain, 1, std::move(message)}; }

Error posixError(int err) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be in buffer.
  const char* text = strerror_r(err, buffer, sizeof buffer);
  return Error{kPosixDomain, err, text};
}

Error fileError(int err, FileAccess access) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return foundationError(FileError::fileNoSuchFile);
    case EACCES:
    case EPERM:
      return foundationError(access == FileAccess::read ? FileError::fileReadNoPermission
                                                        : FileError::fileWriteNoPermission);
    case EEXIST:
      return foundationError(FileError::fileWriteFileExists);
    case ENOSPC:
    case EDQUOT:
      return foundationError(FileError::fileWriteOutOfSpace);
    case EROFS:
      return foundationError(FileError::fileWriteVolumeReadOnly);
    case EFBIG:
      return foundationError(FileError::fileReadTooLarge);
    default:
      return posixError(err);
  }
}

Error cancelledError() { return Error{kTaskDomain, 1, kCancelledText}; }

bool isCancellation(const Error& error) { return error.domain == kTaskDomain && error.code == 1; }

}  // namespace pw::platform
