/*
 * Allocates, grows and frees the memory behind OwnedBuffer with calloc, realloc and free, so the
 * three have to stay one allocator family. An empty buffer holds no memory at all.
 */
#include "core_side/wire.h"

#include <cstdlib>
#include <limits>
#include <new>

namespace pw::bridge {

bool OwnedBuffer::valid(const ByteBuffer& buf) {
  if (buf.data == nullptr) return buf.capacity == 0 && buf.len == 0;
  return buf.len <= buf.capacity;
}

void OwnedBuffer::release_memory(const ByteBuffer& buf) {
  // Non-null data with capacity 0 passes valid() but counts as owning nothing, so it is not freed;
  // reserve likewise does not hand it to realloc.
  if (buf.data != nullptr && buf.capacity != 0) std::free(buf.data);
}

OwnedBuffer OwnedBuffer::zeroed(uint64_t size) {
  OwnedBuffer out;
  if (size == 0) return out;
  if (size > std::numeric_limits<size_t>::max()) throw std::bad_alloc();
  auto* data = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(size), 1));
  if (data == nullptr) throw std::bad_alloc();
  out.buf_ = ByteBuffer{size, size, data};
  return out;
}

OwnedBuffer OwnedBuffer::copy_of(std::span<const uint8_t> bytes) {
  OwnedBuffer out;
  out.append(bytes.data(), bytes.size());
  return out;
}

void OwnedBuffer::reserve(uint64_t additional) {
  if (buf_.capacity - buf_.len >= additional) return;
  uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  PW_ASSERT_MSG(additional <= limit - buf_.len,
                "buffer reservation of {} more bytes is beyond the signed 64-bit range",
                additional);
  uint64_t wanted = buf_.len + additional;
  // Grow geometrically so that appending one value at a time stays linear.
  uint64_t capacity = std::max<uint64_t>(wanted, std::min(limit, buf_.capacity * 2));
  // The floor of 64 serves the first append: 4 bytes into an empty buffer allocate 64. Later, with
  // capacity 64 and length 60, 10 more bytes give max(70, 128) = 128.
  capacity = std::max<uint64_t>(capacity, 64);
  if (capacity > std::numeric_limits<size_t>::max()) throw std::bad_alloc();
  // When realloc fails, the old block stays allocated and buf_ still describes it, so the
  // destructor can free it after the throw.
  void* grown = std::realloc(buf_.capacity ? buf_.data : nullptr, static_cast<size_t>(capacity));
  if (grown == nullptr) throw std::bad_alloc();
  buf_.data = static_cast<uint8_t*>(grown);
  buf_.capacity = capacity;
}

}  // namespace pw::bridge
