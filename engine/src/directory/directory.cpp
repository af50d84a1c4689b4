/*
 * Builds default reading and locking on a directory's more basic operations. A lock here is the
 * existence of a file: acquire_lock has try_acquire_lock create it through open_write, tries again
 * while it exists if the lock is blocking, and returns a guard. Destroying the guard deletes the
 * file, which frees the lock.
 */
#include "tessivo/directory/directory.h"

#include <thread>

#include <fmt/format.h>

#include "tessivo/common/log.h"

namespace tessivo {

const Lock& INDEX_WRITER_LOCK() {
  static const Lock lock{".tessivo-writer.lock", false};
  return lock;
}

const Lock& META_LOCK() {
  static const Lock lock{".tessivo-meta.lock", true};
  return lock;
}

// With num_retries at 2, two calls sleep and return true and the third returns false without
// sleeping, so a caller that tries first gets three attempts.
bool RetryPolicy::wait_and_retry() {
  if (num_retries == 0) return false;
  --num_retries;
  std::this_thread::sleep_for(wait_in_ms);
  return true;
}

std::expected<FileSlice, OpenReadError> Directory::open_read(const std::string& path) const {
  auto handle = get_file_handle(path);
  if (!handle) return std::unexpected(std::move(handle.error()));
  return FileSlice(std::move(*handle));
}

namespace {

// Deletes the lock file when the lock is released; a failure is logged and
// otherwise ignored.
class DirectoryLockGuard final : public DirectoryLock::Guard {
 public:
  DirectoryLockGuard(std::unique_ptr<Directory> directory, std::string path)
      : directory_(std::move(directory)), path_(std::move(path)) {}
  ~DirectoryLockGuard() override {
    auto deleted = directory_->delete_file(path_);
    if (!deleted)
      TESSIVO_LOG(Error, "tessivo::directory::directory", "Failed to remove the lock file. {}",
                  deleted.error().debug_string());
  }

 private:
  // A clone of its own, so the guard does not depend on the lifetime of the directory object that
  // took the lock.
  std::unique_ptr<Directory> directory_;
  std::string path_;
};

}  // namespace

std::expected<DirectoryLock, TryAcquireLockError> try_acquire_lock(const std::string& filepath,
                                                                   const Directory& directory) {
  auto handle = directory.open_write(filepath);
  if (!handle) {
    // An existing file means somebody holds the lock, which acquire_lock may wait out; other
    // errors end the attempt for good.
    if (handle.error().kind == OpenWriteError::Kind::FileAlreadyExists)
      return std::unexpected(TryAcquireLockError{true, nullptr});
    return std::unexpected(TryAcquireLockError{false, handle.error().io_error});
  }
  // The lock file stays as an empty file: the handle is flushed and dropped
  // without being terminated.
  if (auto r = (*handle)->flush(); !r)
    return std::unexpected(TryAcquireLockError{false, share(std::move(r.error()))});
  handle->reset();
  // Built only once this call has created the file: a guard made for a failed attempt would delete
  // the holder's lock file.
  return DirectoryLock(std::make_unique<DirectoryLockGuard>(directory.box_clone(), filepath));
}

std::expected<DirectoryLock, LockError> Directory::acquire_lock(const Lock& lock) const {
  RetryPolicy policy = lock.is_blocking ? RetryPolicy::retry_for(100) : RetryPolicy::no_retry();
  while (true) {
    auto attempt = try_acquire_lock(lock.filepath, *this);
    if (attempt) return std::move(*attempt);
    if (!attempt.error().file_already_exists)
      return std::unexpected(LockError{LockError::Kind::IoError, attempt.error().io_error});
    if (!policy.wait_and_retry()) return std::unexpected(LockError::lock_busy());
  }
}

}  // namespace tessivo
