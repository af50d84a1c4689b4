// Narrowing a search from the one before it: while the user types, each
// query mostly extends the last (a longer word, one more word), and every
// record the longer query matches was a hit of the shorter one. A search
// that keeps its hits in a `HitMemory` lets the next search over the very
// same catalogue blocks test only those hits again, with the same results
// as a search of every record.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/catalogue/block.h"
#include "core/search/query.h"
#include "core/search/ranking.h"
#include "core/search/search.h"

namespace pw::core {

// True when every record `next` matches is matched by `kept`, as far as the
// queries themselves show it: each group of `next` holds, for every entry
// of some group of `kept`, an entry that implies it — the same condition,
// or one that asks more: a name term that extends the kept one (the kept
// word a prefix of the new one), a path or device term that contains it, an
// extension list within it, a size or date range within it, a negated
// condition whose positive form the kept one implies. Queries with content
// terms never narrow (what the content index finds for a longer word is not
// a part of what it finds for a shorter one), nor do queries without
// groups.
bool narrows(const Query& next, const Query& kept);

// The hits of one finished search: bit i of word w set when the record at
// flat position w × 64 + i matched (blocks in the flat order of the search,
// kBlockRecords / 64 words each), with what the search was asked.
struct KeptHits {
  std::shared_ptr<const Query> query;
  Search search;  // offset and limit 0; the sort and direction do not matter
  std::vector<ViewKey> views;
  // Held weakly: the memory keeps no block alive, yet no later block can
  // pass for one of them.
  std::vector<std::weak_ptr<const Block>> blocks;
  std::vector<uint64_t> runs;
  uint64_t total = 0;
};

// The kept hits of a window's last search, shared by its search sessions.
// Safe from any thread.
class HitMemory {
 public:
  HitMemory() = default;
  HitMemory(const HitMemory&) = delete;
  HitMemory& operator=(const HitMemory&) = delete;

  // The kept hits, if any.
  std::shared_ptr<const KeptHits> last() const;
  // Keeps `hits` instead of what was kept.
  void keep(std::shared_ptr<const KeptHits> hits);
  // How many searches were answered from kept hits (tests, benchmarks).
  uint64_t narrowed() const { return narrowed_.load(std::memory_order_relaxed); }
  void count_narrowed() { narrowed_.fetch_add(1, std::memory_order_relaxed); }

 private:
  mutable std::mutex mutex_;  // guards last_; a leaf lock
  std::shared_ptr<const KeptHits> last_;
  std::atomic<uint64_t> narrowed_{0};
};

}  // namespace pw::core
