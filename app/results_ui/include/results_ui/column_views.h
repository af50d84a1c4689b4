// The column display: over search results three columns (devices, folders
// of the focused row's device, files of its folder) derived from the shown
// rows; over a browsed folder a horizontally scrolling chain of folder
// columns, one per ancestor, then the folder's own column.
#pragma once

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QWidget>
#include <array>
#include <optional>
#include <vector>

#include "browser/folder_listing.h"
#include "browser/sort_order.h"
#include "platform/runtime/task.h"
#include "results_ui/tile_view.h"
#include "window/result_views.h"

namespace pw::results_ui {

// One list of the column browser; clicks in devices and folders select the
// representative (or keep the focused file when it is the marked row).
class ColumnList : public TileView {
  Q_OBJECT
 public:
  ColumnList(window::BrowserController& controller, window::ResultColumn column,
             QWidget* parent = nullptr, preview::Thumbnails* thumbnails = nullptr);
  window::ResultColumn column() const { return column_; }
  // The column's rows, the id standing for the focused row, and that row.
  void show(const window::ColumnContents& contents, const BrowserFile& selected, int64_t revision);
  const std::string& current() const { return current_; }
  // Whether `row` is drawn marked.
  bool marked(const BrowserFile& row) const;

 protected:
  void clickTile(const BrowserFile& row, Qt::KeyboardModifiers modifiers) override;
  void openTile(const BrowserFile& row) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void paintRow(QPainter& painter, const QRectF& cell, const BrowserFile& row);

  window::ResultColumn column_;
  std::string current_;
  std::optional<BrowserFile> selected_;
  std::optional<std::string> revealed_;
  int64_t revision_ = -1;
};

class ColumnBrowser : public QWidget {
  Q_OBJECT
 public:
  ColumnBrowser(window::BrowserController& controller, QWidget* parent = nullptr,
                preview::Thumbnails* thumbnails = nullptr);
  // Re-reads the window with `selected` the focused row.
  void render(const BrowserFile& selected);
  ColumnList& list(window::ResultColumn column) { return *lists_[window::rawValue(column)]; }
  const QLabel& count(window::ResultColumn column) const {
    return *counts_[window::rawValue(column)];
  }
  const window::ColumnContentsCache& cache() const { return cache_; }

 private:
  window::BrowserController& controller_;
  window::ColumnContentsCache cache_;
  std::array<ColumnList*, 3> lists_{};
  std::array<QLabel*, 3> counts_{};
};

// One ancestor column of a browsed folder: the folder's subfolders, read by
// the column itself, the way towards the browsed folder marked.
class FolderColumn : public QWidget {
  Q_OBJECT
 public:
  FolderColumn(window::BrowserController& controller, QWidget* parent = nullptr);
  ~FolderColumn() override;

  // Shows `url` marking `selected`; reads the folder again only when the
  // folder, the hidden-items switch or the order changed.
  void show(const std::string& url, const std::string& selected, bool hidden,
            const std::vector<browser::SortDescriptor>& order);
  const std::vector<BrowserFile>& children() const { return children_; }
  std::optional<std::string> error() const;
  QString title() const { return title_->text(); }
  QPushButton& titleButton() { return *title_; }
  TileView& list() { return *list_; }
  int loads() const { return loads_; }
  bool loading() const { return load_ && !load_.isDone(); }

 private:
  struct Contents {
    browser::DirectoryRequest request;
    std::vector<browser::SortDescriptor> order;
    friend bool operator==(const Contents&, const Contents&) = default;
  };
  friend platform::Task<void> readColumn(QPointer<FolderColumn> column, Contents contents);
  void revealSelected();

  window::BrowserController& controller_;
  QPushButton* title_;
  QLabel* error_;
  TileView* list_;
  std::string url_;
  std::string selected_;
  std::optional<Contents> contents_;
  std::vector<BrowserFile> children_;
  int64_t revision_ = 0;
  int loads_ = 0;
  platform::TaskHandle load_;
};

// The browsed folder's face: the chain in a horizontal scroll area.
class FolderColumns : public QScrollArea {
  Q_OBJECT
 public:
  FolderColumns(window::BrowserController& controller, QWidget* parent = nullptr,
                preview::Thumbnails* thumbnails = nullptr);
  void render();
  const std::vector<FolderColumn*>& columns() const { return columns_; }
  TileView& own() { return *own_; }

 private:
  window::BrowserController& controller_;
  QWidget* strip_;
  std::vector<FolderColumn*> columns_;
  std::vector<QWidget*> dividers_;
  TileView* own_;
  std::optional<std::string> folder_;
  std::optional<std::string> revealed_;
};

}  // namespace pw::results_ui
