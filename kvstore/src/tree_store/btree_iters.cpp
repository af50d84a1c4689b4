// Page-number iteration over a whole tree.
#include "tree_store/btree_iters.h"

namespace velk {

AllPageNumbersBtreeIter::AllPageNumbersBtreeIter(std::optional<PageNumber> root,
                                                 std::shared_ptr<PageReader> pages,
                                                 uint64_t page_budget)
    : pages_(std::move(pages)), budget_(page_budget) {
  if (root) stack_.push_back(*root);
}

std::optional<std::expected<PageNumber, StorageError>> AllPageNumbersBtreeIter::next() {
  if (stack_.empty()) return std::nullopt;
  if (budget_ == 0) {
    stack_.clear();
    return std::unexpected(StorageError::corrupted(msg::kCycle));
  }
  // Counted before the fetch, so a page that fails to read uses up budget too.
  --budget_;
  PageNumber p = stack_.back();
  stack_.pop_back();
  auto page = fetch_tree_page(*pages_, p);
  if (!page) return std::unexpected(page.error());
  if (page->type == PageType::Branch) {
    BranchAccessor branch(page->page.memory(), std::nullopt);
    // Pushed last to first because the stack gives back its newest entry: three children go on as
    // 2, 1, 0 and child 0 comes out next.
    for (size_t i = branch.count_children(); i-- > 0;) {
      auto child = branch.child_page(i);
      // Returning here drops p and the children below i; those above i are already stacked and
      // still get walked.
      if (!child) return std::unexpected(branch_outside(p, i));
      stack_.push_back(*child);
    }
  }
  return p;
}

}  // namespace velk
