/*
 * Checks how previews of pictures on a saved location are written to and read from its ".previews"
 * folder. Each test runs in a fresh data directory with one saved location, to which the rows made
 * by file() belong. Together the tests pin a limit of 2 MiB for a preview and 64 MiB for the
 * folder, the removal of abandoned temporaries, the refusals, and a write followed by a read
 * through the shared store.
 */
#include "preview/offline_artwork.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/file_io.h"
#include "preview/preview_keys.h"
#include "preview_support.h"
#include "sources/saved_folder.h"
#include "test_support.h"

namespace pw::preview {
namespace {

using browser::BrowserFile;
using platform::FileError;
namespace fs = std::filesystem;

constexpr int64_t kMiB = 1024 * 1024;

class OfflineArtworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::makePrivateFolders(sources::SavedFolder::directory()));
    // Saving this location makes its id known; a row with another id is refused, as
    // RefusalsAndCancellation shows.
    sources::SavedFolder folder;
    folder.id = id_;
    folder.path = "/media/u/Disk";
    ASSERT_TRUE(sources::SavedFolder::save({folder}));
  }

  BrowserFile file(const std::string& relative) const {
    BrowserFile f = testing::row("/media/u/Disk/" + relative, core::FileKind::Image);
    f.device.kind = sources::StorageKind::external;
    f.device.sourceID = id_;
    f.relative = relative;
    // Time and size go into the preview's key, so with both fixed the same relative path always
    // leads to the same preview file.
    f.modified = {1700000000, 0};
    f.bytes = 99;
    return f;
  }

  std::string folder() const {
    return sources::SavedFolder::directory() + "/" + sources::idText(id_) + ".previews";
  }

  // A sparse file of `bytes` in the previews folder.
  void occupy(const std::string& name, int64_t bytes) const {
    ASSERT_TRUE(platform::makePrivateFolders(folder()));
    std::ofstream(folder() + "/" + name).close();
    // truncate sets the length without writing data, so even 63 MiB costs almost no disk space.
    // The limits are therefore tested against file lengths, not occupied blocks.
    ASSERT_EQ(::truncate((folder() + "/" + name).c_str(), bytes), 0);
  }

  platform::testing::TempDir data_;
  // Must come after data_, whose path it uses: members are initialised in the order of
  // declaration.
  platform::testing::ScopedEnv env_{"XDG_DATA_HOME", data_.path()};
  QUuid id_{"{0a8e8d1c-5b0e-4f7b-9d55-3f1a2b3c4d5e}"};
  platform::Cancellation cancel_;
};

TEST_F(OfflineArtworkTest, SizeLimitsPerFileAndPerLocation) {
  // Over 2 MiB: refused before the folder exists.
  auto big = OfflineArtwork::writeNow(QByteArray(2 * kMiB + 1, 'x'), file("a.jpg"), cancel_);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), platform::foundationError(FileError::fileWriteNoPermission));
  EXPECT_FALSE(fs::exists(folder()));
  // Exactly 2 MiB is allowed, and the folder is the owner's only.
  ASSERT_TRUE(OfflineArtwork::writeNow(QByteArray(2 * kMiB, 'x'), file("a.jpg"), cancel_));
  struct stat st {};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto saved = OfflineArtwork::readNow(*savedPreview(file("a.jpg")));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->size(), 2 * kMiB);

  // 61 MiB more elsewhere: 63 MiB in all. Replacing a.jpg's own preview does
  // not count the old one, so 3 MiB more (in two files) fit exactly.
  occupy("other", 61 * kMiB);
  ASSERT_TRUE(OfflineArtwork::writeNow(QByteArray(2 * kMiB, 'y'), file("a.jpg"), cancel_));
  ASSERT_TRUE(OfflineArtwork::writeNow(QByteArray(kMiB, 'z'), file("b.jpg"), cancel_));
  // The folder now holds 61 + 2 + 1 = 64 MiB, so a single further byte is refused, and no file may
  // be left for it.
  auto full = OfflineArtwork::writeNow(QByteArray(1, 'w'), file("c.jpg"), cancel_);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), platform::foundationError(FileError::fileWriteOutOfSpace));
  EXPECT_FALSE(fs::exists(*savedPreview(file("c.jpg"))));
}

// A write killed midway leaves its temporary in the folder: the next write
// removes it before it counts the folder, so it holds no room; a write still
// at work elsewhere keeps its own.
TEST_F(OfflineArtworkTest, WhatAWriteEndedMidwayLeftGoesAndTakesNoRoom) {
  // Counted in, these 63 MiB and the new 2 MiB would make 65 and the write would fail. Its success
  // shows that the removal comes before the count.
  occupy("a.jpg.tmp-K1ll3d", 63 * kMiB);
  occupy("b.jpg.tmp-Wr1ter", 0);
  const int writer = ::open((folder() + "/b.jpg.tmp-Wr1ter").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // The lock marks the temporary as still being written. flock belongs to the open file and not to
  // the process, so another open of it here finds it locked too.
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);
  ASSERT_TRUE(OfflineArtwork::writeNow(QByteArray(2 * kMiB, 'x'), file("a.jpg"), cancel_));
  EXPECT_FALSE(fs::exists(folder() + "/a.jpg.tmp-K1ll3d"));
  EXPECT_TRUE(fs::exists(folder() + "/b.jpg.tmp-Wr1ter"));
  ::close(writer);
}

TEST_F(OfflineArtworkTest, RefusalsAndCancellation) {
  BrowserFile unknown = file("a.jpg");
  unknown.device.sourceID = QUuid("{11111111-2222-3333-4444-555555555555}");
  BrowserFile folderRow = file("dir");
  folderRow.isDirectory = true;
  // One row has an id that was never saved, the other is a folder; both give the same error as a
  // preview that is too large.
  for (const BrowserFile& f : {unknown, folderRow}) {
    auto written = OfflineArtwork::writeNow("png", f, cancel_);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), platform::foundationError(FileError::fileWriteNoPermission));
  }
  // The row itself is acceptable, so only the cancellation can stop this write, and its error must
  // differ in kind from a refusal.
  platform::Cancellation cancelled;
  cancelled.cancel();
  auto stopped = OfflineArtwork::writeNow("png", file("a.jpg"), cancelled);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(platform::isCancellation(stopped.error()));
  EXPECT_FALSE(fs::exists(*savedPreview(file("a.jpg"))));
}

TEST_F(OfflineArtworkTest, ReadRefusesTooLargeAndMissingFiles) {
  occupy("huge", 2 * kMiB + 1);
  EXPECT_FALSE(OfflineArtwork::readNow(folder() + "/huge"));
  EXPECT_FALSE(OfflineArtwork::readNow(folder() + "/missing"));
  // A folder can be opened for reading like a file, so it is a case of its own beside the missing
  // path.
  EXPECT_FALSE(OfflineArtwork::readNow(folder()));
}

TEST_F(OfflineArtworkTest, TasksRunOnTheSerialQueue) {
  testing::guiApplication();
  std::optional<platform::Result<void>> written;
  // The outer optional tells that the read has finished, the inner one whether it found a preview.
  // Waiting on the outer one ends the test's wait even when the read gives nothing.
  std::optional<std::optional<QByteArray>> read;
  auto body = [](OfflineArtwork* store, BrowserFile f, std::optional<platform::Result<void>>* w,
                 std::optional<std::optional<QByteArray>>* r) -> platform::Task<void> {
    *w = co_await store->write("picture bytes", f);
    *r = co_await store->read(*savedPreview(f));
  };
  auto task = body(&OfflineArtwork::shared(), file("a.jpg"), &written, &read);
  platform::spawn(std::move(task));
  ASSERT_TRUE(testing::runUntil([&] { return read.has_value(); }));
  EXPECT_TRUE(*written);
  ASSERT_TRUE(*read);
  EXPECT_EQ(**read, "picture bytes");
}

}  // namespace
}  // namespace pw::preview
