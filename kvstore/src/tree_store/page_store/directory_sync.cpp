/*
 * Opens the folder read-only and fsyncs that descriptor, retrying both calls after EINTR.
 */
#include "tree_store/page_store/directory_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace velk {

std::expected<void, IoError> sync_directory(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::from_os(errno));
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  // Saved before ::close, which may overwrite errno and hide why fsync failed.
  int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(IoError::from_os(err));
  return {};
}

}  // namespace velk
