/*
 * Turns a stored path into a directory URL, and holds a local folder by an open descriptor while
 * telling whether other paths are that folder or lie below it.
 */
#include "storage/storage_location.h"

#include <fcntl.h>
#include <unistd.h>

namespace pw::storage {

QUrl StorageLocation::url() const {
  std::string dir = path;
  if (dir.empty() || dir.back() != '/') dir += '/';
  return QUrl::fromLocalFile(QString::fromStdString(dir));
}

FolderShortcut::FolderShortcut(QUrl url) : url_(std::move(url)) {
  if (!url_.isLocalFile()) return;
  fd_ = ::open(url_.toLocalFile().toLocal8Bit().constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

FolderShortcut::~FolderShortcut() {
  if (fd_ >= 0) ::close(fd_);
}

bool FolderShortcut::covers(const QUrl& url) const {
  return covers(url.toLocalFile().toStdString());
}

bool FolderShortcut::covers(const std::string& candidate) const {
  std::string own = path();
  // A folder URL may carry a trailing slash; the path compared has none.
  while (own.size() > 1 && own.back() == '/') own.pop_back();
  std::string other = candidate;
  while (other.size() > 1 && other.back() == '/') other.pop_back();
  if (other == own) return true;
  // With "/a/b" as own, "/a/b/c" matches but "/a/bc" does not, because a slash must follow the
  // prefix. The root already ends in one, so it is exempt.
  return other.size() > own.size() && other.compare(0, own.size(), own) == 0 &&
         (own == "/" || other[own.size()] == '/');
}

}  // namespace pw::storage
