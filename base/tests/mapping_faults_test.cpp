// The one SIGBUS handling of the process's file mappings: a read of a
// watched mapping past the end of its file marks it and reads zeros, the
// process lives on; a fault outside every watched mapping still ends the
// process; watching and unwatching from other threads while faults are
// handled never mixes up two mappings.
#include "base/mapping_faults.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pw {
namespace {

const size_t kPage = static_cast<size_t>(::sysconf(_SC_PAGESIZE));

// A file of `pages` pages of `byte`, removed at the end, and a read-only
// shared mapping of it.
class MappedFile {
 public:
  MappedFile(size_t pages, uint8_t byte) : len_(pages * kPage) {
    char name[] = "/tmp/pw-mapping-faults-XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
    std::vector<uint8_t> bytes(len_, byte);
    if (fd_ < 0 || ::write(fd_, bytes.data(), len_) != ssize_t(len_)) std::abort();
    void* at = ::mmap(nullptr, len_, PROT_READ, MAP_SHARED, fd_, 0);
    if (at == MAP_FAILED) std::abort();
    base_ = static_cast<const uint8_t*>(at);
  }
  ~MappedFile() {
    ::munmap(const_cast<uint8_t*>(base_), len_);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const uint8_t* base() const { return base_; }
  size_t len() const { return len_; }
  void cut_to(size_t len) const {
    if (::ftruncate(fd_, static_cast<off_t>(len)) != 0) std::abort();
  }
  // The byte at `at`, read once.
  uint8_t read(size_t at) const { return *reinterpret_cast<const volatile uint8_t*>(base_ + at); }

 private:
  std::string path_;
  int fd_ = -1;
  size_t len_;
  const uint8_t* base_ = nullptr;
};

TEST(MappingFaults, AReadPastTheCutMarksTheMappingAndReadsZeros) {
  struct Case {
    size_t cut_pages;  // what is left of the 8-page file
    size_t read_page;  // the page read after the cut
  };
  const Case cases[] = {{0, 0}, {4, 4}, {4, 7}, {7, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "cut to " << c.cut_pages << " pages, read page " << c.read_page);
    MappedFile file(8, 0x5A);
    std::atomic<bool> failed{false};
    ASSERT_TRUE(watch_mapping(file.base(), file.len(), &failed));
    EXPECT_EQ(file.read(c.read_page * kPage), 0x5A);
    EXPECT_FALSE(mapping_failed(failed));
    file.cut_to(c.cut_pages * kPage);
    // The read that faults goes on over zeros, and so does every later one,
    // also of the pages the file still has.
    EXPECT_EQ(file.read(c.read_page * kPage + 1), 0);
    EXPECT_TRUE(mapping_failed(failed));
    EXPECT_EQ(file.read(0), 0);
    EXPECT_EQ(file.read(file.len() - 1), 0);
    unwatch_mapping(file.base());
  }
}

// Reads that stay within what the file still has do not fault: the mark
// stays clear and the bytes are the file's.
TEST(MappingFaults, ReadsBeforeTheCutKeepTheFilesBytes) {
  MappedFile file(8, 0x21);
  std::atomic<bool> failed{false};
  ASSERT_TRUE(watch_mapping(file.base(), file.len(), &failed));
  file.cut_to(4 * kPage);
  for (size_t at = 0; at < 4 * kPage; at += 511) EXPECT_EQ(file.read(at), 0x21) << at;
  EXPECT_FALSE(mapping_failed(failed));
  unwatch_mapping(file.base());
}

// One mark may serve several mappings (a file mapped again as it grows);
// a fault in one marks that one only where the marks differ.
TEST(MappingFaults, EachMappingSetsItsOwnMark) {
  MappedFile first(2, 1), second(2, 2);
  std::atomic<bool> first_failed{false}, second_failed{false};
  ASSERT_TRUE(watch_mapping(first.base(), first.len(), &first_failed));
  ASSERT_TRUE(watch_mapping(second.base(), second.len(), &second_failed));
  second.cut_to(0);
  EXPECT_EQ(second.read(kPage), 0);
  EXPECT_TRUE(mapping_failed(second_failed));
  EXPECT_FALSE(mapping_failed(first_failed));
  EXPECT_EQ(first.read(kPage), 1);
  unwatch_mapping(first.base());
  unwatch_mapping(second.base());
}

// A fault outside every watched mapping ends the process as it would have
// without the handler: one in a mapping never watched, and one in a mapping
// no longer watched.
TEST(MappingFaultsDeathTest, AFaultOutsideTheWatchedMappingsStillEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool watched_before : {false, true}) {
    SCOPED_TRACE(watched_before);
    EXPECT_DEATH(
        {
          MappedFile other(2, 7);
          MappedFile file(2, 7);
          std::atomic<bool> failed{false};
          // Something is watched, so that the handler is installed.
          if (!watch_mapping(other.base(), other.len(), &failed)) _exit(0);
          if (watched_before) {
            if (!watch_mapping(file.base(), file.len(), &failed)) _exit(0);
            unwatch_mapping(file.base());
          }
          file.cut_to(0);
          if (file.read(kPage) == 42) _exit(0);
          _exit(0);
        },
        "");
  }
}

// Threads watch and unwatch mappings of their own without pause while
// another reads a watched mapping past its cut again and again: every fault
// lands on its own mapping (marked, zeros), none on another's, and the
// others' bytes stay theirs.
TEST(MappingFaults, WatchingFromOtherThreadsDoesNotMixUpTheMappings) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> churn;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 3; ++t) {
    churn.emplace_back([&, t] {
      MappedFile mine(1, static_cast<uint8_t>(0x30 + t));
      std::atomic<bool> failed{false};
      while (!stop.load()) {
        if (!watch_mapping(mine.base(), mine.len(), &failed)) continue;
        if (mine.read(100) != 0x30 + t || mapping_failed(failed)) ++wrong;
        unwatch_mapping(mine.base());
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    MappedFile cut(4, 0x77);
    std::atomic<bool> failed{false};
    ASSERT_TRUE(watch_mapping(cut.base(), cut.len(), &failed));
    cut.cut_to(kPage);
    EXPECT_EQ(cut.read(3 * kPage), 0);
    EXPECT_TRUE(mapping_failed(failed)) << round;
    unwatch_mapping(cut.base());
  }
  stop = true;
  for (auto& t : churn) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Every slot taken: the next watch is refused, and one freed is taken again.
TEST(MappingFaults, WatchesBeyondTheTableAreRefused) {
  MappedFile file(1, 3);
  std::atomic<bool> failed{false};
  // Distinct starts inside one mapping stand for distinct mappings here.
  std::vector<const uint8_t*> starts;
  while (watch_mapping(file.base() + starts.size() % kPage, 1, &failed)) {
    starts.push_back(file.base() + starts.size() % kPage);
    ASSERT_LE(starts.size(), kMaxWatchedMappings);
  }
  EXPECT_GT(starts.size(), kMaxWatchedMappings / 2);
  unwatch_mapping(starts.back());
  EXPECT_TRUE(watch_mapping(starts.back(), 1, &failed));
  for (const uint8_t* at : starts) unwatch_mapping(at);
}

}  // namespace
}  // namespace pw
