// The thumbnailer child process and the desktop's thumbnail cache, with real
// files: pictures, a PDF, a video, an MP3 with cover art, and files that have
// no thumbnail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QImageReader>
#include <QPainter>
#include <QPdfWriter>
#include <filesystem>
#include <fstream>

#include "platform/file_io.h"
#include "preview/process_thumbnailer.h"
#include "preview/thumbnail_cache.h"
#include "preview/thumbnails.h"
#include "preview_support.h"
#include "test_support.h"

namespace pw::preview {
namespace {

using platform::testing::ScopedEnv;
using platform::testing::TempDir;
namespace fs = std::filesystem;

// Counts the requests it passes on to the real thumbnailer.
class CountingGenerator final : public ThumbnailGenerator {
 public:
  explicit CountingGenerator(ThumbnailGenerator& inner) : inner_(inner) {}
  uint64_t generate(const std::string& path, QSize box, std::function<void(QImage)> done) override {
    ++count;
    return inner_.generate(path, box, std::move(done));
  }
  void cancel(uint64_t id) override { inner_.cancel(id); }
  int count = 0;

 private:
  ThumbnailGenerator& inner_;
};

QImage generateOnce(ThumbnailGenerator& generator, const std::string& path, QSize box) {
  std::optional<QImage> result;
  generator.generate(path, box, [&](QImage image) { result = std::move(image); });
  EXPECT_TRUE(testing::runUntil([&] { return result.has_value(); }));
  return result.value_or(QImage());
}

bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

class ThumbnailerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::guiApplication();
    QImage picture(1200, 800, QImage::Format_RGB32);
    picture.fill(QColor(0x20, 0x90, 0xc0));
    QPainter(&picture).fillRect(0, 0, 600, 400, Qt::yellow);
    ASSERT_TRUE(picture.save(QString::fromStdString(dir_ / "photo.jpg"), "JPEG"));

    QPdfWriter pdf(QString::fromStdString(dir_ / "paper.pdf"));
    QPainter painter(&pdf);
    // Shapes only: text would load fonts, which the leak checker blames.
    painter.fillRect(QRect(500, 500, 3000, 2000), Qt::darkGreen);
    painter.end();

    std::ofstream(dir_ / "notes.txt") << "plain text has no thumbnail\n";
  }

  // Made with ffmpeg: a short test-pattern video, an MP3 with the photo as
  // its cover, and the first third of the video.
  void makeMedia() {
    ASSERT_TRUE(
        run("ffmpeg -y -f lavfi -i testsrc=duration=2:size=320x240:rate=10 -pix_fmt yuv420p " +
            (dir_ / "clip.mp4")));
    ASSERT_TRUE(run("ffmpeg -y -f lavfi -i sine=duration=1 -i " + (dir_ / "photo.jpg") +
                    " -map 0 -map 1 -c:v mjpeg -disposition:v attached_pic -id3v2_version 3 " +
                    (dir_ / "song.mp3")));
    auto size = fs::file_size(dir_ / "clip.mp4");
    fs::copy_file(dir_ / "clip.mp4", dir_ / "broken.mp4");
    fs::resize_file(dir_ / "broken.mp4", size / 3);
  }

  TempDir dir_;
  ScopedEnv cache_{"XDG_CACHE_HOME", dir_ / "cache"};
  ProcessThumbnailer thumbnailer_{QStringLiteral(PW_THUMBNAILER)};
};

TEST_F(ThumbnailerTest, KindsWithAndWithoutThumbnails) {
  makeMedia();
  std::ofstream(dir_ / "cut.jpg") << std::string(300, '\xff');  // a JPEG cut short
  struct Case {
    std::string name;
    bool thumbnail;
  };
  const Case cases[] = {
      {"photo.jpg", true},  {"paper.pdf", true},   {"clip.mp4", true}, {"song.mp3", true},
      {"notes.txt", false}, {"broken.mp4", false}, {"cut.jpg", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QImage image = generateOnce(thumbnailer_, dir_ / c.name, QSize(256, 256));
    EXPECT_EQ(!image.isNull(), c.thumbnail);
    if (!image.isNull()) {
      EXPECT_TRUE(image.width() == 256 || image.height() == 256) << "scaled to fit the box";
      EXPECT_LE(image.width(), 256);
      EXPECT_LE(image.height(), 256);
    }
  }
  EXPECT_EQ(thumbnailer_.running(), 0u);
}

// A PDF's first page is drawn on white paper: its margins are opaque white,
// its drawing keeps its colour, so the page shows as a page, not as a blank
// tile on whatever lies under it.
TEST_F(ThumbnailerTest, APdfPageIsDrawnOnWhitePaper) {
  QImage page = generateOnce(thumbnailer_, dir_ / "paper.pdf", QSize(256, 256));
  ASSERT_FALSE(page.isNull());
  EXPECT_FALSE(page.hasAlphaChannel());
  const QColor corner = page.pixelColor(1, 1);
  EXPECT_EQ(corner.alpha(), 255);
  EXPECT_GE(std::min({corner.red(), corner.green(), corner.blue()}), 250) << "white paper";
  // The dark green rectangle lies in the page's upper left part.
  const QColor drawn = page.pixelColor(page.width() / 4, page.height() / 8);
  EXPECT_LT(drawn.red(), 80);
  EXPECT_GT(drawn.green(), drawn.red());
}

TEST_F(ThumbnailerTest, AHangingChildIsKilledAtItsLimit) {
  ProcessThumbnailer hanging("/bin/sh", {"-c", "sleep 60", "sh"}, std::chrono::milliseconds(200));
  QImage image = generateOnce(hanging, dir_ / "photo.jpg", QSize(256, 256));
  EXPECT_TRUE(image.isNull());
  EXPECT_EQ(hanging.killed(), 1);
  EXPECT_EQ(hanging.running(), 0u);

  // Cancelled: killed too, and the load gives nothing.
  std::optional<QImage> result;
  uint64_t id = hanging.generate(dir_ / "photo.jpg", QSize(256, 256),
                                 [&](QImage i) { result = std::move(i); });
  hanging.cancel(id);
  ASSERT_TRUE(testing::runUntil([&] { return result.has_value(); }));
  EXPECT_TRUE(result->isNull());
  EXPECT_EQ(hanging.killed(), 1) << "a cancellation is no timeout";
}

struct Loaded {
  bool done = false;
  std::optional<QImage> image;
};

platform::Task<void> loadInto(Thumbnails* thumbnails, std::string path, std::string key, bool large,
                              Loaded* out) {
  out->image = co_await thumbnails->load(std::move(path), std::move(key), large);
  out->done = true;
}

std::optional<QImage> load(Thumbnails& thumbnails, const std::string& path, const std::string& key,
                           bool large = false) {
  Loaded loaded;
  platform::spawn(loadInto(&thumbnails, path, key, large, &loaded));
  EXPECT_TRUE(testing::runUntil([&] { return loaded.done; }));
  return loaded.image;
}

TEST_F(ThumbnailerTest, TheDesktopCacheIsWrittenReadAndRenewed) {
  const std::string photo = dir_ / "photo.jpg";
  auto local = [](const std::string&) { return true; };
  {
    CountingGenerator counting(thumbnailer_);
    Thumbnails thumbnails(counting, local);
    auto image = load(thumbnails, photo, "k1");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 192) << "fits 96 × 96 at scale 2";
    EXPECT_NEAR(image->height(), 128, 1);
    EXPECT_EQ(counting.count, 1);
    auto big = load(thumbnails, photo, "k1-large", true);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->width(), 780);
    EXPECT_NEAR(big->height(), 520, 1);
  }

  const std::string cached = cachedThumbnailPath(photo, CacheSize::large);
  EXPECT_TRUE(cached.starts_with(dir_ / "cache/thumbnails/large/"));
  ASSERT_TRUE(testing::runUntil([&] { return fs::exists(cached); }));
  ASSERT_TRUE(testing::runUntil(
      [&] { return fs::exists(cachedThumbnailPath(photo, CacheSize::xxLarge)); }));
  struct stat st {};
  ASSERT_EQ(::stat(photo.c_str(), &st), 0);
  {
    QImage reader(QString::fromStdString(cached));
    EXPECT_EQ(reader.text("Thumb::URI"), "file://" + QString::fromStdString(photo));
    EXPECT_EQ(reader.text("Thumb::MTime"), QString::number(st.st_mtim.tv_sec));
    EXPECT_EQ(reader.text("Thumb::Size"), QString::number(st.st_size));
    EXPECT_EQ(reader.text("Thumb::Mimetype"), "image/jpeg");
    EXPECT_EQ(reader.size().width(), 256);
    struct stat cst {};
    ASSERT_EQ(::stat(cached.c_str(), &cst), 0);
    EXPECT_EQ(cst.st_mode & 0777, 0600u);
  }

  // A fresh process (empty memory cache): the matching file is used as is.
  {
    CountingGenerator counting(thumbnailer_);
    Thumbnails thumbnails(counting, local);
    ASSERT_TRUE(load(thumbnails, photo, "k2"));
    EXPECT_EQ(counting.count, 0);

    // Touched: the time no longer matches and a new thumbnail is made.
    struct timespec times[2] = {{0, UTIME_OMIT}, {st.st_mtim.tv_sec + 100, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, photo.c_str(), times, 0), 0);
    ASSERT_TRUE(load(thumbnails, photo, "k3"));
    EXPECT_EQ(counting.count, 1);
    ASSERT_TRUE(testing::runUntil([&] {
      return QImage(QString::fromStdString(cached)).text("Thumb::MTime") ==
             QString::number(st.st_mtim.tv_sec + 100);
    }));

    // A file that has none: nothing, and nothing in the cache.
    EXPECT_FALSE(load(thumbnails, dir_ / "notes.txt", "k4"));
    EXPECT_FALSE(fs::exists(cachedThumbnailPath(dir_ / "notes.txt", CacheSize::large)));
  }
}

// Writes killed midway leave temporaries in the desktop's cache: the first
// write of a run into a size's folder removes ours, and leaves what other
// programs keep there.
TEST_F(ThumbnailerTest, TheFirstWriteIntoTheCacheRemovesWhatOurWritesLeft) {
  const std::string cached = cachedThumbnailPath(dir_ / "photo.jpg", CacheSize::large);
  const std::string folder = fs::path(cached).parent_path().string();
  const std::string other = cachedThumbnailPath(dir_ / "other.jpg", CacheSize::large);
  ASSERT_TRUE(platform::makePrivateFolders(folder));
  const std::vector<std::string> ours{other + ".tmp-K1ll3d", cached + ".tmp-a1b2c3"};
  const std::vector<std::string> theirs{other + ".Ab12Cd", folder + "/notes.png.tmp-a1B2c3",
                                        other + ".tmp-abc"};
  for (const auto& path : ours) std::ofstream(path) << "half";
  for (const auto& path : theirs) std::ofstream(path) << "theirs";
  ASSERT_TRUE(writeCachedThumbnail(dir_ / "photo.jpg", CacheSize::large, 1700000000, 10,
                                   "image/jpeg", QImage(8, 8, QImage::Format_RGB32)));
  EXPECT_TRUE(fs::exists(cached));
  for (const auto& path : ours) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : theirs) EXPECT_TRUE(fs::exists(path)) << path;
}

}  // namespace
}  // namespace pw::preview
