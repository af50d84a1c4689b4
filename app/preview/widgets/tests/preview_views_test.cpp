/*
 * Tests FileIcon and FileArtwork against files in a temporary folder: when a row gets a thumbnail,
 * when a load is kept or cancelled, and what an offline row shows. The fixture writes the sample
 * files and wires Thumbnails to a ProcessThumbnailer. Two tests use OpenGenerator instead, which
 * lets them hold a request open and watch its cancellation. Results arrive through the event loop,
 * so the tests wait with runUntil or qWait before checking them.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QPdfWriter>
#include <filesystem>
#include <fstream>

#include "platform/file_io.h"
#include "preview/file_artwork.h"
#include "preview/file_icon.h"
#include "preview/offline_artwork.h"
#include "preview/preview_keys.h"
#include "preview/process_thumbnailer.h"
#include "preview_support.h"
#include "sources/saved_folder.h"
#include "test_support.h"

#if defined(__SANITIZE_ADDRESS__)
// Fontconfig keeps its caches until the process ends; text in widgets loads it.
// The media player's sound server client and its GLib main context (GStreamer)
// are not torn down at exit either.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libpulse.so\nleak:libglib-2.0.so\n";
}
#endif

namespace pw::preview {
namespace {

using browser::BrowserFile;
using core::FileKind;
using platform::testing::ScopedEnv;
using platform::testing::TempDir;
namespace fs = std::filesystem;

QApplication& application() { return testing::application<QApplication>(); }

using testing::runUntil;

// Requests stay open until cancelled, then end without an image.
class OpenGenerator final : public ThumbnailGenerator {
 public:
  uint64_t generate(const std::string& path, QSize, std::function<void(QImage)> done) override {
    paths.push_back(path);
    pending[next] = std::move(done);
    return next++;
  }
  // An id no longer pending is ignored, so cancelled lists a request once. The callback is moved
  // out and its entry erased before the call, so a callback that starts or cancels another request
  // finds the map consistent.
  void cancel(uint64_t id) override {
    auto it = pending.find(id);
    if (it == pending.end()) return;
    cancelled.push_back(id);
    auto done = std::move(it->second);
    pending.erase(it);
    done(QImage());
  }
  std::vector<std::string> paths;
  std::map<uint64_t, std::function<void(QImage)>> pending;
  std::vector<uint64_t> cancelled;
  uint64_t next = 1;
};

class PreviewViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    application();
    QImage picture(1200, 800, QImage::Format_RGB32);
    picture.fill(QColor(0x20, 0x90, 0xc0));
    // The temporary painter ends with this statement, before the picture is saved.
    QPainter(&picture).fillRect(0, 0, 600, 400, QColor(0xf0, 0xc0, 0x20));
    ASSERT_TRUE(picture.save(QString::fromStdString(dir_ / "photo.jpg"), "JPEG"));
    {
      // The scope ends the painter and then the writer, so the PDF is complete on disk before a
      // test opens it.
      QPdfWriter pdf(QString::fromStdString(dir_ / "paper.pdf"));
      QPainter painter(&pdf);
      painter.fillRect(QRect(500, 500, 6000, 900), Qt::darkGreen);
      painter.fillRect(QRect(500, 2000, 8000, 400), Qt::gray);
    }
    std::ofstream(dir_ / "notes.txt") << "text\n";
    fs::create_directory(dir_ / "folder");
  }

  // Reads the file's real facts but takes the kind from the argument, so a case chooses the kind
  // itself.
  BrowserFile file(const std::string& name, FileKind kind) {
    BrowserFile f = BrowserFile::listing(dir_ / name, browser::FileFacts::read(dir_ / name),
                                         sources::Device::startup(), dir_.path());
    f.kind = kind;
    return f;
  }

  // The declaration order matters: the folder comes first because the cache and data homes lie in
  // it, and the thumbnailer comes before the Thumbnails that use it. Destruction runs the other
  // way round.
  TempDir dir_;
  ScopedEnv cache_{"XDG_CACHE_HOME", dir_ / "cache"};
  ScopedEnv data_{"XDG_DATA_HOME", dir_ / "data"};
  ProcessThumbnailer thumbnailer_{QStringLiteral(PW_THUMBNAILER)};
  Thumbnails thumbnails_{thumbnailer_, [](const std::string&) { return true; }};
};

TEST_F(PreviewViewsTest, IconsTurnIntoThumbnailsOnlyWhenTheRowHasAKey) {
  struct Case {
    std::string name;
    FileKind kind;
    bool preview;
    QString icon;
    bool thumbnail;
  };
  // The PDF gets a key only with preview set, the photo also without it; the folder gets none even
  // with it.
  const Case cases[] = {
      {"folder", FileKind::Folder, true, "folder", false},
      {"notes.txt", FileKind::Document, false, "text-x-generic", false},
      {"paper.pdf", FileKind::Document, false, "x-office-document", false},
      {"paper.pdf", FileKind::Document, true, "x-office-document", true},
      {"photo.jpg", FileKind::Image, false, "image-x-generic", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.preview ? " large" : ""));
    FileIcon icon(nullptr, &thumbnails_);
    icon.setFile(file(c.name, c.kind), false, 36, c.preview);
    EXPECT_EQ(icon.iconName(), c.icon);
    EXPECT_EQ(icon.key().has_value(), c.thumbnail);
    if (c.thumbnail) {
      ASSERT_TRUE(runUntil([&] { return icon.showsThumbnail(); }));
    } else {
      EXPECT_FALSE(icon.loading());
    }
  }
  // Cached now: a new icon of the photo shows it at once, without a load.
  FileIcon again(nullptr, &thumbnails_);
  again.setFile(file("photo.jpg", FileKind::Image));
  EXPECT_TRUE(again.showsThumbnail());
  EXPECT_FALSE(again.loading());
}

TEST_F(PreviewViewsTest, AnotherFileCancelsTheLoadUnderWay) {
  OpenGenerator generator;
  Thumbnails thumbnails(generator, [](const std::string&) { return true; });
  // Not a real JPEG, which does not matter here: OpenGenerator does not open the file.
  std::ofstream(dir_ / "second.jpg") << "x";
  auto icon_ = std::make_unique<FileIcon>(nullptr, &thumbnails);
  FileIcon& icon = *icon_;
  icon.setFile(file("photo.jpg", FileKind::Image));
  ASSERT_TRUE(runUntil([&] { return generator.paths.size() == 1; }));
  icon.setFile(file("second.jpg", FileKind::Image));
  ASSERT_TRUE(runUntil([&] { return generator.paths.size() == 2; }));
  // Request 1 is the photo's. Its cancellation ended it with a null image, which must not show up
  // in the icon.
  EXPECT_EQ(generator.cancelled, std::vector<uint64_t>{1});
  EXPECT_FALSE(icon.showsThumbnail());
  // The same key again keeps its load.
  icon.setFile(file("second.jpg", FileKind::Image));
  EXPECT_TRUE(icon.loading());
  EXPECT_EQ(generator.cancelled.size(), 1u);
  // Gone: its load is cancelled and hands its slot back.
  icon_.reset();
  ASSERT_TRUE(runUntil([&] { return generator.pending.empty() && thumbnails.active() == 0; }));
}

TEST_F(PreviewViewsTest, AnIconGoneBeforeItsLoadStartedLeavesTheThumbnailsAlone) {
  // The icon and its Thumbnails go in the same turn, before the load's task
  // has started: the task must not reach the destroyed Thumbnails.
  OpenGenerator generator;
  auto thumbnails =
      std::make_unique<Thumbnails>(generator, [](const std::string&) { return true; });
  auto icon = std::make_unique<FileIcon>(nullptr, thumbnails.get());
  icon->setFile(file("photo.jpg", FileKind::Image));
  // The load counts as running although no turn of the event loop has let its task begin.
  ASSERT_TRUE(icon->loading());
  // The icon goes before the Thumbnails it refers to. The task was given a raw pointer to them,
  // which dangles after the next line.
  icon.reset();
  thumbnails.reset();
  // If the cancelled task still gets a turn here, it finds the icon gone and returns before it
  // reaches the generator.
  QTest::qWait(20);
  EXPECT_TRUE(generator.paths.empty());
}

TEST_F(PreviewViewsTest, OfflineArtworkShowsTheSavedPreviewOrTheNotice) {
  ASSERT_TRUE(platform::makePrivateFolders(sources::SavedFolder::directory()));
  sources::SavedFolder location;
  location.id = QUuid("{7d2e4c1a-1111-4a2b-8c3d-0e1f2a3b4c5d}");
  location.path = dir_.path();
  ASSERT_TRUE(sources::SavedFolder::save({location}));
  BrowserFile pinned = file("photo.jpg", FileKind::Image);
  pinned.device = location.device();
  pinned.relative = "photo.jpg";
  // Differs from pinned in its relative path alone, and no preview is written for it.
  BrowserFile other = pinned;
  other.relative = "other.jpg";

  QImage picture(300, 200, QImage::Format_RGB32);
  picture.fill(Qt::magenta);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  picture.save(&buffer, "PNG");
  platform::Cancellation cancel;
  ASSERT_TRUE(OfflineArtwork::writeNow(png, pinned, cancel));

  FileArtwork artwork(nullptr, &thumbnails_);
  artwork.setFile(pinned, false, true);
  // No event loop has run since setFile, so the read has not delivered yet.
  EXPECT_TRUE(artwork.showsNotice()) << "while the saved preview is read";
  ASSERT_TRUE(runUntil([&] { return artwork.showsSaved(); }));
  EXPECT_FALSE(artwork.icon().isVisible());
  EXPECT_FALSE(artwork.icon().loading()) << "offline rows make no thumbnail";

  // Another offline row clears the first one's preview; it has none.
  artwork.setFile(other, false, true);
  // setFile itself clears the old picture, so this holds without waiting.
  EXPECT_FALSE(artwork.showsSaved());
  // Time for a late or wrong picture to arrive; the notice has to stay.
  QTest::qWait(50);
  EXPECT_TRUE(artwork.showsNotice());
}

TEST_F(PreviewViewsTest, Screenshot) {
  // Owns the icons and artworks as children, so they are gone before the fixture's Thumbnails.
  QWidget window;
  window.setAutoFillBackground(true);
  auto* grid = new QGridLayout(&window);
  const std::pair<const char*, FileKind> rows[] = {
      {"folder", FileKind::Folder},
      {"notes.txt", FileKind::Document},
      {"paper.pdf", FileKind::Document},
      {"photo.jpg", FileKind::Image},
  };
  std::vector<FileIcon*> icons;
  int column = 0;
  for (const auto& [name, kind] : rows) {
    auto* icon = new FileIcon(&window, &thumbnails_);
    icon->setFile(file(name, kind), false, 64, false);
    // A 3:2 thumbnail is drawn 90 by 60 in this; a type icon gets a 64 pixel square.
    icon->setFixedSize(90, 64);
    grid->addWidget(icon, 0, column);
    grid->addWidget(new QLabel(QString::fromUtf8(name)), 1, column, Qt::AlignHCenter);
    icons.push_back(icon);
    ++column;
  }
  auto* online = new FileArtwork(&window, &thumbnails_);
  online->setFile(file("paper.pdf", FileKind::Document), true, false);
  // Exactly 3:2, so the frame fills the whole widget.
  online->setFixedSize(300, 200);
  auto* offline = new FileArtwork(&window, &thumbnails_);
  // Nothing has been saved in this test, so the offline artwork is left with the notice.
  offline->setFile(file("photo.jpg", FileKind::Image), false, true);
  offline->setFixedSize(300, 200);
  grid->addWidget(online, 2, 0, 1, 2);
  grid->addWidget(offline, 2, 2, 1, 2);
  window.resize(640, 360);
  window.show();
  // Waits for the photo's small thumbnail and the PDF's large one; without this the screenshot
  // would depend on how fast they load.
  ASSERT_TRUE(
      runUntil([&] { return icons[3]->showsThumbnail() && online->icon().showsThumbnail(); }));
  EXPECT_FALSE(icons[1]->showsThumbnail());
  EXPECT_TRUE(offline->showsNotice());
  fs::create_directories(PW_SCREENS);
  EXPECT_TRUE(window.grab().save(PW_SCREENS "/preview_icons.png"));
}

}  // namespace
}  // namespace pw::preview
