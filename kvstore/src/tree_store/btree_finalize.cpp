// Commit-time finalization of a tree: the real checksums of the pages the
// running transaction wrote replace their placeholders, bottom-up.
#include "tree_store/btree.h"

#include <vector>

namespace velk {

namespace {

std::expected<u128, StorageError> finalize_helper(PageWriter& pages, PageNumber number,
                                                  OptWidth fixed_key, OptWidth fixed_value,
                                                  size_t depth) {
  PW_ASSERT(pages.uncommitted(number));
  if (depth > kMaxTreeDepth) return std::unexpected(StorageError::corrupted(msg::kMaxDepth));
  auto page = pages.get_page_mut(number);
  if (!page) return std::unexpected(page.error());
  // Dirty pages are our own: a short page or an unknown type is a fault.
  PW_ASSERT(page->memory().size() >= 4);
  auto type = page_type_of(page->memory(), number);
  PW_ASSERT(type.has_value());
  if (*type == PageType::Leaf) return leaf_checksum(page->memory(), number, fixed_key, fixed_value);
  struct Update {
    size_t index;
    PageNumber page;
    u128 checksum;
  };
  std::vector<Update> updates;
  {
    BranchAccessor branch(page->memory(), fixed_key);
    for (size_t i = 0; i < branch.count_children(); ++i) {
      auto child = branch.child_page(i);
      PW_ASSERT(child.has_value());
      if (!pages.uncommitted(*child)) continue;
      auto sum = finalize_helper(pages, *child, fixed_key, fixed_value, depth + 1);
      if (!sum) return sum;
      updates.push_back({i, *child, *sum});
    }
  }
  BranchMutator mutator(page->memory_mut());
  for (const auto& u : updates) mutator.write_child_page(u.index, u.page, u.checksum);
  return branch_checksum(page->memory(), number, fixed_key);
}

}  // namespace

std::expected<std::optional<BtreeHeader>, StorageError> finalize_dirty_checksums(
    PageWriter& pages, const std::optional<BtreeHeader>& root, OptWidth fixed_key,
    OptWidth fixed_value) {
  if (!root || !pages.uncommitted(root->root)) return root;
  auto sum = finalize_helper(pages, root->root, fixed_key, fixed_value, 1);
  if (!sum) return std::unexpected(sum.error());
  BtreeHeader updated = *root;
  updated.checksum = *sum;
  return updated;
}

}  // namespace velk
