// The application's storage registry as the windows see it: the window
// service's leases and reconnection, and the storage sheet opened from a
// window's menu over the saved servers.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QToolButton>
#include <filesystem>

#include "app/application.h"
#include "app/browser_window.h"
#include "app/storage_service.h"
#include "app/window_manager.h"
#include "app/workspace_menus.h"
#include "app_test_support.h"
#include "doubles/fake_volumes.h"
#include "fake_mount_service.h"
#include "platform/runtime/task.h"
#include "storage_test_support.h"
#include "storage_ui/storage_dialog.h"
#include "test_support.h"

namespace pw::app {
namespace {

using platform::testing::runUntil;
using storage::testing::address;
using storage::testing::FakeMountService;
using storage::testing::Rig;
using Sheet = window::BrowserController::Sheet;

bool pin(storage::StorageConnections& registry, const std::string& path) {
  auto done = std::make_shared<std::optional<bool>>();
  auto task = [](storage::StorageConnections& r, QUrl url,
                 std::shared_ptr<std::optional<bool>> out) -> platform::Task<void> {
    auto pinned = co_await r.pin(std::move(url));
    *out = pinned.has_value();
  };
  platform::spawn(task(registry, QUrl::fromLocalFile(QString::fromStdString(path)), done));
  EXPECT_TRUE(runUntil([&] { return done->has_value(); }));
  return done->value_or(false);
}

TEST(StorageServiceTest, LeasesComeFromPinnedFoldersAndOnlyTheirOwnAreKept) {
  Rig rig;
  auto registry = rig.make();
  platform::testing::TempDir dir;
  std::filesystem::create_directories(dir / "Cloud/Photos");
  const std::string cloud = dir / "Cloud";
  ASSERT_TRUE(pin(*registry, cloud));
  StorageService service(*registry);

  // Under the pinned folder: its shortcut, kept while the window stays below.
  browser::FolderLease first = service.lease(cloud + "/Photos", nullptr);
  ASSERT_TRUE(first);
  EXPECT_EQ(static_cast<const storage::FolderShortcut*>(first.get())->path(), cloud);
  EXPECT_EQ(service.lease(cloud, first), first);
  EXPECT_EQ(service.lease(cloud + "/Photos/2024", first), first);

  // A lease this service never handed out is not taken for a shortcut.
  auto foreign = std::make_shared<const int>(7);
  browser::FolderLease replaced = service.lease(cloud + "/Photos", foreign);
  EXPECT_NE(replaced, foreign);
  EXPECT_EQ(replaced, first);

  // Outside every pinned folder, and with no origin, the window holds none.
  EXPECT_FALSE(service.lease(dir / "Elsewhere", first));
  EXPECT_FALSE(service.lease("", first));
  EXPECT_FALSE(service.lease(dir.path(), foreign));
}

TEST(StorageServiceTest, ReconnectingStartsTheRegistrysLoopOverItsAutomaticServers) {
  Rig rig;
  {
    auto earlier = rig.make();
    earlier->save(address("smb://nas.local/Media"), true);
    earlier->reconnect(address("smb://nas.local/Media"), true);
    storage::testing::settle();
  }
  rig.mounts.started.clear();
  auto registry = rig.make();
  StorageService service(*registry);
  EXPECT_FALSE(registry->reconnecting());
  service.scheduleReconnect();
  EXPECT_TRUE(registry->reconnecting());
  ASSERT_TRUE(runUntil([&] { return !rig.mounts.started.empty(); }));
  EXPECT_EQ(rig.mounts.started.front(), "smb://nas.local/Media");
}

// The application over a fake mount service, with two servers saved by an
// earlier run (one reconnected automatically).
struct StorageApp {
  StorageApp() {
    testing::widgetApplication();
    volumes.set({platform::Volume{"/", "计算机", platform::VolumeKind::internal, {}, 1, false}});
    {
      Rig seed;
      storage::StorageEnvironment env = seed.environment();
      storage::StorageConnections earlier(
          storage::StorageEnvironment{settings, mounts, clock, env.mounted, env.lowPower});
      earlier.save(address("https://dav.example.org/files/"), true);
      earlier.save(address("smb://nas.local/Media"), true);
      earlier.reconnect(address("smb://nas.local/Media"), true);
      storage::testing::settle();
    }
    mounts.started.clear();
    app = std::make_unique<Application>(settings, clock, &volumes, nullptr, &mounts);
  }
  ~StorageApp() {
    app.reset();
    testing::settle();
  }
  platform::SettingsStore settings{""};
  platform::ManualClock clock;
  platform::FakeVolumes volumes;
  FakeMountService mounts;
  std::unique_ptr<Application> app;
};

TEST(StorageSheetTest, TheGoMenuOpensTheStorageDialogWithTheSavedServers) {
  StorageApp f;
  BrowserWindow* w = f.app->windows().open();
  // A window appearing restarts the reconnection loop: the automatic
  // server is mounted silently through the application's mount service.
  ASSERT_TRUE(runUntil([&] { return !f.mounts.started.empty(); }));
  EXPECT_EQ(f.mounts.started.front(), "smb://nas.local/Media");
  EXPECT_TRUE(f.app->connections().registry().reconnecting());
  // The silent mount succeeds and records its mount point.
  ASSERT_TRUE(f.mounts.answer(
      platform::MountReport{0, {"/run/user/0/gvfs/smb-share:server=nas.local,share=media"}}));
  testing::settle();
  auto recorded = f.settings.stringList(storage::mountsKey(address("smb://nas.local/Media")));
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->size(), 1u);

  auto* menus = f.app->windows().hostOf(w)->findChild<WorkspaceMenus*>();
  ASSERT_TRUE(menus);
  emit menus->goMenu()->aboutToShow();
  testing::settle();
  QAction* storage = nullptr;
  for (QAction* a : menus->goMenu()->actions()) {
    if (itemTitle(a) == "存储管理…") storage = a;
  }
  ASSERT_TRUE(storage);
  storage->trigger();
  ASSERT_TRUE(runUntil([&] { return w->sheet(Sheet::storage) != nullptr; }));

  auto* dialog = qobject_cast<storage::ui::StorageDialog*>(w->sheet(Sheet::storage));
  ASSERT_TRUE(dialog) << "the storage sheet is the storage dialog";
  EXPECT_TRUE(w->controller().state().managingStorage);
  ASSERT_TRUE(runUntil([&] { return dialog->isVisible(); }));
  EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
  EXPECT_EQ(dialog->parentWidget(), w);
  EXPECT_EQ(&dialog->model().connections(), &f.app->connections().registry());

  // Both saved servers are listed, the most recent first, with their
  // automatic reconnection as saved.
  QWidget* media = dialog->findChild<QWidget*>("server:smb://nas.local/Media");
  QWidget* dav = dialog->findChild<QWidget*>("server:https://dav.example.org/files/");
  ASSERT_TRUE(media);
  ASSERT_TRUE(dav);
  EXPECT_LT(media->mapTo(dialog, QPoint()).y(), dav->mapTo(dialog, QPoint()).y());
  EXPECT_TRUE(media->findChild<QCheckBox*>("automatic")->isChecked());
  EXPECT_FALSE(dav->findChild<QCheckBox*>("automatic")->isChecked());
  testing::saveScreen(dialog, "storage-dialog-in-window");

  // Closing it writes the flag back, and the flag's end closes it.
  dialog->reject();
  EXPECT_FALSE(w->controller().state().managingStorage);
  ASSERT_TRUE(runUntil([&] { return w->sheet(Sheet::storage) == nullptr; }));
}

TEST(StorageSheetTest, TheSidebarsStorageButtonOpensTheSameDialog) {
  StorageApp f;
  BrowserWindow* w = f.app->windows().open();
  QToolButton* button = nullptr;
  for (auto* b : w->sidebar()->findChildren<QToolButton*>()) {
    if (b->accessibleName() == "存储管理") button = b;
  }
  ASSERT_TRUE(button);
  button->click();
  ASSERT_TRUE(runUntil([&] { return w->sheet(Sheet::storage) != nullptr; }));
  EXPECT_TRUE(qobject_cast<storage::ui::StorageDialog*>(w->sheet(Sheet::storage)));
  // Only one sheet however often it is asked for.
  QDialog* first = w->sheet(Sheet::storage);
  button->click();
  testing::settle();
  EXPECT_EQ(w->sheet(Sheet::storage), first);
  w->controller().sheetClosed(Sheet::storage);
  w->controller().showSheet(Sheet::goToFolder);
  ASSERT_TRUE(runUntil([&] { return w->sheet(Sheet::storage) == nullptr; }));
}

}  // namespace
}  // namespace pw::app
