// The application: the services every window shares, the window manager,
// the settings and transfer windows (one each), and the tray icon with its
// menu where the desktop has a tray. The application outlives its last
// window only while the tray icon is shown.
#pragma once

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <string>

#include "app/desktop_workspace.h"
#include "app/save_dialogs.h"
#include "app/storage_places.h"
#include "app/storage_service.h"
#include "fileops/file_operations.h"
#include "platform/mount_service.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/worker_queue.h"
#include "platform/settings_store.h"
#include "platform/volumes.h"
#include "sources/source_manager.h"
#include "window/frame_services.h"
#include "window/managed_sources.h"
#include "window/services.h"

class QSystemTrayIcon;
class QMenu;
class QWidget;

namespace pw::app {

class BrowserWindow;
class WindowManager;

// What the source registry reaches outside the process for NAS shares;
// tests give fakes, the program none.
struct SourceSeams {
  platform::Secrets* secrets = nullptr;  // NAS tokens; none: the desktop keyring
  // The core's check of a share; none: the core's own.
  std::function<uint64_t(const bindings::NasAccount&, bool, bindings::Cancellation&)> checkNas;
};

class Application : public QObject {
  Q_OBJECT

 public:
  // Makes the services and applies the stored appearance; opens nothing
  // and starts no indexing (see startSources). `volumes` may be none
  // (tests): windows then keep the startup volume. Servers mount through
  // `mounts`, through gvfs when none.
  Application(platform::SettingsStore& settings, platform::Clock& clock, platform::Volumes* volumes,
              QObject* parent = nullptr, platform::MountService* mounts = nullptr,
              SourceSeams seams = {});
  // Closes the windows, then stops the registry's work and waits for it.
  ~Application() override;

  // Starts the source registry: the saved locations are read, the mounted
  // volumes followed (automatic locations offered as `setup` says), and
  // every catalogue opened and kept current in the background. Returns at
  // once; nothing of it blocks the windows. Once only.
  void startSources(window::ManagedSourceRegistry::Setup setup = {});

  WindowManager& windows() { return *windows_; }
  window::ManagedSourceRegistry& registry() { return *registry_; }
  sources::SourceManager& sources() { return *sources_; }
  window::IndexControl& indexControl() { return *index_; }
  window::FileCommands& commands() { return commands_; }
  fileops::FileOperations& operations() { return *operations_; }
  StorageService& connections() { return *connections_; }

  // "搜索文件…": a stand-alone window at home with the search field focused.
  void searchFiles();
  // "浏览文件": a plain window.
  void browseFiles();
  // Brings the global hot key in line with the setting "globalSearch".
  void configureShortcut();
  // The settings window, opened (centred over the window of `over`, wholly
  // on its screen) or raised; one at a time.
  QWidget* settingsWindow(QWidget* over = nullptr);
  // "退出帕翎": closes every window (the key window's frame is kept), then
  // ends the event loop with exit code 0.
  void quit();
  QWidget* transferWindow();
  // The tray icon, when the desktop has a tray.
  QSystemTrayIcon* tray() const { return tray_; }

 private:
  // Hands the queue to the status bar of `window`.
  void showTransfers(BrowserWindow* window);
  // Ctrl+W and Ctrl+Q in a window that has no menu bar.
  void addWindowKeys(QWidget* window);

  platform::SettingsStore& settings_;
  platform::Volumes* volumes_;
  // The source registry and what it runs on: its own index queue and
  // runner over the application's settings and clock, and the change
  // journal of its watchers. Declared first so that it goes last, after
  // every window that reads it.
  platform::WorkerQueue indexQueue_;
  platform::WorkerQueue watchQueue_;  // sets up the journal's watches; outlives it
  std::unique_ptr<platform::ChangeJournal> journal_;
  std::unique_ptr<sources::BackgroundRunner> runner_;
  std::unique_ptr<sources::SourceManager> sources_;
  std::unique_ptr<window::ManagedSourceRegistry> registry_;
  std::unique_ptr<window::ManagedIndexControl> index_;
  window::CoreSearchBackend search_;
  // The one operation queue, its clipboard on the system clipboard.
  std::unique_ptr<fileops::FileOperations> operations_;
  window::QueueFileCommands commands_{*operations_};
  // The storage registry over gvfs (or the given mount service).
  std::unique_ptr<platform::MountService> ownMounts_;
  std::unique_ptr<storage::StorageConnections> storage_;
  std::unique_ptr<StorageService> connections_;
  std::unique_ptr<StoragePlacesService> places_;
  window::DiskFolderReader folders_;
  DesktopWorkspace workspace_;
  SaveDialogs dialogs_;
  // The windows' background work; declared after what that work uses, so
  // that its jobs have ended before any of it goes.
  platform::WorkerQueue queue_{4};
  std::unique_ptr<WindowManager> windows_;
  QSystemTrayIcon* tray_ = nullptr;
  std::unique_ptr<QMenu> trayMenu_;
  QPointer<QWidget> settingsWindow_;
  QPointer<QWidget> transferWindow_;
};

}  // namespace pw::app
