#include "freed_page_lists.h"

#include <algorithm>

#include "base/internal_fault.h"
#include "messages.h"
#include "tree_store/btree_cursor.h"

namespace velk {

namespace {

using Key = Codec<TransactionIdWithPagination>;

// Reserves the entry (id, pagination) for `capacity` pages and answers its
// writable, emptied list.
std::expected<AccessGuardMutInPlace, StorageError> reserve_entry(PageListTree& tree,
                                                                 uint64_t transaction_id,
                                                                 uint64_t pagination,
                                                                 size_t capacity) {
  auto reserved = tree.insert_reserve(page_list_key(transaction_id, pagination),
                                      PageList::required_bytes(capacity));
  if (!reserved) return std::unexpected(reserved.error());
  PageListMut(reserved->as_mut()).clear();
  return reserved;
}

// The last `n` pages of `pages` in list order, cut off the list.
std::vector<PageNumber> take_tail(std::vector<PageNumber>& pages, size_t n) {
  auto from = pages.end() - static_cast<std::ptrdiff_t>(std::min(n, pages.size()));
  std::vector<PageNumber> tail(from, pages.end());
  pages.erase(from, pages.end());
  return tail;
}

}  // namespace

std::vector<uint8_t> page_list_key(uint64_t transaction_id, uint64_t pagination_id) {
  std::vector<uint8_t> out;
  Key::encode({transaction_id, pagination_id}, out);
  return out;
}

std::expected<void, StorageError> store_page_list(PageListTree& tree, uint64_t transaction_id,
                                                  std::vector<PageNumber>& pages, size_t per_entry,
                                                  uint64_t first_pagination) {
  for (uint64_t pagination = first_pagination; !pages.empty(); ++pagination) {
    auto entry = reserve_entry(tree, transaction_id, pagination, per_entry);
    if (!entry) return std::unexpected(entry.error());
    PageListMut list(entry->as_mut());
    for (PageNumber page : take_tail(pages, per_entry)) list.push(page);
  }
  return {};
}

std::expected<uint64_t, StorageError> next_pagination_id(const PageListTree& tree,
                                                         uint64_t transaction_id) {
  auto range = tree.range(Bound::included(page_list_key(transaction_id, 0)),
                          Bound::excluded(page_list_key(transaction_id + 1, 0)));
  auto last = range.next_back();
  if (!last) return std::unexpected(last.error());
  if (!*last) return uint64_t{0};
  Bytes key = (*last)->key();
  PW_ASSERT(key.size() == 16);
  auto decoded = Key::from_bytes(key);
  PW_ASSERT(decoded.has_value());
  return decoded->pagination_id + 1;
}

std::expected<bool, StorageError> store_system_freed_pages(
    PageListTree& tree, uint64_t transaction_id, SharedFreedPages& list,
    const std::function<bool(PageNumber)>* unpersisted, std::vector<PageNumber>* kept_aside) {
  if (list.lock_or_fault("system freed pages")->empty()) return false;
  auto pagination = next_pagination_id(tree, transaction_id);
  if (!pagination) return std::unexpected(pagination.error());
  bool wrote = false;
  for (uint64_t p = *pagination;; ++p) {
    if (list.lock_or_fault("system freed pages")->empty()) return wrote;
    // Reserving may split pages; the pages it frees land in `list`.
    auto entry = reserve_entry(tree, transaction_id, p, kSystemPagesPerEntry);
    if (!entry) return std::unexpected(entry.error());
    PageListMut out(entry->as_mut());
    auto freed = list.lock_or_fault("system freed pages");
    for (PageNumber page : take_tail(*freed, kSystemPagesPerEntry)) {
      if (unpersisted && kept_aside && (*unpersisted)(page)) {
        kept_aside->push_back(page);
      } else {
        out.push(page);
        wrote = true;
      }
    }
  }
}

std::expected<void, StorageError> remove_entries(PageListTree& tree, Bound start, Bound end) {
  auto walk = tree.extract_from_if(std::move(start), std::move(end),
                                   [](TransactionIdWithPagination, PageList) { return true; });
  for (;;) {
    auto next = walk.next();
    if (!next) return std::unexpected(next.error());
    if (!*next) return walk.close();
  }
}

std::expected<std::vector<uint64_t>, StorageError> extract_freed_pages(
    PageListTree& tree, uint64_t bound, const std::function<void(PageNumber)>& release) {
  // A damaged list stays in the tree and fails the walk; nothing is handed
  // to `release` until every removed list has decoded, so that damage never
  // gives back part of the pages.
  std::optional<StorageError> damage;
  std::vector<PageNumber> released;
  auto walk = tree.extract_from_if(Bound::unbounded(), Bound::excluded(page_list_key(bound, 0)),
                                   [&](TransactionIdWithPagination, PageList list) {
                                     auto pages = list.pages();
                                     if (!pages) {
                                       if (!damage) damage = pages.error();
                                       return false;
                                     }
                                     released.insert(released.end(), pages->begin(), pages->end());
                                     return true;
                                   });
  std::vector<uint64_t> ids;
  for (;;) {
    auto next = walk.next();
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    auto key = Key::from_bytes((*next)->key.bytes());
    if (!key) return std::unexpected(key.error());
    if (ids.empty() || ids.back() != key->transaction_id) ids.push_back(key->transaction_id);
  }
  if (auto closed = walk.close(); !closed) return std::unexpected(closed.error());
  if (damage) return std::unexpected(*damage);
  for (PageNumber page : released) release(page);
  return ids;
}

std::expected<void, StorageError> for_each_listed_page(
    const std::optional<BtreeHeader>& root, std::shared_ptr<PageReader> pages,
    const std::function<std::expected<void, StorageError>(PageNumber)>& visit) {
  BtreeCursorRange<Key> range(root ? std::optional(root->root) : std::nullopt, std::move(pages),
                              std::nullopt);
  for (;;) {
    auto next = range.next();
    if (!next) return std::unexpected(next.error());
    if (!*next) return {};
    auto listed = PageList((*next)->value()).pages();
    if (!listed) return std::unexpected(listed.error());
    for (PageNumber page : *listed)
      if (auto r = visit(page); !r) return r;
  }
}

}  // namespace velk
