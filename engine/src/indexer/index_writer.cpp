/*
 * Builds an index writer only when the options pass three range checks, tried in turn so that the
 * first failure decides the error returned.
 */
#include "tessivo/indexer/index_writer.h"

#include <fmt/format.h>

#include "index/messages.h"

namespace tessivo {

Result<IndexWriter> IndexWriter::create(Index index, IndexWriterOptions options,
                                        DirectoryLock lock) {
  // Returning drops `lock`, so a refused writer leaves the folder unlocked.
  if (options.memory_budget_per_thread < kMinArenaBytes)
    return std::unexpected(TessivoError::invalid_argument(
        fmt::format("{}{}.", messages::kArenaTooSmall, kMinArenaBytes)));
  // The accepted range is half open: a budget of exactly kMinArenaBytes passes, while one of
  // exactly kMaxArenaBytes is refused.
  if (options.memory_budget_per_thread >= kMaxArenaBytes)
    return std::unexpected(TessivoError::invalid_argument(
        fmt::format("{}{}", messages::kArenaTooLarge, kMaxArenaBytes)));
  if (options.num_worker_threads == 0)
    return std::unexpected(TessivoError::invalid_argument(messages::kNoWorkerThread));
  return IndexWriter(std::move(index), options, std::move(lock));
}

}  // namespace tessivo
