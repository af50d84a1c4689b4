/*
 * Turns documents into index segments on a pool of worker threads and commits the result. Added
 * documents are checked, stamped and sent through a bounded channel; a worker gathers them into
 * one segment until memory runs short or the channel ends, replays pending deletes over it and
 * hands it to the segment updater. Deletes bypass the channel and go to a shared delete queue,
 * tied to documents by opstamp alone. A commit swaps in a new channel, joins the workers of the
 * old one and only then takes its opstamp. A failing worker marks its channel's status as killed,
 * which makes later adds fail.
 */
#include "tessivo/writer/index_writer.h"

#include <future>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "base/json_text.h"
#include "index/messages.h"
#include "tessivo/common/log.h"
#include "tessivo/indexing/segment_writer.h"
#include "tessivo/writer/delete_queue.h"
#include "writer/messages.h"
#include "writer/operation_channel.h"

namespace tessivo {

namespace msg = writer_messages;

namespace {

// Counts batches, not documents. add_document sends one document per batch, so here it also bounds
// the documents waiting; a full channel blocks the caller.
constexpr size_t kChannelCapacity = 10'000;
// A segment is flushed once the writer's memory is this close to its budget.
constexpr size_t kFlushMargin = 1'000'000;

TessivoError error_in_index_worker_thread(std::string_view message) {
  return TessivoError::error_in_thread(std::string(message) + msg::kWorkerSuffix);
}

// One channel generation: alive until a worker holding its bomb fails.
struct WriterStatus {
  // The status keeps a receiver of its own, so the channel counts at least one until kill() drops
  // it.
  explicit WriterStatus(OperationChannel::Receiver r) : receiver(std::move(r)) {}
  std::atomic<bool> alive{true};
  std::shared_mutex mutex;  // guards `receiver`
  std::optional<OperationChannel::Receiver> receiver;

  // The copy registers as a further receiver of the channel; none is returned once the generation
  // was killed.
  std::optional<OperationChannel::Receiver> operation_receiver() {
    std::shared_lock lock(mutex);
    return receiver;
  }
  // The flag goes first, so adds are refused even while other workers still hold receivers.
  // Dropping the receiver then lets a sender blocked on a full channel wake and fail, once the
  // last worker's receiver is gone too.
  void kill() {
    alive.store(false);
    std::unique_lock lock(mutex);
    receiver.reset();
  }
};

// Kills its generation unless defused: a worker that ends in failure takes
// the writer down with it.
class WriterBomb {
 public:
  explicit WriterBomb(std::shared_ptr<WriterStatus> status) : status_(std::move(status)) {}
  // Moving empties the source's pointer, so only the final holder can go off as the context
  // travels into the thread.
  WriterBomb(WriterBomb&&) noexcept = default;
  WriterBomb& operator=(WriterBomb&&) = delete;
  ~WriterBomb() {
    if (status_) status_->kill();
  }
  void defuse() { status_.reset(); }

 private:
  std::shared_ptr<WriterStatus> status_;
};

// Members are destroyed in reverse order, so the worker's receiver is gone before the bomb goes
// off.
struct WorkerContext {
  WriterBomb bomb;
  OperationChannel::Receiver receiver;
  SegmentUpdater updater;
  DeleteCursor cursor;
  Index index;
  size_t budget;
};

struct Worker {
  std::thread thread;
  std::future<Result<void>> outcome;
};

// The next batch that holds an operation; none once the channel is drained.
std::optional<OperationBatch> next_batch(OperationChannel::Receiver& receiver) {
  // Skipping empty batches is what lets index_documents read the opstamp of front() unchecked.
  while (auto batch = receiver.recv())
    if (!batch->empty()) return batch;
  return std::nullopt;
}

// Each pass of the outer loop builds at most one segment. The only successful return is a drained
// channel at the start of a pass; errors and exceptions leave with the bomb still armed. Once the
// updater is dead the passes go on, emptying the channel without keeping anything.
Result<void> index_documents(WorkerContext& ctx) {
  for (;;) {
    std::optional<OperationBatch> batch = next_batch(ctx.receiver);
    if (!batch) {
      ctx.bomb.defuse();
      return {};
    }
    // A delete only reaches documents stamped before it, so the replay for this segment starts
    // from its first document.
    ctx.cursor.skip_to(batch->front().opstamp);
    Segment segment = ctx.index.new_segment();
    auto writer = indexing::SegmentWriter::for_segment(ctx.budget, segment);
    if (!writer) return std::unexpected(std::move(writer.error()));
    // When the channel ends mid-segment, this loop stops, the segment is still finished below, and
    // the next pass finds the channel drained and returns.
    while (batch) {
      for (indexing::AddOperation& op : *batch) {
        // Copied out because the operation is moved into the writer before the log line needs it.
        const Opstamp opstamp = op.opstamp;
        if (auto added = writer->add_document(std::move(op)); !added) {
          // A refused document leaves the segment as it was; anything else
          // (the store's file failing) leaves it unusable.
          if (added.error().kind() == TessivoError::Kind::IoError) return added;
          TESSIVO_LOG(Warning, msg::kWriterTarget, "Document {} refused: {}", opstamp,
                      added.error().to_string());
        }
      }
      // Checked between batches, so a batch is never split over two segments. With a budget of
      // 15,000,000 bytes the flush comes at 14,000,000. The subtraction is unsigned and needs a
      // budget of at least kFlushMargin.
      if (writer->mem_usage() >= ctx.budget - kFlushMargin) {
        TESSIVO_LOG(Info, msg::kWriterTarget,
                    "Buffer limit reached, flushing segment with maxdoc={}.", writer->max_doc());
        break;
      }
      batch = next_batch(ctx.receiver);
    }
    // The writer is going away: what was built is dropped.
    if (!ctx.updater.is_alive()) continue;
    // Read before finalize consumes the writer.
    const uint32_t max_doc = writer->max_doc();
    if (max_doc == 0) continue;  // every document of the segment was refused
    auto opstamps = std::move(*writer).finalize();
    if (!opstamps) return std::unexpected(std::move(opstamps.error()));
    segment = segment.with_max_doc(max_doc);
    // The copy is advanced past the deletes applied here and travels with the entry, so later
    // deletes resume where this replay stopped. The worker's own cursor stays behind for its next
    // segment.
    DeleteCursor cursor = ctx.cursor;
    auto alive = apply_deletes(segment, cursor, *opstamps);
    if (!alive) return std::unexpected(std::move(alive.error()));
    SegmentEntry entry(segment.meta(), std::move(cursor), std::move(*alive));
    // Waiting here means that a worker which ended well has had all its segments taken by the
    // updater; prepare_commit relies on this when it joins.
    if (auto added = ctx.updater.schedule_add_segment(std::move(entry)).wait(); !added)
      return added;
  }
}

}  // namespace

// Destroyed from the last member up, so the updater goes before the directory lock is released.
struct IndexWriter::State {
  State(Index i, IndexWriterOptions o, DirectoryLock l, OperationChannel::Sender s)
      : index(std::move(i)), options(o), lock(std::move(l)), sender(std::move(s)) {}

  Index index;
  IndexWriterOptions options;
  DirectoryLock lock;  // ".tessivo-writer.lock", released when the state goes
  OperationChannel::Sender sender;
  std::shared_ptr<WriterStatus> status;
  std::optional<SegmentUpdater> updater;
  // Must be joined before the vector is destroyed: destroying a joinable std::thread terminates
  // the process.
  std::vector<Worker> workers;
  // Never reset, so thread names stay distinct over commits: with two workers, index0 and index1
  // are followed by index2 and index3.
  size_t worker_counter = 0;
  DeleteQueue delete_queue;
  // Replaced in create by one that starts from the opstamp of the stored metas.
  Stamper stamper{0};
};

IndexWriter::IndexWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
IndexWriter::IndexWriter(IndexWriter&&) noexcept = default;

IndexWriter& IndexWriter::operator=(IndexWriter&& other) noexcept {
  if (this != &other) {
    // Holds the previous state until the new one is in place; its destructor then stops and joins
    // the previous workers.
    IndexWriter old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

const Index& IndexWriter::index() const { return state_->index; }
const IndexWriterOptions& IndexWriter::options() const { return state_->options; }
const SegmentUpdater& IndexWriter::segment_updater() const { return *state_->updater; }

Result<IndexWriter> IndexWriter::create(Index index, IndexWriterOptions options,
                                        DirectoryLock lock) {
  // Returning drops `lock`, so a refused writer leaves the folder unlocked.
  if (options.memory_budget_per_thread < kMinArenaBytes)
    return std::unexpected(TessivoError::invalid_argument(
        fmt::format("{}{}.", messages::kArenaTooSmall, kMinArenaBytes)));
  // The upper bound is exclusive, while the minimum itself is accepted.
  if (options.memory_budget_per_thread >= kMaxArenaBytes)
    return std::unexpected(TessivoError::invalid_argument(
        fmt::format("{}{}", messages::kArenaTooLarge, kMaxArenaBytes)));
  if (options.num_worker_threads == 0)
    return std::unexpected(TessivoError::invalid_argument(messages::kNoWorkerThread));
  auto [sender, receiver] = OperationChannel::create(kChannelCapacity);
  auto state = std::make_unique<State>(index, options, std::move(lock), std::move(sender));
  auto metas = index.load_metas();
  if (!metas) return std::unexpected(std::move(metas.error()));
  state->stamper = Stamper(metas->opstamp);
  auto updater = SegmentUpdater::create(index, state->stamper, state->delete_queue.cursor(),
                                        options.num_merge_threads);
  if (!updater) return std::unexpected(std::move(updater.error()));
  state->updater = std::move(*updater);
  state->status = std::make_shared<WriterStatus>(std::move(receiver));
  // Built before any worker starts, so if a later one can't be started, the destructor stops and
  // joins those already running.
  IndexWriter writer(std::move(state));
  for (size_t i = 0; i < options.num_worker_threads; ++i)
    if (auto r = writer.add_indexing_worker(); !r) return std::unexpected(std::move(r.error()));
  return writer;
}

Result<void> IndexWriter::add_indexing_worker() {
  // Taken from the current status, so a worker always joins the newest generation.
  std::optional<OperationChannel::Receiver> receiver = state_->status->operation_receiver();
  if (!receiver) return std::unexpected(TessivoError::error_in_thread(msg::kWriterKilled));
  WorkerContext ctx{WriterBomb(state_->status),
                    std::move(*receiver),
                    *state_->updater,
                    state_->delete_queue.cursor(),
                    state_->index,
                    state_->options.memory_budget_per_thread};
  std::promise<Result<void>> promise;
  std::future<Result<void>> outcome = promise.get_future();
  auto thread = start_named_thread(fmt::format("thrd-tessivo-index{}", state_->worker_counter),
                                   [ctx = std::move(ctx), promise = std::move(promise)]() mutable {
                                     Result<void> result;
                                     std::exception_ptr panic;
                                     {
                                       // The context, and so the bomb, goes before the outcome is
                                       // told.
                                       WorkerContext local = std::move(ctx);
                                       // An exception leaving a thread function would end the
                                       // process; it is carried to whoever reads the future
                                       // instead.
                                       try {
                                         result = index_documents(local);
                                       } catch (...) {
                                         panic = std::current_exception();
                                       }
                                     }
                                     if (panic)
                                       promise.set_exception(panic);
                                     else
                                       promise.set_value(std::move(result));
                                   });
  if (!thread) return std::unexpected(std::move(thread.error()));
  ++state_->worker_counter;
  state_->workers.push_back({std::move(*thread), std::move(outcome)});
  return {};
}

// The check comes before the stamp, so a refused document uses no opstamp and reaches no worker.
// Success means the document is queued, not yet indexed.
Result<Opstamp> IndexWriter::add_document(CompactDoc doc) const {
  if (auto checked = indexing::SegmentWriter::check_document(state_->index.schema(), doc);
      !checked) {
    const TessivoError& e = checked.error();
    return std::unexpected(
        TessivoError::invalid_argument(e.kind() == TessivoError::Kind::SchemaError ||
                                               e.kind() == TessivoError::Kind::InvalidArgument
                                           ? e.text()
                                           : e.to_string()));
  }
  const Opstamp opstamp = state_->stamper.stamp();
  OperationBatch batch;
  batch.push_back({opstamp, std::move(doc)});
  // The flag is tested as well because surviving workers keep the channel open after one has
  // failed.
  if (!state_->status->alive.load() || !state_->sender.send(std::move(batch)))
    return std::unexpected(error_in_index_worker_thread(msg::kAnIndexWriterWasKilled));
  return opstamp;
}

// Takes effect when segments replay the queue. That replay stops at the first delete too new for
// it, which relies on the queue being in opstamp order.
Result<Opstamp> IndexWriter::delete_term(Term term) const {
  auto target = TermDeleteTarget::build(state_->index.schema(), std::move(term));
  if (!target) return std::unexpected(std::move(target.error()));
  return state_->delete_queue.push_stamped(state_->stamper, std::move(*target));
}

namespace {
// The worker's end as the caller of a join sees it.
Result<void> joined_outcome(Worker& worker) {
  worker.thread.join();
  try {
    // Rethrows whatever exception the worker stored.
    return worker.outcome.get();
  } catch (...) {
    return std::unexpected(TessivoError::error_in_thread(
        pw::json::debug_quote(panic_message(std::current_exception()))));
  }
}
}  // namespace

Result<PreparedCommit> IndexWriter::prepare_commit() {
  TESSIVO_LOG(Info, msg::kWriterTarget, "Preparing commit");
  auto [sender, receiver] = OperationChannel::create(kChannelCapacity);
  state_->sender = std::move(sender);  // the old generation drains and ends
  // Old workers' bombs still point to the old status, so a late failure there can't kill the new
  // generation by itself.
  state_->status = std::make_shared<WriterStatus>(std::move(receiver));
  std::vector<Worker> workers = std::move(state_->workers);
  state_->workers.clear();
  for (size_t i = 0; i < workers.size(); ++i) {
    Result<void> outcome = joined_outcome(workers[i]);
    // Each worker that ended well is replaced at once, so the pool keeps its size and new
    // documents are read while others still finish.
    if (outcome) outcome = add_indexing_worker();
    if (!outcome) {
      // No worker will read this generation: refuse documents at once.
      state_->status->kill();
      // The rest must still be joined before their threads are destroyed; only the first failure
      // is reported.
      for (size_t j = i + 1; j < workers.size(); ++j) (void)joined_outcome(workers[j]);
      return std::unexpected(std::move(outcome.error()));
    }
  }
  // Taken after the joins, so it is above the opstamp of every document the old workers indexed.
  const Opstamp opstamp = state_->stamper.stamp();
  TESSIVO_LOG(Info, msg::kWriterTarget, "Prepared commit {}", opstamp);
  return PreparedCommit(*this, opstamp);
}

// Goes through the writer's state, so the writer must still hold it at this point.
FutureResult<Opstamp> PreparedCommit::commit_future() && {
  TESSIVO_LOG(Info, msg::kWriterTarget, "committing {}", opstamp_);
  return writer_->state_->updater->schedule_commit(opstamp_, std::move(payload_));
}

Result<Opstamp> IndexWriter::commit() {
  auto prepared = prepare_commit();
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return std::move(*prepared).commit_future().wait();
}

// Assigning the new sender closes the current channel and lets workers drain and end. The
// replacement's receiver dies on return, so a later send fails instead of blocking.
void IndexWriter::drop_sender() {
  auto [sender, receiver] = OperationChannel::create(1);
  state_->sender = std::move(sender);
}

Result<void> IndexWriter::wait_merging_threads() && {
  IndexWriter self(std::move(*this));  // ends here, whatever happens
  self.drop_sender();
  std::vector<Worker> workers = std::move(self.state_->workers);
  self.state_->workers.clear();
  std::optional<TessivoError> failure;
  // All workers are joined even after a failure, and the first failure is kept. Merges are waited
  // for only after this, since a running worker can still add segments.
  for (Worker& worker : workers) {
    worker.thread.join();
    try {
      if (!worker.outcome.get() && !failure)
        failure = error_in_index_worker_thread(msg::kWorkerFailed);
    } catch (...) {
      if (!failure) failure = error_in_index_worker_thread(msg::kWorkerPanicked);
    }
  }
  if (failure) return std::unexpected(std::move(*failure));
  if (auto r = self.state_->updater->wait_merging_thread(); !r) {
    TESSIVO_LOG(Error, msg::kWriterTarget, "Some merging thread failed {}",
                r.error().debug_string());
    return std::unexpected(error_in_index_worker_thread(msg::kJoinMergingFailed));
  }
  return {};
}

// A moved-from writer has no state. The updater is killed first so workers drop what they build,
// then the channel is closed so they can end; joining before that would wait forever.
IndexWriter::~IndexWriter() {
  if (!state_) return;
  if (state_->updater) state_->updater->kill();
  drop_sender();
  for (Worker& worker : state_->workers)
    if (worker.thread.joinable()) worker.thread.join();
}

}  // namespace tessivo
