// Opens browser windows by request and keeps them: our own window numbers
// from 1, never reused; one tab host (a top-level window with a tab bar) per
// tab group, each tab a browser window with its own controller. A tab opened
// from window N goes after N's tab in N's host and becomes current.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "window/browser_controller.h"

class QAction;
class QMenuBar;
class QTabWidget;

namespace pw::app {

class BrowserWindow;

// A top-level window holding the tabs of one group.
class TabHost : public QWidget {
  Q_OBJECT

 public:
  explicit TabHost(QWidget* parent = nullptr);
  ~TabHost() override;
  QTabWidget* tabs() const { return tabs_; }
  BrowserWindow* current() const;
  // The window's menu bar and the two commands with shortcuts it shows.
  QMenuBar* menuBar() const { return menuBar_; }
  QAction* newWindowAction() const { return newWindow_; }
  QAction* newTabAction() const { return newTab_; }

 signals:
  void activated(TabHost* host);
  void newWindowRequested();
  void newTabRequested();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  QTabWidget* tabs_;
  QMenuBar* menuBar_;
  QAction* newWindow_;
  QAction* newTab_;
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

  // The new-tab command: every window is told; the key window answers.
  void newTab();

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

 private:
  void closeTab(TabHost* host, int index);

  window::WindowServices services_;
  int64_t next_ = 1;
  std::map<int64_t, QPointer<BrowserWindow>> windows_;
  QPointer<TabHost> active_;
};

}  // namespace pw::app
