// The entries of the "网络与网盘" lists (a mounted network volume or a pinned
// cloud-drive folder) and the live access to one pinned folder.
#pragma once

#include <QUrl>
#include <string>

namespace pw::storage {

struct StorageLocation {
  std::string name;  // an alias, the volume's name or the folder's name
  std::string path;  // absolute path of the volume root or pinned folder; the identity
  bool pinned = false;

  // A file URL for `path`, as a directory.
  QUrl url() const;
  // "icloud" for a pinned folder, "server.rack" for a network volume.
  const char* symbol() const { return pinned ? "icloud" : "server.rack"; }
  friend bool operator==(const StorageLocation&, const StorageLocation&) = default;
};

// Live access to a pinned folder: an O_PATH descriptor of the folder, held
// while the shortcut lives, so that the folder a window shows stays the one
// that was resolved (a folder moved meanwhile is still reached through the
// descriptor). Shared by the registry's table of live shortcuts and by the
// windows that hold a lease on it; not copyable.
class FolderShortcut {
 public:
  // Opens the folder at the path of file URL `url`; `scoped()` says whether
  // that worked.
  explicit FolderShortcut(QUrl url);
  ~FolderShortcut();
  FolderShortcut(const FolderShortcut&) = delete;
  FolderShortcut& operator=(const FolderShortcut&) = delete;

  const QUrl& url() const { return url_; }
  std::string path() const { return url_.toLocalFile().toStdString(); }
  bool scoped() const { return fd_ >= 0; }
  // True when `url`'s path is this folder's path or lies below it (plain
  // string comparison: links and case are not resolved).
  bool covers(const QUrl& url) const;
  bool covers(const std::string& path) const;

 private:
  QUrl url_;
  int fd_ = -1;
};

}  // namespace pw::storage
