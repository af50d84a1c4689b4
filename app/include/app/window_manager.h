// Opens browser windows by request and keeps them: our own window numbers
// from 1, never reused; one tab host (a top-level window with a tab bar) per
// tab group, each tab a browser window with its own controller. A tab opened
// from window N goes after N's tab in N's host and becomes current. The frame
// of the last window closed is kept in the settings store and given to the
// next window that opens on its own.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "app/workspace_menus.h"
#include "window/browser_controller.h"
#include "window/window_frame.h"

class QAction;
class QCloseEvent;
class QMenuBar;
class QTabWidget;

namespace pw::app {

class BrowserWindow;

// A top-level window holding the tabs of one group, with the window's own
// commands: they carry its shortcuts and its menu bar shows them.
class TabHost : public QWidget {
  Q_OBJECT

 public:
  explicit TabHost(QWidget* parent = nullptr);
  ~TabHost() override;
  QTabWidget* tabs() const { return tabs_; }
  BrowserWindow* current() const;
  QMenuBar* menuBar() const { return menuBar_; }
  // "新建窗口" (Ctrl+N), "新建标签页" (Ctrl+T), "关闭窗口" (Ctrl+W: the current
  // tab, the window with it when it is the last), "退出帕翎" (Ctrl+Q), "设置…"
  // (Ctrl+,), "显示上一个标签页" (Ctrl+Shift+Tab) and "显示下一个标签页"
  // (Ctrl+Tab), the last two enabled while the window has several tabs.
  const HostActions& actions() const { return actions_; }
  // Shows the tab `step` places after the current one, round the ends.
  void stepTab(int step);
  // Tabs were added or removed: the actions follow.
  void tabsChanged();

 signals:
  void activated(TabHost* host);
  void newWindowRequested();
  void newTabRequested(TabHost* host);
  void closeTabRequested(TabHost* host);
  void quitRequested();
  void settingsRequested(QWidget* host);
  // The window is about to close: its frame is final.
  void closing(TabHost* host);

 protected:
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  QAction* addCommand(const char* title, const QKeySequence& key);

  QTabWidget* tabs_;
  QMenuBar* menuBar_;
  HostActions actions_;
};

class WindowManager : public QObject {
  Q_OBJECT

 public:
  // `services` are shared by every window.
  explicit WindowManager(window::WindowServices services, QObject* parent = nullptr);
  ~WindowManager() override;

  // Opens a window for `request` (none: a plain window at home). A request
  // whose parent is a live window other than itself joins its tab group.
  BrowserWindow* open(const std::optional<window::WindowRequest>& request = std::nullopt);

  // The new-tab command: every window is told; `key` (the current tab of
  // the window whose command it was) answers.
  void newTab(BrowserWindow* key);
  // Closes every window, the key window last, so that its frame is the one
  // kept.
  void closeAll();

  BrowserWindow* window(int64_t number) const;
  TabHost* hostOf(const BrowserWindow* window) const;
  int64_t numberOf(const BrowserWindow* window) const;
  // The current tab of the active host.
  BrowserWindow* keyWindow() const;
  std::vector<TabHost*> hosts() const;
  size_t windowCount() const;

 signals:
  // A browser window's content was shown (each window or tab once).
  void windowShown(BrowserWindow* window);
  // The last browser window closed.
  void allClosed();
  // "文件传输" was chosen in a window's menu.
  void transfersRequested();
  // "设置…" and "退出帕翎" were chosen (or their keys pressed) in a window
  // (`host`, the tab host).
  void settingsRequested(QWidget* host);
  void quitRequested();

 private:
  void closeTab(TabHost* host, int index);
  // A new window's frame: the stored one moved off the windows already
  // there, fitted to the screens; none: the default size, placed by the
  // desktop.
  std::optional<window::WindowFrame> frameForNewWindow() const;

  window::WindowServices services_;
  int64_t next_ = 1;
  std::map<int64_t, QPointer<BrowserWindow>> windows_;
  QPointer<TabHost> active_;
};

}  // namespace pw::app
