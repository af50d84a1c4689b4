#include "tree_store/page_store/base.h"

#include <pthread.h>
#include <sys/mman.h>

#include <array>
#include <bit>
#include <cstring>
#include <mutex>
#include <optional>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "base/internal_fault.h"
#include "messages.h"

namespace velk {

void FastHasher64::write(std::span<const uint8_t>) { pw::internal_fault(msg::kOnlyHashing8Bytes); }

std::strong_ordering operator<=>(const PageNumber& a, const PageNumber& b) {
  if (auto c = a.region <=> b.region; c != 0) return c;
  uint32_t pa = a.start_position();
  uint32_t pb = b.start_position();
  if (a.page_order == b.page_order || pa != pb) {
    if (pa != pb) return pa <=> pb;
    return a.page_index <=> b.page_index;
  }
  pw::internal_fault(msg::kPageOverlap, a.debug_string(), b.debug_string());
}

std::string PageNumber::debug_string() const {
  return fmt::format("r{}.{}/{}", region, page_index, page_order);
}

namespace {

// Page buffers of 4 KiB times a power of two, up to 2 MiB, come from 2 MiB
// chunks. A size's first chunks are mapped as they are; from its second
// mapping on, transparent huge pages are asked for: a fresh buffer then
// costs one page fault per 512 base pages instead of one per page, and a
// page that is read takes one TLB entry per chunk. Asked for from the start,
// a huge page would make the first few buffers of every size hold 2 MiB
// each, where a store that reads little (a catalogue once loaded) keeps a
// few dozen small pages. Each size has a free list of the
// buffers given back and a bump range of the chunks it carves from; buffers
// are handed out again and chunks are never unmapped (the page caches'
// budgets bound what is ever in use). Other sizes, and every size when a
// chunk cannot be mapped, come from the heap. Under AddressSanitizer a
// chunk starts poisoned and only buffers in use are readable, so a read
// past a buffer into free space or of a buffer given back is still caught.
class PageArena {
 public:
  static constexpr size_t kChunk = size_t(2) << 20;
  static constexpr size_t kChunksAtOnce = 8;  // mapped by one call
  static constexpr size_t kSmallest = 4096;
  static constexpr size_t kClasses = 10;  // 4 KiB << 0 .. 9
  static constexpr size_t kTrimmedFrom = size_t(64) << 10;

  // A forked child finds every class unlocked: the forking thread holds all
  // of them across the fork, as the heap does with its own locks.
  PageArena() { ::pthread_atfork(&lock_all, &unlock_all, &unlock_all); }

  // The size class of `size`, or none.
  static std::optional<size_t> class_of(size_t size) {
    if (size < kSmallest || size > kChunk || !std::has_single_bit(size)) return std::nullopt;
    return size_t(std::countr_zero(size) - std::countr_zero(kSmallest));
  }

  // A buffer of class `c`, or null when no chunk can be mapped.
  uint8_t* allocate(size_t c) {
    const size_t size = kSmallest << c;
    Class& k = classes_[c];
    std::lock_guard lock(k.mu);
    uint8_t* p = nullptr;
    if (k.free != nullptr) {
      p = k.free;
      unpoison(p, sizeof(uint8_t*));
      std::memcpy(&k.free, p, sizeof(uint8_t*));
      if (k.untrimmed > 0) --k.untrimmed;
    } else {
      if (k.bump == k.end) {
        uint8_t* chunks = map_chunks(k.mapped > 0);
        if (chunks == nullptr) return nullptr;
        ++k.mapped;
        k.bump = chunks;
        k.end = chunks + kChunksAtOnce * kChunk;
      }
      p = k.bump;
      k.bump += size;
    }
    unpoison(p, size);
    return p;
  }

  // The pages of every free buffer of at least kTrimmedFrom bytes but the
  // first go back to the system. Only the buffers given back since the last
  // trim are visited: the others hold no more than their first page.
  void trim() {
    for (size_t c = 0; c < kClasses; ++c) {
      const size_t size = kSmallest << c;
      if (size < kTrimmedFrom) continue;
      Class& k = classes_[c];
      std::lock_guard lock(k.mu);
      uint8_t* p = k.free;
      for (; k.untrimmed > 0; --k.untrimmed) {
        PW_ASSERT(p != nullptr);
        (void)::madvise(p + kSmallest, size - kSmallest, MADV_DONTNEED);
        unpoison(p, sizeof(uint8_t*));
        uint8_t* next = nullptr;
        std::memcpy(&next, p, sizeof(uint8_t*));
        poison(p, sizeof(uint8_t*));
        p = next;
      }
    }
  }

  // The bytes `trim` would give back.
  size_t untrimmed_bytes() {
    size_t bytes = 0;
    for (size_t c = 0; c < kClasses; ++c) {
      const size_t size = kSmallest << c;
      if (size < kTrimmedFrom) continue;
      Class& k = classes_[c];
      std::lock_guard lock(k.mu);
      bytes += k.untrimmed * (size - kSmallest);
    }
    return bytes;
  }

  // Takes back a buffer of class `c`.
  void release(uint8_t* p, size_t c) noexcept {
    Class& k = classes_[c];
    std::lock_guard lock(k.mu);
    std::memcpy(p, &k.free, sizeof(uint8_t*));
    k.free = p;
    ++k.untrimmed;
    poison(p, kSmallest << c);
  }

 private:
  struct Class {
    // Guards the free list and the bump range. Innermost lock: nothing is
    // taken while it is held.
    std::mutex mu;
    uint8_t* free = nullptr;  // the first given-back buffer; each holds the next
    // The first this many buffers of the free list were given back since the
    // last trim (a buffer given back goes first, and one handed out is taken
    // from the front); the pages of the others went back to the system.
    size_t untrimmed = 0;
    uint8_t* bump = nullptr;  // [bump, end): never handed out yet
    uint8_t* end = nullptr;
    size_t mapped = 0;  // calls of map_chunks for this class
  };

  static void lock_all();
  static void unlock_all();

  // Fresh chunks (kChunksAtOnce of them, one after another), the first
  // aligned to the chunk size, in huge pages when `huge` and the system
  // gives them; or null. Mapping several at once keeps the calls that
  // change the process's mappings rare: each waits for every other thread's
  // call that holds them (a block decoder faulting in its pages), and makes
  // every later such call wait behind it.
  static uint8_t* map_chunks(bool huge) {
    constexpr size_t kMapped = (kChunksAtOnce + 1) * kChunk;
    void* raw =
        ::mmap(nullptr, kMapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    auto start = reinterpret_cast<uintptr_t>(raw);
    uintptr_t aligned = (start + kChunk - 1) & ~(uintptr_t(kChunk) - 1);
    if (aligned > start) ::munmap(raw, aligned - start);
    if (uintptr_t tail = start + kMapped - (aligned + kChunksAtOnce * kChunk); tail > 0)
      ::munmap(reinterpret_cast<void*>(aligned + kChunksAtOnce * kChunk), tail);
    auto* chunks = reinterpret_cast<uint8_t*>(aligned);
    if (huge) (void)::madvise(chunks, kChunksAtOnce * kChunk, MADV_HUGEPAGE);
    poison(chunks, kChunksAtOnce * kChunk);
    return chunks;
  }

  static void poison(uint8_t* p, size_t n) {
#if defined(__SANITIZE_ADDRESS__)
    __asan_poison_memory_region(p, n);
#else
    (void)p, (void)n;
#endif
  }
  static void unpoison(uint8_t* p, size_t n) {
#if defined(__SANITIZE_ADDRESS__)
    __asan_unpoison_memory_region(p, n);
#else
    (void)p, (void)n;
#endif
  }

  std::array<Class, kClasses> classes_;
};

// Never destroyed: buffers may come back while the process exits.
PageArena& page_arena() {
  static PageArena* arena = new PageArena;
  return *arena;
}

void PageArena::lock_all() {
  for (Class& k : page_arena().classes_) k.mu.lock();
}

void PageArena::unlock_all() {
  for (Class& k : page_arena().classes_) k.mu.unlock();
}

// `size` bytes of unspecified contents, from the arena when it serves the
// size.
std::shared_ptr<uint8_t[]> page_buffer(size_t size) {
  if (auto c = PageArena::class_of(size)) {
    if (uint8_t* p = page_arena().allocate(*c))
      return std::shared_ptr<uint8_t[]>(p, [c = *c](uint8_t* q) { page_arena().release(q, c); });
  }
  return std::make_shared_for_overwrite<uint8_t[]>(size);
}

}  // namespace

void return_free_page_buffers() { page_arena().trim(); }

size_t free_page_buffer_bytes() { return page_arena().untrimmed_bytes(); }

PageBytes PageBytes::zeroed(size_t size) {
  PageBytes b;
  b.data_ = page_buffer(size);
  b.size_ = size;
  if (size > 0) std::memset(b.data_.get(), 0, size);
  return b;
}

PageBytes PageBytes::uninitialized(size_t size) {
  PageBytes b;
  b.data_ = page_buffer(size);
  b.size_ = size;
  return b;
}

PageBytes PageBytes::copy_of(std::span<const uint8_t> bytes) {
  PageBytes b;
  b.data_ = page_buffer(bytes.size());
  b.size_ = bytes.size();
  if (!bytes.empty()) std::memcpy(b.data_.get(), bytes.data(), bytes.size());
  return b;
}

PageBytes PageBytes::lent(std::span<const uint8_t> bytes) {
  PageBytes b;
  // An empty owner: the pointer is held, nothing is counted.
  b.data_ =
      std::shared_ptr<uint8_t[]>(std::shared_ptr<uint8_t[]>(), const_cast<uint8_t*>(bytes.data()));
  b.size_ = bytes.size();
  return b;
}

std::string PageImpl::debug_string() const {
  return fmt::format("PageImpl: page_number={}", number_.debug_string());
}

PageMut::PageMut(PageMut&& other) noexcept
    : number_(other.number_),
      bytes_(std::move(other.bytes_)),
      owner_(std::move(other.owner_)),
      key_(other.key_) {}

PageMut& PageMut::operator=(PageMut&& other) noexcept {
  if (this != &other) {
    give_back();
    number_ = other.number_;
    bytes_ = std::move(other.bytes_);
    owner_ = std::move(other.owner_);
    key_ = other.key_;
  }
  return *this;
}

PageMut::~PageMut() { give_back(); }

void PageMut::give_back() noexcept {
  if (owner_ && bytes_) owner_->return_page(key_, std::move(bytes_));
  owner_.reset();
  bytes_ = PageBytes();
}

PageMut::Loan PageMut::into_loan() && {
  Loan loan{number_, std::move(bytes_), std::move(owner_), key_};
  bytes_ = PageBytes();
  owner_.reset();
  return loan;
}

std::span<uint8_t> PageMut::memory_mut() {
  PW_ASSERT_MSG(bytes_.use_count() == 1, msg::kSharedWritablePage, number_.debug_string());
  return bytes_.mutable_bytes_unchecked();
}

// ---- PageTracker

std::shared_ptr<PageTracker> PageTracker::new_tracking() {
  return std::shared_ptr<PageTracker>(new PageTracker(PageNumberSet{}, true));
}
std::shared_ptr<PageTracker> PageTracker::new_disabled() {
  return std::shared_ptr<PageTracker>(new PageTracker(Disabled{}, false));
}
std::shared_ptr<PageTracker> PageTracker::new_closed() {
  return std::shared_ptr<PageTracker>(new PageTracker(Closed{}, false));
}

void PageTracker::insert(PageNumber page) {
  if (!active_.load(std::memory_order_acquire)) return;
  auto policy = policy_.lock_or_fault("page tracker");
  if (std::holds_alternative<Closed>(*policy)) pw::internal_fault(msg::kPageTrackerClosed);
  if (auto* set = std::get_if<PageNumberSet>(&*policy)) {
    bool inserted = set->insert(page).second;
    PW_ASSERT_MSG(inserted, msg::kPageAlreadyTracked, page.debug_string());
  }
}

void PageTracker::remove(PageNumber page) {
  if (!active_.load(std::memory_order_acquire)) return;
  auto policy = policy_.lock_or_fault("page tracker");
  if (std::holds_alternative<Closed>(*policy)) pw::internal_fault(msg::kPageTrackerClosed);
  if (auto* set = std::get_if<PageNumberSet>(&*policy)) {
    bool removed = set->erase(page) == 1;
    PW_ASSERT_MSG(removed, msg::kPageNotTracked, page.debug_string());
  }
}

std::expected<PageNumberSet, StorageError> PageTracker::close(std::source_location where) {
  // Active again, so that a late insert or remove meets the closed state.
  active_.store(true, std::memory_order_release);
  auto policy = policy_.lock();
  if (!policy) return std::unexpected(StorageError::lock_poisoned(where));
  PageNumberSet result;
  if (std::holds_alternative<Closed>(**policy)) pw::internal_fault(msg::kPageTrackerClosed);
  if (auto* set = std::get_if<PageNumberSet>(&**policy)) result = std::move(*set);
  **policy = Closed{};
  return result;
}

PageNumberSet PageTracker::reset() {
  auto policy = policy_.lock_or_fault("page tracker");
  if (std::holds_alternative<Closed>(*policy)) pw::internal_fault(msg::kPageTrackerClosed);
  PageNumberSet result;
  if (auto* set = std::get_if<PageNumberSet>(&*policy)) result = std::exchange(*set, {});
  return result;
}

void PageTracker::disable() {
  {
    auto policy = policy_.lock_or_fault("page tracker");
    *policy = Disabled{};
  }
  active_.store(false, std::memory_order_release);
}

bool PageTracker::is_empty() {
  auto policy = policy_.lock_or_fault("page tracker");
  auto* set = std::get_if<PageNumberSet>(&*policy);
  return set == nullptr || set->empty();
}

}  // namespace velk
