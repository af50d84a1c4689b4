// The write buffer goes to the file in file order, each run of adjacent pages
// in one vectored write: the file must end up holding exactly what writing
// the pages one by one would leave, every call must cover one whole run, and
// a failing write must latch the backend and keep every page buffered. Also
// the vectored write of each backend on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "support/test_backends.h"
#include "test_util.h"
#include "tree_store/page_store/cached_file.h"
#include "tree_store/page_store/checked_backend.h"
#include "tree_store/page_store/file_backend.h"

namespace velk {
namespace {

using testing::BackendOp;
using testing::FaultInjectingBackend;

std::vector<uint8_t> file_bytes(StorageBackend& b) {
  std::vector<uint8_t> out(*b.len());
  EXPECT_TRUE(b.read(0, out));
  return out;
}

// Random dirty sets over a file of base pages and double pages (a double
// page starts at an even page and never overlaps another page), flushed
// round after round: the file equals the model of page-by-page writes, the
// vectored calls go up the file one maximal run each (the test backend then
// writes their parts one by one), the flushed pages are then served from
// the read cache, and the emptied write buffer keeps no table or queue.
TEST(CoalescedFlush, RandomDirtySetsLeaveThePageByPageFileBytes) {
  constexpr uint64_t kPage = 512;
  constexpr uint64_t kPages = 96;
  for (uint64_t seed : {11u, 12u, 13u, 14u}) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937_64 rng(seed);
    auto counters = std::make_shared<FaultInjectingBackend::Counters>();
    auto owned =
        std::make_unique<FaultInjectingBackend>(std::make_unique<InMemoryBackend>(), counters);
    FaultInjectingBackend* backend = owned.get();
    ASSERT_TRUE(backend->set_len(kPages * kPage));
    std::vector<uint8_t> model(kPages * kPage, 0);
    PagedCachedFile cache(std::move(owned), kPage, size_t(1) << 20);
    // Which pages are double: fixed for the whole run, as a page's order is.
    std::vector<bool> doubled(kPages, false);
    for (uint64_t p = 0; p + 1 < kPages; p += 2) doubled[p] = rng() % 4 == 0;

    for (int round = 0; round < 6; ++round) {
      counters->writes = 0;
      std::map<uint64_t, uint64_t> dirty;  // offset -> length
      size_t wanted = 1 + rng() % 40;
      for (size_t i = 0; i < wanted; ++i) {
        uint64_t p = rng() % kPages;
        if (p % 2 == 1 && doubled[p - 1]) --p;
        dirty[p * kPage] = doubled[p] ? 2 * kPage : kPage;
      }
      for (const auto& [offset, len] : dirty) {
        auto page = cache.write(offset, len, /*overwrite=*/rng() % 2 == 0);
        ASSERT_TRUE(page.has_value());
        auto bytes = page->mem_mut();
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(rng());
        std::copy(bytes.begin(), bytes.end(), model.begin() + long(offset));
      }
      ASSERT_TRUE(cache.flush());
      EXPECT_EQ(cache.write_buffer_bytes(), 0u);
      // Nothing left for the next flush to walk, however many pages this
      // round buffered.
      EXPECT_EQ(cache.write_buffer_slots(), 0u);
      ASSERT_TRUE(file_bytes(*backend) == model) << "round " << round;

      // The maximal runs of the dirty set, in file order.
      std::vector<std::pair<uint64_t, uint64_t>> runs;
      for (const auto& [offset, len] : dirty) {
        if (!runs.empty() && runs.back().first + runs.back().second == offset)
          runs.back().second += len;
        else
          runs.emplace_back(offset, len);
      }
      auto calls = backend->take_vectored_writes();
      ASSERT_EQ(calls.size(), runs.size()) << "round " << round;
      for (size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(calls[i].offset, runs[i].first);
        EXPECT_EQ(calls[i].bytes, runs[i].second);
      }
      EXPECT_EQ(counters->writes.load(), dirty.size()) << "no write beside the vectored ones";
      for (const auto& [offset, len] : dirty) {
        auto cached = cache.read_cached(offset, len);
        ASSERT_TRUE(cached.has_value()) << "a flushed page moves into the read cache";
        EXPECT_TRUE(std::equal(cached->bytes().begin(), cached->bytes().end(),
                               model.begin() + long(offset)));
      }
    }
  }
}

// Adjacent pages through a backend that writes the parts one by one: a
// failure at any of them answers Io, latches the backend, stops the flush at
// that write and keeps every page buffered and readable.
TEST(CoalescedFlush, AFailedWriteInTheMiddleLatchesAndKeepsEveryPage) {
  constexpr uint64_t kPage = 4096;
  constexpr uint64_t kDirty = 12;
  for (uint64_t failing : {1u, 5u, 12u}) {
    SCOPED_TRACE(fmt::format("write {} fails", failing));
    auto counters = std::make_shared<FaultInjectingBackend::Counters>();
    auto owned =
        std::make_unique<FaultInjectingBackend>(std::make_unique<InMemoryBackend>(), counters);
    FaultInjectingBackend* backend = owned.get();
    ASSERT_TRUE(backend->set_len(32 * kPage));
    PagedCachedFile cache(std::move(owned), kPage, size_t(1) << 20);
    for (uint64_t p = 4; p < 4 + kDirty; ++p) {
      auto page = cache.write(p * kPage, kPage, true);
      ASSERT_TRUE(page.has_value());
      std::fill(page->mem_mut().begin(), page->mem_mut().end(), uint8_t(p));
    }
    counters->writes = 0;
    backend->fail_nth(BackendOp::Write, failing);
    auto flushed = cache.flush();
    ASSERT_FALSE(flushed.has_value());
    EXPECT_EQ(flushed.error().kind(), StorageError::Kind::Io);
    EXPECT_EQ(counters->writes.load(), failing) << "nothing is written after the failure";
    EXPECT_EQ(cache.write_buffer_bytes(), kDirty * kPage);
    EXPECT_EQ(cache.check_io_errors().error().kind(), StorageError::Kind::PreviousIo);
    EXPECT_EQ(cache.flush().error().kind(), StorageError::Kind::PreviousIo);
    EXPECT_EQ(counters->writes.load(), failing);
    for (uint64_t p = 4; p < 4 + kDirty; ++p) {
      auto back = cache.read(p * kPage, kPage, false);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(back->bytes()[0], uint8_t(p));
    }
  }
}

// ---- the vectored write of each backend

struct VectoredCase {
  const char* name;
  uint64_t offset;
  std::vector<size_t> parts;
  bool fits;
};

const std::vector<VectoredCase>& vectored_cases() {
  static const std::vector<VectoredCase> cases = {
      {"one part", 10, {100}, true},
      {"several parts", 0, {7, 1, 300, 64}, true},
      {"empty parts among them", 33, {0, 5, 0, 0, 9, 0}, true},
      {"no parts", 200, {}, true},
      {"up to the end", 900, {50, 74}, true},
      {"one byte past the end", 900, {50, 75}, false},
      {"starting past the end", 1025, {1}, false},
  };
  return cases;
}

// Distinct bytes for part `i`.
std::vector<std::vector<uint8_t>> parts_of(const std::vector<size_t>& sizes) {
  std::vector<std::vector<uint8_t>> parts;
  for (size_t i = 0; i < sizes.size(); ++i) {
    parts.emplace_back(sizes[i]);
    for (size_t j = 0; j < sizes[i]; ++j) parts[i][j] = uint8_t(i * 40 + j + 1);
  }
  return parts;
}

std::vector<std::span<const uint8_t>> spans_of(const std::vector<std::vector<uint8_t>>& parts) {
  return {parts.begin(), parts.end()};
}

// The memory backend writes the concatenation, or nothing with "Index
// out-of-range." when any byte would land past the length.
TEST(VectoredWrite, InMemoryBackendWritesTheConcatenationOrNothing) {
  for (const VectoredCase& c : vectored_cases()) {
    SCOPED_TRACE(c.name);
    InMemoryBackend b;
    ASSERT_TRUE(b.set_len(1024));
    auto parts = parts_of(c.parts);
    auto written = b.write_vectored(c.offset, spans_of(parts));
    std::vector<uint8_t> want(1024, 0);
    if (c.fits) {
      ASSERT_TRUE(written.has_value());
      uint64_t at = c.offset;
      for (const auto& p : parts) {
        std::copy(p.begin(), p.end(), want.begin() + long(at));
        at += p.size();
      }
    } else {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().to_string(), "Index out-of-range.");
    }
    EXPECT_TRUE(file_bytes(b) == want);
  }
}

// The file backend gathers more parts than one call takes (IOV_MAX), with
// empty parts among them, into the same bytes as one plain write.
TEST(VectoredWrite, FileBackendWritesManyPartsInOrder) {
  testing::TempFile file;
  auto b = FileBackend::from_file(file.open());
  std::mt19937_64 rng(21);
  std::vector<size_t> sizes(2600);
  for (size_t& s : sizes) s = rng() % 5 == 0 ? 0 : rng() % 300;
  auto parts = parts_of(sizes);
  ASSERT_TRUE(b->write_vectored(123, spans_of(parts)));
  std::vector<uint8_t> want(123, 0);
  for (const auto& p : parts) want.insert(want.end(), p.begin(), p.end());
  ASSERT_EQ(*b->len(), want.size());
  EXPECT_TRUE(file_bytes(*b) == want);

  auto closed = FileBackend::from_file(-1);
  auto failed = closed->write_vectored(0, spans_of(parts));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().os_code(), EBADF);
}

// Through the guard: a failed vectored write latches like a failed write, and
// a backend without a vectored write of its own writes the parts in turn.
TEST(VectoredWrite, CheckedBackendLatchesAFailure) {
  auto counters = std::make_shared<FaultInjectingBackend::Counters>();
  auto owned =
      std::make_unique<FaultInjectingBackend>(std::make_unique<InMemoryBackend>(), counters);
  FaultInjectingBackend* backend = owned.get();
  ASSERT_TRUE(backend->set_len(1024));
  CheckedBackend checked(std::move(owned));
  auto parts = parts_of({10, 20, 30});
  ASSERT_TRUE(checked.write_vectored(100, spans_of(parts)));
  EXPECT_EQ(counters->writes.load(), 3u);
  backend->fail_nth(BackendOp::Write, 2);
  auto failed = checked.write_vectored(0, spans_of(parts));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), StorageError::Kind::Io);
  EXPECT_EQ(counters->writes.load(), 5u) << "the third part is not written";
  EXPECT_EQ(checked.write_vectored(0, spans_of(parts)).error().kind(),
            StorageError::Kind::PreviousIo);
  EXPECT_EQ(counters->writes.load(), 5u);
}

}  // namespace
}  // namespace velk
