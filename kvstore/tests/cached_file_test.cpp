#include "tree_store/page_store/cached_file.h"

#include <gtest/gtest.h>

#include <list>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "base/internal_fault.h"
#include "support/test_backends.h"
#include "tree_store/page_store/lru_cache.h"
#include "velk/types.h"

namespace velk {
namespace {

using testing::BackendOp;
using testing::FaultInjectingBackend;

constexpr uint64_t kPage = 4096;

// A cache over a memory file of `pages` pages, with its counters.
struct Fixture {
  std::shared_ptr<FaultInjectingBackend::Counters> counters =
      std::make_shared<FaultInjectingBackend::Counters>();
  FaultInjectingBackend* backend = nullptr;
  std::unique_ptr<PagedCachedFile> cache;

  Fixture(uint64_t pages, size_t budget, uint64_t page_size = kPage) {
    auto b = std::make_unique<FaultInjectingBackend>(std::make_unique<InMemoryBackend>(), counters);
    backend = b.get();
    EXPECT_TRUE(b->set_len(pages * page_size));
    // Every page of the file starts with its own number.
    for (uint64_t p = 0; p < pages; ++p) {
      std::vector<uint8_t> bytes(page_size, uint8_t(p));
      EXPECT_TRUE(b->write(p * page_size, bytes));
    }
    counters->writes = 0;
    counters->reads = 0;
    counters->set_lens = 0;
    cache = std::make_unique<PagedCachedFile>(std::move(b), page_size, budget);
  }
};

void fill(WritablePage& page, uint8_t value) {
  auto bytes = page.mem_mut();
  std::fill(bytes.begin(), bytes.end(), value);
}

uint8_t first_byte(const std::expected<PageBytes, StorageError>& bytes) {
  EXPECT_TRUE(bytes.has_value());
  return bytes ? bytes->bytes()[0] : 0xEE;
}

// ---- LRUCache

// The second-chance rule, written as plainly as possible: a list of
// (offset, accessed) in queue order; eviction walks from the front, moving
// accessed entries to the back with their flag cleared.
class SecondChanceModel {
 public:
  void insert(uint64_t k, int v) {
    if (values_.count(k)) {
      values_[k] = v;
      for (auto& e : queue_)
        if (e.first == k) e.second = false;
      return;
    }
    values_[k] = v;
    queue_.emplace_back(k, false);
  }
  std::optional<int> get(uint64_t k) {
    if (!values_.count(k)) return std::nullopt;
    for (auto& e : queue_)
      if (e.first == k) e.second = true;
    return values_[k];
  }
  std::optional<int> remove(uint64_t k) {
    if (!values_.count(k)) return std::nullopt;
    int v = values_[k];
    values_.erase(k);
    queue_.remove_if([k](auto& e) { return e.first == k; });
    return v;
  }
  std::optional<std::pair<uint64_t, int>> pop() {
    while (!queue_.empty()) {
      auto e = queue_.front();
      queue_.pop_front();
      if (e.second) {
        queue_.emplace_back(e.first, false);
        continue;
      }
      int v = values_[e.first];
      values_.erase(e.first);
      return std::make_pair(e.first, v);
    }
    return std::nullopt;
  }

 private:
  std::map<uint64_t, int> values_;
  std::list<std::pair<uint64_t, bool>> queue_;
};

TEST(LRUCache, AccessedEntrySurvivesOnePassOnly) {
  LRUCache<int> cache;
  for (uint64_t k = 0; k < 3; ++k) cache.insert(k, int(k) * 10);
  ASSERT_NE(cache.get(0), nullptr);
  // 0 was read: it is passed over once, and 1 goes first.
  auto victim = cache.pop_lowest_priority();
  ASSERT_TRUE(victim);
  EXPECT_EQ(victim->first, 1u);
  EXPECT_EQ(cache.pop_lowest_priority()->first, 2u);
  // Not read again: its second chance is used up.
  EXPECT_EQ(cache.pop_lowest_priority()->first, 0u);
  EXPECT_FALSE(cache.pop_lowest_priority());
}

TEST(LRUCache, InsertOfExistingOffsetReplacesValueAndClearsAccessed) {
  LRUCache<int> cache;
  cache.insert(7, 1);
  cache.insert(8, 2);
  cache.get(7);
  auto old = cache.insert(7, 3);
  ASSERT_TRUE(old);
  EXPECT_EQ(*old, 1);
  auto victim = cache.pop_lowest_priority();
  EXPECT_EQ(victim->first, 7u);
  EXPECT_EQ(victim->second, 3);
}

TEST(LRUCache, RandomOperationsMatchTheSecondChanceModel) {
  const uint64_t seed = 20261217;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  LRUCache<int> cache;
  SecondChanceModel model;
  for (int step = 0; step < 20000; ++step) {
    uint64_t k = rng() % 64;
    switch (rng() % 4) {
      case 0: {
        int v = int(rng() % 1000);
        cache.insert(k, v);
        model.insert(k, v);
        break;
      }
      case 1: {
        const int* got = cache.get(k);
        auto want = model.get(k);
        ASSERT_EQ(got != nullptr, want.has_value()) << "step " << step;
        if (got) {
          ASSERT_EQ(*got, *want);
        }
        break;
      }
      case 2:
        ASSERT_EQ(cache.remove(k), model.remove(k)) << "step " << step;
        break;
      case 3:
        ASSERT_EQ(cache.pop_lowest_priority(), model.pop()) << "step " << step;
        break;
    }
    // Stale records never let the queue run away from the map.
    ASSERT_LE(cache.queue_len(), 2 * cache.len() + 66) << "step " << step;
  }
}

// ---- PagedCachedFile

TEST(PagedCachedFile, WritingThe1025thDistinctPageWritesToTheFileFirst) {
  Fixture f(1100, size_t(8) << 20);
  for (uint64_t p = 0; p < 1024; ++p) {
    auto page = f.cache->write(p * kPage, kPage, true);
    ASSERT_TRUE(page);
    fill(*page, 0xA0);
  }
  EXPECT_EQ(f.counters->writes.load(), 0u);
  EXPECT_EQ(f.cache->write_buffer_bytes(), size_t(4) << 20);
  auto page = f.cache->write(1024 * kPage, kPage, true);
  ASSERT_TRUE(page);
  EXPECT_GE(f.counters->writes.load(), 1u);
  EXPECT_LE(f.cache->write_buffer_bytes(), size_t(4) << 20);
}

TEST(PagedCachedFile, WrittenPagesAreReadBackUnlessKnownClean) {
  Fixture f(8, 1 << 20);
  {
    auto page = f.cache->write(3 * kPage, kPage, false);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->mem()[0], 3);  // read from the file
    fill(*page, 0x55);
  }
  EXPECT_EQ(first_byte(f.cache->read(3 * kPage, kPage, false)), 0x55);
  // A committed-state read does not see the running transaction's page.
  EXPECT_EQ(first_byte(f.cache->read(3 * kPage, kPage, true)), 3);
}

TEST(PagedCachedFile, OverwriteLendsThePageWithoutReading) {
  Fixture f(8, 1 << 20);
  {
    auto page = f.cache->write(5 * kPage, kPage, true);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->mem().size(), kPage);
    EXPECT_EQ(f.counters->reads.load(), 0u);
    fill(*page, 0x3C);
  }
  EXPECT_EQ(first_byte(f.cache->read(5 * kPage, kPage, false)), 0x3C);
  EXPECT_EQ(f.counters->reads.load(), 0u);
}

TEST(PagedCachedFile, CommittedBufferedPagesServeCleanReadsUntilFlushed) {
  Fixture f(8, 1 << 20);
  {
    auto page = f.cache->write(2 * kPage, kPage, true);
    fill(*page, 0x77);
  }
  f.cache->write_barrier();
  EXPECT_TRUE(f.cache->has_committed_pages_buffered());
  EXPECT_EQ(first_byte(f.cache->read(2 * kPage, kPage, true)), 0x77);
  EXPECT_EQ(f.cache->read_cache_bytes(), kPage);  // promoted
  ASSERT_TRUE(f.cache->flush());
  EXPECT_FALSE(f.cache->has_committed_pages_buffered());
  EXPECT_EQ(f.cache->write_buffer_bytes(), 0u);
  uint64_t reads = f.counters->reads.load();
  EXPECT_EQ(first_byte(f.cache->read(2 * kPage, kPage, true)), 0x77);
  EXPECT_EQ(f.counters->reads.load(), reads);  // from the read cache
  std::vector<uint8_t> on_disk(kPage);
  ASSERT_TRUE(f.cache->file().read(2 * kPage, on_disk));
  EXPECT_EQ(on_disk[kPage - 1], 0x77);
}

TEST(PagedCachedFile, ShrinkDropsPagesReachingPastTheEnd) {
  Fixture f(16, 1 << 20);
  // Clean pages 4..7 and an order-1 buffered page at 8 (two pages long).
  for (uint64_t p = 4; p < 8; ++p) ASSERT_TRUE(f.cache->read(p * kPage, kPage, true));
  {
    auto page = f.cache->write(8 * kPage, 2 * kPage, true);
    fill(*page, 0x99);
  }
  // The new end cuts the order-1 page in half and drops pages 6 and 7.
  ASSERT_TRUE(f.cache->resize(9 * kPage - 1000));
  ASSERT_TRUE(f.cache->resize(6 * kPage));
  EXPECT_EQ(f.cache->write_buffer_bytes(), 0u);
  EXPECT_EQ(f.cache->read_cache_bytes(), 2 * kPage);
  ASSERT_TRUE(f.cache->flush());
  EXPECT_EQ(*f.cache->raw_file_len(), 6 * kPage);
}

TEST(PagedCachedFile, ShrinkingOverALentPageIsAFault) {
  Fixture f(16, 1 << 20);
  auto page = f.cache->write(8 * kPage, kPage, true);
  EXPECT_THROW((void)f.cache->resize(4 * kPage), pw::InternalFault);
}

TEST(PagedCachedFile, InvalidateAndDiscardEmptyTheCounters) {
  Fixture f(64, 1 << 20);
  for (uint64_t p = 0; p < 32; ++p) ASSERT_TRUE(f.cache->read(p * kPage, kPage, true));
  for (uint64_t p = 32; p < 48; ++p) ASSERT_TRUE(f.cache->write(p * kPage, kPage, true));
  EXPECT_EQ(f.cache->read_cache_bytes(), 32 * kPage);
  EXPECT_EQ(f.cache->write_buffer_bytes(), 16 * kPage);
  f.cache->invalidate_cache_all();
  f.cache->discard_write_buffer();
  EXPECT_EQ(f.cache->read_cache_bytes(), 0u);
  EXPECT_EQ(f.cache->write_buffer_bytes(), 0u);
  // Discarded pages never reach the file.
  ASSERT_TRUE(f.cache->flush());
  EXPECT_EQ(f.counters->writes.load(), 0u);
}

TEST(PagedCachedFile, TransactionIdChangeEmptiesTheReadCache) {
  Fixture f(8, 1 << 20);
  ASSERT_TRUE(f.cache->read(0, kPage, true));
  f.cache->record_transaction_id(7);
  f.cache->update_transaction_id(7);
  EXPECT_EQ(f.cache->read_cache_bytes(), kPage);
  f.cache->update_transaction_id(8);
  EXPECT_EQ(f.cache->read_cache_bytes(), 0u);
}

TEST(PagedCachedFile, LendingAPageTwiceIsAFault) {
  Fixture f(8, 1 << 20);
  auto page = f.cache->write(kPage, kPage, true);
  ASSERT_TRUE(page);
  EXPECT_THROW((void)f.cache->write(kPage, kPage, true), pw::InternalFault);
  EXPECT_THROW(f.cache->write(kPage + 1, kPage, true), pw::InternalFault);
}

TEST(PagedCachedFile, FailedFlushKeepsThePageAndLatches) {
  Fixture f(8, 1 << 20);
  {
    auto page = f.cache->write(kPage, kPage, true);
    fill(*page, 1);
  }
  f.backend->fail_nth(BackendOp::Write, 1);
  auto flushed = f.cache->flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().kind(), StorageError::Kind::Io);
  EXPECT_EQ(f.cache->write_buffer_bytes(), kPage);
  EXPECT_EQ(f.cache->check_io_errors().error().kind(), StorageError::Kind::PreviousIo);
}

TEST(PagedCachedFile, EvictionOnBehalfOfAReadDoesNotLatch) {
  // Budget of twelve pages, filled with clean pages by two flushes; two
  // committed buffered pages then leave no room for a read miss.
  Fixture f(32, 12 * kPage);
  for (uint64_t round = 0; round < 2; ++round) {
    for (uint64_t p = 6 * round; p < 6 * round + 6; ++p)
      ASSERT_TRUE(f.cache->write(p * kPage, kPage, true));
    ASSERT_TRUE(f.cache->flush());
  }
  ASSERT_EQ(f.cache->read_cache_bytes(), 12 * kPage);
  for (uint64_t p = 12; p < 14; ++p) {
    auto page = f.cache->write(p * kPage, kPage, true);
    fill(*page, 0x42);
  }
  f.cache->write_barrier();
  uint64_t writes = f.counters->writes.load();
  f.backend->fail_nth(BackendOp::Write, 1, /*sticky=*/true);
  EXPECT_EQ(first_byte(f.cache->read(20 * kPage, kPage, true)), 20);
  // The write-out was tried, failed, and did not fail the handle.
  EXPECT_GT(f.counters->writes.load(), writes);
  EXPECT_TRUE(f.cache->check_io_errors());
  EXPECT_EQ(f.cache->write_buffer_bytes(), 2 * kPage);
  // Without the fault the same read pressure writes the page out.
  f.backend->fail_nth(BackendOp::Write, 1000000);
  EXPECT_EQ(first_byte(f.cache->read(21 * kPage, kPage, true)), 21);
  EXPECT_LT(f.cache->write_buffer_bytes(), 2 * kPage);
  EXPECT_EQ(first_byte(f.cache->read(12 * kPage, kPage, true)), 0x42);
  EXPECT_EQ(first_byte(f.cache->read(13 * kPage, kPage, true)), 0x42);
}

TEST(PagedCachedFile, ReadMissesEvictWithinTheBudget) {
  Fixture f(256, 16 * kPage);
  for (int round = 0; round < 3; ++round)
    for (uint64_t p = 0; p < 256; ++p)
      ASSERT_EQ(first_byte(f.cache->read(p * kPage, kPage, true)), uint8_t(p));
  // Eviction only frees room in the page's own stripe, so allow a page per
  // stripe beyond the budget.
  EXPECT_LE(f.cache->read_cache_bytes(), 16 * kPage + PagedCachedFile::STRIPES * kPage);
}

TEST(PagedCachedFile, CloseRefusesIoAndEmptiesBothCaches) {
  Fixture f(8, 1 << 20);
  ASSERT_TRUE(f.cache->read(0, kPage, true));
  ASSERT_TRUE(f.cache->write(kPage, kPage, true));
  ASSERT_TRUE(f.cache->close());
  EXPECT_EQ(f.cache->read_cache_bytes(), 0u);
  EXPECT_EQ(f.cache->write_buffer_bytes(), 0u);
  EXPECT_EQ(f.cache->read(0, kPage, true).error().kind(), StorageError::Kind::DatabaseClosed);
}

// Random writes, reads, commits, flushes and discards under a small budget,
// checked against a model of what each kind of read must see.
TEST(PagedCachedFile, RandomOperationsMatchAModel) {
  const uint64_t seed = 4242;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  constexpr uint64_t kPages = 200;
  Fixture f(kPages, 24 * kPage);
  // What the file plus committed pages hold, and what the running
  // transaction sees on top of it.
  std::map<uint64_t, uint8_t> committed, running;
  for (uint64_t p = 0; p < kPages; ++p) committed[p] = running[p] = uint8_t(p);
  // Write stripes written since the buffer was last emptied: a flush
  // visits at most these.
  std::set<size_t> stripes_written;
  for (int step = 0; step < 4000; ++step) {
    uint64_t p = rng() % kPages;
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2: {
        auto page = f.cache->write(p * kPage, kPage, false);
        ASSERT_TRUE(page);
        ASSERT_EQ(page->mem()[0], running[p]) << "step " << step;
        uint8_t v = uint8_t(rng());
        fill(*page, v);
        running[p] = v;
        stripes_written.insert((p * kPage) % PagedCachedFile::STRIPES);
        break;
      }
      case 3:
      case 4:
        ASSERT_EQ(first_byte(f.cache->read(p * kPage, kPage, false)), running[p]) << step;
        break;
      case 5:
        // Only committed state is read clean; after a barrier it matches.
        if (running == committed) {
          ASSERT_EQ(first_byte(f.cache->read(p * kPage, kPage, true)), committed[p]) << step;
        }
        break;
      case 6:
        f.cache->write_barrier();
        committed = running;
        break;
      case 7:
        ASSERT_LE(f.cache->marked_write_stripes(), stripes_written.size()) << step;
        if (rng() % 2) {
          ASSERT_TRUE(f.cache->flush());
          committed = running;
          // Every buffered page reached the file, whichever stripe held it.
          ASSERT_EQ(f.cache->write_buffer_bytes(), 0u) << step;
          ASSERT_EQ(f.cache->marked_write_stripes(), 0u) << step;
          stripes_written.clear();
          for (uint64_t q = 0; q < kPages; ++q) {
            std::vector<uint8_t> on_disk(1);
            ASSERT_TRUE(f.cache->file().read(q * kPage, on_disk));
            ASSERT_EQ(on_disk[0], committed[q]) << "page " << q << " step " << step;
          }
        } else if (!f.cache->has_committed_pages_buffered() && running != committed) {
          // Abort: the buffered pages vanish. Pages already evicted to the
          // file cannot be taken back, so only abort when none were.
          if (f.counters->writes.load() == 0) {
            f.cache->discard_write_buffer();
            f.cache->invalidate_cache_all();
            running = committed;
            ASSERT_EQ(f.cache->marked_write_stripes(), 0u) << step;
            stripes_written.clear();
          }
        }
        break;
    }
  }
  ASSERT_TRUE(f.cache->flush());
  for (uint64_t p = 0; p < kPages; ++p) {
    std::vector<uint8_t> on_disk(kPage);
    ASSERT_TRUE(f.cache->file().read(p * kPage, on_disk));
    ASSERT_EQ(on_disk[0], running[p]) << "page " << p;
  }
}

// One writer writes and commits while readers read committed pages; run
// under the thread sanitizer this checks the stripe locking.
TEST(PagedCachedFile, ReadersRunAlongsideTheWriter) {
  Fixture f(128, 32 * kPage);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937 rng(t);
      while (!stop.load()) {
        uint64_t p = 64 + rng() % 64;  // pages the writer never touches
        auto got = f.cache->read(p * kPage, kPage, true);
        ASSERT_TRUE(got);
        ASSERT_EQ(got->bytes()[0], uint8_t(p));
      }
    });
  }
  for (int round = 0; round < 50; ++round) {
    for (uint64_t p = 0; p < 64; p += 3) {
      auto page = f.cache->write(p * kPage, kPage, true);
      ASSERT_TRUE(page);
      fill(*page, uint8_t(round));
    }
    f.cache->write_barrier();
    if (round % 5 == 4) {
      ASSERT_TRUE(f.cache->flush());
    }
  }
  stop = true;
  for (auto& r : readers) r.join();
  ASSERT_TRUE(f.cache->flush());
  for (uint64_t p = 0; p < 64; p += 3) {
    EXPECT_EQ(first_byte(f.cache->read(p * kPage, kPage, false)), 49);
  }
}

// ---- cache reads for read-ahead, and reads under eviction

TEST(PagedCachedFile, ReadCachedAnswersOnlyWhatTheReadCacheHolds) {
  Fixture f(16, 1 << 20);
  ASSERT_TRUE(f.cache->read(3 * kPage, kPage, true));
  {
    auto page = f.cache->write(5 * kPage, kPage, false);
    ASSERT_TRUE(page);
    std::fill(page->mem_mut().begin(), page->mem_mut().end(), 0x55);
  }
  uint64_t reads_before = f.counters->reads.load();
  struct Case {
    const char* what;
    uint64_t offset;
    size_t len;
    std::optional<uint8_t> want;
  };
  const Case cases[] = {
      {"cached clean page", 3 * kPage, kPage, 3},
      {"cached page asked with another length", 3 * kPage, 2 * kPage, std::nullopt},
      {"page never read", 4 * kPage, kPage, std::nullopt},
      {"page only in the write buffer", 5 * kPage, kPage, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = f.cache->read_cached(c.offset, c.len);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->bytes()[0], *c.want);
      EXPECT_EQ(got->size(), c.len);
    }
    // A lent visit sees exactly what read_cached hands out, the very bytes
    // of the cached buffer, and nothing when that answers none.
    int visits = 0;
    bool lent = f.cache->visit_cached(c.offset, c.len, [&](Bytes bytes) {
      ++visits;
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(bytes.data(), got->bytes().data());
      EXPECT_EQ(bytes.size(), c.len);
    });
    EXPECT_EQ(lent, c.want.has_value());
    EXPECT_EQ(visits, lent ? 1 : 0);
    // The spans to prefetch are guesses only, whatever they name.
    using Span = std::pair<uint32_t, uint32_t>;
    for (LikelySpans likely : {LikelySpans{Span(0, 1u << 30), Span(UINT32_MAX, UINT32_MAX)},
                               LikelySpans{Span(1u << 20, 64), Span(0, 0)},
                               LikelySpans{Span(100, 300), Span(4000, 1u << 31)}}) {
      bool again = f.cache->visit_cached(
          c.offset, c.len, [&](Bytes bytes) { EXPECT_EQ(bytes.data(), got->bytes().data()); },
          likely);
      EXPECT_EQ(again, lent);
    }
  }
  EXPECT_EQ(f.counters->reads.load(), reads_before);
  f.cache->invalidate_cache(3 * kPage, kPage);
  EXPECT_FALSE(f.cache->read_cached(3 * kPage, kPage));
  EXPECT_FALSE(f.cache->visit_cached(3 * kPage, kPage, [](Bytes) { ADD_FAILURE(); }));
}

TEST(PagedCachedFile, AVisitedPageIsAccessedAndSurvivesOneEvictionPass) {
  // Two pages of one stripe in a budget of three pages (a read miss keeps
  // room for one more): a third read there evicts the one not visited
  // since it was cached.
  const uint64_t a = 0, b = PagedCachedFile::STRIPES * kPage, c = 2 * b;
  Fixture f(2 * PagedCachedFile::STRIPES + 1, 3 * kPage);
  ASSERT_TRUE(f.cache->read(a, kPage, true));
  ASSERT_TRUE(f.cache->read(b, kPage, true));
  ASSERT_TRUE(f.cache->visit_cached(a, kPage, [](Bytes) {}));
  ASSERT_TRUE(f.cache->read(c, kPage, true));
  EXPECT_TRUE(f.cache->read_cached(a, kPage)) << "the visited page was evicted";
  EXPECT_FALSE(f.cache->read_cached(b, kPage)) << "the page not visited stayed";
}

TEST(PagedCachedFile, AVisitAfterEvictionAndRewriteSeesTheNewBytes) {
  // The guess of where a page's bytes are goes stale when the page leaves
  // the cache and comes back in another buffer; visits must not care.
  Fixture f(8, 1 << 20);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(f.cache->read(2 * kPage, kPage, true));
    uint8_t want = round == 0 ? 2 : uint8_t(0x40 + round);
    ASSERT_TRUE(f.cache->visit_cached(
        2 * kPage, kPage,
        [&](Bytes bytes) {
          EXPECT_EQ(bytes[0], want);
          EXPECT_EQ(bytes[kPage - 1], want);
        },
        LikelySpans{{0, uint32_t(kPage)}, {uint32_t(kPage) - 100, 100}}));
    {
      // Rewritten and flushed: the read cache then holds the new bytes.
      auto page = f.cache->write(2 * kPage, kPage, false);
      ASSERT_TRUE(page);
      fill(*page, uint8_t(0x41 + round));
    }
    ASSERT_TRUE(f.cache->flush());
    f.cache->invalidate_cache(2 * kPage, kPage);
  }
}

// Threads read random pages of a file eight times the budget, so that every
// few reads evict; each read must answer the page's own bytes and the byte
// count must come back to nothing once the cache is emptied.
TEST(PagedCachedFile, ConcurrentReadsUnderConstantEvictionAnswerTheFileBytes) {
  const uint64_t seed = 0xe71c7;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  constexpr uint64_t kPages = 256;
  Fixture f(kPages, 32 * kPage);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(seed + t);
      for (int i = 0; i < 3000; ++i) {
        uint64_t p = rng() % kPages;
        if (rng() % 4 == 0) {
          auto peek = f.cache->read_cached(p * kPage, kPage);
          if (peek && peek->bytes()[kPage - 1] != uint8_t(p)) wrong.fetch_add(1);
          continue;
        }
        if (rng() % 3 == 0) {
          // A lent page must stay the page's bytes for the whole visit,
          // while other threads evict and refill buffers.
          f.cache->visit_cached(p * kPage, kPage, [&](Bytes bytes) {
            for (size_t at = 0; at < kPage; at += 509)
              if (bytes[at] != uint8_t(p)) wrong.fetch_add(1);
            if (bytes[kPage - 1] != uint8_t(p)) wrong.fetch_add(1);
          });
          continue;
        }
        auto got = f.cache->read(p * kPage, kPage, true);
        if (!got || got->bytes()[0] != uint8_t(p) || got->bytes()[kPage - 1] != uint8_t(p))
          wrong.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // Eviction on a read frees room in the page's own stripe only, so the
  // total may pass the budget by a page per stripe, never by more.
  EXPECT_LE(f.cache->read_cache_bytes(), 32 * kPage + PagedCachedFile::STRIPES * kPage);
  f.cache->invalidate_cache_all();
  EXPECT_EQ(f.cache->read_cache_bytes(), 0u);
}

// Reads that make room must never lose a page the transaction wrote: before
// a commit they evict only clean pages; after a commit that was not made
// durable they may write buffered pages out, but then the file has them.
TEST(PagedCachedFile, ReadsThatEvictNeverDropAWrittenPage) {
  for (bool committed : {false, true}) {
    SCOPED_TRACE(committed ? "after a non-durable commit" : "inside the transaction");
    constexpr uint64_t kPages = 200;
    Fixture f(kPages, 40 * kPage);
    // Clean pages first, so that the written ones below meet a full cache.
    for (uint64_t p = 20; p < kPages; ++p) ASSERT_TRUE(f.cache->read(p * kPage, kPage, true));
    for (uint64_t p = 0; p < 15; ++p) {
      auto page = f.cache->write(p * kPage, kPage, false);
      ASSERT_TRUE(page);
      std::fill(page->mem_mut().begin(), page->mem_mut().end(), uint8_t(0x80 + p));
    }
    if (committed) f.cache->write_barrier();
    for (int round = 0; round < 5; ++round) {
      for (uint64_t p = 20; p < kPages; ++p) {
        auto got = f.cache->read(p * kPage, kPage, true);
        ASSERT_TRUE(got);
        ASSERT_EQ(got->bytes()[0], uint8_t(p));
      }
    }
    if (committed) {
      EXPECT_GT(f.counters->writes.load(), 0u) << "the reads should have made room";
    }
    for (uint64_t p = 0; p < 15; ++p) {
      auto got = f.cache->read(p * kPage, kPage, false);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->bytes()[0], uint8_t(0x80 + p)) << "page " << p;
      EXPECT_EQ(got->bytes()[kPage - 1], uint8_t(0x80 + p)) << "page " << p;
    }
  }
}

// ---- the bulk paths: an eviction writes the pages after its victim in the
// same vectored write (keeping them all buffered when that write fails,
// never taking a page lent out); the commit's run read answers each page's
// current bytes from the write buffer, the read cache or the file; a scan's
// read-ahead never pushes cached pages out of a full cache.

// Buffers page p of `f` with every byte `value`.
void write_page(Fixture& f, uint64_t p, uint8_t value) {
  auto page = f.cache->write(p * kPage, kPage, /*overwrite=*/true);
  ASSERT_TRUE(page) << page.error().to_string();
  fill(*page, value);
}
// The first byte of page p in the file itself, past both caches.
uint8_t file_byte(Fixture& f, uint64_t p) {
  std::vector<uint8_t> out(1);
  EXPECT_TRUE(f.backend->read(p * kPage, out));
  return out[0];
}
// The first byte of page p as the write transaction sees it.
std::optional<uint8_t> current_byte(Fixture& f, uint64_t p) {
  auto bytes = f.cache->read(p * kPage, kPage, /*known_clean=*/false);
  if (!bytes) return std::nullopt;
  return bytes->bytes()[0];
}

uint8_t new_value(uint64_t p) { return uint8_t(200 + p % 50); }

TEST(PagedCachedFileEvictionRun, PagesAfterTheVictimGoOutInTheSameWrite) {
  // A budget of 16 pages: the write buffer may hold 8 before it evicts.
  constexpr uint64_t kPages = 96;
  Fixture f(kPages, 16 * kPage);
  for (uint64_t p = 0; p < kPages; ++p) write_page(f, p, new_value(p));
  auto calls = f.backend->take_vectored_writes();
  uint64_t evicted = 0, largest = 0;
  std::set<uint64_t> covered;
  for (const auto& call : calls) {
    EXPECT_EQ(call.offset % kPage, 0u);
    evicted += call.bytes / kPage;
    largest = std::max<uint64_t>(largest, call.bytes / kPage);
    for (uint64_t at = call.offset; at < call.offset + call.bytes; at += kPage) covered.insert(at);
  }
  // Everything but what the buffer may keep went out, in few calls.
  EXPECT_GE(evicted, kPages - 8);
  EXPECT_GT(largest, 1u);
  EXPECT_LE(largest, 16u);  // at most 16 pages in one call
  EXPECT_LT(calls.size(), evicted / 2) << calls.size() << " calls for " << evicted << " pages";
  EXPECT_EQ(covered.size(), evicted);             // no page written twice
  EXPECT_EQ(f.counters->writes.load(), evicted);  // and nothing else written

  // What went out is in the file; the rest follows with the flush, and every
  // page then reads its new bytes from the file.
  ASSERT_TRUE(f.cache->flush());
  for (uint64_t p = 0; p < kPages; ++p) {
    EXPECT_EQ(file_byte(f, p), new_value(p)) << p;
    EXPECT_EQ(current_byte(f, p), new_value(p)) << p;
  }
}

TEST(PagedCachedFileEvictionRun, AFailedEvictionWriteKeepsTheVictimAndItsFollowersBuffered) {
  constexpr uint64_t kPages = 64;
  Fixture f(kPages, 16 * kPage);
  // Up to the buffer's half nothing is written.
  for (uint64_t p = 0; p < 8; ++p) write_page(f, p, new_value(p));
  ASSERT_EQ(f.counters->writes.load(), 0u);
  f.backend->fail_nth(BackendOp::Write, 1);
  auto failed = f.cache->write(8 * kPage, kPage, /*overwrite=*/true);
  ASSERT_FALSE(failed);
  // Nothing reached the file and no page was lost: each still reads its new
  // bytes from the write buffer.
  for (uint64_t p = 0; p < 8; ++p) {
    EXPECT_EQ(file_byte(f, p), uint8_t(p)) << p;
    EXPECT_EQ(current_byte(f, p), new_value(p)) << p;
  }
  EXPECT_EQ(f.cache->write_buffer_bytes(), 8 * kPage);
}

TEST(PagedCachedFileEvictionRun, APageLentOutEndsTheRunAndStaysUnwritten) {
  constexpr uint64_t kPages = 64;
  Fixture f(kPages, 16 * kPage);
  for (uint64_t p = 0; p < 4; ++p) write_page(f, p, new_value(p));
  // Page 4 stays lent out while later writes evict.
  std::optional<WritablePage> lent;
  {
    auto page = f.cache->write(4 * kPage, kPage, /*overwrite=*/true);
    ASSERT_TRUE(page);
    lent.emplace(std::move(*page));
  }
  fill(*lent, 0x77);
  for (uint64_t p = 5; p < 40; ++p) write_page(f, p, new_value(p));
  for (const auto& call : f.backend->take_vectored_writes()) {
    const bool covers_lent = call.offset <= 4 * kPage && 4 * kPage < call.offset + call.bytes;
    EXPECT_FALSE(covers_lent) << call.offset << "+" << call.bytes;
  }
  EXPECT_EQ(file_byte(f, 4), 4);
  lent.reset();
  ASSERT_TRUE(f.cache->flush());
  EXPECT_EQ(file_byte(f, 4), 0x77);
  for (uint64_t p = 0; p < 40; ++p) {
    if (p != 4) EXPECT_EQ(file_byte(f, p), new_value(p)) << p;
  }
}

TEST(PagedCachedFileCurrentRun, EachPageComesFromWhereItsCurrentBytesAre) {
  constexpr uint64_t kPages = 32;
  Fixture f(kPages, 64 * kPage);
  // Pages 2 and 5 buffered with new bytes, page 3 cached clean, the others
  // only in the file.
  write_page(f, 2, 0xA2);
  write_page(f, 5, 0xA5);
  ASSERT_TRUE(f.cache->read(3 * kPage, kPage, /*known_clean=*/true));
  const uint64_t reads_before = f.counters->reads.load();
  auto pages = f.cache->read_run_current(0, kPage, 10);
  ASSERT_EQ(pages.size(), 10u);
  for (uint64_t p = 0; p < 10; ++p) {
    const uint8_t want = p == 2 ? 0xA2 : p == 5 ? 0xA5 : uint8_t(p);
    ASSERT_EQ(pages[p].size(), kPage);
    EXPECT_EQ(pages[p].bytes()[0], want) << p;
    EXPECT_EQ(pages[p].bytes()[kPage - 1], want) << p;
  }
  // Three stretches from the file: 0-1, 4 and 6-9.
  EXPECT_EQ(f.counters->reads.load() - reads_before, 3u);
  // Pages read from the file were not cached.
  EXPECT_FALSE(f.cache->read_cached(0, kPage));
  EXPECT_TRUE(f.cache->read_cached(3 * kPage, kPage));
}

TEST(PagedCachedFileCurrentRun, StopsBeforeALentOutPageAndAfterAFailedRead) {
  constexpr uint64_t kPages = 32;
  {
    Fixture f(kPages, 64 * kPage);
    auto lent = f.cache->write(3 * kPage, kPage, /*overwrite=*/true);
    ASSERT_TRUE(lent);
    auto pages = f.cache->read_run_current(0, kPage, 8);
    ASSERT_EQ(pages.size(), 3u);
    for (uint64_t p = 0; p < 3; ++p) EXPECT_EQ(pages[p].bytes()[0], uint8_t(p));
  }
  {
    Fixture f(kPages, 64 * kPage);
    write_page(f, 1, 0xB1);
    f.backend->fail_nth(BackendOp::Read, 2);
    // 0 read, 1 buffered, 2-3 fail: the run ends before the failed stretch.
    auto pages = f.cache->read_run_current(0, kPage, 4);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].bytes()[0], 0);
    EXPECT_EQ(pages[1].bytes()[0], 0xB1);
  }
}

TEST(PagedCachedFileScanRun, AFullCacheKeepsItsPagesWhileAScanReadsPastThem) {
  constexpr uint64_t kPages = 128;
  // Room for 16 pages: reading pages 0-15 fills it (the cache keeps what
  // fits and pushes out the least used pages to stay inside the budget).
  Fixture f(kPages, 16 * kPage);
  for (uint64_t p = 0; p < 16; ++p)
    ASSERT_TRUE(f.cache->read(p * kPage, kPage, /*known_clean=*/true));
  std::vector<uint64_t> kept;
  for (uint64_t p = 0; p < 16; ++p)
    if (f.cache->read_cached(p * kPage, kPage)) kept.push_back(p);
  const size_t full = f.cache->read_cache_bytes();
  ASSERT_EQ(full, kept.size() * kPage);
  ASSERT_GE(kept.size(), 8u);
  for (uint64_t at = 16; at < kPages; at += 16) {
    auto run = f.cache->read_run(at * kPage, kPage, 16);
    ASSERT_EQ(run.size(), 16u);
    for (uint64_t i = 0; i < 16; ++i) EXPECT_EQ(run[i].bytes()[0], uint8_t(at + i));
  }
  // The cached pages are all still there; the scan's pages took only the
  // room that was left.
  for (uint64_t p : kept) EXPECT_TRUE(f.cache->read_cached(p * kPage, kPage)) << p;
  size_t joined = 0;
  for (uint64_t p = 16; p < kPages; ++p) joined += f.cache->read_cached(p * kPage, kPage) ? 1 : 0;
  EXPECT_EQ(joined * kPage, 16 * kPage - full);
  EXPECT_EQ(f.cache->read_cache_bytes(), 16 * kPage);

  // With room to spare, a scan's pages are cached for the next pass.
  Fixture roomy(kPages, 256 * kPage);
  auto run = roomy.cache->read_run(0, kPage, 16);
  ASSERT_EQ(run.size(), 16u);
  for (uint64_t p = 0; p < 16; ++p) EXPECT_TRUE(roomy.cache->read_cached(p * kPage, kPage)) << p;
}

}  // namespace
}  // namespace velk
