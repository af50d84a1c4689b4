// The page cache between the transactional memory and the storage backend:
// a striped read cache of clean pages and a striped write buffer of the pages
// the running write transaction wrote, under one byte budget. Every file I/O
// of the store passes through its CheckedBackend.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/poison_mutex.h"
#include "tree_store/page_store/base.h"
#include "tree_store/page_store/checked_backend.h"
#include "tree_store/page_store/lru_cache.h"
#include "tree_store/page_store/mapped_file.h"

namespace velk {

class PagedCachedFile;

// One stripe of the write buffer. An empty PageBytes value marks a page that
// is lent out as a WritablePage. Shared by reference count so that a lent-out
// page can come back after the cache call that lent it has returned.
class WriteStripe final : public PageReturn {
 public:
  WriteStripe() = default;
  WriteStripe(const WriteStripe&) = delete;
  WriteStripe& operator=(const WriteStripe&) = delete;

  // Puts a lent-out page's buffer back. Fatal when the offset is missing or
  // not lent out.
  void return_page(uint64_t offset, PageBytes bytes) noexcept override;

  // Guards the stripe's pages. Lock order: first among the page cache's
  // locks (before any read stripe and the backend's io_lock); a holder takes
  // other write stripes only with try_lock.
  pw::Mutex<LRUCache<PageBytes>> cache;
};

// A page of the write buffer lent out for writing. It owns its buffer alone
// until destroyed, which hands the buffer back to the write buffer. Moves;
// never copies.
class WritablePage {
 public:
  WritablePage(std::shared_ptr<WriteStripe> stripe, uint64_t offset, PageBytes data)
      : stripe_(std::move(stripe)), offset_(offset), data_(std::move(data)) {}
  WritablePage(WritablePage&& other) noexcept = default;
  WritablePage& operator=(WritablePage&& other) noexcept;
  WritablePage(const WritablePage&) = delete;
  WritablePage& operator=(const WritablePage&) = delete;
  ~WritablePage() { give_back(); }

  // The bytes for writing. Requires that this page alone holds the buffer.
  std::span<uint8_t> mem_mut();
  std::span<const uint8_t> mem() const { return data_.bytes(); }
  uint64_t offset() const { return offset_; }
  // Turns the page into the B-tree's writable page handle; the handle
  // returns the buffer when dropped.
  PageMut into_page_mut(PageNumber number) &&;

 private:
  void give_back() noexcept;

  std::shared_ptr<WriteStripe> stripe_;
  uint64_t offset_;
  PageBytes data_;
};

class PagedCachedFile {
 public:
  static constexpr size_t STRIPES = 131;

  // Wraps `backend`; both caches empty. `page_size` must be a power of two;
  // `max_cache_bytes` is the one budget of both caches.
  PagedCachedFile(std::unique_ptr<StorageBackend> backend, uint64_t page_size,
                  size_t max_cache_bytes);
  PagedCachedFile(const PagedCachedFile&) = delete;
  PagedCachedFile& operator=(const PagedCachedFile&) = delete;

  // The page at [offset, offset + len), from the write buffer (unless
  // known_clean), the read cache or the file. The bytes are shared and
  // immutable.
  std::expected<PageBytes, StorageError> read(uint64_t offset, size_t len, bool known_clean);
  // The clean page at `offset` when the read cache holds it with length
  // `len`, marked accessed; none otherwise. No I/O, no waiting on writers
  // beyond the stripe's shared lock, no error: for read-ahead.
  std::optional<PageBytes> read_cached(uint64_t offset, size_t len);
  // `count` pages of `len` bytes each, following each other from `offset`,
  // read from the file in one piece for a scan's read-ahead. Pages the read
  // cache holds are taken from it; the others go into it only while the
  // budget has room for them (a scan never pushes cached pages out). Answers
  // none when the write buffer may hold committed pages
  // (the file may lack their bytes) or the read fails: the caller then reads
  // page by page and meets the failure there. For readers of committed
  // snapshots only; the range must lie inside the file.
  std::vector<PageBytes> read_run(uint64_t offset, size_t len, size_t count);
  // The current bytes of `count` pages of `len` bytes each, following each
  // other from `offset`: each from the write buffer or the read cache when
  // either holds it, the others read from the file, each stretch of them in
  // one vectored read. For the running write transaction's commit, which
  // hashes pages it wrote and may already have written out; the pages read
  // from the file are not cached (the commit reads each once). Answers
  // fewer pages than asked, perhaps none, from the first page lent out on
  // (or when a read fails: the caller then reads page by page and meets the
  // failure there).
  std::vector<PageBytes> read_run_current(uint64_t offset, size_t len, size_t count);
  // Lends the clean page at `offset` to `visit` without taking a reference
  // to its bytes: when the read cache holds the page with length `len`, marks
  // it accessed, calls visit(bytes) while holding the stripe's shared lock
  // and answers true. Answers false, without calling `visit`, when the read
  // cache does not hold it (or its stripe is poisoned): the caller then goes
  // through `read`, which answers or reports what is wrong. While `visit`
  // runs the page can be neither evicted nor taken for writing (both need
  // the stripe exclusively), so the bytes stay valid and unchanged; `visit`
  // must not call back into the cache. For readers of committed snapshots
  // only (the write buffer is not consulted).
  //
  // `likely` names the bytes of the page that `visit` is likely to read
  // besides the first line: they are asked for from where the page's bytes
  // were when last lent, before the stripe's table is probed, so that the
  // table's and the page's cache misses overlap. A stale guess costs a
  // wasted prefetch, nothing else.
  template <typename Visit>
  bool visit_cached(uint64_t offset, size_t len, Visit&& visit, LikelySpans likely = {}) {
    std::atomic<const uint8_t*>& hint = lent_at_[(offset >> page_shift_) & lent_at_mask_];
    const uint8_t* guess = hint.load(std::memory_order_relaxed);
    if (guess != nullptr) prefetch_guess(guess, len, likely);
    auto stripe = read_cache_[stripe_of(offset)].read();
    if (!stripe) [[unlikely]]
      return false;
    const PageBytes* cached = (*stripe)->get(offset);
    if (cached == nullptr || cached->size() != len) return false;
    if (cached->bytes().data() != guess)
      hint.store(cached->bytes().data(), std::memory_order_relaxed);
    visit(cached->bytes());
    return true;
  }
  // Lends the clean page at `offset` to `visit` as visit_cached does, and
  // when the read cache does not hold it, from the file's mapping: the
  // page's bytes in place, read by `visit` without a system call or a copy.
  // While the budget has room, the page then joins the read cache as a read
  // miss would (a cache that holds the data serves later look-ups from
  // memory); a full cache is left as it is. Answers true when `visit` ran; false, without calling
  // it, when neither can lend the page (no mapping, a page beyond it, a
  // failed or closed backend, or committed pages still buffered, which the
  // file may lack): the caller then goes through `read`. Answers an I/O
  // error, and latches the backend as a failed read does, when the mapped
  // bytes could not be read (the file was shortened underneath, or the
  // system could not read it): what `visit` saw is then not the file's and
  // must be dropped. Mapped bytes are outside input that another writer
  // may change while `visit` reads them: `visit` reads each field once and
  // checks what it uses. For readers of committed snapshots only, and
  // `visit` must not call back into the cache.
  template <typename Visit>
  std::expected<bool, StorageError> visit_clean(uint64_t offset, size_t len, Visit&& visit,
                                                LikelySpans likely = {}) {
    if (visit_cached(offset, len, visit, likely)) return true;
    std::span<const uint8_t> bytes = lend_mapped(offset, len);
    if (bytes.empty()) return false;
    prefetch_guess(bytes.data(), len, likely);
    visit(bytes);
    if (mapped_->faulted()) [[unlikely]]
      return std::unexpected(mapped_read_failed());
    if (read_cache_bytes_.load(std::memory_order_relaxed) +
            write_buffer_bytes_.load(std::memory_order_relaxed) + len <=
        max_cache_bytes_) [[unlikely]]
      cache_mapped_page(offset, bytes);
    return true;
  }
  // The bytes of the committed page at [offset, offset + len) in place
  // where the file is mapped, for a reader that keeps them across calls (a
  // scan's cursor on its leaf); empty when they cannot be lent: no mapping,
  // a page beyond it, a mapping that faulted (it reads zeros: the file then
  // says what is wrong), a failed or closed backend, or committed pages
  // still buffered, which the file may lack. The bytes stay readable while
  // this cache lives, and the store's writers leave them as they are while
  // the snapshot that holds the page stays registered; another process may
  // still change them (or shorten the file), so a reader treats them as
  // outside input and calls check_mapped_reads before it trusts what it
  // read. For readers of committed snapshots only.
  std::span<const uint8_t> lend_mapped(uint64_t offset, size_t len) const {
    if (mapped_ == nullptr || mapped_->faulted() || has_committed_pages_buffered() ||
        file_.io_failed())
      return {};
    return mapped_->view(offset, len);
  }
  // Copies `mapped`, the bytes of the clean page at `offset` lent from the
  // mapping, into the read cache when both caches stay within their budget
  // with it (room is taken before the buffer is: a full budget allocates
  // nothing, and the room goes back on every way out that caches nothing);
  // nothing when the budget is full, the buffer cannot be had, the mapping
  // faulted meanwhile or the backend was closed. Never fails.
  [[gnu::noinline]] void cache_mapped_page(uint64_t offset, std::span<const uint8_t> mapped);
  // Answers the error of a failed mapped read, latching the backend as a
  // failed read does, when some read of the mapping faulted (what was read
  // from it since is not the file's); nothing otherwise.
  std::expected<void, StorageError> check_mapped_reads() {
    if (mapped_ != nullptr && mapped_->faulted()) [[unlikely]]
      return std::unexpected(mapped_read_failed());
    return {};
  }
  // The mark behind check_mapped_reads (see MappedFile::fault_mark); null
  // without a mapping.
  const std::atomic<bool>* mapped_fault_mark() const {
    return mapped_ != nullptr ? &mapped_->fault_mark() : nullptr;
  }
  // Fresh bytes read through the backend, bypassing both caches.
  std::expected<std::vector<uint8_t>, StorageError> read_direct(uint64_t offset, size_t len);
  std::expected<PageBytes, StorageError> read_direct_into_arc(uint64_t offset, size_t len);
  // Lends the page at `offset` for writing. With `overwrite` a page cached
  // nowhere is not read: its bytes are unspecified, and the caller writes
  // every one of them. Requires offset to be a
  // multiple of the page size and the page not to be lent out already.
  std::expected<WritablePage, StorageError> write(uint64_t offset, size_t len, bool overwrite);
  // Writes through the backend after dropping any cached or buffered copy.
  std::expected<void, StorageError> write_direct(uint64_t offset, std::span<const uint8_t> bytes);
  // Writes the whole write buffer in file order, each run of adjacent pages
  // gathered into one vectored write, moves it into the read cache, then
  // syncs. A failed write leaves every page buffered and the backend
  // latched, and is answered.
  std::expected<void, StorageError> flush();
  // Notes that the write buffer holds pages of a commit not made durable.
  void write_barrier();
  bool has_committed_pages_buffered() const {
    return committed_pages_buffered_.load(std::memory_order_acquire);
  }
  std::expected<void, StorageError> sync_file() { return file_.sync_data(); }
  std::expected<uint64_t, StorageError> raw_file_len() { return file_.len(); }
  // Sets the file length; shrinking first drops every cached or buffered page
  // reaching past `len`. Requires no page lent out when shrinking.
  std::expected<void, StorageError> resize(uint64_t len);
  // Drops the buffered page at `offset` unwritten. Requires it not lent out.
  void cancel_pending_write(uint64_t offset);
  // Drops the read-cache entry at `offset`, which must have length `len`.
  void invalidate_cache(uint64_t offset, size_t len);
  void invalidate_cache_all();
  // Drops every buffered page unwritten. Requires none lent out.
  void discard_write_buffer();
  void record_transaction_id(uint64_t id);
  // Empties the read cache when `id` is not the one recorded, then records it.
  void update_transaction_id(uint64_t id);
  std::expected<void, StorageError> check_io_errors();
  // Fails the handle from now on (see CheckedBackend::latch_failure).
  void latch_failure() { file_.latch_failure(); }
  // Closes the backend, then drops both caches unwritten.
  std::expected<void, StorageError> close();

  CheckedBackend& file() { return file_; }
  uint64_t page_size() const { return page_size_; }
  size_t read_cache_bytes() const { return read_cache_bytes_.load(); }
  size_t write_buffer_bytes() const { return write_buffer_bytes_.load(); }
  // Table slots and queue records the write buffer's stripes keep, used or
  // not: what a flush has to walk.
  size_t write_buffer_slots();
  size_t max_cache_bytes() const { return max_cache_bytes_; }
  // Write stripes a flush would visit: every stripe holding pages, and
  // perhaps some emptied since.
  size_t marked_write_stripes() const {
    size_t n = 0;
    for (const auto& word : write_stripes_used_) n += std::popcount(word.load());
    return n;
  }

 private:
  using ReadStripe = pw::RwLock<LRUCache<PageBytes>>;
  using WriteGuard = pw::Mutex<LRUCache<PageBytes>>::Guard;

  static size_t stripe_of(uint64_t offset) { return offset % STRIPES; }
  // Prefetches the first line at `at` and the lines of both spans inside
  // `len` bytes; never reads them.
  static void prefetch_guess(const uint8_t* at, size_t len, const LikelySpans& likely) {
    prefetch_line(at);
    prefetch_span(at, len, likely.search);
    prefetch_span(at, len, likely.value);
  }
  WriteGuard lock_write_stripe(size_t s);
  // Sets or clears stripe s's bit in write_stripes_used_. Requires stripe
  // s's lock (clearing: and the stripe empty).
  void mark_write_stripe(size_t s) {
    write_stripes_used_[s / 64].fetch_or(uint64_t(1) << (s % 64), std::memory_order_release);
  }
  void unmark_write_stripe(size_t s) {
    write_stripes_used_[s / 64].fetch_and(~(uint64_t(1) << (s % 64)), std::memory_order_release);
  }
  ReadStripe::WriteGuard lock_read_stripe(size_t s);
  // Writes buffered pages of a locked write stripe out, least recently used
  // first, until `needed` bytes are freed; returns the bytes freed. With
  // each page go the buffered pages that follow it in the file, up to
  // kEvictRunPages in one vectored write, from the other stripes that are
  // free at once; `also_held` is a stripe the caller holds besides this one
  // (STRIPES: none), which is never taken.
  std::expected<size_t, StorageError> flush_lowest_priority(LRUCache<PageBytes>& stripe,
                                                            size_t needed, bool from_read,
                                                            size_t also_held);
  static constexpr size_t kEvictRunPages = 16;
  // Evicts clean pages round-robin across read stripes until `excess` bytes
  // are freed or every stripe was visited.
  void evict_read_cache(size_t excess);
  // A guarded write whose failure does not latch the backend.
  std::expected<void, StorageError> write_unlatched(
      uint64_t offset, std::span<const std::span<const uint8_t>> parts);
  // Fills `parts` with the bytes from `offset` on: copied from the file's
  // mapping when it holds them and no committed page is buffered (no system
  // call), else read through the backend. False when the read failed or the
  // mapping faulted.
  bool read_mapped_or_vectored(uint64_t offset, std::span<const std::span<uint8_t>> parts);
  // Latches the backend after a mapped read faulted and answers the error
  // the read gets.
  [[gnu::cold, gnu::noinline]] StorageError mapped_read_failed();
  // Puts `bytes` into the read cache at `offset` if the budget allows.
  void try_cache_clean(uint64_t offset, const PageBytes& bytes);
  // Puts a clean page just read from the file into the read cache, pushing
  // out the stripe's least used pages when the budget is exceeded.
  void cache_read_page(uint64_t offset, const PageBytes& bytes);

  // Read cache: clean pages. Each lock guards its stripe; lock order: after
  // the write stripe of the same or any offset, before the backend's io_lock.
  std::array<ReadStripe, STRIPES> read_cache_;
  // Write buffer: pages written since the last flush.
  std::array<std::shared_ptr<WriteStripe>, STRIPES> write_buffer_;
  // Bit s set while write stripe s may hold pages: set under the stripe's
  // lock when a page goes in, cleared under it when a flush, discard or
  // close leaves the stripe empty; so a stripe holding pages always has its
  // bit. A flush visits only these stripes (a small commit touches a few of
  // the 131).
  std::array<std::atomic<uint64_t>, (STRIPES + 63) / 64> write_stripes_used_{};
  // The backend inside file_, for the one write that must not latch it.
  StorageBackend* raw_backend_;
  // The backend's mapping of the file, if it has one.
  const MappedFile* mapped_;
  CheckedBackend file_;
  uint64_t page_size_;
  std::atomic<size_t> read_cache_bytes_{0};
  // Guards the id of the transaction the read cache reflects. Lock order:
  // before read stripe locks.
  pw::Mutex<std::optional<uint64_t>> cached_transaction_id_;
  // Includes lent-out pages.
  std::atomic<size_t> write_buffer_bytes_{0};
  size_t max_cache_bytes_;
  std::atomic<size_t> evict_cursor_{0};
  std::atomic<bool> committed_pages_buffered_{false};
  // Where the bytes of the page at offset o were when visit_cached last lent
  // them, at slot (o >> page_shift_) & lent_at_mask_ (pages sharing a slot
  // overwrite each other). Guesses for prefetching only: never dereferenced,
  // so a stale one is harmless. About one slot per page the budget holds.
  uint32_t page_shift_;
  size_t lent_at_mask_;
  std::unique_ptr<std::atomic<const uint8_t*>[]> lent_at_;
};

}  // namespace velk
