// The left column of a window, 198 wide: the product header, the scrolling
// list of painted navigation rows under their headings (places, pinned and
// smart folders, locations, network and cloud entries, searches, kinds),
// and at its foot the storage button and the "搜索与索引" button with the
// popover it opens. Rows come from FrameActions::sidebar(); a click is one
// FrameActions call.
#pragma once

#include <QAbstractButton>
#include <QFileDialog>
#include <QPointer>
#include <QWidget>
#include <vector>

#include "frame_ui/index_popover.h"
#include "window/frame_actions.h"

class QLabel;
class QMenu;
class QProgressBar;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace pw::frame_ui {

// One row of the list: icon, title, and a status dot for devices; teal on
// the highlight while its scope is the window's.
class NavRow : public QAbstractButton {
  Q_OBJECT

 public:
  NavRow(window::SidebarRow model, QWidget* parent);
  const window::SidebarRow& model() const { return model_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  window::SidebarRow model_;
};

class SidebarView : public QWidget {
  Q_OBJECT

 public:
  SidebarView(window::FrameActions& actions, QWidget* parent = nullptr);
  ~SidebarView() override;
  void render();

  // The shown rows, top first, and the first one titled `title`.
  std::vector<NavRow*> rows() const;
  NavRow* row(const QString& title) const;
  std::vector<QString> headings() const;
  // The context menu of a pinned or smart-folder row; null for other rows.
  QMenu* contextMenu(NavRow* row);
  QToolButton* storageButton() const { return storage_; }
  QToolButton* settingsButton() const { return settings_; }
  QLabel* pausedLabel() const { return paused_; }
  IndexPopover* popover() const { return popover_; }
  // The folder chooser, open while the window's `choosing` is set.
  QFileDialog* chooser() const { return chooser_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void rebuild(const std::vector<window::SidebarRow>& rows);
  void renderPopover();
  window::FrameActions& actions_;
  QLabel* logo_;
  QScrollArea* scroll_;
  QWidget* list_;
  QVBoxLayout* column_ = nullptr;  // set once the list is built
  QToolButton* storage_;
  QToolButton* settings_;
  QLabel* paused_;
  QProgressBar* spinner_;
  std::vector<window::SidebarRow> shown_;
  QPointer<IndexPopover> popover_;
  QPointer<QMenu> menu_;
  QPointer<QFileDialog> chooser_;
};

}  // namespace pw::frame_ui
