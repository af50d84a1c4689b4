#include "platform/error.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace pw::platform {

namespace {

enum class Table { foundation, posix };

struct Description {
  Table table;
  int code;
  const char* text;
};

constexpr Description foundation(FileError code, const char* text) {
  return {Table::foundation, static_cast<int>(code), text};
}
constexpr Description posix(int err, const char* text) { return {Table::posix, err, text}; }

// The descriptions the window shows for file and system failures: first the
// Foundation codes, in code order, then the errno values the application can
// meet (files, folders, volumes, network shares, child processes), grouped by
// what they are about.
constexpr Description kDescriptions[] = {
    foundation(FileError::fileNoSuchFile, "文件不存在。"),
    foundation(FileError::fileReadUnknown, "无法读取文件。"),
    foundation(FileError::fileReadNoPermission, "没有读取此文件的权限。"),
    foundation(FileError::fileReadCorruptFile, "文件已损坏或格式不正确，无法读取。"),
    foundation(FileError::fileReadNoSuchFile, "文件不存在或已不是原来的项目。"),
    foundation(FileError::fileReadUnsupportedScheme, "不支持此类位置。"),
    foundation(FileError::fileReadTooLarge, "文件太大，无法读取。"),
    foundation(FileError::fileWriteNoPermission, "没有写入此位置的权限。"),
    foundation(FileError::fileWriteInvalidFileName, "文件名无效。"),
    foundation(FileError::fileWriteFileExists, "已存在同名的项目。"),
    foundation(FileError::fileWriteOutOfSpace, "磁盘空间不足，无法写入。"),
    foundation(FileError::fileWriteVolumeReadOnly, "此卷为只读，无法写入。"),

    // Files and folders.
    posix(ENOENT, "文件或文件夹不存在。"),
    posix(ENOTDIR, "路径中有一项不是文件夹。"),
    posix(EISDIR, "这是一个文件夹，不能当作文件使用。"),
    posix(EACCES, "没有访问此项目的权限。"),
    posix(EPERM, "不允许执行此操作。"),
    posix(EEXIST, "已存在同名的项目。"),
    posix(ENOTEMPTY, "文件夹不是空的。"),
    posix(ENAMETOOLONG, "文件名或路径太长。"),
    posix(ELOOP, "符号链接的层级太多，或链接指向自身。"),
    posix(EMLINK, "链接太多。"),
    posix(ETXTBSY, "文件正在被程序使用。"),
    posix(EBADF, "文件已关闭，无法继续读写。"),
    posix(ESPIPE, "此类文件不支持定位读写。"),
    posix(ENODATA, "没有所需的数据。"),
    posix(EILSEQ, "名称或内容含有无效的字符。"),
    posix(EOVERFLOW, "数值超出范围，无法处理此文件。"),
    posix(ERANGE, "数值超出允许的范围。"),
    posix(EFAULT, "读写时地址无效。"),
    // Space and volumes.
    posix(ENOSPC, "磁盘空间不足，无法写入。"),
    posix(EDQUOT, "已超出磁盘配额，无法写入。"),
    posix(EFBIG, "文件太大，超出此卷的限制。"),
    posix(EROFS, "此卷为只读，无法写入。"),
    posix(EXDEV, "不能在不同的卷之间直接移动。"),
    posix(EBUSY, "设备或资源正忙。"),
    posix(EIO, "读写磁盘时出错。"),
    posix(ENXIO, "设备不存在或未连接。"),
    posix(ENODEV, "找不到设备。"),
    posix(ENOTBLK, "这不是块设备。"),
    posix(ENOMEDIUM, "设备中没有介质。"),
    posix(EMEDIUMTYPE, "介质类型不正确。"),
    posix(EUCLEAN, "文件系统需要修复。"),
    posix(ESTALE, "网络文件已失效，请重新连接共享。"),
    posix(EREMOTEIO, "远程设备读写出错。"),
    posix(ENOLCK, "无法锁定文件。"),
    posix(EDEADLK, "文件锁会造成死锁。"),
    // Network.
    posix(ETIMEDOUT, "连接超时。"),
    posix(ECONNREFUSED, "连接被拒绝。"),
    posix(ECONNRESET, "连接被对方重置。"),
    posix(ECONNABORTED, "连接已中断。"),
    posix(ENOTCONN, "未连接。"),
    posix(EPIPE, "连接已断开。"),
    posix(EHOSTUNREACH, "无法访问主机。"),
    posix(EHOSTDOWN, "主机已关闭。"),
    posix(ENETUNREACH, "网络不可达。"),
    posix(ENETDOWN, "网络已断开。"),
    posix(ENETRESET, "网络连接已重置。"),
    posix(EADDRINUSE, "地址已被占用。"),
    posix(EADDRNOTAVAIL, "地址不可用。"),
    posix(EPROTO, "通信协议出错。"),
    posix(ENOBUFS, "网络缓冲区不足。"),
    posix(EINPROGRESS, "操作正在进行。"),
    posix(EALREADY, "操作已在进行。"),
    // Processes, memory and other resources.
    posix(EINVAL, "参数无效。"),
    posix(ENOMEM, "内存不足。"),
    posix(EMFILE, "打开的文件太多。"),
    posix(ENFILE, "系统打开的文件太多。"),
    posix(EAGAIN, "资源暂时不可用，请稍后再试。"),
    posix(EINTR, "操作被中断。"),
    posix(ECANCELED, "操作已取消。"),
    posix(ENOTSUP, "不支持此操作。"),
    posix(ENOSYS, "系统不支持此功能。"),
    posix(ENOTTY, "设备不支持此操作。"),
    posix(ENOEXEC, "无法运行此程序。"),
    posix(E2BIG, "参数太长。"),
    posix(ECHILD, "没有子进程。"),
    posix(ESRCH, "找不到进程。"),
    posix(EKEYREJECTED, "密钥被拒绝。"),
};

constexpr const char* kCancelledText = "任务已取消";
constexpr std::string_view kOsErrorOpen = "(os error ";

const char* find(Table table, int code) {
  for (const auto& d : kDescriptions) {
    if (d.table == table && d.code == code) return d.text;
  }
  return nullptr;
}

// N of a text that ends in "(os error N)".
std::optional<int> osErrorOf(std::string_view text) {
  if (!text.ends_with(')')) return std::nullopt;
  const size_t open = text.rfind(kOsErrorOpen);
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view digits = text.substr(open + kOsErrorOpen.size());
  digits.remove_suffix(1);
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return std::nullopt;
  }
  return value;
}

// How many distinct originals shownDescription() remembers as written.
constexpr size_t kShownOriginalsKept = 256;

// The originals shownDescription() wrote to stderr, so that each goes there
// once: the window shows the same failures again and again (a list of text
// issues reloaded, one failure met by many files), and the terminal would
// repeat the same lines. At most kShownOriginalsKept are remembered; past
// them the oldest is forgotten (and written again should it come back).
class WrittenOriginals {
 public:
  // True the first time `text` comes since it was last forgotten.
  bool first(std::string_view text) {
    const std::lock_guard lock(mutex_);
    if (written_.contains(text)) return false;
    if (order_.size() == kShownOriginalsKept) {
      written_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(written_.emplace(text).first);
    return true;
  }

 private:
  using Texts = std::set<std::string, std::less<>>;
  // Guards both members; taken alone.
  std::mutex mutex_;
  Texts written_;
  std::deque<Texts::iterator> order_;  // the remembered texts, oldest first
};

WrittenOriginals& writtenOriginals() {
  static WrittenOriginals originals;
  return originals;
}

}  // namespace

const char* foundationDescription(FileError code) {
  const char* text = find(Table::foundation, static_cast<int>(code));
  return text ? text : "";  // every enumerator has a row
}

Error foundationError(FileError code) {
  return Error{kFoundationDomain, static_cast<int64_t>(code), foundationDescription(code)};
}

std::expected<FileError, Error> fileErrorOf(int64_t code) {
  for (const auto& d : kDescriptions) {
    if (d.table == Table::foundation && d.code == code) return static_cast<FileError>(d.code);
  }
  return std::unexpected(posixError(EINVAL));
}

Error coreError(std::string message) { return Error{kCoreDomain, 1, shownDescription(message)}; }

Error posixError(int err) { return Error{kPosixDomain, err, errnoDescription(err)}; }

std::string errnoDescription(int err) {
  if (const char* text = find(Table::posix, err)) return text;
  return "系统错误（" + std::to_string(err) + "）。";
}

std::string shownDescription(std::string_view description) {
  auto err = osErrorOf(description);
  if (!err) return std::string(description);
  if (writtenOriginals().first(description))
    std::fprintf(stderr, "parrowind: %.*s\n", static_cast<int>(description.size()),
                 description.data());
  return errnoDescription(*err);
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
