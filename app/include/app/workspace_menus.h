// The menu bar of a browser window: "文件", "显示" and "前往", each rebuilt
// when it opens from the bundle of the active browser window, so that titles
// and counts are those of that moment. Only "新建窗口" (Ctrl+N) and "新建标签页"
// (Ctrl+T) carry shortcuts; every other key is the window's own.
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <optional>

#include "window/workspace_actions.h"

class QAction;
class QMenu;
class QMenuBar;

namespace pw::window {
class BrowserController;
}
class QAbstractItemView;

namespace pw::app {

// One item per entry, titled verbatim, running the entry when chosen.
void addFileActions(QMenu* menu, const std::vector<window::FileAction>& entries);
// The context menu of the window's row at `row` of its rows, or of the
// empty background of the listing (-1), built from the window now.
std::unique_ptr<QMenu> contextMenu(window::BrowserController& controller, int row);
// Right clicks on `view`, whose rows are the window's rows in order, show
// the row's context menu or the background menu.
void attachContextMenus(QAbstractItemView* view, window::BrowserController& controller);

class WorkspaceMenus : public QObject {
  Q_OBJECT

 public:
  // The bundle of the active browser window; none when no browser window is
  // active.
  using Source = std::function<std::optional<window::WorkspaceActions>()>;

  // Fills `bar` (which owns the menus) with the three menus; `newWindow` and
  // `newTab` head the file menu; `transfers` opens the transfer window.
  WorkspaceMenus(QMenuBar* bar, QAction* newWindow, QAction* newTab, Source source,
                 std::function<void()> transfers);

  QMenu* fileMenu() const { return file_; }
  QMenu* viewMenu() const { return view_; }
  QMenu* goMenu() const { return go_; }
  // Rebuilds the three menus now, as opening them does.
  void rebuild();

 private:
  void buildFile(const std::optional<window::WorkspaceActions>& bundle);
  void buildView(const std::optional<window::WorkspaceActions>& bundle);
  void buildGo(const std::optional<window::WorkspaceActions>& bundle);

  QAction* newWindow_;
  QAction* newTab_;
  Source source_;
  std::function<void()> transfers_;
  QMenu* file_;
  QMenu* view_;
  QMenu* go_;
};

}  // namespace pw::app
