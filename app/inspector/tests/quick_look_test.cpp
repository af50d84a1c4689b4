/*
 * Drives the QuickLook sheet through its rows: position and step buttons, thumbnails fetched from
 * a network source, saved and live previews of local files, and screenshots. The fixture builds
 * the sheet with a fake fetch and a step callback that records into moves_. A test sets answer_,
 * may hold the fetch back with hold_, calls setRow() and then runs the event loop until the sheet
 * has settled. The fetch runs off the test's thread, so what the two share is atomic or passed
 * under mutex_.
 */
#include "inspector/quick_look.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QToolButton>
#include <atomic>
#include <mutex>

#include "preview/file_artwork.h"
#include "preview/fitted_picture.h"
#include "preview/preview_widget.h"
#include "preview/thumbnails.h"

namespace pw::inspector {

// Defined in pdf_facts_test.cpp; both files use the one application of the test program.
QApplication& application();

namespace {

using browser::BrowserFile;
using browser::FileKind;

// Never answers; a cancelled request ends without an image.
class SilentGenerator final : public preview::ThumbnailGenerator {
 public:
  // Keeps the callback under a new id, counted from 1, and leaves it there until cancel() is
  // called with that id.
  uint64_t generate(const std::string&, QSize, std::function<void(QImage)> done) override {
    pending_[next_] = std::move(done);
    return next_++;
  }
  void cancel(uint64_t id) override {
    if (auto it = pending_.find(id); it != pending_.end()) {
      // The callback is moved out and its entry erased before it runs, so it may call generate()
      // or cancel() again without upsetting the iterator. An unknown or already cancelled id does
      // nothing.
      auto done = std::move(it->second);
      pending_.erase(it);
      done(QImage());
    }
  }

 private:
  std::map<uint64_t, std::function<void(QImage)>> pending_;
  uint64_t next_ = 1;
};

// Encodes a plain 60 by 40 picture in memory, as the bytes a source would answer with.
QByteArray pngBytes() {
  QImage image(60, 40, QImage::Format_RGB32);
  image.fill(QColor(0x30, 0x80, 0xc0));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// Each call makes a new id, so tests that need several rows of one source call it once and keep
// the device.
sources::Device nasDevice() {
  sources::NASLocation nas;
  nas.id = QUuid::createUuid();
  nas.name = "家庭 NAS";
  nas.endpoint = "http://nas.local:8080";
  nas.share = "photos";
  return {"家庭 NAS", sources::StorageKind::network, "/", nas.id, std::nullopt, nas};
}

BrowserFile row(const std::string& relative, FileKind kind, const sources::Device& device) {
  BrowserFile file;
  file.device = device;
  file.relative = relative;
  // Without a slash rfind() gives npos, and npos + 1 wraps to 0: "a.jpg" stays whole, while a path
  // with folders keeps what follows its last slash.
  file.name = relative.substr(relative.rfind('/') + 1);
  file.url = "/srv/photos/" + relative;
  file.id = "nas/" + relative;
  file.kind = kind;
  file.ext = file.name.substr(file.name.rfind('.') + 1);
  file.bytes = 2048;
  return file;
}

// The application exists before the fixture's sheet is made.
struct WithApplication {
  WithApplication() { application(); }
};

// Base classes are constructed before members, so WithApplication has made the application by the
// time the sheet_ widget is built.
class QuickLookTest : public ::testing::Test, WithApplication {
 protected:
  // The fetch the sheet makes: counted, answered by `answer_`, held back
  // while `hold_` is set.
  QuickLook::NasThumbnail fetch() {
    return [this](const sources::NASLocation&,
                  const std::string& relative) -> platform::Result<std::vector<uint8_t>> {
      // Counted before the hold, so a test can see that a request has begun while it is still
      // unanswered. The path is recorded and the answer read only after the hold ends.
      ++calls_;
      while (hold_) QThread::msleep(2);
      std::lock_guard lock(mutex_);
      asked_.push_back(relative);
      return answer_;
    };
  }
  void answer(platform::Result<std::vector<uint8_t>> a) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(a);
  }
  static std::vector<uint8_t> bytes(const QByteArray& b) { return {b.begin(), b.end()}; }
  // Runs the event loop until the sheet's fetch has ended.
  static bool settle(const QuickLook& sheet) {
    // Gives up after a minute and returns false. Waiting this way keeps events running, which a
    // plain sleep would not.
    return QTest::qWaitFor([&] { return !sheet.fetching(); }, 60000);
  }

  SilentGenerator generator_;
  preview::Thumbnails thumbnails_{generator_, [](const std::string&) { return false; }};
  std::atomic<int> calls_ = 0;
  std::atomic<bool> hold_ = false;
  std::mutex mutex_;
  std::vector<std::string> asked_;
  platform::Result<std::vector<uint8_t>> answer_ = std::vector<uint8_t>{};
  std::vector<int> moves_;
  // Declared last, so it is built after the members its callbacks use and destroyed before them.
  QuickLook sheet_{fetch(), [this](int step) { moves_.push_back(step); }, nullptr, &thumbnails_};
};

TEST_F(QuickLookTest, PositionAndStepButtons) {
  BrowserFile file = row("a.jpg", FileKind::Image, nasDevice());
  struct Case {
    int index, count;
    QString position;
    bool previous, next;
  };
  // The index counts from zero and the position from one: index 1233 of 12345 reads "1234 /
  // 12345". Previous is off at index 0 and next at count - 1, so a single row has both off.
  const Case cases[] = {
      {0, 1, "1 / 1", false, false},
      {0, 3, "1 / 3", false, true},
      {1, 3, "2 / 3", true, true},
      {2, 3, "3 / 3", true, false},
      {1233, 12345, "1234 / 12345", true, true},  // no digit grouping
  };
  for (const auto& c : cases) {
    sheet_.setRow(file, true, c.index, c.count);
    EXPECT_EQ(sheet_.position(), c.position);
    EXPECT_EQ(sheet_.previousButton()->isEnabled(), c.previous) << c.position.toStdString();
    EXPECT_EQ(sheet_.nextButton()->isEnabled(), c.next) << c.position.toStdString();
  }
  EXPECT_EQ(sheet_.previousButton()->toolTip(), QStringLiteral("上一个（← 或 ↑）"));
  EXPECT_EQ(sheet_.nextButton()->toolTip(), QStringLiteral("下一个（→ 或 ↓）"));
  sheet_.setRow(file, true, 1, 3);
  sheet_.previousButton()->click();
  sheet_.nextButton()->click();
  // A click reports only its direction, -1 or 1; choosing the new row is left to the owner of the
  // callback.
  EXPECT_EQ(moves_, (std::vector<int>{-1, 1}));
  EXPECT_TRUE(sheet_.doneButton()->isDefault());
  EXPECT_EQ(sheet_.doneButton()->text(), QStringLiteral("完成"));
}

TEST_F(QuickLookTest, NasRowsAskOnlyForPicturesOfOnlineSources) {
  const sources::Device nas = nasDevice();
  answer(bytes(pngBytes()));
  struct Case {
    std::string what;
    BrowserFile file;
    bool offline;
    QString message;
  };
  BrowserFile noPath = row("b.jpg", FileKind::Image, nas);
  // Without the relative path there is nothing to ask the source for, even though the row is a
  // picture and online.
  noPath.relative.reset();
  const Case cases[] = {
      {"an offline picture", row("a.jpg", FileKind::Image, nas), true, "离线目录不含原件"},
      {"a document", row("notes.pdf", FileKind::Document, nas), false, "请挂载共享后打开原件"},
      {"a picture without its path on the share", noPath, false, "请挂载共享后打开原件"},
  };
  for (const auto& c : cases) {
    sheet_.setRow(c.file, c.offline, 0, 1);
    EXPECT_EQ(sheet_.area(), QuickLook::Area::nas) << c.what;
    EXPECT_FALSE(sheet_.fetching()) << c.what;
    // Gives a fetch started by mistake time to show up in calls_, which is checked after the loop.
    QTest::qWait(20);
    EXPECT_EQ(sheet_.message(), c.message) << c.what;
    EXPECT_FALSE(sheet_.showsThumbnail()) << c.what;
  }
  EXPECT_EQ(calls_, 0);
  // The notice's text: the hit's excerpt, else the full path.
  EXPECT_EQ(sheet_.notice(), QStringLiteral("/srv/photos/b.jpg"));
  BrowserFile hit = row("c.pdf", FileKind::Document, nas);
  hit.excerpt = "季度报告的摘要";
  sheet_.setRow(hit, false, 0, 1);
  EXPECT_EQ(sheet_.notice(), QStringLiteral("季度报告的摘要"));
}

TEST_F(QuickLookTest, FetchedThumbnailsAndTheirFailures) {
  const sources::Device nas = nasDevice();
  struct Case {
    std::string what;
    platform::Result<std::vector<uint8_t>> answer;
    bool thumbnail;
    QString message;
  };
  // The first case expects the "no thumbnail" text as well: message() ends up the same for any
  // answer that arrives, and showsThumbnail() tells whether it was a picture. Only a failed
  // request has a text of its own.
  const Case cases[] = {
      {"a picture", bytes(pngBytes()), true, "没有可用的缩略图"},
      {"bytes that are no picture", bytes(QByteArray("<html>")), false, "没有可用的缩略图"},
      {"a failed request", std::unexpected(platform::coreError("timeout")), false,
       "无法获取缩略图"},
  };
  int n = 0;
  for (const auto& c : cases) {
    answer(c.answer);
    // Set before setRow(), so the fetch cannot finish before the waiting state below has been
    // checked.
    hold_ = true;
    // The counter gives each case a new name, p0.jpg to p2.jpg, because a row that is already
    // shown is not fetched again.
    sheet_.setRow(row("p" + std::to_string(n++) + ".jpg", FileKind::Image, nas), false, 0, 1);
    EXPECT_EQ(sheet_.message(), QStringLiteral("正在请求缩略图…")) << c.what;
    EXPECT_TRUE(sheet_.fetching()) << c.what;
    hold_ = false;
    ASSERT_TRUE(settle(sheet_)) << c.what;
    EXPECT_EQ(sheet_.showsThumbnail(), c.thumbnail) << c.what;
    EXPECT_EQ(sheet_.message(), c.message) << c.what;
  }
  EXPECT_EQ(asked_, (std::vector<std::string>{"p0.jpg", "p1.jpg", "p2.jpg"}));

  // The same row again (a redraw) asks nothing more.
  sheet_.setRow(row("p2.jpg", FileKind::Image, nas), false, 0, 1);
  EXPECT_FALSE(sheet_.fetching());
  EXPECT_EQ(calls_, 3);
}

TEST_F(QuickLookTest, SteppingAwayDropsTheFetchUnderWay) {
  const sources::Device nas = nasDevice();
  answer(bytes(pngBytes()));
  hold_ = true;
  sheet_.setRow(row("first.jpg", FileKind::Image, nas), false, 0, 2);
  // The fetch must really be under way before stepping on; otherwise the test might only cover one
  // that never began.
  ASSERT_TRUE(QTest::qWaitFor([&] { return calls_ == 1; }, 60000));
  // The next row is a document: it asks nothing, and the first row's late
  // thumbnail never shows on it.
  BrowserFile second = row("second.pdf", FileKind::Document, nas);
  sheet_.setRow(second, false, 1, 2);
  hold_ = false;
  QTest::qWait(100);
  QTest::qWaitFor([&] { return asked_.size() == 1; }, 60000);
  // The path is recorded as the held fetch answers, so this further wait lets its late result
  // reach the sheet before the checks.
  QTest::qWait(50);
  EXPECT_FALSE(sheet_.showsThumbnail());
  EXPECT_EQ(sheet_.message(), QStringLiteral("请挂载共享后打开原件"));
  EXPECT_EQ(calls_, 1);
}

TEST_F(QuickLookTest, OfflineAndLocalRowsShowTheSavedOrTheLivePreview) {
  BrowserFile local = row("a.jpg", FileKind::Image, sources::Device::startup());
  sheet_.setRow(local, true, 0, 1);
  EXPECT_EQ(sheet_.area(), QuickLook::Area::saved);
  EXPECT_TRUE(sheet_.artwork().showsNotice());
  EXPECT_TRUE(sheet_.facts().endsWith(QStringLiteral("离线缓存")));
  sheet_.setRow(local, false, 0, 1);
  EXPECT_EQ(sheet_.area(), QuickLook::Area::live);
  EXPECT_FALSE(sheet_.facts().contains(QStringLiteral("离线缓存")));
  EXPECT_EQ(calls_, 0);

  // The same file keeps its live preview; once changed on disk it gets a new one.
  const preview::PreviewWidget* live = &sheet_.livePreview();
  sheet_.setRow(local, false, 0, 1);
  EXPECT_EQ(&sheet_.livePreview(), live);
  // Still one load: setting the unchanged row again did not read the file a second time.
  EXPECT_EQ(sheet_.livePreview().loads(), 1);
  // A newer modification time alone marks the file as changed. The count of 1 below belongs to the
  // new preview widget, not to a reload of the old one.
  local.modified.seconds += 5;
  sheet_.setRow(local, false, 0, 1);
  EXPECT_NE(&sheet_.livePreview(), live);
  EXPECT_EQ(sheet_.livePreview().loads(), 1);
}

// A local picture is shown whole in the sheet: scaled down to fit its
// preview area with its aspect kept, never enlarged, and the sheet keeps its
// size whatever the picture's.
TEST_F(QuickLookTest, LocalPicturesFitTheSheetWhole) {
  QTemporaryDir dir;
  struct Case {
    const char* name;
    QSize size;
    bool scaled;
  };
  const Case cases[] = {
      {"tall.png", {960, 1280}, true},
      {"wide.png", {640, 480}, true},
      {"small.png", {200, 100}, false},
  };
  // Shown before the loop because isVisible() on the picture is true only while its parents are
  // shown too.
  sheet_.show();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Bands of colour, so that a cropped picture shows in the screenshot.
    QImage image(c.size, QImage::Format_RGB32);
    for (int y = 0; y < c.size.height(); ++y) {
      // The top and bottom tenths differ from the middle: for a height of 480, rows 0 to 47 are
      // red and rows from 432 on are blue.
      const QColor band = y < c.size.height() / 10        ? QColor(0xd0, 0x40, 0x40)
                          : y >= c.size.height() * 9 / 10 ? QColor(0x40, 0x40, 0xd0)
                                                          : QColor(0x60, 0xb0, 0x60);
      for (int x = 0; x < c.size.width(); ++x) image.setPixelColor(x, y, band);
    }
    const QString path = dir.filePath(c.name);
    ASSERT_TRUE(image.save(path, "PNG"));
    BrowserFile local = row(c.name, FileKind::Image, sources::Device::startup());
    // row() makes up a path under /srv/photos; the live preview needs the file that was just
    // written.
    local.url = path.toStdString();
    local.modified.seconds = 1;
    sheet_.setRow(local, false, 0, 1);
    ASSERT_EQ(sheet_.area(), QuickLook::Area::live);
    // The picture loads while the event loop runs, so its mode and size are checked only once it
    // is ready.
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet_.livePreview().ready(); }, 60000));
    ASSERT_EQ(sheet_.livePreview().mode(), preview::PreviewWidget::Mode::picture);
    QTest::qWait(20);
    const preview::FittedPicture& picture = *sheet_.livePreview().picture();
    ASSERT_TRUE(picture.isVisible());
    const QRect shown = picture.shownRect();
    EXPECT_TRUE(picture.rect().contains(shown)) << "whole, not cropped";
    EXPECT_LE(shown.height(), QuickLook::kPreviewHeight);
    EXPECT_LE(shown.width(), QuickLook::kWidth - 40);
    // The tolerance covers rounding to whole pixels: 960 by 1280 is 0.75, so a shown height of 400
    // asks for a width of about 300.
    EXPECT_NEAR(double(shown.width()) / shown.height(), double(c.size.width()) / c.size.height(),
                0.01);
    // A scaled picture must touch the area in at least one direction, or it was shrunk more than
    // needed; a small one keeps its exact size.
    if (c.scaled) {
      EXPECT_TRUE(shown.width() == picture.width() || shown.height() == picture.height())
          << "as large as the area allows";
    } else {
      EXPECT_EQ(shown.size(), c.size) << "never enlarged";
    }
    EXPECT_EQ(sheet_.width(), QuickLook::kWidth);
    EXPECT_LE(sheet_.height(), sheet_.screen()->availableGeometry().height());
    EXPECT_TRUE(sheet_.grab().save(QString(PW_SCREENS_DIR "/quick_look_%1").arg(c.name)));
  }
  sheet_.hide();
}

TEST_F(QuickLookTest, Screenshot) {
  answer(bytes(pngBytes()));
  BrowserFile file =
      row("假期/海边 2024 年夏天的一张很长很长的照片名字.jpg", FileKind::Image, nasDevice());
  sheet_.setRow(file, false, 2, 7);
  // The size hint is taken after setRow(), so the height suits the row with the long name.
  sheet_.resize(QuickLook::kWidth, sheet_.sizeHint().height());
  sheet_.show();
  ASSERT_TRUE(settle(sheet_));
  // Stops here if no picture arrived, so the saved screenshot does show the thumbnail.
  ASSERT_TRUE(sheet_.showsThumbnail());
  QTest::qWait(20);
  EXPECT_TRUE(sheet_.grab().save(PW_SCREENS_DIR "/quick_look_nas.png"));
  sheet_.setRow(row("离线.jpg", FileKind::Image, nasDevice()), true, 0, 1);
  QTest::qWait(20);
  EXPECT_TRUE(sheet_.grab().save(PW_SCREENS_DIR "/quick_look_offline.png"));
  sheet_.hide();
}

}  // namespace
}  // namespace pw::inspector
