/*
 * Reads the facts of a PDF for the inspector and draws one of its pages with the keyword marked.
 * The page found by pdfDetails, counted from 0, is what DocumentLocation is later given to show.
 */
#include "inspector/pdf_facts.h"

#include <QLabel>
#include <QPainter>
#include <QScrollBar>

#include "preview/pdf_library.h"

namespace pw::inspector {

FileDetails pdfDetails(const BrowserFile& file, const std::string& keyword,
                       const platform::Cancellation& cancel) {
  FileDetails details;
  if (file.ext != "pdf") return details;
  std::unique_ptr<preview::PdfDocument> document =
      preview::openPdf(QString::fromStdString(file.path()));
  if (!document) return details;
  // A locked document's page tree cannot be read without its password.
  if (document->locked()) {
    details.lines.push_back("文档已加密");
    return details;
  }
  const int pages = document->pages();
  details.lines.push_back("共 " + std::to_string(pages) + " 页");
  // A file above this size gets its page count and no text search.
  if (file.bytes > FileDetails::kMaxDocument) return details;
  const QString word = QString::fromStdString(keyword);
  // With a keyword, a document of 500 pages is searched up to page 200; without one, the first
  // page alone is read for its opening text.
  const int examined = std::min(pages, word.isEmpty() ? 1 : 200);
  for (int p = 0; p < examined; ++p) {
    if (cancel.isCancelled()) break;
    std::unique_ptr<preview::PdfPage> page = document->page(p);
    if (!page) continue;
    const QString text = page->text();
    if (text.isEmpty()) continue;
    // Skipped when the row already has an excerpt.
    if (p == 0 && !file.excerpt) details.lines.push_back(text.left(320).toStdString());
    if (!word.isEmpty() && text.contains(word, Qt::CaseInsensitive)) {
      details.page = p;
      break;
    }
  }
  return details;
}

DocumentLocation::DocumentLocation(const QString& path, int page, const QString& keyword,
                                   QWidget* parent)
    : QScrollArea(parent) {
  setWidgetResizable(false);
  auto* label = new QLabel;
  setWidget(label);
  std::unique_ptr<preview::PdfDocument> document = preview::openPdf(path);
  if (!document || document->locked() || page < 0 || page >= document->pages()) return;
  std::unique_ptr<preview::PdfPage> shown = document->page(page);
  if (!shown) return;
  const QSizeF size = shown->size();
  // A page 500 points wide is enlarged by 760 / 500 = 1.52, while one wider than 760 keeps its
  // size.
  const double scale = size.width() > 0 ? std::max(1.0, 760.0 / size.width()) : 1.0;
  // At 72 dots per inch a point is one pixel, so multiplying by `scale` turns page positions into
  // image positions.
  QImage image = preview::onWhite(shown->render(72.0 * scale));
  if (!keyword.isEmpty()) {
    const QList<QRectF> boxes = shown->find(keyword);
    if (!boxes.isEmpty()) {
      selection_ = boxes.front();
      QPainter painter(&image);
      QColor tint = palette().color(QPalette::Highlight);
      tint.setAlphaF(0.35);
      const QRectF& box = boxes.front();
      painter.fillRect(
          QRectF(box.x() * scale, box.y() * scale, box.width() * scale, box.height() * scale),
          tint);
    }
  }
  label->setPixmap(QPixmap::fromImage(image));
  label->resize(image.size());
  // Stays unset on the early returns above, where the label is left empty.
  shown_ = true;
  if (selection_) {
    ensureVisible(int(selection_->center().x() * scale), int(selection_->center().y() * scale));
  }
}

}  // namespace pw::inspector
