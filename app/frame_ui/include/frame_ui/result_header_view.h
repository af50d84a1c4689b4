// The row above the results: the breadcrumbs of the shown folder or the
// title of the search scope, the count badge, the icon-size slider (icons),
// the list options button (list), and the folder tools (file-operation
// menu, hidden items, refresh) or the search tools (仅在线, running updates
// or 刷新). Controls of the other view or mode are hidden, not disabled.
#pragma once

#include <QWidget>

#include "window/frame_actions.h"

class QCheckBox;
class QFrame;
class QHBoxLayout;
class QLabel;
class QMenu;
class QProgressBar;
class QSlider;
class QToolButton;

namespace pw::frame_ui {

class ResultHeaderView : public QWidget {
  Q_OBJECT

 public:
  // `crumbs`, the breadcrumb row, is taken over as a child; may be null.
  ResultHeaderView(window::FrameActions& actions, QWidget* crumbs, QWidget* parent = nullptr);
  void render();
  // The end of the row, for the result views' own list tools. Tools placed
  // there stand in for this header's list options, folder tools and update
  // controls, which are then left out.
  QHBoxLayout* toolsRow() const { return toolsRow_; }

  QLabel* title() const { return title_; }
  QLabel* badge() const { return badge_; }
  // The moving bar shown instead of the badge while there is no count.
  QProgressBar* counting() const { return counting_; }
  QToolButton* remoteUpButton() const { return remoteUp_; }
  QSlider* slider() const { return slider_; }
  QToolButton* listOptionsButton() const { return listOptions_; }
  QToolButton* fileMenuButton() const { return fileMenu_; }
  QMenu* fileMenu() const { return menu_; }
  QToolButton* hiddenButton() const { return hidden_; }
  QToolButton* folderRefreshButton() const { return folderRefresh_; }
  QCheckBox* onlineSwitch() const { return online_; }
  QToolButton* runningButton() const { return running_; }
  QToolButton* refreshButton() const { return refresh_; }

 signals:
  // "列表选项" and "刷新目录": the result views own what they open.
  void listOptionsRequested();
  void folderRefreshRequested();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void buildMenu();
  window::FrameActions& actions_;
  QWidget* crumbs_;
  QToolButton* remoteUp_;
  QLabel* title_;
  QLabel* badge_;
  QWidget* spacer_;
  QSlider* slider_;
  QToolButton* listOptions_;
  QFrame* rule_;
  QToolButton* fileMenu_;
  QMenu* menu_;
  QToolButton* hidden_;
  QToolButton* folderRefresh_;
  QCheckBox* online_;
  QProgressBar* spinner_;
  QProgressBar* counting_;
  QToolButton* running_;
  QToolButton* refresh_;
  QHBoxLayout* toolsRow_;
  std::string fullTitle_;
};

}  // namespace pw::frame_ui
