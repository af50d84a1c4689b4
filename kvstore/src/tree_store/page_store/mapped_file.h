// A read-only shared mapping of a database file, through which the page
// cache reads committed pages in place: no system call and no copy per page.
//
// A mapped read past the end of the file (another process shortened it) or
// over a page the system cannot read raises SIGBUS. Every mapping is
// watched by the process's one handler of such faults (base's mapping
// faults), which turns a fault inside one of them into a mark on the file
// (`faulted`) and replaces the whole mapping with zero bytes, so the
// faulting read and every read after it go on over zeros instead of ending
// the process. A reader checks the mark after it is done with the bytes and
// answers an I/O error instead of what it read. Faults elsewhere go to the
// handler that was installed before, or end the process as they would have
// without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/mapping_faults.h"

namespace velk {

class MappedFile {
 public:
  // Maps `fd` (open for reading), a file of `len` bytes, with room for it to
  // grow to twice that (at least 16 MiB) before it is mapped again. None
  // when the system refuses: the caller then reads through the descriptor.
  // The descriptor must stay open while the mapping lives.
  static std::unique_ptr<MappedFile> map(int fd, uint64_t len);
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  // Unmaps every mapping of the file. Requires that no read of them runs.
  ~MappedFile();

  // The mapped bytes [offset, offset + len); empty when they lie beyond the
  // mapping. The bytes are the file's as they are now, also while another
  // writer changes them: a reader treats them as outside input and reads
  // each field once. They stay valid while this object lives, but reading
  // them is safe only where the caller checks `faulted` afterwards.
  std::span<const uint8_t> view(uint64_t offset, size_t len) const {
    const Mapping* m = current_.load(std::memory_order_acquire);
    if (m == nullptr || offset > m->size || len > m->size - offset) return {};
    return {m->base + offset, len};
  }
  // Whether some read of the mapping faulted; from then on every mapped
  // byte reads as zero. Checked after a read, it tells whether the bytes
  // read were the file's.
  bool faulted() const { return pw::mapping_failed(faulted_); }
  // The mark behind `faulted`, for a reader that checks it on every row
  // (pw::mapping_failed); it lives as long as this object.
  const std::atomic<bool>& fault_mark() const { return faulted_; }
  // Makes `len` bytes of the file readable through `view`, mapping it anew
  // (larger) when it has outgrown the mapping. The old mappings stay until
  // this object goes, as readers may still be using them. When the system
  // refuses, views beyond the old size stay empty.
  void grow(uint64_t len);

 private:
  struct Mapping {
    const uint8_t* base;
    uint64_t size;
  };
  explicit MappedFile(int fd) : fd_(fd) {}
  // Maps `size` bytes and makes the mapping current; false when refused.
  bool map_more(uint64_t size);

  int fd_;
  // The mapping views are taken from: the newest one.
  std::atomic<const Mapping*> current_{nullptr};
  // Set by the SIGBUS handler; never cleared.
  std::atomic<bool> faulted_{false};
  // Guards `mappings_` and their growth.
  std::mutex grow_mutex_;
  // Every mapping made, oldest first.
  std::vector<std::unique_ptr<Mapping>> mappings_;
};

}  // namespace velk
