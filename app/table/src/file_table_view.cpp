#include "table/file_table_view.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QHash>
#include <QHeaderView>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QTextLayout>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <memory>

#include "file_table_accessible.h"
#include "platform/fileops/label_colours.h"
#include "table/column_widths.h"
#include "table/symbol_icon.h"

namespace pw::table {

using browser::kAllColumns;

namespace {

// The name text laid out in its font with its coloured runs. The list
// repaints the same rows at every scroll step, hover and selection change,
// and laying the text out is most of a name cell's cost: each layout is
// kept, by everything it depends on, for a few screens of rows. The pen
// (selected or not) is the painter's, so it stays out of the key.
// Appends `part` to a cache key, its 64 bits as four UTF-16 units.
void addPart(QString& key, int64_t part) {
  for (int shift = 0; shift < 64; shift += 16) key += QChar(char16_t(uint64_t(part) >> shift));
}

const QTextLayout& nameLine(const browser::NameCellText& text, const QFont& font,
                            const QString& fontKey, const QColor& secondary) {
  static constexpr qsizetype kKept = 1024;
  static auto* kept = new QHash<QString, std::shared_ptr<QTextLayout>>();
  QString key;
  key.reserve(text.text.size() + fontKey.size() + 26);
  key += text.text;
  key += QChar(0);
  key += fontKey;
  for (int64_t part : {int64_t(text.prefixEnd), int64_t(text.label.value_or(-1)),
                       int64_t(text.highlight ? text.highlight->first : -1),
                       int64_t(text.highlight ? text.highlight->second : -1),
                       int64_t(text.folderStart.value_or(-1)), int64_t(secondary.rgba())}) {
    addPart(key, part);
  }
  if (auto known = kept->constFind(key); known != kept->constEnd()) return **known;

  auto line = std::make_shared<QTextLayout>(text.text, font);
  // Keeps the shaped glyphs: without it every draw would shape the text anew.
  line->setCacheEnabled(true);
  QList<QTextLayout::FormatRange> formats;
  auto colour = [&](qsizetype start, qsizetype length, const QColor& c, bool background) {
    QTextCharFormat format;
    if (background) {
      format.setBackground(c);
    } else {
      format.setForeground(c);
    }
    formats.push_back({int(start), int(length), format});
  };
  if (text.prefixEnd > 0) colour(0, text.prefixEnd, QColor(255, 149, 0), false);
  if (text.label) {
    const auto& label = platform::kLabelColours[*text.label];
    colour(text.prefixEnd, 1, QColor(label.red, label.green, label.blue), false);
  }
  if (text.highlight) {
    QColor yellow(255, 204, 0);
    yellow.setAlphaF(0.38);
    colour(text.highlight->first, text.highlight->second, yellow, true);
  }
  if (text.folderStart) {
    colour(*text.folderStart, text.text.size() - *text.folderStart, secondary, false);
  }
  line->setFormats(formats);
  line->beginLayout();
  QTextLine only = line->createLine();
  only.setLineWidth(1e6);
  line->endLayout();
  if (kept->size() >= kKept) kept->clear();
  return **kept->insert(key, std::move(line));
}

// A cell's text laid out as the style lays out item text, and where it goes
// from the cell's top left corner.
struct PlacedLine {
  QTextLayout layout;
  QPointF at;
  bool cut = false;  // too wide: the style cuts and draws it
};

// The style's item text: inside the focus frame's margins, aligned and
// centred vertically. Kept, by everything it depends on, for a few screens
// of cells.
const PlacedLine& cellLine(const QString& text, const QFont& font, const QString& fontKey,
                           QSize cell, int margin, Qt::Alignment alignment,
                           Qt::TextElideMode elide) {
  static constexpr qsizetype kKept = 4096;
  static auto* kept = new QHash<QString, std::shared_ptr<PlacedLine>>();
  QString key;
  key.reserve(text.size() + fontKey.size() + 21);
  key += text;
  key += QChar(0);
  key += fontKey;
  for (int64_t part : {int64_t(cell.width()), int64_t(cell.height()), int64_t(margin),
                       int64_t(alignment), int64_t(elide)}) {
    addPart(key, part);
  }
  if (auto known = kept->constFind(key); known != kept->constEnd()) return **known;

  const QRect room(margin, 0, std::max(cell.width() - 2 * margin, 0), cell.height());
  QTextOption option;
  option.setWrapMode(QTextOption::ManualWrap);
  option.setAlignment(alignment);
  auto lay = [&](QTextLayout& layout) {
    layout.setCacheEnabled(true);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    line.setLineWidth(room.width());
    line.setPosition(QPointF(0, 0));
    layout.endLayout();
    return line;
  };
  auto placed = std::make_shared<PlacedLine>();
  placed->layout.setText(text);
  placed->layout.setFont(font);
  const QTextLine line = lay(placed->layout);
  // The whole text's line decides the height, also when a cut text is drawn
  // (its own line may be lower: "…" and Latin letters alone).
  const int height = placed->layout.boundingRect().size().toSize().height();
  placed->at = QPointF(room.x(), room.y() + room.height() / 2 - height / 2);
  // Where the style cuts a text, its glyphs can land a fraction of a pixel
  // off those of the cut text laid out anew: such cells are left to it.
  placed->cut = line.naturalTextWidth() > room.width();
  if (kept->size() >= kKept) kept->clear();
  return **kept->insert(key, std::move(placed));
}

// The background of a cell that shows no text, icon, check box or focus
// frame of the style's (alternate rows, selection): the style's own drawing
// of such an item paints only its panel, after laying out every part of it.
void drawPanel(QStyle* style, const QStyleOptionViewItem& option, QPainter* painter,
               const QWidget* widget) {
  const bool plain = option.text.isEmpty() && option.icon.isNull() &&
                     !(option.features & QStyleOptionViewItem::HasCheckIndicator) &&
                     !(option.state & QStyle::State_HasFocus);
  if (!plain) {
    style->drawControl(QStyle::CE_ItemViewItem, &option, painter, widget);
    return;
  }
  painter->save();
  painter->setClipRect(option.rect);
  style->drawPrimitive(QStyle::PE_PanelItemViewItem, &option, painter, widget);
  painter->restore();
}

// `symbol` centred in `box`, as its icon paints itself, from the pixmaps
// made once per size.
void drawSymbol(QPainter* painter, const QString& symbol, const QRect& box) {
  const QPixmap pixmap = symbolPixmap(symbol, box.size(), painter->device()->devicePixelRatio());
  if (pixmap.isNull()) return;
  const QSize shown = pixmap.deviceIndependentSize().toSize();
  painter->drawPixmap(QStyle::alignedRect(painter->layoutDirection(), Qt::AlignCenter, shown, box),
                      pixmap);
}

}  // namespace

NameCellDelegate::Layout NameCellDelegate::layout(const QRect& cell, int indent) {
  const int h = cell.height();
  const int s = std::max(h - 4, 0);
  Layout out;
  out.disclosure = QRect(cell.x() + std::max(indent - 16, 0), cell.y(), 15, h);
  out.icon = QRect(cell.x() + indent, cell.y() + 2, s, s);
  const int x0 = indent + s + 5;
  out.label = QRect(cell.x() + x0, cell.y(), std::max(cell.width() - x0, 0), h);
  return out;
}

void NameCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
  const auto* model = qobject_cast<const FileTableModel*>(index.model());
  const BrowserFile* file = model ? model->fileAt(index.row()) : nullptr;
  if (!file) {
    QStyledItemDelegate::paint(painter, option, index);
    return;
  }
  // The panel under the name: the view's option has all it needs (state,
  // rows' alternation, palette; the model gives no background of its own).
  // A selected or focused cell's highlight and frame are laid out around the
  // item's parts: only then does the style get them.
  QStyleOptionViewItem base = option;
  if (option.state & (QStyle::State_HasFocus | QStyle::State_Selected)) {
    initStyleOption(&base, index);
  }
  base.text.clear();
  base.icon = QIcon();
  drawPanel(option.widget->style(), base, painter, option.widget);

  const Layout parts = layout(option.rect, index.data(FileTableModel::IndentRole).toInt());
  const QString disclosure = index.data(FileTableModel::DisclosureRole).toString();
  painter->save();
  if (!disclosure.isEmpty()) {
    drawSymbol(painter, disclosure, parts.disclosure.adjusted(0, 2, 0, -2));
  }
  drawSymbol(painter, index.data(FileTableModel::SymbolRole).toString(), parts.icon);

  const browser::NameCellText text = model->nameText(*file);
  // On a selected row the folder after the name is the highlighted text,
  // a little fainter, so that it stays readable on the highlight.
  QColor secondary = option.palette.color(QPalette::PlaceholderText);
  if (option.state & QStyle::State_Selected) {
    secondary = option.palette.color(QPalette::HighlightedText);
    secondary.setAlphaF(0.75f);
  }
  const QTextLayout& line = nameLine(text, model->cellFont(), model->cellFontKey(), secondary);
  const QTextLine only = line.lineAt(0);
  const qreal y = parts.label.y() + std::round((parts.label.height() - only.height()) / 2);
  painter->setClipRect(parts.label);
  painter->setPen(option.state & QStyle::State_Selected
                      ? option.palette.color(QPalette::HighlightedText)
                      : option.palette.color(QPalette::Text));
  line.draw(painter, QPointF(parts.label.x(), y));
  painter->restore();
}

void TextCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
  const auto* model = qobject_cast<const FileTableModel*>(index.model());
  const BrowserFile* file = model ? model->fileAt(index.row()) : nullptr;
  // The focused cell's frame is laid out around its text: the style draws it.
  if (!file || (option.state & QStyle::State_HasFocus)) {
    QStyledItemDelegate::paint(painter, option, index);
    return;
  }
  const QWidget* widget = option.widget;
  QStyle* style = widget ? widget->style() : QApplication::style();

  const FileColumn column = kAllColumns[index.column()];
  const Qt::Alignment alignment = column == FileColumn::size ? (Qt::AlignRight | Qt::AlignVCenter)
                                                             : (Qt::AlignLeft | Qt::AlignVCenter);
  const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
  const PlacedLine& line = cellLine(
      model->cellText(*file, column), model->cellFont(), model->cellFontKey(), option.rect.size(),
      margin, QStyle::visualAlignment(option.direction, alignment), option.textElideMode);
  if (line.cut) {
    QStyledItemDelegate::paint(painter, option, index);
    return;
  }
  // The cell's background (alternate rows, selection) as the style paints it.
  drawPanel(style, option, painter, widget);
  const QPalette::ColorGroup group = !(option.state & QStyle::State_Enabled)  ? QPalette::Disabled
                                     : !(option.state & QStyle::State_Active) ? QPalette::Inactive
                                                                              : QPalette::Normal;
  painter->save();
  painter->setClipRect(option.rect);  // as the style: no glyph reaches into the next row
  painter->setPen(option.state & QStyle::State_Selected
                      ? option.palette.color(group, QPalette::HighlightedText)
                      : FileTableModel::secondaryText().color());
  line.layout.draw(painter, option.rect.topLeft() + line.at);
  painter->restore();
}

FileTableView::FileTableView(QWidget* parent)
    : QTableView(parent), nameDelegate_(this), textDelegate_(this) {
  installFileTableAccessibility();
  setModel(&model_);
  setItemDelegate(&textDelegate_);
  setItemDelegateForColumn(0, &nameDelegate_);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setShowGrid(false);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setAlternatingRowColors(true);
  setWordWrap(false);
  setTextElideMode(Qt::ElideMiddle);
  setDragEnabled(true);
  setDragDropMode(QAbstractItemView::DragOnly);
  setDefaultDropAction(Qt::CopyAction);
  verticalHeader()->hide();
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  // The header holds its sections to a minimum taken from its font (23
  // pixels with the UI font), raising every smaller row height to it; the
  // rows are as high as the window asks, down to the smallest step.
  verticalHeader()->setMinimumSectionSize(1);
  horizontalHeader()->setSectionsMovable(true);
  horizontalHeader()->setSectionsClickable(true);
  horizontalHeader()->setSortIndicatorShown(false);
  horizontalHeader()->setContextMenuPolicy(Qt::CustomContextMenu);
  horizontalHeader()->setMinimumSectionSize(46);
  horizontalHeader()->resizeSection(int(FileColumn::name), browser::defaultWidth(FileColumn::name));
  widths_.reset(*horizontalHeader(), widths_.rowHeight(), this);
  // The name column fills what the others leave; they keep their widths.
  horizontalHeader()->setSectionResizeMode(int(FileColumn::name), QHeaderView::Fixed);
  connect(horizontalHeader(), &QHeaderView::sectionResized, this, [this](int section) {
    if (section == int(FileColumn::name)) return;
    QMetaObject::invokeMethod(
        this, [this] { fitNameColumn(); }, Qt::QueuedConnection);
  });
  connect(horizontalHeader(), &QHeaderView::sectionClicked, this, &FileTableView::onHeaderClicked);
  connect(horizontalHeader(), &QHeaderView::customContextMenuRequested, this,
          [this](const QPoint& at) {
            auto menu = headerMenu();
            menu->exec(horizontalHeader()->mapToGlobal(at));
          });
  // The name column stays first: a move to or from position 0 is undone.
  connect(horizontalHeader(), &QHeaderView::sectionMoved, this, [this](int, int from, int to) {
    if (from != 0 && to != 0) return;
    QSignalBlocker block(horizontalHeader());
    horizontalHeader()->moveSection(to, from);
  });
  connect(this, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
    if (const BrowserFile* file = model_.fileAt(index.row())) emit opened(*file);
  });
  connect(selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &FileTableView::onSelectionChanged);
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this,
          &FileTableView::askForMoreWhenTheLastRowShows);
}

FileTableView::~FileTableView() = default;

void FileTableView::update(FileTableValue value) {
  updating_ = true;
  const bool first = visible_.empty();
  const FileTableValue& previous = model_.value();  // replaced below: read what is needed first
  const browser::TableState next = value.state();
  const browser::TableChanges changes = browser::tableChanges(state_, next);
  const bool previousIDs = previous.selectedIDs != value.selectedIDs;
  const std::optional<size_t> previousIndex = previous.selectedIndex;
  const bool resetChanged = state_ && previous.reset != value.reset;

  model_.setShowFolder(value.searching && std::find(next.columns.begin(), next.columns.end(),
                                                    FileColumn::folder) == next.columns.end());
  model_.setValue(std::move(value), changes.data);
  if (changes.data) {
    clearSpans();
    for (const auto& [row, title] : model_.rowMap().titles) {
      setSpan(row, 0, 1, int(std::size(kAllColumns)));
    }
  }
  if (changes.rowHeight || !state_) {
    const int firstRow = rowAt(0);
    const int oldHeight = verticalHeader()->defaultSectionSize();
    const int y = verticalScrollBar()->value();
    verticalHeader()->setDefaultSectionSize(int(next.rowHeight));
    // The cell font grows with the rows; so do the default column widths.
    widths_.follow(*horizontalHeader(), next.rowHeight, this);
    updateGeometries();  // the scroll range of the new height
    if (state_ && firstRow >= 0) {
      verticalScrollBar()->setValue(y + (int(next.rowHeight) - oldHeight) * firstRow);
    }
  }
  if (resetChanged) {
    QHeaderView* header = horizontalHeader();
    for (FileColumn column : kAllColumns) {
      header->moveSection(header->visualIndex(int(column)), int(column));
    }
    widths_.reset(*header, next.rowHeight, this);
    if (!fitNameColumn()) return;
  }
  if (next.columns != visible_ && !applyColumns(next.columns)) return;
  applySortIndicator();
  if (changes.reload && !changes.data) viewport()->update();
  state_ = next;

  const auto& current = model_.value();
  if (current.selectedIndex && *current.selectedIndex < current.files.size()) {
    const size_t k = *current.selectedIndex;
    const bool apply =
        first || changes.data || previousIDs ||
        size_t(selectionModel()->selectedRows().size()) != current.selectedIDs.size();
    if (apply) {
      QItemSelection wanted;
      auto add = [&](int row) {
        wanted.select(model_.index(row, 0), model_.index(row, model_.columnCount() - 1));
      };
      if (current.selectedIDs.size() == 1) {
        add(model_.rowMap().row(k));
      } else {
        for (size_t j = 0; j < current.files.size(); ++j) {
          if (current.selectedIDs.contains(current.files[j].id)) add(model_.rowMap().row(j));
        }
      }
      if (selectionModel()->selection() != wanted) {
        selectionModel()->select(wanted, QItemSelectionModel::ClearAndSelect);
      }
      selectionModel()->setCurrentIndex(model_.index(model_.rowMap().row(k), 0),
                                        QItemSelectionModel::NoUpdate);
    }
    if (first || !previousIndex || *previousIndex != k) {
      scrollTo(model_.index(model_.rowMap().row(k), 0));
    }
  }
  updating_ = false;
  askForMoreWhenTheLastRowShows();
}

void FileTableView::askForMoreWhenTheLastRowShows() {
  const FileTableValue& value = model_.value();
  if (!value.searching || value.files.empty()) return;
  const int last = model_.rowMap().row(value.files.size() - 1);
  const int bottom = rowAt(viewport()->height() - 1);
  if (bottom >= 0 && bottom < last) return;
  // Later, never inside update(); dropped with the view.
  QTimer::singleShot(0, this, [this] {
    const auto& files = model_.value().files;
    if (model_.value().searching && !files.empty()) emit moreRequested(files.back());
  });
}

void FileTableView::rememberLayout(ColumnLayouts& layouts, std::string layoutKey) {
  layouts_ = &layouts;
  layoutKey_ = std::move(layoutKey);
  if (auto state = layouts.load(layoutKey_)) {
    horizontalHeader()->restoreState(*state);
    // A saved state carries resize modes too; the name column keeps filling.
    horizontalHeader()->setSectionResizeMode(int(FileColumn::name), QHeaderView::Fixed);
    if (!fitNameColumn()) return;
  }
  // The name column's width follows the view's: fitting it is no choice of
  // the user's and is not kept (each keeping writes the settings file).
  auto save = [this] {
    if (layouts_ && !fitting_) layouts_->save(layoutKey_, horizontalHeader()->saveState());
  };
  connect(horizontalHeader(), &QHeaderView::sectionResized, this, save);
  connect(horizontalHeader(), &QHeaderView::sectionMoved, this, save);
  connect(horizontalHeader(), &QHeaderView::sectionCountChanged, this, save);
}

bool FileTableView::applyColumns(const std::vector<FileColumn>& wanted) {
  for (FileColumn column : kAllColumns) {
    setColumnHidden(int(column), std::find(wanted.begin(), wanted.end(), column) == wanted.end());
  }
  visible_ = wanted;
  if (!fitNameColumn()) return false;
  if (layouts_) layouts_->save(layoutKey_, horizontalHeader()->saveState());
  return true;
}

bool FileTableView::fitNameColumn() {
  if (fitting_) return true;
  QHeaderView* header = horizontalHeader();
  const int name = int(FileColumn::name);
  const int others = header->length() - header->sectionSize(name);
  const int width = std::max(defaultColumnWidth(FileColumn::name, widths_.rowHeight(), this),
                             viewport()->width() - others);
  if (width == header->sectionSize(name)) return true;
  fitting_ = true;
  // A listener of the header may lead the window to build its list anew,
  // deleting this view.
  QPointer<FileTableView> alive(this);
  header->resizeSection(name, width);
  if (!alive) return false;
  fitting_ = false;
  return true;
}

void FileTableView::resizeEvent(QResizeEvent* event) {
  QTableView::resizeEvent(event);
  // On the next turn, outside the resize: the fit may end this view.
  QMetaObject::invokeMethod(
      this, [this] { fitNameColumn(); }, Qt::QueuedConnection);
}

void FileTableView::applySortIndicator() {
  const auto& order = model_.value().sortOrder;
  std::optional<browser::SortDescriptor> s;
  if (!order.empty()) s = order.front();
  if (s == currentSort_ && state_) return;
  currentSort_ = s;
  auto column = s ? browser::columnSorting(s->field) : std::nullopt;
  horizontalHeader()->setSortIndicatorShown(column.has_value());
  if (column) {
    horizontalHeader()->setSortIndicator(int(*column),
                                         s->ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
  }
}

void FileTableView::onSelectionChanged() {
  if (updating_) return;
  const QModelIndexList selected = selectionModel()->selectedRows();
  QModelIndex focus = currentIndex();
  if (!focus.isValid() || !selectionModel()->isRowSelected(focus.row())) {
    if (selected.isEmpty()) return;
    focus = selected.front();
  }
  const BrowserFile* focused = model_.fileAt(focus.row());
  if (!focused) return;
  std::vector<int> rows;
  for (const QModelIndex& index : selected) rows.push_back(index.row());
  std::sort(rows.begin(), rows.end());
  std::vector<BrowserFile> files;
  for (int row : rows) {
    if (const BrowserFile* file = model_.fileAt(row)) files.push_back(*file);
  }
  emit selectionChosen(std::move(files), QString::fromStdString(focused->id));
}

void FileTableView::onHeaderClicked(int section) {
  if (section < 0 || section >= int(std::size(kAllColumns))) return;
  emit sortChosen(browser::sortForHeaderClick(kAllColumns[section], model_.value().sortOrder));
}

std::unique_ptr<QMenu> FileTableView::headerMenu() {
  auto menu = std::make_unique<QMenu>(this);
  for (const auto& item : browser::headerMenu(visible_, model_.value().searching)) {
    QAction* action = menu->addAction(QString::fromUtf8(browser::title(item.column)));
    action->setCheckable(true);
    action->setChecked(item.checked);
    action->setEnabled(item.enabled);
    action->setObjectName(QString::fromUtf8(browser::rawValue(item.column)));
    if (!item.enabled) continue;
    connect(action, &QAction::triggered, this, [this, item] {
      browser::ColumnChoices choices = model_.value().columns;
      choices[browser::rawValue(item.column)] =
          item.checked ? browser::ColumnVisibility::hidden : browser::ColumnVisibility::visible;
      emit columnsChosen(choices);
    });
  }
  return menu;
}

std::unique_ptr<QMenu> FileTableView::rowMenu(int row) {
  auto menu = std::make_unique<QMenu>(this);
  if (!actions_) return menu;
  for (FileAction& action : actions_(row >= 0 ? model_.fileAt(row) : nullptr)) {
    QAction* item = menu->addAction(action.title);
    connect(item, &QAction::triggered, this, [perform = std::move(action.perform)] {
      if (perform) perform();
    });
  }
  return menu;
}

void FileTableView::contextMenuEvent(QContextMenuEvent* event) {
  auto menu = rowMenu(rowAt(event->pos().y()));
  menu->exec(event->globalPos());
}

void FileTableView::mousePressEvent(QMouseEvent* event) {
  const QModelIndex index = indexAt(event->position().toPoint());
  if (index.isValid() && index.column() == 0) {
    if (const BrowserFile* file = model_.fileAt(index.row())) {
      const auto parts = NameCellDelegate::layout(visualRect(index),
                                                  index.data(FileTableModel::IndentRole).toInt());
      if (!index.data(FileTableModel::DisclosureRole).toString().isEmpty() &&
          parts.disclosure.contains(event->position().toPoint())) {
        emit expandRequested(*file);
        return;
      }
    }
  }
  QTableView::mousePressEvent(event);
}

}  // namespace pw::table
