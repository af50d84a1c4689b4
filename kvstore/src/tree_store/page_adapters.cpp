#include "tree_store/page_adapters.h"

namespace velk {

std::expected<PageImpl, StorageError> MemoryPageReader::get_page(PageNumber page) {
  return mem_->get_page(page, hint_);
}

std::optional<PageImpl> MemoryPageReader::get_cached_page(PageNumber page) {
  if (hint_ != ReadHint::Clean || page.page_order > PageNumber::kMaxOrder) return std::nullopt;
  auto bytes = mem_->storage().read_cached(mem_->page_offset(page),
                                           page.page_size_bytes(mem_->get_page_size()));
  if (!bytes) return std::nullopt;
  return PageImpl(page, std::move(*bytes));
}

std::vector<PageImpl> MemoryPageReader::read_run(PageNumber first, size_t count) {
  std::vector<PageImpl> pages;
  if (hint_ != ReadHint::Clean || count < 2 || first.page_order != 0) return pages;
  auto nth = [&](size_t i) {
    return PageNumber(first.region, first.page_index + static_cast<uint32_t>(i), 0);
  };
  if (!mem_->page_in_layout(nth(count - 1))) return pages;
  auto bytes = mem_->storage().read_run(mem_->page_offset(first), mem_->get_page_size(), count);
  pages.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) pages.emplace_back(nth(i), std::move(bytes[i]));
  return pages;
}

std::optional<PageImpl> MemoryPageReader::lend_in_place(PageNumber page) {
  if (hint_ != ReadHint::Clean || page.page_order > PageNumber::kMaxOrder) return std::nullopt;
  auto bytes = mem_->storage().lend_mapped(mem_->page_offset(page),
                                           page.page_size_bytes(mem_->get_page_size()));
  if (bytes.empty()) return std::nullopt;
  return PageImpl(page, PageBytes::lent(bytes));
}

std::expected<void, StorageError> MemoryPageReader::check_lent() {
  return mem_->storage().check_mapped_reads();
}

const std::atomic<bool>* MemoryPageReader::lent_fault_mark() const {
  return mem_->storage().mapped_fault_mark();
}

std::expected<bool, StorageError> MemoryPageReader::lend_page(PageNumber page, LentPageFn fn,
                                                              void* ctx,
                                                              const LikelySpans& likely) {
  if (hint_ != ReadHint::Clean || page.page_order > PageNumber::kMaxOrder) return false;
  return mem_->storage().visit_clean(
      mem_->page_offset(page), page.page_size_bytes(mem_->get_page_size()),
      [&](Bytes bytes) { fn(ctx, bytes); }, likely);
}

std::optional<bool> KeptPage::append(PageNumber page, Bytes key, Bytes value) {
  std::lock_guard lock(mutex_);
  if (!kept_ || !(kept_->number == page)) return std::nullopt;
  return appends_.append(key, value);
}

bool KeptPage::keep_and_append(PageMut page, const TreeDescriptor& desc, size_t page_size,
                               Bytes key, Bytes value) {
  give_back();
  // Checked as every writable handle checks it: nobody else shares the
  // buffer.
  const Bytes bytes = page.memory_mut();
  std::lock_guard lock(mutex_);
  // A leaf that does not take the pair goes back as it is, with `page`.
  if (!appends_.start(bytes, desc, page_size)) return false;
  if (!appends_.append(key, value)) {
    appends_.clear();
    return false;
  }
  kept_ = std::move(page).into_loan();
  return true;
}

void KeptPage::give_back() noexcept {
  std::optional<PageMut::Loan> loan;
  {
    std::lock_guard lock(mutex_);
    if (!kept_) return;
    loan = std::move(kept_);
    kept_.reset();
    if (appends_.started()) appends_.lay_out(loan->bytes.mutable_bytes_unchecked());
  }
  if (loan->owner) loan->owner->return_page(loan->key, std::move(loan->bytes));
}

std::expected<PageImpl, StorageError> AllocatorPageWriter::get_page(PageNumber page) {
  kept_->give_back();
  return allocator_.get_page(page, ReadHint::MaybeDirty);
}

std::expected<PageMut, StorageError> AllocatorPageWriter::allocate(size_t bytes,
                                                                   PageTracker& tracker) {
  kept_->give_back();
  return allocator_.allocate(bytes, tracker);
}

std::expected<PageMut, StorageError> AllocatorPageWriter::get_page_mut(PageNumber page) {
  kept_->give_back();
  return allocator_.get_page_mut(page);
}

std::expected<bool, StorageError> AllocatorPageWriter::append_pair(PageNumber page,
                                                                   const TreeDescriptor& desc,
                                                                   Bytes key, Bytes value) {
  // A kept page is one this transaction allocated: it goes back before the
  // page could be freed or committed.
  if (auto appended = kept_->append(page, key, value)) return *appended;
  kept_->give_back();
  if (!allocator_.uncommitted(page)) return false;
  auto writable = allocator_.get_page_mut(page);
  if (!writable) return std::unexpected(writable.error());
  return kept_->keep_and_append(std::move(*writable), desc, get_page_size(), key, value);
}

bool AllocatorPageWriter::free_if_uncommitted(PageNumber page, PageTracker& tracker) {
  kept_->give_back();
  return allocator_.free_if_uncommitted(page, tracker);
}

std::vector<PageImpl> AllocatorPageWriter::read_run_current(PageNumber first, size_t count) {
  kept_->give_back();
  return allocator_.read_run_current(first, count);
}

bool AllocatorPageWriter::uncommitted(PageNumber page) const {
  return allocator_.uncommitted(page);
}

}  // namespace velk
