// Copies one item (a file, a folder with everything in it, a link, a fifo) to
// a name that does not exist yet, keeping what the item is: data with its
// holes, mode, owner (when allowed), times and every extended attribute, ACLs
// included. Links are copied as links and fifos made anew; devices and sockets
// are refused (ENOTSUP); folders of another file system inside a copied folder
// are made empty, never entered. Every name is created exclusively, so nothing
// that appears at the destination meanwhile is ever overwritten.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/fileops/system_calls.h"

namespace pw::platform {

// Told of the copy's progress, on the copying thread. It may block (a paused
// transfer) and it decides whether the copy goes on.
class CopyObserver {
 public:
  virtual ~CopyObserver() = default;
  // A regular file of `size` bytes starts.
  virtual void file_started(int64_t size) { (void)size; }
  // `copied` bytes of the current file are done. False stops the copy.
  virtual bool progress(int64_t copied) = 0;
  // Between two items. False stops the copy.
  virtual bool proceed() = 0;
};

// One item as it was when the copy read it.
struct CopiedEntry {
  std::string relative;  // "" for the copied item itself, "a/b" below it
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;  // type and permission bits
  off_t size = 0;
  struct timespec mtime = {};
};

// Data is moved in chunks of this size; the observer hears of each.
inline constexpr int64_t kCopyChunk = int64_t{8} << 20;

// Copies `source` (not following a final link) to `destination`, whose folder
// exists and which must not exist. Returns every copied entry, parents before
// their children. A stop from the observer fails with ECANCELED. On failure
// the partial copy stays; the caller removes it.
std::expected<std::vector<CopiedEntry>, Error> copy_tree(const std::string& source,
                                                         const std::string& destination,
                                                         CopyObserver* observer,
                                                         SystemCalls& sys = real_system_calls());

// Removes `path` and, for a folder, everything in it, following no links and
// never crossing into another file system (a folder mounted inside is left,
// with the folders that lead to it, and the removal fails with EXDEV). For
// trees of our own, such as staging folders: each folder inside that we own
// is made readable, writable and searchable for us before it is emptied, so
// that read-only folders go too; folders of anyone else are left as they are.
// A missing path is no error.
std::expected<void, Error> remove_tree(const std::string& path,
                                       SystemCalls& sys = real_system_calls());
// The same for the entry `name` of the open folder `dirfd`: what goes is the
// entry of that folder, whatever its path leads to meanwhile.
std::expected<void, Error> remove_tree_at(int dirfd, const std::string& name,
                                          SystemCalls& sys = real_system_calls());

// Removes the entries a copy of `source` recorded, children first, each only
// while it is the entry that was copied (device, inode, size and modification
// time; a folder by device and inode, and only once empty and not a mount
// point). Entries that
// vanished meanwhile are passed over. Returns how many entries stayed because
// they changed.
std::expected<size_t, Error> remove_copied(const std::string& source,
                                           const std::vector<CopiedEntry>& entries,
                                           SystemCalls& sys = real_system_calls());

}  // namespace pw::platform
