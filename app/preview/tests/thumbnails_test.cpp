/*
 * Drives Thumbnails with a generator whose requests end only when a test says so, to check
 * queueing, caching, cancellation, the locality test and the type icons. A load runs as a spawned
 * coroutine that writes its result into an Outcome; the generator stores the request's callback,
 * and finish() later runs it and so frees the slot. Between these steps the tests wait with
 * runUntil, because loads make progress in the background. Outcomes are written through plain
 * pointers, so each must outlive its load.
 */
#include "preview/thumbnails.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>

#include "fake_block_devices.h"
#include "preview/thumbnail_cache.h"
#include "preview_support.h"
#include "test_support.h"

namespace pw::preview {
namespace {

using platform::testing::ScopedEnv;
using platform::testing::TempDir;

// A generator whose requests finish when the test says so.
class SlowGenerator final : public ThumbnailGenerator {
 public:
  // Entries stay in the list after they finish, with `done` emptied. The list's size therefore
  // counts the requests ever made, and an index gives the order in which they started.
  struct Request {
    uint64_t id;
    std::string path;
    std::function<void(QImage)> done;
    bool cancelled = false;
  };

  // Holds the callback instead of calling it, which keeps the slot taken until finish(). The peak
  // in `maxRunning` lets a test prove afterwards that the limit was never passed, even between two
  // checks.
  uint64_t generate(const std::string& path, QSize, std::function<void(QImage)> done) override {
    requests.push_back({nextId, path, std::move(done)});
    ++running;
    maxRunning = std::max(maxRunning, running);
    return nextId++;
  }
  // Only marks the request. The callback stays and `running` is not lowered, so a test can still
  // deliver an image after the cancellation.
  void cancel(uint64_t id) override {
    for (auto& r : requests) {
      if (r.id == id) r.cancelled = true;
    }
  }
  // Finishes the request for `path` with `image`.
  void finish(const std::string& path, QImage image = {}) {
    for (auto& r : requests) {
      if (r.path == path && r.done) {
        --running;
        // The callback is moved out first, so a second finish() for the same path finds no match
        // and fails the test. A callback that leads to generate() may reallocate `requests`, so
        // `r` must not be touched after the call; `running` is lowered before it for the same
        // reason, or the follow-up request would count as one too many.
        std::exchange(r.done, {})(std::move(image));
        return;
      }
    }
    ADD_FAILURE() << "no running request for " << path;
  }
  // The pointer goes into the vector and holds only until the next generate(); it is null when the
  // path was never requested.
  const Request* find(const std::string& path) const {
    for (const auto& r : requests) {
      if (r.path == path) return &r;
    }
    return nullptr;
  }
  std::vector<std::string> started() const {
    std::vector<std::string> paths;
    for (const auto& r : requests) paths.push_back(r.path);
    return paths;
  }

  std::vector<Request> requests;
  uint64_t nextId = 1;
  int running = 0;
  int maxRunning = 0;
};

// `done` tells a load that ended without a thumbnail from one still under way, since `image` is
// empty in both cases.
struct Outcome {
  bool done = false;
  std::optional<QImage> image;
};

// Takes the strings by value, as the coroutine outlives the call that started it. `done` is set
// last, so a test that sees it can read `image`.
platform::Task<void> loadInto(Thumbnails* thumbnails, std::string path, std::string key,
                              Outcome* out) {
  out->image = co_await thumbnails->load(std::move(path), std::move(key), false);
  out->done = true;
}

class ThumbnailsTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::guiApplication(); }

  // The contents are plain text despite the .jpg names; the fake generator never opens the file.
  std::string file(const std::string& name) {
    std::string path = dir_ / name;
    std::ofstream(path) << "bytes of " << name;
    return path;
  }
  // The handle is needed only for cancelling: loads whose handle is dropped still run to their
  // end.
  platform::TaskHandle start(const std::string& path, Outcome* out) {
    return platform::spawn(loadInto(&thumbnails_, path, "key:" + path, out));
  }

  // The order of these members matters. `cache_` is built from `dir_`, and `thumbnails_` uses
  // `generator_`, so it must be created after it and destroyed before it.
  TempDir dir_;
  ScopedEnv cache_{"XDG_CACHE_HOME", dir_ / "cache"};
  SlowGenerator generator_;
  Thumbnails thumbnails_{generator_, [](const std::string&) { return true; }};
};

TEST_F(ThumbnailsTest, FourGenerateAtOnceAndTheRestQueueInOrder) {
  std::vector<std::string> paths;
  for (int i = 0; i < 6; ++i) paths.push_back(file("f" + std::to_string(i) + ".jpg"));
  Outcome outcomes[6];
  for (int i = 0; i < 6; ++i) start(paths[i], &outcomes[i]);

  ASSERT_TRUE(testing::runUntil([&] { return generator_.requests.size() == 4; }));
  EXPECT_EQ(thumbnails_.active(), 4);
  EXPECT_EQ(thumbnails_.waiting(), 2u);
  // The first four start in the order their locality tests end.
  auto first = generator_.started();
  // Single-digit names make the sorted order equal to the creation order.
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, std::vector(paths.begin(), paths.begin() + 4));

  // A hit in memory is answered while every slot is taken.
  QImage small(8, 8, QImage::Format_RGB32);
  small.fill(Qt::red);
  generator_.finish(paths[2], small);
  ASSERT_TRUE(
      testing::runUntil([&] { return outcomes[2].done && generator_.requests.size() == 5; }));
  ASSERT_TRUE(outcomes[2].image);
  EXPECT_EQ(outcomes[2].image->size(), QSize(8, 8));
  EXPECT_EQ(generator_.requests[4].path, paths[4]) << "the fifth starts first";
  Outcome again;
  start(paths[2], &again);
  ASSERT_TRUE(testing::runUntil([&] { return again.done; }));
  ASSERT_TRUE(again.image);
  // Requests 0, 1, 3 and 4 hold the four slots here, so an unchanged count of 5 shows that the
  // repeated load neither generated nor queued.
  EXPECT_EQ(generator_.requests.size(), 5u);
  EXPECT_TRUE(thumbnails_.cached("key:" + paths[2]));
  // Kept in the desktop's cache too (written in the background).
  ASSERT_TRUE(testing::runUntil(
      [&] { return std::filesystem::exists(cachedThumbnailPath(paths[2], CacheSize::large)); }));

  // A null image must free the slot as well, or the sixth file would never start.
  generator_.finish(paths[0]);  // no thumbnail: nothing cached
  ASSERT_TRUE(testing::runUntil([&] { return generator_.requests.size() == 6; }));
  EXPECT_EQ(generator_.requests[5].path, paths[5]);
  EXPECT_FALSE(outcomes[0].image);
  EXPECT_FALSE(thumbnails_.cached("key:" + paths[0]));

  // Files 0 and 2 have already finished; naming them again would fail in finish().
  for (int i : {1, 3, 4, 5}) generator_.finish(paths[i]);
  ASSERT_TRUE(testing::runUntil([&] {
    return std::all_of(std::begin(outcomes), std::end(outcomes), [](auto& o) { return o.done; });
  }));
  EXPECT_EQ(generator_.maxRunning, 4);
  EXPECT_EQ(thumbnails_.active(), 0);
  EXPECT_EQ(thumbnails_.waiting(), 0u);
}

TEST_F(ThumbnailsTest, CancelledLoadsGiveNothingAndPassTheirSlotOn) {
  std::vector<std::string> paths;
  for (int i = 0; i < 6; ++i) paths.push_back(file("c" + std::to_string(i) + ".jpg"));
  Outcome outcomes[6];
  std::vector<platform::TaskHandle> handles;
  for (int i = 0; i < 6; ++i) handles.push_back(start(paths[i], &outcomes[i]));
  ASSERT_TRUE(testing::runUntil([&] { return generator_.requests.size() == 4; }));
  EXPECT_EQ(thumbnails_.inFlight(), 6) << "four generating, two waiting for a slot";

  // The fifth is cancelled while it waits: when woken it hands its slot to
  // the sixth without generating.
  handles[4].cancel();
  // The first is cancelled in flight: its request is cancelled, and the image
  // the generator still delivers is not kept.
  handles[0].cancel();
  // Waits until the cancellation has reached the generator, so that the image delivered next
  // really arrives late.
  ASSERT_TRUE(testing::runUntil([&] { return generator_.find(paths[0])->cancelled; }));
  QImage late(4, 4, QImage::Format_RGB32);
  late.fill(Qt::blue);
  generator_.finish(paths[0], late);
  // One finished request moves two loads on: the slot of file 0 goes to file 4, which ends at
  // once, and then to file 5. The fifth request is therefore for paths[5].
  ASSERT_TRUE(
      testing::runUntil([&] { return outcomes[4].done && generator_.requests.size() == 5; }));
  EXPECT_EQ(generator_.requests[4].path, paths[5]);
  EXPECT_FALSE(outcomes[4].image);
  EXPECT_FALSE(outcomes[0].image);
  EXPECT_FALSE(thumbnails_.cached("key:" + paths[0]));

  // File 4 is left out because it never made a request.
  for (int i : {1, 2, 3, 5}) generator_.finish(paths[i]);
  ASSERT_TRUE(testing::runUntil([&] { return outcomes[5].done && thumbnails_.active() == 0; }));
  EXPECT_EQ(thumbnails_.inFlight(), 0) << "cancelled loads included";
}

TEST_F(ThumbnailsTest, NothingIsRequestedForFilesThatAreNotLocal) {
  // Shares the fixture's generator but refuses each path, so an empty request list shows that the
  // check comes before generating.
  Thumbnails remote(generator_, [](const std::string&) { return false; });
  Outcome outcome;
  platform::spawn(loadInto(&remote, file("r.jpg"), "key:r", &outcome));
  ASSERT_TRUE(testing::runUntil([&] { return outcome.done; }));
  EXPECT_FALSE(outcome.image);
  EXPECT_TRUE(generator_.requests.empty());
  EXPECT_EQ(remote.active(), 0);
}

TEST(ThumbnailLocalityTest, LocalDisksPassAndFuseOrNetworkMountsDoNot) {
  TempDir dir;
  // Resolves symbolic links in the temporary path, so that the mount points written below are
  // spelled like the real location.
  const std::string root = std::filesystem::canonical(dir.path()).string();
  std::filesystem::create_directories(root + "/fuse");
  std::filesystem::create_directories(root + "/share");
  std::filesystem::create_directories(root + "/folder");
  for (const char* name : {"/a.jpg", "/fuse/b.jpg", "/share/c.jpg"}) {
    std::ofstream(root + name) << "x";
  }
  std::filesystem::create_symlink(root + "/a.jpg", root + "/link.jpg");
  struct stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  // The files' real device number goes into the invented table. As the three mounts share it, the
  // device alone cannot tell a.jpg from fuse/b.jpg; the longer mount point has to decide.
  const std::string dev = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  // The folder as a tmpfs mount, with a FUSE mount and a CIFS share on the
  // same device below it (as a bind would show them).
  const std::string text = "20 1 " + dev + " / " + root + " rw - tmpfs tmpfs rw\n" + "21 20 " +
                           dev + " / " + root + "/fuse rw - fuse.rclone remote: rw\n" + "22 20 " +
                           dev + " / " + root + "/share rw - cifs //nas/s rw\n";
  platform::testing::FakeBlockDevices devices;
  auto mounts = platform::MountTable::parse(text, devices, "/home/u");

  struct Case {
    std::string path;
    bool local;
  };
  // The last three lie on the local mount and are still refused: a link even though its target
  // passes, a folder, and a name that does not exist.
  const Case cases[] = {
      {root + "/a.jpg", true},     {root + "/fuse/b.jpg", false}, {root + "/share/c.jpg", false},
      {root + "/link.jpg", false}, {root + "/folder", false},     {root + "/missing.jpg", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Thumbnails::isLocal(c.path, mounts), c.local);
  }
}

TEST_F(ThumbnailsTest, IconsByTypeFromTheTheme) {
  using core::FileKind;
  browser::BrowserFile folder = testing::row("/p/dir/", FileKind::Folder);
  folder.isDirectory = true;
  browser::BrowserFile link = testing::row("/p/l.jpg", FileKind::Image);
  link.isLink = true;
  struct Case {
    browser::BrowserFile file;
    QString key;
    QString icon;
  };
  // A link named l.jpg gives "/link", not "jpg", so being a link wins over the extension. The
  // slash keeps the two special keys apart from extensions, which cannot contain one. An unknown
  // extension keeps its own key but shares the generic icon with a name that has none.
  const Case cases[] = {
      {folder, "/folder", "folder"},
      {link, "/link", "inode-symlink"},
      {testing::row("/p/a.jpg", FileKind::Image), "jpg", "image-x-generic"},
      {testing::row("/p/b.mp4", FileKind::Video), "mp4", "video-x-generic"},
      {testing::row("/p/c.txt", FileKind::Document), "txt", "text-x-generic"},
      {testing::row("/p/noext", FileKind::Document), "", "application-x-generic"},
      {testing::row("/p/d.zzqq", FileKind::Document), "zzqq", "application-x-generic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.toStdString());
    EXPECT_EQ(Thumbnails::iconKey(c.file), c.key);
    QIcon icon = thumbnails_.icon(c.file);
    EXPECT_FALSE(icon.isNull());
    EXPECT_EQ(icon.name(), c.icon);
  }
}

}  // namespace
}  // namespace pw::preview
