#include "preview/pdf_library.h"

#include <poppler-qt6.h>

#include <QPainter>
#include <cstdio>
#include <mutex>

namespace pw::preview {

namespace {

void printMessage(const QString& message, const QVariant&) {
  std::fprintf(stderr, "poppler: %s\n", message.toLocal8Bit().constData());
}

void dropMessage(const QString&, const QVariant&) {}

}  // namespace

void quietPdfLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    const bool verbose = qEnvironmentVariable("PARROWIND_VERBOSE") == QLatin1String("1");
    Poppler::setDebugErrorFunction(verbose ? printMessage : dropMessage, QVariant());
  });
}

QImage onWhite(const QImage& page) {
  if (page.isNull()) return page;
  QImage paper(page.size(), QImage::Format_RGB32);
  paper.setDevicePixelRatio(page.devicePixelRatio());
  paper.fill(Qt::white);
  QPainter painter(&paper);
  painter.drawImage(QPoint(0, 0), page);
  painter.end();
  return paper;
}

}  // namespace pw::preview
