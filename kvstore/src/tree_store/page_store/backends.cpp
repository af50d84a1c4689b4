/*
 * Supplies the shared parts of the byte stores: text and hashing for lock ranges, the part-by-part
 * defaults for vectored I/O, the in-memory store and the faulting half of the read-only wrapper.
 * The in-memory store keeps its bytes in one vector behind a reader-writer lock, and its reads and
 * writes pass `in_range` under that lock before copying, so a concurrent `set_len` cannot move or
 * shorten the bytes in between.
 */
#include "tree_store/page_store/backends.h"

#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/internal_fault.h"
#include "messages.h"
#include "tree_store/page_store/fast_hash.h"

namespace velk {

namespace {

std::string bound_text(const LockBound& b) {
  switch (b.kind) {
    case LockBound::Kind::Included:
      return fmt::format("Included({})", b.value);
    case LockBound::Kind::Excluded:
      return fmt::format("Excluded({})", b.value);
    case LockBound::Kind::Unbounded:
      return "Unbounded";
  }
  return "Unbounded";
}

// Equal bounds must hash alike, and equality ignores the value of an Unbounded bound, so that
// value counts as 0 here. The kind goes into the top two bits: Included(5) stays 5, while
// Excluded(5) becomes 5 ^ (1 << 62).
uint64_t bound_key(const LockBound& b) {
  uint64_t v = b.kind == LockBound::Kind::Unbounded ? 0 : b.value;
  return v ^ (uint64_t(b.kind) << 62);
}

IoError out_of_range() {
  return IoError::with_message(IoErrorKind::InvalidInput, msg::kIndexOutOfRange);
}

// offset + size when it fits 64 bits and the length; else nothing.
bool in_range(uint64_t offset, size_t size, uint64_t length) {
  // Subtracting first keeps the sum from wrapping: offset 2^64 - 5 with size 10 would add up to 5
  // and seem to fit, but it exceeds 2^64 - 11 and is refused.
  return offset <= std::numeric_limits<uint64_t>::max() - size && offset + size <= length;
}

}  // namespace

std::string LockRange::debug_string() const {
  return fmt::format("({}, {})", bound_text(start), bound_text(end));
}

size_t LockRangeHash::operator()(const LockRange& r) const {
  return FastHasher64::hash(bound_key(r.start) * 31 + bound_key(r.end));
}

// ---- StorageBackend

std::expected<void, IoError> StorageBackend::read_vectored(
    uint64_t offset, std::span<const std::span<uint8_t>> parts) {
  // Parts filled before a failure keep their new bytes.
  for (std::span<uint8_t> part : parts) {
    if (auto got = read(offset, part); !got) return got;
    offset += part.size();
  }
  return {};
}

std::expected<void, IoError> StorageBackend::write_vectored(
    uint64_t offset, std::span<const std::span<const uint8_t>> parts) {
  for (std::span<const uint8_t> part : parts) {
    // Not atomic: parts before the failing one stay written.
    if (auto written = write(offset, part); !written) return written;
    offset += part.size();
  }
  return {};
}

// ---- InMemoryBackend

std::string InMemoryBackend::debug_string() const {
  auto data = data_.read_or_fault(msg::kReadLockFailed);
  return fmt::format("InMemoryBackend {{ len: {} }}", data->size());
}

std::expected<uint64_t, IoError> InMemoryBackend::len() {
  return data_.read_or_fault(msg::kReadLockFailed)->size();
}

std::expected<void, IoError> InMemoryBackend::read(uint64_t offset, std::span<uint8_t> out) {
  auto data = data_.read_or_fault(msg::kReadLockFailed);
  if (!in_range(offset, out.size(), data->size())) return std::unexpected(out_of_range());
  // `memcpy` requires valid pointers even for zero bytes, and an empty span or vector may hold
  // null.
  if (!out.empty()) std::memcpy(out.data(), data->data() + offset, out.size());
  return {};
}

std::expected<void, IoError> InMemoryBackend::set_len(uint64_t len) {
  auto data = data_.write_or_fault(msg::kWriteLockFailed);
  data->resize(len, 0);
  return {};
}

std::expected<void, IoError> InMemoryBackend::write(uint64_t offset,
                                                    std::span<const uint8_t> bytes) {
  auto data = data_.write_or_fault(msg::kWriteLockFailed);
  if (!in_range(offset, bytes.size(), data->size())) return std::unexpected(out_of_range());
  if (!bytes.empty()) std::memcpy(data->data() + offset, bytes.data(), bytes.size());
  return {};
}

std::expected<void, IoError> InMemoryBackend::write_vectored(
    uint64_t offset, std::span<const std::span<const uint8_t>> parts) {
  auto data = data_.write_or_fault(msg::kWriteLockFailed);
  size_t total = 0;
  for (std::span<const uint8_t> part : parts) {
    // A wrapped total could pass the range check below while the parts run past the end.
    if (part.size() > std::numeric_limits<uint64_t>::max() - total)
      return std::unexpected(out_of_range());
    total += part.size();
  }
  // One check covers the whole run, so the copy loop advances `offset` without checking again.
  if (!in_range(offset, total, data->size())) return std::unexpected(out_of_range());
  for (std::span<const uint8_t> part : parts) {
    if (!part.empty()) std::memcpy(data->data() + offset, part.data(), part.size());
    offset += part.size();
  }
  return {};
}

// ---- ReadOnlyBackend

std::string ReadOnlyBackend::debug_string() const {
  return fmt::format("ReadOnlyBackend {{ inner: {} }}", inner_->debug_string());
}

std::expected<void, IoError> ReadOnlyBackend::set_len(uint64_t) {
  pw::internal_fault(msg::kUnreachable);
}
std::expected<void, IoError> ReadOnlyBackend::sync_data() { pw::internal_fault(msg::kUnreachable); }
std::expected<void, IoError> ReadOnlyBackend::write(uint64_t, std::span<const uint8_t>) {
  pw::internal_fault(msg::kUnreachable);
}
// Overridden because the inherited loop would report success for an empty `parts` without ever
// reaching `write`.
std::expected<void, IoError> ReadOnlyBackend::write_vectored(
    uint64_t, std::span<const std::span<const uint8_t>>) {
  pw::internal_fault(msg::kUnreachable);
}

}  // namespace velk
