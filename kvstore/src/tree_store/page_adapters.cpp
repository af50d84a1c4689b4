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
