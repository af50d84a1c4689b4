#include "table/column_widths.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QHeaderView>
#include <QStyle>
#include <QWidget>
#include <algorithm>
#include <cmath>

#include "browser/browser_file.h"

namespace pw::table {
namespace {

using browser::BrowserFile;

// The texts a column shows at their widest: every type name, sizes of each
// unit with the most digits the format gives, and a date. Digits of the
// list's fonts are all one width.
std::vector<QString> widestTexts(FileColumn column) {
  std::vector<std::string> texts;
  switch (column) {
    case FileColumn::kind: {
      for (browser::FileKind kind : browser::kAllKinds) texts.push_back(browser::displayName(kind));
      BrowserFile link, folder, package, application;
      link.isLink = true;
      folder.isDirectory = true;
      package.isPackage = application.isPackage = true;
      application.ext = "app";
      for (const BrowserFile* file : {&link, &folder, &package, &application}) {
        texts.push_back(file->typeName());
      }
      break;
    }
    case FileColumn::size:
      for (uint64_t bytes :
           {999ull, 999'000ull, 999'900'000ull, 999'990'000'000ull, 999'990'000'000'000ull}) {
        texts.push_back(browser::formatSize(bytes));
      }
      texts.push_back("—");
      break;
    case FileColumn::date:
    case FileColumn::created:
    case FileColumn::added:
    case FileColumn::opened:
      // 2000-12-18 12:00 UTC, shown as a date whatever the time zone.
      texts.push_back(BrowserFile::display({977'140'800, 0}, browser::Timestamp{1'700'000'000, 0}));
      texts.push_back("今天");
      texts.push_back("昨天");
      break;
    default:
      break;
  }
  std::vector<QString> out;
  for (const auto& text : texts) out.push_back(QString::fromStdString(text));
  return out;
}

int textMargin(const QWidget* view) {
  const QStyle* style = view ? view->style() : QApplication::style();
  return style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1;
}

}  // namespace

QFont cellFont(double rowHeight) {
  // Sizes in the list's look are device-independent pixels, as the row
  // heights are; a point size would grow the type by the screen's dots per
  // inch (13 pt is 17 pixels at 96 dpi) against rows that do not grow.
  QFont font;
  font.setPixelSize(int(std::lround(browser::cellFontSize(rowHeight))));
  return font;
}

int defaultColumnWidth(FileColumn column, double rowHeight, const QWidget* view) {
  const int base = browser::defaultWidth(column);
  const QFont font = cellFont(rowHeight);
  const QFontMetricsF metrics(font);
  // The base widths suit the standard 20-point rows; larger type widens
  // the column in proportion.
  const double growth = browser::cellFontSize(rowHeight) / browser::cellFontSize(20);
  double width = std::max(double(base), std::round(base * growth));
  double text = 0;
  for (const QString& sample : widestTexts(column)) {
    text = std::max(text, metrics.horizontalAdvance(sample));
  }
  // A few pixels beyond the margins keep a right-aligned size clear of the
  // date beside it.
  constexpr int kGap = 5;
  if (text > 0) width = std::max(width, std::ceil(text) + kGap + 2 * textMargin(view));
  return int(width);
}

int cellTextRoom(int cellWidth, const QWidget* view) { return cellWidth - 2 * textMargin(view); }

void DefaultWidths::reset(QHeaderView& header, double rowHeight, const QWidget* view) {
  for (FileColumn column : browser::kAllColumns) {
    if (column == FileColumn::name) continue;
    header.resizeSection(int(column), defaultColumnWidth(column, rowHeight, view));
  }
  rowHeight_ = rowHeight;
}

void DefaultWidths::follow(QHeaderView& header, double rowHeight, const QWidget* view) {
  if (rowHeight == rowHeight_) return;
  for (FileColumn column : browser::kAllColumns) {
    if (column == FileColumn::name) continue;
    const int section = int(column);
    if (!header.isSectionHidden(section) &&
        header.sectionSize(section) != defaultColumnWidth(column, rowHeight_, view)) {
      continue;
    }
    header.resizeSection(section, defaultColumnWidth(column, rowHeight, view));
  }
  rowHeight_ = rowHeight;
}

}  // namespace pw::table
