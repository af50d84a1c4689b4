/*
 * Walks a key range of a page-list tree and removes entries through at most one live cursor.
 * peek_next(), remove_next() and skip_next() first call settle(), which makes the front live and
 * tests its entry against the back's bound. A removal is at first only an index recorded in the
 * cursor state; park() saves such indexes with their leaf, activate() restores or replays them,
 * and flush_end() writes them to the tree. Once failed_ is set, settle() and flush_end() return
 * the previous I/O error, so close() must be called to apply what is pending before that.
 */
#include "tree_store/removal_range.h"

#include <algorithm>
#include <cstring>

#include "system_types.h"

namespace velk {

namespace {

using PageListKey = Codec<TransactionIdWithPagination>;

// Turns a bound into a gap between keys. For Included(k) the front starts before k and the back
// after it, so both ends cover k; for Excluded(k) the sides swap and k is left out.
SeekTarget target_of(RangeEnd end, const Bound& b) {
  bool front = end == RangeEnd::Front;
  switch (b.kind) {
    case Bound::Kind::Included:
      return front ? SeekTarget::before_key(b.key) : SeekTarget::after_key(b.key);
    case Bound::Kind::Excluded:
      return front ? SeekTarget::after_key(b.key) : SeekTarget::before_key(b.key);
    default:
      return front ? SeekTarget::start() : SeekTarget::end();
  }
}

// Whether `key` lies on the near side of the other end's bound `b`.
bool within_back_bound(Bytes key, const Bound& b) {
  switch (b.kind) {
    case Bound::Kind::Included:
      return PageListKey::compare(key, b.key) <= 0;
    case Bound::Kind::Excluded:
      return PageListKey::compare(key, b.key) < 0;
    default:
      return true;
  }
}

bool same_bytes(Bytes a, Bytes b) {
  // The empty test keeps memcmp from being called with null pointers.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace

// The reference points into the end's variant, so it must not be used after park() or an
// assignment replaces that slot.
CursorState& RangeMut::live(RangeEnd end, const char* what) {
  auto* state = std::get_if<CursorState>(&state_of(end));
  if (!state) pw::internal_fault(std::string(what));
  return *state;
}

// A live end records no bound; calling this for one is an internal fault.
const Bound& RangeMut::bound_of(const EndState& state) const {
  if (const auto* b = std::get_if<Bound>(&state)) return *b;
  if (const auto* p = std::get_if<ParkedBatch>(&state)) return p->bound;
  pw::internal_fault("end must be parked");
}

// failed_ is only ever raised here, not cleared, and freed pages are drained whether or not the
// step succeeded.
template <typename Step>
auto RangeMut::with_live(RangeEnd end, const char* what, Step step) {
  CursorState& state = live(end, what);
  CursorMut cursor(tree_, state);
  auto result = step(cursor, state);
  failed_ = failed_ || state.failed;
  tree_.drain_freed();
  return result;
}

std::expected<CursorState, StorageError> RangeMut::seek_end(RangeEnd end) {
  const EndState& state = state_of(end);
  if (std::holds_alternative<CursorState>(state)) pw::internal_fault("end must be parked");
  // The new state is returned, not stored, so if the seek fails the end still has its bound and
  // any parked removals.
  CursorState fresh;
  CursorMut cursor(tree_, fresh);
  if (auto r = cursor.seek_to(target_of(end, bound_of(state))); !r)
    return std::unexpected(r.error());
  return fresh;
}

// In a leaf with keys a, b, c, a front at index 1 resumes at Included(b), and at index 3 at
// Excluded(c). A back at index 1 resumes at Included(a), and at index 0 at Excluded(a).
Bound RangeMut::resume_bound(RangeEnd end, const CursorState& state) {
  if (!state.position) return Bound::unbounded();
  const CursorPosition& p = *state.position;
  LeafAccessor leaf = p.accessor();
  if (end == RangeEnd::Front)
    return p.index < p.pair_count ? Bound::included(leaf.key_unchecked(p.index))
                                  : Bound::excluded(leaf.key_unchecked(p.pair_count - 1));
  return p.index > 0 ? Bound::included(leaf.key_unchecked(p.index - 1))
                     : Bound::excluded(leaf.key_unchecked(0));
}

std::expected<void, StorageError> RangeMut::park(RangeEnd end) {
  // Cleared even when this end is not live, so settle() checks the front again after any park.
  settled_.reset();
  EndState& slot = state_of(end);
  auto* live_state = std::get_if<CursorState>(&slot);
  if (!live_state) return {};
  CursorState state = std::move(*live_state);
  // The bound and the snapshot are taken before the splice below, which works on the same state.
  Bound bound = resume_bound(end, state);
  std::optional<PageImpl> snapshot;
  if (state.position && !state.removed_indexes.empty()) snapshot = state.position->leaf;
  if (!state.removed_indexes.empty() && !snapshot)
    pw::internal_fault("pending removals require a position");
  std::expected<void, StorageError> result;
  if (state.leaf_run_rewrite) {
    CursorMut cursor(tree_, state);
    result = cursor.splice_open_run();
    failed_ = failed_ || state.failed;
  }
  // Only pending removals need the leaf page, as their indexes mean nothing without it. The slot
  // is filled even if the splice failed; the error is returned afterwards.
  if (snapshot) {
    slot = ParkedBatch{std::move(bound), std::move(state.removed_indexes), std::move(*snapshot)};
  } else {
    slot = std::move(bound);
  }
  tree_.drain_freed();
  return result;
}

std::expected<void, StorageError> RangeMut::activate(RangeEnd end) {
  // An end that is already live keeps its cursor, its pending removals and settled_.
  if (std::holds_alternative<CursorState>(state_of(end))) return {};
  RangeEnd other = end == RangeEnd::Front ? RangeEnd::Back : RangeEnd::Front;
  // The other end is parked before the seek, because its splice may change the tree that the seek
  // walks.
  if (auto r = park(other); !r) return r;
  auto fresh = seek_end(end);
  if (!fresh) return std::unexpected(fresh.error());
  EndState& slot = state_of(end);
  if (auto* batch = std::get_if<ParkedBatch>(&slot)) {
    // The saved indexes are valid only if the leaf found now has the same bytes as the snapshot;
    // then they can simply be put back.
    if (fresh->position && same_bytes(fresh->position->leaf.memory(), batch->snapshot.memory())) {
      fresh->removed_indexes = std::move(batch->removed_indexes);
      fresh->handed_out = true;
    } else {
      // The leaf changed under the parked removals: apply them key by key.
      ParkedBatch parked = std::move(*batch);
      // The end becomes a plain bound before the replay, so the second seek_end() has a bound to
      // start from and the batch cannot be applied twice.
      slot = std::move(parked.bound);
      fresh.value() = CursorState{};
      if (auto* o = std::get_if<CursorState>(&state_of(other)); o && o->leaf_run_rewrite)
        pw::internal_fault("assertion failed: leaf_run_rewrite.is_none()");
      // Keys are read from the snapshot, not the tree. Parked indexes 0 and 2 become deletions of
      // the snapshot's first and third keys, wherever those now lie.
      LeafAccessor leaf(parked.snapshot.memory(), kPageListKeyWidth, kPageListValueWidth);
      for (size_t i : parked.removed_indexes) {
        auto key = leaf.key(i);
        if (!key) pw::internal_fault("snapshot entry must exist");
        MutateHelper helper = tree_.helper();
        auto removed = helper.delete_key(*key, false);
        tree_.drain_freed();
        // Some keys may already be gone when one deletion fails, so both the tree and the range
        // are marked as failed.
        if (!removed) {
          tree_.mark_failed();
          failed_ = true;
          return std::unexpected(removed.error());
        }
      }
      // The deletions may have rewritten pages, so the earlier position is of no use and the end
      // is sought again.
      fresh = seek_end(end);
      if (!fresh) return std::unexpected(fresh.error());
    }
  }
  slot = std::move(*fresh);
  return {};
}

std::expected<bool, StorageError> RangeMut::settle() {
  if (failed_) return std::unexpected(StorageError::previous_io());
  // The answer is kept from an earlier call, so a peek followed by a remove does not search twice.
  // The removing and skipping calls and park() clear it.
  if (settled_ == RangeEnd::Front) return true;
  if (auto r = activate(RangeEnd::Front); !r) return std::unexpected(r.error());
  auto has =
      with_live(RangeEnd::Front, "end must be live", [](CursorMut& cursor, CursorState& state) {
        auto r = cursor.ensure_has_entry();
        if (r && *r) {
          if (!state.position) pw::internal_fault("cursor must be positioned");
          if (!state.position->accessor().key(state.position->index))
            pw::internal_fault("cursor entry must exist");
        }
        return r;
      });
  if (!has || !*has) return has;
  const CursorState& state = live(RangeEnd::Front, "end is positioned");
  if (!state.position) pw::internal_fault("end is positioned");
  if (std::holds_alternative<CursorState>(back_))
    pw::internal_fault("peer end must be parked while this end is live");
  Bytes key = state.position->accessor().key_unchecked(state.position->index);
  // An entry past the back's bound ends the range. settled_ stays unset, so a later call tests
  // again.
  if (!within_back_bound(key, bound_of(back_))) return false;
  settled_ = RangeEnd::Front;
  return true;
}

std::expected<std::optional<EntryRef>, StorageError> RangeMut::peek_next() {
  auto settled = settle();
  if (!settled) return std::unexpected(settled.error());
  if (!*settled) return std::optional<EntryRef>();
  const CursorState& state = live(RangeEnd::Front, "settled end must be live");
  if (!state.position) pw::internal_fault("settled end is positioned");
  const CursorPosition& p = *state.position;
  auto ranges = p.accessor().entry_ranges(p.index);
  if (!ranges) pw::internal_fault("cursor entry must exist");
  // Only the key and value byte ranges are found here; the entry refers to the leaf page itself.
  return std::optional<EntryRef>(EntryRef(p.leaf, ranges->first, ranges->second));
}

std::expected<std::optional<RemovedEntry>, StorageError> RangeMut::remove_next() {
  auto settled = settle();
  if (!settled) return std::unexpected(settled.error());
  if (!*settled) return std::optional<RemovedEntry>();
  // The settled entry is about to be used up, so the next call must look for a new one.
  settled_.reset();
  return with_live(
      RangeEnd::Front, "end must be live",
      [](CursorMut& cursor,
         CursorState& state) -> std::expected<std::optional<RemovedEntry>, StorageError> {
        auto has = cursor.ensure_has_entry();
        if (!has) return std::unexpected(has.error());
        if (!*has) pw::internal_fault("settled entry must be removable");
        if (!state.position) pw::internal_fault("cursor must be positioned");
        CursorPosition& p = *state.position;
        size_t i = p.index;
        if (!state.removed_indexes.empty() && !(state.removed_indexes.back() < i))
          pw::internal_fault(
              "removed indexes must be recorded monotonically in the scan direction");
        // The leaf is not rewritten yet, so the indexes keep their meaning. Removing at 0,
        // skipping 1 and removing at 2 records 0 and 2, which must stay ascending.
        state.removed_indexes.push_back(i);
        p.index = i + 1;
        state.handed_out = true;
        auto ranges = p.accessor().entry_ranges(i);
        if (!ranges) pw::internal_fault("removed cursor entry must exist");
        return RemovedEntry{AccessGuard::with_page(p.leaf, ranges->first),
                            AccessGuard::with_page(p.leaf, ranges->second)};
      });
}

std::expected<bool, StorageError> RangeMut::skip_next() {
  auto settled = settle();
  if (!settled || !*settled) return settled;
  settled_.reset();
  CursorState& state = live(RangeEnd::Front, "settled end must be live");
  if (!state.position) pw::internal_fault("settled end is positioned");
  // The index moves without being recorded, which is what keeps the entry in the tree. It may now
  // equal pair_count; the next settle() deals with that.
  ++state.position->index;
  return true;
}

std::expected<void, StorageError> RangeMut::flush_end(RangeEnd end) {
  if (failed_) return std::unexpected(StorageError::previous_io());
  EndState& slot = state_of(end);
  // A plain bound has nothing pending.
  if (std::holds_alternative<Bound>(slot)) return {};
  if (std::holds_alternative<ParkedBatch>(slot)) {
    // Parked removals need a live cursor again before they can be written; this also parks the
    // other end.
    if (auto r = activate(end); !r) return r;
  }
  // Applying the removals takes the position away; the end resumes where it
  // stood, not at the start of the tree.
  Bound resume = resume_bound(end, live(end, "end must be live"));
  auto applied =
      with_live(end, "end must be live",
                [](CursorMut& cursor, CursorState& state) -> std::expected<void, StorageError> {
                  if (state.failed) return std::unexpected(StorageError::previous_io());
                  if (state.position && !state.removed_indexes.empty()) {
                    Direction direction = state.leaf_run_rewrite ? state.leaf_run_rewrite->direction
                                                                 : Direction::Forward;
                    if (auto r = cursor.close_current_leaf(direction); !r)
                      return std::unexpected(r.error());
                  }
                  return cursor.splice_open_run();
                });
  // If the step took the position away, the saved bound replaces the cursor, and the park() below
  // then finds no live end and does nothing more.
  if (!live(end, "end must be live").position && !failed_) {
    settled_.reset();
    slot = std::move(resume);
  }
  auto parked = park(end);
  // The end is parked even when applying failed, and the first error is the one reported.
  if (!applied) return applied;
  return parked;
}

std::expected<void, StorageError> RangeMut::close() {
  auto front = flush_end(RangeEnd::Front);
  // The back is flushed even after the front fails. If that failure set failed_, the call returns
  // at once and the back's pending removals are not written.
  auto back = flush_end(RangeEnd::Back);
  if (!front) return front;
  return back;
}

}  // namespace velk
