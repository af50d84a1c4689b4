/*
 * Forwards storage calls to inner_ behind two atomic flags and a read-write lock. An I/O method
 * calls enter(), keeps the returned Entry alive while inner_ works, and passes the result through
 * latch(), which sets io_failed_ on an error. The byte-range lock methods consult the flags
 * through lock_check() and neither take io_lock_ nor latch. close() raises both flags first and
 * then takes io_lock_ exclusively, so it reaches inner_ after the guarded calls already inside
 * have left.
 */
#include "tree_store/page_store/checked_backend.h"

namespace velk {

CheckedBackend::~CheckedBackend() {
  // No io_lock_ is taken here, so no call may still be running when the object is destroyed.
  if (!closed()) (void)inner_->close();
}

// Picks the error for a caller that found io_failed_ set. closed_ decides because close() sets
// both flags, and a closed backend must answer DatabaseClosed even if an I/O call had failed
// before.
StorageError CheckedBackend::refused() const {
  return closed() ? StorageError::database_closed() : StorageError::previous_io();
}

std::expected<CheckedBackend::Entry, StorageError> CheckedBackend::enter() {
  if (io_failed()) return std::unexpected(refused());
  auto entry = io_lock_.read();
  if (!entry) return std::unexpected(StorageError::lock_poisoned());
  // Asked again under the lock: close() or a failing call may have set the flag while this thread
  // waited. Without this, a call that got its hold after close() would still reach inner_.
  if (io_failed()) return std::unexpected(refused());
  return std::move(*entry);
}

template <typename T>
std::expected<T, StorageError> CheckedBackend::latch(std::expected<T, IoError> result) {
  if (result) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  // Calls already inside the backend still finish and return their own results; calls that enter
  // after this store are refused.
  io_failed_.store(true, std::memory_order_seq_cst);
  return std::unexpected(StorageError::io(std::move(result.error())));
}

std::expected<uint64_t, StorageError> CheckedBackend::len() {
  auto entry = enter();
  if (!entry) return std::unexpected(entry.error());
  // entry has to stay a named local: its shared hold ends at return, after inner_ and latch() are
  // done. The same holds for the other I/O methods.
  return latch(inner_->len());
}

std::expected<void, StorageError> CheckedBackend::read(uint64_t offset, std::span<uint8_t> out) {
  auto entry = enter();
  if (!entry) return std::unexpected(entry.error());
  return latch(inner_->read(offset, out));
}

std::expected<void, StorageError> CheckedBackend::write(uint64_t offset,
                                                        std::span<const uint8_t> data) {
  auto entry = enter();
  if (!entry) return std::unexpected(entry.error());
  return latch(inner_->write(offset, data));
}

std::expected<void, StorageError> CheckedBackend::read_vectored(
    uint64_t offset, std::span<const std::span<uint8_t>> parts) {
  auto entry = enter();
  if (!entry) return std::unexpected(entry.error());
  return latch(inner_->read_vectored(offset, parts));
}

std::expected<void, StorageError> CheckedBackend::write_vectored(
    uint64_t offset, std::span<const std::span<const uint8_t>> parts) {
  auto entry = enter();
  if (!entry) return std::unexpected(entry.error());
  return latch(inner_->write_vectored(offset, parts));
}

std::expected<void, StorageError> CheckedBackend::set_len(uint64_t len) {
  auto entry = enter();
  if (!entry) return std::unexpected(entry.error());
  return latch(inner_->set_len(len));
}

std::expected<void, StorageError> CheckedBackend::sync_data() {
  auto entry = enter();
  if (!entry) return std::unexpected(entry.error());
  return latch(inner_->sync_data());
}

std::expected<void, StorageError> CheckedBackend::lock_check() const {
  // Reads the flag alone, without io_lock_, so a lock_range that waits for another holder does not
  // keep close() waiting.
  if (io_failed()) return std::unexpected(refused());
  return {};
}

namespace {

template <typename T>
std::expected<T, StorageError> converted(std::expected<T, BackendError> r) {
  if (!r) return std::unexpected(StorageError::from_lock_error(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return *r;
  }
}

}  // namespace

std::expected<void, StorageError> CheckedBackend::lock_range(const LockRange& range) {
  if (auto ok = lock_check(); !ok) return ok;
  return converted(inner_->lock_range(range));
}

std::expected<void, StorageError> CheckedBackend::lock_shared_range(const LockRange& range) {
  if (auto ok = lock_check(); !ok) return ok;
  return converted(inner_->lock_shared_range(range));
}

std::expected<void, StorageError> CheckedBackend::unlock_range(const LockRange& range) {
  if (auto ok = lock_check(); !ok) return ok;
  return converted(inner_->unlock_range(range));
}

std::expected<bool, StorageError> CheckedBackend::query_lock_range(const LockRange& range) {
  if (auto ok = lock_check(); !ok) return std::unexpected(ok.error());
  return converted(inner_->query_lock_range(range));
}

std::expected<bool, StorageError> CheckedBackend::try_lock_range(const LockRange& range) {
  if (auto ok = lock_check(); !ok) return std::unexpected(ok.error());
  return converted(inner_->try_lock_range(range));
}

std::expected<bool, StorageError> CheckedBackend::try_lock_shared_range(const LockRange& range) {
  if (auto ok = lock_check(); !ok) return std::unexpected(ok.error());
  return converted(inner_->try_lock_shared_range(range));
}

std::expected<void, StorageError> CheckedBackend::close() {
  // closed_ goes up before io_failed_, so a caller that sees the second flag because of this close
  // also sees the first and gets DatabaseClosed, not PreviousIo.
  closed_.store(true, std::memory_order_seq_cst);
  io_failed_.store(true, std::memory_order_seq_cst);
  auto exclusive = io_lock_.write();
  if (!exclusive) return std::unexpected(StorageError::lock_poisoned());
  auto done = inner_->close();
  if (!done) return std::unexpected(StorageError::io(done.error()));
  return {};
}

}  // namespace velk
