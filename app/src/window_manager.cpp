#include "app/window_manager.h"

#include <QAction>
#include <QEvent>
#include <QMenuBar>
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

  newWindow_ = new QAction("新建窗口", this);
  newWindow_->setShortcut(QKeySequence("Ctrl+N"));
  connect(newWindow_, &QAction::triggered, this, &TabHost::newWindowRequested);
  newTab_ = new QAction("新建标签页", this);
  newTab_->setShortcut(QKeySequence("Ctrl+T"));
  connect(newTab_, &QAction::triggered, this, &TabHost::newTabRequested);
  addAction(newWindow_);
  addAction(newTab_);
}

TabHost::~TabHost() {
  // The tabs go first, while this is still a whole tab host for their signals.
  while (tabs_->count() > 0) delete tabs_->widget(0);
}

BrowserWindow* TabHost::current() const {
  return qobject_cast<BrowserWindow*>(tabs_->currentWidget());
}

void TabHost::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) emit activated(this);
  QWidget::changeEvent(event);
}

WindowManager::WindowManager(window::WindowServices services, QObject* parent)
    : QObject(parent), services_(services) {}

WindowManager::~WindowManager() {
  for (TabHost* host : hosts()) delete host;
}

BrowserWindow* WindowManager::open(const std::optional<WindowRequest>& request) {
  auto controller = std::make_unique<BrowserController>(
      services_, browser::Browser(services_.registry), request, std::nullopt);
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
      if (host) index = host->tabs()->indexOf(parent) + 1;
    }
  }
  bool fresh = host == nullptr;
  if (fresh) {
    host = new TabHost();
    connect(host, &TabHost::activated, this, [this](TabHost* h) { active_ = h; });
    connect(host, &TabHost::newWindowRequested, this, [this] { open(); });
    connect(host, &TabHost::newTabRequested, this, &WindowManager::newTab);
    connect(host->tabs(), &QTabWidget::tabCloseRequested, this,
            [this, host](int i) { closeTab(host, i); });
    connect(host, &QObject::destroyed, this, [this] {
      if (windowCount() == 0) emit allClosed();
    });
    new WorkspaceMenus(
        host->menuBar(), host->newWindowAction(), host->newTabAction(),
        [this]() -> std::optional<window::WorkspaceActions> {
          BrowserWindow* key = keyWindow();
          if (!key) return std::nullopt;
          return key->controller().workspaceActions();
        },
        [this] { emit transfersRequested(); });
    index = 0;
  }
  index = host->tabs()->insertTab(index, browser, QString::fromStdString(c->tabTitle()));
  connect(c, &BrowserController::changed, browser, [host = QPointer<TabHost>(host), browser, c] {
    if (!host) return;
    int i = host->tabs()->indexOf(browser);
    if (i >= 0) host->tabs()->setTabText(i, QString::fromStdString(c->tabTitle()));
  });
  host->tabs()->setCurrentIndex(index);
  active_ = host;
  if (fresh) host->show();
  host->raise();
  host->activateWindow();
  c->windowShown();
  emit windowShown(browser);
  return browser;
}

void WindowManager::closeTab(TabHost* host, int index) {
  QWidget* page = host->tabs()->widget(index);
  host->tabs()->removeTab(index);
  delete page;
  if (host->tabs()->count() == 0) host->close();
}

void WindowManager::newTab() {
  BrowserWindow* key = keyWindow();
  for (auto& [number, w] : windows_) {
    if (w) w->controller().newBrowserTab(key);
  }
}

BrowserWindow* WindowManager::window(int64_t number) const {
  auto it = windows_.find(number);
  return it == windows_.end() ? nullptr : it->second.data();
}

TabHost* WindowManager::hostOf(const BrowserWindow* window) const {
  for (QWidget* w = window ? window->parentWidget() : nullptr; w; w = w->parentWidget()) {
    if (auto* host = qobject_cast<TabHost*>(w)) return host;
  }
  return nullptr;
}

int64_t WindowManager::numberOf(const BrowserWindow* window) const {
  for (const auto& [number, w] : windows_) {
    if (w == window) return number;
  }
  return 0;
}

BrowserWindow* WindowManager::keyWindow() const { return active_ ? active_->current() : nullptr; }

std::vector<TabHost*> WindowManager::hosts() const {
  std::vector<TabHost*> list;
  for (const auto& [number, w] : windows_) {
    TabHost* host = w ? hostOf(w) : nullptr;
    if (host && std::find(list.begin(), list.end(), host) == list.end()) list.push_back(host);
  }
  return list;
}

size_t WindowManager::windowCount() const {
  size_t n = 0;
  for (const auto& [number, w] : windows_) n += w ? 1 : 0;
  return n;
}

}  // namespace pw::app
