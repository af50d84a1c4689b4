/*
 * Keeps an index's segments moving through commits and merges. Copies of SegmentUpdater share one
 * Inner, and the scheduled tasks (add, commit, collect, finish a merge) run one at a time on a
 * single updater thread. The merges themselves run on a separate pool and come back through
 * end_merge(), which queues the swap on the updater thread and waits for it. A commit, or a merge
 * of committed segments, goes through save_metas(), which writes the meta to the directory before
 * publishing it in memory. Adding, committing and finishing a merge each look for further merges.
 */
#include "tessivo/writer/segment_updater.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/internal_fault.h"
#include "tessivo/common/log.h"
#include "tessivo/indexing/segment_serializer.h"
#include "tessivo/writer/index_merger.h"
#include "writer/messages.h"

namespace tessivo {

namespace msg = writer_messages;

namespace {

// The merges in progress: how many live, and weak handles to list their
// segments.
struct MergeRegistry {
  std::mutex mutex;
  // Signalled after `count` changes; wait_merging_thread() sleeps on it until the count is zero.
  std::condition_variable changed;
  size_t count = 0;
};

}  // namespace

// The shared part of one merge's handles. While it lives, the merge counts as in progress and its
// segments are kept out of new merges; both end when the last handle goes.
struct MergeOperation::Inner {
  std::vector<SegmentId> segment_ids;
  // Deletes up to this opstamp are applied to the sources before merging. It starts as the last
  // saved commit's opstamp, and consider_merge_options() replaces it for uncommitted segments.
  Opstamp target_opstamp = 0;
  std::shared_ptr<MergeRegistry> registry;

  Inner(std::vector<SegmentId> ids, Opstamp target, std::shared_ptr<MergeRegistry> reg)
      : segment_ids(std::move(ids)), target_opstamp(target), registry(std::move(reg)) {}
  // Takes back the count that make_merge_operation() added, so success, error and exception all
  // end a merge the same way.
  ~Inner() {
    {
      std::lock_guard lock(registry->mutex);
      --registry->count;
    }
    registry->changed.notify_all();
  }
  // A copy would lower the count twice for one increment.
  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;
};

const std::vector<SegmentId>& MergeOperation::segment_ids() const { return inner_->segment_ids; }
Opstamp MergeOperation::target_opstamp() const { return inner_->target_opstamp; }

// The state behind the copies of SegmentUpdater. Queued jobs capture such a copy, so this outlives
// them, and it may be destroyed on a pool thread when a job held the last one.
struct SegmentUpdater::Inner {
  Inner(Index i, Stamper s, const std::vector<SegmentMeta>& committed, const DeleteCursor& cursor)
      : index(std::move(i)), stamper(std::move(s)), manager(committed, cursor) {}

  Index index;
  Stamper stamper;
  SegmentManager manager;
  // Guards the pointer only. The meta behind it is const, so a reader keeps its snapshot after the
  // lock is released.
  mutable std::shared_mutex meta_mutex;
  std::shared_ptr<const IndexMeta> active_meta;
  mutable std::shared_mutex policy_mutex;
  std::shared_ptr<const MergePolicy> policy = std::make_shared<LogMergePolicy>();
  std::atomic<bool> killed{false};
  std::shared_ptr<MergeRegistry> merges = std::make_shared<MergeRegistry>();
  std::mutex running_mutex;  // guards `running`
  // Weak, so that being listed here does not keep a merge counted as in progress.
  std::vector<std::weak_ptr<MergeOperation::Inner>> running;
  // Last, so that the threads stop before the state they use goes.
  std::unique_ptr<TaskPool> merge_pool;
  std::unique_ptr<TaskPool> updater_pool;
};

// A failure on the way drops `inner`, whose pools then stop and join the threads already started.
Result<SegmentUpdater> SegmentUpdater::create(Index index, Stamper stamper, DeleteCursor cursor,
                                              size_t num_merge_threads) {
  auto metas = index.searchable_segment_metas();
  if (!metas) return std::unexpected(std::move(metas.error()));
  auto inner = std::make_shared<Inner>(index, std::move(stamper), *metas, cursor);
  auto updater_pool = TaskPool::create_single("segment_updater", msg::kSpawnUpdaterFailed);
  if (!updater_pool) return std::unexpected(std::move(updater_pool.error()));
  inner->updater_pool = std::move(*updater_pool);
  auto merge_pool = TaskPool::create(
      "merge_thread_", num_merge_threads,
      [](const std::exception_ptr& panic) {
        // A merge job that throws reports to its waiter and then throws this fixed text, so the
        // handler logs only exceptions that took another path.
        if (panic_message(panic) != msg::kPanicCaughtInMerge)
          TESSIVO_LOG(Error, msg::kUpdaterTarget, "uncaught merge panic");
      },
      msg::kSpawnMergerFailed);
  if (!merge_pool) return std::unexpected(std::move(merge_pool.error()));
  inner->merge_pool = std::move(*merge_pool);
  auto meta = index.load_metas();
  if (!meta) return std::unexpected(std::move(meta.error()));
  // Set before the updater is handed out, so load_meta() has a meta to give from the start.
  inner->active_meta = std::make_shared<const IndexMeta>(std::move(*meta));
  return SegmentUpdater(std::move(inner));
}

template <typename T, typename F>
FutureResult<T> SegmentUpdater::schedule_task(F task) {
  // This looks at the flag only when a task is queued. Tasks queued before kill() still run, which
  // is why save_metas() checks again.
  if (!is_alive()) return FutureResult<T>::failed(TessivoError::system_error(msg::kUpdaterKilled));
  auto [future, sender] = FutureResult<T>::create(msg::kUpdaterFutureFailed);
  // A task that throws drops the sender: its waiter gets the failure text.
  inner_->updater_pool->spawn(
      [task = std::move(task), sender = std::move(sender)]() mutable { sender.set_value(task()); });
  return std::move(future);
}

FutureResult<void> SegmentUpdater::schedule_add_segment(SegmentEntry entry) {
  return schedule_task<void>([self = *this, entry = std::move(entry)]() mutable -> Result<void> {
    self.inner_->manager.add_segment(std::move(entry));
    // The new segment may complete a group worth merging.
    self.consider_merge_options();
    return {};
  });
}

FutureResult<Opstamp> SegmentUpdater::schedule_commit(Opstamp opstamp,
                                                      std::optional<std::string> payload) {
  return schedule_task<Opstamp>([self = *this, opstamp, payload = std::move(payload)]() mutable {
    return self.commit_task(opstamp, std::move(payload));
  });
}

FutureResult<GarbageCollectionResult> SegmentUpdater::schedule_garbage_collect() {
  return schedule_task<GarbageCollectionResult>(
      [self = *this]() { return self.garbage_collect_files(); });
}

Result<Opstamp> SegmentUpdater::commit_task(Opstamp opstamp, std::optional<std::string> payload) {
  // Deletes are advanced on a separate list, and a failure returns before the manager is told to
  // commit.
  auto entries = purge_deletes(opstamp);
  if (!entries) return std::unexpected(std::move(entries.error()));
  inner_->manager.commit(std::move(*entries));
  if (auto saved = save_metas(opstamp, std::move(payload)); !saved) {
    // The registers now hold a commit "meta.json" does not: nothing may
    // write it from here on.
    kill();
    return std::unexpected(std::move(saved.error()));
  }
  (void)garbage_collect_files();
  // The result of the collection is dropped: the commit is already saved, and a file left behind
  // does not undo it.
  consider_merge_options();
  return opstamp;
}

Result<std::vector<SegmentEntry>> SegmentUpdater::purge_deletes(Opstamp target) const {
  std::vector<SegmentEntry> entries = inner_->manager.segment_entries();
  for (SegmentEntry& entry : entries) {
    Segment segment = inner_->index.segment(entry.meta());
    if (auto r = advance_deletes(segment, entry, target); !r)
      return std::unexpected(std::move(r.error()));
  }
  return entries;
}

Result<void> SegmentUpdater::save_metas(Opstamp opstamp, std::optional<std::string> payload) {
  if (!is_alive()) return std::unexpected(TessivoError::system_error(msg::kUpdaterKilled));
  // Done before the metas are read, so that segments without documents are not written out.
  inner_->manager.remove_empty_segments();
  std::vector<SegmentMeta> metas = inner_->manager.committed_segment_metas();
  // Largest first, with ties left in the manager's order: sizes 10, 50, 50 become 50, 50, 10.
  std::ranges::stable_sort(
      metas, [](const SegmentMeta& a, const SegmentMeta& b) { return a.max_doc() > b.max_doc(); });
  IndexMeta meta{inner_->index.settings(), std::move(metas), inner_->index.schema(), opstamp,
                 std::move(payload)};
  // The directory comes before memory: if this write fails, `active_meta` still describes the last
  // meta that was saved. The name is qualified because the member function of the same name would
  // hide the free one.
  if (auto r = tessivo::save_metas(meta, inner_->index.directory()); !r)
    return std::unexpected(std::move(r.error()));
  // Taken only for the pointer swap, so readers do not wait for the write above.
  std::unique_lock lock(inner_->meta_mutex);
  inner_->active_meta = std::make_shared<const IndexMeta>(std::move(meta));
  return {};
}

std::set<std::string> SegmentUpdater::list_files() const {
  std::set<std::string> files;
  for (const SegmentMeta& meta : inner_->index.list_all_segment_metas())
    files.merge(meta.list_files());
  // The meta file belongs to no segment, so it has to be added by hand to count as in use.
  files.insert(kMetaFilepath);
  return files;
}

Result<GarbageCollectionResult> SegmentUpdater::garbage_collect_files() const {
  TESSIVO_LOG(Info, msg::kUpdaterTarget, "Running garbage collection");
  SegmentUpdater self = *this;
  // The directory gets a callback rather than a finished list, so the files are listed when it
  // asks for them.
  return inner_->index.directory().garbage_collect([self] { return self.list_files(); });
}

std::shared_ptr<const IndexMeta> SegmentUpdater::load_meta() const {
  std::shared_lock lock(inner_->meta_mutex);
  return inner_->active_meta;
}

void SegmentUpdater::remove_all_segments() { inner_->manager.remove_all_segments(); }

// Stops new tasks and further writes of the meta. A merge already running goes on, but its
// end_merge() then fails in schedule_task().
void SegmentUpdater::kill() { inner_->killed.store(true, std::memory_order_seq_cst); }

bool SegmentUpdater::is_alive() const { return !inner_->killed.load(std::memory_order_acquire); }

const SegmentManager& SegmentUpdater::segment_manager() const { return inner_->manager; }

// The caller shares ownership, so the policy it got stays valid if set_merge_policy() swaps it
// meanwhile.
std::shared_ptr<const MergePolicy> SegmentUpdater::get_merge_policy() const {
  std::shared_lock lock(inner_->policy_mutex);
  return inner_->policy;
}

void SegmentUpdater::set_merge_policy(std::unique_ptr<MergePolicy> policy) {
  std::shared_ptr<const MergePolicy> shared(std::move(policy));
  std::unique_lock lock(inner_->policy_mutex);
  inner_->policy = std::move(shared);
}

MergeOperation SegmentUpdater::make_merge_operation(std::vector<SegmentId> ids) {
  const Opstamp target = load_meta()->opstamp;
  {
    std::lock_guard lock(inner_->merges->mutex);
    // Raised before the Inner exists, because its destructor lowers it.
    ++inner_->merges->count;
  }
  inner_->merges->changed.notify_all();
  auto op = std::make_shared<MergeOperation::Inner>(std::move(ids), target, inner_->merges);
  std::lock_guard lock(inner_->running_mutex);
  // Finished merges are dropped here, which keeps the list from growing with each merge.
  std::erase_if(inner_->running, [](const auto& w) { return w.expired(); });
  inner_->running.push_back(op);
  return MergeOperation(std::move(op));
}

// Asks the policy for merges among segments that are not already in one, and starts them.
// Committed and uncommitted segments are offered apart, since start_merge() refuses a mix.
void SegmentUpdater::consider_merge_options() {
  SegmentIdSet in_merge;
  {
    std::lock_guard lock(inner_->running_mutex);
    for (const auto& weak : inner_->running)
      if (auto op = weak.lock()) in_merge.insert(op->segment_ids.begin(), op->segment_ids.end());
  }
  // One read() gives both lists, so a segment cannot move from one register to the other between
  // them.
  auto [committed, uncommitted] = inner_->manager.read([&](const SegmentManager::Registers& r) {
    return std::pair(r.committed.get_mergeable_segments(in_merge),
                     r.uncommitted.get_mergeable_segments(in_merge));
  });
  // Merging a lone segment gains nothing unless it has deleted documents to drop.
  for (auto* list : {&committed, &uncommitted})
    if (list->size() == 1 && !(*list)[0].has_deletes()) list->clear();
  std::shared_ptr<const MergePolicy> policy = get_merge_policy();
  // Uncommitted segments may take in deletes up to now. Committed ones keep the last commit's
  // opstamp, or a merge would publish deletes that nobody has committed yet.
  const Opstamp fresh = inner_->stamper.stamp();
  std::vector<MergeOperation> ops;
  for (MergeCandidate& c : policy->compute_merge_candidates(uncommitted)) {
    ops.push_back(make_merge_operation(std::move(c.segment_ids)));
    // Set before start_merge(), so the merge thread sees the final value.
    ops.back().inner_->target_opstamp = fresh;
  }
  for (MergeCandidate& c : policy->compute_merge_candidates(committed))
    ops.push_back(make_merge_operation(std::move(c.segment_ids)));
  for (MergeOperation& op : ops) (void)start_merge(std::move(op));
}

// Checks the segments on the calling thread, then merges on the pool, so that a long merge does
// not hold up commits. `op` must name at least one segment. On an early failure `op` is dropped
// here, which ends its count.
FutureResult<std::optional<SegmentMeta>> SegmentUpdater::start_merge(MergeOperation op) {
  PW_ASSERT_MSG(!op.segment_ids().empty(), "Segment_ids cannot be empty.");
  auto entries = inner_->manager.read(
      [&](const SegmentManager::Registers& r) -> Result<std::vector<SegmentEntry>> {
        const SegmentRegister* source = nullptr;
        // The segments must all lie in one register: one committed and one uncommitted give an
        // error. contains_all() also makes the dereference of get() below valid.
        if (r.uncommitted.contains_all(op.segment_ids()))
          source = &r.uncommitted;
        else if (r.committed.contains_all(op.segment_ids()))
          source = &r.committed;
        else
          return std::unexpected(TessivoError::invalid_argument(msg::kMergeNotOneRegister));
        std::vector<SegmentEntry> out;
        for (const SegmentId& id : op.segment_ids()) out.push_back(*source->get(id));
        return out;
      });
  if (!entries) {
    TESSIVO_LOG(Warning, msg::kUpdaterTarget,
                "Starting the merge failed for the following reason. This is not fatal. {}",
                entries.error().to_string());
    return FutureResult<std::optional<SegmentMeta>>::failed(std::move(entries.error()));
  }
  TESSIVO_LOG(Info, msg::kUpdaterTarget, "Starting merge  - {}",
              segment_ids_debug(op.segment_ids()));
  auto [future, sender] =
      FutureResult<std::optional<SegmentMeta>>::create(msg::kMergeOperationFailed);
  // The job owns `op`, so the merge stays counted until the job is destroyed, after end_merge()
  // has returned.
  inner_->merge_pool->spawn([self = *this, op = std::move(op), entries = std::move(*entries),
                             sender = std::move(sender)]() mutable {
    try {
      auto merged = merge_segments(self.inner_->index, std::move(entries), op.target_opstamp());
      if (!merged) {
        TESSIVO_LOG(Warning, msg::kUpdaterTarget, "Merge of {} was cancelled: {}",
                    segment_ids_debug(op.segment_ids()), merged.error().debug_string());
        sender.set_value(std::unexpected(std::move(merged.error())));
        return;
      }
      sender.set_value(self.end_merge(op, std::move(*merged)));
    } catch (...) {
      // The waiter gets the real message; the exception thrown next only tells the pool's handler
      // that this one has been dealt with.
      sender.set_value(std::unexpected(TessivoError::system_error(
          "Merge thread panicked: " + panic_message(std::current_exception()))));
      throw std::runtime_error(msg::kPanicCaughtInMerge);
    }
  });
  return std::move(future);
}

// Runs on the merge thread and blocks until the updater thread has finished the swap. Called on
// the updater thread it would wait for itself. The result is empty when the merge left no segment.
Result<std::optional<SegmentMeta>> SegmentUpdater::end_merge(MergeOperation op,
                                                             std::optional<SegmentEntry> entry) {
  std::optional<SegmentMeta> meta;
  // Read now, because `entry` is moved into the task below.
  if (entry) meta = entry->meta();
  auto done =
      schedule_task<void>([self = *this, op = std::move(op), entry = std::move(entry)]() mutable {
        return self.end_merge_task(op, std::move(entry));
      });
  if (auto r = std::move(done).wait(); !r) return std::unexpected(std::move(r.error()));
  return meta;
}

Result<void> SegmentUpdater::end_merge_task(const MergeOperation& op,
                                            std::optional<SegmentEntry> entry) {
  TESSIVO_LOG(Info, msg::kUpdaterTarget, "End merge {}",
              entry ? entry->meta().debug_string() : std::string("None"));
  // Only the numbers: holding the previous meta would keep the merged
  // segments' files alive through the collection below.
  Opstamp committed_opstamp = 0;
  std::optional<std::string> committed_payload;
  {
    const std::shared_ptr<const IndexMeta> committed = load_meta();
    committed_opstamp = committed->opstamp;
    committed_payload = committed->payload;
  }
  if (entry) {
    const DeleteOperation* pending = entry->delete_cursor().get();
    // A commit may have landed while the merge ran. With a merge made for opstamp 10 and a commit
    // at 20, a pending delete at 15 must be applied now, or the swap would bring its documents
    // back; one at 25 waits for a later commit.
    if (pending && pending->opstamp < committed_opstamp) {
      Segment segment = inner_->index.segment(entry->meta());
      if (auto r = advance_deletes(segment, *entry, committed_opstamp); !r) {
        TESSIVO_LOG(Error, msg::kUpdaterTarget,
                    "Merge of {} was cancelled (advancing deletes failed): {}",
                    segment_ids_debug(op.segment_ids()), r.error().debug_string());
        // The manager has not been told yet, so the source segments stay in use.
        return r;
      }
    }
  }
  auto location = inner_->manager.end_merge(op.segment_ids(), std::move(entry));
  if (!location) return std::unexpected(std::move(location.error()));
  // Uncommitted segments are not in the meta file, so only a committed merge rewrites it. It keeps
  // the old opstamp and payload, since the merge changes the segments and not what was committed.
  if (*location == SegmentsLocation::Committed) {
    if (auto r = save_metas(committed_opstamp, std::move(committed_payload)); !r) return r;
  }
  // The merged segment may itself be ready for another merge.
  consider_merge_options();
  (void)garbage_collect_files();
  return {};
}

// Follow-up merges are waited for too: end_merge_task() registers them while the finished merge
// still holds its count, so zero is not reached in between.
Result<void> SegmentUpdater::wait_merging_thread() {
  std::unique_lock lock(inner_->merges->mutex);
  inner_->merges->changed.wait(lock, [&] { return inner_->merges->count == 0; });
  return {};
}

Result<std::optional<SegmentEntry>> merge_segments(const Index& index,
                                                   std::vector<SegmentEntry> entries,
                                                   Opstamp target) {
  uint64_t live = 0;
  for (const SegmentEntry& entry : entries) live += entry.meta().num_docs();
  // With no live document nothing is written, and the empty result makes end_merge_task() retire
  // the sources without a successor.
  if (live == 0) return std::nullopt;
  const SegmentId id = SegmentId::generate_random();
  // The document count is known only after writing, so this meta says 0; the returned entry
  // carries the same id with the real count.
  Segment merged = index.segment(index.new_segment_meta(id, 0));
  for (SegmentEntry& entry : entries) {
    // The sources must all reach the same opstamp, because the merged segment gets a single
    // cursor.
    if (auto r = advance_deletes(index.segment(entry.meta()), entry, target); !r)
      return std::unexpected(std::move(r.error()));
  }
  // Read after the loop: the cursor now stands past the deletes already applied, and any source's
  // would do.
  DeleteCursor cursor = entries.front().delete_cursor();
  std::vector<Segment> sources;
  // Opened again from the entries, whose metas may have changed as deletes were advanced.
  for (const SegmentEntry& entry : entries) sources.push_back(index.segment(entry.meta()));
  auto merger = IndexMerger::open(index.schema(), std::move(sources));
  if (!merger) return std::unexpected(std::move(merger.error()));
  auto serializer = indexing::SegmentSerializer::for_segment(merged);
  if (!serializer) return std::unexpected(std::move(serializer.error()));
  auto max_doc = std::move(*merger).write(std::move(*serializer));
  if (!max_doc) return std::unexpected(std::move(max_doc.error()));
  return SegmentEntry(index.new_segment_meta(id, *max_doc), std::move(cursor), std::nullopt);
}

}  // namespace tessivo
