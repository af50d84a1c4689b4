// A list of tiles over the window's rows: the icon grid, the gallery strip
// and the file column of the column browser build on it. A click goes to
// the window's click (Shift extends, Ctrl toggles), a double click opens the
// row, a right click shows the row's menu. After every layout and scroll the
// tiles that came into the viewport ask for more hits (search results only)
// and load their thumbnails; tiles that left it stop loading.
#pragma once

#include <QListView>
#include <QStyledItemDelegate>
#include <functional>
#include <map>
#include <memory>

#include "platform/runtime/task.h"
#include "preview/thumbnails.h"
#include "results_ui/row_model.h"
#include "results_ui/tile_look.h"

namespace pw::window {
class BrowserController;
}

namespace pw::results_ui {

class TileView : public QListView {
  Q_OBJECT
 public:
  // `thumbnails` (the shared ones when none) must outlive the view.
  TileView(window::BrowserController& controller, QWidget* parent = nullptr,
           preview::Thumbnails* thumbnails = nullptr);
  ~TileView() override;

  RowModel& rows() { return model_; }
  const TileLook& look() const { return *look_; }
  // Takes the look of the current window state and repaints.
  void setLook(std::shared_ptr<const TileLook> look);
  preview::Thumbnails& thumbnails() { return thumbnails_; }
  window::BrowserController& controller() { return controller_; }

  // The rows in the viewport now, first and last (last < first: none).
  std::pair<int, int> visibleRows() const;
  // Scrolls the tile of `id` into view; `centre` puts it in the middle.
  void reveal(const std::string& id, bool centre);
  // Thumbnail loads running now.
  size_t loading() const { return loads_.size(); }
  // Space between the view's edge and its tiles.
  void setInsets(int left, int top, int right, int bottom) {
    setViewportMargins(left, top, right, bottom);
  }
  // Paging asks only while this holds (search results).
  void setPaging(bool paging) { paging_ = paging; }

 protected:
  // What a click and a double click on a tile do; the window's click and
  // openItem by default.
  virtual void clickTile(const BrowserFile& row, Qt::KeyboardModifiers modifiers);
  virtual void openTile(const BrowserFile& row);

  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  void updateGeometries() override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // The tiles that came on screen since the last check.
  void checkVisible();
  void startLoad(int row, const BrowserFile& file);

  window::BrowserController& controller_;
  preview::Thumbnails& thumbnails_;
  RowModel model_;
  std::shared_ptr<const TileLook> look_;
  std::pair<int, int> shown_{0, -1};
  bool paging_ = false;
  std::map<std::string, std::pair<int, platform::TaskHandle>> loads_;  // key -> row, load
};

// Paints each row with a tile painter of the owning view.
class TileDelegate : public QStyledItemDelegate {
 public:
  using Paint = std::function<void(QPainter&, const QRectF&, const BrowserFile&)>;
  TileDelegate(TileView& view, Paint paint, std::function<QSize()> size);
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  TileView& view_;
  Paint paint_;
  std::function<QSize()> size_;
};

// The commands of a row's context menu as a menu, titled verbatim.
void popUpActions(const std::vector<std::pair<std::string, std::function<void()>>>& entries,
                  const QPoint& at, QWidget* parent);
void popUpRowMenu(window::BrowserController& controller, const BrowserFile* row, const QPoint& at,
                  QWidget* parent);

}  // namespace pw::results_ui
