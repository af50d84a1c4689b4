// Walks over whole trees: visiting, verification, statistics, relocation.
#include "tree_store/btree.h"

#include <algorithm>
#include <cstring>

namespace velk {

// Recursive walks from a tree's root down, each bounded by kMaxTreeDepth so that damaged child
// pointers cannot recurse without end. Visiting and verification carry the path of ancestors and
// also detect cycles; statistics, relocation and the dirty-leaf walk carry only a depth. Reading
// walks report damage as a Corrupted error, while verification answers false and keeps errors for
// pages that cannot be read. Relocation and the dirty-leaf walk work on writable pages, and
// relocation leaves placeholder checksums along the pointers it changes.
StorageError leaf_outside(PageNumber page, size_t pair) {
  return StorageError::corrupted(fmt::format(msg::kLeafPairOutside, page, pair));
}

StorageError branch_outside(PageNumber page, size_t index) {
  return StorageError::corrupted(fmt::format(msg::kBranchKeyOutside, page, index));
}

// Leaves tree_height out: heights of sibling subtrees do not add up, so the caller has to set it.
void add_stats(BtreeStats& into, const BtreeStats& s) {
  into.leaf_pages += s.leaf_pages;
  into.branch_pages += s.branch_pages;
  into.stored_leaf_bytes += s.stored_leaf_bytes;
  into.metadata_bytes += s.metadata_bytes;
  into.fragmented_bytes += s.fragmented_bytes;
}

// Checks the type byte before a caller lays an accessor over the bytes. The result holds the page
// itself, so spans taken from it must not outlive it.
std::expected<TreePage, StorageError> fetch_tree_page(PageReader& pages, PageNumber number) {
  auto page = pages.get_page(number);
  if (!page) return std::unexpected(page.error());
  auto type = tree_page_type(page->memory(), number);
  if (!type) return std::unexpected(type.error());
  return TreePage{std::move(*page), *type};
}

namespace {

StorageError max_depth() { return StorageError::corrupted(msg::kMaxDepth); }

// Pre-order walk in child order. The path ends with the page being visited and is one shared
// buffer, so a visitor that wants to keep it must copy it.
std::expected<void, StorageError> visit_helper(PageReader& pages, PagePath& path,
                                               OptWidth fixed_key, const PageVisitor& visitor) {
  if (path.size() > kMaxTreeDepth) return std::unexpected(max_depth());
  // Called before the page is read, so the visitor also learns of a page whose read then fails.
  // Its error ends the walk.
  if (auto r = visitor(path); !r) return r;
  PageNumber number = path.back();
  auto page = fetch_tree_page(pages, number);
  if (!page) return std::unexpected(page.error());
  if (page->type == PageType::Leaf) return {};
  BranchAccessor branch(page->page.memory(), fixed_key);
  for (size_t i = 0; i < branch.count_children(); ++i) {
    auto child = branch.child_page(i);
    if (!child) return std::unexpected(branch_outside(number, i));
    // Compares with ancestors only: under path A, B a child A is a cycle, but a page reachable
    // through two separate branches is simply visited twice.
    if (std::find(path.begin(), path.end(), *child) != path.end())
      return std::unexpected(StorageError::corrupted(msg::kCycle));
    path.push_back(*child);
    auto r = visit_helper(pages, path, fixed_key, visitor);
    // Popped before the result is checked, so the path is restored on failure too.
    path.pop_back();
    if (!r) return r;
  }
  return {};
}

// The budget is shared by the whole walk, whereas the path holds only the ancestors of the current
// page.
struct Verifier {
  PageReader& pages;
  OptWidth fixed_key;
  OptWidth fixed_value;
  uint64_t budget;
  PagePath path;

  std::expected<bool, StorageError> verify(PageNumber number, u128 expected) {
    // The path does not yet contain this page, hence >= here where visit_helper, whose path does,
    // uses >. Both admit the same number of levels.
    if (path.size() >= kMaxTreeDepth) return false;
    if (std::find(path.begin(), path.end(), number) != path.end()) return false;
    // Each page visited costs one unit: with a budget of 3, a tree of 4 pages answers false even
    // when its checksums match.
    if (budget == 0) return false;
    --budget;
    auto page = pages.get_page(number);
    if (!page) return std::unexpected(page.error());
    auto bytes = page->memory();
    if (bytes.size() < 4) return false;
    // The expected sum comes from the parent or the tree header. Child pointers are followed only
    // after their own page has matched, so a damaged branch is not descended into.
    auto sum = page_checksum(bytes, number, fixed_key, fixed_value);
    if (!sum || *sum != expected) return false;
    if (bytes[0] == kLeafType) return true;
    BranchAccessor branch(bytes, fixed_key);
    path.push_back(number);
    for (size_t i = 0; i < branch.count_children(); ++i) {
      auto child = branch.child_page(i);
      auto child_sum = branch.child_checksum(i);
      if (!child || !child_sum) {
        path.pop_back();
        return false;
      }
      auto ok = verify(*child, *child_sum);
      if (!ok || !*ok) {
        path.pop_back();
        // Passes on both outcomes, a read error and a plain false; the first one ends the walk.
        return ok;
      }
    }
    path.pop_back();
    return true;
  }
};

std::expected<BtreeStats, StorageError> stats_helper(PageReader& pages, PageNumber number,
                                                     OptWidth fixed_key, OptWidth fixed_value,
                                                     size_t depth) {
  if (depth > kMaxTreeDepth) return std::unexpected(max_depth());
  auto page = fetch_tree_page(pages, number);
  if (!page) return std::unexpected(page.error());
  auto bytes = page->page.memory();
  BtreeStats s;
  if (page->type == PageType::Leaf) {
    LeafAccessor leaf(bytes, fixed_key, fixed_value);
    auto used = leaf.total_length();
    auto stored = leaf.length_of_pairs(0, leaf.num_pairs());
    // Keeps the subtraction below from wrapping around. The fault belongs to no particular pair,
    // so index 0 is reported.
    if (!used || !stored || *stored > *used) return std::unexpected(leaf_outside(number, 0));
    s.tree_height = 1;
    s.leaf_pages = 1;
    s.stored_leaf_bytes = *stored;
    s.metadata_bytes = *used - *stored;
    // For a 4096-byte leaf with 1000 bytes used, 900 of them pairs, this gives 900 stored, 100
    // metadata and 3096 fragmented.
    s.fragmented_bytes = bytes.size() - *used;
    return s;
  }
  return branch_stats(*page, fixed_key, [&](PageNumber child) {
    return stats_helper(pages, child, fixed_key, fixed_value, depth + 1);
  });
}

}  // namespace

// Answers none when the page is not in the map, but reads it first, so a bad page is reported
// either way. The target must have the same size as the source. Both pages are handed back, since
// the caller reads children from the old one while patching the copy.
std::expected<std::optional<RelocatedPage>, StorageError> copy_relocated_page(
    PageWriter& pages, PageNumber number, const RelocationMap& map) {
  auto old = fetch_tree_page(pages, number);
  if (!old) return std::unexpected(old.error());
  auto target = map.find(number);
  if (target == map.end()) return std::optional<RelocatedPage>();
  auto copy = pages.get_page_mut(target->second);
  if (!copy) return std::unexpected(copy.error());
  auto from = old->page.memory();
  auto to = copy->memory_mut();
  PW_ASSERT(from.size() == to.size());
  std::memcpy(to.data(), from.data(), from.size());
  return std::optional<RelocatedPage>(RelocatedPage{std::move(*old), std::move(*copy)});
}

namespace {

struct Relocator {
  PageWriter& pages;
  const RelocationMap& map;
  PageTracker& tracker;
  std::vector<PageNumber>& freed;

  // The new place of `number`, or none when it stays.
  std::expected<std::optional<PageNumber>, StorageError> move(PageNumber number, size_t depth) {
    if (depth > kMaxTreeDepth) return std::unexpected(max_depth());
    auto moving = copy_relocated_page(pages, number, map);
    if (!moving) return std::unexpected(moving.error());
    // A page that stays ends the descent, so the map must also hold every ancestor of a page to be
    // moved. If it names only a leaf below an unmapped root, nothing moves.
    if (!*moving) return std::optional<PageNumber>();
    auto from = (*moving)->old.page.memory();
    auto to = (*moving)->copy.memory_mut();
    if ((*moving)->old.type == PageType::Branch) {
      BranchMutator mutator(to);
      BranchAccessor branch(from, std::nullopt);
      for (size_t i = 0; i < branch.count_children(); ++i) {
        auto child = branch.child_page(i);
        if (!child) return std::unexpected(branch_outside(number, i));
        auto moved = move(*child, depth + 1);
        if (!moved) return moved;
        // Children that stay keep the number and checksum copied with the page. A moved child's
        // final checksum is not known here, so a placeholder goes in.
        if (*moved) mutator.write_child_page(i, **moved, kPlaceholderChecksum);
      }
    }
    // Done after the children, which are read from the old page. A page of a committed state
    // cannot be freed here and is listed for the caller instead.
    if (!pages.free_if_uncommitted(number, tracker)) freed.push_back(number);
    return std::optional<PageNumber>((*moving)->copy.get_page_number());
  }
};

}  // namespace

// Answers whether the root moved, and changes the header only then. After an error the header is
// as before although lower pages may already be freed or listed, so the tree must not be used
// further.
std::expected<bool, StorageError> relocate(PageWriter& pages, std::optional<BtreeHeader>& root,
                                           const RelocationMap& map, PageTracker& tracker,
                                           std::vector<PageNumber>& freed) {
  if (!root || map.empty()) return false;
  Relocator r{pages, map, tracker, freed};
  auto moved = r.move(root->root, 1);
  if (!moved) return std::unexpected(moved.error());
  if (!*moved) return false;
  root->root = **moved;
  root->checksum = kPlaceholderChecksum;
  return true;
}

std::expected<void, StorageError> visit_all_pages(PageReader& pages,
                                                  const std::optional<BtreeHeader>& root,
                                                  OptWidth fixed_key, const PageVisitor& visitor) {
  if (!root) return {};
  PagePath path{root->root};
  return visit_helper(pages, path, fixed_key, visitor);
}

// An empty tree verifies as true.
std::expected<bool, StorageError> verify_checksum(PageReader& pages,
                                                  const std::optional<BtreeHeader>& root,
                                                  OptWidth fixed_key, OptWidth fixed_value,
                                                  uint64_t page_budget) {
  if (!root) return true;
  Verifier v{pages, fixed_key, fixed_value, page_budget, {}};
  return v.verify(root->root, root->checksum);
}

std::expected<BtreeStats, StorageError> btree_stats(PageReader& pages,
                                                    const std::optional<BtreeHeader>& root,
                                                    OptWidth fixed_key, OptWidth fixed_value) {
  if (!root) return BtreeStats{};
  return stats_helper(pages, root->root, fixed_key, fixed_value, 1);
}

namespace {

// Visits the leaves this transaction wrote, for changing in place. Broken layouts of such pages
// trip an assertion instead of answering an error.
std::expected<void, StorageError> visit_dirty_leaves(PageWriter& pages, PageNumber number,
                                                     OptWidth fixed_key, OptWidth fixed_value,
                                                     size_t depth,
                                                     const DirtyLeafVisitor& visitor) {
  PW_ASSERT(pages.uncommitted(number));
  if (depth > kMaxTreeDepth) return std::unexpected(max_depth());
  auto page = pages.get_page_mut(number);
  if (!page) return std::unexpected(page.error());
  PW_ASSERT(page->memory().size() >= 4);
  if (page->memory()[0] == kLeafType) {
    // The page handle moves into the leaf, so the visitor's changes go straight to the page and
    // must be finished when it returns.
    LeafPageMut leaf(std::move(*page), fixed_key, fixed_value);
    return visitor(leaf);
  }
  PW_ASSERT(page->memory()[0] == kBranchType);
  // Child slots lie before the keys, so the key width does not matter here.
  BranchAccessor branch(page->memory(), fixed_key);
  for (size_t i = 0; i < branch.count_children(); ++i) {
    auto child = branch.child_page(i);
    PW_ASSERT(child.has_value());
    // Skipping the whole subtree relies on changes copying the path up to the root: nothing
    // uncommitted hangs below a committed page.
    if (!pages.uncommitted(*child)) continue;
    if (auto r = visit_dirty_leaves(pages, *child, fixed_key, fixed_value, depth + 1, visitor); !r)
      return r;
  }
  return {};
}

}  // namespace

std::expected<void, StorageError> dirty_leaf_visitor(PageWriter& pages,
                                                     const std::optional<BtreeHeader>& root,
                                                     OptWidth fixed_key, OptWidth fixed_value,
                                                     const DirtyLeafVisitor& visitor) {
  // A committed root means no leaf was changed; returning here also upholds the assertion that
  // opens the walk.
  if (!root || !pages.uncommitted(root->root)) return {};
  return visit_dirty_leaves(pages, root->root, fixed_key, fixed_value, 1, visitor);
}

}  // namespace velk
