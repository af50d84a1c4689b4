/*
 * Shows a file's type icon and swaps in its thumbnail when there is one. setFile derives a key
 * that decides whether a thumbnail is wanted and whether the current one still holds. A cached
 * image is taken at once; otherwise a coroutine loads it, stores it in the icon and asks for a
 * repaint.
 */
#include "preview/file_icon.h"

#include <QPainter>

#include "preview/preview_keys.h"

namespace pw::preview {

FileIcon::FileIcon(QWidget* parent, Thumbnails* thumbnails)
    : QWidget(parent), thumbnails_(thumbnails ? *thumbnails : Thumbnails::shared()) {}

FileIcon::~FileIcon() { cancelLoad(); }

void FileIcon::cancelLoad() {
  if (load_) load_.cancel();
  load_ = {};
}

platform::Task<void> loadThumbnail(QPointer<FileIcon> icon, Thumbnails* thumbnails,
                                   std::string path, std::string key, bool large) {
  // An icon destroyed before the task started may have outlived its
  // Thumbnails: touch them only while the icon is there.
  if (!icon) co_return;
  std::optional<QImage> image = co_await thumbnails->load(std::move(path), std::move(key), large);
  // The icon may have gone during the load; without an image it keeps showing the type icon.
  if (!icon || !image) co_return;
  icon->image_ = std::move(*image);
  icon->update();
}

void FileIcon::setFile(const browser::BrowserFile& file, bool offline, int side, bool preview) {
  std::optional<std::string> key = thumbnailKey(file, offline, preview);
  file_ = file;
  side_ = side;
  preview_ = preview;
  icon_ = thumbnails_.icon(file);
  // The same key keeps its image and its running load, so setting a row again costs no reload.
  // Without a key any earlier thumbnail is dropped.
  if (key != key_ || !key) {
    // Another key is another thumbnail: start over.
    cancelLoad();
    image_ = QImage();
    key_ = key;
    if (key_) {
      if (auto hit = thumbnails_.cached(*key_)) {
        image_ = std::move(*hit);  // shown at the first paint, no flicker
      } else {
        // preview is handed on as the loader's large flag.
        load_ = platform::spawn(loadThumbnail(this, &thumbnails_, file.path(), *key_, preview));
      }
    }
  }
  updateGeometry();
  update();
}

QSize FileIcon::sizeHint() const { return {side_, side_}; }

void FileIcon::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  if (!image_.isNull()) {
    QSize fitted = image_.size().scaled(size(), Qt::KeepAspectRatio);
    QRect target(QPoint(0, 0), fitted);
    target.moveCenter(rect().center());
    painter.drawImage(target, image_);
    return;
  }
  // The type icon gets no more than side_: with side_ 126 in a 90 by 64 widget its square is 64
  // pixels.
  const int side = std::min({side_, width(), height()});
  QRect square(0, 0, side, side);
  square.moveCenter(rect().center());
  icon_.paint(&painter, square);
}

}  // namespace pw::preview
