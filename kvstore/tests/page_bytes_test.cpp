// Page buffers come from an arena of huge-page chunks for the sizes it
// serves and from the heap otherwise. Buffers in use never overlap, keep
// their bytes while others come and go on other threads, and are handed out
// again once given back; zeroed and copied buffers hold what they promise
// also when their memory held other bytes before.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tree_store/page_store/base.h"

namespace velk {
namespace {

// Arena sizes (4 KiB times a power of two) and heap sizes side by side.
constexpr size_t kSizes[] = {4096, 8192, 16384, 65536, 512, 4000, 12288, 4097};

uint8_t pattern(uint64_t id, size_t i) { return uint8_t(id * 131 + i * 7 + (i >> 8)); }

struct Held {
  PageBytes bytes;
  uint64_t id;
};

bool intact(const Held& h) {
  auto b = h.bytes.bytes();
  for (size_t i = 0; i < b.size(); ++i)
    if (b[i] != pattern(h.id, i)) return false;
  return true;
}

// Threads allocate, fill, check and give back buffers of mixed sizes: every
// buffer still held keeps its own bytes, and no two held buffers overlap.
TEST(PageBytes, BuffersInUseKeepTheirBytesAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kSteps = 3000;
  std::vector<std::vector<Held>> kept(kThreads);
  std::vector<int> broken(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &kept, &broken] {
      std::mt19937_64 rng(100 + t);
      std::vector<Held>& held = kept[t];
      for (int step = 0; step < kSteps; ++step) {
        if (!held.empty() && rng() % 3 == 0) {
          size_t victim = rng() % held.size();
          if (!intact(held[victim])) ++broken[t];
          held[victim] = std::move(held.back());
          held.pop_back();
          continue;
        }
        size_t size = kSizes[rng() % std::size(kSizes)];
        uint64_t id = uint64_t(t) << 32 | uint64_t(step);
        PageBytes b = PageBytes::uninitialized(size);
        auto bytes = b.mutable_bytes_unchecked();
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = pattern(id, i);
        held.push_back({std::move(b), id});
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(fmt::format("thread {} (seed {})", t, 100 + t));
    EXPECT_EQ(broken[t], 0) << "a buffer lost its bytes while held";
    for (const Held& h : kept[t]) {
      EXPECT_TRUE(intact(h));
      auto b = h.bytes.bytes();
      ranges.emplace_back(reinterpret_cast<uintptr_t>(b.data()),
                          reinterpret_cast<uintptr_t>(b.data()) + b.size());
    }
  }
  std::sort(ranges.begin(), ranges.end());
  for (size_t i = 1; i < ranges.size(); ++i)
    ASSERT_LE(ranges[i - 1].second, ranges[i].first) << "two buffers in use overlap";
}

// A buffer given back is handed out again, and what it held does not leak
// into a zeroed or copied buffer made from it.
TEST(PageBytes, ReusedMemoryIsZeroedOrCopiedAsAsked) {
  for (size_t size : kSizes) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> source(size);
    for (size_t i = 0; i < size; ++i) source[i] = uint8_t(i * 3 + 1);
    for (int round = 0; round < 3; ++round) {
      {
        PageBytes dirty = PageBytes::uninitialized(size);
        std::fill(dirty.mutable_bytes_unchecked().begin(), dirty.mutable_bytes_unchecked().end(),
                  0xFF);
      }
      PageBytes zero = PageBytes::zeroed(size);
      ASSERT_EQ(zero.size(), size);
      EXPECT_TRUE(
          std::all_of(zero.bytes().begin(), zero.bytes().end(), [](uint8_t b) { return b == 0; }));
      PageBytes copy = PageBytes::copy_of(source);
      EXPECT_TRUE(
          std::equal(source.begin(), source.end(), copy.bytes().begin(), copy.bytes().end()));
      PageBytes shared = copy;
      EXPECT_EQ(shared.use_count(), 2);
      EXPECT_EQ(shared.bytes().data(), copy.bytes().data());
    }
  }
  // Given back and asked for again at once: the same memory serves.
  const uint8_t* first = nullptr;
  { first = PageBytes::uninitialized(8192).bytes().data(); }
  EXPECT_EQ(PageBytes::uninitialized(8192).bytes().data(), first);
}

// A forked child allocates and gives back buffers like its parent.
TEST(PageBytes, AForkedChildAllocates) {
  PageBytes held = PageBytes::uninitialized(4096);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (int i = 0; i < 100; ++i) {
      PageBytes b = PageBytes::zeroed(4096 << (i % 3));
      if (b.bytes()[0] != 0) ::_exit(2);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Whether the mapping holding `address` may be given transparent huge
// pages (its "THPeligible" line in /proc/self/smaps), or -1 when not found.
int huge_page_eligible(const void* address) {
  std::FILE* smaps = std::fopen("/proc/self/smaps", "r");
  if (smaps == nullptr) return -1;
  const auto at = reinterpret_cast<uintptr_t>(address);
  bool inside = false;
  int eligible = -1;
  char line[512];
  while (std::fgets(line, sizeof line, smaps) != nullptr) {
    unsigned long long from = 0, to = 0;
    int flag = 0;
    if (std::sscanf(line, "%llx-%llx ", &from, &to) == 2) {
      inside = from <= at && at < to;
    } else if (inside && std::sscanf(line, "THPeligible: %d", &flag) == 1) {
      eligible = flag;
      break;
    }
  }
  std::fclose(smaps);
  return eligible;
}

// A size's first buffers are not in huge pages, which would make a store
// that keeps a few small pages hold 2 MiB for each size it uses; once the
// size has taken its first chunks, its later ones are.
TEST(PageBytes, OnlyASizesLaterChunksAskForHugePages) {
  std::ifstream mode("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string setting;
  std::getline(mode, setting);
  if (setting.find("[madvise]") == std::string::npos)
    GTEST_SKIP() << "huge pages are given without asking, or never: " << setting;
  std::vector<PageBytes> held;
  held.push_back(PageBytes::zeroed(4096));
  EXPECT_EQ(huge_page_eligible(held.front().bytes().data()), 0);
  // The first mapping holds 16 MiB: 4096 buffers of 4 KiB at most.
  for (int i = 0; i < 4096; ++i) held.push_back(PageBytes::uninitialized(4096));
  EXPECT_EQ(huge_page_eligible(held.back().bytes().data()), 1);
}

}  // namespace
}  // namespace velk
