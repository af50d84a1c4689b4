/*
 * Walks a page-list tree leaf by leaf and removes pairs in batches. seek_to sets a position
 * (branch path, leaf, gap index), and ensure_has_entry moves it forward until a pair lies ahead.
 * Removals wait as indexes in removed_indexes until close_current_leaf settles the leaf: it is
 * either rewritten alone or joined with its neighbours under one parent into a run, which
 * splice_open_run later puts back as a whole. Both kinds of rewrite use up the position, so the
 * scan finds its place again from a copied anchor key. A failure during a rewrite poisons the
 * cursor and the tree.
 */
#include "tree_store/btree_mut_cursor.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "messages.h"
#include "system_types.h"
#include "tree_store/btree.h"

namespace velk {

namespace {

using PageListKey = Codec<TransactionIdWithPagination>;

// A page of the tree with a readable header. A leaf must hold pairs, each
// inside the page: the cursor and the removal code then read its pairs
// without further checks.
std::expected<TreePage, StorageError> fetch_page(PageReader& pages, PageNumber number) {
  auto page = fetch_tree_page(pages, number);
  if (!page) return std::unexpected(page.error());
  if (page->type != PageType::Leaf) return page;
  LeafAccessor leaf(page->page.memory(), kPageListKeyWidth, kPageListValueWidth);
  // Leaves the cursor holds come through here, so num_pairs() is at least 1 and the num_pairs() -
  // 1 in anchor_key cannot wrap.
  if (leaf.num_pairs() == 0)
    return std::unexpected(StorageError::corrupted(fmt::format(msg::kLeafZeroPairs, number)));
  for (size_t i = 0; i < leaf.num_pairs(); ++i) {
    auto key = leaf.key_range(i);
    if (!key || key->second - key->first != *kPageListKeyWidth || !leaf.value_range(i))
      return std::unexpected(leaf_outside(number, i));
  }
  return page;
}

// Descends from `number` along `pick` (branch accessor -> child index, or
// none for a damaged branch) to a leaf, appending the branches to `path`.
template <typename Pick>
std::expected<PageImpl, StorageError> descend(PageReader& pages, PageNumber number, SavedPath& path,
                                              Pick pick) {
  for (;;) {
    auto page = fetch_page(pages, number);
    if (!page) return std::unexpected(page.error());
    if (page->type == PageType::Leaf) return std::move(page->page);
    // `path` may arrive partly filled from step_to_adjacent_leaf, so the limit counts from the
    // root. It also ends a descent through branches that point back at each other.
    if (path.size() + 1 >= kMaxTreeDepth)
      return std::unexpected(StorageError::corrupted(msg::kMaxDepth));
    BranchAccessor branch(page->page.memory(), kPageListKeyWidth);
    std::optional<size_t> child = pick(branch);
    std::optional<PageNumber> next;
    if (child) next = branch.child_page(*child);
    // When `pick` itself found no child, the report names num_keys() as the index.
    if (!next) return std::unexpected(branch_outside(number, child.value_or(branch.num_keys())));
    // The path takes over the page and keeps it alive. The child number was read beforehand,
    // because `branch` looks into the page being moved.
    path.push_back(Branch{std::move(page->page), *child});
    number = *next;
  }
}

}  // namespace

void CursorTree::drain_freed() {
  if (freed_.empty()) return;
  auto list = freed_pages_->lock_or_fault("transaction freed-page list");
  for (PageNumber page : freed_) {
    // A page the allocator frees here does not enter the transaction's list; one it declines is
    // listed instead.
    if (!allocator_->free_if_uncommitted(page, *allocated_pages_)) list->push_back(page);
  }
  freed_.clear();
}

// Drops the position, the open run and the pending removals together, so nothing half done can be
// applied later. Afterwards seek_to, ensure_has_entry and splice_open_run answer previous_io. The
// error is passed back for the caller to return.
std::unexpected<StorageError> CursorMut::poison(StorageError e) {
  tree_.mark_failed();
  state_.failed = true;
  state_.position.reset();
  state_.leaf_run_rewrite.reset();
  state_.removed_indexes.clear();
  return std::unexpected(std::move(e));
}

std::expected<void, StorageError> CursorMut::seek_to(const SeekTarget& target) {
  if (state_.failed) return std::unexpected(StorageError::previous_io());
  // A run and pending removals refer to the current position, so they must be settled before the
  // cursor moves elsewhere.
  PW_ASSERT(!state_.leaf_run_rewrite.has_value());
  PW_ASSERT(state_.removed_indexes.empty());
  state_.position.reset();
  const auto& root = tree_.root();
  // An empty tree is no error: the cursor stays without a position and ensure_has_entry answers
  // false.
  if (!root) return {};
  SavedPath path;
  auto leaf = descend(tree_.allocator(), root->root, path,
                      [&](const BranchAccessor& b) -> std::optional<size_t> {
                        switch (target.kind) {
                          case SeekTarget::Kind::Start:
                            return 0;
                          case SeekTarget::Kind::End:
                            return b.num_keys();
                          default: {
                            auto c = b.child_for_key<PageListKey>(target.key);
                            if (!c) return std::nullopt;
                            return c->first;
                          }
                        }
                      });
  if (!leaf) return std::unexpected(leaf.error());
  LeafAccessor accessor(leaf->memory(), kPageListKeyWidth, kPageListValueWidth);
  size_t n = accessor.num_pairs();
  size_t gap = 0;
  switch (target.kind) {
    case SeekTarget::Kind::Start:
      break;
    case SeekTarget::Kind::End:
      gap = n;
      break;
    default: {
      auto pos = accessor.position<PageListKey>(target.key);
      if (!pos) return std::unexpected(leaf_outside(leaf->get_page_number(), n));
      // The gap is the index of the next pair going forward. With keys 10, 20, 30, AfterKey 20 is
      // found at 1 and gives 2, while AfterKey 25 is not found and gives 2 unchanged, so the
      // anchor key need not exist any more.
      gap = pos->first + (pos->second && target.kind == SeekTarget::Kind::AfterKey ? 1 : 0);
    }
  }
  state_.position = CursorPosition{std::move(path), std::move(*leaf), gap, n};
  return {};
}

// Climbs to the deepest branch that has a child to the right, moves one child over and descends
// along first children. Answers false, with the position unchanged, when the leaf is the last of
// the tree.
std::expected<bool, StorageError> CursorMut::step_to_adjacent_leaf() {
  if (!state_.position) return false;
  SavedPath& path = state_.position->path;
  size_t level = path.size();
  while (level > 0) {
    const Branch& b = path[level - 1];
    // The last child has index num_keys(): with 3 keys, child 2 can still move to 3, but child 3
    // sends the search one level up.
    if (b.child + 1 <= BranchAccessor(b.page.memory(), kPageListKeyWidth).num_keys()) break;
    --level;
  }
  if (level == 0) return false;
  path.erase(path.begin() + level, path.end());
  Branch& b = path.back();
  ++b.child;
  BranchAccessor branch(b.page.memory(), kPageListKeyWidth);
  auto child = branch.child_page(b.child);
  if (!child) return std::unexpected(branch_outside(b.page.get_page_number(), b.child));
  auto leaf = descend(tree_.allocator(), *child, path,
                      [](const BranchAccessor&) -> std::optional<size_t> { return 0; });
  if (!leaf) return std::unexpected(leaf.error());
  size_t n = LeafAccessor(leaf->memory(), kPageListKeyWidth, kPageListValueWidth).num_pairs();
  state_.position->leaf = std::move(*leaf);
  state_.position->index = 0;
  state_.position->pair_count = n;
  return true;
}

std::expected<bool, StorageError> CursorMut::ensure_has_entry() {
  if (state_.failed) return std::unexpected(StorageError::previous_io());
  if (!state_.position) return false;
  // A forward scan has passed every pair it removes: at index 5 the last pending removal may be 4
  // but not 5.
  if (!state_.removed_indexes.empty() && !(state_.removed_indexes.back() < state_.position->index))
    pw::internal_fault("pending removals must match the scan direction");
  // Loops because one move may not reach a pair: if the anchor key was the last in its leaf and
  // still stands, the reseek lands behind it, and the next round steps on to the following leaf.
  for (;;) {
    if (state_.position->index < state_.position->pair_count) return true;
    auto closed = close_current_leaf(Direction::Forward);
    if (!closed) return std::unexpected(closed.error());
    switch (closed->kind) {
      case LeafClose::Kind::Step: {
        auto stepped = step_to_adjacent_leaf();
        if (!stepped) return std::unexpected(stepped.error());
        if (!*stepped) return false;
        break;
      }
      case LeafClose::Kind::Reseek: {
        if (auto r = seek_to(SeekTarget::after_key(closed->key)); !r)
          return std::unexpected(r.error());
        if (!state_.position) return false;
        break;
      }
      case LeafClose::Kind::StepInRun: {
        auto stepped = step_to_adjacent_leaf();
        // The run already holds pairs whose removal is not in the tree yet, so a failed step here
        // poisons, unlike the plain step above.
        if (!stepped) return poison(stepped.error());
        // join_run asks for this step only when the parent has another child to the right.
        PW_ASSERT(*stepped);
        break;
      }
    }
  }
}

std::vector<size_t> CursorMut::take_ascending_indexes(Direction direction) {
  std::vector<size_t> indexes = std::move(state_.removed_indexes);
  state_.removed_indexes.clear();
  // A backward scan collects indexes in falling order, so 7, 4, 2 becomes 2, 4, 7.
  if (direction == Direction::Backward) std::reverse(indexes.begin(), indexes.end());
  return indexes;
}

// The key at the edge where the scan leaves the leaf: the last one going forward, the first going
// backward. It is copied because the page is given up before the key is used.
std::vector<uint8_t> CursorMut::anchor_key(Direction direction) const {
  LeafAccessor leaf = state_.position->accessor();
  size_t i = direction == Direction::Forward ? leaf.num_pairs() - 1 : 0;
  Bytes key = leaf.key_unchecked(i);
  return {key.begin(), key.end()};
}

std::expected<LeafClose, StorageError> CursorMut::close_current_leaf(Direction direction) {
  if (!state_.position) pw::internal_fault("cursor must be positioned");
  if (state_.removed_indexes.empty()) {
    if (!state_.leaf_run_rewrite) return LeafClose{};
    // This leaf lost nothing and stays outside the run, so the run ends before it. The anchor is
    // read first because the splice consumes the position.
    LeafClose reseek{LeafClose::Kind::Reseek, anchor_key(direction)};
    if (auto r = splice_open_run(); !r) return std::unexpected(r.error());
    return reseek;
  }
  // A copy, since plain_rewrite and join_run each take the pending indexes themselves.
  std::vector<size_t> ascending(state_.removed_indexes);
  if (direction == Direction::Backward) std::reverse(ascending.begin(), ascending.end());
  LeafFill fill = leaf_fill_after_removals(state_.position->accessor(), ascending,
                                           tree_.allocator().get_page_size());
  bool root_leaf = state_.position->path.empty();
  bool run_open = state_.leaf_run_rewrite.has_value();
  // A root leaf has no parent and so no neighbours to join. Elsewhere a leaf is rewritten alone
  // only if it stays full enough and no run is open.
  if (root_leaf || (!fill.underfull && !run_open)) return plain_rewrite(direction);
  // The second argument can be true only with a run already open, since a leaf that is not
  // underfull gets here no other way. The run then ends with this leaf.
  return join_run(direction, !fill.underfull && !fill.fits);
}

std::expected<LeafClose, StorageError> CursorMut::plain_rewrite(Direction direction) {
  // Read before handed_out is cleared below; once it is set, the leaf must not be edited in place.
  bool may_edit_in_place = !state_.handed_out;
  std::vector<size_t> indexes = take_ascending_indexes(direction);
  state_.handed_out = false;
  PW_ASSERT(!state_.leaf_run_rewrite.has_value());
  LeafClose reseek{LeafClose::Kind::Reseek, anchor_key(direction)};
  // Leaf and path move out of the cursor, so it keeps no position over pages that the deletion may
  // replace.
  CursorPosition position = std::move(*state_.position);
  state_.position.reset();
  MutateHelper helper = tree_.helper();
  auto r = delete_leaf_entries(helper, std::move(position.leaf), std::move(position.path), indexes,
                               may_edit_in_place);
  if (!r) return poison(r.error());
  return reseek;
}

std::expected<LeafClose, StorageError> CursorMut::join_run(Direction direction, bool close_now) {
  std::vector<size_t> indexes = take_ascending_indexes(direction);
  state_.handed_out = false;
  CursorPosition& position = *state_.position;
  if (position.path.empty()) pw::internal_fault("leaf runs require a parent branch");
  const Branch& parent = position.path.back();
  size_t c = parent.child;
  PageNumber parent_page = parent.page.get_page_number();
  bool forward = direction == Direction::Forward;
  if (!state_.leaf_run_rewrite) {
    LeafRunRewrite run;
    // Child ranges are half-open and start empty. Forward from child 2 gives [2,2), then [2,3),
    // and [2,4) after child 3; backward from child 3 gives [4,4), then [3,4) and [2,4).
    run.start = run.end = c + (forward ? 0 : 1);
    run.parent = parent_page;
    run.direction = direction;
    state_.leaf_run_rewrite = std::move(run);
  }
  LeafRunRewrite& run = *state_.leaf_run_rewrite;
  // A run covers neighbouring children of one parent in one direction; these checks and the two
  // below catch a leaf that was skipped or lies under another branch.
  PW_ASSERT(run.parent == parent_page);
  PW_ASSERT(run.direction == direction);
  if (forward) {
    PW_ASSERT(run.end == c);
    run.end = c + 1;
  } else {
    PW_ASSERT(run.start == c + 1);
    run.start = c;
  }
  run.removed += indexes.size();
  run.entries.extend_from_leaf(position.accessor(), indexes, forward);
  size_t children = BranchAccessor(parent.page.memory(), kPageListKeyWidth).count_children();
  bool continues = forward ? c + 1 < children : c > 0;
  // Nothing is written yet: the remaining pairs wait in the run while the scan moves to the next
  // sibling. At the parent's last child in this direction the run is spliced instead.
  if (continues && !close_now) return LeafClose{LeafClose::Kind::StepInRun, {}};
  LeafClose reseek{LeafClose::Kind::Reseek, anchor_key(direction)};
  if (auto r = splice_open_run(); !r) return std::unexpected(r.error());
  return reseek;
}

// Replaces the children in the run's range with leaves built from the collected entries. Does
// nothing without an open run; otherwise it leaves the cursor without a position, and the caller
// must seek again.
std::expected<void, StorageError> CursorMut::splice_open_run() {
  if (state_.failed) return std::unexpected(StorageError::previous_io());
  if (!state_.leaf_run_rewrite) return {};
  LeafRunRewrite run = std::move(*state_.leaf_run_rewrite);
  state_.leaf_run_rewrite.reset();
  if (!state_.position) pw::internal_fault("open run requires a position");
  SavedPath path = std::move(state_.position->path);
  state_.position.reset();
  if (path.empty()) pw::internal_fault("leaf runs require a parent branch");
  // The range counts children of this parent, so it would name the wrong leaves under any other
  // branch.
  PW_ASSERT(path.back().page.get_page_number() == run.parent);
  MutateHelper helper = tree_.helper();
  auto r = replace_leaf_children(helper, std::move(path), ChildRange{run.start, run.end},
                                 std::move(run.entries), run.removed);
  if (!r) return poison(r.error());
  return {};
}

}  // namespace velk
