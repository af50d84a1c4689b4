// The directory over a real folder, which the content index of every
// location uses. Files are read through read-only memory maps shared by all
// readers through a cache of weak references. Each map is watched by the
// process's fault handling of mappings: a file cut short underneath (or a
// page the disk cannot give) marks its map, which reads zeros from then on
// (FileHandle::fault_mark), and a later open maps the file anew; where no
// map can be watched the file is read through its descriptor. New files are
// written with plain writes and forced to disk on termination; "meta.json"
// and ".managed.json" are replaced atomically (temporary file, sync,
// rename, folder sync); lock files are held with per-handle advisory locks,
// so a second holder fails whether it is another process or this one. A
// watcher thread polls "meta.json" every 500 ms and runs the subscribed
// callbacks when its content changes; it ends when the last directory
// handle goes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tessivo/directory/directory.h"

namespace tessivo {

// Diagnostics of the memory-map cache.
struct CacheCounters {
  uint64_t hits = 0;    // lookups that found a live mapping
  uint64_t misses = 0;  // lookups that had to map the file
};

struct CacheInfo {
  CacheCounters counters;
  std::vector<std::string> mapped_paths;  // absolute paths still mapped
};

class MmapDirectory final : public Directory {
 public:
  // Opens an existing folder; nothing is created on disk.
  static std::expected<MmapDirectory, OpenDirectoryError> open(const std::string& directory_path);
  // Creates the folder (and missing parents) with mode 0700 when absent, then
  // opens it: index folders hold text from the user's documents.
  static std::expected<MmapDirectory, OpenDirectoryError> create_and_open(
      const std::string& directory_path);
  // A new uniquely named folder under the system's temporary location,
  // deleted with its content when the last handle goes.
  static std::expected<MmapDirectory, OpenDirectoryError> create_from_tempdir();

  CacheInfo get_cache_info() const;
  const std::string& root() const;

  std::unique_ptr<Directory> box_clone() const override;
  // "MmapDirectory(\"/path\")".
  std::string debug_string() const override;
  std::expected<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
      const std::string& path) const override;
  std::expected<void, DeleteError> delete_file(const std::string& path) const override;
  std::expected<bool, OpenReadError> exists(const std::string& path) const override;
  std::expected<WritePtr, OpenWriteError> open_write(const std::string& path) const override;
  std::expected<std::vector<uint8_t>, OpenReadError> atomic_read(
      const std::string& path) const override;
  IoResult<void> atomic_write(const std::string& path,
                              std::span<const uint8_t> data) const override;
  IoResult<void> sync_directory() const override;
  // Blocking locks wait on the advisory lock without limit; non-blocking
  // ones fail with LockBusy at once.
  std::expected<DirectoryLock, LockError> acquire_lock(const Lock& lock) const override;
  Result<WatchHandle> watch(WatchCallback callback) const override;

  struct Inner;

 private:
  explicit MmapDirectory(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

// CRC-32 of the file's lines without their terminators ("\n" or "\r\n"), the
// fingerprint the watcher compares. A line that is not UTF-8 is an error.
IoResult<uint32_t> compute_meta_checksum(const std::string& path);

}  // namespace tessivo
