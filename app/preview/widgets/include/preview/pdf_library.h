// The PDF library (poppler) as the previews and the inspector use it. It
// lives in a plugin (libparrowind_pdf.so) loaded when the first document is
// opened, so that a start of the program does not load and relocate poppler
// and the libraries it stands on.
#pragma once

#include <QImage>
#include <QList>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <memory>

namespace pw::preview {

// A page of an open document.
class PdfPage {
 public:
  virtual ~PdfPage() = default;
  // The page's size in points.
  virtual QSizeF size() const = 0;
  // The page rendered at `dpi` (antialiased, text too).
  virtual QImage render(double dpi) const = 0;
  // The page's text.
  virtual QString text() const = 0;
  // The boxes (in points) where `word` occurs, ignoring case.
  virtual QList<QRectF> find(const QString& word) const = 0;
};

class PdfDocument {
 public:
  virtual ~PdfDocument() = default;
  // Locked: its page tree cannot be read without its password.
  virtual bool locked() const = 0;
  virtual int pages() const = 0;
  // The page `index` (from 0); null when it cannot be read.
  virtual std::unique_ptr<PdfPage> page(int index) const = 0;
};

// The document at `path`; null when the file does not open as a PDF or the
// plugin cannot be loaded. The library's messages ("Error: Couldn't find
// trailer dictionary" for a file named .pdf that is none, and the like) stay
// off the terminal unless the environment holds PARROWIND_VERBOSE=1. Blocks
// on disk.
std::unique_ptr<PdfDocument> openPdf(const QString& path);

// `page` as rendered, drawn over white paper: pages whose background the
// library leaves transparent show as paper, not as a blank tile.
QImage onWhite(const QImage& page);

// The plugin's file, and its one entry: extern "C" PdfDocument* (const
// QString* path), a document the caller owns or null.
inline constexpr const char kPdfPluginFile[] = "libparrowind_pdf.so";
inline constexpr const char kPdfOpenEntry[] = "parrowind_pdf_open";
using PdfOpenEntry = PdfDocument* (*)(const QString* path);

}  // namespace pw::preview
