// The one way the engine reaches the files of an index: read whole files as
// slices, write new files once through a terminating writer, replace the
// small metadata files atomically, delete, test for existence, make the folder
// durable, take named lock files and subscribe to changes of "meta.json".
// Implementations are shared between threads; `box_clone` gives a new owned
// object over the same storage. Paths are relative paths inside the folder.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tessivo/common/error.h"
#include "tessivo/common/file_slice.h"
#include "tessivo/common/writer.h"
#include "tessivo/directory/directory_error.h"
#include "tessivo/directory/watch_callback.h"

namespace tessivo {

// A named lock file.
struct Lock {
  std::string filepath;
  // Whether an acquirer waits for the lock (true) or fails at once.
  bool is_blocking = false;
};

// Held by the one index writer of a folder for its whole life; never waited
// for.
const Lock& INDEX_WRITER_LOCK();
// Held while a searcher is built and while garbage collection chooses files;
// acquirers wait.
const Lock& META_LOCK();

// Proof that a lock is held; destroying it releases the lock. Moves only.
class DirectoryLock {
 public:
  // Any guard whose destruction releases the lock.
  struct Guard {
    virtual ~Guard() = default;
  };
  explicit DirectoryLock(std::unique_ptr<Guard> guard) : guard_(std::move(guard)) {}
  DirectoryLock(DirectoryLock&&) noexcept = default;
  DirectoryLock& operator=(DirectoryLock&&) noexcept = default;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

 private:
  std::unique_ptr<Guard> guard_;
};

// Remaining attempts of the default lock protocol and the wait between them.
struct RetryPolicy {
  uint32_t num_retries = 0;
  std::chrono::milliseconds wait_in_ms{100};
  static RetryPolicy no_retry() { return {0, std::chrono::milliseconds(100)}; }
  static RetryPolicy retry_for(uint32_t n) { return {n, std::chrono::milliseconds(100)}; }
  // When retries remain: uses one, sleeps and answers true.
  bool wait_and_retry();
};

class Directory {
 public:
  virtual ~Directory() = default;

  virtual std::unique_ptr<Directory> box_clone() const = 0;
  virtual std::string debug_string() const = 0;
  // Random access to the whole file.
  virtual std::expected<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
      const std::string& path) const = 0;
  // The whole file as a slice; by default a slice over get_file_handle.
  virtual std::expected<FileSlice, OpenReadError> open_read(const std::string& path) const;
  // Removes the file.
  virtual std::expected<void, DeleteError> delete_file(const std::string& path) const = 0;
  virtual std::expected<bool, OpenReadError> exists(const std::string& path) const = 0;
  // A new file, which must not exist yet. The data is complete only after the
  // returned handle is terminated.
  virtual std::expected<WritePtr, OpenWriteError> open_write(const std::string& path) const = 0;
  virtual std::expected<std::vector<uint8_t>, OpenReadError> atomic_read(
      const std::string& path) const = 0;
  // Replaces the file as a whole: readers see the old or the new content.
  virtual IoResult<void> atomic_write(const std::string& path,
                                      std::span<const uint8_t> data) const = 0;
  // Makes the creations, renames and deletions done so far durable.
  virtual IoResult<void> sync_directory() const = 0;
  // The default protocol holds lock files by existence: a blocking lock is
  // tried 101 times 100 ms apart, a non-blocking one once.
  virtual std::expected<DirectoryLock, LockError> acquire_lock(const Lock& lock) const;
  // Runs the callback after every change of "meta.json" while the handle lives.
  virtual Result<WatchHandle> watch(WatchCallback callback) const = 0;
};

// One attempt of the default lock protocol. Nothing on success; otherwise
// whether the lock file existed (nullopt error) or the I/O error.
struct TryAcquireLockError {
  bool file_already_exists = false;
  SharedIoError io_error;
};
std::expected<DirectoryLock, TryAcquireLockError> try_acquire_lock(const std::string& filepath,
                                                                   const Directory& directory);

}  // namespace tessivo
