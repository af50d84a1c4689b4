// The result area of a browser window: the view of the display mode (list,
// icon grid, gallery, column browser over search results or over a browsed
// folder) in a stack, the empty-state message layered above it, the list
// title's tools and the list-options popover. Re-reads the window on every
// change of its state.
#pragma once

#include <QStackedWidget>
#include <QWidget>
#include <memory>

#include "table/column_layouts.h"
#include "window/result_views.h"

namespace pw::window {
class BrowserController;
}
namespace pw::preview {
class Thumbnails;
}

namespace pw::results_ui {

class ColumnBrowser;
class ColumnOptions;
class EmptyState;
class FolderColumns;
class Gallery;
class IconGrid;
class ListTitleTools;
class ResultList;

class ResultArea : public QWidget {
  Q_OBJECT
 public:
  // `thumbnails` (the shared ones when none) must outlive the area.
  explicit ResultArea(window::BrowserController& controller, QWidget* parent = nullptr,
                      preview::Thumbnails* thumbnails = nullptr);
  ~ResultArea() override;

  void render();
  // The view shown now.
  window::ModeView view() const { return view_; }
  QStackedWidget& stack() { return *stack_; }
  ResultList& list() { return *list_; }
  IconGrid& grid() { return *grid_; }
  Gallery& gallery() { return *gallery_; }
  ColumnBrowser& columns() { return *columns_; }
  FolderColumns& folders() { return *folders_; }
  EmptyState& emptyState() { return *empty_; }
  // The list title's controls; the window places them in its header.
  ListTitleTools& titleTools() { return *tools_; }
  ColumnOptions& columnOptions() { return *options_; }

 private:
  void showOptions(bool shown);

  window::BrowserController& controller_;
  table::ColumnLayouts layouts_;
  QStackedWidget* stack_;
  QWidget* blank_;
  ResultList* list_;
  IconGrid* grid_;
  Gallery* gallery_;
  ColumnBrowser* columns_;
  FolderColumns* folders_;
  EmptyState* empty_;
  ListTitleTools* tools_;
  ColumnOptions* options_;
  window::ModeView view_ = window::ModeView::nothing;
};

}  // namespace pw::results_ui
