/*
 * Removes pairs from the leaves of a page-list tree in bulk, either at given positions of one leaf
 * or by swapping a run of sibling leaves for new ones that hold the surviving pairs. Both entry
 * points express the change as a `DeletionResult`, hand it up the saved path one branch at a time,
 * and let `finish_deletion` install the new root and length. The path must describe the tree as it
 * is now, with the leaf's parent as its last step, because each step is consumed by its child
 * index. Old pages are released after their replacements are built.
 */
#include "tree_store/leaf_removal.h"

#include <utility>

#include <fmt/format.h>

#include "messages.h"
#include "system_types.h"
#include "tree_store/btree.h"

namespace velk {

namespace {

using PageListKey = Codec<TransactionIdWithPagination>;

// Counts calls, not successes: it rises before any check runs. Relaxed order is enough because no
// other data is published through it.
std::atomic<uint64_t> g_replace_calls{0};

// A child of the parent of a leaf run: a sound leaf, or Corrupted.
std::expected<PageImpl, StorageError> fetch_sibling_leaf(PageWriter& pages, PageNumber number) {
  auto page = fetch_tree_page(pages, number);
  if (!page) return std::unexpected(page.error());
  if (page->type != PageType::Leaf)
    return std::unexpected(
        StorageError::corrupted(fmt::format(msg::kInvalidPageType, kBranchType, number)));
  LeafAccessor leaf(page->page.memory(), kPageListKeyWidth, kPageListValueWidth);
  if (leaf.num_pairs() == 0)
    return std::unexpected(StorageError::corrupted(fmt::format(msg::kLeafZeroPairs, number)));
  for (size_t i = 0; i < leaf.num_pairs(); ++i) {
    if (!leaf.entry(i)) return std::unexpected(leaf_outside(number, i));
  }
  return std::move(page->page);
}

// A child slot of the parent, or Corrupted.
struct ChildSlot {
  // `separator` borrows its bytes, either from the parent page or from a `NewLeaf`, so both must
  // stay alive until the branch builder has been finalized.
  PageNumber page;
  u128 checksum;
  std::optional<Bytes> separator;  // none for the parent's last child
};
std::expected<ChildSlot, StorageError> child_slot(const BranchAccessor& parent,
                                                  PageNumber parent_page, size_t i) {
  auto page = parent.child_page(i);
  auto checksum = parent.child_checksum(i);
  if (!page || !checksum) return std::unexpected(branch_outside(parent_page, i));
  std::optional<Bytes> separator;
  // A branch has one key fewer than children: with 4 children, slots 0 to 2 carry a separator and
  // slot 3 has none.
  if (i < parent.num_keys()) {
    separator = parent.key(i);
    if (!separator) return std::unexpected(branch_outside(parent_page, i));
  }
  return ChildSlot{*page, *checksum, separator};
}

// Hands `result` up the saved path, last step first.
std::expected<DeletionResult, StorageError> walk_up(MutateHelper& tree, SavedPath& path,
                                                    DeletionResult result) {
  // Each level's answer is the input of the level above. An empty path (the leaf is the root)
  // returns `result` unchanged.
  while (!path.empty()) {
    Branch step = std::move(path.back());
    path.pop_back();
    auto up = tree.apply_child_deletion_result(std::move(step.page), step.child, std::move(result));
    if (!up) return std::unexpected(up.error());
    result = std::move(*up);
  }
  return result;
}

}  // namespace

const TreeDescriptor kPageListTree = TreeDescriptor::of<PageListKey>(kPageListValueWidth);

uint64_t replace_leaf_children_calls() { return g_replace_calls.load(std::memory_order_relaxed); }

LeafFill leaf_fill_of(size_t pairs, size_t pair_bytes, size_t page_size) {
  LeafFill f;
  f.remaining = pairs;
  f.pair_bytes = pair_bytes;
  // `pair_bytes` counts key and value bytes alone; `need` is the size of the whole leaf with its
  // layout, and is what the limits are compared with.
  f.need = leaf_required_bytes(pairs, pair_bytes, kPageListKeyWidth, kPageListValueWidth);
  f.emptied = pairs == 0;
  // The division rounds down: with a page of 4096 bytes the threshold is 1365, so a leaf needing
  // 1364 is underfull and one needing 1365 is not.
  f.underfull = f.emptied || f.need < page_size / 3;
  f.fits = pairs <= kMaxPairs && f.need <= page_size;
  return f;
}

// Sizes the leaf as if the pairs were already gone. The leaf itself stays untouched, so the caller
// can still choose between editing and rebuilding.
LeafFill leaf_fill_after_removals(const LeafAccessor& leaf, std::span<const size_t> indexes,
                                  size_t page_size) {
  auto [remaining, bytes] = retained_after_removals(leaf, indexes);
  return leaf_fill_of(remaining, bytes, page_size);
}

// Cuts the sorted entries greedily into chunks that each fill one leaf, then builds the pages left
// to right. No entries give no leaves. Each new leaf is returned with a separator for its parent
// to store after it.
std::expected<std::vector<NewLeaf>, StorageError> build_leaves_from_entries(
    MutateHelper& tree, const OwnedEntryBuffer& entries) {
  const size_t page_size = tree.page_size();
  const size_t n = entries.size();
  // Chunk c holds the entries [ends[c - 1], ends[c]).
  std::vector<size_t> ends;
  std::vector<size_t> chunk_bytes;
  size_t count = 0, bytes = 0;
  for (size_t i = 0; i < n; ++i) {
    auto [k, v] = entries.at(i);
    size_t more = k.size() + v.size();
    // The `count > 0` test lets a pair too big to share a page form a chunk of its own instead of
    // closing an empty one.
    if (count > 0 && leaf_split_required(count + 1, bytes + more, kPageListKeyWidth,
                                         kPageListValueWidth, page_size)) {
      ends.push_back(i);
      chunk_bytes.push_back(bytes);
      count = 0;
      bytes = 0;
    }
    ++count;
    bytes += more;
  }
  if (count > 0) {
    ends.push_back(n);
    chunk_bytes.push_back(bytes);
  }

  const size_t chunks = ends.size();
  bool split_last_two = false;
  // Greedy filling can leave a tiny last chunk, so the last two are pooled and split anew. A
  // single chunk has no partner here and may stay underfull.
  if (chunks >= 2) {
    size_t last_pairs = ends[chunks - 1] - ends[chunks - 2];
    split_last_two = leaf_fill_of(last_pairs, chunk_bytes[chunks - 1], page_size).underfull;
  }
  auto builder_for = [&](size_t start, size_t end) {
    LeafBuilder builder(tree.pages(), tree.tracker(), end - start, kPageListKeyWidth,
                        kPageListValueWidth);
    for (size_t i = start; i < end; ++i) {
      auto [k, v] = entries.at(i);
      builder.push(k, v);
    }
    return builder;
  };
  auto owned_key = [&](size_t i) {
    Bytes k = entries.at(i).first;
    return std::vector<uint8_t>(k.begin(), k.end());
  };

  std::vector<NewLeaf> leaves;
  leaves.reserve(chunks);
  size_t start = 0;
  // For `ends` {10, 18, 20} with an underfull last chunk, `whole` is 1: entries 0 to 9 become one
  // leaf, and entries 10 to 19 go to `build_split`.
  size_t whole = split_last_two ? chunks - 2 : chunks;
  for (size_t c = 0; c < whole; ++c) {
    auto page = builder_for(start, ends[c]).build();
    if (!page) return std::unexpected(page.error());
    // The chunk's last key is a valid separator, since it is not below any key of this leaf and
    // sorts before the next leaf's first key.
    leaves.push_back({page->get_page_number(), owned_key(ends[c] - 1)});
    start = ends[c];
  }
  if (split_last_two) {
    LeafBuilder builder = builder_for(start, n);
    auto split = builder.build_split<PageListKey>();
    if (!split) return std::unexpected(split.error());
    leaves.push_back({split->left.get_page_number(),
                      std::vector<uint8_t>(split->separator.begin(), split->separator.end())});
    leaves.push_back({split->right.get_page_number(), owned_key(n - 1)});
  }
  return leaves;
}

// `indexes` must be ascending without duplicates: only the last one is checked against the pair
// count, and the new length is reduced by their number. `path` may be empty when the leaf is the
// root.
std::expected<void, StorageError> delete_leaf_entries(MutateHelper& tree, PageImpl leaf,
                                                      SavedPath path,
                                                      std::span<const size_t> indexes,
                                                      bool in_place_allowed) {
  if (indexes.empty()) return {};
  if (!tree.root()) pw::internal_fault("delete requires a root");
  const uint64_t length = tree.root()->length;
  const PageNumber number = leaf.get_page_number();
  LeafAccessor accessor(leaf.memory(), kPageListKeyWidth, kPageListValueWidth);
  if (!(indexes.back() < accessor.num_pairs()))
    pw::internal_fault("assertion failed: indexes.last() < num_pairs");
  const LeafFill fill = leaf_fill_after_removals(accessor, indexes, tree.page_size());

  DeletionResult result;
  // Editing in place needs a page this transaction owns and a leaf that stays full enough; an
  // underfull one must go up for merging instead.
  if (in_place_allowed && !fill.underfull && tree.pages().uncommitted(number)) {
    // Nobody else may hold the bytes while they change.
    { PageImpl released = std::move(leaf); }
    if (number.page_order > PageNumber::kMaxOrder)
      return std::unexpected(StorageError::corrupted(
          fmt::format(msg::kPageOrderTooLarge, number, PageNumber::kMaxOrder)));
    auto page = tree.pages().get_page_mut(number);
    if (!page) return std::unexpected(page.error());
    std::span<uint8_t> bytes = page->memory_mut();
    PW_ASSERT(!bytes.empty() && bytes[0] == kLeafType);
    LeafMutator(bytes, kPageListKeyWidth, kPageListValueWidth).remove_indices(indexes);
    // The page number is unchanged, but the result still climbs the path so that each ancestor
    // records the placeholder checksum for the edited child.
    result = deletion::Settled{number};
  } else {
    if (fill.emptied) {
      result = deletion::LeafEmptied{};
    } else if (fill.underfull) {
      // Holds a share of the old bytes, which keeps the surviving pairs readable for the merge
      // above after the page is released below.
      result = deletion::UnderfullLeaf{leaf.shared_bytes(), {indexes.begin(), indexes.end()}};
    } else {
      auto built = tree.build_leaf_except(accessor, number, indexes);
      if (!built) return std::unexpected(built.error());
      result = deletion::Settled{built->get_page_number()};
    }
    { PageImpl released = std::move(leaf); }
    // Comes after the rebuild and after the handle is dropped, because an uncommitted page is
    // freed at once.
    tree.release(number);
  }
  auto top = walk_up(tree, path, std::move(result));
  if (!top) return std::unexpected(top.error());
  return tree.finish_deletion(std::move(*top), length - indexes.size());
}

// Puts `entries` in place of the parent's children in `replaced`, and takes `removed` pairs off
// the tree's length. The caller supplies `removed`, since the pairs dropped from the old leaves
// are not counted here. The path needs at least the parent, so a root leaf cannot be handled this
// way.
std::expected<void, StorageError> replace_leaf_children(MutateHelper& tree, SavedPath path,
                                                        ChildRange replaced,
                                                        OwnedEntryBuffer entries,
                                                        uint64_t removed) {
  g_replace_calls.fetch_add(1, std::memory_order_relaxed);
  if (replaced.empty()) pw::internal_fault("assertion failed: !replaced_children.is_empty()");
  if (!tree.root()) pw::internal_fault("replace requires a root");
  if (path.empty()) pw::internal_fault("leaf child replacement requires a parent branch");
  Branch parent = std::move(path.back());
  path.pop_back();
  const uint64_t length = tree.root()->length;
  const PageNumber parent_page = parent.page.get_page_number();
  BranchAccessor branch(parent.page.memory(), kPageListKeyWidth);
  const size_t old_children = branch.count_children();
  if (!(replaced.end <= old_children))
    pw::internal_fault("assertion failed: replaced_children.end <= old_children");

  // An underfull set of survivors takes in one neighbour leaf.
  const size_t page_size = tree.page_size();
  if (entries.size() > 0 && leaf_fill_of(entries.size(), entries.pair_bytes(), page_size).need <
                                tree.underfull_threshold()) {
    // Prefers the left neighbour. For `replaced` [2, 3) that is child 1; for [0, 2) it is child 2,
    // if there is one. When the whole parent is replaced, `neighbour` equals `old_children` and no
    // merge happens.
    size_t neighbour = replaced.start > 0 ? replaced.start - 1 : replaced.end;
    if (neighbour < old_children) {
      auto slot = child_slot(branch, parent_page, neighbour);
      if (!slot) return std::unexpected(slot.error());
      auto page = fetch_sibling_leaf(tree.pages(), slot->page);
      if (!page) return std::unexpected(page.error());
      LeafAccessor leaf(page->memory(), kPageListKeyWidth, kPageListValueWidth);
      // A leaf holding one large value is left alone, and the survivors then stay in a small leaf
      // of their own.
      if (!is_single_large_value(leaf, page_size)) {
        bool after = neighbour >= replaced.end;
        entries.extend_from_leaf(leaf, {}, after);
        if (after) {
          // Widening the range makes the neighbour one of the replaced children, so its old slot
          // is dropped and its page released with the others.
          replaced.end = neighbour + 1;
        } else {
          replaced.start = neighbour;
        }
      }
    }
  }

  auto leaves = build_leaves_from_entries(tree, entries);
  if (!leaves) return std::unexpected(leaves.error());

  std::vector<PageNumber> old_pages;
  old_pages.reserve(replaced.size());
  std::vector<ChildSlot> children;
  children.reserve(old_children - replaced.size() + leaves->size());
  for (size_t i = 0; i < old_children; ++i) {
    // The range is not empty and ends within the parent, so this index is met exactly once.
    // Replacing [1, 3) of 5 children with one leaf L gives 0, L, 3, 4.
    if (i == replaced.start) {
      for (const NewLeaf& l : *leaves)
        children.push_back({l.page, kPlaceholderChecksum, Bytes(l.separator)});
    }
    auto slot = child_slot(branch, parent_page, i);
    if (!slot) return std::unexpected(slot.error());
    if (i >= replaced.start && i < replaced.end) {
      old_pages.push_back(slot->page);
    } else {
      children.push_back(*slot);
    }
  }

  // Stands when no child is left: the parent vanishes too, and the level above sees an emptied
  // subtree.
  DeletionResult result = deletion::LeafEmptied{};
  if (!children.empty()) {
    BranchBuilder builder(tree.pages(), tree.tracker(), children.size(), kPageListKeyWidth);
    for (size_t j = 0; j < children.size(); ++j) {
      builder.push_child(children[j].page, children[j].checksum);
      // The last child's separator is dropped, whether it came from a new leaf or from a child
      // that used to have a right neighbour.
      if (j + 1 == children.size()) break;
      if (!children[j].separator) pw::internal_fault("replaced leaf child must have a separator");
      builder.push_key(*children[j].separator);
    }
    auto finalized = tree.finalize_branch_builder(std::move(builder));
    if (!finalized) return std::unexpected(finalized.error());
    result = std::move(*finalized);
  }

  auto top = walk_up(tree, path, std::move(result));
  if (!top) return std::unexpected(top.error());
  if (removed > length) pw::internal_fault("cursor removed more entries than the tree contains");
  if (auto r = tree.finish_deletion(std::move(*top), length - removed); !r) return r;

  { PageImpl released = std::move(parent.page); }
  // The parent and old leaves are released only once the new root is installed, so an earlier
  // error return leaves these pages unreleased.
  tree.release(parent_page);
  for (PageNumber page : old_pages) tree.release(page);
  return {};
}

}  // namespace velk
