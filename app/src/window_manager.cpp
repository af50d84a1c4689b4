/*
 * Runs the application's browser windows as tabs of top-level hosts: it creates, numbers, finds
 * and closes them. A TabHost does not know the manager; its commands leave as signals, which
 * open() connects whenever it makes a host. The manager keeps each browser window under its number
 * as a guarded pointer and derives the hosts from their parents, so a deleted tab drops out of the
 * lookups without being unregistered. active_ follows the host last activated, and its current tab
 * is the key window.
 */
#include "app/window_manager.h"

#include <QAction>
#include <QCloseEvent>
#include <QEvent>
#include <QGuiApplication>
#include <QMenuBar>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include "app/browser_window.h"
#include "app/search_input.h"
#include "app/workspace_menus.h"

namespace pw::app {

using window::BrowserController;
using window::WindowRequest;

TabHost::TabHost(QWidget* parent)
    : QWidget(parent), tabs_(new QTabWidget(this)), menuBar_(new QMenuBar(this)) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle("Parrowind · 帕翎");
  // frameForNewWindow() passes the same size to fitOnScreens(); change both together.
  setMinimumSize(1020, 675);
  resize(1190, 755);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  tabs_->setDocumentMode(true);
  tabs_->setTabsClosable(true);
  tabs_->setMovable(true);
  tabs_->tabBar()->setAutoHide(true);
  layout->setMenuBar(menuBar_);
  layout->addWidget(tabs_);

  actions_.newWindow = addCommand("新建窗口", QKeySequence("Ctrl+N"));
  connect(actions_.newWindow, &QAction::triggered, this, &TabHost::newWindowRequested);
  actions_.newTab = addCommand("新建标签页", QKeySequence("Ctrl+T"));
  connect(actions_.newTab, &QAction::triggered, this, [this] { emit newTabRequested(this); });
  actions_.close = addCommand("关闭窗口", QKeySequence("Ctrl+W"));
  connect(actions_.close, &QAction::triggered, this, [this] { emit closeTabRequested(this); });
  actions_.quit = addCommand("退出帕翎", QKeySequence("Ctrl+Q"));
  connect(actions_.quit, &QAction::triggered, this, &TabHost::quitRequested);
  actions_.settings = addCommand("设置…", QKeySequence("Ctrl+,"));
  connect(actions_.settings, &QAction::triggered, this, [this] { emit settingsRequested(this); });
  // Ctrl+Shift+Tab arrives as Backtab with Shift.
  actions_.previousTab = addCommand("显示上一个标签页", QKeySequence("Ctrl+Shift+Tab"));
  actions_.previousTab->setShortcuts(
      {QKeySequence("Ctrl+Shift+Tab"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab)});
  connect(actions_.previousTab, &QAction::triggered, this, [this] { stepTab(-1); });
  actions_.nextTab = addCommand("显示下一个标签页", QKeySequence("Ctrl+Tab"));
  connect(actions_.nextTab, &QAction::triggered, this, [this] { stepTab(1); });
  connect(tabs_, &QTabWidget::currentChanged, this, &TabHost::tabsChanged);
  tabsChanged();
}

// Called by hand as well as by currentChanged: closing a tab to the right of the current one
// changes the count but not the current tab, and stepping must be switched off when one tab is
// left.
void TabHost::tabsChanged() {
  bool several = tabs_->count() > 1;
  actions_.previousTab->setEnabled(several);
  actions_.nextTab->setEnabled(several);
  actions_.newTab->setEnabled(current() != nullptr);
}

QAction* TabHost::addCommand(const char* title, const QKeySequence& key) {
  auto* action = new QAction(title, this);
  action->setShortcut(key);
  // Adding the action to the host makes its shortcut work in the window even while no menu holds
  // the action. The menus then share the same object.
  addAction(action);
  return action;
}

TabHost::~TabHost() {
  // The tabs go first, while this is still a whole tab host for their signals.
  while (tabs_->count() > 0) delete tabs_->widget(0);
}

// Null when there is no tab.
BrowserWindow* TabHost::current() const {
  return qobject_cast<BrowserWindow*>(tabs_->currentWidget());
}

void TabHost::stepTab(int step) {
  int count = tabs_->count();
  if (count < 2) return;
  // Wraps in both directions. With 3 tabs, stepping -1 from tab 0 gives (-1 % 3 + 3) % 3 = 2, and
  // +1 from tab 2 gives 0. The added count is needed because % keeps the minus sign.
  tabs_->setCurrentIndex(((tabs_->currentIndex() + step) % count + count) % count);
}

void TabHost::changeEvent(QEvent* event) {
  // The event comes for gaining and for losing activation. Only the gain is reported, so active_
  // keeps its host while another application is in front.
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) emit activated(this);
  QWidget::changeEvent(event);
}

void TabHost::closeEvent(QCloseEvent* event) {
  // Sent before the window closes, while its geometry can still be read and stored by the manager.
  emit closing(this);
  QWidget::closeEvent(event);
}

WindowManager::WindowManager(window::WindowServices services, QObject* parent)
    : QObject(parent), services_(services) {}

WindowManager::~WindowManager() {
  // The list is made once before the loop, so deleting hosts does not disturb the iteration.
  for (TabHost* host : hosts()) delete host;
}

// Opens a browser window in a tab beside the request's parent, or in a new host when there is no
// such parent or it has gone. The returned window is owned by its tab.
BrowserWindow* WindowManager::open(const std::optional<WindowRequest>& request) {
  auto controller = std::make_unique<BrowserController>(
      services_, browser::Browser(services_.registry), request, std::nullopt);
  // Ownership moves into the browser window on the next line; this plain pointer stays usable as
  // long as that window lives.
  BrowserController* c = controller.get();
  auto* browser = new BrowserWindow(std::move(controller));
  int64_t number = next_++;
  windows_[number] = browser;
  c->attach(browser, browser->searchField(), number);
  c->setOpenWindow([this](const WindowRequest& r) { open(r); });

  TabHost* host = nullptr;
  int index = -1;
  if (request && request->parent >= 1) {
    BrowserWindow* parent = window(request->parent);
    if (parent && parent != browser) {
      host = hostOf(parent);
      // The new tab goes right after its parent: a parent at index 1 gives 2.
      if (host) index = host->tabs()->indexOf(parent) + 1;
    }
  }
  bool fresh = host == nullptr;
  std::optional<window::WindowFrame> frame;
  if (fresh) {
    // Worked out before the new host exists, so stepping aside considers only the older windows.
    frame = frameForNewWindow();
    host = new TabHost();
    connect(host, &TabHost::activated, this, [this](TabHost* h) { active_ = h; });
    connect(host, &TabHost::newWindowRequested, this, [this] { open(); });
    connect(host, &TabHost::newTabRequested, this, [this](TabHost* h) { newTab(h->current()); });
    connect(host, &TabHost::closeTabRequested, this,
            [this](TabHost* h) { closeTab(h, h->tabs()->currentIndex()); });
    connect(host, &TabHost::quitRequested, this, &WindowManager::quitRequested);
    connect(host, &TabHost::settingsRequested, this, &WindowManager::settingsRequested);
    connect(host->tabs(), &QTabWidget::tabCloseRequested, this,
            [this, host](int i) { closeTab(host, i); });
    connect(host, &TabHost::closing, this, [this](TabHost* h) {
      bool maximized = h->isMaximized();
      // A maximized window stores the geometry it would return to, together with the flag, so that
      // un-maximizing still works after the next start.
      QRect normal = maximized ? h->normalGeometry() : h->geometry();
      if (normal.isValid()) window::storeFrame(services_.settings, {normal, maximized});
    });
    // By the time destroyed is sent, the host's destructor has deleted its tabs and their guards
    // are null. The count therefore covers only the other hosts, and 0 means this was the last
    // one.
    connect(host, &QObject::destroyed, this, [this] {
      if (windowCount() == 0) emit allClosed();
    });
    // The menus show the bundle of this window's current tab: a window's
    // menu bar opens only while the window is the active one.
    new WorkspaceMenus(
        host->menuBar(), host->actions(),
        [host = QPointer<TabHost>(host)]() -> std::optional<window::WorkspaceActions> {
          BrowserWindow* shown = host ? host->current() : nullptr;
          if (!shown) return std::nullopt;
          return shown->controller().workspaceActions();
        },
        [this] { emit transfersRequested(); });
    index = 0;
  }
  index = host->tabs()->insertTab(index, browser, QString::fromStdString(c->tabTitle()));
  // The browser is the receiver, so the connection goes with the tab. The index is looked up each
  // time because tabs can be moved, and it is -1 once the page has been taken out.
  connect(c, &BrowserController::changed, browser, [host = QPointer<TabHost>(host), browser, c] {
    if (!host) return;
    int i = host->tabs()->indexOf(browser);
    // Setting a tab's text lays the tab bar and the tab widget out again,
    // even when it is the same text.
    const QString title = QString::fromStdString(c->tabTitle());
    if (i >= 0 && host->tabs()->tabText(i) != title) host->tabs()->setTabText(i, title);
  });
  host->tabs()->setCurrentIndex(index);
  host->tabsChanged();
  // Set at once, without waiting for the activation event, so keyWindow() is right for whatever
  // follows.
  active_ = host;
  if (fresh) {
    // Set before showing, also for a maximized window, which then has a normal size to return to.
    if (frame) host->setGeometry(frame->geometry);
    if (frame && frame->maximized) {
      host->showMaximized();
    } else {
      host->show();
    }
  }
  host->raise();
  host->activateWindow();
  c->windowShown();
  emit windowShown(browser);
  return browser;
}

// Returns nothing when no frame is stored; the host then keeps the size from its constructor.
std::optional<window::WindowFrame> WindowManager::frameForNewWindow() const {
  auto frame = window::storedFrame(services_.settings);
  if (!frame) return std::nullopt;
  // A second window at the same place would hide the first: it steps aside.
  QRect wanted = frame->geometry;
  // Repeats until a whole pass moves nothing, since one step can land on another window. With
  // windows at (100,100) and (128,128), a wanted corner of (100,100) ends at (156,156), whichever
  // is looked at first.
  for (bool moved = true; moved;) {
    moved = false;
    for (TabHost* other : hosts()) {
      if (other->isVisible() && !other->isMaximized() &&
          other->geometry().topLeft() == wanted.topLeft()) {
        wanted.translate(28, 28);
        moved = true;
      }
    }
  }
  std::vector<QRect> screens;
  for (QScreen* screen : QGuiApplication::screens()) screens.push_back(screen->availableGeometry());
  QScreen* primary = QGuiApplication::primaryScreen();
  // Without a primary screen there is nothing to fit into, so the stored frame is returned without
  // the offset.
  if (!primary) return frame;
  frame->geometry =
      window::fitOnScreens(wanted, screens, primary->availableGeometry(), QSize(1020, 675));
  return frame;
}

// removeTab() only detaches the page, so it is deleted here. With an index out of range the page
// is null and both steps do nothing. A host left without tabs is closed as well, which stores its
// frame.
void WindowManager::closeTab(TabHost* host, int index) {
  QWidget* page = host->tabs()->widget(index);
  host->tabs()->removeTab(index);
  delete page;
  host->tabsChanged();
  if (host->tabs()->count() == 0) host->close();
}

void WindowManager::newTab(BrowserWindow* key) {
  for (auto& [number, w] : windows_) {
    if (w) w->controller().newBrowserTab(key);
  }
}

// The active host is closed last: each closing host stores its frame over the one before, so the
// active window's frame is the one that remains.
void WindowManager::closeAll() {
  TabHost* key = active_;
  for (TabHost* host : hosts()) {
    if (host != key) host->close();
  }
  if (key) key->close();
}

// Null both for an unknown number and for a window that has since been deleted.
BrowserWindow* WindowManager::window(int64_t number) const {
  auto it = windows_.find(number);
  return it == windows_.end() ? nullptr : it->second.data();
}

// Climbs the parents, because the tab widget puts a page inside a container of its own, and the
// direct parent is not the host.
TabHost* WindowManager::hostOf(const BrowserWindow* window) const {
  for (QWidget* w = window ? window->parentWidget() : nullptr; w; w = w->parentWidget()) {
    if (auto* host = qobject_cast<TabHost*>(w)) return host;
  }
  return nullptr;
}

// Gives 0 for a window that is not listed, a value that open() does not accept as a parent.
int64_t WindowManager::numberOf(const BrowserWindow* window) const {
  for (const auto& [number, w] : windows_) {
    if (w == window) return number;
  }
  return 0;
}

BrowserWindow* WindowManager::keyWindow() const { return active_ ? active_->current() : nullptr; }

// Each host appears once, however many tabs it has. A host without tabs is not found, since the
// search starts from the browser windows.
std::vector<TabHost*> WindowManager::hosts() const {
  std::vector<TabHost*> list;
  for (const auto& [number, w] : windows_) {
    TabHost* host = w ? hostOf(w) : nullptr;
    if (host && std::find(list.begin(), list.end(), host) == list.end()) list.push_back(host);
  }
  return list;
}

// Counts the live guards, not the entries, because a closed window leaves a null guard in the map.
size_t WindowManager::windowCount() const {
  size_t n = 0;
  for (const auto& [number, w] : windows_) n += w ? 1 : 0;
  return n;
}

}  // namespace pw::app
