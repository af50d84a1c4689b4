#include "app/application.h"

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include "app/browser_window.h"
#include "app/look.h"
#include "app/window_manager.h"
#include "app/workspace_settings.h"
#include "platform/paths.h"
#include "window/preferences.h"

namespace pw::app {

Application::Application(platform::SettingsStore& settings, platform::Clock& clock,
                         platform::Volumes* volumes, QObject* parent)
    : QObject(parent), settings_(settings) {
  window::WindowServices services{registry_, search_, commands_, connections_, folders_,
                                  settings,  clock,   queue_,    volumes};
  windows_ = std::make_unique<WindowManager>(services);
  connect(windows_.get(), &WindowManager::windowShown, this,
          [this](BrowserWindow*) { connections_.scheduleReconnect(); });

  applyAppearance(window::Preferences(settings_).appearance());
  connect(&settings_, &platform::SettingsStore::changed, this, [this](const QString& key) {
    if (key == window::keys::appearance) {
      applyAppearance(window::Preferences(settings_).appearance());
    }
  });

  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    trayMenu_ = std::make_unique<QMenu>();
    trayMenu_->addAction("搜索文件…", this, &Application::searchFiles);
    trayMenu_->addAction("浏览文件", this, &Application::browseFiles);
    trayMenu_->addSeparator();
    trayMenu_->addAction("退出帕翎", qApp, &QCoreApplication::quit);
    tray_ = new QSystemTrayIcon(symbolIcon("folder.badge.magnifyingglass"), this);
    tray_->setToolTip("帕翎");
    tray_->setContextMenu(trayMenu_.get());
    tray_->show();
  }
  QApplication::setQuitOnLastWindowClosed(tray_ == nullptr || !tray_->isVisible());
}

Application::~Application() = default;

void Application::searchFiles() {
  window::WindowRequest request;
  request.parent = -1;
  request.directory = browser::Browser::home();
  windows_->open(request);
}

void Application::browseFiles() { windows_->open(std::nullopt); }

QWidget* Application::settingsWindow() {
  if (!settingsWindow_) {
    settingsWindow_ = new WorkspaceSettings(settings_, true);
    settingsWindow_->setAttribute(Qt::WA_DeleteOnClose);
  }
  settingsWindow_->show();
  settingsWindow_->raise();
  return settingsWindow_;
}

QWidget* Application::transferWindow() {
  if (!transferWindow_) {
    auto* w = new QWidget();
    w->setWindowTitle("文件传输");
    w->resize(480, 160);
    w->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(w);
    auto* idle = new QLabel("没有正在进行的传输", w);
    idle->setAlignment(Qt::AlignCenter);
    idle->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(idle);
    transferWindow_ = w;
  }
  transferWindow_->show();
  transferWindow_->raise();
  return transferWindow_;
}

}  // namespace pw::app
