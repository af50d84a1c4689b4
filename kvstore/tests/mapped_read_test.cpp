// Reads through the file's mapping: the page cache lends every page of a
// database as the copying read reads it, look-ups over the mapping answer
// what the model holds, committed pages still buffered are never lent from
// the stale file, and a file shortened underneath by another process gives
// an error on the next read instead of ending the process. A fault that is
// not in a mapping of ours still ends the process.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "messages.h"
#include "test_util.h"
#include "tree_store/page_store/cached_file.h"
#include "tree_store/page_store/file_backend.h"
#include "velk/database.h"

namespace velk {
namespace {

using testing::TempFile;
constexpr uint64_t kPage = 4096;

// Random keys with values from 0 bytes to several pages long, so that the
// file holds leaves and branches of several orders; the model of what it
// holds.
std::map<uint64_t, std::vector<uint8_t>> fill_random(const std::string& path, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::map<uint64_t, std::vector<uint8_t>> model;
  auto db = api::Database::open(path, api::OpenOptions{});
  EXPECT_TRUE(db) << db.error().to_string();
  if (!db) return model;
  // Three commits, the later ones overwriting and removing some rows, so
  // that freed pages are reused and old bytes linger beyond used ones.
  for (int commit = 0; commit < 3; ++commit) {
    auto txn = (*db)->begin_write();
    EXPECT_TRUE(txn);
    {
      auto table = (*txn)->open_table<uint64_t, Bytes>("rows");
      EXPECT_TRUE(table);
      for (int i = 0; i < 3000; ++i) {
        const uint64_t key = rng() % 20'000;
        if (commit > 0 && rng() % 4 == 0) {
          EXPECT_TRUE(table->remove(key));
          model.erase(key);
          continue;
        }
        const size_t len = rng() % 50 == 0 ? rng() % (3 * kPage * 4) : rng() % 300;
        std::vector<uint8_t> value(len);
        for (auto& b : value) b = static_cast<uint8_t>(rng());
        EXPECT_TRUE(table->insert(key, Bytes(value)));
        model[key] = std::move(value);
      }
    }
    EXPECT_TRUE((*txn)->commit());
  }
  return model;
}

// A page cache of `budget` bytes straight over the file at `path`.
std::unique_ptr<PagedCachedFile> cache_over(const std::string& path, size_t budget) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return std::make_unique<PagedCachedFile>(FileBackend::from_file(fd), kPage, budget);
}

// Writes `pages` pages of `byte` over the start of `file`.
void fill_pages(const TempFile& file, uint64_t pages, uint8_t byte) {
  const int fd = file.open();
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> bytes(pages * kPage, byte);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
  ::close(fd);
}

TEST(MappedRead, LendsEveryPageAsTheCopyingReadReadsIt) {
  for (const uint64_t seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    TempFile file;
    fill_random(file.path(), seed);
    // No budget: nothing stays cached, so every lend comes from the mapping.
    auto cache = cache_over(file.path(), 0);
    auto length = cache->raw_file_len();
    ASSERT_TRUE(length);
    ASSERT_GT(*length, 64 * kPage);
    size_t lent = 0;
    // Every extent a page of some order can occupy: each aligned offset,
    // each order up to 8 pages that fits before the end.
    for (uint64_t len = kPage; len <= 8 * kPage; len *= 2) {
      for (uint64_t offset = 0; offset + len <= *length; offset += len) {
        auto copied = cache->read_direct(offset, len);
        ASSERT_TRUE(copied);
        std::vector<uint8_t> seen;
        auto visited = cache->visit_clean(offset, len, [&](std::span<const uint8_t> bytes) {
          seen.assign(bytes.begin(), bytes.end());
        });
        ASSERT_TRUE(visited);
        ASSERT_TRUE(*visited) << offset;
        ASSERT_EQ(seen, *copied) << "offset " << offset << ", " << len << " bytes";
        // Lent to keep (a scan's leaf): the same bytes, in place.
        std::span<const uint8_t> kept = cache->lend_mapped(offset, len);
        ASSERT_EQ(kept.size(), len) << offset;
        ASSERT_TRUE(std::equal(kept.begin(), kept.end(), copied->begin()))
            << "offset " << offset << ", " << len << " bytes";
        ++lent;
      }
    }
    EXPECT_GT(lent, 100u);
    // Beyond the end of what is mapped nothing is lent; the copying read
    // answers there.
    auto beyond = cache->visit_clean(uint64_t(1) << 40, kPage, [](std::span<const uint8_t>) {
      ADD_FAILURE() << "lent a page beyond the mapping";
    });
    ASSERT_TRUE(beyond);
    EXPECT_FALSE(*beyond);
    EXPECT_TRUE(cache->lend_mapped(uint64_t(1) << 40, kPage).empty());
    EXPECT_TRUE(cache->check_mapped_reads());
  }
}

// A page lent from the mapping joins the read cache only while both caches
// together stay within their one budget: the look-up checks before it
// copies the page, and the copy checks again when it takes its room (a
// writer of another thread may have filled the write buffer in between,
// which the copy here meets).
TEST(MappedRead, PagesLentFromTheMappingJoinTheCacheOnlyWithinTheBudget) {
  TempFile file;
  fill_pages(file, 32, 0x33);
  constexpr size_t kBudget = 8 * kPage;
  auto cache = cache_over(file.path(), kBudget);
  // Half the budget in clean pages read from the file, the other half in
  // pages written since.
  for (uint64_t p = 0; p < 4; ++p) ASSERT_TRUE(cache->read(p * kPage, kPage, true));
  for (uint64_t p = 10; p < 14; ++p) {
    auto page = cache->write(p * kPage, kPage, true);
    ASSERT_TRUE(page);
    std::fill(page->mem_mut().begin(), page->mem_mut().end(), 0x44);
  }
  ASSERT_EQ(cache->read_cache_bytes(), 4 * kPage);
  ASSERT_EQ(cache->write_buffer_bytes(), 4 * kPage);
  // Through a look-up and through the copy itself: nothing joins.
  for (uint64_t p = 20; p < 24; ++p) {
    auto lent = cache->visit_clean(
        p * kPage, kPage, [](std::span<const uint8_t> bytes) { EXPECT_EQ(bytes[0], 0x33); });
    ASSERT_TRUE(lent);
    EXPECT_TRUE(*lent);
    std::span<const uint8_t> mapped = cache->lend_mapped(p * kPage, kPage);
    ASSERT_EQ(mapped.size(), kPage);
    cache->cache_mapped_page(p * kPage, mapped);
    EXPECT_EQ(cache->read_cache_bytes(), 4 * kPage) << p;
    EXPECT_FALSE(cache->read_cached(p * kPage, kPage)) << p;
  }
  // With room again (the written pages gone to the file), a lent page joins.
  ASSERT_TRUE(cache->flush());
  cache->invalidate_cache_all();
  ASSERT_EQ(cache->read_cache_bytes() + cache->write_buffer_bytes(), 0u);
  cache->cache_mapped_page(20 * kPage, cache->lend_mapped(20 * kPage, kPage));
  EXPECT_EQ(cache->read_cache_bytes(), kPage);
  auto joined = cache->read_cached(20 * kPage, kPage);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->bytes()[0], 0x33);
}

// Look-ups that copy the value out read leaves through the mapping; they
// answer what the model holds, as the range does, whose cursors read the
// leaves in place there too (the first of each cursor through the page
// cache's copying path).
TEST(MappedRead, LookUpsOverTheMappingAnswerTheModel) {
  TempFile file;
  const auto model = fill_random(file.path(), 3);
  for (const size_t cache : {size_t(0), size_t(64) << 10, size_t(8) << 20}) {
    SCOPED_TRACE(cache);
    api::OpenOptions options;
    options.cache_size = cache;
    auto db = api::Database::open(file.path(), options);
    ASSERT_TRUE(db) << db.error().to_string();
    auto read = (*db)->begin_read();
    ASSERT_TRUE(read);
    auto table = (*read)->open_table<uint64_t, Bytes>("rows");
    ASSERT_TRUE(table);
    std::vector<uint8_t> key, value;
    std::map<uint64_t, std::vector<uint8_t>> ranged;
    auto range = table->raw().range();
    for (;;) {
      auto step = range.next(key, value);
      ASSERT_TRUE(step) << step.error().to_string();
      if (!*step) break;
      ranged[*Codec<uint64_t>::from_bytes(key)] = value;
    }
    ASSERT_EQ(ranged, model);
    // Twice: the second pass meets pages the first one left cached.
    for (int pass = 0; pass < 2; ++pass) {
      for (uint64_t k = 0; k < 20'000; ++k) {
        key.clear();
        Codec<uint64_t>::encode(k, key);
        auto found = table->raw().get(Bytes(key), value);
        ASSERT_TRUE(found) << found.error().to_string();
        auto it = model.find(k);
        ASSERT_EQ(*found, it != model.end()) << k;
        if (*found) {
          ASSERT_EQ(value, it->second) << k;
        }
      }
    }
  }
}

// Pages of a commit not yet made durable may still be buffered, and the
// file then holds older bytes at their place: those are never lent. Once
// flushed, the new bytes are.
TEST(MappedRead, CommittedPagesStillBufferedAreNotLentFromTheFile) {
  TempFile file;
  fill_pages(file, 32, 0x11);
  auto cache = cache_over(file.path(), 0);
  const uint64_t at = 5 * kPage;
  {
    auto page = cache->write(at, kPage, true);
    ASSERT_TRUE(page);
    auto bytes = page->mem_mut();
    std::fill(bytes.begin(), bytes.end(), 0x22);
  }
  cache->write_barrier();
  ASSERT_TRUE(cache->has_committed_pages_buffered());
  auto lent = cache->visit_clean(at, kPage, [](std::span<const uint8_t> bytes) {
    EXPECT_EQ(bytes[0], 0x22) << "the file's stale bytes were lent";
  });
  ASSERT_TRUE(lent);
  // Not lent at all: the caller then reads through the cache.
  EXPECT_FALSE(*lent);
  auto read = cache->read(at, kPage, true);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->bytes()[0], 0x22);
  ASSERT_TRUE(cache->flush());
  std::optional<uint8_t> first;
  lent = cache->visit_clean(at, kPage, [&](std::span<const uint8_t> bytes) { first = bytes[0]; });
  ASSERT_TRUE(lent);
  EXPECT_TRUE(*lent);
  EXPECT_EQ(first, 0x22);
}

// Shortens the file at `path` to `len` bytes from another process.
void shorten_from_another_process(const std::string& path, off_t len) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    _exit(fd >= 0 && ::ftruncate(fd, len) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Rows 0 .. kKeys - 1 of 100 bytes each, byte k % 256 repeated, in a new
// database at `path`, opened again with a cache of a few pages, so that
// leaves come from the mapping.
constexpr uint64_t kKeys = 20'000;
std::unique_ptr<api::Database> open_rows(const std::string& path) {
  {
    auto db = api::Database::open(path, api::OpenOptions{});
    EXPECT_TRUE(db);
    if (!db) return nullptr;
    auto txn = (*db)->begin_write();
    EXPECT_TRUE(txn);
    {
      auto table = (*txn)->open_table<uint64_t, Bytes>("rows");
      EXPECT_TRUE(table);
      std::vector<uint8_t> value(100);
      for (uint64_t k = 0; k < kKeys; ++k) {
        std::fill(value.begin(), value.end(), static_cast<uint8_t>(k));
        EXPECT_TRUE(table->insert(k, Bytes(value)));
      }
    }
    EXPECT_TRUE((*txn)->commit());
  }
  api::OpenOptions options;
  options.cache_size = 64 << 10;
  auto db = api::Database::open(path, options);
  EXPECT_TRUE(db);
  return db ? std::move(*db) : nullptr;
}

// The rows of open_rows, opened for reading.
class MappedRows : public ::testing::Test {
 protected:
  void SetUp() override {
    db = open_rows(file.path());
    ASSERT_TRUE(db);
    auto began = db->begin_read();
    ASSERT_TRUE(began);
    read = std::move(*began);
    auto rows = read->open_table<uint64_t, Bytes>("rows");
    ASSERT_TRUE(rows);
    table.emplace(std::move(*rows));
  }

  TempFile file;
  std::unique_ptr<api::Database> db;
  std::unique_ptr<api::ReadTransaction> read;
  std::optional<api::ReadOnlyTable<uint64_t, Bytes>> table;
};

TEST_F(MappedRows, FileShortenedByAnotherProcessGivesAnErrorOnTheNextRead) {
  std::vector<uint8_t> key, value;
  auto get = [&](uint64_t k) {
    key.clear();
    Codec<uint64_t>::encode(k, key);
    return table->raw().get(Bytes(key), value);
  };
  // Keys all over the tree read well, and leave the branch pages at hand.
  for (uint64_t k = 0; k < kKeys; k += 97) {
    auto found = get(k);
    ASSERT_TRUE(found && *found) << k;
    ASSERT_EQ(value[0], static_cast<uint8_t>(k));
  }
  shorten_from_another_process(file.path(), 2 * kPage);
  // The next read of a leaf past the new end fails; the process lives on.
  auto failed = get(kKeys - 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), StorageError::Kind::Io) << failed.error().to_string();
  EXPECT_NE(failed.error().to_string().find(msg::kMappedReadFailed), std::string::npos)
      << failed.error().to_string();
  // Later reads that reach the file are refused; a leaf the read cache took
  // in before the failure is still served from memory, as after a failed
  // read through the file, and holds the row's bytes.
  auto again = get(kKeys - 1);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), StorageError::Kind::PreviousIo) << again.error().to_string();
  size_t refused = 0;
  for (uint64_t k = 0; k < kKeys; k += 1013) {
    auto later = get(k);
    if (later) {
      ASSERT_TRUE(*later) << k;
      EXPECT_EQ(value[0], static_cast<uint8_t>(k)) << k;
      continue;
    }
    EXPECT_EQ(later.error().kind(), StorageError::Kind::PreviousIo) << later.error().to_string();
    ++refused;
  }
  EXPECT_GT(refused, 0u);
  // Reads of other threads too: refused when they begin, or when they read.
  std::thread([&] {
    auto other = db->begin_read();
    if (!other) return;
    auto rows = (*other)->open_table<uint64_t, Bytes>("rows");
    if (!rows) return;
    EXPECT_FALSE(rows->get(kKeys / 2).has_value());
  }).join();
}

// Whether `p` lies inside a mapping of the file at `path`, as the system
// lists this process's mappings.
bool in_mapping_of(const void* p, const std::string& path) {
  FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) return false;
  const auto at = reinterpret_cast<uintptr_t>(p);
  bool inside = false;
  char line[4096];
  while (!inside && std::fgets(line, sizeof line, maps) != nullptr) {
    uintptr_t start = 0, end = 0;
    if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR, &start, &end) != 2) continue;
    inside = at >= start && at < end && std::strstr(line, path.c_str()) != nullptr;
  }
  std::fclose(maps);
  return inside;
}

// A scan reads its leaves in place where the file is mapped (no copy per
// leaf): its rows lie in the file's mapping, and they are the model's.
TEST_F(MappedRows, ScanRowsAreReadInPlaceFromTheMapping) {
  auto range = table->raw().range();
  uint64_t rows = 0, in_place = 0;
  for (;;) {
    auto row = range.next_view();
    ASSERT_TRUE(row) << row.error().to_string();
    if (!*row) break;
    ASSERT_EQ(*Codec<uint64_t>::from_bytes((*row)->key), rows);
    ASSERT_EQ((*row)->value.size(), 100u);
    ASSERT_TRUE(std::all_of((*row)->value.begin(), (*row)->value.end(), [&](uint8_t b) {
      return b == static_cast<uint8_t>(rows);
    })) << rows;
    // Sampled: reading the system's list for every row would be slow.
    if (rows % 97 == 0 && in_mapping_of((*row)->value.data(), file.path())) ++in_place;
    ++rows;
  }
  EXPECT_EQ(rows, kKeys);
  // All but the leaves the scan started on, which it reads through the cache.
  EXPECT_GT(in_place, kKeys / 97 - 3) << "of " << kKeys / 97 + 1 << " rows sampled";
}

// A leaf lent in place stays its snapshot's while write transactions
// overwrite every row, free its page and fill the file with new pages: the
// row the scan holds and every row after it are the snapshot's, and an
// entry handed on (which outlives the range) holds its own copy.
TEST_F(MappedRows, LentLeavesKeepTheirSnapshotWhileWritersFreeAndRewriteTheirPages) {
  auto range = table->raw().range();
  std::optional<api::RawRange::RowView> held;
  uint64_t rows = 0;
  for (; rows < 300; ++rows) {
    auto row = range.next_view();
    ASSERT_TRUE(row && *row);
    held = **row;
  }
  ASSERT_TRUE(in_mapping_of(held->value.data(), file.path()));
  // Row 299 handed on from another range, which read its leaf lent too.
  std::optional<api::RawRange::HeldRow> handed_on;
  {
    auto other = table->raw().range();
    for (int i = 0; i < 300; ++i) {
      auto row = other.next_held();
      ASSERT_TRUE(row && *row);
      handed_on = **row;
    }
  }
  EXPECT_FALSE(in_mapping_of(handed_on->value.data(), file.path()));
  for (uint8_t generation : {0xE1, 0xE2}) {
    auto txn = db->begin_write();
    ASSERT_TRUE(txn);
    {
      auto rows_table = (*txn)->open_table<uint64_t, Bytes>("rows");
      ASSERT_TRUE(rows_table);
      std::vector<uint8_t> value(100, generation);
      // Every row rewritten, and as many new ones: the old leaves are freed
      // (once no reader sees them) and the file grows.
      for (uint64_t k = 0; k < 2 * kKeys; ++k) ASSERT_TRUE(rows_table->insert(k, Bytes(value)));
    }
    ASSERT_TRUE((*txn)->commit());
  }
  const auto old_byte = [](uint64_t k) { return static_cast<uint8_t>(k); };
  EXPECT_TRUE(std::all_of(held->value.begin(), held->value.end(),
                          [&](uint8_t b) { return b == old_byte(rows - 1); }));
  EXPECT_TRUE(std::all_of(handed_on->value.begin(), handed_on->value.end(),
                          [&](uint8_t b) { return b == old_byte(299); }));
  for (;; ++rows) {
    auto row = range.next_view();
    ASSERT_TRUE(row) << row.error().to_string();
    if (!*row) break;
    ASSERT_EQ(*Codec<uint64_t>::from_bytes((*row)->key), rows);
    ASSERT_TRUE(std::all_of((*row)->value.begin(), (*row)->value.end(), [&](uint8_t b) {
      return b == old_byte(rows);
    })) << rows;
  }
  EXPECT_EQ(rows, kKeys);
  // A new snapshot sees the writers' rows.
  auto fresh = db->begin_read();
  ASSERT_TRUE(fresh);
  auto now = (*fresh)->open_table<uint64_t, Bytes>("rows");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->len(), 2 * kKeys);
}

// A scan reads its leaves in place from the mapping; shortened underneath
// while the scan holds a row of a lent leaf, the file makes the scan fail,
// neither stop short as if the rows ended there nor end the process, also
// when the held row is read after the file was cut short.
TEST_F(MappedRows, ScanOfAFileShortenedUnderneathFails) {
  auto range = table->raw().range();
  uint64_t rows = 0;
  std::optional<StorageError> failure;
  uint64_t sum = 0;
  for (;;) {
    auto row = range.next_view();
    if (!row) {
      failure = row.error();
      break;
    }
    if (!*row) break;
    if (++rows == 100) {
      ASSERT_TRUE(in_mapping_of((*row)->value.data(), file.path()));
      shorten_from_another_process(file.path(), 2 * kPage);
      // Its bytes are gone from the file: read as zeros, and the next step
      // says so.
      for (uint8_t b : (*row)->value) sum += b;
    }
  }
  EXPECT_EQ(sum, 0u);
  ASSERT_TRUE(failure.has_value()) << "the scan ended after " << rows << " rows";
  EXPECT_LT(rows, kKeys);
  EXPECT_EQ(failure->kind(), StorageError::Kind::Io) << failure->to_string();
  EXPECT_NE(failure->to_string().find(msg::kMappedReadFailed), std::string::npos)
      << failure->to_string();
}

// A row a range handed out, as its key and a copy of its value.
template <typename Row>
std::expected<std::optional<std::pair<uint64_t, std::vector<uint8_t>>>, StorageError> row_of(
    std::expected<std::optional<Row>, StorageError> step) {
  if (!step) return std::unexpected(step.error());
  if (!*step) return std::nullopt;
  auto key = Codec<uint64_t>::from_bytes((*step)->key);
  EXPECT_TRUE(key);
  return std::pair(key.value_or(~uint64_t{0}),
                   std::vector<uint8_t>((*step)->value.begin(), (*step)->value.end()));
}

// Cut short between two rows of a scan that reads its leaves in place, the
// file gives no row of zeros: every row handed out after the cut, by each
// way of reading a range, is a real row, and the first step that meets a
// page the file lost answers the mapped read's error. Cuts at several
// rows, inside a leaf and at its first row, to the start of the file and
// to just past the first leaves.
TEST(MappedReadScan, RowsAfterACutAreRealRowsUntilTheError) {
  struct Case {
    uint64_t cut_after;  // rows read before the file is cut short
    off_t length;        // what is left of the file
  };
  const Case cases[] = {
      {1, 2 * kPage}, {57, 2 * kPage}, {100, 0}, {2000, 8 * kPage}, {5001, 2 * kPage}};
  // Views into the leaves, and rows that hold their own copy of the leaf.
  enum class Way { Views, Held };
  // Cuts whose error came from a row of a leaf lent in place.
  size_t mapped_errors = 0;
  for (const Way way : {Way::Views, Way::Held}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "way " << int(way) << ", cut after " << c.cut_after
                                        << " rows to " << c.length << " bytes");
      TempFile file;
      auto db = open_rows(file.path());
      ASSERT_TRUE(db);
      auto read = db->begin_read();
      ASSERT_TRUE(read);
      auto rows = (*read)->open_table<uint64_t, Bytes>("rows");
      ASSERT_TRUE(rows);
      auto range = rows->raw().range();
      std::optional<StorageError> failure;
      uint64_t seen = 0, after_cut = 0;
      for (;;) {
        auto step = way == Way::Views ? row_of(range.next_view()) : row_of(range.next_held());
        if (!step) {
          failure = step.error();
          break;
        }
        if (!*step) break;
        const auto& row = *step;
        // Each row the scan hands out is the row it stands for.
        ASSERT_EQ(row->first, seen) << "a row out of order, after " << after_cut << " past the cut";
        ASSERT_EQ(row->second, std::vector<uint8_t>(100, static_cast<uint8_t>(seen)))
            << "row " << seen << ", " << after_cut << " past the cut";
        if (seen >= c.cut_after) ++after_cut;
        if (++seen == c.cut_after) shorten_from_another_process(file.path(), c.length);
      }
      ASSERT_TRUE(failure.has_value()) << "the scan ended after " << seen << " rows";
      EXPECT_LT(seen, kKeys);
      // The error of the mapping, or of the read through the file where the
      // next leaf came from there (the first leaves of a scan do).
      EXPECT_EQ(failure->kind(), StorageError::Kind::Io) << failure->to_string();
      if (way == Way::Views &&
          failure->to_string().find(msg::kMappedReadFailed) != std::string::npos)
        ++mapped_errors;
      // Then the range stays failed.
      auto again = range.next_held();
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().kind(), StorageError::Kind::PreviousIo) << again.error().to_string();
    }
  }
  // Past the scan's first leaves the rows were lent in place.
  EXPECT_GE(mapped_errors, 3u);
}

// The handler passes on faults that are not in a mapping of the store: a
// read of another mapping past the end of its file still ends the process.
TEST(MappedReadDeathTest, FaultOutsideTheStoreStillEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempFile db_file;
  TempFile other;
  EXPECT_DEATH(
      {
        // A database mapped first, so that the handler is installed.
        auto db = api::Database::open(db_file.path(), api::OpenOptions{});
        if (!db) _exit(0);
        const int fd = other.open();
        if (fd < 0 || ::ftruncate(fd, 4 * kPage) != 0) _exit(0);
        void* at = ::mmap(nullptr, 4 * kPage, PROT_READ, MAP_SHARED, fd, 0);
        if (at == MAP_FAILED || ::ftruncate(fd, 0) != 0) _exit(0);
        volatile const uint8_t* bytes = static_cast<const uint8_t*>(at);
        if (bytes[kPage] == 42) _exit(0);
        _exit(0);
      },
      "");
}

}  // namespace
}  // namespace velk
