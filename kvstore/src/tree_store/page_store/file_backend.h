// The storage backend over a file: positional I/O, the file length, fdatasync,
// and byte-range locks owned by the open file description, with a whole-file
// flock(2) as the fallback where the system refuses range locks.
#pragma once

#include <atomic>
#include <memory>
#include <unordered_set>

#include "base/poison_mutex.h"
#include "tree_store/page_store/backends.h"
#include "tree_store/page_store/mapped_file.h"
#include "tree_store/page_store/range_lock.h"

namespace velk {

class FileBackend final : public StorageBackend {
 public:
  // Takes ownership of `fd`, a file open for reading and writing (or for
  // reading only, behind a ReadOnlyBackend); takes no lock, and maps the
  // file for reading where the system allows. `sys` is where the lock calls
  // go (the system unless a test says otherwise).
  static std::unique_ptr<FileBackend> from_file(
      int fd, std::shared_ptr<LockSyscalls> sys = LockSyscalls::system());

  FileBackend(int fd, std::shared_ptr<LockSyscalls> sys);
  FileBackend(const FileBackend&) = delete;
  FileBackend& operator=(const FileBackend&) = delete;
  // Closes the descriptor, which also drops every lock still held through it.
  ~FileBackend() override;

  // "FileBackend { whole_file_locked: .., locked_ranges: {..}, file: fd N }"
  std::string debug_string() const override;
  // fstat's size.
  std::expected<uint64_t, IoError> len() override;
  // pread until full; EINTR retried; a read of 0 bytes before the end is
  // UnexpectedEof "failed to fill whole buffer".
  std::expected<void, IoError> read(uint64_t offset, std::span<uint8_t> out) override;
  // ftruncate (growing fills with zeros); a grown file is mapped as far as
  // its new length.
  std::expected<void, IoError> set_len(uint64_t len) override;
  // fdatasync, again after EINTR.
  std::expected<void, IoError> sync_data() override;
  // pwrite until all is written; EINTR retried; a write of 0 bytes is
  // WriteZero "failed to write whole buffer". Once kStartWritebackBytes have
  // been written since the last sync or start, the kernel is asked to start
  // writing the file back, without waiting for it.
  std::expected<void, IoError> write(uint64_t offset, std::span<const uint8_t> data) override;
  // preadv of up to IOV_MAX parts a call, resumed after short reads; EINTR
  // retried; a read of 0 bytes before the end is UnexpectedEof as for read.
  std::expected<void, IoError> read_vectored(uint64_t offset,
                                             std::span<const std::span<uint8_t>> parts) override;
  // pwritev of up to IOV_MAX parts a call, resumed after short writes; EINTR
  // retried; a write of 0 bytes is WriteZero, and writeback starts, as for
  // write.
  std::expected<void, IoError> write_vectored(
      uint64_t offset, std::span<const std::span<const uint8_t>> parts) override;
  // Releases every lock this backend holds and reports the first failure.
  std::expected<void, IoError> close() override;
  // The file's mapping; none where the system refused to map it.
  const MappedFile* mapped() const override { return mapped_.get(); }

  std::expected<bool, BackendError> try_lock_range(const LockRange& range) override;
  std::expected<bool, BackendError> try_lock_shared_range(const LockRange& range) override;
  std::expected<void, BackendError> lock_range(const LockRange& range) override;
  std::expected<void, BackendError> lock_shared_range(const LockRange& range) override;
  std::expected<void, BackendError> unlock_range(const LockRange& range) override;
  std::expected<bool, BackendError> query_lock_range(const LockRange& range) override;

  // Waits for a lock (the working part of lock_range and lock_shared_range).
  std::expected<void, IoError> lock(const LockRange& range, bool shared);
  // Takes a lock if free (the working part of the try_lock operations).
  std::expected<bool, IoError> try_lock(const LockRange& range, bool shared);

  bool whole_file_locked() const { return whole_file_locked_.load(std::memory_order_acquire); }
  // How many ranges are held through range locks.
  size_t locked_range_count() const;
  int fd() const { return fd_; }

 private:
  using RangeSet = std::unordered_set<LockRange, LockRangeHash>;

  // A whole-file flock is held (the fallback).
  std::atomic<bool> whole_file_locked_{false};
  // Guards the set of ranges held through range locks. Innermost lock of the
  // store; unlock_range holds it across the fcntl call. Poisoned: internal
  // fault.
  mutable pw::Mutex<RangeSet> locked_ranges_;
  // Bytes written since the kernel was last asked to start writing the
  // file back. A large transaction writes the pages its cache cannot hold
  // long before its commit syncs them (and a file's growth syncs it, too);
  // started early, that writeback overlaps the transaction's work instead
  // of all being waited for at the next sync.
  static constexpr uint64_t kStartWritebackBytes = uint64_t(4) << 20;
  void wrote(size_t bytes);
  std::atomic<uint64_t> unstarted_{0};
  int fd_;
  std::shared_ptr<LockSyscalls> sys_;
  // Unmapped before the descriptor is closed.
  std::unique_ptr<MappedFile> mapped_;
};

}  // namespace velk
