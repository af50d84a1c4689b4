/*
 * Implements file storage with positional system calls, so threads share one descriptor without
 * sharing a file position. Reads and writes loop until the whole buffer has moved, and writes feed
 * a byte counter that now and then starts writeback ahead of sync_data. Locks are tried first as
 * range locks and recorded in locked_ranges_; a whole-file request falls back to flock, recorded
 * in whole_file_locked_, when range locks are unsupported. unlock_range and close use these two
 * records to decide which kind of lock to give back.
 */
#include "tree_store/page_store/file_backend.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "base/internal_fault.h"
#include "messages.h"

namespace velk {

namespace {

constexpr char kRangesLock[] = "locked_ranges mutex";

// Tells a lock held by someone else from a real failure of a non-blocking flock. An error without
// an OS code is never taken for a busy lock.
bool would_block(const IoError& e) {
  auto code = e.os_code();
  return code && (*code == EWOULDBLOCK || *code == EAGAIN);
}

}  // namespace

std::unique_ptr<FileBackend> FileBackend::from_file(int fd, std::shared_ptr<LockSyscalls> sys) {
  return std::make_unique<FileBackend>(fd, std::move(sys));
}

FileBackend::FileBackend(int fd, std::shared_ptr<LockSyscalls> sys)
    : fd_(fd), sys_(std::move(sys)) {
  // A file that cannot be measured is not mapped: every read then goes
  // through the descriptor, which reports what is wrong.
  if (auto length = len()) mapped_ = MappedFile::map(fd_, *length);
}

FileBackend::~FileBackend() {
  mapped_.reset();
  if (fd_ >= 0) ::close(fd_);
}

std::string FileBackend::debug_string() const {
  std::string ranges;
  {
    // The mutex is held only while the ranges are copied into text. The flock flag is read
    // afterwards, so the two parts are not one snapshot.
    auto set = locked_ranges_.lock_or_fault(kRangesLock);
    for (const auto& r : *set) {
      if (!ranges.empty()) ranges += ", ";
      ranges += r.debug_string();
    }
  }
  return fmt::format("FileBackend {{ whole_file_locked: {}, locked_ranges: {{{}}}, file: fd {} }}",
                     whole_file_locked(), ranges, fd_);
}

size_t FileBackend::locked_range_count() const {
  return locked_ranges_.lock_or_fault(kRangesLock)->size();
}

std::expected<uint64_t, IoError> FileBackend::len() {
  struct stat st;
  if (::fstat(fd_, &st) == -1) return std::unexpected(IoError::from_os(errno));
  return static_cast<uint64_t>(st.st_size);
}

std::expected<void, IoError> FileBackend::read(uint64_t offset, std::span<uint8_t> out) {
  while (!out.empty()) {
    ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_os(errno));
    }
    // pread gives 0 only at the end of the file here, since the loop never asks for 0 bytes.
    if (n == 0)
      return std::unexpected(IoError::with_message(IoErrorKind::UnexpectedEof, msg::kFailedToFill));
    // After a short read the rest is asked for: if 1000 of 4096 bytes arrive at offset 8192, the
    // next call wants 3096 bytes at 9192. On a later error, out keeps the bytes already read.
    out = out.subspan(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

std::expected<void, IoError> FileBackend::write(uint64_t offset, std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_os(errno));
    }
    if (n == 0)
      return std::unexpected(IoError::with_message(IoErrorKind::WriteZero, msg::kFailedToWrite));
    data = data.subspan(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
    // Counted after each pwrite, so bytes written before a later failure are counted too.
    wrote(static_cast<size_t>(n));
  }
  return {};
}

namespace {

// Moves the bytes of `parts` from `offset` on through transfer(iov, count,
// offset), a preadv or pwritev of at most IOV_MAX parts, until all moved:
// resumed after short transfers, EINTR retried, a transfer of 0 bytes
// answered as `none_moved`.
template <typename Part, typename Transfer>
std::expected<void, IoError> transfer_vectored(uint64_t offset, std::span<const Part> parts,
                                               Transfer transfer, IoErrorKind none_moved,
                                               const char* none_moved_message) {
  constexpr size_t kBatch = IOV_MAX;
  std::array<iovec, kBatch> iov;
  size_t next = 0;     // the first part not yet handed to a call
  size_t skipped = 0;  // bytes of parts[next] already moved
  while (next < parts.size()) {
    size_t count = 0;
    for (size_t i = next; i < parts.size() && count < kBatch; ++i) {
      // Only the first part of a batch can be partly moved, so skipped applies to it alone.
      Part part = i == next ? parts[i].subspan(skipped) : parts[i];
      // Empty parts take no iovec slot. A count of 0 therefore means that nothing is left to move,
      // and a transfer of 0 bytes cannot come from a batch of empty parts.
      if (part.empty()) continue;
      iov[count++] = iovec{const_cast<uint8_t*>(part.data()), part.size()};
    }
    if (count == 0) break;
    ssize_t n = transfer(iov.data(), static_cast<int>(count), static_cast<off_t>(offset));
    if (n < 0) {
      // next, skipped and offset are unchanged here, so the same batch is built again.
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_os(errno));
    }
    if (n == 0) return std::unexpected(IoError::with_message(none_moved, none_moved_message));
    offset += static_cast<uint64_t>(n);
    // Steps over what the call moved: whole parts, then into the next one.
    auto left = static_cast<size_t>(n);
    // With parts of 100, 200 and 300 bytes and n = 250, the first part uses up 100 and the other
    // 150 fall short of 200. That leaves next = 1 and skipped = 150, so the next batch starts with
    // the last 50 bytes of the second part.
    while (left > 0 && next < parts.size()) {
      size_t rest = parts[next].size() - skipped;
      if (left < rest) {
        skipped += left;
        left = 0;
      } else {
        left -= rest;
        ++next;
        skipped = 0;
      }
    }
    // Passes over empty parts that follow the last moved byte, so the outer loop ends when nothing
    // but empty parts remains.
    while (next < parts.size() && parts[next].size() == skipped) {
      ++next;
      skipped = 0;
    }
  }
  return {};
}

}  // namespace

std::expected<void, IoError> FileBackend::read_vectored(uint64_t offset,
                                                        std::span<const std::span<uint8_t>> parts) {
  return transfer_vectored(
      offset, parts,
      [&](const iovec* iov, int count, off_t at) { return ::preadv(fd_, iov, count, at); },
      IoErrorKind::UnexpectedEof, msg::kFailedToFill);
}

std::expected<void, IoError> FileBackend::write_vectored(
    uint64_t offset, std::span<const std::span<const uint8_t>> parts) {
  auto done = transfer_vectored(
      offset, parts,
      [&](const iovec* iov, int count, off_t at) { return ::pwritev(fd_, iov, count, at); },
      IoErrorKind::WriteZero, msg::kFailedToWrite);
  // Counted once, as the sum of all parts, and only when the whole transfer succeeded.
  if (done) {
    size_t n = 0;
    for (auto& p : parts) n += p.size();
    wrote(n);
  }
  return done;
}

void FileBackend::wrote(size_t bytes) {
  // fetch_add returns the old total, so bytes is added again to get the new one. The limit is 4
  // MiB: with 4190208 bytes counted, a write of 4096 reaches 4194304 and starts writeback. Two
  // threads may both pass the limit and both ask, which costs one extra hint and nothing else, so
  // relaxed ordering is enough.
  if (unstarted_.fetch_add(bytes, std::memory_order_relaxed) + bytes < kStartWritebackBytes) return;
  unstarted_.store(0, std::memory_order_relaxed);
  // Only a hint: it waits for nothing, and whatever it fails to start the
  // next sync_data writes and reports.
  (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

std::expected<void, IoError> FileBackend::set_len(uint64_t len) {
  for (;;) {
    if (::ftruncate(fd_, static_cast<off_t>(len)) == 0) {
      // Done only after ftruncate succeeded, because mapped pages beyond the end of the file
      // cannot be accessed.
      if (mapped_) mapped_->grow(len);
      return {};
    }
    if (errno != EINTR) return std::unexpected(IoError::from_os(errno));
  }
}

std::expected<void, IoError> FileBackend::sync_data() {
  for (;;) {
    if (::fdatasync(fd_) == 0) {
      // Reset only on success; after a failed sync the bytes still count towards the next
      // writeback.
      unstarted_.store(0, std::memory_order_relaxed);
      return {};
    }
    if (errno != EINTR) return std::unexpected(IoError::from_os(errno));
  }
}

// Tries a range lock first and waits for it without holding the locked_ranges_ mutex, so other
// threads can still use the set meanwhile. The range is recorded once the lock is really held.
std::expected<void, IoError> FileBackend::lock(const LockRange& range, bool shared) {
  auto done = set_lock_blocking(*sys_, fd_, !shared, range);
  if (done) {
    locked_ranges_.lock_or_fault(kRangesLock)->insert(range);
    return {};
  }
  // flock covers the whole file or nothing, so a partial range cannot use the fallback and gets
  // the Unsupported error back.
  if (done.error().kind() == IoErrorKind::Unsupported && range.is_whole_file()) {
    int err;
    do {
      // This flock returns the error number itself, with 0 for success, so errno is not consulted.
      err = sys_->flock(fd_, shared ? LOCK_SH : LOCK_EX);
    } while (err == EINTR);
    if (err != 0) return std::unexpected(IoError::from_os(err));
    whole_file_locked_.store(true, std::memory_order_seq_cst);
    return {};
  }
  return std::unexpected(done.error());
}

std::expected<bool, IoError> FileBackend::try_lock(const LockRange& range, bool shared) {
  auto done = set_lock(*sys_, fd_, !shared, range);
  if (done) {
    // A false result means that another holder has the range. It is returned as false and not
    // recorded, so close() will not try to release it.
    if (*done) locked_ranges_.lock_or_fault(kRangesLock)->insert(range);
    return *done;
  }
  if (done.error().kind() == IoErrorKind::Unsupported && range.is_whole_file()) {
    int err;
    do {
      err = sys_->flock(fd_, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB);
    } while (err == EINTR);
    if (err == 0) {
      whole_file_locked_.store(true, std::memory_order_seq_cst);
      return true;
    }
    IoError e = IoError::from_os(err);
    // A busy flock is an ordinary false, matching what the range lock path answers.
    if (would_block(e)) return false;
    return std::unexpected(e);
  }
  return std::unexpected(done.error());
}

std::expected<bool, BackendError> FileBackend::try_lock_range(const LockRange& range) {
  auto r = try_lock(range, false);
  if (!r) return std::unexpected(BackendError::from_lock_io(r.error()));
  return *r;
}

std::expected<bool, BackendError> FileBackend::try_lock_shared_range(const LockRange& range) {
  auto r = try_lock(range, true);
  if (!r) return std::unexpected(BackendError::from_lock_io(r.error()));
  return *r;
}

std::expected<void, BackendError> FileBackend::lock_range(const LockRange& range) {
  auto r = lock(range, false);
  if (!r) return std::unexpected(BackendError::from_lock_io(r.error()));
  return {};
}

std::expected<void, BackendError> FileBackend::lock_shared_range(const LockRange& range) {
  auto r = lock(range, true);
  if (!r) return std::unexpected(BackendError::from_lock_io(r.error()));
  return {};
}

std::expected<void, BackendError> FileBackend::unlock_range(const LockRange& range) {
  if (range.is_whole_file() && whole_file_locked_.load(std::memory_order_acquire)) {
    // A whole-file range can be held in either form. If it is in the set, it was taken as a range
    // lock and must be released through fcntl below, even though a flock is held as well.
    bool held_as_range = locked_ranges_.lock_or_fault(kRangesLock)->contains(range);
    if (!held_as_range) {
      int err;
      do {
        err = sys_->flock(fd_, LOCK_UN);
      } while (err == EINTR);
      if (err != 0) return std::unexpected(BackendError::from_lock_io(IoError::from_os(err)));
      // Cleared only after the flock is gone; on failure the flag stays set and close() tries
      // again.
      whole_file_locked_.store(false, std::memory_order_seq_cst);
      return {};
    }
  }
  // Held across the system call and the erase, so close() and debug_string() cannot see a range
  // that is already released but still listed. On failure the range stays in the set for close()
  // to retry.
  auto set = locked_ranges_.lock_or_fault(kRangesLock);
  auto fl = flock_struct(F_UNLCK, range);
  if (!fl) return std::unexpected(BackendError::from_lock_io(fl.error()));
  auto done = fcntl_lock_retrying(*sys_, fd_, F_OFD_SETLK, *fl);
  if (!done) return std::unexpected(BackendError::from_lock_io(done.error()));
  set->erase(range);
  return {};
}

std::expected<bool, BackendError> FileBackend::query_lock_range(const LockRange& range) {
  // A write lock conflicts with shared and exclusive locks alike, so the probe finds either kind.
  auto fl = flock_struct(F_WRLCK, range);
  if (!fl) return std::unexpected(BackendError::from_lock_io(fl.error()));
  auto done = fcntl_lock_retrying(*sys_, fd_, F_OFD_GETLK, *fl);
  if (!done) return std::unexpected(BackendError::from_lock_io(done.error()));
  // F_OFD_GETLK overwrites l_type with F_UNLCK when the probe lock could be granted; otherwise fl
  // describes a conflicting lock. Locks held through this same open file description do not
  // conflict, so the backend's own ranges do not count as locked.
  return fl->l_type != F_UNLCK;
}

std::expected<void, IoError> FileBackend::close() {
  std::optional<IoError> first;
  {
    auto set = locked_ranges_.lock_or_fault(kRangesLock);
    for (const auto& range : *set) {
      auto fl = flock_struct(F_UNLCK, range);
      std::expected<void, IoError> done =
          fl ? fcntl_lock_retrying(*sys_, fd_, F_OFD_SETLK, *fl)
             : std::expected<void, IoError>(std::unexpected(fl.error()));
      // The loop goes on after a failure so that one bad range does not keep the others locked;
      // only the first error is kept.
      if (!done && !first) first = done.error();
    }
    // Cleared even if some releases failed. The descriptor stays open until the destructor, and
    // closing it is what drops such leftovers.
    set->clear();
  }
  std::optional<IoError> flock_error;
  if (whole_file_locked_.load(std::memory_order_acquire)) {
    int err;
    do {
      err = sys_->flock(fd_, LOCK_UN);
    } while (err == EINTR);
    if (err == 0) {
      whole_file_locked_.store(false, std::memory_order_seq_cst);
    } else {
      flock_error = IoError::from_os(err);
    }
  }
  // A range lock error takes precedence over a flock error, but the flock release has been
  // attempted by then in either case.
  if (first) return std::unexpected(*first);
  if (flock_error) return std::unexpected(*flock_error);
  return {};
}

}  // namespace velk
