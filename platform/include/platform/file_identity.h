// What makes a file the same file on Linux. The device and inode numbers do
// not: ext4 hands a freed inode number to the next new file at once, so a file
// deleted and written anew by another program often comes back with the
// number of the old one. The file's birth time tells the two apart where the
// file system records one (ext4, btrfs, xfs, tmpfs); elsewhere its change
// time does, which every write, rename or attribute change moves on, so an
// identity of that kind holds only until the file is touched. Such a change
// time may count whole seconds only (ext4 with 128-byte inodes, ext2, ext3),
// so a file born again within the same second carries it too: there the
// identity also holds the size, the modification time and the inode's
// generation number, which the file system draws anew for every new inode.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/fileops/system_calls.h"

namespace pw::platform {

// A time that belongs to one file: its birth, or the last change of its inode.
struct FileStamp {
  enum class Kind : uint8_t { birth, change };
  Kind kind = Kind::birth;
  int64_t seconds = 0;
  uint32_t nanos = 0;

  // Nanoseconds since 1970 (birth times are stored this way).
  int64_t nanoseconds() const { return seconds * 1'000'000'000 + nanos; }
  static FileStamp birthAt(int64_t nanoseconds);

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// What else tells a file apart where its file system records no birth time.
struct FileTraits {
  uint64_t size = 0;
  int64_t modifiedSeconds = 0;
  uint32_t modifiedNanos = 0;
  std::optional<uint32_t> generation;  // FS_IOC_GETVERSION, where the file system has one

  // True when these and the change time `change` cannot tell the file from
  // another one born in its place within the same second: no generation
  // number, and times of whole seconds.
  bool indistinct(const FileStamp& change) const;

  friend bool operator==(const FileTraits&, const FileTraits&) = default;
};

struct FileIdentity {
  uint64_t device = 0;  // st_dev
  uint64_t inode = 0;
  FileStamp stamp;                   // the birth time, else the change time
  std::optional<FileTraits> traits;  // exactly when `stamp` is a change time
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// One item as statx saw it.
struct FileStatus {
  struct stat st {};  // what lstat (or stat) would have filled in
  FileIdentity identity;
  std::optional<FileStamp> birth;  // absent where the file system records none
  FileStamp change() const;

  // True when the item is the one `stamp` was taken of: a birth stamp needs
  // the same birth time, a change stamp the same change time.
  bool carries(const FileStamp& stamp) const;
};

// The status of `path` (relative to `dirfd`; a final link is examined itself
// unless `follow`). Fails with the errno value of statx as a POSIX error.
// Where no birth time is recorded, the generation number of a regular file or
// folder is read too (through a descriptor opened for reading, that of `dirfd`
// itself for an empty path); it stays absent where that cannot be done.
Result<FileStatus> fileStatus(const std::string& path, SystemCalls& sys = real_system_calls(),
                              bool follow = false, int dirfd = AT_FDCWD);

// The status statx reported, as FileStatus holds it (no generation number).
FileStatus statusOf(const struct statx& sx);

}  // namespace pw::platform
