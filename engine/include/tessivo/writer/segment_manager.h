// The segment updater's bookkeeping. Each segment is a `SegmentEntry`: its
// meta, the alive set computed when it was written (if a delete hit it
// then) and the cursor up to which the delete queue was applied to it. The
// `SegmentManager` keeps two registers behind one lock: segments written or
// merged since the last commit (uncommitted) and those "meta.json" names
// (committed). A segment id is in at most one register.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tessivo/common/bitset.h"
#include "tessivo/common/error.h"
#include "tessivo/index/index.h"
#include "tessivo/writer/delete_queue.h"

namespace tessivo {

class SegmentEntry {
 public:
  SegmentEntry(SegmentMeta meta, DeleteCursor cursor, std::optional<BitSet> alive)
      : meta_(std::move(meta)), alive_(std::move(alive)), cursor_(std::move(cursor)) {}

  const SegmentMeta& meta() const { return meta_; }
  const SegmentId& segment_id() const { return meta_.id(); }
  const std::optional<BitSet>& alive_bitset() const { return alive_; }
  DeleteCursor& delete_cursor() { return cursor_; }
  void set_meta(SegmentMeta meta) { meta_ = std::move(meta); }
  // SegmentEntry(<meta's debug form>).
  std::string debug_string() const { return "SegmentEntry(" + meta_.debug_string() + ")"; }

 private:
  SegmentMeta meta_;
  std::optional<BitSet> alive_;
  DeleteCursor cursor_;
};

using SegmentIdSet = std::unordered_set<SegmentId, SegmentIdHash>;

// [Seg("1a2b3c4d"), Seg("5e6f7a8b")].
std::string segment_ids_debug(const std::vector<SegmentId>& ids);

class SegmentRegister {
 public:
  SegmentRegister() = default;
  // One entry per meta, each with a copy of the cursor and no alive set.
  SegmentRegister(const std::vector<SegmentMeta>& metas, const DeleteCursor& cursor);

  std::vector<SegmentId> segment_ids() const;
  // True for an empty list.
  bool contains_all(const std::vector<SegmentId>& ids) const;
  std::vector<SegmentMeta> segment_metas() const;
  std::vector<SegmentEntry> segment_entries() const;
  std::optional<SegmentEntry> get(const SegmentId& id) const;
  // Replaces an entry of the same id.
  void add_segment_entry(SegmentEntry entry);
  void remove_segment(const SegmentId& id);
  // The metas of the entries whose id is not in `in_merge`.
  std::vector<SegmentMeta> get_mergeable_segments(const SegmentIdSet& in_merge) const;
  void clear() { entries_.clear(); }
  size_t size() const { return entries_.size(); }
  // SegmentRegister(1a2b3c4d, 5e6f7a8b, ).
  std::string to_string() const;

 private:
  std::unordered_map<SegmentId, SegmentEntry, SegmentIdHash> entries_;
};

enum class SegmentsLocation : uint8_t { Uncommitted, Committed };

class SegmentManager {
 public:
  struct Registers {
    SegmentRegister uncommitted;
    SegmentRegister committed;
  };

  SegmentManager(const std::vector<SegmentMeta>& committed, const DeleteCursor& cursor);

  void add_segment(SegmentEntry entry);
  // The entries become the committed set; nothing stays uncommitted.
  void commit(std::vector<SegmentEntry> entries);
  // Copies of the uncommitted entries, then the committed ones.
  std::vector<SegmentEntry> segment_entries() const;
  std::vector<SegmentMeta> committed_segment_metas() const;
  // Drops committed entries without a live document.
  void remove_empty_segments();
  void remove_all_segments();
  // In the register that holds every merged id: removes them and adds the
  // result. InvalidArgument when no register holds them all.
  Result<SegmentsLocation> end_merge(const std::vector<SegmentId>& merged,
                                     std::optional<SegmentEntry> result);
  // Runs `f` on the registers under the read lock.
  template <typename F>
  auto read(F f) const {
    std::shared_lock lock(mutex_);
    return f(registers_);
  }
  // { uncommitted: SegmentRegister(..), committed: SegmentRegister(..) }.
  std::string debug_string() const;

 private:
  mutable std::shared_mutex mutex_;
  Registers registers_;
};

// Deletes applied to a segment an indexing worker just wrote: every queued
// delete stamped at most at the segment's newest document clears the
// matching documents stamped before it. Nothing (and no reader opened) when
// no delete is pending or none matched.
Result<std::optional<BitSet>> apply_deletes(const Segment& segment, DeleteCursor& cursor,
                                            std::span<const Opstamp> doc_opstamps);

// Brings the entry's deletes up to `target`: every pending delete stamped at
// most `target` clears its documents; when the segment lost documents, a
// delete file named after `target` is written and the entry's meta records
// it.
Result<void> advance_deletes(const Segment& segment, SegmentEntry& entry, Opstamp target);

}  // namespace tessivo
