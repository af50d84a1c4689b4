// Everything that changes the set of segments of an index runs here, as
// tasks on one "segment_updater" thread, one after another in the order
// they were scheduled: registering the segments indexing workers finish,
// commits (apply pending deletes, make the segment set the committed one,
// write "meta.json", remove files nothing uses any more) and the end of
// merges. Merges themselves run on a pool of "merge_thread_<n>" threads; the
// updater asks its merge policy for candidates after every new segment,
// every commit and every finished merge.
//
// Killing the updater (when its writer goes) refuses every new task with
// SystemError "Segment updater killed"; a commit already queued then fails
// the same way without writing "meta.json".
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tessivo/common/error.h"
#include "tessivo/directory/managed_directory.h"
#include "tessivo/index/index.h"
#include "tessivo/writer/merge_policy.h"
#include "tessivo/writer/segment_manager.h"
#include "tessivo/writer/stamper.h"
#include "tessivo/writer/task_pool.h"

namespace tessivo {

class SegmentUpdater;

// A merge in progress. While a handle lives, its segments are "in merge"
// and hidden from the merge policy.
class MergeOperation {
 public:
  const std::vector<SegmentId>& segment_ids() const;
  Opstamp target_opstamp() const;

 private:
  friend class SegmentUpdater;
  struct Inner;
  explicit MergeOperation(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

class SegmentUpdater {
 public:
  static Result<SegmentUpdater> create(Index index, Stamper stamper, DeleteCursor cursor,
                                       size_t num_merge_threads);

  FutureResult<void> schedule_add_segment(SegmentEntry entry);
  FutureResult<Opstamp> schedule_commit(Opstamp opstamp, std::optional<std::string> payload);
  FutureResult<GarbageCollectionResult> schedule_garbage_collect();

  // The files every segment meta alive in the process uses, and "meta.json".
  std::set<std::string> list_files() const;
  // The last "meta.json" written or read.
  std::shared_ptr<const IndexMeta> load_meta() const;
  void remove_all_segments();
  void kill();
  bool is_alive() const;

  std::shared_ptr<const MergePolicy> get_merge_policy() const;
  void set_merge_policy(std::unique_ptr<MergePolicy> policy);
  // A merge of those segments targeting the last committed opstamp.
  MergeOperation make_merge_operation(std::vector<SegmentId> ids);
  // Starts the merge on a merge thread; the result yields the merged
  // segment's meta (none when no document survived).
  FutureResult<std::optional<SegmentMeta>> start_merge(MergeOperation op);
  // Blocks until no merge is registered.
  Result<void> wait_merging_thread();

  const SegmentManager& segment_manager() const;

 private:
  struct Inner;
  explicit SegmentUpdater(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  template <typename T, typename F>
  FutureResult<T> schedule_task(F task);
  Result<std::vector<SegmentEntry>> purge_deletes(Opstamp target) const;
  Result<void> save_metas(Opstamp opstamp, std::optional<std::string> payload);
  Result<Opstamp> commit_task(Opstamp opstamp, std::optional<std::string> payload);
  void consider_merge_options();
  Result<std::optional<SegmentMeta>> end_merge(MergeOperation op,
                                               std::optional<SegmentEntry> entry);
  Result<void> end_merge_task(const MergeOperation& op, std::optional<SegmentEntry> entry);
  Result<GarbageCollectionResult> garbage_collect_files() const;

  std::shared_ptr<Inner> inner_;
};

// Builds the merged segment of the entries, their deletes first brought up
// to `target`: none when no document survives.
Result<std::optional<SegmentEntry>> merge_segments(const Index& index,
                                                   std::vector<SegmentEntry> entries,
                                                   Opstamp target);

}  // namespace tessivo
