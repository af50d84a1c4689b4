/*
 * Shows the results either as a grid of icons or as a gallery with a large picture, a caption and
 * a strip of tiles. Both views read rows, look and selection from the controller's state when
 * render is called, and leave tile drawing to delegates whose callbacks are set in the
 * constructors. Each remembers the selection it last handled, so a render with the same selection
 * does not scroll the view again. The grid also reports its column count back to the controller. A
 * label that cuts its text in the middle serves the gallery's caption.
 */
#include "results_ui/mode_views.h"

#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QVBoxLayout>
#include <cmath>

#include "preview/file_artwork.h"
#include "preview/palette.h"
#include "window/browser_controller.h"
#include "window/result_views.h"

namespace pw::results_ui {

void ElidedLabel::setFullText(const QString& text) {
  if (text == full_) return;
  full_ = text;
  // QLabel gets the whole text as well; the cut is made only in paintEvent, which draws from
  // full_.
  setText(text);
  setToolTip(QString());
  update();
}

// Zero width lets a layout squeeze the label below the width of its text. With QLabel's own hint,
// a long file name would force a minimum width on everything around it.
QSize ElidedLabel::minimumSizeHint() const {
  QSize hint = QLabel::minimumSizeHint();
  return {0, hint.height()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QRect area = contentsRect();
  // Cut anew on each paint for the current width, so a label that grows shows more of the text
  // again.
  QString shown = fontMetrics().elidedText(full_, Qt::ElideMiddle, area.width());
  painter.setPen(palette().color(foregroundRole()));
  painter.drawText(area, static_cast<int>(alignment()), shown);
}

// ---------------------------------------------------------------- grid

IconGrid::IconGrid(window::BrowserController& controller, QWidget* parent,
                   preview::Thumbnails* thumbnails)
    : TileView(controller, parent, thumbnails) {
  setViewMode(QListView::IconMode);
  setFlow(QListView::LeftToRight);
  setWrapping(true);
  setResizeMode(QListView::Adjust);
  setMovement(QListView::Static);
  setSpacing(0);
  setViewportMargins(12, 8, 12, 8);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setItemDelegate(new TileDelegate(
      *this,
      [this](QPainter& painter, const QRectF& cell, const BrowserFile& row) {
        // These insets pair with relayout: 3 on each side make up the 6 it takes off the cell
        // width, and 4 above is half of the 8 it adds to the tile height.
        QRectF tile(cell.left() + 3, cell.top() + 4, cell.width() - 6, tileHeight_);
        paintGridTile(painter, tile, row, look(), this->thumbnails(), palette());
      },
      [this] { return gridSize(); }));
}

void IconGrid::render() {
  const auto& s = controller().state();
  // The model keeps a pointer to the results, not a copy; the revision tells it when the rows
  // behind the same pointer have changed.
  rows().setRows(&s.browser.results(), s.browser.rowRevision());
  setPaging(!s.browser.directory());
  setLook(std::make_shared<TileLook>(TileLook::of(s)));
  // Column count and tile height both depend on the icon size, so a new size needs a new grid size
  // before anything is revealed.
  if (s.iconSize != iconSize_) relayout();
  if (s.selection() != focused_) {
    focused_ = s.selection();
    // A hidden grid only notes the selection; showEvent reveals it once the layout has its shown
    // size.
    if (focused_ && isVisible()) reveal(*focused_, false);
  }
}

void IconGrid::relayout() {
  const auto& s = controller().state();
  iconSize_ = s.iconSize;
  // Counted from the whole widget's width, which stays the same when the vertical scroll bar comes
  // or goes. The cell width below uses the viewport, which does shrink then.
  int count = window::gridColumnCount(width(), iconSize_);
  int inner = std::max(1, viewport()->width());
  // With 4 columns and a viewport 794 wide, the cell is 800 / 4 = 200 and the tile drawn in it
  // 194. The floor of 16 keeps the cell usable while the view is very narrow.
  int cell = std::max(16, (inner + 6) / count);
  tileHeight_ = gridTileSize(cell - 6, iconSize_, font()).height();
  setGridSize(QSize(cell, static_cast<int>(std::ceil(tileHeight_)) + 8));
  // Noted before the call is queued, so further resizes with the same count queue nothing more.
  // While hidden, columns_ stays as it is and nothing is published.
  if (count != columns_ && isVisible()) {
    columns_ = count;
    QPointer<IconGrid> self(this);
    // Published on a later turn: the window's answer re-renders this view.
    QMetaObject::invokeMethod(
        this,
        [self, count] {
          if (!self) return;
          self->controller().setGridColumns(count);
          // Read after the count is set, not captured, so the selection is the one current at this
          // later turn. Another column count moves tiles to other lines, which can carry the
          // selected one out of sight.
          const auto& focus = self->controller().state().selection();
          if (focus) self->reveal(*focus, false);
        },
        Qt::QueuedConnection);
  }
}

void IconGrid::resizeEvent(QResizeEvent* event) {
  TileView::resizeEvent(event);
  relayout();
}

void IconGrid::showEvent(QShowEvent* event) {
  TileView::showEvent(event);
  columns_ = 0;  // shown again: the count is published once more
  relayout();
  if (focused_) reveal(*focused_, false);
}

// ---------------------------------------------------------------- gallery

Gallery::Gallery(window::BrowserController& controller, QWidget* parent,
                 preview::Thumbnails* thumbnails)
    : QWidget(parent), controller_(controller) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 0, 20, 0);
  column->setSpacing(0);
  artwork_ = new preview::FileArtwork(this, thumbnails);
  artwork_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  // Double clicks and context menus on the picture are handled in Gallery::eventFilter.
  artwork_->installEventFilter(this);
  column->addWidget(artwork_, 1);

  auto* caption = new QVBoxLayout();
  caption->setContentsMargins(0, 16, 0, 16);
  caption->setSpacing(5);
  name_ = new ElidedLabel(this);
  name_->setAlignment(Qt::AlignCenter);
  QFont headline = name_->font();
  headline.setPixelSize(13);
  headline.setBold(true);
  name_->setFont(headline);
  caption->addWidget(name_);
  auto* line = new QHBoxLayout();
  line->setSpacing(6);
  line->addStretch();
  offline_ = new QLabel("离线缓存", this);
  QPalette warning = offline_->palette();
  warning.setColor(QPalette::WindowText, orange());
  offline_->setPalette(warning);
  line->addWidget(offline_);
  location_ = new ElidedLabel(this);
  location_->setAlignment(Qt::AlignCenter);
  QPalette quiet = location_->palette();
  quiet.setColor(QPalette::WindowText, preview::muted(quiet));
  location_->setPalette(quiet);
  line->addWidget(location_, 1);
  line->addStretch();
  caption->addLayout(line);
  column->addLayout(caption);

  strip_ = new TileView(controller, this, thumbnails);
  strip_->setViewMode(QListView::ListMode);
  strip_->setFlow(QListView::LeftToRight);
  strip_->setWrapping(false);
  strip_->setSpacing(3);  // 6 points between tiles
  strip_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  strip_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  strip_->setItemDelegate(new TileDelegate(
      *strip_,
      [this](QPainter& painter, const QRectF& cell, const BrowserFile& row) {
        paintStripTile(painter, cell, row, strip_->look(), strip_->thumbnails(), palette());
      },
      [] { return stripTileSize().toSize(); }));
  // Tile height 58, then 3 of spacing above and below, then the 14 of the bottom inset set on the
  // next line: 78 plus the scroll bar. Change these together, or the tiles no longer fit the
  // strip's height.
  strip_->setFixedHeight(static_cast<int>(stripTileSize().height()) + 6 + 14 +
                         strip_->horizontalScrollBar()->sizeHint().height());
  strip_->setInsets(0, 0, 0, 14);
  column->addWidget(strip_);
}

void Gallery::render(const BrowserFile& selected) {
  const auto& s = controller_.state();
  strip_->rows().setRows(&s.browser.results(), s.browser.rowRevision());
  strip_->setPaging(!s.browser.directory());
  auto look = std::make_shared<TileLook>(TileLook::of(s));
  bool offline = look->isOffline(selected);
  strip_->setLook(look);
  // Render runs on every change of the controller, so the artwork gets its file only when the row
  // or its offline state differs. shown_ is a copy, which the event filter can use after the
  // results have changed.
  if (!shown_ || *shown_ != selected || shownOffline_ != offline) {
    shown_ = selected;
    shownOffline_ = offline;
    artwork_->setFile(selected, true, offline);
  }
  name_->setFullText(QString::fromStdString(selected.displayName()));
  offline_->setVisible(offline);
  location_->setFullText(
      QString::fromStdString(window::galleryLocation(selected, s.browser.directory().has_value())));
  // Compared with the last selection handled, so a user who scrolls the strip is not pulled back
  // by the next render. When hidden, showEvent does the scrolling.
  if (centred_ != s.selection()) {
    centred_ = s.selection();
    if (centred_ && isVisible()) strip_->reveal(*centred_, true);
  }
}

void Gallery::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (centred_) {
    QPointer<Gallery> self(this);
    // After the strip is laid out at its shown size.
    QMetaObject::invokeMethod(
        this,
        [self] {
          if (self && self->centred_) self->strip_->reveal(*self->centred_, true);
        },
        Qt::QueuedConnection);
  }
}

bool Gallery::eventFilter(QObject* watched, QEvent* event) {
  if (watched == artwork_ && shown_) {
    if (event->type() == QEvent::MouseButtonDblClick) {
      // A copy, since opening may lead to a render that assigns a new row to shown_.
      BrowserFile row = *shown_;
      controller_.openItem(row, false);
      return true;
    }
    if (event->type() == QEvent::ContextMenu) {
      auto* menu = static_cast<QContextMenuEvent*>(event);
      // The menu is given a pointer to this local copy, so a render while it is being handled
      // cannot change the row under it.
      BrowserFile row = *shown_;
      popUpRowMenu(controller_, &row, menu->globalPos(), this);
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace pw::results_ui
