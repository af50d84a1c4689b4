// The icon grid and the gallery of the result area.
#pragma once

#include <QLabel>
#include <QWidget>
#include <optional>
#include <string>

#include "results_ui/tile_view.h"

namespace pw::preview {
class FileArtwork;
}

namespace pw::results_ui {

// One line of text cut in the middle when it does not fit.
class ElidedLabel : public QLabel {
  Q_OBJECT
 public:
  using QLabel::QLabel;
  void setFullText(const QString& text);
  const QString& fullText() const { return full_; }
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString full_;
};

// The icon display: tiles in as many columns as the width holds at the
// window's icon size; the count goes to the window whenever it changes, and
// the focused tile is kept in view.
class IconGrid : public TileView {
  Q_OBJECT
 public:
  IconGrid(window::BrowserController& controller, QWidget* parent = nullptr,
           preview::Thumbnails* thumbnails = nullptr);

  // Re-reads the window: rows, look, icon size and the focused row.
  void render();
  int columns() const { return columns_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  // The column count and cell size for the width now; publishes a new count.
  void relayout();

  int columns_ = 0;  // 0 until first laid out
  double iconSize_ = 0;
  double tileHeight_ = 0;
  std::optional<std::string> focused_;
};

// The gallery: the focused row large, its name and location, and a strip of
// every row that keeps the focused tile centred.
class Gallery : public QWidget {
  Q_OBJECT
 public:
  Gallery(window::BrowserController& controller, QWidget* parent = nullptr,
          preview::Thumbnails* thumbnails = nullptr);

  // Re-reads the window; `selected` is the row shown large.
  void render(const BrowserFile& selected);
  TileView& strip() { return *strip_; }
  preview::FileArtwork& artwork() { return *artwork_; }
  const ElidedLabel& nameLabel() const { return *name_; }
  const ElidedLabel& locationLabel() const { return *location_; }
  const QLabel& offlineLabel() const { return *offline_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  window::BrowserController& controller_;
  preview::FileArtwork* artwork_;
  ElidedLabel* name_;
  QLabel* offline_;
  ElidedLabel* location_;
  TileView* strip_;
  std::optional<BrowserFile> shown_;
  bool shownOffline_ = false;
  std::optional<std::string> centred_;
};

}  // namespace pw::results_ui
