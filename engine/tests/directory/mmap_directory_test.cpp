/*
 * Tests the directory over a real folder: memory maps shared through a cache, atomic replacement,
 * locks between handles and processes, and the thread that watches meta.json. Each test has a
 * temporary folder of its own, and the state shared between handles is seen through cache
 * counters, fault marks and the files on disk. Where a result depends on another thread or
 * process, the tests wait on a pipe, a join or a repeated check, so a slow machine does not make
 * them fail.
 */
#include "tessivo/directory/mmap_directory.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "test_support.h"

namespace tessivo {
namespace {

using testing_support::read_all;
using testing_support::TempFolder;
using testing_support::write_file;

// Waits up to about ten seconds for `ready`; never asserts a duration.
template <typename F>
bool eventually(F ready) {
  for (int i = 0; i < 1000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ready();
}

// Counts this process's threads by name through Linux's /proc, or returns -1 if that cannot be
// read. Linux keeps 15 characters of a thread name, so a longer prefix would never match;
// "thread-tessivo-" is exactly 15. A thread that ends during the scan yields an empty name and is
// not counted.
int threads_named(const std::string& prefix) {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind(prefix, 0) == 0) ++n;
  }
  ::closedir(d);
  return n;
}

TEST(MmapDirectory, OpenReportsMissingPathsAndFiles) {
  TempFolder folder;
  std::ofstream(folder.file("plain")) << "x";
  struct Case {
    std::string path;
    OpenDirectoryError::Kind kind;
  };
  const Case cases[] = {{folder.file("missing"), OpenDirectoryError::Kind::DoesNotExist},
                        {folder.file("plain"), OpenDirectoryError::Kind::NotADirectory}};
  for (const Case& c : cases) {
    auto r = MmapDirectory::open(c.path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().path, c.path);
  }
  auto dir = MmapDirectory::open(folder.path());
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(dir->debug_string(), "MmapDirectory(\"" + dir->root() + "\")");
}

TEST(MmapDirectory, CreatesIndexFoldersPrivately) {
  TempFolder folder;
  // Neither "a" nor "a/b" exists yet, so the parents have to be created as well.
  std::string path = folder.file("a/b/text");
  auto dir = MmapDirectory::create_and_open(path);
  ASSERT_TRUE(dir.has_value());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask leaves only the permission bits: all rights for the owner, none for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(MmapDirectory, MapsAreSharedThroughTheCache) {
  auto dir = MmapDirectory::create_from_tempdir().value();
  write_file(dir, "seg.idx", "0123456789");
  write_file(dir, "empty", "");
  {
    auto first = dir.get_file_handle("seg.idx").value();
    auto second = dir.get_file_handle("seg.idx").value();
    // Equal addresses show that both handles use one map; equal content would also hold for two
    // separate maps.
    EXPECT_EQ(first->read_bytes(0, 10).value().data(), second->read_bytes(0, 10).value().data());
    CacheInfo info = dir.get_cache_info();
    EXPECT_EQ(info.counters.misses, 1u);
    EXPECT_EQ(info.counters.hits, 1u);
    ASSERT_EQ(info.mapped_paths.size(), 1u);
    EXPECT_EQ(info.mapped_paths[0], dir.root() + "/seg.idx");
    // A file deleted while mapped stays readable.
    ASSERT_TRUE(dir.delete_file("seg.idx").has_value());
    // Unlinking removes only the name; the system keeps the content until the last map of it is
    // gone.
    EXPECT_EQ(read_all(FileSlice(first)), "0123456789");
  }
  // Both handles ended with the scope, and the cache does not keep a map alive on its own.
  EXPECT_TRUE(dir.get_cache_info().mapped_paths.empty());
  write_file(dir, "seg.idx", "again");
  EXPECT_EQ(read_all(dir.open_read("seg.idx").value()), "again");
  // The counters add up over the directory's life: one miss from the first map, one for the new
  // file. A hit here would mean the deleted file's map was used again.
  EXPECT_EQ(dir.get_cache_info().counters.misses, 2u);
  EXPECT_EQ(dir.open_read("empty").value().len(), 0u);
  EXPECT_TRUE(dir.get_cache_info().mapped_paths.empty());  // empty files are not mapped
  auto missing = dir.get_file_handle("nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, OpenReadError::Kind::FileDoesNotExist);
  EXPECT_EQ(missing.error().filepath, dir.root() + "/nope");
}

// A file cut short under its map: the read past the cut marks the map and
// reads zeros instead of ending the process, the handle says so, and the
// file, whole again, is mapped anew at the next open although the failed
// map still lives; another file's map is not marked.
TEST(MmapDirectory, AMapOfAFileCutShortIsMarkedAndNotHandedOutAgain) {
  auto dir = MmapDirectory::create_from_tempdir().value();
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Whole pages are needed: past the end of a file but within its last page, a map reads zeros
  // without any fault, so the cut has to leave full pages behind it.
  const std::string content(4 * page, 'x');
  write_file(dir, "seg.pos", content);
  write_file(dir, "seg.idx", "0123456789");
  auto cut = dir.get_file_handle("seg.pos").value();
  auto other = dir.get_file_handle("seg.idx").value();
  ASSERT_NE(cut->fault_mark(), nullptr);
  EXPECT_FALSE(mapped_reads_failed(cut->fault_mark()));
  const auto bytes = cut->resident_bytes().value();
  ASSERT_EQ(::truncate((dir.root() + "/seg.pos").c_str(), static_cast<off_t>(page)), 0);
  // With 4096-byte pages the file now ends at 4096 and this reads byte 8192, which normally raises
  // SIGBUS. The volatile access forces a real load; otherwise the compiler could drop or move it
  // and the mark below would not be set.
  EXPECT_EQ(*reinterpret_cast<const volatile uint8_t*>(&bytes[2 * page]), 0);
  EXPECT_TRUE(mapped_reads_failed(cut->fault_mark()));
  EXPECT_EQ(bytes[0], 0);  // the whole map reads zeros from then on
  EXPECT_FALSE(mapped_reads_failed(other->fault_mark()));
  EXPECT_EQ(read_all(FileSlice(other)), "0123456789");

  // Restores the same file under the same name while `cut` is still held, the situation in which a
  // cache would normally hand out the existing map.
  std::ofstream(dir.root() + "/seg.pos", std::ios::binary | std::ios::trunc) << content;
  const uint64_t misses = dir.get_cache_info().counters.misses;
  auto again = dir.get_file_handle("seg.pos").value();
  // Exactly one more miss shows that a new map was made. The last check below shows that the old
  // map keeps its mark.
  EXPECT_EQ(dir.get_cache_info().counters.misses, misses + 1);
  EXPECT_FALSE(mapped_reads_failed(again->fault_mark()));
  EXPECT_EQ(read_all(FileSlice(again)), content);
  EXPECT_TRUE(mapped_reads_failed(cut->fault_mark()));
}

TEST(MmapDirectory, WritesDeletesAndAtomicReplacement) {
  auto dir = MmapDirectory::create_from_tempdir().value();
  write_file(dir, "a", "one");
  // open_write refuses an existing name and leaves its content alone, unlike atomic_write below,
  // which replaces it.
  auto clash = dir.open_write("a");
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().kind, OpenWriteError::Kind::FileAlreadyExists);
  EXPECT_EQ(read_all(dir.open_read("a").value()), "one");
  ASSERT_TRUE(dir.atomic_write("meta.json", pw::as_bytes("v1")));
  ASSERT_TRUE(dir.atomic_write("meta.json", pw::as_bytes("v2")));
  EXPECT_EQ(dir.atomic_read("meta.json").value(), (std::vector<uint8_t>{'v', '2'}));
  struct stat st;
  ASSERT_EQ(::stat((dir.root() + "/meta.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  int temps = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.root()))
    if (e.path().filename().string().rfind(".tmp", 0) == 0) ++temps;
  EXPECT_EQ(temps, 0);
  EXPECT_EQ(dir.atomic_read("nope").error().kind, OpenReadError::Kind::FileDoesNotExist);
  // This error carries the name as it was passed in, while the one from get_file_handle holds the
  // full path under root().
  EXPECT_EQ(dir.delete_file("nope").error().to_string(), "File does not exist: 'nope'.");
  EXPECT_TRUE(dir.exists("a").value());
  EXPECT_FALSE(dir.exists("nope").value());
  EXPECT_TRUE(dir.sync_directory().has_value());
  // A failing atomic write (the target is a folder) leaves no temporary file.
  std::filesystem::create_directories(dir.root() + "/folder/inside");
  EXPECT_FALSE(dir.atomic_write("folder", pw::as_bytes("x")).has_value());
  for (const auto& e : std::filesystem::directory_iterator(dir.root()))
    EXPECT_NE(e.path().filename().string().rfind(".tmp", 0), 0u) << e.path();
}

TEST(MmapDirectory, TempDirIsRemovedWithTheLastHandle) {
  std::string root;
  {
    auto dir = MmapDirectory::create_from_tempdir().value();
    root = dir.root();
    // The clone has to keep the folder alive by itself, since `dir` is moved into a variable that
    // ends at once on the next line. The clone goes with the outer scope, and the folder with it.
    auto clone = dir.box_clone();
    { auto gone = std::move(dir); }
    EXPECT_TRUE(std::filesystem::exists(root));
  }
  EXPECT_FALSE(std::filesystem::exists(root));
}

TEST(MmapDirectory, WriterLockExcludesOtherHandlesAndProcesses) {
  auto dir = MmapDirectory::create_from_tempdir().value();
  {
    auto held = dir.acquire_lock(INDEX_WRITER_LOCK());
    ASSERT_TRUE(held.has_value());
    // The lock belongs to the handle that took it, not to the process, and the attempt returns an
    // error at once instead of waiting.
    auto again = dir.acquire_lock(INDEX_WRITER_LOCK());  // same process, other handle
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, LockError::Kind::LockBusy);
  }
  EXPECT_TRUE(std::filesystem::exists(dir.root() + "/.tessivo-writer.lock"));  // left in place
  // One pipe tells the parent how the child's attempt went, the other tells the child when to
  // stop. This fixes the order of events without sleeps.
  int to_parent[2], to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child reports one letter and makes no test assertions, as a failure recorded there would
  // be lost with the process. It leaves through _exit, so no destructor frees the lock; the system
  // does that when the process ends.
  if (pid == 0) {
    auto lock = dir.acquire_lock(INDEX_WRITER_LOCK());
    char c = lock ? 'L' : 'F';
    (void)!::write(to_parent[1], &c, 1);
    (void)!::read(to_child[0], &c, 1);  // hold until the parent is done
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child has tried the lock, so the parent's own attempt cannot come first.
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');
  auto busy = dir.acquire_lock(INDEX_WRITER_LOCK());
  EXPECT_FALSE(busy.has_value());
  (void)!::write(to_child[1], "x", 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Comes after waitpid, so the child has ended and its lock is gone.
  EXPECT_TRUE(dir.acquire_lock(INDEX_WRITER_LOCK()).has_value());  // released with the child
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) ::close(fd);
}

TEST(MmapDirectory, MetaLockWaitsForTheHolder) {
  auto dir = MmapDirectory::create_from_tempdir().value();
  // Kept in an optional so that the lock can be released at a chosen moment with reset.
  auto held = std::make_optional(dir.acquire_lock(META_LOCK()).value());
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    auto lock = dir.acquire_lock(META_LOCK());
    acquired = lock.has_value();
  });
  // Gives a lock that wrongly does not wait the time to show itself. If the waiter starts late,
  // the check still passes, so a slow machine cannot make it fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(acquired.load());
  // Must come before join: the waiter gets the lock only after this, so joining first would never
  // return.
  held.reset();
  waiter.join();
  EXPECT_TRUE(acquired.load());
}

TEST(MmapDirectory, ChecksumIgnoresLineTerminators) {
  TempFolder folder;
  // Rewrites the one file on each call. The stream closes at the end of its statement, so the
  // checksum sees the full content.
  auto checksum = [&](const std::string& content) {
    std::ofstream(folder.file("m"), std::ios::binary | std::ios::trunc) << content;
    return compute_meta_checksum(folder.file("m"));
  };
  uint32_t base = checksum("{\"a\":1}\n{\"b\":2}").value();
  // Neither the CR before the line break nor the closing line break counts; a changed character
  // within a line, below, does.
  EXPECT_EQ(checksum("{\"a\":1}\r\n{\"b\":2}\n").value(), base);
  EXPECT_NE(checksum("{\"a\":1}\n{\"b\":3}").value(), base);
  EXPECT_FALSE(checksum("\xFF\n").has_value());
  EXPECT_FALSE(compute_meta_checksum(folder.file("missing")).has_value());
}

TEST(MmapDirectory, WatcherFiresOnChangesAndStopsWithTheDirectory) {
  // Counted first because other watcher threads could already be running in the process; the
  // checks look only at the difference.
  int before = threads_named("thread-tessivo-");
  {
    auto dir = MmapDirectory::create_from_tempdir().value();
    ASSERT_TRUE(dir.atomic_write("meta.json", pw::as_bytes("{\"v\":1}\n")));
    // Atomic because the callback adds to it on the watcher's thread while the test reads it.
    std::atomic<int> calls{0};
    auto handle = dir.watch(WatchCallback([&] { ++calls; }));
    ASSERT_TRUE(handle.has_value());
    // The first call comes without any change after watch, as the file was written before it; the
    // second needs the new content below.
    EXPECT_TRUE(eventually([&] { return calls.load() >= 1; }));
    EXPECT_EQ(threads_named("thread-tessivo-"), before + 1);
    ASSERT_TRUE(dir.atomic_write("meta.json", pw::as_bytes("{\"v\":2}\n")));
    EXPECT_TRUE(eventually([&] { return calls.load() >= 2; }));
  }
  // The thread may end a little after the directory is destroyed, so the count is polled and not
  // read once.
  EXPECT_TRUE(eventually([&] { return threads_named("thread-tessivo-") == before; }));
}

}  // namespace
}  // namespace tessivo
