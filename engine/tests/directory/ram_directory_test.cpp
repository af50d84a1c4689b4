/*
 * Checks the in-memory directory as a write-once file store that also announces changes and hands
 * out locks. Data goes in through write_file, which writes and terminates a handle, and comes back
 * through open_read and read_all. Locks are files in the same directory, so the lock test can
 * observe them with exists. FailingOpen stands in where opening a file for writing must fail for a
 * reason other than a name already taken.
 */
#include "tessivo/directory/ram_directory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "test_support.h"

namespace tessivo {
namespace {

using testing_support::read_all;
using testing_support::write_file;

TEST(RamDirectory, FilesAreWrittenOnceAndReadBack) {
  RamDirectory dir = RamDirectory::create();
  write_file(dir, "a", "hello");
  EXPECT_EQ(read_all(dir.open_read("a").value()), "hello");
  EXPECT_EQ(dir.exists("a").value(), true);
  EXPECT_EQ(dir.exists("b").value(), false);
  // The refused second open must not truncate or replace the file, which is why "a" is read again
  // afterwards.
  auto again = dir.open_write("a");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), "File already exists: 'a'");
  EXPECT_EQ(read_all(dir.open_read("a").value()), "hello");
  EXPECT_EQ(dir.open_read("b").error().to_string(), "Files does not exist: \"b\"");
  // "hello" is 5 bytes; neither the refused open nor the lookups of "b" add to the total.
  EXPECT_EQ(dir.total_mem_usage(), 5u);
  ASSERT_TRUE(dir.delete_file("a").has_value());
  EXPECT_EQ(dir.delete_file("a").error().kind, DeleteError::Kind::FileDoesNotExist);
  EXPECT_EQ(dir.get_file_handle("a").error().kind, OpenReadError::Kind::FileDoesNotExist);
}

// The handle goes out of scope without flush or terminate: the name exists from the open on, but
// the five bytes never arrive.
TEST(RamDirectory, UnflushedWritesReadAsEmpty) {
  RamDirectory dir = RamDirectory::create();
  {
    auto w = dir.open_write("lost");
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE((*w)->write_all(std::string_view("bytes")));
  }
  EXPECT_EQ(dir.open_read("lost").value().len(), 0u);
}

TEST(RamDirectory, DeepCloneIsIndependentAndPersistCopies) {
  RamDirectory dir = RamDirectory::create();
  write_file(dir, "a", "1");
  RamDirectory copy = dir.deep_clone();
  write_file(copy, "b", "2");
  EXPECT_FALSE(dir.exists("b").value());
  RamDirectory target = RamDirectory::create();
  ASSERT_TRUE(copy.persist(target).has_value());
  EXPECT_EQ(read_all(target.open_read("b").value()), "2");
  // The target now holds both names, so the write-once rule makes a second copy fail instead of
  // overwriting.
  auto clash = copy.persist(target);
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().kind(), TessivoError::Kind::OpenWriteError);
}

TEST(RamDirectory, MetaJsonWritesAreAnnounced) {
  RamDirectory dir = RamDirectory::create();
  std::atomic<int> calls{0};
  // The callback can run on another thread, hence the atomic counter, and the handle is kept
  // because dropping it ends the subscription.
  auto handle = dir.watch(WatchCallback([&] { ++calls; }));
  ASSERT_TRUE(handle.has_value());
  ASSERT_TRUE(dir.atomic_write("other.json", pw::as_bytes("x")));
  ASSERT_TRUE(dir.atomic_write("meta.json", pw::as_bytes("{}")));
  // Polls for at most 200 x 5 ms = 1 s. The count must then be 1, so the earlier write of
  // other.json gave no call.
  for (int i = 0; i < 200 && calls.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(dir.atomic_read("meta.json").value(), (std::vector<uint8_t>{'{', '}'}));
}

TEST(RamDirectory, DefaultLockProtocol) {
  RamDirectory dir = RamDirectory::create();
  {
    auto writer = dir.acquire_lock(INDEX_WRITER_LOCK());
    ASSERT_TRUE(writer.has_value());
    EXPECT_TRUE(dir.exists(".tessivo-writer.lock").value());
    auto second = dir.acquire_lock(INDEX_WRITER_LOCK());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, LockError::Kind::LockBusy);
  }
  EXPECT_FALSE(dir.exists(".tessivo-writer.lock").value());  // released: file deleted
  EXPECT_TRUE(dir.acquire_lock(INDEX_WRITER_LOCK()).has_value());
  // A blocking lock waits for the file to disappear.
  auto meta = std::make_optional(dir.acquire_lock(META_LOCK()).value());
  // acquire_lock below blocks this thread, so the release has to come from a second one.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    meta.reset();
  });
  auto waited = dir.acquire_lock(META_LOCK());
  releaser.join();
  EXPECT_TRUE(waited.has_value());
}

// A directory whose open_write fails with an I/O error.
class FailingOpen final : public Directory {
 public:
  std::unique_ptr<Directory> box_clone() const override { return std::make_unique<FailingOpen>(); }
  std::string debug_string() const override { return "FailingOpen"; }
  std::expected<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
      const std::string& p) const override {
    return std::unexpected(OpenReadError::file_does_not_exist(p));
  }
  std::expected<void, DeleteError> delete_file(const std::string&) const override { return {}; }
  std::expected<bool, OpenReadError> exists(const std::string&) const override { return false; }
  std::expected<WritePtr, OpenWriteError> open_write(const std::string& p) const override {
    ++attempts;
    return std::unexpected(OpenWriteError::wrap_io_error(IoError::from_errno(EACCES), p));
  }
  std::expected<std::vector<uint8_t>, OpenReadError> atomic_read(
      const std::string& p) const override {
    return std::unexpected(OpenReadError::file_does_not_exist(p));
  }
  IoResult<void> atomic_write(const std::string&, std::span<const uint8_t>) const override {
    return {};
  }
  IoResult<void> sync_directory() const override { return {}; }
  Result<WatchHandle> watch(WatchCallback) const override { return WatchHandle::empty(); }
  // Mutable because open_write is const. box_clone starts a new count at 0, so this one counts
  // calls on this object alone.
  mutable int attempts = 0;
};

// META_LOCK waits while the lock is held, so retrying is possible here; an I/O error must still
// end it after one attempt.
TEST(RamDirectory, LockIoErrorsEndAcquisitionAtOnce) {
  FailingOpen dir;
  auto r = dir.acquire_lock(META_LOCK());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, LockError::Kind::IoError);
  EXPECT_EQ(r.error().to_string(), "Failed to acquire the lock due to an io:Error.");
  EXPECT_EQ(dir.attempts, 1);
}

}  // namespace
}  // namespace tessivo
