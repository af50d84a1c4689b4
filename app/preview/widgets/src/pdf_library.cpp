/*
 * Opens PDF documents through a plugin and puts rendered pages on white paper.
 */
#include "preview/pdf_library.h"

#include <QPainter>

#include "browser/plugin.h"

namespace pw::preview {

std::unique_ptr<PdfDocument> openPdf(const QString& path) {
  static const auto open = reinterpret_cast<PdfOpenEntry>(
      browser::pluginEntry(kPdfPluginFile, PW_PDF_PLUGIN_BUILT, kPdfOpenEntry, "PDF documents"));
  if (!open) return nullptr;
  return std::unique_ptr<PdfDocument>(open(&path));
}

// Transparent parts of a page come out white; a null page is returned as it is, for the caller to
// skip.
QImage onWhite(const QImage& page) {
  if (page.isNull()) return page;
  QImage paper(page.size(), QImage::Format_RGB32);
  // Set before painting, so that the page, at the same ratio, covers the paper pixel for pixel.
  paper.setDevicePixelRatio(page.devicePixelRatio());
  paper.fill(Qt::white);
  QPainter painter(&paper);
  painter.drawImage(QPoint(0, 0), page);
  painter.end();
  return paper;
}

}  // namespace pw::preview
