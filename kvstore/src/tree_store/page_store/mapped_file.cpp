/*
 * Keeps a read-only shared mapping of a file and adds a larger one when the file outgrows it. map
 * and grow both call map_more while holding grow_mutex_; it publishes the new mapping through
 * current_, while older ones stay in mappings_ until destruction, so pointers into them remain
 * mapped.
 */
#include "tree_store/page_store/mapped_file.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdint>

#include "base/mapping_faults.h"

namespace velk {

namespace {

constexpr uint64_t kLeastMapping = uint64_t(16) << 20;

// Room for a file of `len` bytes to double before it is mapped again.
uint64_t mapping_size_for(uint64_t len) {
  // A 20 MiB file rounds up to 32 MiB and gets a 64 MiB mapping; lengths up to 8 MiB get the 16
  // MiB minimum.
  return std::max(kLeastMapping, std::bit_ceil(std::max<uint64_t>(len, 1)) * 2);
}

}  // namespace

std::unique_ptr<MappedFile> MappedFile::map(int fd, uint64_t len) {
  std::unique_ptr<MappedFile> file(new MappedFile(fd));
  std::lock_guard lock(file->grow_mutex_);
  if (!file->map_more(mapping_size_for(len))) return nullptr;
  return file;
}

MappedFile::~MappedFile() {
  current_.store(nullptr, std::memory_order_release);
  for (const auto& m : mappings_) {
    pw::unwatch_mapping(m->base);
    ::munmap(const_cast<uint8_t*>(m->base), m->size);
  }
}

bool MappedFile::map_more(uint64_t size) {
  // After a fault every read answers an error: nothing more to map.
  if (faulted() || size > SIZE_MAX) return false;
  void* at = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd_, 0);
  if (at == MAP_FAILED) return false;
  auto mapping = std::make_unique<Mapping>(Mapping{static_cast<const uint8_t*>(at), size});
  if (!pw::watch_mapping(mapping->base, size, &faulted_)) {
    ::munmap(at, static_cast<size_t>(size));
    return false;
  }
  current_.store(mapping.get(), std::memory_order_release);
  mappings_.push_back(std::move(mapping));
  return true;
}

void MappedFile::grow(uint64_t len) {
  std::lock_guard lock(grow_mutex_);
  const Mapping* m = current_.load(std::memory_order_relaxed);
  if (m != nullptr && len <= m->size) return;
  // If this fails, current_ still points to the previous, smaller mapping.
  map_more(mapping_size_for(len));
}

}  // namespace velk
