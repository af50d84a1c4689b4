// The list display: a QTableView over FileTableModel. update() takes each
// new table value and redoes no more than it requires; what the user does
// comes out as signals (the window answers with a new value).
#pragma once

#include <QStyledItemDelegate>
#include <QTableView>
#include <functional>
#include <memory>

#include "table/column_layouts.h"
#include "table/column_widths.h"
#include "table/file_table_model.h"

namespace pw::table {

// A context-menu command.
struct FileAction {
  QString title;
  std::function<void()> perform;
};

// Draws name cells: disclosure, icon and the styled name text.
class NameCellDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  // Where the parts of a name cell go in `cell`, for an icon offset `indent`.
  struct Layout {
    QRect disclosure, icon, label;
  };
  static Layout layout(const QRect& cell, int indent);

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
};

// Draws every other file cell (size, date, kind, …) as the style draws item
// text, from the model's text and a line laid out once per text, font and
// cell size: the style lays each cell's text out twice on every paint.
class TextCellDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
};

class FileTableView : public QTableView {
  Q_OBJECT
 public:
  explicit FileTableView(QWidget* parent = nullptr);
  ~FileTableView() override;

  // Brings the table in line with `value`.
  void update(FileTableValue value);
  // The commands of a row's context menu (none: the empty area).
  void setActions(std::function<std::vector<FileAction>(const BrowserFile*)> actions) {
    actions_ = std::move(actions);
  }

  // Restores the column layout saved for `layoutKey` and saves every later
  // change of order, width or visibility there. Call once, after making the
  // view; `layouts` must outlive the view.
  void rememberLayout(ColumnLayouts& layouts, std::string layoutKey);

  FileTableModel& fileModel() { return model_; }
  const FileTableModel& fileModel() const { return model_; }
  // The header's context menu as it would open now.
  std::unique_ptr<QMenu> headerMenu();
  // The row menu for table row `row` (-1: the empty area).
  std::unique_ptr<QMenu> rowMenu(int row);

 signals:
  void selectionChosen(std::vector<pw::browser::BrowserFile> files, QString focusID);
  void opened(pw::browser::BrowserFile file);
  void expandRequested(pw::browser::BrowserFile file);
  void moreRequested(pw::browser::BrowserFile file);
  void sortChosen(std::vector<pw::browser::SortDescriptor> order);
  void columnsChosen(pw::browser::ColumnChoices choices);

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // False when the view was deleted meanwhile (saving the layout may lead
  // the window to replace it).
  bool applyColumns(const std::vector<FileColumn>& wanted);
  // The name column takes the width the other visible columns leave in the
  // viewport (never less than its default), so the header spans the list.
  // False when the view was deleted meanwhile.
  bool fitNameColumn();
  void applySortIndicator();
  void applySelection(bool force);
  void onSelectionChanged();
  void onHeaderClicked(int section);
  // While searching, asks for more results once the last file row is shown.
  void askForMoreWhenTheLastRowShows();

  FileTableModel model_;
  NameCellDelegate nameDelegate_;
  TextCellDelegate textDelegate_;
  std::optional<browser::TableState> state_;  // of the value last applied
  std::vector<FileColumn> visible_;
  std::optional<browser::SortDescriptor> currentSort_;
  std::function<std::vector<FileAction>(const BrowserFile*)> actions_;
  bool updating_ = false;
  bool fitting_ = false;
  ColumnLayouts* layouts_ = nullptr;
  DefaultWidths widths_;  // the row height the default column widths follow
  std::string layoutKey_;
};

}  // namespace pw::table
