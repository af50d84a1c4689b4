// Mutable cursors over a page-list tree of the write transaction: a cursor
// walks forward while its caller removes entries, and applies the removals
// leaf by leaf. Removing an entry only records its pair index; the leaf is
// rewritten once, when the cursor leaves it. Leaves left empty or nearly
// empty are gathered into a leaf run (the surviving pairs of neighbouring
// children of one parent) and the whole stretch is replaced by new leaves in
// one step. After every change of the tree the cursor finds its place again
// by seeking just after the last key of the leaf it left.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "base/poison_mutex.h"
#include "tree_store/btree_base.h"
#include "tree_store/btree_cursor.h"
#include "tree_store/btree_header.h"
#include "tree_store/leaf_removal.h"
#include "tree_store/page_source.h"
#include "velk/error.h"

namespace velk {

// The tree and page-store handles that the cursors of one removal range work
// on. Borrows the root cell and the page allocator from the writable tree,
// which outlives it. `freed_pages` is the write transaction's list of
// committed pages its trees no longer use; `poison`, when given, is the
// transaction's flag, set when a tree change fails part-way.
class CursorTree {
 public:
  CursorTree(std::optional<BtreeHeader>& root, PageWriter& allocator,
             std::shared_ptr<PageTracker> allocated_pages,
             std::shared_ptr<pw::Mutex<std::vector<PageNumber>>> freed_pages,
             std::shared_ptr<std::atomic<bool>> poison = nullptr)
      : root_(&root),
        allocator_(&allocator),
        allocated_pages_(std::move(allocated_pages)),
        freed_pages_(std::move(freed_pages)),
        poison_(std::move(poison)) {}

  // The mutation context of one tree change; the pages it frees land in
  // this tree's own list until drain_freed.
  MutateHelper helper() {
    return MutateHelper(*root_, *allocator_, freed_, allocated_pages_, kPageListTree);
  }
  std::optional<BtreeHeader>& root() { return *root_; }
  PageWriter& allocator() { return *allocator_; }

  // Hands the pages freed by tree changes on: pages this transaction
  // allocated are freed at once, the others go to the transaction's list.
  // A poisoned list lock is an internal fault.
  void drain_freed();

  // Records that a tree change failed part-way: the tree may point at pages
  // already released, so its transaction must not commit.
  void mark_failed() {
    if (poison_) poison_->store(true);
  }

 private:
  std::optional<BtreeHeader>* root_;
  PageWriter* allocator_;
  std::shared_ptr<PageTracker> allocated_pages_;
  std::shared_ptr<pw::Mutex<std::vector<PageNumber>>> freed_pages_;
  std::shared_ptr<std::atomic<bool>> poison_;
  // Pages freed by this range's tree changes, not yet handed on.
  std::vector<PageNumber> freed_;
};

// Where a cursor stands: the path from the root to the leaf's parent, the
// leaf, and the gap before pair `index` (pair_count: the gap after the last).
struct CursorPosition {
  SavedPath path;
  PageImpl leaf;
  size_t index = 0;
  size_t pair_count = 0;

  LeafAccessor accessor() const {
    return LeafAccessor(leaf.memory(), kPageListKeyWidth, kPageListValueWidth);
  }
};

// An open leaf run: the surviving pairs of the children [start, end) of the
// branch `parent`, gathered in key order while the cursor moves in
// `direction`, and how many entries those children lost.
struct LeafRunRewrite {
  OwnedEntryBuffer entries;
  size_t start = 0;
  size_t end = 0;
  uint64_t removed = 0;
  PageNumber parent;
  Direction direction = Direction::Forward;
};

// The movable part of a mutable cursor.
struct CursorState {
  // Pair indexes of the current leaf handed out as removed, strictly
  // increasing in the scan direction.
  std::vector<size_t> removed_indexes;
  // Absent before the first seek and after every tree change.
  std::optional<CursorPosition> position;
  std::optional<LeafRunRewrite> leaf_run_rewrite;
  // Entries of the current leaf were handed out as views of its page, so the
  // page must not be edited in place.
  bool handed_out = false;
  // A tree change failed; every later move answers PreviousIo.
  bool failed = false;
};

// What leaving a consumed leaf did.
struct LeafClose {
  enum class Kind : uint8_t {
    Step,      // nothing to apply: step on
    Reseek,    // the tree changed: seek again just after `key`
    StepInRun  // the leaf joined the open run: step to the next child
  };
  Kind kind = Kind::Step;
  std::vector<uint8_t> key;
};

// A cursor state together with the tree it moves over. Made for one
// operation; the state is the caller's and outlives it.
class CursorMut {
 public:
  CursorMut(CursorTree& tree, CursorState& state) : tree_(tree), state_(state) {}

  // Positions the cursor at `target` from the root (no position in an empty
  // tree). Requires no pending removals and no open run. A failed seek does
  // not latch the cursor.
  std::expected<void, StorageError> seek_to(const SeekTarget& target);

  // True when an entry lies after the gap, leaving consumed leaves (and
  // applying their removals) on the way; false at the end of the tree.
  std::expected<bool, StorageError> ensure_has_entry();

  // Moves to gap 0 of the next leaf; false at the end of the tree.
  std::expected<bool, StorageError> step_to_adjacent_leaf();

  // Applies what the consumed current leaf needs: nothing, a rewrite of the
  // leaf, joining the open run, or splicing it. Requires a position.
  std::expected<LeafClose, StorageError> close_current_leaf(Direction direction);

  // Replaces the children of the open run by leaves built from its entries.
  // The position is gone afterwards.
  std::expected<void, StorageError> splice_open_run();

 private:
  std::expected<LeafClose, StorageError> plain_rewrite(Direction direction);
  std::expected<LeafClose, StorageError> join_run(Direction direction, bool close_now);
  std::vector<size_t> take_ascending_indexes(Direction direction);
  std::vector<uint8_t> anchor_key(Direction direction) const;
  std::unexpected<StorageError> poison(StorageError e);

  CursorTree& tree_;
  CursorState& state_;
};

}  // namespace velk
