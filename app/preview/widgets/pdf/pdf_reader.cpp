// The PDF documents plugin: poppler behind the small interface of
// preview/pdf_library.h. Only its entry point is exported.
#include <poppler-qt6.h>

#include <cstdio>
#include <mutex>

#include "preview/pdf_library.h"

namespace pw::preview {
namespace {

void printMessage(const QString& message, const QVariant&) {
  std::fprintf(stderr, "poppler: %s\n", message.toLocal8Bit().constData());
}

// Installed in place of poppler's default handler, which would print the messages.
void dropMessage(const QString&, const QVariant&) {}

// The handler is global to the library, so it is set once, under a flag that also holds when
// documents open on several threads. The environment is read at that first call; later changes
// have no effect.
void quietLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    const bool verbose = qEnvironmentVariable("PARROWIND_VERBOSE") == QLatin1String("1");
    Poppler::setDebugErrorFunction(verbose ? printMessage : dropMessage, QVariant());
  });
}

class PopplerPage : public PdfPage {
 public:
  explicit PopplerPage(std::unique_ptr<Poppler::Page> page) : page_(std::move(page)) {}
  QSizeF size() const override { return page_->pageSizeF(); }
  // One resolution for both axes keeps the aspect. A point is 1/72 inch, so a page 612 points wide
  // gives 1224 pixels at 144 dpi.
  QImage render(double dpi) const override { return page_->renderToImage(dpi, dpi); }
  // A null rectangle asks for the text of the whole page.
  QString text() const override { return page_->text(QRectF()); }
  QList<QRectF> find(const QString& word) const override {
    return page_->search(word, Poppler::Page::IgnoreCase);
  }

 private:
  std::unique_ptr<Poppler::Page> page_;
};

class PopplerDocument : public PdfDocument {
 public:
  explicit PopplerDocument(std::unique_ptr<Poppler::Document> document)
      : document_(std::move(document)) {
    // Render hints belong to the document, so they are set before a page can be handed out.
    document_->setRenderHint(Poppler::Document::Antialiasing);
    document_->setRenderHint(Poppler::Document::TextAntialiasing);
  }
  bool locked() const override { return document_->isLocked(); }
  int pages() const override { return document_->numPages(); }
  std::unique_ptr<PdfPage> page(int index) const override {
    std::unique_ptr<Poppler::Page> page = document_->page(index);
    if (!page) return nullptr;
    return std::make_unique<PopplerPage>(std::move(page));
  }

 private:
  std::unique_ptr<Poppler::Document> document_;
};

}  // namespace
}  // namespace pw::preview

// C linkage keeps the name unmangled, so it can be looked up as kPdfOpenEntry. `path` must not be
// null.
extern "C" __attribute__((visibility("default"))) pw::preview::PdfDocument* parrowind_pdf_open(
    const QString* path) {
  // Comes before the load, which may already report errors.
  pw::preview::quietLibrary();
  std::unique_ptr<Poppler::Document> document = Poppler::Document::load(*path);
  if (!document) return nullptr;
  // A locked document is returned too; callers ask locked() before reading pages.
  return new pw::preview::PopplerDocument(std::move(document));
}
