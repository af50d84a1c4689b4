// The page arena of indexing: records carved from 1 MiB pages and addressed
// by 32-bit arena addresses instead of pointers. Nothing is freed on its own;
// the arena is dropped as a whole with the segment writer or columnar writer
// that owns it. Pages never move, so an address stays valid for the arena's
// life; records are read and written as raw byte copies, unaligned.
//
//   Addr bits  31..20       19..0
//              page number  byte offset inside the page
//   0xFFFFFFFF is the null address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "base/internal_fault.h"

namespace tessivo::arena {

inline constexpr uint32_t kPageBits = 20;
inline constexpr size_t kPageSize = size_t{1} << kPageBits;  // 1,048,576
inline constexpr uint32_t kMaxPages = 4096;

class Addr {
 public:
  constexpr Addr() = default;
  constexpr explicit Addr(uint32_t raw) : raw_(raw) {}
  static constexpr Addr null() { return Addr(0xFFFFFFFFu); }
  static constexpr Addr new_addr(uint32_t page_id, uint32_t offset) {
    return Addr(page_id << kPageBits | offset);
  }

  constexpr bool is_null() const { return raw_ == 0xFFFFFFFFu; }
  constexpr uint32_t page_id() const { return raw_ >> kPageBits; }
  constexpr uint32_t page_local_addr() const { return raw_ & (uint32_t(kPageSize) - 1); }
  // The address n bytes further on. Requires the result to stay in the page.
  constexpr Addr offset(uint32_t n) const { return Addr(raw_ + n); }
  constexpr uint32_t raw() const { return raw_; }
  // "Addr(1048576)".
  std::string debug_string() const;
  friend constexpr bool operator==(Addr, Addr) = default;

 private:
  uint32_t raw_ = 0xFFFFFFFFu;
};

// Owns its pages (anonymous zero-filled memory, so untouched bytes of a page
// cost nothing). Movable, not copyable.
class MemoryArena {
 public:
  // An arena with page 0, empty.
  MemoryArena();
  MemoryArena(MemoryArena&&) noexcept = default;
  MemoryArena& operator=(MemoryArena&&) noexcept = default;
  MemoryArena(const MemoryArena&) = delete;
  MemoryArena& operator=(const MemoryArena&) = delete;

  // Carves len bytes (at most one page) from the last page, or from a new
  // page when they do not fit; the rest of the old page stays unused.
  Addr allocate_space(size_t len);
  // Appends a zero-filled page whose first len bytes count as used and
  // returns its first address. An arena holds at most 4,096 pages: the
  // 4,097th is an internal fault ("assertion failed: page_id < 4096").
  Addr add_page(size_t len);

  // (pages - 1) * 1 MiB + bytes used in the last page.
  size_t len() const;
  bool is_empty() const { return len() == 0; }
  // Pages * 1 MiB.
  size_t mem_usage() const { return pages_.size() * kPageSize; }
  size_t num_pages() const { return pages_.size(); }

  // n bytes at addr. Requires addr + n inside one page.
  std::span<const uint8_t> slice(Addr addr, size_t n) const { return {ptr(addr), n}; }
  std::span<uint8_t> slice_mut(Addr addr, size_t n) { return {ptr(addr), n}; }
  // The rest of addr's page from addr on.
  std::span<const uint8_t> slice_from(Addr addr) const {
    return {ptr(addr), kPageSize - addr.page_local_addr()};
  }

  template <typename T>
  T read(Addr addr) const {
    static_assert(std::is_trivially_copyable_v<T>);
    T v;
    std::memcpy(&v, ptr(addr), sizeof(T));
    return v;
  }
  template <typename T>
  void write_at(Addr addr, const T& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(ptr(addr), &v, sizeof(T));
  }

 private:
  struct PageDeleter {
    void operator()(uint8_t* p) const noexcept;
  };
  struct Page {
    std::unique_ptr<uint8_t, PageDeleter> data;
    size_t len = 0;
  };
  uint8_t* ptr(Addr addr) const {
    PW_ASSERT(addr.page_id() < pages_.size());
    return pages_[addr.page_id()].data.get() + addr.page_local_addr();
  }
  std::vector<Page> pages_;
};

}  // namespace tessivo::arena
