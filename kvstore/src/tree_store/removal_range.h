// Removal ranges over a page-list tree: entries of a key range are removed
// one by one and each removed entry is handed to the caller, while the tree
// itself changes only leaf by leaf (see btree_mut_cursor.h). The range has
// two ends; at most one of them is a working cursor at a time, the other is
// either not started or parked with its pending removals. Before an entry is
// handed out it is tested against the other end's bound, so the ends never
// cross.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "tree_store/btree_cursor.h"
#include "tree_store/btree_mut_cursor.h"

namespace velk {

enum class RangeEnd : uint8_t { Front, Back };

// Removals of a live end waiting while the other end works: where to seek
// the end again, the pending pair indexes and the leaf page they refer to.
struct ParkedBatch {
  Bound bound;
  std::vector<size_t> removed_indexes;
  PageImpl snapshot;
};

// One end of a range: not started yet (with the bound to start from),
// parked, or live.
using EndState = std::variant<Bound, ParkedBatch, CursorState>;

// One removed entry: guards over its key and value, each holding the leaf
// page, so they stay readable after the leaf is rewritten or freed.
struct RemovedEntry {
  AccessGuard key;
  AccessGuard value;
};

class RangeMut {
 public:
  // The entries of the tree under `root` between `start` and `end`. The
  // root cell and the allocator are borrowed and must outlive the range.
  RangeMut(CursorTree tree, Bound start, Bound end)
      : tree_(std::move(tree)), front_(std::move(start)), back_(std::move(end)) {}

  RangeMut(RangeMut&&) = default;
  RangeMut(const RangeMut&) = delete;
  RangeMut& operator=(const RangeMut&) = delete;

  // The next entry at the front, without removing it; none at the end.
  std::expected<std::optional<EntryRef>, StorageError> peek_next();
  // Removes the next entry at the front and hands it out; none at the end.
  // The pair leaves the tree when the cursor leaves its leaf or the end is
  // flushed.
  std::expected<std::optional<RemovedEntry>, StorageError> remove_next();
  // Moves the front past its next entry, which stays in the tree; false at
  // the end.
  std::expected<bool, StorageError> skip_next();

  // Whether a removable entry lies at the front within the back's bound.
  std::expected<bool, StorageError> settle();
  // Makes `end` the working cursor, parking the other end.
  std::expected<void, StorageError> activate(RangeEnd end);
  // Turns a live `end` into a parked or unstarted one, splicing an open run.
  std::expected<void, StorageError> park(RangeEnd end);
  // A fresh cursor state seeked to where the unstarted or parked `end` points.
  std::expected<CursorState, StorageError> seek_end(RangeEnd end);
  // Applies everything pending at `end` and parks it.
  std::expected<void, StorageError> flush_end(RangeEnd end);
  // Flushes the front, then the back; the front's error wins.
  std::expected<void, StorageError> close();

  bool failed() const { return failed_; }
  CursorTree& tree() { return tree_; }

 private:
  EndState& state_of(RangeEnd end) { return end == RangeEnd::Front ? front_ : back_; }
  CursorState& live(RangeEnd end, const char* what);
  // Where a live end resumes when it is seeked again: at the pair at its gap
  // (front) or before it (back), else just past its leaf; unbounded
  // without a position.
  static Bound resume_bound(RangeEnd end, const CursorState& state);
  // The bound recorded by an unstarted or parked end.
  const Bound& bound_of(const EndState& state) const;
  // Runs `step` on a live end's cursor, carries its failure into the range
  // and hands freed pages on.
  template <typename Step>
  auto with_live(RangeEnd end, const char* what, Step step);

  CursorTree tree_;
  EndState front_;
  EndState back_;
  bool failed_ = false;
  std::optional<RangeEnd> settled_;
};

}  // namespace velk
