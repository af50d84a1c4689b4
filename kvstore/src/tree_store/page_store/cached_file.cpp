#include "tree_store/page_store/cached_file.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "base/internal_fault.h"
#include "messages.h"

namespace velk {

// ---- WriteStripe and WritablePage

void WriteStripe::return_page(uint64_t offset, PageBytes bytes) noexcept {
  // A fault here cannot unwind (noexcept): it ends the process, which is the
  // right answer to a write buffer that has lost track of its pages.
  // Poison is ignored here: a page coming back while a fault unwinds must not
  // turn into a second fault.
  auto guard = cache.lock_ignoring_poison();
  PageBytes* slot = guard->get_mut(offset);
  if (slot == nullptr) pw::abort_with_fault(fmt::format(msg::kPageNotLent, offset));
  if (*slot) pw::abort_with_fault(fmt::format(msg::kPageNotLent, offset));
  *slot = std::move(bytes);
}

WritablePage& WritablePage::operator=(WritablePage&& other) noexcept {
  if (this != &other) {
    give_back();
    stripe_ = std::move(other.stripe_);
    offset_ = other.offset_;
    data_ = std::move(other.data_);
  }
  return *this;
}

void WritablePage::give_back() noexcept {
  if (stripe_ && data_) stripe_->return_page(offset_, std::move(data_));
  stripe_.reset();
  data_ = PageBytes();
}

std::span<uint8_t> WritablePage::mem_mut() {
  PW_ASSERT_MSG(data_.use_count() == 1, msg::kPageLentOut, offset_);
  return data_.mutable_bytes_unchecked();
}

PageMut WritablePage::into_page_mut(PageNumber number) && {
  PageMut page(number, std::move(data_), std::move(stripe_), offset_);
  return page;
}

// ---- PagedCachedFile

PagedCachedFile::PagedCachedFile(std::unique_ptr<StorageBackend> backend, uint64_t page_size,
                                 size_t max_cache_bytes)
    : raw_backend_(backend.get()),
      mapped_(backend->mapped()),
      file_(std::move(backend)),
      page_size_(page_size),
      max_cache_bytes_(max_cache_bytes) {
  PW_ASSERT(page_size > 0 && std::has_single_bit(page_size));
  page_shift_ = static_cast<uint32_t>(std::countr_zero(page_size));
  // One guess per page the budget holds, between 1 Ki and 64 Ki slots.
  size_t slots = std::bit_ceil(std::clamp<size_t>(max_cache_bytes / page_size, 1024, 65536));
  lent_at_mask_ = slots - 1;
  lent_at_ = std::make_unique<std::atomic<const uint8_t*>[]>(slots);
  for (auto& stripe : write_buffer_) stripe = std::make_shared<WriteStripe>();
}

PagedCachedFile::WriteGuard PagedCachedFile::lock_write_stripe(size_t s) {
  return write_buffer_[s]->cache.lock_or_fault(msg::kStripePoisoned);
}

PagedCachedFile::ReadStripe::WriteGuard PagedCachedFile::lock_read_stripe(size_t s) {
  return read_cache_[s].write_or_fault(msg::kStripePoisoned);
}

std::expected<std::vector<uint8_t>, StorageError> PagedCachedFile::read_direct(uint64_t offset,
                                                                               size_t len) {
  std::vector<uint8_t> out(len);
  auto r = file_.read(offset, out);
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<PageBytes, StorageError> PagedCachedFile::read_direct_into_arc(uint64_t offset,
                                                                             size_t len) {
  // The read fills every byte or fails, so the buffer needs no zeroing.
  PageBytes bytes = PageBytes::uninitialized(len);
  auto r = file_.read(offset, bytes.mutable_bytes_unchecked());
  if (!r) return std::unexpected(r.error());
  return bytes;
}

void PagedCachedFile::try_cache_clean(uint64_t offset, const PageBytes& bytes) {
  size_t len = bytes.size();
  size_t before = read_cache_bytes_.fetch_add(len);
  if (before + len > max_cache_bytes_) {
    read_cache_bytes_.fetch_sub(len);
    return;
  }
  auto stripe = lock_read_stripe(stripe_of(offset));
  if (auto replaced = stripe->insert(offset, bytes); replaced && *replaced)
    read_cache_bytes_.fetch_sub(replaced->size());
}

StorageError PagedCachedFile::mapped_read_failed() {
  file_.latch_failure();
  return StorageError::io(
      IoError::with_message(IoErrorKind::UnexpectedEof, msg::kMappedReadFailed));
}

void PagedCachedFile::cache_mapped_page(uint64_t offset, std::span<const uint8_t> mapped) {
  const size_t len = mapped.size();
  // The room is taken before the buffer is, and given back on every way
  // out that does not cache the page: a full budget allocates nothing, and
  // a failed allocation neither escapes (the look-up it serves is done) nor
  // leaves the room taken. The write buffer counts too, as for a read miss.
  struct Room {
    std::atomic<size_t>& bytes;
    size_t len;
    bool kept = false;
    ~Room() {
      if (!kept) bytes.fetch_sub(len);
    }
  } room{read_cache_bytes_, len};
  const size_t before = read_cache_bytes_.fetch_add(len);
  if (before + len + write_buffer_bytes_.load() > max_cache_bytes_) return;
  PageBytes bytes;
  try {
    bytes = PageBytes::uninitialized(len);
  } catch (const std::bad_alloc&) {
    return;
  }
  std::memcpy(bytes.mutable_bytes_unchecked().data(), mapped.data(), len);
  if (mapped_->faulted()) return;
  auto stripe = lock_read_stripe(stripe_of(offset));
  if (file_.closed()) return;
  room.kept = true;
  if (auto replaced = stripe->insert(offset, std::move(bytes)); replaced && *replaced)
    read_cache_bytes_.fetch_sub(replaced->size());
}

bool PagedCachedFile::read_mapped_or_vectored(uint64_t offset,
                                              std::span<const std::span<uint8_t>> parts) {
  size_t total = 0;
  for (const auto& part : parts) total += part.size();
  if (mapped_ != nullptr && !mapped_->faulted() && !has_committed_pages_buffered() &&
      !file_.io_failed()) {
    if (std::span<const uint8_t> from = mapped_->view(offset, total); !from.empty()) {
      for (const auto& part : parts) {
        std::memcpy(part.data(), from.data(), part.size());
        from = from.subspan(part.size());
      }
      // What a faulted mapping gave is zeros, not the file's bytes: the
      // caller reads page by page through the file and meets the failure.
      return !mapped_->faulted();
    }
  }
  return file_.read_vectored(offset, parts).has_value();
}

std::optional<PageBytes> PagedCachedFile::read_cached(uint64_t offset, size_t len) {
  auto stripe = read_cache_[stripe_of(offset)].read();
  if (!stripe) return std::nullopt;
  const PageBytes* cached = (*stripe)->get(offset);
  if (cached == nullptr || cached->size() != len) return std::nullopt;
  return *cached;
}

std::vector<PageBytes> PagedCachedFile::read_run(uint64_t offset, size_t len, size_t count) {
  std::vector<PageBytes> pages;
  if (count == 0 || len == 0 || has_committed_pages_buffered()) return pages;
  // Read in one call straight into a buffer per page: no copy afterwards.
  pages.reserve(count);
  std::vector<std::span<uint8_t>> parts;
  parts.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    pages.push_back(PageBytes::uninitialized(len));
    parts.push_back(pages.back().mutable_bytes_unchecked());
  }
  if (!read_mapped_or_vectored(offset, parts)) {
    pages.clear();
    return pages;
  }
  // A page the cache holds is taken from there (a reader may share it).
  // The others join the cache only while it has room: a scan of more than
  // the cache holds would otherwise push out every page the cache keeps for
  // look-ups, one page per page read, and find none of its own pages there
  // again. The scan holds the pages it reads itself until it is past them.
  for (size_t i = 0; i < count; ++i) {
    const uint64_t at = offset + i * len;
    if (auto cached = read_cached(at, len)) {
      pages[i] = std::move(*cached);
      continue;
    }
    if (read_cache_bytes_.load(std::memory_order_relaxed) +
            write_buffer_bytes_.load(std::memory_order_relaxed) + len <=
        max_cache_bytes_)
      try_cache_clean(at, pages[i]);
  }
  return pages;
}

std::vector<PageBytes> PagedCachedFile::read_run_current(uint64_t offset, size_t len,
                                                         size_t count) {
  std::vector<PageBytes> pages;
  if (len == 0) return pages;
  pages.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const uint64_t at = offset + i * len;
    const size_t s = stripe_of(at);
    {
      auto stripe = lock_write_stripe(s);
      if (const PageBytes* buffered = stripe->get_mut(at)) {
        if (!*buffered || buffered->size() != len) break;  // lent out, or not one page
        pages.push_back(*buffered);
        continue;
      }
    }
    if (auto cached = read_cached(at, len)) {
      pages.push_back(std::move(*cached));
      continue;
    }
    pages.emplace_back();  // read below
  }
  // The pages neither cache holds, read straight into their own buffers.
  std::vector<std::span<uint8_t>> parts;
  for (size_t i = 0; i < pages.size();) {
    if (pages[i]) {
      ++i;
      continue;
    }
    const size_t first = i;
    parts.clear();
    for (; i < pages.size() && !pages[i]; ++i) {
      pages[i] = PageBytes::uninitialized(len);
      parts.push_back(pages[i].mutable_bytes_unchecked());
    }
    if (!file_.read_vectored(offset + first * len, parts)) {
      pages.resize(first);
      break;
    }
  }
  return pages;
}

std::expected<PageBytes, StorageError> PagedCachedFile::read(uint64_t offset, size_t len,
                                                             bool known_clean) {
  size_t s = stripe_of(offset);
  if (!known_clean) {
    auto stripe = lock_write_stripe(s);
    if (PageBytes* buffered = stripe->get_mut(offset)) {
      PW_ASSERT_MSG(bool(*buffered), msg::kPageLentOut, offset);
      return *buffered;
    }
  }
  {
    auto stripe = read_cache_[s].read_or_fault(msg::kStripePoisoned);
    if (const PageBytes* cached = stripe->get(offset)) {
      PW_ASSERT_MSG(cached->size() == len, msg::kCachedLengthMismatch, offset, cached->size(), len);
      return *cached;
    }
  }
  if (known_clean && has_committed_pages_buffered()) {
    auto stripe = lock_write_stripe(s);
    if (PageBytes* buffered = stripe->get_mut(offset)) {
      PW_ASSERT_MSG(bool(*buffered), msg::kPageLentOut, offset);
      PageBytes result = *buffered;
      try_cache_clean(offset, result);
      return result;
    }
  }

  auto fetched = read_direct_into_arc(offset, len);
  if (!fetched) return fetched;
  PageBytes bytes = std::move(*fetched);

  if (has_committed_pages_buffered() &&
      read_cache_bytes_.load() + write_buffer_bytes_.load() + len > max_cache_bytes_) {
    // Make room by writing committed pages out; a failure is no reason to
    // fail the read.
    size_t start = evict_cursor_.fetch_add(1) % STRIPES;
    size_t freed = 0;
    for (size_t i = 0; i < STRIPES && freed < len; ++i) {
      auto guard = write_buffer_[(start + i) % STRIPES]->cache.try_lock();
      if (!guard) continue;
      auto got = flush_lowest_priority(**guard, len - freed, /*from_read=*/true, STRIPES);
      if (!got) break;
      freed += *got;
    }
  }

  cache_read_page(offset, bytes);
  return bytes;
}

void PagedCachedFile::cache_read_page(uint64_t offset, const PageBytes& bytes) {
  const size_t len = bytes.size();
  size_t total = read_cache_bytes_.fetch_add(len) + len;
  auto stripe = lock_read_stripe(stripe_of(offset));
  if (file_.closed()) {
    read_cache_bytes_.fetch_sub(len);
    return;
  }
  if (auto replaced = stripe->insert(offset, bytes); replaced && *replaced)
    total = read_cache_bytes_.fetch_sub(replaced->size()) - replaced->size();
  if (len > 0 && total + len + write_buffer_bytes_.load() > max_cache_bytes_) {
    size_t freed = 0;
    while (freed < len) {
      auto victim = stripe->pop_lowest_priority();
      if (!victim) break;
      freed += victim->second.size();
    }
    read_cache_bytes_.fetch_sub(freed);
  }
}

std::expected<size_t, StorageError> PagedCachedFile::flush_lowest_priority(
    LRUCache<PageBytes>& stripe, size_t needed, bool from_read, size_t also_held) {
  size_t freed = 0;
  // The pages of one eviction write: the victim, then the buffered pages that
  // follow it in the file, each in its own stripe, which is held until the
  // write is done. Reused across the rounds of this call.
  struct Follower {
    WriteGuard guard;
    uint64_t offset;
  };
  std::vector<Follower> followers;
  std::vector<std::span<const uint8_t>> parts;
  while (freed < needed) {
    size_t budget = stripe.len();
    std::optional<std::pair<uint64_t, PageBytes>> found;
    for (size_t i = 0; i < budget; ++i) {
      auto popped = stripe.pop_lowest_priority();
      if (!popped) break;
      if (!popped->second) {
        // Lent out: keep it buffered, at the back of the queue.
        stripe.insert(popped->first, PageBytes());
        continue;
      }
      found = std::move(popped);
      break;
    }
    if (!found) return freed;
    auto& [offset, bytes] = *found;

    // An ascending load buffers its pages in file order, so the pages after
    // the victim are usually buffered too and as old: they go out in the
    // same vectored write instead of one call each. Only stripes free at
    // once are taken (the lock order allows no waiting here), and none this
    // thread holds already.
    followers.clear();
    parts.clear();
    parts.push_back(bytes.bytes());
    const size_t own = stripe_of(offset);
    size_t run_bytes = bytes.size();
    uint64_t next = offset + bytes.size();
    while (parts.size() < kEvictRunPages) {
      const size_t t = stripe_of(next);
      if (t == own || t == also_held ||
          std::any_of(followers.begin(), followers.end(),
                      [&](const Follower& f) { return stripe_of(f.offset) == t; }))
        break;
      auto guard = write_buffer_[t]->cache.try_lock();
      if (!guard) break;
      const PageBytes* page = (*guard)->get_mut(next);
      if (page == nullptr || !*page) break;  // not buffered, or lent out
      parts.push_back(page->bytes());
      run_bytes += page->size();
      followers.push_back(Follower{std::move(*guard), next});
      next += parts.back().size();
    }

    std::expected<void, StorageError> written;
    if (from_read) {
      // The same guarded write, except that a failure does not latch the
      // backend: the read that asked for room goes on regardless.
      written = write_unlatched(offset, parts);
    } else {
      written = file_.write_vectored(offset, parts);
    }
    if (!written) {
      // Every page stays buffered (the followers were never taken out).
      auto replaced = stripe.insert(offset, std::move(bytes));
      PW_ASSERT(!replaced);
      return std::unexpected(written.error());
    }
    for (Follower& f : followers) f.guard->remove(f.offset);
    followers.clear();
    write_buffer_bytes_.fetch_sub(run_bytes);
    freed += run_bytes;
  }
  return freed;
}

std::expected<void, StorageError> PagedCachedFile::write_unlatched(
    uint64_t offset, std::span<const std::span<const uint8_t>> parts) {
  auto entry = file_.enter();
  if (!entry) return std::unexpected(entry.error());
  auto written = raw_backend_->write_vectored(offset, parts);
  if (!written) return std::unexpected(StorageError::io(written.error()));
  return {};
}

void PagedCachedFile::evict_read_cache(size_t excess) {
  size_t start = evict_cursor_.fetch_add(1) % STRIPES;
  size_t freed = 0;
  for (size_t i = 0; i < STRIPES && freed < excess; ++i) {
    auto stripe = lock_read_stripe((start + i) % STRIPES);
    while (freed < excess) {
      auto victim = stripe->pop_lowest_priority();
      if (!victim) break;
      freed += victim->second.size();
      read_cache_bytes_.fetch_sub(victim->second.size());
    }
  }
}

std::expected<WritablePage, StorageError> PagedCachedFile::write(uint64_t offset, size_t len,
                                                                 bool overwrite) {
  PW_ASSERT_MSG(offset % page_size_ == 0, msg::kUnalignedOffset, offset, page_size_);
  size_t s = stripe_of(offset);
  auto stripe = lock_write_stripe(s);

  // A buffered page whose buffer nothing else shares (no read-cache entry
  // promoted from it, no reader's copy) is lent at once; any read-cache
  // entry at its offset holds other bytes and stays as it is, as it would
  // for a buffered page that the cache read from the file meanwhile.
  if (PageBytes* buffered = stripe->get_mut(offset); buffered && buffered->use_count() == 1) {
    PageBytes data = std::move(*buffered);
    *buffered = PageBytes();
    return WritablePage(write_buffer_[s], offset, std::move(data));
  }

  std::optional<PageBytes> existing;
  {
    auto read_stripe = lock_read_stripe(s);
    if (auto removed = read_stripe->remove(offset); removed && *removed) {
      PW_ASSERT_MSG(removed->size() == len, msg::kCachedLengthMismatch, offset, removed->size(),
                    len);
      read_cache_bytes_.fetch_sub(len);
      existing = std::move(*removed);
    }
  }

  if (PageBytes* buffered = stripe->get_mut(offset)) {
    PW_ASSERT_MSG(bool(*buffered), msg::kPageLentTwice, offset);
    PageBytes data = std::move(*buffered);
    *buffered = PageBytes();
    return WritablePage(write_buffer_[s], offset, std::move(data));
  }

  size_t total = write_buffer_bytes_.fetch_add(len) + len;
  size_t half = max_cache_bytes_ / 2;
  if (total > half) {
    size_t needed = total - half;
    auto freed = flush_lowest_priority(*stripe, needed, /*from_read=*/false, STRIPES);
    if (!freed) {
      write_buffer_bytes_.fetch_sub(len);
      return std::unexpected(freed.error());
    }
    size_t got = *freed;
    for (size_t i = 1; i < STRIPES && got < needed; ++i) {
      auto other = write_buffer_[(s + i) % STRIPES]->cache.try_lock();
      if (!other) continue;
      auto more = flush_lowest_priority(**other, needed - got, /*from_read=*/false, s);
      if (!more) {
        write_buffer_bytes_.fetch_sub(len);
        return std::unexpected(more.error());
      }
      got += *more;
    }
    total = write_buffer_bytes_.load();
  }
  if (total + read_cache_bytes_.load() > max_cache_bytes_)
    evict_read_cache(total + read_cache_bytes_.load() - max_cache_bytes_);

  PageBytes data;
  if (existing) {
    data = std::move(*existing);
  } else if (overwrite) {
    // The caller writes every byte: no zero-fill.
    data = PageBytes::uninitialized(len);
  } else {
    auto fetched = read_direct_into_arc(offset, len);
    if (!fetched) {
      write_buffer_bytes_.fetch_sub(len);
      return std::unexpected(fetched.error());
    }
    data = std::move(*fetched);
  }
  auto replaced = stripe->insert(offset, PageBytes());
  PW_ASSERT(!replaced);
  mark_write_stripe(s);
  stripe->get_mut(offset);  // marks it accessed
  return WritablePage(write_buffer_[s], offset, std::move(data));
}

std::expected<void, StorageError> PagedCachedFile::write_direct(uint64_t offset,
                                                                std::span<const uint8_t> bytes) {
  invalidate_cache(offset, bytes.size());
  cancel_pending_write(offset);
  return file_.write(offset, bytes);
}

std::expected<void, StorageError> PagedCachedFile::flush() {
  // Every buffered page, stripe by stripe, shared with the buffer meanwhile.
  struct Buffered {
    uint64_t offset;
    PageBytes bytes;
  };
  // Only the marked stripes can hold pages.
  std::vector<Buffered> pages;
  std::array<uint32_t, STRIPES + 1> stripe_start;
  std::array<uint64_t, (STRIPES + 63) / 64> marked;
  for (size_t w = 0; w < marked.size(); ++w)
    marked[w] = write_stripes_used_[w].load(std::memory_order_acquire);
  auto is_marked = [&](size_t s) { return (marked[s / 64] >> (s % 64)) & 1; };
  for (size_t s = 0; s < STRIPES; ++s) {
    stripe_start[s] = static_cast<uint32_t>(pages.size());
    if (!is_marked(s)) continue;
    auto stripe = lock_write_stripe(s);
    if (stripe->len() == 0) {
      unmark_write_stripe(s);
      continue;
    }
    stripe->for_each([&](uint64_t offset, PageBytes& bytes) {
      PW_ASSERT_MSG(bool(bytes), msg::kPageLentOut, offset);
      pages.push_back(Buffered{offset, bytes});
    });
  }
  stripe_start[STRIPES] = static_cast<uint32_t>(pages.size());

  // Written in file order, each run of adjacent pages in one call.
  std::vector<uint32_t> order(pages.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return pages[a].offset < pages[b].offset; });
  std::vector<std::span<const uint8_t>> run;
  for (size_t i = 0; i < order.size();) {
    const uint64_t start = pages[order[i]].offset;
    uint64_t end = start;
    run.clear();
    for (; i < order.size() && pages[order[i]].offset == end; ++i) {
      run.push_back(pages[order[i]].bytes.bytes());
      end += pages[order[i]].bytes.size();
    }
    // The pages stay buffered when a write fails; the backend is latched.
    if (auto written = file_.write_vectored(start, run); !written) return written;
  }

  // Written pages move into the read cache. A page written anew since it
  // was taken (the buffer holds other bytes at its offset) stays buffered.
  for (size_t s = 0; s < STRIPES; ++s) {
    if (stripe_start[s] == stripe_start[s + 1]) continue;
    auto stripe = lock_write_stripe(s);
    for (uint32_t i = stripe_start[s]; i < stripe_start[s + 1]; ++i) {
      Buffered& page = pages[i];
      PageBytes* slot = stripe->get_mut(page.offset);
      if (slot == nullptr || slot->bytes().data() != page.bytes.bytes().data()) continue;
      stripe->remove(page.offset);
      write_buffer_bytes_.fetch_sub(page.bytes.size());
      try_cache_clean(page.offset, page.bytes);
    }
    // An emptied stripe gives back its table and queue records: a table
    // grown by a large transaction would otherwise be walked whole by every
    // later flush, and the records of removed entries would pile up.
    if (stripe->len() == 0) {
      stripe->clear();
      unmark_write_stripe(s);
    }
  }
  committed_pages_buffered_.store(false);
  return file_.sync_data();
}

size_t PagedCachedFile::write_buffer_slots() {
  size_t slots = 0;
  for (size_t s = 0; s < STRIPES; ++s) {
    auto stripe = lock_write_stripe(s);
    slots += stripe->capacity() + stripe->queue_len();
  }
  return slots;
}

void PagedCachedFile::write_barrier() {
  if (write_buffer_bytes_.load() != 0) committed_pages_buffered_.store(true);
}

std::expected<void, StorageError> PagedCachedFile::resize(uint64_t len) {
  auto current = file_.len();
  if (!current) return std::unexpected(current.error());
  if (len < *current) {
    auto beyond = [len](uint64_t offset, const PageBytes& bytes) {
      return offset >= len || len - offset < bytes.size();
    };
    for (size_t s = 0; s < STRIPES; ++s) {
      auto stripe = lock_write_stripe(s);
      size_t dropped = 0;
      stripe->for_each([&](uint64_t, PageBytes& bytes) {
        PW_ASSERT_MSG(bool(bytes), msg::kCannotShrinkWithWritablePages);
      });
      stripe->remove_if([&](uint64_t offset, PageBytes& bytes) {
        if (!beyond(offset, bytes)) return false;
        dropped += bytes.size();
        return true;
      });
      write_buffer_bytes_.fetch_sub(dropped);
      auto read_stripe = lock_read_stripe(s);
      size_t evicted = 0;
      read_stripe->remove_if([&](uint64_t offset, PageBytes& bytes) {
        if (!beyond(offset, bytes)) return false;
        evicted += bytes.size();
        return true;
      });
      read_cache_bytes_.fetch_sub(evicted);
    }
  }
  return file_.set_len(len);
}

void PagedCachedFile::cancel_pending_write(uint64_t offset) {
  PW_ASSERT_MSG(offset % page_size_ == 0, msg::kUnalignedOffset, offset, page_size_);
  auto stripe = lock_write_stripe(stripe_of(offset));
  if (auto removed = stripe->remove(offset)) {
    PW_ASSERT_MSG(bool(*removed), msg::kPageLentOut, offset);
    write_buffer_bytes_.fetch_sub(removed->size());
  }
}

void PagedCachedFile::invalidate_cache(uint64_t offset, size_t len) {
  auto stripe = lock_read_stripe(stripe_of(offset));
  if (auto removed = stripe->remove(offset)) {
    PW_ASSERT_MSG(removed->size() == len, msg::kCachedLengthMismatch, offset, removed->size(), len);
    read_cache_bytes_.fetch_sub(removed->size());
  }
}

void PagedCachedFile::invalidate_cache_all() {
  for (size_t s = 0; s < STRIPES; ++s) {
    auto stripe = lock_read_stripe(s);
    size_t dropped = 0;
    stripe->for_each([&](uint64_t, PageBytes& bytes) { dropped += bytes.size(); });
    stripe->clear();
    read_cache_bytes_.fetch_sub(dropped);
  }
}

void PagedCachedFile::discard_write_buffer() {
  committed_pages_buffered_.store(false);
  for (size_t s = 0; s < STRIPES; ++s) {
    auto stripe = lock_write_stripe(s);
    size_t dropped = 0;
    stripe->for_each([&](uint64_t offset, PageBytes& bytes) {
      PW_ASSERT_MSG(bool(bytes), msg::kPageLentOut, offset);
      dropped += bytes.size();
    });
    stripe->clear();
    unmark_write_stripe(s);
    write_buffer_bytes_.fetch_sub(dropped);
  }
}

void PagedCachedFile::record_transaction_id(uint64_t id) {
  *cached_transaction_id_.lock_or_fault("cached transaction id") = id;
}

void PagedCachedFile::update_transaction_id(uint64_t id) {
  auto guard = cached_transaction_id_.lock_or_fault("cached transaction id");
  if (!guard->has_value() || **guard != id) {
    invalidate_cache_all();
    *guard = id;
  }
}

std::expected<void, StorageError> PagedCachedFile::check_io_errors() {
  auto entry = file_.enter();
  if (!entry) return std::unexpected(entry.error());
  return {};
}

std::expected<void, StorageError> PagedCachedFile::close() {
  auto result = file_.close();
  for (size_t s = 0; s < STRIPES; ++s) {
    {
      auto stripe = write_buffer_[s]->cache.lock_ignoring_poison();
      size_t dropped = 0;
      stripe->for_each([&](uint64_t, PageBytes& bytes) { dropped += bytes.size(); });
      stripe->clear();
      unmark_write_stripe(s);
      write_buffer_bytes_.fetch_sub(dropped);
    }
    auto stripe = lock_read_stripe(s);
    size_t dropped = 0;
    stripe->for_each([&](uint64_t, PageBytes& bytes) { dropped += bytes.size(); });
    stripe->clear();
    read_cache_bytes_.fetch_sub(dropped);
  }
  return result;
}

}  // namespace velk
