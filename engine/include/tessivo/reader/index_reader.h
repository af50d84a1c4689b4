// Hands out the current `Searcher` of an index and replaces it with a fresh
// one on `reload`, or, with `OnCommitWithDelay`, whenever the directory
// reports a change of "meta.json". Building a searcher opens a segment reader
// for every searchable segment under the meta lock, numbers the searcher
// with a generation and lets the registered warmers prepare it. Once a warmer
// has warmed a searcher, a "tessivo-warm-gc" thread tells the warmers every
// second which generations are still live; it ends when the reader's warming
// state goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tessivo/common/error.h"
#include "tessivo/directory/watch_callback.h"
#include "tessivo/index/index.h"
#include "tessivo/reader/searcher.h"

namespace tessivo {

enum class ReloadPolicy : uint8_t {
  Manual = 0,             // reload only on request
  OnCommitWithDelay = 1,  // also when the directory's watch sees "meta.json" change
};

// A hook run on every new searcher. Held weakly by readers: it lives as long
// as its owner keeps it.
class Warmer {
 public:
  virtual ~Warmer() = default;
  // Prepares whatever the warmer keeps for this searcher.
  virtual Result<void> warm(const Searcher& searcher) = 0;
  // Drops what was kept for any generation not in `live`.
  virtual void garbage_collect(const std::vector<TrackedGeneration>& live) = 0;
};

class WarmingState;
class IndexReader;

class IndexReaderBuilder {
 public:
  explicit IndexReaderBuilder(Index index) : index_(std::move(index)) {}

  IndexReaderBuilder reload_policy(ReloadPolicy policy) && {
    reload_policy_ = policy;
    return std::move(*this);
  }
  // Replaces the warmer list.
  IndexReaderBuilder warmers(std::vector<std::weak_ptr<Warmer>> warmers) && {
    warmers_ = std::move(warmers);
    return std::move(*this);
  }
  IndexReaderBuilder num_warming_threads(size_t n) && {
    num_warming_threads_ = n;
    return std::move(*this);
  }
  IndexReaderBuilder doc_store_cache_num_blocks(size_t n) && {
    doc_store_cache_num_blocks_ = n;
    return std::move(*this);
  }

  // Builds the first searcher (its errors are returned) and, with
  // OnCommitWithDelay, subscribes to the directory's watch.
  Result<IndexReader> try_into() const;

 private:
  Index index_;
  ReloadPolicy reload_policy_ = ReloadPolicy::OnCommitWithDelay;
  std::vector<std::weak_ptr<Warmer>> warmers_;
  size_t num_warming_threads_ = 1;
  size_t doc_store_cache_num_blocks_ = 100;
};

class IndexReader {
 public:
  // The current searcher; never fails, and never waits for a reload (only
  // for another thread's copy of the pointer).
  Searcher searcher() const;
  // Builds a new searcher and makes it current; on failure the current one
  // stays.
  Result<void> reload() const;

  struct Inner;

 private:
  friend class IndexReaderBuilder;
  IndexReader(std::shared_ptr<Inner> inner, std::optional<WatchHandle> watch)
      : inner_(std::move(inner)), watch_handle_(std::move(watch)) {}

  std::shared_ptr<Inner> inner_;
  std::optional<WatchHandle> watch_handle_;  // the reload subscription, while the reader lives
};

// The warmers of a reader and what their garbage collection needs. Shared by
// the reader and, weakly, by its "tessivo-warm-gc" thread.
class WarmingState {
 public:
  static Result<WarmingState> create(size_t num_warming_threads,
                                     std::vector<std::weak_ptr<Warmer>> warmers,
                                     SearcherGenerationInventory inventory);
  // Runs the live warmers on the searcher (on a pool when two or more
  // threads and warmers), starting the collection thread on first use.
  Result<void> warm_new_searcher_generation(const Searcher& searcher) const;

  struct Inner;

 private:
  explicit WarmingState(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace tessivo
