/*
 * Builds and refreshes the two column displays, each driven from the window's state by a render()
 * call. For search results, ColumnBrowser derives device, folder and file rows through its cache
 * and hands them to three ColumnLists that share one look. For a browsed folder, FolderColumns
 * adjusts a row of FolderColumns' ancestor columns to the folder's depth, and each ancestor reads
 * its subfolders in the background. Clicks go to the controller as a selection or a move to a
 * folder, and the next render() shows the outcome. Models point at rows held elsewhere, so whoever
 * changes rows in place must also raise the revision passed to setRows().
 */
#include "results_ui/column_views.h"

#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollBar>
#include <QVBoxLayout>

#include "preview/palette.h"
#include "table/symbol_icon.h"
#include "window/browser_controller.h"

namespace pw::results_ui {

using window::ResultColumn;

namespace {

// The font is taken by value, so the caller's font stays as it was and just the returned copy has
// the new size and weight.
QFont pixels(QFont font, int size, QFont::Weight weight = QFont::Normal) {
  font.setPixelSize(size);
  font.setWeight(weight);
  return font;
}

QFrame* thinDivider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::VLine);
  line->setFrameShadow(QFrame::Plain);
  line->setForegroundRole(QPalette::Mid);
  return line;
}

// The painter's state is saved and restored because delegates go on drawing with the same painter;
// the missing pen and the brush would otherwise carry over into the text and symbols.
void markBackground(QPainter& painter, const QRectF& rect, const QColor& colour, double radius) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(colour);
  painter.drawRoundedRect(rect, radius, radius);
  painter.restore();
}

// A vertical list of rows `height` points high, `gap` points apart.
void setUpRows(TileView& list, int inset) {
  // In list mode without wrapping a row is stretched to the viewport's width, which is why the
  // delegates below can give a token width of 10 in their size hints and let the height alone
  // count.
  list.setViewMode(QListView::ListMode);
  list.setFlow(QListView::TopToBottom);
  list.setWrapping(false);
  list.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list.setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  list.setInsets(inset, inset, inset, inset);
}

}  // namespace

// ---------------------------------------------------------------- search face

ColumnList::ColumnList(window::BrowserController& controller, ResultColumn column, QWidget* parent,
                       preview::Thumbnails* thumbnails)
    : TileView(controller, parent, thumbnails), column_(column) {
  setUpRows(*this, 6);
  setSpacing(0);
  // File rows are taller to hold the 36-point icon of the name cell. The size hint adds 3 points
  // that paintRow() leaves empty at the bottom, so a file row takes 49 points and draws on 46.
  int height = column == ResultColumn::files ? 46 : 42;
  setItemDelegate(new TileDelegate(
      *this,
      [this](QPainter& painter, const QRectF& cell, const BrowserFile& row) {
        paintRow(painter, cell, row);
      },
      [height] { return QSize(10, height + 3); }));
  if (column == ResultColumn::devices) {
    rows().setToolTip(
        [](const BrowserFile& row) { return QString::fromStdString(row.device.rawValue); });
  } else if (column == ResultColumn::folders) {
    rows().setToolTip([](const BrowserFile& row) { return QString::fromStdString(row.folder); });
  }
}

void ColumnList::show(const window::ColumnContents& contents, const BrowserFile& selected,
                      int64_t revision) {
  // The model keeps a pointer to these rows, it does not copy them. They belong to the contents
  // the caller passes, which must stay in place until the next show().
  rows().setRows(&contents.rows, revision);
  current_ = contents.current;
  selected_ = selected;
  setPaging(column_ == ResultColumn::files);
  // Scrolls when the marked row or the rows themselves changed, not on every render, so that a
  // list the user has scrolled stays where it is. revealed_ starts out empty, so the first call
  // reveals too.
  if (revealed_ != current_ || revision != revision_) {
    revealed_ = current_;
    revision_ = revision;
    reveal(current_, false);
  }
  // The mark is painted from current_ and the look, which can change while the model's rows do
  // not, so a repaint is asked for even without a model reset.
  viewport()->update();
}

// The file column follows the window's selection and may mark several rows; the other two mark the
// one row whose id stands for the focused file's device or folder.
bool ColumnList::marked(const BrowserFile& row) const {
  if (column_ == ResultColumn::files) return look().isSelected(row);
  return row.id == current_;
}

void ColumnList::paintRow(QPainter& painter, const QRectF& cell, const BrowserFile& row) {
  const QPalette& colours = palette();
  QRectF body = cell.adjusted(0, 0, 0, -3);  // 3 points between rows
  if (marked(row)) {
    // The highlight colour shows in the column that is active in the window; marked rows of the
    // other columns get the quieter canvas colour, so the whole path stays visible.
    bool active = controller().state().activeColumn == column_;
    markBackground(painter, body, active ? preview::highlight(colours) : preview::canvas(colours),
                   7);
  }
  if (column_ == ResultColumn::files) {
    paintNameCell(painter, body.adjusted(6, 0, -6, 0), row, look().isOffline(row),
                  look().isStarred(row), thumbnails(), colours);
    return;
  }
  // Symbol, text and chevron are laid out from the two edges inwards with 6 points on both sides
  // of the text. In a 200-point cell inner runs from 7 to 193, the symbol ends at 23, the chevron
  // starts at 185, and the text gets 29 to 179.
  QRectF inner = body.adjusted(7, 0, -7, 0);
  painter.save();
  QRectF symbol(inner.left(), inner.center().y() - 8, 16, 16);
  QColor tone = preview::teal(colours);
  if (column_ == ResultColumn::devices && look().isOffline(row)) tone = orange();
  QString symbolName = column_ == ResultColumn::devices ? QString(row.device.symbol())
                                                        : QStringLiteral("folder.fill");
  QIcon icon = tintedSymbol(symbolName, tone);
  // Falls back to the plain folder symbol when no icon exists for the chosen name, so the row does
  // not lose its picture.
  if (icon.isNull()) icon = tintedSymbol("folder", tone);
  icon.paint(&painter, symbol.toAlignedRect());
  QRectF chevron(inner.right() - 8, inner.center().y() - 4, 8, 8);
  tintedSymbol("chevron.right", preview::muted(colours)).paint(&painter, chevron.toAlignedRect());
  QRectF text(symbol.right() + 6, inner.top(), chevron.left() - 6 - symbol.right() - 6,
              inner.height());
  QFont font = pixels(painter.font(), 13);
  painter.setFont(font);
  painter.setPen(preview::ink(colours));
  if (column_ == ResultColumn::devices) {
    QString name = QString::fromStdString(row.device.rawValue);
    painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
                     painter.fontMetrics().elidedText(name, Qt::ElideMiddle, int(text.width())));
  } else {
    QString last = QString::fromStdString(window::lastComponent(row.folder));
    QString parent = QString::fromStdString(window::parentPath(row.folder));
    // A folder without a parent path has nothing for a second line, so its name is centred alone
    // in the row.
    if (parent.isEmpty()) {
      painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
                       painter.fontMetrics().elidedText(last, Qt::ElideMiddle, int(text.width())));
    } else {
      // Both line heights are measured first so that the pair can be centred as one block. With
      // heights of 16 and 13 the block is 31; in a 42-point body the name runs from 5.5 to 21.5
      // and the parent path from 23.5 to 36.5.
      QFontMetricsF top(font);
      QFont caption = pixels(painter.font(), 11);
      QFontMetricsF bottom(caption);
      double block = top.height() + 2 + bottom.height();
      QRectF upper(text.left(), text.center().y() - block / 2, text.width(), top.height());
      painter.drawText(upper, Qt::AlignLeft | Qt::AlignVCenter,
                       painter.fontMetrics().elidedText(last, Qt::ElideMiddle, int(text.width())));
      // The font must change before the parent path is cut, because painter.fontMetrics() measures
      // with the painter's current font.
      painter.setFont(caption);
      painter.setPen(preview::muted(colours));
      QRectF lower(text.left(), upper.bottom() + 2, text.width(), bottom.height());
      painter.drawText(
          lower, Qt::AlignLeft | Qt::AlignVCenter,
          painter.fontMetrics().elidedText(parent, Qt::ElideMiddle, int(text.width())));
    }
  }
  painter.restore();
}

void ColumnList::clickTile(const BrowserFile& row, Qt::KeyboardModifiers modifiers) {
  if (column_ == ResultColumn::files) {
    TileView::clickTile(row, modifiers);
    return;
  }
  // A device or folder row stands for one representative file. Clicking the row that is already
  // marked passes the focused file instead, so the focus does not jump to the representative.
  const BrowserFile& target = row.id == current_ && selected_ ? *selected_ : row;
  // Copied before the call: selecting changes the window's state, and a render that follows may
  // overwrite selected_ or replace the rows that `row` refers to.
  BrowserFile chosen = target;
  controller().select(chosen, column_, false);
}

// Device and folder rows stand for groups, so a double click on them does nothing beyond the
// clicks themselves.
void ColumnList::openTile(const BrowserFile& row) {
  if (column_ == ResultColumn::files) TileView::openTile(row);
}

// Just the file column offers a row menu, for the same reason as in openTile().
void ColumnList::contextMenuEvent(QContextMenuEvent* event) {
  if (column_ == ResultColumn::files) TileView::contextMenuEvent(event);
}

ColumnBrowser::ColumnBrowser(window::BrowserController& controller, QWidget* parent,
                             preview::Thumbnails* thumbnails)
    : QWidget(parent), controller_(controller) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  for (ResultColumn column : window::kAllResultColumns) {
    if (column != ResultColumn::devices) row->addWidget(thinDivider(this));
    auto* pane = new QWidget(this);
    // A column without a maximum width is left free to grow; together with the stretch given to
    // the file column below, spare width goes to the files.
    if (auto widest = window::maximumWidth(column)) pane->setMaximumWidth(*widest);
    auto* stack = new QVBoxLayout(pane);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    auto* header = new QWidget(pane);
    header->setFixedHeight(29);
    header->setAutoFillBackground(true);
    // The band colour is set on a copy of the header's own palette, and it shows because the
    // header fills its background from the Window role.
    QPalette band = header->palette();
    band.setColor(QPalette::Window, preview::canvas(band));
    header->setPalette(band);
    auto* line = new QHBoxLayout(header);
    line->setContentsMargins(13, 0, 13, 0);
    auto* title = new QLabel(window::title(column), header);
    QFont callout = pixels(title->font(), 12, QFont::Medium);
    title->setFont(callout);
    auto* count = new QLabel(header);
    QFont digits = pixels(count->font(), 12);
    digits.setStyleHint(QFont::Monospace);
    count->setFont(digits);
    for (QLabel* label : {title, count}) {
      QPalette quiet = label->palette();
      quiet.setColor(QPalette::WindowText, preview::muted(quiet));
      label->setPalette(quiet);
    }
    line->addWidget(title);
    line->addStretch();
    line->addWidget(count);
    stack->addWidget(header);
    auto* list = new ColumnList(controller, column, pane, thumbnails);
    stack->addWidget(list, 1);
    // Stored by the column's raw value, the index that list(), count() and render() use, so
    // lookups do not depend on the order of this loop.
    lists_[window::rawValue(column)] = list;
    counts_[window::rawValue(column)] = count;
    row->addWidget(pane, column == ResultColumn::files ? 1 : 0);
  }
}

void ColumnBrowser::render(const BrowserFile& selected) {
  const auto& s = controller_.state();
  // The lists keep pointers into what the cache returns, so cache_ must live as long as they show
  // it. Its derivation count, read after get(), serves as their revision: while it stays the same,
  // models are not reset and scroll positions are kept.
  const auto& columns = cache_.get(s.browser.rowRevision(), s.browser.results(), selected);
  auto look = std::make_shared<TileLook>(TileLook::of(s));
  for (ResultColumn column : window::kAllResultColumns) {
    int i = window::rawValue(column);
    lists_[i]->setLook(look);
    lists_[i]->show(columns[i], selected, cache_.derivations());
    counts_[i]->setText(QString::number(static_cast<long long>(columns[i].rows.size())));
  }
}

// ---------------------------------------------------------------- folder face

platform::Task<void> readColumn(QPointer<FolderColumn> column, FolderColumn::Contents contents) {
  // The column is held by a QPointer because FolderColumns::render() may delete it while the read
  // is running; it must be tested again after each wait before use. `contents` is a copy,
  // independent of the caller's local.
  if (!column) co_return;
  // Fetched here so that the background work captures the reader and the request, and never
  // touches the widget from another thread.
  window::FolderReader* reader = &column->controller_.services().folders;
  auto work =
      [reader, contents](
          const platform::Cancellation& cancel) -> platform::Result<std::vector<BrowserFile>> {
    auto snapshot = reader->readListing(contents.request, nullptr, {}, {}, cancel);
    if (!snapshot) return std::unexpected(snapshot.error());
    // Sorting belongs to the background work too, and takes the same cancellation, so a large
    // folder holds up neither the window nor a newer read.
    auto sorted = snapshot->sorted(contents.order, cancel);
    if (!sorted) return std::unexpected(sorted.error());
    std::vector<BrowserFile> folders;
    // Filtering after the sort keeps the order, so the subfolders appear as sorted while files are
    // left out of ancestor columns.
    for (auto& entry : sorted->entries) {
      if (entry.isDirectory) folders.push_back(std::move(entry));
    }
    return folders;
  };
  auto got = co_await platform::runInBackground(column->controller_.services().queue, work);
  auto flag = co_await platform::currentCancellation();
  // show() cancels this read when the column turns to other contents. Without this check a late
  // result would put the old folder's children under the new title.
  if (!column || flag.isCancelled()) co_return;
  if (got) {
    column->children_ = std::move(*got);
  } else {
    // On failure children_ is still empty from show(), so the message stands above a list without
    // rows.
    column->error_->setText(QString::fromStdString(got.error().description));
    column->error_->show();
  }
  // children_ keeps its address, so the raised revision is what tells the model that its rows are
  // new.
  ++column->revision_;
  column->list_->rows().setRows(&column->children_, column->revision_);
  // show() returned before there were rows to scroll to, so the marked folder is brought into view
  // here.
  column->revealSelected();
}

FolderColumn::FolderColumn(window::BrowserController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
  setFixedWidth(210);
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 6, 0, 6);
  title_ = new QPushButton(this);
  title_->setFlat(true);
  title_->setCursor(Qt::PointingHandCursor);
  title_->setStyleSheet(
      "QPushButton { text-align: left; padding: 2px 10px; color: palette(link); }");
  // url_ is read at the moment of the click, so this one connection stays right when the column is
  // reused for another folder.
  connect(title_, &QPushButton::clicked, this, [this] { controller_.go(url_); });
  stack->addWidget(title_);
  error_ = new QLabel(this);
  error_->setWordWrap(true);
  error_->setContentsMargins(10, 0, 10, 0);
  QPalette quiet = error_->palette();
  quiet.setColor(QPalette::WindowText, preview::muted(quiet));
  error_->setPalette(quiet);
  error_->hide();
  stack->addWidget(error_);

  // Rows of an ancestor column serve navigation alone: a click enters the folder whatever keys are
  // held, and double clicks and right clicks do nothing more.
  class Rows final : public TileView {
   public:
    using TileView::TileView;

   protected:
    void clickTile(const BrowserFile& row, Qt::KeyboardModifiers) override {
      // Copied out because `row` lies in children_, which show() clears when the window's move
      // gives this column another folder.
      std::string path = row.path();
      controller().go(path);
    }
    void openTile(const BrowserFile&) override {}
    void contextMenuEvent(QContextMenuEvent*) override {}
  };
  list_ = new Rows(controller, this);
  setUpRows(*list_, 5);
  list_->setItemDelegate(new TileDelegate(
      *list_,
      [this](QPainter& painter, const QRectF& cell, const BrowserFile& row) {
        const QPalette& colours = palette();
        QRectF body = cell.adjusted(0, 0, 0, -2);
        if (row.path() == selected_) markBackground(painter, body, preview::highlight(colours), 6);
        // The size hint is 36 points high. Less the 2-point gap the body has 34, and 7 points of
        // padding above and below leave 20 for the 16-point symbol and the name.
        QRectF inner = body.adjusted(7, 7, -7, -7);
        painter.save();
        QRectF symbol(inner.left(), inner.center().y() - 8, 16, 16);
        tintedSymbol("folder.fill", preview::tint(core::FileKind::Folder))
            .paint(&painter, symbol.toAlignedRect());
        QRectF chevron(inner.right() - 7, inner.center().y() - 4, 7, 7);
        tintedSymbol("chevron.right", preview::muted(colours))
            .paint(&painter, chevron.toAlignedRect());
        QRectF text(symbol.right() + 6, inner.top(), chevron.left() - symbol.right() - 12,
                    inner.height());
        painter.setFont(pixels(painter.font(), 13));
        painter.setPen(preview::ink(colours));
        painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
                         painter.fontMetrics().elidedText(QString::fromStdString(row.displayName()),
                                                          Qt::ElideMiddle, int(text.width())));
        painter.restore();
      },
      [] { return QSize(10, 16 + 14 + 2 + 4); }));
  stack->addWidget(list_, 1);
}

// Cancelling spares the reader needless work; a read that still finishes finds its QPointer null
// and leaves.
FolderColumn::~FolderColumn() { load_.cancel(); }

std::optional<std::string> FolderColumn::error() const {
  // isHidden() tells whether the label itself was hidden, so an error is reported even while the
  // column's window is not on screen.
  if (error_->isHidden()) return std::nullopt;
  return error_->text().toStdString();
}

void FolderColumn::show(const std::string& url, const std::string& selected, bool hidden,
                        const std::vector<browser::SortDescriptor>& order) {
  url_ = url;
  title_->setText(QString::fromStdString(window::folderColumnTitle(url)));
  title_->setToolTip(QString::fromStdString(url));
  // Everything the children depend on goes into this key, including the order, because sorting is
  // part of the read. The marked folder is left out, since it affects painting and scrolling
  // alone.
  Contents contents{browser::DirectoryRequest{url, sources::Device::startup(), hidden, 0}, order};
  // Compared before selected_ is overwritten on the next line.
  bool moved = selected != selected_;
  selected_ = selected;
  // contents_ is empty at first and so differs from any value, which makes the first call read. It
  // is set before the outcome is known, so showing the same contents again does not repeat a read
  // that failed.
  if (contents_ != contents) {
    contents_ = contents;
    // The old read is cancelled and the old rows are removed at once, so the list is empty while
    // the new folder loads instead of showing another folder's children.
    load_.cancel();
    children_.clear();
    ++revision_;
    list_->rows().setRows(&children_, revision_);
    error_->hide();
    ++loads_;
    load_ = platform::spawn(readColumn(this, contents));
    return;
  }
  // Same contents: the model has not changed, but the mark is painted from selected_ and may have
  // to move.
  list_->viewport()->update();
  if (moved) revealSelected();
}

// Does nothing when no child has the marked path, for instance while the read is running or after
// it failed.
void FolderColumn::revealSelected() {
  for (size_t i = 0; i < children_.size(); ++i) {
    if (children_[i].path() == selected_) {
      list_->scrollTo(list_->rows().index(static_cast<int>(i)), QAbstractItemView::EnsureVisible);
      return;
    }
  }
}

namespace {

// The browsed folder's own column: a folder opens with a plain click; Shift
// and Ctrl change the selection; a double click opens files.
class OwnColumn final : public TileView {
 public:
  using TileView::TileView;

 protected:
  void clickTile(const BrowserFile& row, Qt::KeyboardModifiers modifiers) override {
    bool select = modifiers & (Qt::ShiftModifier | Qt::ControlModifier);
    if (row.isDirectory && !select) {
      controller().go(row.path());
    } else {
      TileView::clickTile(row, modifiers);
    }
  }
  void openTile(const BrowserFile& row) override {
    // A plain first click has already entered a folder, so the double click is passed on for files
    // alone.
    if (!row.isDirectory) TileView::openTile(row);
  }
};

}  // namespace

FolderColumns::FolderColumns(window::BrowserController& controller, QWidget* parent,
                             preview::Thumbnails* thumbnails)
    : QScrollArea(parent), controller_(controller) {
  setFrameShape(QFrame::NoFrame);
  // The strip is stretched to the viewport when there is room, with the trailing stretch taking
  // the rest; once the fixed-width columns need more, the horizontal bar appears. Vertical
  // scrolling is left to each column's list.
  setWidgetResizable(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  strip_ = new QWidget(this);
  auto* row = new QHBoxLayout(strip_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  own_ = new OwnColumn(controller, strip_, thumbnails);
  own_->setFixedWidth(290);
  setUpRows(*own_, 6);
  own_->setItemDelegate(new TileDelegate(
      *own_,
      [this](QPainter& painter, const QRectF& cell, const BrowserFile& row) {
        const QPalette& colours = palette();
        QRectF body = cell.adjusted(0, 0, 0, -2);
        if (own_->look().isSelected(row)) {
          markBackground(painter, body, preview::highlight(colours), 7);
        }
        QRectF inner = body.adjusted(9, 0, -9, 0);
        // For folders 14 points are kept free at the right: 8 for the chevron and 6 between it and
        // the name. Files use the full width.
        double chevron = row.isDirectory ? 14 : 0;
        paintNameCell(painter, inner.adjusted(0, 0, -chevron, 0), row, false, false,
                      own_->thumbnails(), colours);
        if (row.isDirectory) {
          QRectF mark(inner.right() - 8, inner.center().y() - 4, 8, 8);
          tintedSymbol("chevron.right", preview::muted(colours))
              .paint(&painter, mark.toAlignedRect());
        }
      },
      [] { return QSize(10, 48); }));
  row->addWidget(own_);
  row->addStretch(1);
  setWidget(strip_);
}

void FolderColumns::render() {
  const auto& s = controller_.state();
  auto ancestors = s.browser.ancestors();
  auto chain = window::folderChain(ancestors);
  // The cast holds because the constructor gave strip_ a QHBoxLayout.
  auto* row = static_cast<QHBoxLayout*>(strip_->layout());
  while (columns_.size() < chain.size()) {
    auto* column = new FolderColumn(controller_, strip_);
    auto* line = thinDivider(strip_);
    // Each ancestor takes two layout places, column then divider. With two ancestors at places 0
    // to 3, the third goes to 4 and 5, just before the folder's own column.
    int at = static_cast<int>(columns_.size()) * 2;
    row->insertWidget(at, column);
    row->insertWidget(at + 1, line);
    columns_.push_back(column);
    dividers_.push_back(line);
  }
  while (columns_.size() > chain.size()) {
    // Removing from the end keeps the places of the remaining pairs valid. Deleting a widget also
    // takes it out of the layout, and the column's destructor cancels its read.
    delete columns_.back();
    delete dividers_.back();
    columns_.pop_back();
    dividers_.pop_back();
  }
  // Columns are reused by position. Going one folder deeper leaves the earlier ones with the same
  // URL, so they move their mark at most and do not read again.
  for (size_t i = 0; i < chain.size(); ++i) {
    columns_[i]->show(chain[i].url, chain[i].selected, s.showHidden, s.browser.sortOrder());
  }
  own_->rows().setRows(&s.browser.results(), s.browser.rowRevision());
  own_->setLook(std::make_shared<TileLook>(TileLook::of(s)));
  auto folder = s.browser.directory();
  if (folder != folder_) {
    folder_ = folder;
    own_->scrollToTop();
    QPointer<FolderColumns> self(this);
    // After the chain has its new width: the folder's own column at the end.
    QMetaObject::invokeMethod(
        this,
        [self] {
          if (self) self->horizontalScrollBar()->setValue(self->horizontalScrollBar()->maximum());
        },
        Qt::QueuedConnection);
  }
  // Runs after scrollToTop() above, so on entering a folder a newly selected row wins over the
  // top. An unchanged selection is not revealed again, which leaves the user's scrolling alone.
  if (s.selection() != revealed_) {
    revealed_ = s.selection();
    if (revealed_) own_->reveal(*revealed_, false);
  }
}

}  // namespace pw::results_ui
