// The list's default column widths at a row height. The cell font grows
// with the rows (browser::cellFontSize), so the defaults grow with it: every
// column by the font's growth, and the kind, size and date columns at least
// to their widest usual text ("应用程序", "999.99 GB", "2000/12/18") in that
// font, so that at no row height the slider allows they end in "…".
#pragma once

#include <QFont>

#include "browser/file_table.h"

class QHeaderView;
class QWidget;

namespace pw::table {

using browser::FileColumn;

// The font of the list's cells for rows `rowHeight` points high.
QFont cellFont(double rowHeight);

// The default width of `column` for that row height, its texts drawn with
// the item margins of `view`'s style; never less than the base width of
// browser::defaultWidth.
int defaultColumnWidth(FileColumn column, double rowHeight, const QWidget* view);

// The room a cell of `view` leaves its text: the cell's width less the
// style's margins on both sides.
int cellTextRoom(int cellWidth, const QWidget* view);

// Keeps a list's sections at their defaults for its row height: a column
// the user has not sized (its width is still the default of the height last
// followed) follows each new height; one sized by hand keeps its width.
// Hidden sections hold no width of their own to compare and always follow.
class DefaultWidths {
 public:
  // Every section but the name's at its default for `rowHeight`.
  void reset(QHeaderView& header, double rowHeight, const QWidget* view);
  // The sections still at their defaults, at those of `rowHeight`.
  void follow(QHeaderView& header, double rowHeight, const QWidget* view);
  // The row height the defaults were last set for.
  double rowHeight() const { return rowHeight_; }

 private:
  double rowHeight_ = 20;
};

}  // namespace pw::table
