// Pinned folders: pinning, resolving, unpinning and the windows' leases.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "storage_test_support.h"

namespace pw::storage {
namespace {

using platform::Result;
using testing::Rig;

// Runs `task` to its end on the event loop and gives its result.
template <typename T>
Result<T> await(platform::Task<Result<T>> task) {
  // The task writes its result here through a pointer, so the optional has to stay in this frame
  // while the event loop runs below.
  std::optional<Result<T>> out;
  // The lambda captures nothing and takes the task and the target as parameters: a coroutine keeps
  // its parameters in its own frame, while captures would live in the lambda object.
  auto body = [](platform::Task<Result<T>> t,
                 std::optional<Result<T>>* out) -> platform::Task<void> {
    out->emplace(co_await std::move(t));
  };
  platform::spawn(body(std::move(task), &out));
  EXPECT_TRUE(platform::testing::runUntil([&] { return out.has_value(); }));
  // If the wait ran out, the expectation above has already failed; the cancellation error lets the
  // caller go on to its own checks instead of reading an empty optional.
  return out ? std::move(*out) : Result<T>(std::unexpected(platform::cancelledError()));
}

QUrl fileUrl(const std::string& path) { return QUrl::fromLocalFile(QString::fromStdString(path)); }

class StoragePinsTest : public ::testing::Test {
 protected:
  // Cloud/Photos/2024 gives the tests nested folders to pin and lease, and note.txt is an existing
  // path that is not a folder.
  void SetUp() override {
    std::filesystem::create_directories(dir / "Cloud/Photos/2024");
    std::ofstream(dir / "note.txt") << "x";
  }
  // Looks the folder up as the sidebar would list it, with no volumes passed in. An unpinned path
  // fails the test and gives an empty location, so the caller need not check.
  StorageLocation pinned(const std::string& path) {
    for (const auto& l : registry->locations({}))
      if (l.path == path) return l;
    ADD_FAILURE() << path << " is not pinned";
    return {};
  }
  // Members go in reverse order: the registry first, then the rig whose settings, mounts and clock
  // it was built over, and the directory last.
  platform::testing::TempDir dir;
  Rig rig;
  std::unique_ptr<StorageConnections> registry = rig.make();
};

TEST_F(StoragePinsTest, OnlyFolderUrlsCanBePinned) {
  struct Case {
    QUrl url;
    int64_t code;
  };
  // An existing file and a web address share one code, while a local path that does not exist has
  // another.
  const Case cases[] = {{fileUrl(dir / "note.txt"), 262},
                        {QUrl("https://example.org/folder/"), 262},
                        {fileUrl(dir / "missing"), 4}};
  for (const auto& c : cases) {
    auto r = await(registry->pin(c.url));
    ASSERT_FALSE(r) << c.url.toString().toStdString();
    EXPECT_EQ(r.error().domain, "Foundation");
    EXPECT_EQ(r.error().code, c.code) << c.url.toString().toStdString();
  }
  // A refused pin leaves no trace: nothing in the list and nothing written under the settings key.
  EXPECT_TRUE(registry->pinnedPaths().empty());
  EXPECT_FALSE(rig.settings.bytes("storageShortcuts"));
}

TEST_F(StoragePinsTest, PinningTwiceKeepsOneEntryWithTheNewerShortcut) {
  std::string cloud = dir / "Cloud";
  ASSERT_TRUE(await(registry->pin(fileUrl(cloud))));
  auto first = registry->lease(fileUrl(cloud + "/Photos"), nullptr);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->scoped());
  // The trailing slash must not make a second entry: the list still holds the path as first
  // pinned. The lease taken afterwards is a different one, because the second pin brought its own
  // shortcut.
  ASSERT_TRUE(await(registry->pin(fileUrl(cloud + "/"))));
  EXPECT_EQ(registry->pinnedPaths(), std::vector<std::string>{cloud});
  auto second = registry->lease(fileUrl(cloud + "/Photos"), nullptr);
  EXPECT_NE(first, second);
}

TEST_F(StoragePinsTest, ResolvingAVolumeTouchesNothing) {
  // The volume is not pinned and its path does not exist, yet resolving succeeds and adds the
  // trailing slash. That shows the disk is not consulted, and the lease below shows that no live
  // shortcut was made.
  StorageLocation volume{"Media", "/nonexistent/gvfs/media", false};
  auto r = await(registry->resolve(volume));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->toLocalFile().toStdString(), "/nonexistent/gvfs/media/");
  EXPECT_FALSE(registry->lease(fileUrl("/nonexistent/gvfs/media"), nullptr));
  // The reverse case: the folder exists on disk but was not pinned in this registry, so a location
  // marked as pinned fails with 260.
  auto missing = await(registry->resolve({"X", dir / "Cloud", true}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, 260);
}

TEST_F(StoragePinsTest, AMovedOrReplacedFolderNoLongerResolvesAndStaysPinned) {
  std::string photos = dir / "Cloud/Photos";
  ASSERT_TRUE(await(registry->pin(fileUrl(photos))));
  auto restarted = rig.make();  // no live shortcut after a restart
  EXPECT_FALSE(restarted->lease(fileUrl(photos + "/2024"), nullptr));
  // The path alone would still match after these two steps. The resolve has to fail because the
  // pin stands for the folder that was moved away, not for whatever now has its name.
  std::filesystem::rename(photos, dir / "Cloud/Pictures");
  std::filesystem::create_directory(photos);  // another folder at the same path
  // The lookup in pinned() goes through the member, so the restarted registry takes its place.
  registry = std::move(restarted);
  auto r = await(registry->resolve(pinned(photos)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 260);
  std::filesystem::remove(photos);
  std::ofstream(photos) << "now a file";
  r = await(registry->resolve(pinned(photos)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 260);
  // A failed resolve must not drop the pin; the entry is still there after both failures.
  EXPECT_EQ(registry->pinnedPaths(), std::vector<std::string>{photos});
}

TEST_F(StoragePinsTest, UnpinningDuringResolveCancelsIt) {
  std::string cloud = dir / "Cloud";
  ASSERT_TRUE(await(registry->pin(fileUrl(cloud))));
  // The second registry reads the pin from the settings and has no live shortcut for it, so
  // resolving has to go through the background check that the unpin interrupts.
  auto restarted = rig.make();
  std::optional<Result<QUrl>> out;
  auto body = [](StorageConnections* r, StorageLocation l,
                 std::optional<Result<QUrl>>* out) -> platform::Task<void> {
    out->emplace(co_await r->resolve(l));
  };
  platform::spawn(body(restarted.get(), {"Cloud", cloud, true}, &out));
  // The task starts at the next turn and then waits for the background
  // check: unpin before it comes back.
  QCoreApplication::processEvents();
  restarted->unpin(cloud);
  ASSERT_TRUE(platform::testing::runUntil([&] { return out.has_value(); }));
  ASSERT_FALSE(*out);
  // The caller must be able to tell this from a folder that is gone, which fails with code 260.
  // The late check must not bring the shortcut back to life either, so no lease is given below.
  EXPECT_TRUE(platform::isCancellation(out->error()));
  EXPECT_FALSE(restarted->lease(fileUrl(cloud), nullptr));
}

TEST_F(StoragePinsTest, LeasesFollowTheInnermostLiveFolder) {
  std::string cloud = dir / "Cloud";
  std::string photos = cloud + "/Photos";
  ASSERT_TRUE(await(registry->pin(fileUrl(cloud))));
  ASSERT_TRUE(await(registry->pin(fileUrl(photos))));
  // Both pinned folders contain this path; the deeper one wins. Docs lies under Cloud alone and
  // gets the outer lease.
  auto inner = registry->lease(fileUrl(photos + "/2024"), nullptr);
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->path(), photos);
  auto outer = registry->lease(fileUrl(cloud + "/Docs"), nullptr);
  ASSERT_TRUE(outer);
  EXPECT_EQ(outer->path(), cloud);
  // A sibling whose name begins with the folder's is not inside it.
  EXPECT_EQ(registry->lease(fileUrl(cloud + "/PhotosOld"), nullptr), outer);
  EXPECT_FALSE(registry->lease(fileUrl(dir / "CloudX"), nullptr));
  // The window keeps its lease after an unpin while it stays inside, and
  // loses it when it leaves every live folder.
  registry->unpin(photos);
  // The second argument is the lease the window holds now. With it the window keeps the unpinned
  // folder's lease; a window without one gets the next live folder outwards, Cloud.
  EXPECT_EQ(registry->lease(fileUrl(photos + "/2024"), inner), inner);
  EXPECT_EQ(registry->lease(fileUrl(photos + "/2024"), nullptr), outer);
  registry->unpin(cloud);
  EXPECT_FALSE(registry->lease(fileUrl(dir / "elsewhere"), inner));
  // The unpinned folder's alias is kept for a later pin.
  registry->rename(photos, "相册");
  ASSERT_TRUE(await(registry->pin(fileUrl(photos))));
  EXPECT_EQ(pinned(photos).name, "相册");
}

TEST(FolderShortcutTest, CoversItsFolderAndWhatIsBelow) {
  platform::testing::TempDir dir;
  FolderShortcut shortcut(QUrl::fromLocalFile(QString::fromStdString(dir.path())));
  EXPECT_TRUE(shortcut.scoped());
  struct Case {
    std::string path;
    bool covered;
  };
  // The folder itself counts, with or without a final slash. A longer name with the same beginning
  // does not, nor does a parent such as the root.
  const Case cases[] = {{dir.path(), true},        {dir.path() + "/", true},    {dir / "a/b", true},
                        {dir.path() + "x", false}, {dir.path() + "x/a", false}, {"/", false}};
  for (const auto& c : cases) EXPECT_EQ(shortcut.covers(c.path), c.covered) << c.path;
  // Coverage goes by the path's text: a missing folder gives a shortcut that is not scoped but
  // still covers what would lie below it.
  FolderShortcut gone(QUrl::fromLocalFile(QString::fromStdString(dir / "missing")));
  EXPECT_FALSE(gone.scoped());
  EXPECT_TRUE(gone.covers(dir / "missing/x"));
}

}  // namespace
}  // namespace pw::storage
