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

// At most this many dirty leaves are read in one piece (256 KiB of 4 KiB
// pages).
constexpr size_t kFinalizeRunPages = 64;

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

#ifdef PW_SANITIZER_BUILD
// check_finalized for child `i` of `branch`, a page of the transaction
// whose slot records a real checksum, and the children after it that lie
// side by side in the file with real checksums too: leaves finalized early
// (an ascending load settles each leaf it leaves behind) are read back in
// runs, as the walk reads the leaves it hashes, not one read each.
// `checked_to` is the first child not checked yet.
void check_finalized_run(PageWriter& pages, const BranchAccessor& branch, size_t i, size_t children,
                         OptWidth fixed_key, OptWidth fixed_value, size_t depth,
                         size_t& checked_to) {
  if (i < checked_to) return;
  auto first = branch.child_page(i);
  PW_ASSERT(first.has_value());
  size_t count = 1;
  for (; first->page_order == 0 && count < kFinalizeRunPages && i + count < children; ++count) {
    auto later = branch.child_page(i + count);
    auto sum = branch.child_checksum(i + count);
    PW_ASSERT(later.has_value() && sum.has_value());
    if (*sum == kPlaceholderChecksum || later->page_order != 0 || later->region != first->region ||
        later->page_index != first->page_index + count || !pages.uncommitted(*later))
      break;
  }
  checked_to = i + count;
  std::vector<PageImpl> run;
  if (count >= 2 && pages.uncommitted(*first)) run = pages.read_run_current(*first, count);
  for (size_t k = 0; k < count; ++k) {
    auto number = branch.child_page(i + k);
    auto recorded = branch.child_checksum(i + k);
    if (k < run.size() && run[k].memory().size() >= 4 && run[k].memory()[0] == kLeafType) {
      auto sum = leaf_checksum(run[k].memory(), *number, fixed_key, fixed_value);
      PW_ASSERT_MSG(sum.has_value() && *sum == *recorded, msg::kAssertFinalizedUnchanged, *number);
      continue;
    }
    run.clear();
    check_finalized(pages, *number, *recorded, fixed_key, fixed_value, depth);
  }
}
#endif

std::expected<u128, StorageError> finalize_helper(PageWriter& pages, PageNumber number,
                                                  OptWidth fixed_key, OptWidth fixed_value,
                                                  size_t depth, SlotUpdates& updates) {
  PW_ASSERT(pages.uncommitted(number));
  if (depth > kMaxTreeDepth) return std::unexpected(StorageError::corrupted(msg::kMaxDepth));
  {
    // A leaf is only hashed, so it is read, not opened for writing: a leaf
    // a large transaction already wrote out of the page cache is then read
    // back once, and not buffered and written a second time.
    auto read = pages.get_page(number);
    if (!read) return std::unexpected(read.error());
    // Dirty pages are our own: a short page or an unknown type is a fault.
    PW_ASSERT(read->memory().size() >= 4);
    auto type = page_type_of(read->memory(), number);
    PW_ASSERT(type.has_value());
    if (*type == PageType::Leaf)
      return leaf_checksum(read->memory(), number, fixed_key, fixed_value);
    // A branch gets its slots rewritten: the read handle goes first, so that
    // the writable one holds the buffer alone.
  }
  auto page = pages.get_page_mut(number);
  if (!page) return std::unexpected(page.error());
  PW_ASSERT(page->memory().size() >= 4 && page->memory()[0] == kBranchType);
  const size_t first = updates.size();
  {
    BranchAccessor branch(page->memory(), fixed_key);
    const size_t children = branch.count_children();
    // Whether child i is a page of this transaction whose slot holds the
    // placeholder: one to finalize.
    auto dirty = [&](size_t i) -> std::optional<PageNumber> {
      auto recorded = branch.child_checksum(i);
      PW_ASSERT(recorded.has_value());
      if (*recorded != kPlaceholderChecksum) return std::nullopt;
      auto child = branch.child_page(i);
      PW_ASSERT(child.has_value());
      if (!pages.uncommitted(*child)) return std::nullopt;
      return child;
    };
    // Dirty leaves that lie side by side in the file (as an ascending load
    // writes them) are read in one piece: a large load has written most of
    // them out of the page cache already. run[k] is child run_from + k.
    std::vector<PageImpl> run;
    size_t run_from = 0;
    bool children_are_leaves = true;
#ifdef PW_SANITIZER_BUILD
    // Children before this one are checked already.
    size_t checked_to = 0;
#endif
    for (size_t i = 0; i < children; ++i) {
      auto child = dirty(i);
      if (!child) {
#ifdef PW_SANITIZER_BUILD
        if (auto recorded = branch.child_checksum(i); *recorded != kPlaceholderChecksum)
          check_finalized_run(pages, branch, i, children, fixed_key, fixed_value, depth + 1,
                              checked_to);
#endif
        continue;
      }
      if (children_are_leaves && i >= run_from + run.size() && child->page_order == 0) {
        run.clear();
        run_from = i;
        size_t count = 1;
        for (; count < kFinalizeRunPages && i + count < children; ++count) {
          auto later = dirty(i + count);
          if (!later || later->page_order != 0 || later->region != child->region ||
              later->page_index != child->page_index + count)
            break;
        }
        if (count >= 2) run = pages.read_run_current(*child, count);
      }
      std::expected<u128, StorageError> sum;
      if (i < run_from + run.size() && run[i - run_from].memory().size() >= 4 &&
          run[i - run_from].memory()[0] == kLeafType) {
        sum = leaf_checksum(run[i - run_from].memory(), *child, fixed_key, fixed_value);
      } else {
        // A branch below (or a page the run lacks): the run's shared pages
        // go before a child is opened for writing.
        if (i < run_from + run.size()) children_are_leaves = false;
        run.clear();
        sum = finalize_helper(pages, *child, fixed_key, fixed_value, depth + 1, updates);
      }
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
