// The one writer of an index. It holds ".tessivo-writer.lock" for its whole
// life, so that no second writer works on the folder in this or another
// process. Any thread may add documents and delete terms: each operation
// is stamped from one counter, additions go through a bounded channel to
// the indexing workers ("thrd-tessivo-index<n>"), which build segments in
// memory and hand each finished one to the segment updater; deletes wait in
// the delete queue until a segment or a commit applies them.
//
// A commit is two steps: `prepare_commit` flushes every worker (every
// document added before it is then in a registered segment) and stamps the
// commit; the prepared commit's `commit_future` makes the segment updater
// apply the deletes, write the ".del" files and "meta.json" and collect
// unused files. Merges run by themselves afterwards;
// `wait_merging_threads` ends the writer once they are done.
//
// A worker that fails kills the writer: `add_document` then fails at once
// and the next `prepare_commit` returns the worker's error.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tessivo/directory/directory.h"
#include "tessivo/index/index.h"
#include "tessivo/schema/compact_doc.h"
#include "tessivo/schema/term.h"
#include "tessivo/writer/segment_updater.h"
#include "tessivo/writer/stamper.h"

namespace tessivo {

// Accepted per-thread arena budgets: [kMinArenaBytes, kMaxArenaBytes).
inline constexpr size_t kMinArenaBytes = 15'000'000;
inline constexpr size_t kMaxArenaBytes = 4'293'967'295;

struct IndexWriterOptions {
  size_t memory_budget_per_thread = 0;  // bytes
  size_t num_worker_threads = 1;
  size_t num_merge_threads = 4;
};

class PreparedCommit;

class IndexWriter {
 public:
  // Checks the options (InvalidArgument when a thread's budget is below
  // kMinArenaBytes or not below kMaxArenaBytes, or without a worker thread),
  // then reads "meta.json" and starts the updater, merge and worker
  // threads. On failure the lock is released.
  static Result<IndexWriter> create(Index index, IndexWriterOptions options, DirectoryLock lock);

  // Stops the updater, lets the workers drain the channel (discarding what
  // they build) and waits for them; then releases the lock.
  ~IndexWriter();
  IndexWriter(IndexWriter&&) noexcept;
  IndexWriter& operator=(IndexWriter&&) noexcept;
  IndexWriter(const IndexWriter&) = delete;
  IndexWriter& operator=(const IndexWriter&) = delete;

  const Index& index() const;
  const IndexWriterOptions& options() const;

  // Queues the document and returns its stamp; blocks while 10,000 batches
  // wait. A document whose values its fields refuse is InvalidArgument and
  // takes no stamp; a killed writer gives ErrorInThread.
  Result<Opstamp> add_document(CompactDoc doc) const;
  // Deletes every document holding the term that was added before this
  // call. SchemaError when the term's field keeps no postings.
  Result<Opstamp> delete_term(Term term) const;
  // Flushes every worker and stamps a commit.
  Result<PreparedCommit> prepare_commit();
  // prepare_commit, then the commit, waited for.
  Result<Opstamp> commit();
  // Closes the channel, waits for the workers and every merge, and ends the
  // writer.
  Result<void> wait_merging_threads() &&;

  const SegmentUpdater& segment_updater() const;

 private:
  friend class PreparedCommit;
  struct State;
  explicit IndexWriter(std::unique_ptr<State> state);
  Result<void> add_indexing_worker();
  void drop_sender();

  std::unique_ptr<State> state_;
};

// A commit whose operations are flushed. Borrows its writer until it is
// committed or dropped; dropping it commits nothing.
class PreparedCommit {
 public:
  Opstamp opstamp() const { return opstamp_; }
  void set_payload(std::string_view payload) { payload_ = std::string(payload); }
  // Hands the commit to the segment updater; waiting on the result is the
  // blocking commit.
  FutureResult<Opstamp> commit_future() &&;

 private:
  friend class IndexWriter;
  PreparedCommit(IndexWriter& writer, Opstamp opstamp) : writer_(&writer), opstamp_(opstamp) {}
  IndexWriter* writer_;
  Opstamp opstamp_;
  std::optional<std::string> payload_;
};

}  // namespace tessivo
