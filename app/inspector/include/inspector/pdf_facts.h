// The facts of a PDF row for the inspector, and the view that opens a PDF at
// the page where the search keyword occurs with the keyword selected.
#pragma once

#include <QScrollArea>
#include <memory>
#include <string>

#include "browser/file_details.h"

class QLabel;

namespace pw::inspector {

using browser::BrowserFile;
using browser::FileDetails;

// "共 N 页" ("文档已加密" alone for a locked document, whose page count
// needs its password); then, up to 16 MiB, the
// first page's text (320 characters, unless the row is a search hit with an
// excerpt) and the first page among the first 200 whose text holds
// `keyword` ignoring case. No lines when the file does not open as a PDF.
// Blocks on disk: run it in the background; stops when cancelled.
FileDetails pdfDetails(const BrowserFile& file, const std::string& keyword,
                       const platform::Cancellation& cancel);

// The page `page` of the PDF at `path`, rendered to fit the width, with the
// first occurrence of `keyword` (ignoring case) selected and scrolled to.
// Empty when the file does not open or has no such page.
class DocumentLocation : public QScrollArea {
  Q_OBJECT
 public:
  DocumentLocation(const QString& path, int page, const QString& keyword,
                   QWidget* parent = nullptr);

  // Whether a page is shown, and the keyword's box on it in page points.
  bool showsPage() const { return shown_; }
  std::optional<QRectF> selection() const { return selection_; }

 private:
  bool shown_ = false;
  std::optional<QRectF> selection_;
};

}  // namespace pw::inspector
