// Page numbers, the page handles the B-tree code reads and writes through,
// and the record of the pages a write transaction allocated for a tree.
#pragma once

#include <algorithm>
#include <atomic>
#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/poison_mutex.h"
#include "tree_store/page_store/fast_hash.h"
#include "velk/error.h"

namespace velk {

// The address of a page: its region, its index inside the region counted in
// blocks of its own length, and its order (the page is page_size << order
// bytes long).
//
// Stored form, a little-endian u64:
//   bits  0-19  page_index (written as page_index & 0xFFFFF)
//   bits 20-39  region (written as region & 0xFFFFF)
//   bits 40-58  zero when written, ignored when read
//   bits 59-63  page_order
// Reading keeps only 20 - order index bits, so an order-20 page has index 0.
struct PageNumber {
  static constexpr uint8_t kMaxOrder = 20;

  uint32_t region = 0;
  uint32_t page_index = 0;
  uint8_t page_order = 0;

  constexpr PageNumber() = default;
  constexpr PageNumber(uint32_t region, uint32_t page_index, uint8_t page_order)
      : region(region), page_index(page_index), page_order(page_order) {}

  static constexpr PageNumber from_le_bytes(uint64_t v) {
    auto order = static_cast<uint8_t>(v >> 59);
    auto region = static_cast<uint32_t>((v >> 20) & 0xFFFFF);
    // An order of 20 or more leaves no index bits.
    uint32_t index_mask = order >= 20 ? 0 : (0xFFFFFu >> order);
    return PageNumber(region, static_cast<uint32_t>(v) & index_mask, order);
  }
  constexpr uint64_t to_le_bytes() const {
    return (uint64_t(page_index) & 0xFFFFF) | ((uint64_t(region) & 0xFFFFF) << 20) |
           (uint64_t(page_order) << 59);
  }

  // page_size << page_order.
  constexpr uint64_t page_size_bytes(uint32_t page_size) const {
    return uint64_t(page_size) << page_order;
  }

  // The byte offset of the page in the file: the header page, `region` whole
  // regions of `region_bytes` each, the region's header pages, then the page.
  constexpr uint64_t address(uint32_t page_size, uint64_t region_bytes,
                             uint64_t region_header_bytes) const {
    return uint64_t(page_size) + uint64_t(region) * region_bytes + region_header_bytes +
           uint64_t(page_index) * page_size_bytes(page_size);
  }

  // Start of the page inside its region, in order-0 pages, computed in 32
  // bits as the order relation defines it.
  constexpr uint32_t start_position() const {
    uint32_t scale = page_order >= 32 ? 0 : (uint32_t(1) << page_order);
    return page_index * scale;
  }

  friend constexpr bool operator==(const PageNumber&, const PageNumber&) = default;
  // By region, then by start position inside the region, whatever the orders.
  // Two different pages at one position overlap: an internal fault.
  friend std::strong_ordering operator<=>(const PageNumber& a, const PageNumber& b);

  // "r{region}.{page_index}/{page_order}"
  std::string debug_string() const;
};

struct PageNumberHash {
  size_t operator()(const PageNumber& p) const { return FastHasher64::hash(p.to_le_bytes()); }
};

using PageNumberSet = std::unordered_set<PageNumber, PageNumberHash>;

// Asks the processor to start loading the cache line at `p` into all
// levels of its caches; never reads it, so any address will do. Written
// out in assembly where it can be: the compiler may drop its own prefetch
// built-in as dead code when the prefetched address feeds nothing else.
inline void prefetch_line(const void* p) {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p);
#endif
}

// Asks the processor to start loading every cache line of [p, p + len), so
// that a search through them waits for memory once, not once per probe.
inline void prefetch_lines(const uint8_t* p, size_t len) {
  auto at = reinterpret_cast<uintptr_t>(p) & ~uintptr_t(63);
  auto end = reinterpret_cast<uintptr_t>(p) + len;
  for (; at < end; at += 64) prefetch_line(reinterpret_cast<const void*>(at));
}

// Prefetches the lines of bytes [span.first, span.first + span.second) of
// the `len` bytes at `at`, as far as they lie inside them; never reads them.
inline void prefetch_span(const uint8_t* at, size_t len, std::pair<uint32_t, uint32_t> span) {
  if (span.second == 0 || span.first >= len) return;
  prefetch_lines(at + span.first, std::min<size_t>(span.second, len - span.first));
}

// Parts of a page that a reader of its bytes will probably touch besides
// its first line, as [start, start + len) byte ranges (len 0 names none):
// where the search runs, and where the value it looks for probably lies.
// Hints for prefetching only; a wrong one costs a wasted memory load.
struct LikelySpans {
  std::pair<uint32_t, uint32_t> search{0, 0};
  std::pair<uint32_t, uint32_t> value{0, 0};
};

// A page's bytes, shared by reference count. Copies share the bytes.
class PageBytes {
 public:
  PageBytes() = default;
  // `size` zero bytes.
  static PageBytes zeroed(size_t size);
  // `size` bytes of unspecified contents, for a caller that overwrites all.
  static PageBytes uninitialized(size_t size);
  static PageBytes copy_of(std::span<const uint8_t> bytes);
  // A view of `bytes` that owns nothing and shares no count: a page lent in
  // place where the file is mapped. Its holder makes sure the bytes outlive
  // every copy (see PageReader::lend_in_place); copying one costs nothing.
  static PageBytes lent(std::span<const uint8_t> bytes);

  std::span<const uint8_t> bytes() const { return {data_.get(), size_}; }
  size_t size() const { return size_; }
  // How many PageBytes share these bytes.
  long use_count() const { return data_.use_count(); }
  explicit operator bool() const { return data_ != nullptr; }
  // Whether these are lent bytes (see `lent`), which no count keeps alive.
  bool is_lent() const { return data_ != nullptr && data_.use_count() == 0; }

  // Writable access for the one owner of the bytes; callers make sure nobody
  // reads them meanwhile.
  std::span<uint8_t> mutable_bytes_unchecked() { return {data_.get(), size_}; }

 private:
  std::shared_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};

// Gives the memory of the page buffers nobody holds back to the system: all
// but the first 4 KiB (which keeps the free list going) of every free buffer
// of 64 KiB or more. A buffer handed out again faults its pages in anew.
void return_free_page_buffers();
// The bytes `return_free_page_buffers` would give back now.
size_t free_page_buffer_bytes();

// A read-only page: its number and its shared, immutable bytes. The bytes
// stay readable for every holder, also after the page has been freed.
class PageImpl {
 public:
  PageImpl(PageNumber number, PageBytes bytes) : number_(number), bytes_(std::move(bytes)) {}

  std::span<const uint8_t> memory() const { return bytes_.bytes(); }
  PageNumber get_page_number() const { return number_; }
  const PageBytes& shared_bytes() const { return bytes_; }
  // Whether the bytes are lent in place (PageBytes::lent): valid only as
  // long as whoever lent them says, so never to be handed on.
  bool is_lent() const { return bytes_.is_lent(); }
  // "PageImpl: page_number=r0.1/0"
  std::string debug_string() const;

 private:
  PageNumber number_;
  PageBytes bytes_;
};

// Where a writable page's buffer goes when the page is dropped: the write
// buffer of the page cache.
class PageReturn {
 public:
  virtual ~PageReturn() = default;
  // Takes the buffer back. `key` is what the owner gave the page.
  virtual void return_page(uint64_t key, PageBytes bytes) noexcept = 0;
};

// A writable page of the running write transaction. It moves, never copies;
// dropping it hands the buffer back to its owner.
class PageMut {
 public:
  PageMut(PageNumber number, PageBytes bytes, std::shared_ptr<PageReturn> owner = nullptr,
          uint64_t key = 0)
      : number_(number), bytes_(std::move(bytes)), owner_(std::move(owner)), key_(key) {}
  PageMut(PageMut&& other) noexcept;
  PageMut& operator=(PageMut&& other) noexcept;
  PageMut(const PageMut&) = delete;
  PageMut& operator=(const PageMut&) = delete;
  ~PageMut();

  std::span<const uint8_t> memory() const { return bytes_.bytes(); }
  // The same bytes, writable, in place. Requires that nobody else holds the
  // buffer (an internal fault otherwise; never a silent copy).
  std::span<uint8_t> memory_mut();
  PageNumber get_page_number() const { return number_; }

  // The buffer with its owner and key, taken out of the handle, which then
  // gives nothing back when dropped: for a keeper that hands the same
  // buffer out again before it goes home.
  struct Loan {
    PageNumber number;
    PageBytes bytes;
    std::shared_ptr<PageReturn> owner;
    uint64_t key = 0;
  };
  Loan into_loan() &&;

 private:
  void give_back() noexcept;

  PageNumber number_;
  PageBytes bytes_;
  std::shared_ptr<PageReturn> owner_;
  uint64_t key_;
};

// The allocated-pages record of a write transaction's tree: which pages the
// transaction allocated for it and has not freed. Shared by reference count;
// safe to call from any thread. Once closed, its set has been handed over and
// any further use is the internal fault "Page tracker is closed".
class PageTracker {
 public:
  // A tracker recording pages, with `active` set.
  static std::shared_ptr<PageTracker> new_tracking();
  // A tracker that records nothing, with `active` clear.
  static std::shared_ptr<PageTracker> new_disabled();
  // A tracker that was never open.
  static std::shared_ptr<PageTracker> new_closed();

  PageTracker(const PageTracker&) = delete;
  PageTracker& operator=(const PageTracker&) = delete;

  // Records a newly allocated page. Requires: not already recorded.
  void insert(PageNumber page);
  // Forgets a freed page. Requires: recorded.
  void remove(PageNumber page);
  // Hands over the recorded set (empty when disabled) and closes the record.
  // A poisoned lock answers LockPoisoned with the caller's place.
  std::expected<PageNumberSet, StorageError> close(
      std::source_location where = std::source_location::current());
  // Hands over the recorded set and goes on with an empty one (disabled:
  // answers an empty set and stays disabled).
  PageNumberSet reset();
  // Stops recording and drops the set.
  void disable();
  // True unless recording a non-empty set.
  bool is_empty();

 private:
  struct Disabled {};
  struct Closed {};
  using Policy = std::variant<Disabled, PageNumberSet, Closed>;

  PageTracker(Policy policy, bool active) : policy_(std::move(policy)), active_(active) {}

  // Guards the tracker's state. Innermost lock of the store: nothing is
  // taken while it is held.
  pw::Mutex<Policy> policy_;
  // Lets insert and remove skip the lock while nothing is recorded.
  std::atomic<bool> active_;
};

}  // namespace velk

template <>
struct fmt::formatter<velk::PageNumber> : fmt::formatter<std::string> {
  auto format(const velk::PageNumber& p, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(p.debug_string(), ctx);
  }
};
