// The storage backend interface: an abstract byte store with positional reads
// and writes, a length, a durable flush, a close, and byte-range locks that
// several processes (or several opens of one file) coordinate with. Also the
// in-memory backend and the read-only wrapper. The file backend lives in
// file_backend.h; the failure-latching guard the page cache uses in
// checked_backend.h.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "base/poison_mutex.h"
#include "velk/error.h"

namespace velk {

class MappedFile;

// One end of a lock range of file offsets.
struct LockBound {
  enum class Kind : uint8_t { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  uint64_t value = 0;  // unused when Unbounded

  static constexpr LockBound included(uint64_t v) { return {Kind::Included, v}; }
  static constexpr LockBound excluded(uint64_t v) { return {Kind::Excluded, v}; }
  static constexpr LockBound unbounded() { return {Kind::Unbounded, 0}; }
  friend constexpr bool operator==(const LockBound& a, const LockBound& b) {
    return a.kind == b.kind && (a.kind == Kind::Unbounded || a.value == b.value);
  }
};

// A range of file offsets to lock, as a pair of bounds. It may lie wholly
// beyond the end of the file.
struct LockRange {
  LockBound start;
  LockBound end;

  // [a, b)
  static constexpr LockRange half_open(uint64_t a, uint64_t b) {
    return {LockBound::included(a), LockBound::excluded(b)};
  }
  // Everything from offset 0 on.
  static constexpr LockRange whole_file() {
    return {LockBound::included(0), LockBound::unbounded()};
  }
  // Start Unbounded or Included(0), end Unbounded.
  constexpr bool is_whole_file() const {
    return (start.kind == LockBound::Kind::Unbounded ||
            (start.kind == LockBound::Kind::Included && start.value == 0)) &&
           end.kind == LockBound::Kind::Unbounded;
  }
  friend constexpr bool operator==(const LockRange&, const LockRange&) = default;
  std::string debug_string() const;
};

struct LockRangeHash {
  size_t operator()(const LockRange& r) const;
};

// An abstract byte store. Every operation may run concurrently with every
// other; a backend is owned by exactly one holder, and destroying it releases
// its resources.
class StorageBackend {
 public:
  virtual ~StorageBackend() = default;

  virtual std::string debug_string() const = 0;
  // Length in bytes.
  virtual std::expected<uint64_t, IoError> len() = 0;
  // Fills all of `out` from `offset`.
  virtual std::expected<void, IoError> read(uint64_t offset, std::span<uint8_t> out) = 0;
  // Fills `parts` in order with the bytes from `offset` on, as `read` would
  // fill their concatenation. The default reads the parts one by one
  // through `read` and stops at the first failure; a backend that can
  // scatter them in fewer calls overrides it.
  virtual std::expected<void, IoError> read_vectored(uint64_t offset,
                                                     std::span<const std::span<uint8_t>> parts);
  // Grows with zero bytes or truncates.
  virtual std::expected<void, IoError> set_len(uint64_t len) = 0;
  // Makes written data durable.
  virtual std::expected<void, IoError> sync_data() = 0;
  // Writes all of `data` at `offset`.
  virtual std::expected<void, IoError> write(uint64_t offset, std::span<const uint8_t> data) = 0;
  // Writes the concatenation of `parts` at `offset`, as `write` would write
  // it in one piece. The default writes the parts one by one through
  // `write` in order and stops at the first failure; a backend that can
  // gather them in fewer calls overrides it.
  virtual std::expected<void, IoError> write_vectored(
      uint64_t offset, std::span<const std::span<const uint8_t>> parts);
  // Releases what the backend holds (its locks); it is not used afterwards.
  virtual std::expected<void, IoError> close() = 0;
  // Where the backend's bytes can be read in place, if anywhere: the page
  // cache lends committed pages from there. Lives as long as the backend.
  virtual const MappedFile* mapped() const { return nullptr; }
  // Exclusive lock without waiting: true = acquired, false = held elsewhere.
  virtual std::expected<bool, BackendError> try_lock_range(const LockRange& range) = 0;
  // Shared lock without waiting.
  virtual std::expected<bool, BackendError> try_lock_shared_range(const LockRange& range) = 0;
  // Waits for an exclusive lock.
  virtual std::expected<void, BackendError> lock_range(const LockRange& range) = 0;
  // Waits for a shared lock.
  virtual std::expected<void, BackendError> lock_shared_range(const LockRange& range) = 0;
  virtual std::expected<void, BackendError> unlock_range(const LockRange& range) = 0;
  // True when some other holder has a lock overlapping the range.
  virtual std::expected<bool, BackendError> query_lock_range(const LockRange& range) = 0;
};

// Keeps the bytes in memory. Reads and writes must lie inside the current
// length ("Index out-of-range." otherwise); only set_len grows. Locks are
// granted at once and never conflict: one holder uses the bytes.
class InMemoryBackend final : public StorageBackend {
 public:
  InMemoryBackend() = default;
  InMemoryBackend(const InMemoryBackend&) = delete;
  InMemoryBackend& operator=(const InMemoryBackend&) = delete;

  std::string debug_string() const override;
  std::expected<uint64_t, IoError> len() override;
  std::expected<void, IoError> read(uint64_t offset, std::span<uint8_t> out) override;
  std::expected<void, IoError> set_len(uint64_t len) override;
  std::expected<void, IoError> sync_data() override { return {}; }
  std::expected<void, IoError> write(uint64_t offset, std::span<const uint8_t> data) override;
  // All parts under one hold of the lock; nothing is written when any part
  // lies outside the current length.
  std::expected<void, IoError> write_vectored(
      uint64_t offset, std::span<const std::span<const uint8_t>> parts) override;
  std::expected<void, IoError> close() override { return {}; }
  std::expected<bool, BackendError> try_lock_range(const LockRange&) override { return true; }
  std::expected<bool, BackendError> try_lock_shared_range(const LockRange&) override {
    return true;
  }
  std::expected<void, BackendError> lock_range(const LockRange&) override { return {}; }
  std::expected<void, BackendError> lock_shared_range(const LockRange&) override { return {}; }
  std::expected<void, BackendError> unlock_range(const LockRange&) override { return {}; }
  std::expected<bool, BackendError> query_lock_range(const LockRange&) override { return false; }

 private:
  // Guards the bytes. Taken shared by len and read, exclusively by write and
  // set_len; innermost lock (nothing is taken while it is held). A poisoned
  // lock is an internal fault.
  mutable pw::RwLock<std::vector<uint8_t>> data_;
};

// Wraps a backend for a database opened read-only: length, reads, locks and
// close pass through; write, set_len and sync_data must never be reached (the
// internal fault "internal error: entered unreachable code").
class ReadOnlyBackend final : public StorageBackend {
 public:
  explicit ReadOnlyBackend(std::unique_ptr<StorageBackend> inner) : inner_(std::move(inner)) {}
  ReadOnlyBackend(const ReadOnlyBackend&) = delete;
  ReadOnlyBackend& operator=(const ReadOnlyBackend&) = delete;

  std::string debug_string() const override;
  std::expected<uint64_t, IoError> len() override { return inner_->len(); }
  std::expected<void, IoError> read(uint64_t offset, std::span<uint8_t> out) override {
    return inner_->read(offset, out);
  }
  std::expected<void, IoError> read_vectored(uint64_t offset,
                                             std::span<const std::span<uint8_t>> parts) override {
    return inner_->read_vectored(offset, parts);
  }
  std::expected<void, IoError> set_len(uint64_t) override;
  std::expected<void, IoError> sync_data() override;
  std::expected<void, IoError> write(uint64_t, std::span<const uint8_t>) override;
  std::expected<void, IoError> write_vectored(uint64_t,
                                              std::span<const std::span<const uint8_t>>) override;
  std::expected<void, IoError> close() override { return inner_->close(); }
  const MappedFile* mapped() const override { return inner_->mapped(); }
  std::expected<bool, BackendError> try_lock_range(const LockRange& r) override {
    return inner_->try_lock_range(r);
  }
  std::expected<bool, BackendError> try_lock_shared_range(const LockRange& r) override {
    return inner_->try_lock_shared_range(r);
  }
  std::expected<void, BackendError> lock_range(const LockRange& r) override {
    return inner_->lock_range(r);
  }
  std::expected<void, BackendError> lock_shared_range(const LockRange& r) override {
    return inner_->lock_shared_range(r);
  }
  std::expected<void, BackendError> unlock_range(const LockRange& r) override {
    return inner_->unlock_range(r);
  }
  std::expected<bool, BackendError> query_lock_range(const LockRange& r) override {
    return inner_->query_lock_range(r);
  }

 private:
  std::unique_ptr<StorageBackend> inner_;
};

}  // namespace velk
