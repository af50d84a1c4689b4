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

bool MemoryPageReader::lend_cached_page(PageNumber page, LentPageFn fn, void* ctx,
                                        const LikelySpans& likely) {
  if (hint_ != ReadHint::Clean || page.page_order > PageNumber::kMaxOrder) return false;
  return mem_->storage().visit_cached(
      mem_->page_offset(page), page.page_size_bytes(mem_->get_page_size()),
      [&](Bytes bytes) { fn(ctx, bytes); }, likely);
}

std::expected<PageImpl, StorageError> AllocatorPageWriter::get_page(PageNumber page) {
  return allocator_.get_page(page, ReadHint::MaybeDirty);
}

std::expected<PageMut, StorageError> AllocatorPageWriter::allocate(size_t bytes,
                                                                   PageTracker& tracker) {
  return allocator_.allocate(bytes, tracker);
}

std::expected<PageMut, StorageError> AllocatorPageWriter::get_page_mut(PageNumber page) {
  return allocator_.get_page_mut(page);
}

bool AllocatorPageWriter::free_if_uncommitted(PageNumber page, PageTracker& tracker) {
  return allocator_.free_if_uncommitted(page, tracker);
}

bool AllocatorPageWriter::uncommitted(PageNumber page) const {
  return allocator_.uncommitted(page);
}

}  // namespace velk
