// The one writer of an index. It holds ".tessivo-writer.lock" for its whole
// life, so that no second writer works on the folder in this or another
// process, and checks its options before anything else. Documents, commits
// and merges are built on top of it; dropping the writer releases the lock.
#pragma once

#include <cstddef>

#include "tessivo/directory/directory.h"
#include "tessivo/index/index.h"

namespace tessivo {

// Accepted per-thread arena budgets: [kMinArenaBytes, kMaxArenaBytes).
inline constexpr size_t kMinArenaBytes = 15'000'000;
inline constexpr size_t kMaxArenaBytes = 4'293'967'295;

struct IndexWriterOptions {
  size_t memory_budget_per_thread = 0;  // bytes
  size_t num_worker_threads = 1;
  size_t num_merge_threads = 4;
};

class IndexWriter {
 public:
  // Checks the options (InvalidArgument when a thread's budget is below
  // kMinArenaBytes or not below kMaxArenaBytes, or without a worker thread)
  // and keeps the lock; on failure the lock is released.
  static Result<IndexWriter> create(Index index, IndexWriterOptions options, DirectoryLock lock);

  IndexWriter(IndexWriter&&) noexcept = default;
  IndexWriter& operator=(IndexWriter&&) noexcept = default;
  IndexWriter(const IndexWriter&) = delete;
  IndexWriter& operator=(const IndexWriter&) = delete;

  const Index& index() const { return index_; }
  const IndexWriterOptions& options() const { return options_; }

 private:
  IndexWriter(Index index, IndexWriterOptions options, DirectoryLock lock)
      : index_(std::move(index)), options_(options), lock_(std::move(lock)) {}

  Index index_;
  IndexWriterOptions options_;
  DirectoryLock lock_;  // ".tessivo-writer.lock", released when the writer goes
};

}  // namespace tessivo
