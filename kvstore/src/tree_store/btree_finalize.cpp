// Commit-time finalization of a tree: the real checksums of the pages the
// running transaction wrote replace their placeholders, bottom-up.
//
// Only children whose slot holds the placeholder are visited. Every change
// of a page puts the placeholder into its parent's slot and so on up to the
// root cell (the mutation code compares what it hands up with what the slot
// holds and rewrites the slot when they differ), so a slot with a real
// checksum leads to a page unchanged since it was last finalized, whether
// that page is the transaction's own or committed. This spares the walk a
// look-up in the uncommitted-page set for every child of a changed branch
// (about a hundred per branch). Sanitizer builds check the rule: each
// skipped page of the transaction is hashed again and compared.
#include "tree_store/btree.h"

#include <vector>

namespace velk {

namespace {

// A child slot to overwrite once every dirty child of a branch is final.
struct SlotUpdate {
  size_t index;
  PageNumber page;
  u128 checksum;
};

// The pending slot updates of the branches on the current path, one segment
// per branch, deepest last: a branch pushes its segment above its parent's
// and takes it off again before it returns, so one buffer serves the whole
// walk without an allocation per branch.
using SlotUpdates = std::vector<SlotUpdate>;

#ifdef PW_SANITIZER_BUILD
// Fails with an internal fault unless the transaction's page `number` and
// every page of the transaction below it hash to what their slots record.
void check_finalized(PageWriter& pages, PageNumber number, u128 recorded, OptWidth fixed_key,
                     OptWidth fixed_value, size_t depth) {
  if (depth > kMaxTreeDepth || !pages.uncommitted(number)) return;
  auto page = pages.get_page(number);
  PW_ASSERT(page.has_value());
  auto type = page_type_of(page->memory(), number);
  PW_ASSERT(type.has_value());
  auto sum = *type == PageType::Leaf ? leaf_checksum(page->memory(), number, fixed_key, fixed_value)
                                     : branch_checksum(page->memory(), number, fixed_key);
  PW_ASSERT_MSG(sum.has_value() && *sum == recorded, msg::kAssertFinalizedUnchanged, number);
  if (*type == PageType::Leaf) return;
  BranchAccessor branch(page->memory(), fixed_key);
  for (size_t i = 0; i < branch.count_children(); ++i) {
    auto child = branch.child_page(i);
    auto child_sum = branch.child_checksum(i);
    PW_ASSERT(child.has_value() && child_sum.has_value());
    check_finalized(pages, *child, *child_sum, fixed_key, fixed_value, depth + 1);
  }
}
#endif

std::expected<u128, StorageError> finalize_helper(PageWriter& pages, PageNumber number,
                                                  OptWidth fixed_key, OptWidth fixed_value,
                                                  size_t depth, SlotUpdates& updates) {
  PW_ASSERT(pages.uncommitted(number));
  if (depth > kMaxTreeDepth) return std::unexpected(StorageError::corrupted(msg::kMaxDepth));
  auto page = pages.get_page_mut(number);
  if (!page) return std::unexpected(page.error());
  // Dirty pages are our own: a short page or an unknown type is a fault.
  PW_ASSERT(page->memory().size() >= 4);
  auto type = page_type_of(page->memory(), number);
  PW_ASSERT(type.has_value());
  if (*type == PageType::Leaf) return leaf_checksum(page->memory(), number, fixed_key, fixed_value);
  const size_t first = updates.size();
  {
    BranchAccessor branch(page->memory(), fixed_key);
    for (size_t i = 0; i < branch.count_children(); ++i) {
      auto recorded = branch.child_checksum(i);
      PW_ASSERT(recorded.has_value());
      if (*recorded != kPlaceholderChecksum) {
#ifdef PW_SANITIZER_BUILD
        auto clean = branch.child_page(i);
        PW_ASSERT(clean.has_value());
        check_finalized(pages, *clean, *recorded, fixed_key, fixed_value, depth + 1);
#endif
        continue;
      }
      auto child = branch.child_page(i);
      PW_ASSERT(child.has_value());
      if (!pages.uncommitted(*child)) continue;
      auto sum = finalize_helper(pages, *child, fixed_key, fixed_value, depth + 1, updates);
      if (!sum) {
        updates.resize(first);
        return sum;
      }
      updates.push_back({i, *child, *sum});
    }
  }
  BranchMutator mutator(page->memory_mut());
  for (size_t u = first; u < updates.size(); ++u)
    mutator.write_child_page(updates[u].index, updates[u].page, updates[u].checksum);
  updates.resize(first);
  return branch_checksum(page->memory(), number, fixed_key);
}

}  // namespace

std::expected<std::optional<BtreeHeader>, StorageError> finalize_dirty_checksums(
    PageWriter& pages, const std::optional<BtreeHeader>& root, OptWidth fixed_key,
    OptWidth fixed_value) {
  if (!root || !pages.uncommitted(root->root)) return root;
  // Room for the slots of a few branches; a larger walk grows it. (No
  // buffer kept per thread: the closing commit of a database may run from
  // an exit handler, after the thread's objects are gone.)
  SlotUpdates updates;
  updates.reserve(32);
  auto sum = finalize_helper(pages, root->root, fixed_key, fixed_value, 1, updates);
  if (!sum) return std::unexpected(sum.error());
  BtreeHeader updated = *root;
  updated.checksum = *sum;
  return updated;
}

}  // namespace velk
