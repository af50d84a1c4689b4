// What the B-tree code needs of the page store: reading committed pages and,
// inside a write transaction, allocating and opening writable pages. The
// transaction's page allocator and the read transaction's page store satisfy
// these through thin adapters; tests use an in-memory store.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tree_store/page_store/base.h"
#include "velk/error.h"
#include "velk/types.h"

namespace velk {

struct TreeDescriptor;

// Read access to the pages of one snapshot. Shared by every reader of it.
class PageReader {
 public:
  virtual ~PageReader() = default;
  // The page's bytes (its whole allocation), or the read's error.
  virtual std::expected<PageImpl, StorageError> get_page(PageNumber page) = 0;
  // The page when it can be had from memory without touching the file, else
  // none. Never fails and never reads: scans use it to start on the next
  // page early without risking an I/O error on a page they may not reach.
  virtual std::optional<PageImpl> get_cached_page(PageNumber) { return std::nullopt; }
  // The `count` single pages that follow each other in the file from
  // `first` on, read in one piece: a scan reads the next leaves of a branch
  // ahead this way when they lie side by side. Empty when this reader cannot
  // (the caller then reads page by page, which reports any failure); never
  // fails.
  virtual std::vector<PageImpl> read_run(PageNumber /*first*/, size_t /*count*/) { return {}; }

  // The page with its bytes in place where the file is mapped, neither
  // copied nor counted (PageImpl::is_lent): for a scan, which keeps its
  // leaf across calls. None when this reader cannot lend the page; the
  // caller then uses get_page. The bytes stay valid while this reader lives
  // and the snapshot stays registered: the handle is never handed on beyond
  // that (an entry handed out takes a copy). They are outside input that
  // another process may change or cut short while they are read: read each
  // field once, check what is used, and call check_lent before trusting
  // what was read from them.
  virtual std::optional<PageImpl> lend_in_place(PageNumber) { return std::nullopt; }
  // An error when some bytes lent in place were not the file's when read
  // (the file was shortened underneath, or could not be read): what was
  // made of them is to be dropped. Nothing otherwise.
  virtual std::expected<void, StorageError> check_lent() { return {}; }
  // The mark that check_lent reads, for a reader that checks every row it
  // hands out of a lent page (lent_row_sound); null when nothing is lent.
  // It lives as long as this reader.
  virtual const std::atomic<bool>* lent_fault_mark() const { return nullptr; }

  // Called with a lent page's bytes; `ctx` is the caller's.
  using LentPageFn = void (*)(void* ctx, Bytes page);
  // Lends the page's bytes to fn(ctx, bytes) without a reference of their
  // own, from memory or from where the file is mapped, and answers true;
  // the bytes are valid only during the call, and `fn` must not read pages
  // itself. Answers false without calling `fn` when this reader cannot lend
  // the page: the caller then uses get_page. Answers the read's error when
  // the lent bytes turned out not to be the file's (what `fn` made of them
  // is to be dropped). Lent bytes may change while `fn` reads them (another
  // writer of a mapped file): `fn` reads each field once and checks what it
  // uses, as for any outside input. Look-ups use it to skip the reference
  // count and the copy of a page they read once. `likely` is what `fn` will
  // probably read besides the first line, for prefetching.
  virtual std::expected<bool, StorageError> lend_page(PageNumber, LentPageFn, void*,
                                                      const LikelySpans& /*likely*/) {
    return false;
  }
};

// The page allocator of one write transaction, as the tree builders use it.
class PageWriter : public PageReader {
 public:
  // A new page of at least `bytes` bytes (rounded up to a power-of-two number
  // of base pages), recorded in `tracker`. Its contents are unspecified: the
  // builders overwrite every byte.
  virtual std::expected<PageMut, StorageError> allocate(size_t bytes, PageTracker& tracker) = 0;
  // The writable buffer of a page this transaction allocated, with its bytes.
  virtual std::expected<PageMut, StorageError> get_page_mut(PageNumber page) = 0;
  // Appends (key, value) at the end of the leaf an ascending load appends
  // to, a page this transaction allocated, byte for byte as append_to_leaf
  // does (a tree of `desc`): true when appended; false, changing nothing,
  // when the page is not the transaction's or the pair does not go there.
  // A writer may keep the leaf out of the page cache between such calls,
  // and the pairs appended since it took the leaf aside, until any other
  // use of its pages lays them in and gives the leaf back.
  virtual std::expected<bool, StorageError> append_pair(PageNumber page, const TreeDescriptor& desc,
                                                        Bytes key, Bytes value);
  // Frees the page at once when this transaction allocated it (answering
  // true); otherwise leaves it alone and answers false, and the caller lists
  // it for release once no reader can see it.
  virtual bool free_if_uncommitted(PageNumber page, PageTracker& tracker) = 0;
  // Releases a page a tree no longer uses: freed at once when this
  // transaction allocated it, otherwise appended to `pending`, whose pages
  // are released after the commit once no reader can see them.
  void conditional_free(PageNumber page, PageTracker& tracker, std::vector<PageNumber>& pending) {
    if (!free_if_uncommitted(page, tracker)) pending.push_back(page);
  }
  // The current bytes of the `count` single pages that follow each other in
  // the file from `first` on, read in as few calls as the page cache allows:
  // the commit hashes a run of leaves the transaction wrote this way. Fewer
  // pages, perhaps none, when this writer cannot (the caller then reads the
  // rest page by page, which reports any failure); never fails. The pages
  // are shared: drop them before opening one of them for writing.
  virtual std::vector<PageImpl> read_run_current(PageNumber /*first*/, size_t /*count*/) {
    return {};
  }
  // Whether this transaction allocated the page (so it may be edited in place).
  virtual bool uncommitted(PageNumber page) const = 0;
  virtual uint32_t get_page_size() const = 0;
};

}  // namespace velk
