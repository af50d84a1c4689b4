// The stored lists of pages that transactions freed (or allocated) and that
// cannot go back to the allocator at once because an older snapshot may
// still read them. Each list lives in a system table keyed by (transaction
// id, pagination id); one transaction's list is split over entries with
// pagination 0, 1, 2, ... Entries are reserved at a fixed size, zero-filled,
// and filled in place (page count u16, then the page numbers, system_types.h).
//
// Chunking: a list of n pages becomes ceil(n / per_entry) entries; each entry
// takes the last min(remaining, per_entry) pages of what is left, in list
// order, so pagination 0 holds the list's last pages.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "system_types.h"
#include "tree_store/btree_mut.h"

namespace velk {

// The writable tree of one page-list table.
using PageListTree = BtreeMut<Codec<TransactionIdWithPagination>>;

// The system tables holding page lists, and their entry sizes.
inline constexpr char kDataPagesUnreachable[] = "data_pages_unreachable";
inline constexpr char kSystemPagesUnreachable[] = "system_pages_unreachable";
inline constexpr char kDataPagesAllocated[] = "data_pages_allocated";
inline constexpr size_t kDataPagesPerEntry = 400;
inline constexpr size_t kSystemPagesPerEntry = 200;

// The stored key of (id, pagination).
std::vector<uint8_t> page_list_key(uint64_t transaction_id, uint64_t pagination_id);

// Writes `pages` as the entries (id, first_pagination), (id, +1), ...
// reserved for `per_entry` pages each. Consumes the list; an empty list
// writes nothing.
std::expected<void, StorageError> store_page_list(PageListTree& tree, uint64_t transaction_id,
                                                  std::vector<PageNumber>& pages, size_t per_entry,
                                                  uint64_t first_pagination = 0);

// The pagination id after the last entry of `transaction_id`, 0 when it has
// none. A stored key that is not 16 bytes is an internal fault.
std::expected<uint64_t, StorageError> next_pagination_id(const PageListTree& tree,
                                                         uint64_t transaction_id);

// Drains the shared `list` of system pages into entries of `transaction_id`
// (continuing its pagination), until the list stays empty: reserving an
// entry may itself free pages into the list. When `unpersisted` is given,
// the pages it accepts go to `kept_aside` instead of an entry. Answers
// whether any page was written.
std::expected<bool, StorageError> store_system_freed_pages(
    PageListTree& tree, uint64_t transaction_id, SharedFreedPages& list,
    const std::function<bool(PageNumber)>* unpersisted = nullptr,
    std::vector<PageNumber>* kept_aside = nullptr);

// Removes every entry of a transaction below `bound`, in key order, handing
// each listed page to `release`. Answers the distinct transaction ids of the
// removed entries, ascending. A damaged list answers Corrupted "Truncated
// free page list" before anything is removed.
std::expected<std::vector<uint64_t>, StorageError> extract_freed_pages(
    PageListTree& tree, uint64_t bound, const std::function<void(PageNumber)>& release);

// Removes every entry between the two encoded bounds; their pages are not
// touched.
std::expected<void, StorageError> remove_entries(PageListTree& tree, Bound start, Bound end);

// Calls `visit` with every page listed in the committed page-list table
// under `root` (repair keeps these pages allocated).
std::expected<void, StorageError> for_each_listed_page(
    const std::optional<BtreeHeader>& root, std::shared_ptr<PageReader> pages,
    const std::function<std::expected<void, StorageError>(PageNumber)>& visit);

}  // namespace velk
