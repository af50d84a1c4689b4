// The directory walker of the scans: one-level folder listings over
// getdents64 (`DirListing`) and a depth-first walk of a folder tree (`Walker`)
// that follows no symbolic link and stays on the walked folder's file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/update.h"

namespace pw::core {

// One entry of a listing. `name` is NUL-terminated and valid until the next
// call on the listing.
struct DirEntry {
  std::string_view name;
  // The listed type; resolved with a status read where the file system does
  // not report one (File when even that fails, so callers read the status
  // and meet the error themselves).
  FileType type = FileType::Other;
};

// An open folder and its entries in the order the system lists them, without
// "." and "..". Owns the folder's descriptor; move-only.
class DirListing {
 public:
  // Opens `name` relative to `dir_fd` (AT_FDCWD for an absolute path) as a
  // folder, not following a final link. Fails with the errno value.
  static std::expected<DirListing, int> open(int dir_fd, const char* name);

  DirListing(DirListing&& other) noexcept;
  DirListing& operator=(DirListing&& other) noexcept;
  DirListing(const DirListing&) = delete;
  DirListing& operator=(const DirListing&) = delete;
  ~DirListing();

  // The next entry, nothing after the last, or the errno value of a failed
  // read (after which the listing is finished).
  std::expected<std::optional<DirEntry>, int> next();
  // The folder's descriptor, for status reads of its entries.
  int fd() const { return fd_; }

 private:
  explicit DirListing(int fd);

  int fd_ = -1;
  std::vector<char> buffer_;  // raw getdents64 records
  size_t filled_ = 0;         // bytes of buffer_ holding records
  size_t offset_ = 0;         // next record in buffer_
  bool finished_ = false;
};

// What the walker reports of an entry below the walked folder.
struct WalkEntry {
  size_t depth = 0;                 // 1 for entries of the walked folder itself
  FileType type = FileType::Other;  // the listed type
  std::string_view path;            // absolute; valid until the next call
  std::string_view name;            // last component of path
};

// A folder that could not be opened or read. Depth 0 is the walked folder.
struct WalkError {
  size_t depth = 0;
  std::string path;
  int error = 0;  // errno value
};

// Depth-first walk of every entry below one folder, entries of a folder in
// listing order. A folder entry is entered on the next call to `next` unless
// `skip_current` was called; symbolic links are never followed and folders on
// another file system than the walked folder are not entered. Holds one open
// descriptor per level; move-only by construction of its members.
class Walker {
 public:
  // `folder` is an absolute path; trailing "/" are ignored.
  explicit Walker(std::string_view folder);

  // The next entry or error; nothing when the walk is over. The first call
  // opens the walked folder, reporting a depth-0 error when it cannot.
  std::optional<std::expected<WalkEntry, WalkError>> next();
  // Do not enter the folder last reported.
  void skip_current() { enter_ = false; }
  // The status of the entry last reported. Fails with the errno value.
  std::expected<FileStatus, int> status() const;

 private:
  struct Frame {
    DirListing listing;
    size_t path_length;  // length of the folder's path in path_
  };

  std::string path_;  // path of the last entry (or of the walked folder)
  size_t name_offset_ = 0;
  std::vector<Frame> frames_;
  uint64_t device_ = 0;  // file system of the walked folder
  bool started_ = false;
  bool enter_ = false;  // the last entry is a folder to enter
};

}  // namespace pw::core
