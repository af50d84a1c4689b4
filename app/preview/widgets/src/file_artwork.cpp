/*
 * Draws a file's artwork in a centred, rounded 3:2 frame. Online, a FileIcon child draws over a
 * plain background; offline, the child is hidden and a saved preview takes its place. setFile
 * chooses between the two and starts a coroutine that reads the preview, stores the decoded image
 * and asks for a repaint. Until then, or if nothing can be read or decoded, painting falls back on
 * a notice.
 */
#include "preview/file_artwork.h"

#include <QPainter>
#include <QPainterPath>

#include "preview/offline_artwork.h"
#include "preview/palette.h"
#include "preview/preview_keys.h"

namespace pw::preview {

namespace {
constexpr double kCornerRadius = 10;
}

FileArtwork::FileArtwork(QWidget* parent, Thumbnails* thumbnails)
    : QWidget(parent), icon_(new FileIcon(this, thumbnails)) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

FileArtwork::~FileArtwork() {
  if (read_) read_.cancel();
}

// The artwork may be destroyed while the read is suspended, so the guarded pointer is checked
// after the await, before any member is touched. Missing or undecodable data leaves saved_ null.
platform::Task<void> readSaved(QPointer<FileArtwork> artwork, std::string path) {
  std::optional<QByteArray> data = co_await OfflineArtwork::shared().read(std::move(path));
  if (!artwork || !data) co_return;
  QImage image = QImage::fromData(*data);
  if (image.isNull()) co_return;
  artwork->saved_ = std::move(image);
  artwork->update();
}

void FileArtwork::setFile(const browser::BrowserFile& file, bool large, bool offline) {
  offline_ = offline;
  icon_->setVisible(!offline);
  // Offline the icon is hidden and must not read the file for a thumbnail.
  icon_->setFile(file, offline, large ? 126 : 78, true);
  std::optional<std::string> path = offline ? savedPreview(file) : std::nullopt;
  // The same path with its task still held keeps the picture; going online gives no path, which
  // drops both.
  if (path != savedPath_ || !read_) {
    // A new saved preview: never show the previous row's while reading.
    if (read_) read_.cancel();
    read_ = {};
    saved_ = QImage();
    savedPath_ = path;
    if (offline && path) read_ = platform::spawn(readSaved(this, *path));
  }
  update();
}

// The largest 3:2 box that fits, centred: 300 by 300 gives 300 by 200 with 50 pixels free above
// and below.
QRect FileArtwork::frame() const {
  QSize fitted = QSize(3, 2).scaled(size(), Qt::KeepAspectRatio);
  QRect box(QPoint(0, 0), fitted);
  box.moveCenter(rect().center());
  return box;
}

void FileArtwork::resizeEvent(QResizeEvent*) { icon_->setGeometry(frame()); }

void FileArtwork::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRect box = frame();
  QPainterPath clip;
  clip.addRoundedRect(box, kCornerRadius, kCornerRadius);
  painter.setClipPath(clip);
  if (!offline_) {
    painter.fillRect(box, canvas(palette()));
    return;  // the icon, a child widget, draws itself over it
  }
  if (!saved_.isNull()) {
    // Fitted whole, not cropped: a 200 by 300 preview in a 300 by 200 frame is drawn 133 by 200.
    QRect target(QPoint(0, 0), saved_.size().scaled(box.size(), Qt::KeepAspectRatio));
    target.moveCenter(box.center());
    painter.drawImage(target, saved_);
    return;
  }
  painter.fillRect(box, canvas(palette()));
  painter.setPen(muted(palette()));
  QFont font = painter.font();
  font.setBold(true);
  painter.setFont(font);
  painter.drawText(box, Qt::AlignCenter, QString::fromUtf8(kUnavailable));
}

}  // namespace pw::preview
