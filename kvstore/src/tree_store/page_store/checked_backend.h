// The guard through which the page cache and the transactional memory reach
// the storage backend. The first failed I/O call latches the backend: every
// later call answers PreviousIo at once, until the database is closed and
// opened again. After close every call answers DatabaseClosed.
#pragma once

#include <atomic>
#include <memory>

#include "base/poison_mutex.h"
#include "tree_store/page_store/backends.h"

namespace velk {

class CheckedBackend {
 public:
  // Held by a guarded call while it is inside the backend.
  using Entry = pw::RwLock<>::ReadGuard;

  explicit CheckedBackend(std::unique_ptr<StorageBackend> inner) : inner_(std::move(inner)) {}
  CheckedBackend(const CheckedBackend&) = delete;
  CheckedBackend& operator=(const CheckedBackend&) = delete;
  // Closes the backend (ignoring the result) unless close() already ran.
  ~CheckedBackend();

  // The entry checks of a guarded call: PreviousIo after a failure,
  // DatabaseClosed after close; otherwise the shared hold that close waits
  // for.
  std::expected<Entry, StorageError> enter();

  // The guarded forwards. A failure latches the backend and comes back as Io.
  std::expected<uint64_t, StorageError> len();
  std::expected<void, StorageError> read(uint64_t offset, std::span<uint8_t> out);
  std::expected<void, StorageError> write(uint64_t offset, std::span<const uint8_t> data);
  std::expected<void, StorageError> read_vectored(uint64_t offset,
                                                  std::span<const std::span<uint8_t>> parts);
  std::expected<void, StorageError> write_vectored(uint64_t offset,
                                                   std::span<const std::span<const uint8_t>> parts);
  std::expected<void, StorageError> set_len(uint64_t len);
  std::expected<void, StorageError> sync_data();

  // Lock forwards: refused once the backend has failed or closed, otherwise
  // straight to the backend (no latching on failure; errors converted with
  // StorageError::from_lock_error).
  std::expected<void, StorageError> lock_range(const LockRange& range);
  std::expected<void, StorageError> lock_shared_range(const LockRange& range);
  std::expected<void, StorageError> unlock_range(const LockRange& range);
  std::expected<bool, StorageError> query_lock_range(const LockRange& range);
  std::expected<bool, StorageError> try_lock_range(const LockRange& range);
  std::expected<bool, StorageError> try_lock_shared_range(const LockRange& range);

  // Marks the backend closed, waits for the calls inside it, then closes it.
  std::expected<void, StorageError> close();

  // Fails the backend from now on, as a failed I/O call would: used when a
  // byte-range lock could not be given back, so other processes may be
  // stuck and this handle must not go on.
  void latch_failure() { io_failed_.store(true, std::memory_order_seq_cst); }
  bool io_failed() const { return io_failed_.load(std::memory_order_acquire); }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  StorageError refused() const;
  template <typename T>
  std::expected<T, StorageError> latch(std::expected<T, IoError> result);
  std::expected<void, StorageError> lock_check() const;

  std::unique_ptr<StorageBackend> inner_;
  // Guards nothing but the calls themselves: every guarded call holds it
  // shared, close exclusively. Taken after every lock of the page store and
  // before the backend's own.
  pw::RwLock<> io_lock_;
  // Latched by the first failed I/O call and by close.
  std::atomic<bool> io_failed_{false};
  std::atomic<bool> closed_{false};
};

}  // namespace velk
