// Pages come from anonymous private mappings: zero-filled by the kernel and
// backed by memory only where they are written.
#include "tessivo/arena/memory_arena.h"

#include <sys/mman.h>

#include <fmt/format.h>

#include <new>

namespace tessivo::arena {

std::string Addr::debug_string() const { return fmt::format("Addr({})", raw_); }

void MemoryArena::PageDeleter::operator()(uint8_t* p) const noexcept { ::munmap(p, kPageSize); }

MemoryArena::MemoryArena() {
  pages_.reserve(16);
  // allocate_space looks at the last page without checking that one exists, so the arena starts
  // with a page.
  add_page(0);
}

// len is the space already taken on the new page by the allocation that caused it, which therefore
// starts at offset 0.
Addr MemoryArena::add_page(size_t len) {
  const size_t page_id = pages_.size();
  PW_ASSERT_MSG(page_id < kMaxPages, "assertion failed: page_id < 4096");
  PW_ASSERT(len <= kPageSize);
  void* p = ::mmap(nullptr, kPageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  pages_.push_back(Page{std::unique_ptr<uint8_t, PageDeleter>(static_cast<uint8_t*>(p)), len});
  return Addr::new_addr(uint32_t(page_id), 0);
}

Addr MemoryArena::allocate_space(size_t len) {
  PW_ASSERT(len <= kPageSize);
  Page& last = pages_.back();
  // An allocation never spans two pages. If it does not fit, the rest of the current page stays
  // unused.
  if (last.len + len > kPageSize) return add_page(len);
  const Addr addr = Addr::new_addr(uint32_t(pages_.size() - 1), uint32_t(last.len));
  last.len += len;
  return addr;
}

// Earlier pages count as full, including their unused ends, so this can exceed the sum of the
// allocated lengths.
size_t MemoryArena::len() const { return (pages_.size() - 1) * kPageSize + pages_.back().len; }

}  // namespace tessivo::arena
