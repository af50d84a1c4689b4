/*
 * Paints one image centred in the widget, shrunk to fit but not enlarged.
 */
#include "preview/fitted_picture.h"

#include <QPainter>

namespace pw::preview {

QRect fittedRect(QSize size, const QRect& box) {
  if (size.isEmpty() || box.isEmpty()) return {};
  QSize shown = size;
  if (shown.width() > box.width() || shown.height() > box.height()) {
    // 400 by 200 in a 100 by 100 box becomes 100 by 50. 5000 by 1 would come out with height 0, so
    // each side is kept at 1 or more.
    shown = size.scaled(box.size(), Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
  }
  QRect rect(QPoint(0, 0), shown);
  rect.moveCenter(box.center());
  return rect;
}

FittedPicture::FittedPicture(QWidget* parent) : QWidget(parent) {
  // Ignored, so that the layout sizes the widget without regard to its size hint.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
}

void FittedPicture::setImage(QImage image) {
  image_ = std::move(image);
  update();
}

QRect FittedPicture::shownRect() const {
  // A picture's own size in device-independent pixels.
  return fittedRect(image_.deviceIndependentSize().toSize(), contentsRect());
}

void FittedPicture::paintEvent(QPaintEvent*) {
  const QRect target = shownRect();
  if (target.isEmpty()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(target, image_);
}

}  // namespace pw::preview
