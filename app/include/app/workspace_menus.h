// The menu bar of a browser window: "文件", "编辑", "显示" and "前往", each
// rebuilt when it opens from the bundle of the window's browser, so that
// titles and counts are those of that moment. The commands of the window
// itself (new window and tab, close, quit, settings, switching tabs) are the
// tab host's actions and carry its shortcuts; every other item shows the key
// the browser's key handler answers for it, after a tab in its text, without
// binding it, so that one key press runs one action.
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

// One item per entry, titled verbatim, running the entry when chosen; with
// `keys`, an entry's key is shown beside its title.
void addFileActions(QMenu* menu, const std::vector<window::FileAction>& entries, bool keys = false);
// The title of a menu item, without the key shown beside it.
QString itemTitle(const QAction* item);
// The key shown beside a menu item's title: its shortcut, or the key after
// the tab in its text; empty when it has none.
QString itemKey(const QAction* item);
// The context menu of the window's row at `row` of its rows, or of the
// empty background of the listing (-1), built from the window now.
std::unique_ptr<QMenu> contextMenu(window::BrowserController& controller, int row);
// Right clicks on `view`, whose rows are the window's rows in order, show
// the row's context menu or the background menu.
void attachContextMenus(QAbstractItemView* view, window::BrowserController& controller);

// The actions of the window that holds the menu bar, which keeps them (and
// their shortcuts) alive while the menus are rebuilt. Any may be none.
struct HostActions {
  QAction* newWindow = nullptr;    // "新建窗口", heads the file menu
  QAction* newTab = nullptr;       // "新建标签页"
  QAction* close = nullptr;        // "关闭窗口", after the browser's file items
  QAction* quit = nullptr;         // "退出帕翎", last in the file menu
  QAction* settings = nullptr;     // "设置…", last in the edit menu
  QAction* previousTab = nullptr;  // "显示上一个标签页", end of the view menu
  QAction* nextTab = nullptr;      // "显示下一个标签页"
};

// The edit commands of the edit menu, in menu order.
enum class EditCommand { undo, redo, cut, copy, paste, selectAll };

// Whether the text field `field` (a QLineEdit, QTextEdit or QPlainTextEdit)
// can carry out `command` now, and carrying it out. Any other widget can
// carry out none.
bool isTextField(const QWidget* field);
bool textCan(const QWidget* field, EditCommand command);
void textDo(QWidget* field, EditCommand command);

class WorkspaceMenus : public QObject {
  Q_OBJECT

 public:
  // The bundle of the window's browser; none when it has none.
  using Source = std::function<std::optional<window::WorkspaceActions>()>;

  // Fills `bar` (which owns the menus) with the four menus; `transfers` opens
  // the transfer window. The edit menu acts on the text field that has the
  // keyboard in `bar`'s window, else on the bundle's window edits.
  WorkspaceMenus(QMenuBar* bar, HostActions actions, Source source,
                 std::function<void()> transfers);

  QMenu* fileMenu() const { return file_; }
  QMenu* editMenu() const { return edit_; }
  QMenu* viewMenu() const { return view_; }
  QMenu* goMenu() const { return go_; }
  // Rebuilds the four menus now, as opening them does.
  void rebuild();

 private:
  void buildFile(const std::optional<window::WorkspaceActions>& bundle);
  void buildEdit(const std::optional<window::WorkspaceActions>& bundle);
  void buildView(const std::optional<window::WorkspaceActions>& bundle);
  void buildGo(const std::optional<window::WorkspaceActions>& bundle);
  // The text field that has the keyboard in the menu bar's window, if any.
  QWidget* focusedField() const;

  QMenuBar* bar_;
  HostActions actions_;
  Source source_;
  std::function<void()> transfers_;
  QMenu* file_;
  QMenu* edit_;
  QMenu* view_;
  QMenu* go_;
};

}  // namespace pw::app
