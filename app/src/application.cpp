#include "app/application.h"

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <algorithm>

#include "app/browser_window.h"
#include "app/look.h"
#include "app/window_manager.h"
#include "app/workspace_settings.h"
#include "commands_ui/transfer_window.h"
#include "fileops_ui/system_pasteboard.h"
#include "frame_ui/status_bar_view.h"
#include "platform/change_journal.h"
#include "platform/paths.h"
#include "platform/power.h"
#include "platform/search_shortcut.h"
#include "platform/secrets.h"
#include "sources/index_budget.h"
#include "window/preferences.h"

namespace pw::app {

namespace {

// Places the window `window`, not yet shown, centred over the top-level
// window of `over` (else over the primary screen) and wholly on that
// screen's free area, its frame as large as the asking window's is.
void placeOver(QWidget* window, const QWidget* over) {
  const QWidget* top = over ? over->window() : nullptr;
  QScreen* screen = top ? top->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  window->adjustSize();
  QMargins frame;
  if (top) {
    const QRect outer = top->frameGeometry(), inner = top->geometry();
    frame = QMargins(inner.left() - outer.left(), inner.top() - outer.top(),
                     outer.right() - inner.right(), outer.bottom() - inner.bottom());
  }
  QRect placed(QPoint(0, 0), window->size().grownBy(frame));
  placed.moveCenter(top ? top->frameGeometry().center() : area.center());
  placed.moveLeft(std::clamp(placed.left(), area.left(),
                             std::max(area.left(), area.right() + 1 - placed.width())));
  placed.moveTop(std::clamp(placed.top(), area.top(),
                            std::max(area.top(), area.bottom() + 1 - placed.height())));
  // A top-level widget's position is its frame's.
  window->move(placed.topLeft());
}

}  // namespace

Application::Application(platform::SettingsStore& settings, platform::Clock& clock,
                         platform::Volumes* volumes, QObject* parent,
                         platform::MountService* mounts, SourceSeams seams)
    : QObject(parent),
      settings_(settings),
      volumes_(volumes),
      indexQueue_(2, platform::lowerThreadPriority),
      watchQueue_(1, platform::lowerThreadPriority),
      operations_(fileops::ui::applicationFileOperations()) {
  // The registry stands on this application's settings and clock, not on
  // the process-wide defaults, so that a second application (tests) keeps
  // its own. The watches of a location's folders are set up on a thread of
  // low priority, off the main thread.
  journal_ = std::make_unique<platform::ChangeJournal>(clock, std::chrono::minutes(5), 16384,
                                                       &watchQueue_);
  runner_ = std::make_unique<sources::BackgroundRunner>(
      settings_, platform::PowerState::system(), clock, indexQueue_, platform::backgroundQueue());
  auto checkNas = seams.checkNas;
  if (!checkNas) {
    checkNas = [](const bindings::NasAccount& account, bool synchronize,
                  bindings::Cancellation& cancel) {
      return bindings::checkNas(account, synchronize, cancel);
    };
  }
  sources::SourceEnvironment sourceEnvironment{
      settings_,
      *runner_,
      clock,
      *journal_,
      [&settings](const sources::SavedFolder& folder, const platform::Cancellation& cancel) {
        return sources::IndexBudget::current(settings, platform::PowerState::system())
            .check(folder, cancel);
      },
      [] { return platform::PowerState::system().lowPower(); },
      seams.secrets ? *seams.secrets : platform::KeyringSecrets::shared(),
      std::move(checkNas)};
  sources_ = std::make_unique<sources::SourceManager>(std::move(sourceEnvironment));
  registry_ = std::make_unique<window::ManagedSourceRegistry>(*sources_, *runner_);
  index_ = std::make_unique<window::ManagedIndexControl>(*sources_);

  if (!mounts) {
    ownMounts_ = std::make_unique<platform::GioMountService>();
    mounts = ownMounts_.get();
  }
  storage::StorageEnvironment environment{settings, *mounts, clock,
                                          [volumes] { return sources::Device::mounted(volumes); },
                                          [] { return platform::PowerState::system().lowPower(); }};
  storage_ = std::make_unique<storage::StorageConnections>(std::move(environment));
  connections_ = std::make_unique<StorageService>(*storage_);
  places_ = std::make_unique<StoragePlacesService>(*storage_);
  window::WindowServices services{
      *registry_, search_, commands_,   *connections_, folders_,      settings,     clock,
      queue_,     volumes, &workspace_, &dialogs_,     seams.secrets, index_.get(), places_.get()};
  windows_ = std::make_unique<WindowManager>(services);
  connect(windows_.get(), &WindowManager::windowShown, this, [this](BrowserWindow* window) {
    showTransfers(window);
    connections_->scheduleReconnect();
    QPointer<Application> self(this);
    platform::SearchShortcut::shared().setOpenSearch([self] {
      if (self) self->searchFiles();
    });
    configureShortcut();
  });
  connect(windows_.get(), &WindowManager::transfersRequested, this, [this] { transferWindow(); });
  connect(windows_.get(), &WindowManager::settingsRequested, this,
          [this](QWidget* host) { settingsWindow(host); });
  connect(windows_.get(), &WindowManager::quitRequested, this, &Application::quit);

  // The hot key's mechanism: the desktop portal's global shortcuts in a
  // Wayland session (XWayland included), a key grab on a plain X server,
  // none without a display.
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  platform::SearchShortcut::shared().setGrab(platform::sessionHotKey(
      QGuiApplication::platformName().toStdString(), x11 ? x11->connection() : nullptr));

  applyAppearance(window::Preferences(settings_).appearance());
  connect(&settings_, &platform::SettingsStore::changed, this, [this](const QString& key) {
    if (key == window::keys::appearance) {
      applyAppearance(window::Preferences(settings_).appearance());
    }
    if (key == window::keys::globalSearch) configureShortcut();
  });

  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    trayMenu_ = std::make_unique<QMenu>();
    trayMenu_->addAction("搜索文件…", this, &Application::searchFiles);
    trayMenu_->addAction("浏览文件", this, &Application::browseFiles);
    trayMenu_->addSeparator();
    trayMenu_->addAction("退出帕翎", this, &Application::quit);
    tray_ = new QSystemTrayIcon(symbolIcon("folder.badge.magnifyingglass"), this);
    tray_->setToolTip("帕翎");
    tray_->setContextMenu(trayMenu_.get());
    tray_->show();
  }
  QApplication::setQuitOnLastWindowClosed(tray_ == nullptr || !tray_->isVisible());
}

Application::~Application() {
  platform::SearchShortcut::shared().setOpenSearch(nullptr);
  delete transferWindow_;  // it reads the queue, which goes with the application
  // The windows read the registry: they go first. Then the registry's work
  // is stopped; the manager waits for its tasks as it goes.
  windows_.reset();
  registry_.reset();
  sources_->stop();
}

void Application::startSources(window::ManagedSourceRegistry::Setup setup) {
  registry_->start(std::move(setup), volumes_);
}

void Application::configureShortcut() {
  platform::SearchShortcut::shared().configure(window::Preferences(settings_).globalSearch());
}

void Application::searchFiles() {
  window::WindowRequest request;
  request.parent = -1;
  request.directory = browser::Browser::home();
  windows_->open(request);
}

void Application::browseFiles() { windows_->open(std::nullopt); }

QWidget* Application::settingsWindow(QWidget* over) {
  if (!settingsWindow_) {
    auto* form = new WorkspaceSettings(settings_, true);
    form->watchShortcut(platform::SearchShortcut::shared());
    settingsWindow_ = form;
    settingsWindow_->setAttribute(Qt::WA_DeleteOnClose);
    addWindowKeys(settingsWindow_);
  }
  // Opened, it comes over the window it was asked from; open already, it
  // comes forward where the user left it.
  if (!settingsWindow_->isVisible()) placeOver(settingsWindow_, over);
  settingsWindow_->show();
  settingsWindow_->raise();
  settingsWindow_->activateWindow();
  return settingsWindow_;
}

void Application::addWindowKeys(QWidget* window) {
  // The keys every window of the application answers: close it, quit.
  auto* close = new QAction("关闭窗口", window);
  close->setShortcut(QKeySequence("Ctrl+W"));
  connect(close, &QAction::triggered, window, &QWidget::close);
  auto* quit = new QAction("退出帕翎", window);
  quit->setShortcut(QKeySequence("Ctrl+Q"));
  connect(quit, &QAction::triggered, this, &Application::quit);
  window->addActions({close, quit});
}

void Application::quit() {
  windows_->closeAll();
  if (settingsWindow_) settingsWindow_->close();
  if (transferWindow_) transferWindow_->close();
  QCoreApplication::exit(0);
}

void Application::showTransfers(BrowserWindow* window) {
  // The status bar's right block follows the one queue; its symbol opens the
  // transfer window. Shown again, a window keeps its one connection.
  for (auto* bar : window->findChildren<frame_ui::StatusBarView*>()) {
    bar->setOperations(operations_.get());
    connect(bar, &frame_ui::StatusBarView::transfersRequested, this, &Application::transferWindow,
            Qt::UniqueConnection);
  }
}

QWidget* Application::transferWindow() {
  if (!transferWindow_) {
    transferWindow_ = new commands::TransferWindow(*operations_);
    transferWindow_->setAttribute(Qt::WA_DeleteOnClose);
    addWindowKeys(transferWindow_);
  }
  transferWindow_->show();
  transferWindow_->raise();
  return transferWindow_;
}

}  // namespace pw::app
