// Range bounds and the page-number iteration over a whole tree.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "tree_store/btree_cursor.h"
#include "tree_store/page_source.h"

namespace velk {

// True when no key can lie between the bounds: start after end, or start
// equal to end with either end excluded. Unbounded ends never make a range
// empty.
template <typename KC>
bool bounds_are_empty(const Bound& start, const Bound& end) {
  if (start.kind == Bound::Kind::Unbounded || end.kind == Bound::Kind::Unbounded) return false;
  auto c = KC::compare(start.key, end.key);
  if (c > 0) return true;
  if (c < 0) return false;
  return start.kind == Bound::Kind::Excluded || end.kind == Bound::Kind::Excluded;
}

// Every page number of a tree, depth-first pre-order, children left to
// right. A page that cannot be read or typed yields its error once and the
// walk goes on with the rest. At most `page_budget` pages are handed out: a
// damaged tree that points back at its own pages yields Corrupted "Cycle
// detected in Btree pages" and then ends.
class AllPageNumbersBtreeIter {
 public:
  AllPageNumbersBtreeIter(std::optional<PageNumber> root, std::shared_ptr<PageReader> pages,
                          uint64_t page_budget);

  // The next page number, an error for one page, or none at the end.
  std::optional<std::expected<PageNumber, StorageError>> next();

 private:
  std::vector<PageNumber> stack_;
  std::shared_ptr<PageReader> pages_;
  uint64_t budget_;
};

}  // namespace velk
