/*
 * Shows file rows as tiles in a QListView and passes left clicks and double clicks to the window's
 * controller, with Qt's own selection turned off. Scrolling and relayout both end in checkVisible,
 * which compares the rows now on screen with the previous range in shown_, cancels thumbnail loads
 * for tiles that left, starts loads for tiles that entered and, with paging on, queues a request
 * for more rows. A finished load leaves its image in the thumbnail cache and asks for a repaint.
 * The delegate forwards drawing and sizes to callables given at construction, and the popup
 * functions build menus from titled actions.
 */
#include "results_ui/tile_view.h"

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QScrollBar>

#include "window/browser_controller.h"

namespace pw::results_ui {

namespace {

// The path and key are taken by value because the coroutine outlives the call that starts it. The
// viewport may be destroyed while the load is suspended, hence the QPointer and the second check
// after the await.
platform::Task<void> loadTile(QPointer<QWidget> viewport, preview::Thumbnails* thumbnails,
                              std::string path, std::string key) {
  if (!viewport) co_return;
  std::optional<QImage> image = co_await thumbnails->load(std::move(path), std::move(key), false);
  if (viewport && image) viewport->update();  // the image is in the cache now
}

}  // namespace

TileView::TileView(window::BrowserController& controller, QWidget* parent,
                   preview::Thumbnails* thumbnails)
    : QListView(parent),
      controller_(controller),
      thumbnails_(thumbnails ? *thumbnails : preview::Thumbnails::shared()),
      look_(std::make_shared<TileLook>()) {
  setModel(&model_);
  setFrameShape(QFrame::NoFrame);
  setUniformItemSizes(true);
  setSelectionMode(QAbstractItemView::NoSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setDragEnabled(false);
  setMouseTracking(false);
  setFocusPolicy(Qt::StrongFocus);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  connect(&model_, &QAbstractItemModel::modelReset, this, [this] {
    // The row numbers kept with the loads refer to the old rows. With shown_ back at the empty
    // range, the next checkVisible treats each visible row as newly entered.
    for (auto& [key, load] : loads_) load.second.cancel();
    loads_.clear();
    shown_ = {0, -1};
  });
}

TileView::~TileView() {
  for (auto& [key, load] : loads_) load.second.cancel();
}

void TileView::setLook(std::shared_ptr<const TileLook> look) {
  look_ = std::move(look);
  viewport()->update();
}

std::pair<int, int> TileView::visibleRows() const {
  int count = model_.rowCount();
  QRect area = viewport()->rect();
  if (count == 0 || area.isEmpty()) return {0, -1};
  // The range is computed here without asking the layout. With 100×80 cells in a 350×200 viewport
  // scrolled to 100, three tiles fit across, first is (100 / 80) * 3 = 3 and last is (299 / 80 +
  // 1) * 3 - 1 = 11. Partly visible rows of tiles count as visible.
  if (viewMode() == QListView::IconMode && isWrapping() && gridSize().isValid()) {
    // Uniform cells in rows of `across`, from the top of the content.
    int across = std::max(1, area.width() / std::max(1, gridSize().width()));
    int cellHeight = std::max(1, gridSize().height());
    int top = verticalScrollBar()->value();
    int first = (top / cellHeight) * across;
    int last = ((top + area.height() - 1) / cellHeight + 1) * across - 1;
    return {std::min(first, count - 1), std::min(last, count - 1)};
  }
  QModelIndex first = indexAt(area.topLeft() + QPoint(1, 1));
  QModelIndex last = indexAt(area.bottomRight() - QPoint(1, 1));
  int from = first.isValid() ? first.row() : 0;
  // The corner can miss a tile through spacing alone, so row 0 stands as long as it shows. The
  // linear scan runs when it does not.
  if (!first.isValid() && visualRect(model_.index(0)).intersects(area) == false) {
    // Scan for the first tile that shows (only in odd layouts).
    from = -1;
    for (int i = 0; i < count; ++i) {
      if (visualRect(model_.index(i)).intersects(area)) {
        from = i;
        break;
      }
    }
    if (from < 0) return {0, -1};
  }
  int to = last.isValid() ? last.row() : count - 1;
  if (!last.isValid()) {
    // Empty space after the last tile, or between tiles: go back to one that shows.
    while (to > from && !visualRect(model_.index(to)).intersects(area)) --to;
  }
  return {from, to};
}

void TileView::reveal(const std::string& id, bool centre) {
  int row = model_.indexOf(id);
  if (row < 0) return;
  scrollTo(model_.index(row),
           centre ? QAbstractItemView::PositionAtCenter : QAbstractItemView::EnsureVisible);
}

void TileView::clickTile(const BrowserFile& row, Qt::KeyboardModifiers modifiers) {
  controller_.click(row, modifiers);
}

void TileView::openTile(const BrowserFile& row) { controller_.openItem(row, false); }

void TileView::mousePressEvent(QMouseEvent* event) {
  setFocus(Qt::MouseFocusReason);
  if (event->button() != Qt::LeftButton) return;
  const BrowserFile* row = model_.rowAt(indexAt(event->position().toPoint()).row());
  if (!row) return;
  BrowserFile copy = *row;  // the click may replace the rows
  clickTile(copy, event->modifiers());
}

// The empty overrides keep QListView's own release and move handling from running; a press has
// already done all the work.
void TileView::mouseReleaseEvent(QMouseEvent*) {}
void TileView::mouseMoveEvent(QMouseEvent*) {}

void TileView::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  const BrowserFile* row = model_.rowAt(indexAt(event->position().toPoint()).row());
  if (!row) return;
  BrowserFile copy = *row;
  // The second press acts as a click too, then the double click opens.
  clickTile(copy, event->modifiers());
  openTile(copy);
}

void TileView::contextMenuEvent(QContextMenuEvent* event) {
  const BrowserFile* row = model_.rowAt(indexAt(event->pos()).row());
  if (!row) return;
  popUpRowMenu(controller_, row, event->globalPos(), this);
}

void TileView::keyPressEvent(QKeyEvent* event) {
  // The window's key table handles keys; the view moves nothing itself.
  event->ignore();
}

void TileView::scrollContentsBy(int dx, int dy) {
  // The base class moves the content first, since visibleRows reads the positions after the
  // scroll.
  QListView::scrollContentsBy(dx, dy);
  checkVisible();
}

void TileView::updateGeometries() {
  QListView::updateGeometries();
  checkVisible();
}

void TileView::checkVisible() {
  auto [first, last] = visibleRows();
  auto [oldFirst, oldLast] = shown_;
  shown_ = {first, last};
  // Loads of tiles that left the viewport stop.
  for (auto it = loads_.begin(); it != loads_.end();) {
    // Finished loads are dropped along with those out of range, so loads_ keeps running ones and a
    // key can be loaded again if its image is no longer cached.
    int row = it->second.first;
    if (row < first || row > last || it->second.second.isDone()) {
      it->second.second.cancel();
      it = loads_.erase(it);
    } else {
      ++it;
    }
  }
  std::vector<BrowserFile> entered;
  for (int row = first; row <= last; ++row) {
    // With an old range of 0 to 11 and a new one of 3 to 14, rows 12 to 14 count as entered. After
    // a reset the old range 0 to -1 excludes nothing.
    if (row >= oldFirst && row <= oldLast) continue;
    const BrowserFile* file = model_.rowAt(row);
    if (!file) continue;
    startLoad(row, *file);
    if (paging_) entered.push_back(*file);
  }
  if (entered.empty()) return;
  // Asked on a later turn: the answer changes the rows this layout reads.
  QPointer<TileView> self(this);
  QMetaObject::invokeMethod(
      this,
      [self, entered = std::move(entered)] {
        if (!self) return;
        for (const BrowserFile& row : entered) self->controller_.loadMore(row, 0, false, false);
      },
      Qt::QueuedConnection);
}

void TileView::startLoad(int row, const BrowserFile& file) {
  auto key = tileThumbnailKey(file, *look_);
  // A file without a thumbnail key is left to its icon, and a key already loading or cached is not
  // asked for twice.
  if (!key || loads_.contains(*key) || thumbnails_.cached(*key)) return;
  loads_[*key] = {row, platform::spawn(loadTile(viewport(), &thumbnails_, file.path(), *key))};
}

TileDelegate::TileDelegate(TileView& view, Paint paint, std::function<QSize()> size)
    : QStyledItemDelegate(&view), view_(view), paint_(std::move(paint)), size_(std::move(size)) {}

void TileDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                         const QModelIndex& index) const {
  const BrowserFile* row = view_.rows().rowAt(index.row());
  if (!row) return;
  paint_(*painter, QRectF(option.rect), *row);
}

QSize TileDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
  return size_();
}

void popUpActions(const std::vector<std::pair<std::string, std::function<void()>>>& entries,
                  const QPoint& at, QWidget* parent) {
  auto* menu = new QMenu(parent);
  // popup() returns at once, so the menu has to live on the heap and delete itself when it closes.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  for (const auto& [title, perform] : entries) {
    QAction* item = menu->addAction(QString::fromStdString(title));
    // The callable is copied into the connection because `entries` may be gone by the time an item
    // is chosen.
    QObject::connect(item, &QAction::triggered, menu, [perform] {
      if (perform) perform();
    });
  }
  menu->popup(at);
}

void popUpRowMenu(window::BrowserController& controller, const BrowserFile* row, const QPoint& at,
                  QWidget* parent) {
  // A null row asks for the background menu's commands instead of those of a file.
  std::vector<window::FileAction> actions =
      row ? controller.actions(*row) : controller.editActions(nullptr, true);
  std::vector<std::pair<std::string, std::function<void()>>> entries;
  for (auto& action : actions) entries.emplace_back(action.title, std::move(action.perform));
  popUpActions(entries, at, parent);
}

}  // namespace pw::results_ui
