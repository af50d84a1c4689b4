#include "preview/preview_widget.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMediaPlayer>
#include <QPainter>
#include <QPdfWriter>
#include <fstream>

#include "preview/process_thumbnailer.h"
#include "preview_support.h"
#include "test_support.h"

namespace pw::preview {
namespace {

using platform::testing::TempDir;
using Mode = PreviewWidget::Mode;

// One white pixel: the smallest GIF, written byte by byte.
const unsigned char kGif[] = {'G', 'I', 'F', '8', '9',  'a',  1,    0,    1, 0, 0x80, 0,
                              0,   0,   0,   0,   0xff, 0xff, 0xff, 0x2c, 0, 0, 0,    0,
                              1,   0,   1,   0,   0,    2,    2,    0x44, 1, 0, 0x3b};

// One second of 8 kHz mono 16-bit silence as a WAV file, written by hand.
std::string wave(uint32_t samples) {
  std::string out;
  auto put = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += char((v >> (8 * i)) & 0xff);
  };
  out += "RIFF";
  put(36 + samples * 2, 4);
  out += "WAVEfmt ";
  put(16, 4);
  put(1, 2);  // PCM
  put(1, 2);  // mono
  put(8000, 4);
  put(16000, 4);
  put(2, 2);
  put(16, 2);
  out += "data";
  put(samples * 2, 4);
  out += std::string(samples * 2, '\0');
  return out;
}

TEST(PreviewWidgetTest, ModesByTypeAndNoReloadOfTheSameFile) {
  testing::application<QApplication>();
  TempDir dir;
  QImage picture(64, 48, QImage::Format_RGB32);
  picture.fill(Qt::darkCyan);
  ASSERT_TRUE(picture.save(QString::fromStdString(dir / "photo.jpg"), "JPEG"));
  std::ofstream(dir / "still.gif", std::ios::binary)
      .write(reinterpret_cast<const char*>(kGif), sizeof kGif);
  {
    QPdfWriter pdf(QString::fromStdString(dir / "two.pdf"));
    QPainter painter(&pdf);
    painter.fillRect(QRect(100, 100, 2000, 500), Qt::black);
    pdf.newPage();
    painter.fillRect(QRect(100, 100, 500, 2000), Qt::black);
  }
  // Longer than the limit: only the first MiB is shown.
  std::ofstream(dir / "long.txt") << std::string(PreviewWidget::kTextLimit + 500, 'a');
  std::ofstream(dir / "blob.bin", std::ios::binary) << std::string("\x01\x02\x03\xff\xfe", 5);
  std::ofstream(dir / "tone.wav", std::ios::binary) << wave(8000);

  struct Case {
    std::string name;
    Mode mode;
  };
  const Case cases[] = {
      {"photo.jpg", Mode::picture}, {"still.gif", Mode::animation}, {"two.pdf", Mode::pages},
      {"long.txt", Mode::text},     {"blob.bin", Mode::thumbnail},  {"tone.wav", Mode::media},
  };
  ProcessThumbnailer thumbnailer(QStringLiteral(PW_THUMBNAILER));
  Thumbnails thumbnails(thumbnailer, [](const std::string&) { return true; });
  PreviewWidget preview(nullptr, &thumbnails);
  int loads = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = testing::row(dir / c.name, core::FileKind::Document);
    preview.setFile(row);
    EXPECT_EQ(preview.mode(), c.mode);
    EXPECT_EQ(preview.loads(), ++loads);
    ASSERT_TRUE(testing::runUntil([&] { return preview.ready(); }));
    preview.setFile(row);
    EXPECT_EQ(preview.loads(), loads) << "the same file is not loaded again";
    if (c.mode == Mode::text) EXPECT_EQ(preview.text().size(), PreviewWidget::kTextLimit);
    if (c.mode == Mode::pages) EXPECT_EQ(preview.pages(), 2);
    if (c.mode == Mode::media) {
      EXPECT_EQ(preview.player()->source(),
                QUrl::fromLocalFile(QString::fromStdString(dir / c.name)));
      EXPECT_EQ(preview.player()->mediaStatus(), QMediaPlayer::LoadedMedia);
      EXPECT_EQ(preview.player()->playbackState(), QMediaPlayer::StoppedState);
    } else {
      EXPECT_EQ(preview.player(), nullptr) << "only media files start the audio backend";
    }
  }
  // Another file ends the player and lets go of the media.
  QPointer<QMediaPlayer> player = preview.player();
  preview.setFile(testing::row(dir / "photo.jpg", core::FileKind::Image));
  EXPECT_EQ(preview.player(), nullptr);
  EXPECT_TRUE(player.isNull());
}

// A read still running when the preview moves on to another file or goes
// away delivers nothing: the newer file's text stays, and a preview deleted
// mid-read is not touched afterwards (ASan reports a use after free) nor
// leaves the read's state behind (LeakSanitizer reports it at exit).
TEST(PreviewWidgetTest, AReadOvertakenByAnotherFileOrByClosingShowsNothing) {
  testing::application<QApplication>();
  TempDir dir;
  {
    QPdfWriter pdf(QString::fromStdString(dir / "slow.pdf"));
    QPainter painter(&pdf);
    for (int i = 0; i < PreviewWidget::kPageLimit; ++i) {
      if (i > 0) pdf.newPage();
      painter.fillRect(QRect(100, 100, 2000, 2000), Qt::black);
    }
  }
  std::ofstream(dir / "first.txt") << "erste";
  std::ofstream(dir / "second.txt") << "zweite";

  PreviewWidget preview;
  preview.setFile(testing::row(dir / "first.txt", core::FileKind::Document));
  preview.setFile(testing::row(dir / "second.txt", core::FileKind::Document));
  ASSERT_TRUE(testing::runUntil([&] { return preview.ready(); }));
  EXPECT_EQ(preview.text(), "zweite");
  // The pages take longer than a short text: the overtaken read ends last.
  preview.setFile(testing::row(dir / "slow.pdf", core::FileKind::Document));
  preview.setFile(testing::row(dir / "first.txt", core::FileKind::Document));
  ASSERT_TRUE(testing::runUntil([&] { return preview.ready(); }));
  auto* closing = new PreviewWidget;
  closing->setFile(testing::row(dir / "slow.pdf", core::FileKind::Document));
  delete closing;
  // The same pages read once more, started after the reads above: by the
  // time they are shown, the overtaken and orphaned reads have ended too.
  PreviewWidget last;
  last.setFile(testing::row(dir / "slow.pdf", core::FileKind::Document));
  ASSERT_TRUE(testing::runUntil([&] { return last.ready(); }));
  EXPECT_EQ(last.pages(), PreviewWidget::kPageLimit);
  EXPECT_EQ(preview.mode(), Mode::text);
  EXPECT_EQ(preview.text(), "erste");
  EXPECT_EQ(preview.pages(), 0);
}

}  // namespace
}  // namespace pw::preview
