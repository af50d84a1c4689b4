#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/private_folder.h"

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

Result<void> makePrivateFolders(const std::string& path) {
  if (auto made = make_private_folders(path); !made)
    return std::unexpected(fileError(made.error(), FileAccess::write));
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
  // The rename is durable only once the folder that holds the name is.
  auto slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::unexpected(fileError(errno, FileAccess::write));
  int synced = ::fsync(dir);
  int err = errno;
  ::close(dir);
  if (synced != 0) return std::unexpected(fileError(err, FileAccess::write));
  return {};
}

}  // namespace pw::platform
