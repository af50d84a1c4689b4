#include "preview/palette.h"

#include <QFile>
#include <QImageReader>

#include "base/internal_fault.h"

inline void initResources() { Q_INIT_RESOURCE(preview); }

namespace pw::preview {

bool isDark(const QPalette& palette) {
  return palette.color(QPalette::Active, QPalette::Window).lightnessF() < 0.5;
}

QColor teal(const QPalette& palette) {
  return isDark(palette) ? QColor::fromRgbF(0.28f, 0.81f, 0.77f)
                         : QColor::fromRgbF(0.015f, 0.48f, 0.48f);
}

QColor highlight(const QPalette& palette) {
  QColor color = teal(palette);
  color.setAlphaF(0.14f);
  return color;
}

QColor ink(const QPalette& palette) {
  return palette.color(QPalette::Active, QPalette::WindowText);
}

QColor muted(const QPalette& palette) {
  // Secondary text: the text colour, half way faded into the window.
  QColor color = ink(palette);
  color.setAlphaF(0.55f);
  return color;
}

QColor canvas(const QPalette& palette) { return palette.color(QPalette::Active, QPalette::Window); }

QColor surface(const QPalette& palette) { return palette.color(QPalette::Active, QPalette::Base); }

QColor tint(core::FileKind kind) {
  switch (kind) {
    case core::FileKind::Folder:
      return QColor(0x32, 0xad, 0xe6);  // cyan
    case core::FileKind::Document:
      return QColor(0x00, 0x7a, 0xff);  // blue
    case core::FileKind::Image:
      return QColor(0x30, 0xb0, 0xc7);  // teal
    case core::FileKind::Video:
      return QColor(0xaf, 0x52, 0xde);  // purple
    case core::FileKind::Audio:
      return QColor(0xff, 0x2d, 0x55);  // pink
    case core::FileKind::Archive:
      return QColor(0xff, 0x95, 0x00);  // orange
  }
  ::pw::internal_fault("unknown file kind");
}

const QImage& logo() {
  static const QImage image = [] {
    initResources();
    // Read as the PNG it is: left to guess, the reader would load every
    // image format plugin installed to ask each whether it knows the file.
    QImageReader reader(QStringLiteral(":/Parrowind.png"), "png");
    reader.setAutoDetectImageFormat(false);
    QImage loaded = reader.read();
    if (loaded.isNull()) ::pw::abort_with_fault("the product image is missing from the resources");
    return loaded;
  }();
  return image;
}

}  // namespace pw::preview
