#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pw::platform {

Result<std::vector<uint8_t>> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fileError(errno, FileAccess::read));
  std::vector<uint8_t> bytes;
  uint8_t buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(fileError(err, FileAccess::read));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  ::close(fd);
  return bytes;
}

Result<void> makeFolders(const std::string& path, mode_t mode) {
  if (path.empty() || path == "/") return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(fileError(ENOTDIR, FileAccess::write));
  }
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = makeFolders(path.substr(0, slash), mode); !parent) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    if (errno == EEXIST) return {};
    return std::unexpected(fileError(errno, FileAccess::write));
  }
  ::chmod(path.c_str(), mode);  // the umask may have taken bits away
  return {};
}

Result<void> replaceFile(const std::string& path, std::span<const uint8_t> bytes, mode_t mode) {
  std::string temp = path + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return std::unexpected(fileError(errno, FileAccess::write));
  auto fail = [&](int err, bool open) -> Result<void> {
    if (open) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(fileError(err, FileAccess::write));
  };
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, true);
    }
    done += static_cast<size_t>(n);
  }
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) return fail(errno, true);
  if (::close(fd) != 0) return fail(errno, false);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno, false);
  return {};
}

}  // namespace pw::platform
