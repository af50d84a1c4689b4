/*
 * Presents the file list to assistive technology as a table of column headers, row headers and
 * cells, with a button inside each name cell that has a disclosure. Once the factory is installed,
 * Qt's request for a list view's accessible object yields the table, which makes its parts on
 * demand and registers them with QAccessible. The parts hold a guarded pointer to the view and row
 * or column numbers but no copied data, so their answers follow the model. A model reset drops
 * them all, because a number may then stand for a different file. Actions go back through the
 * view's selection model or its signals, so they take the same way as the user's own input.
 */
#include "file_table_accessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHash>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPointer>
#include <mutex>

#include "table/file_table_view.h"

namespace pw::table {
namespace {

// This is a model column, not a place on screen, so it still means the name column after the user
// has dragged the columns into another order.
constexpr int kNameColumn = 0;  // FileColumn::name

// What the disclosure of a row says, "" when the row has none.
QString disclosureText(const FileTableView& view, int row) {
  // A row past the end gives an invalid index, whose data is empty, so the answer is then "" as
  // for a row without a disclosure. The view itself must exist; callers check that first.
  const QString symbol =
      view.model()->index(row, kNameColumn).data(FileTableModel::DisclosureRole).toString();
  if (symbol.isEmpty()) return {};
  // The word names what pressing will do, not the present state: an open folder ("chevron.down")
  // says 收起, a closed one 展开. DisclosureAccessible::state compares against the same literal, so
  // the two must change together.
  return symbol == QStringLiteral("chevron.down") ? QStringLiteral("收起") : QStringLiteral("展开");
}

// Accessible rectangles are in screen coordinates. Only the corner is mapped and the size is kept,
// so `local` must be in the coordinates of `widget`, which for cells and sections is the viewport
// and not the view around it.
QRect onScreen(const QWidget* widget, const QRect& local) {
  return QRect(widget->mapToGlobal(local.topLeft()), local.size());
}

// The handle belongs to the top-level widget, and it is null until that widget has a native
// window.
QWindow* windowOf(const QWidget* widget) {
  return widget && widget->window() ? widget->window()->windowHandle() : nullptr;
}

class TableAccessible;
// The parts below call into the table, whose class comes after them, so the members that use it
// are defined at the end, where the class is complete.
TableAccessible* tableOf(FileTableView* view);

// A part of the list with no children and no object of its own.
class LeafAccessible : public QAccessibleInterface {
 public:
  explicit LeafAccessible(FileTableView* view) : view_(view) {}
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return windowOf(view_); }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  void setText(QAccessible::Text, const QString&) override {}

 protected:
  // Becomes null when the view is destroyed, so a part that outlives it turns invalid instead of
  // reaching into a deleted widget.
  QPointer<FileTableView> view_;
};

// A header cell: a column's title with its sort indicator, a row header of
// the (hidden) vertical header, or the corner between the two.
class HeaderAccessible final : public LeafAccessible {
 public:
  // `section` -1 is the corner.
  HeaderAccessible(FileTableView* view, Qt::Orientation orientation, int section)
      : LeafAccessible(view), orientation_(orientation), section_(section) {}

  bool isValid() const override {
    if (!view_) return false;
    const int count =
        orientation_ == Qt::Horizontal ? view_->model()->columnCount() : view_->model()->rowCount();
    // The corner's -1 is below every count, so it stays valid while the view exists, even with no
    // rows. That is why text() and rect() test for it separately before they use the section
    // number.
    return section_ < count;
  }
  QAccessibleInterface* parent() const override;
  QString text(QAccessible::Text t) const override {
    if (!isValid() || section_ < 0) return {};
    const QAbstractItemModel* model = view_->model();
    if (t == QAccessible::Name)
      return model->headerData(section_, orientation_, Qt::DisplayRole).toString();
    if (t == QAccessible::Description)
      return model->headerData(section_, orientation_, Qt::AccessibleDescriptionRole).toString();
    return {};
  }
  QRect rect() const override {
    if (!isValid() || section_ < 0) return {};
    const QHeaderView* header =
        orientation_ == Qt::Horizontal ? view_->horizontalHeader() : view_->verticalHeader();
    // A hidden header or section has no place on screen. The empty rectangle returned here is also
    // what makes state() report the header as invisible.
    if (header->isHidden() || header->isSectionHidden(section_)) return {};
    // The position already allows for scrolling and for moved sections, and it counts from the
    // header's viewport, which is therefore the widget to map from.
    const int at = header->sectionViewportPosition(section_);
    const QRect local = orientation_ == Qt::Horizontal
                            ? QRect(at, 0, header->sectionSize(section_), header->height())
                            : QRect(0, at, header->width(), header->sectionSize(section_));
    return onScreen(header->viewport(), local);
  }
  QAccessible::Role role() const override {
    if (section_ < 0) return QAccessible::Pane;
    return orientation_ == Qt::Horizontal ? QAccessible::ColumnHeader : QAccessible::RowHeader;
  }
  QAccessible::State state() const override {
    QAccessible::State s;
    if (rect().isEmpty()) s.invisible = true;
    return s;
  }

  Qt::Orientation orientation() const { return orientation_; }
  int section() const { return section_; }

 private:
  Qt::Orientation orientation_;
  int section_;
};

// The disclosure triangle of a folder row's name cell: a button that
// expands or collapses the folder.
class DisclosureAccessible final : public LeafAccessible, public QAccessibleActionInterface {
 public:
  DisclosureAccessible(FileTableView* view, int row) : LeafAccessible(view), row_(row) {}

  // The row must exist and still have a disclosure: a folder's button turns invalid as soon as the
  // model gives its row an empty symbol, even if the button object is still kept.
  bool isValid() const override {
    return view_ && row_ < view_->model()->rowCount() && !disclosureText(*view_, row_).isEmpty();
  }
  QAccessibleInterface* parent() const override;
  // The name and the description are the same word, so that a reader that
  // speaks only one of them says it.
  QString text(QAccessible::Text t) const override {
    if (!view_ || (t != QAccessible::Name && t != QAccessible::Description)) return {};
    return disclosureText(*view_, row_);
  }
  QRect rect() const override {
    if (!isValid()) return {};
    const QModelIndex index = view_->model()->index(row_, kNameColumn);
    const QRect cell = view_->visualRect(index);
    if (cell.isEmpty()) return {};
    // Uses the layout function of the name cell's delegate with the model's own indent, so the
    // button lies where that layout puts the triangle. A change to the layout needs no change
    // here.
    const auto parts =
        NameCellDelegate::layout(cell, index.data(FileTableModel::IndentRole).toInt());
    return onScreen(view_->viewport(), parts.disclosure);
  }
  QAccessible::Role role() const override { return QAccessible::Button; }
  QAccessible::State state() const override {
    QAccessible::State s;
    if (!isValid()) {
      // Returns at once because the lines below read the model through the view, which may be gone
      // by now.
      s.invalid = true;
      return s;
    }
    s.expandable = true;
    const bool open = disclosureText(*view_, row_) == QStringLiteral("收起");
    s.expanded = open;
    s.collapsed = !open;
    if (rect().isEmpty()) s.invisible = true;
    return s;
  }
  // The result travels as a bare void pointer, so the cast to the action base has to happen here:
  // with two base classes that base may lie at another address than the object itself.
  void* interface_cast(QAccessible::InterfaceType t) override {
    return t == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this)
                                             : nullptr;
  }

  QStringList actionNames() const override { return {pressAction()}; }
  // As a click on the triangle: the window expands or collapses the folder.
  void doAction(const QString& name) override {
    if (name != pressAction() || !isValid()) return;
    // The signal is the last thing done here: the window may answer at once with a new value, and
    // the model reset that follows deletes this button. A row without a file sends nothing.
    if (const BrowserFile* file = view_->fileModel().fileAt(row_))
      emit view_->expandRequested(*file);
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

  int row() const { return row_; }

 private:
  int row_;
};

// One cell of the list; a folder's name cell holds its disclosure button.
class CellAccessible final : public QAccessibleInterface,
                             public QAccessibleTableCellInterface,
                             public QAccessibleActionInterface {
 public:
  CellAccessible(FileTableView* view, int row, int column)
      : view_(view), row_(row), column_(column) {}

  bool isValid() const override {
    return view_ && row_ < view_->model()->rowCount() && column_ < view_->model()->columnCount();
  }
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return windowOf(view_); }
  // Offers the button when the point is on it. Null means that the point belongs to the cell
  // itself, or to nothing inside it.
  QAccessibleInterface* childAt(int x, int y) const override {
    QAccessibleInterface* disclosure = child(0);
    return disclosure && disclosure->rect().contains(x, y) ? disclosure : nullptr;
  }
  QAccessibleInterface* parent() const override {
    return view_ ? QAccessible::queryAccessibleInterface(view_.data()) : nullptr;
  }
  QAccessibleInterface* child(int index) const override;
  int childCount() const override {
    // child() and indexOfChild() rely on this count, so the three agree on whether a cell has its
    // one button.
    return isValid() && column_ == kNameColumn && !disclosureText(*view_, row_).isEmpty() ? 1 : 0;
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    // Compares row numbers rather than pointers: a button belongs to this cell if this is the name
    // cell of the same row and the row still has a disclosure.
    auto* disclosure = dynamic_cast<const DisclosureAccessible*>(child);
    return disclosure && column_ == kNameColumn && disclosure->row() == row_ && childCount() == 1
               ? 0
               : -1;
  }
  QString text(QAccessible::Text t) const override {
    if (!isValid()) return {};
    const QModelIndex index = view_->model()->index(row_, column_);
    if (t == QAccessible::Name) return index.data(Qt::DisplayRole).toString();
    if (t == QAccessible::Description) return index.data(Qt::AccessibleDescriptionRole).toString();
    return {};
  }
  void setText(QAccessible::Text, const QString&) override {}
  // A cell that is scrolled away still gets a rectangle, outside the viewport. An empty one means
  // that the view gives the cell no area, as in a hidden column.
  QRect rect() const override {
    if (!isValid()) return {};
    const QRect local = view_->visualRect(view_->model()->index(row_, column_));
    return local.isEmpty() ? QRect() : onScreen(view_->viewport(), local);
  }
  QAccessible::Role role() const override { return QAccessible::Cell; }
  QAccessible::State state() const override {
    QAccessible::State s;
    if (!isValid()) {
      s.invalid = true;
      return s;
    }
    const QModelIndex index = view_->model()->index(row_, column_);
    // The flags of the model decide: a row that is not selectable reports none of these four
    // states, and doAction() refuses it by the same test.
    if (index.flags() & Qt::ItemIsSelectable) {
      s.selectable = true;
      s.focusable = true;
      s.multiSelectable = true;
      s.extSelectable = true;
    }
    s.selected = isSelected();
    s.focused = view_->hasFocus() && view_->currentIndex() == index;
    const QRect shown = onScreen(view_->viewport(), view_->viewport()->rect());
    // Having a rectangle is not enough to be visible, so it is compared with the viewport's. A
    // cell that is partly in view counts as visible, and an empty rectangle intersects nothing.
    if (!shown.intersects(rect())) s.invisible = true;
    return s;
  }
  void* interface_cast(QAccessible::InterfaceType t) override {
    if (t == QAccessible::TableCellInterface)
      return static_cast<QAccessibleTableCellInterface*>(this);
    if (t == QAccessible::ActionInterface) return static_cast<QAccessibleActionInterface*>(this);
    return nullptr;
  }

  // Table cell.
  bool isSelected() const override {
    return isValid() && view_->selectionModel()->isSelected(view_->model()->index(row_, column_));
  }
  QList<QAccessibleInterface*> columnHeaderCells() const override;
  QList<QAccessibleInterface*> rowHeaderCells() const override { return {}; }
  int columnIndex() const override { return column_; }
  int rowIndex() const override { return row_; }
  int columnExtent() const override { return 1; }
  int rowExtent() const override { return 1; }
  QAccessibleInterface* table() const override { return parent(); }

  // Selecting a cell selects its row alone, as a click does.
  QStringList actionNames() const override { return {toggleAction()}; }
  void doAction(const QString& name) override {
    if (name != toggleAction() || !isValid()) return;
    const QModelIndex index = view_->model()->index(row_, column_);
    if (!(index.flags() & Qt::ItemIsSelectable)) return;
    // Replaces the selection and moves the current index too: with rows 2 and 5 selected, the
    // action on a cell of row 3 leaves row 3 alone selected. On a row that is already selected it
    // does not deselect.
    view_->selectionModel()->setCurrentIndex(
        index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

  int row() const { return row_; }
  int column() const { return column_; }

 private:
  QPointer<FileTableView> view_;
  int row_, column_;
};

// The list: child i is, as in the view's own events, row i / (columns + 1)
// and column i % (columns + 1), where row 0 is the column header and column
// 0 the row header. Children are made when asked for and kept until the
// rows are replaced; each reads the model afresh whenever it is asked.
class TableAccessible final : public QAccessibleWidget, public QAccessibleTableInterface {
 public:
  explicit TableAccessible(FileTableView* view) : QAccessibleWidget(view, QAccessible::Table) {
    // New rows make the old cells meaningless, also while no assistive
    // technology listens (and the view sends no accessibility events).
    QObject::connect(view->model(), &QAbstractItemModel::modelReset, view,
                     [this] { forgetChildren(); });
  }
  // QAccessible holds the registered children, not this object, so they have to be deleted by hand
  // when the table goes.
  ~TableAccessible() override { forgetChildren(); }

  FileTableView* view() const { return static_cast<FileTableView*>(widget()); }
  int columns() const { return view()->model()->columnCount(); }
  int rows() const { return view()->model()->rowCount(); }

  // Adds the table interface to those of QAccessibleWidget, which answers for all other types.
  void* interface_cast(QAccessible::InterfaceType t) override {
    if (t == QAccessible::TableInterface) return static_cast<QAccessibleTableInterface*>(this);
    return QAccessibleWidget::interface_cast(t);
  }

  // The extra row and column are the headers, so an empty list still has children: with five
  // columns and no rows there are 6, the corner and five column headers.
  int childCount() const override { return (rows() + 1) * (columns() + 1); }
  QAccessibleInterface* child(int index) const override {
    if (index < 0 || index >= childCount()) return nullptr;
    // Returns the object made earlier, so that a client asking twice gets the same one.
    if (auto id = children_.find(index); id != children_.end())
      return QAccessible::accessibleInterface(*id);
    const int width = columns() + 1;
    // With five columns the width is 6, and index 15 gives row 15 / 6 - 1 = 1 and column 15 % 6 -
    // 1 = 2. Index 3 gives row -1 and column 2, a column header; index 6 gives row 0 and column
    // -1, the first row header.
    const int row = index / width - 1, column = index % width - 1;
    QAccessibleInterface* made = nullptr;
    if (row < 0)
      made = new HeaderAccessible(view(), Qt::Horizontal, column);  // column -1: the corner
    else if (column < 0)
      made = new HeaderAccessible(view(), Qt::Vertical, row);
    else
      made = new CellAccessible(view(), row, column);
    children_.insert(index, QAccessible::registerAccessibleInterface(made));
    return made;
  }
  // The reverse of child(): with five columns the cell at row 1, column 2 gives 2 * 6 + 2 + 1 =
  // 15. A disclosure button gives -1, as it is a child of its cell and not of the table.
  int indexOfChild(const QAccessibleInterface* child) const override {
    const int width = columns() + 1;
    if (auto* cell = dynamic_cast<const CellAccessible*>(child))
      return (cell->row() + 1) * width + cell->column() + 1;
    if (auto* header = dynamic_cast<const HeaderAccessible*>(child)) {
      if (header->section() < 0) return 0;
      return header->orientation() == Qt::Horizontal ? header->section() + 1
                                                     : (header->section() + 1) * width;
    }
    return -1;
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    const QPoint global(x, y);
    const QHeaderView* header = view()->horizontalHeader();
    // The header is tried first, since it lies outside the viewport that indexAt() works in. Past
    // the last section the logical index is -1 and nothing is returned.
    if (header->isVisible() && onScreen(header, header->rect()).contains(global)) {
      const int section = header->logicalIndexAt(header->viewport()->mapFromGlobal(global));
      return section < 0 ? nullptr : child(section + 1);
    }
    const QModelIndex index = view()->indexAt(view()->viewport()->mapFromGlobal(global));
    return index.isValid() ? cellAt(index.row(), index.column()) : nullptr;
  }
  // Focus stays with the view as a widget; the cell reported is the one at the current index, and
  // only while the view has the focus.
  QAccessibleInterface* focusChild() const override {
    const QModelIndex current = view()->currentIndex();
    return view()->hasFocus() && current.isValid() ? cellAt(current.row(), current.column())
                                                   : nullptr;
  }

  // Table.
  QAccessibleInterface* caption() const override { return nullptr; }
  QAccessibleInterface* summary() const override { return nullptr; }
  QAccessibleInterface* cellAt(int row, int column) const override {
    if (row < 0 || column < 0 || row >= rows() || column >= columns()) return nullptr;
    // The +1 on row and column skips the headers. The range check above is needed because a column
    // too large would run on into the next row of children.
    return child((row + 1) * (columns() + 1) + column + 1);
  }
  // Expects a column of the model: one past the last would land on the first row header, since the
  // children are numbered row by row.
  QAccessibleInterface* columnHeader(int column) const { return child(column + 1); }
  // Counts cells, not rows: two whole rows over five columns give 10.
  int selectedCellCount() const override {
    return int(view()->selectionModel()->selectedIndexes().size());
  }
  QList<QAccessibleInterface*> selectedCells() const override {
    QList<QAccessibleInterface*> out;
    for (const QModelIndex& index : view()->selectionModel()->selectedIndexes())
      out.push_back(cellAt(index.row(), index.column()));
    return out;
  }
  QString columnDescription(int column) const override {
    return view()->model()->headerData(column, Qt::Horizontal).toString();
  }
  QString rowDescription(int) const override { return {}; }
  int selectedColumnCount() const override { return int(selectedColumns().size()); }
  int selectedRowCount() const override { return int(selectedRows().size()); }
  int columnCount() const override { return columns(); }
  int rowCount() const override { return rows(); }
  QList<int> selectedColumns() const override {
    QList<int> out;
    for (const QModelIndex& index : view()->selectionModel()->selectedColumns())
      out.push_back(index.column());
    return out;
  }
  // Reports rows in which every column is selected; the selection model gives one index per such
  // row, so no row appears twice.
  QList<int> selectedRows() const override {
    QList<int> out;
    for (const QModelIndex& index : view()->selectionModel()->selectedRows())
      out.push_back(index.row());
    return out;
  }
  bool isColumnSelected(int column) const override {
    return view()->selectionModel()->isColumnSelected(column);
  }
  bool isRowSelected(int row) const override {
    return view()->selectionModel()->isRowSelected(row);
  }
  // Adds the row to the selection and leaves the others as they are, unlike a cell's action, which
  // replaces the selection.
  bool selectRow(int row) override { return select(row, QItemSelectionModel::Select); }
  bool unselectRow(int row) override { return select(row, QItemSelectionModel::Deselect); }
  // The list selects whole rows only.
  bool selectColumn(int) override { return false; }
  bool unselectColumn(int) override { return false; }
  void modelChange(QAccessibleTableModelChangeEvent*) override { forgetChildren(); }

  // The disclosure button of `row`, made when first asked for.
  QAccessibleInterface* disclosure(int row) const {
    // Kept apart from children_ because buttons have no child index in the table, and kept here
    // rather than in the cell so that one row has one button however often it is asked for.
    if (auto id = disclosures_.find(row); id != disclosures_.end())
      return QAccessible::accessibleInterface(*id);
    auto* made = new DisclosureAccessible(view(), row);
    disclosures_.insert(row, QAccessible::registerAccessibleInterface(made));
    return made;
  }

  void forgetChildren() {
    // Deleting by id removes both the object and its registration. The tables must be emptied with
    // them, or child() would find an old id and return null instead of making a new cell. Pointers
    // handed out earlier are dead after this.
    for (QAccessible::Id id : std::as_const(children_)) QAccessible::deleteAccessibleInterface(id);
    for (QAccessible::Id id : std::as_const(disclosures_))
      QAccessible::deleteAccessibleInterface(id);
    children_.clear();
    disclosures_.clear();
  }

 private:
  bool select(int row, QItemSelectionModel::SelectionFlag how) {
    if (row < 0 || row >= rows()) return false;
    // Any column would do, as the Rows flag widens the change to the whole row. False means the
    // row does not exist or cannot be selected.
    const QModelIndex index = view()->model()->index(row, 0);
    if (!(index.flags() & Qt::ItemIsSelectable)) return false;
    view()->selectionModel()->select(index, how | QItemSelectionModel::Rows);
    return true;
  }

  // Both tables hold ids and not pointers. The keys depend on the number of columns and on the
  // rows as they stand, so they hold only until the model is reset. They are mutable because the
  // const lookups fill them.
  mutable QHash<int, QAccessible::Id> children_;     // by child index
  mutable QHash<int, QAccessible::Id> disclosures_;  // by row
};

TableAccessible* tableOf(FileTableView* view) {
  // Qt keeps one interface per object, so this finds the table that already holds the children.
  // The result is null if the view's interface is of another class, and callers check for that.
  return dynamic_cast<TableAccessible*>(QAccessible::queryAccessibleInterface(view));
}

QAccessibleInterface* HeaderAccessible::parent() const {
  return view_ ? QAccessible::queryAccessibleInterface(view_.data()) : nullptr;
}

QAccessibleInterface* DisclosureAccessible::parent() const {
  TableAccessible* table = view_ ? tableOf(view_) : nullptr;
  return table ? table->cellAt(row_, kNameColumn) : nullptr;
}

QAccessibleInterface* CellAccessible::child(int index) const {
  // The count is tested first: it is 0 once the view is gone, so tableOf() is not called with a
  // null view.
  TableAccessible* table = index == 0 && childCount() == 1 ? tableOf(view_) : nullptr;
  return table ? table->disclosure(row_) : nullptr;
}

QList<QAccessibleInterface*> CellAccessible::columnHeaderCells() const {
  TableAccessible* table = isValid() ? tableOf(view_) : nullptr;
  if (!table) return {};
  return {table->columnHeader(column_)};
}

QAccessibleInterface* makeTableAccessible(const QString& className, QObject* object) {
  // Qt asks factories by class name and may offer any object, so null here means that this factory
  // does not serve the class and the search goes on. Qt takes over the interface returned and
  // deletes it with the view.
  if (className != QLatin1String(FileTableView::staticMetaObject.className())) return nullptr;
  auto* view = qobject_cast<FileTableView*>(object);
  return view ? new TableAccessible(view) : nullptr;
}

}  // namespace

// Call this before anything asks for a list's accessible object: Qt keeps the interface it made
// first for a widget and does not consult a factory added later. Further calls do nothing.
void installFileTableAccessibility() {
  static std::once_flag once;
  std::call_once(once, [] { QAccessible::installFactory(makeTableAccessible); });
}

}  // namespace pw::table
