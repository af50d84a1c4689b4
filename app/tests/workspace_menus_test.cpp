// The menu bar of browser windows, the open-with dialog, and the global hot
// key as the settings window shows it (offscreen) and as a press under an X
// server opens a search window (label x11, run under xvfb-run).
#include "app/workspace_menus.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>

#include "app/application.h"
#include "app/browser_window.h"
#include "app/desktop_workspace.h"
#include "app/quick_look_host.h"
#include "app/search_input.h"
#include "app/window_manager.h"
#include "app/workspace_settings.h"
#include "app_test_support.h"
#include "doubles/fake_volumes.h"
#include "inspector/quick_look.h"
#include "test_support.h"
#include "window/preferences.h"

namespace pw::app {
namespace {

using platform::testing::runUntil;

// The application with one browser window open.
struct OpenApplication {
  OpenApplication() {
    testing::widgetApplication();
    volumes.set({platform::Volume{"/", "计算机", platform::VolumeKind::internal, {}, 1, false}});
    app = std::make_unique<Application>(settings, clock, &volumes);
  }
  ~OpenApplication() {
    app.reset();
    testing::settle();
  }
  BrowserWindow* openWindow() {
    BrowserWindow* w = app->windows().open();
    menus = app->windows().hostOf(w)->findChild<WorkspaceMenus*>();
    return w;
  }
  platform::SettingsStore settings{""};
  platform::ManualClock clock;
  platform::FakeVolumes volumes;
  std::unique_ptr<Application> app;
  WorkspaceMenus* menus = nullptr;
};

// The texts of a menu's items, "—" for a divider, sections left out.
std::vector<QString> texts(QMenu* menu) {
  std::vector<QString> out;
  for (QAction* a : menu->actions()) {
    if (a->isSeparator()) {
      out.push_back(a->text().isEmpty() ? "—" : "[" + a->text() + "]");
    } else {
      out.push_back(a->text());
    }
  }
  return out;
}

QAction* item(QMenu* menu, const QString& text) {
  for (QAction* a : menu->actions()) {
    if (a->text() == text) return a;
  }
  return nullptr;
}

// Opens a menu as the user does, so that it is rebuilt from the window.
void show(QMenu* menu) {
  emit menu->aboutToShow();
  testing::settle();
}

TEST(WorkspaceMenusTest, TheGoMenuHoldsTheActiveWindowsNavigation) {
  OpenApplication f;
  f.openWindow();
  ASSERT_TRUE(f.menus);
  show(f.menus->goMenu());
  EXPECT_EQ(texts(f.menus->goMenu()),
            (std::vector<QString>{"后退", "前进", "上层文件夹", "个人主目录", "前往文件夹…",
                                  "搜索文件…", "存储管理…", "—", "文件传输"}));
  EXPECT_EQ(f.menus->goMenu()->title(), "前往");

  item(f.menus->goMenu(), "文件传输")->trigger();
  EXPECT_TRUE(f.app->transferWindow()->isVisible());
  testing::saveScreen(f.app->windows().hosts().front(), "window-with-menu-bar");
}

TEST(WorkspaceMenusTest, OnlyNewWindowAndNewTabHaveShortcuts) {
  OpenApplication f;
  BrowserWindow* w = f.openWindow();
  auto& state = w->controller().stateForTests();
  state.browser.setDirectoryRows({browser::BrowserFile::listing(
      "/tmp/a.txt", std::nullopt, sources::Device::startup(), "/tmp")});
  state.selected = browser::FileSelection(std::string("/tmp/a.txt"));
  f.menus->rebuild();  // at once: the folder task would list the real folder
  QMenu* file = f.menus->fileMenu();
  ASSERT_GE(file->actions().size(), 3);
  EXPECT_EQ(file->actions()[0]->text(), "新建窗口");
  EXPECT_EQ(file->actions()[0]->shortcut(), QKeySequence("Ctrl+N"));
  EXPECT_EQ(file->actions()[1]->text(), "新建标签页");
  EXPECT_EQ(file->actions()[1]->shortcut(), QKeySequence("Ctrl+T"));
  EXPECT_TRUE(file->actions()[1]->isEnabled());
  EXPECT_TRUE(item(file, "复制 1 项"));
  int withShortcut = 0;
  for (QMenu* menu : {f.menus->fileMenu(), f.menus->viewMenu(), f.menus->goMenu()}) {
    for (QAction* a : menu->actions()) withShortcut += a->shortcut().isEmpty() ? 0 : 1;
  }
  EXPECT_EQ(withShortcut, 2);
}

TEST(WorkspaceMenusTest, TheViewMenuFollowsAndChangesTheWindow) {
  OpenApplication f;
  BrowserWindow* w = f.openWindow();
  QMenu* view = f.menus->viewMenu();
  show(view);
  EXPECT_EQ(texts(view), (std::vector<QString>{"[显示方式]", "图标", "列表", "分栏", "画廊", "—",
                                               "显示文件信息", "显示隐藏项目", "—"}));
  item(view, "画廊")->trigger();
  EXPECT_EQ(w->controller().state().mode, window::ResultMode::gallery);
  // The window's own key moves the check mark too.
  window::KeyPress ctrl1{Qt::Key_1, Qt::ControlModifier, false, false};
  ctrl1.window = w;
  ASSERT_TRUE(w->controller().handleKey(ctrl1));
  show(view);
  EXPECT_TRUE(item(view, "图标")->isChecked());
  EXPECT_FALSE(item(view, "画廊")->isChecked());

  EXPECT_FALSE(item(view, "显示隐藏项目")->isChecked());
  item(view, "显示隐藏项目")->trigger();
  EXPECT_TRUE(w->controller().state().showHidden);
  show(view);
  EXPECT_TRUE(item(view, "显示隐藏项目")->isChecked());
}

TEST(WorkspaceMenusTest, ContextMenusOfRowsAndOfTheBackground) {
  OpenApplication f;
  BrowserWindow* w = f.openWindow();
  auto& state = w->controller().stateForTests();
  sources::NASLocation share;
  share.id = QUuid::createUuid();
  share.name = "家里";
  sources::Device nas = browser::shareDevice(share);
  nas.nas = share;
  state.browser.setDirectoryRows(
      {browser::BrowserFile::listing("/tmp/a.txt", std::nullopt, sources::Device::startup(),
                                     "/tmp"),
       browser::BrowserFile::listing("/家里/b.txt", std::nullopt, nas, "/家里")});
  EXPECT_EQ(texts(contextMenu(w->controller(), 1).get()),
            (std::vector<QString>{"快速查看", "复制路径"}));
  auto row = contextMenu(w->controller(), 0);
  EXPECT_EQ(texts(row.get()).front(), "打开");
  EXPECT_TRUE(item(row.get(), "在文件管理器中显示"));
  EXPECT_EQ(texts(contextMenu(w->controller(), -1).get()),
            (std::vector<QString>{"新建文件夹…", "粘贴到当前文件夹", "移动剪贴板项目到此处"}));
  item(row.get(), "快速查看")->trigger();
  EXPECT_TRUE(w->controller().state().quickLook);
}

TEST(WorkspaceMenusTest, WithoutABrowserWindowOnlyTheWindowlessItemsStay) {
  testing::widgetApplication();
  QMenuBar bar;
  QAction newWindow("新建窗口"), newTab("新建标签页");
  int transfers = 0;
  WorkspaceMenus menus(
      &bar, &newWindow, &newTab, [] { return std::optional<window::WorkspaceActions>(); },
      [&] { ++transfers; });
  show(menus.fileMenu());
  show(menus.viewMenu());
  show(menus.goMenu());
  EXPECT_EQ(texts(menus.fileMenu()), (std::vector<QString>{"新建窗口", "新建标签页"}));
  EXPECT_TRUE(newWindow.isEnabled());
  EXPECT_FALSE(newTab.isEnabled());
  EXPECT_TRUE(menus.viewMenu()->actions().isEmpty());
  EXPECT_EQ(texts(menus.goMenu()), (std::vector<QString>{"文件传输"}));
  menus.goMenu()->actions()[0]->trigger();
  EXPECT_EQ(transfers, 1);
}

TEST(QuickLookHostTest, TheSheetFollowsTheWindowsRequestAndClosingClearsIt) {
  OpenApplication f;
  BrowserWindow* w = f.openWindow();
  auto& state = w->controller().stateForTests();
  std::vector<browser::BrowserFile> rows;
  for (const char* name : {"/tmp/a.txt", "/tmp/b.txt"}) {
    rows.push_back(
        browser::BrowserFile::listing(name, std::nullopt, sources::Device::startup(), "/tmp"));
  }
  state.browser.setDirectoryRows(rows);
  state.selected = browser::FileSelection(rows[1].id);
  auto* host = w->findChild<QuickLookHost*>();
  ASSERT_TRUE(host);
  EXPECT_FALSE(host->sheet());
  window::KeyPress enter{Qt::Key_Enter, Qt::NoModifier, false, true};
  enter.window = w;
  ASSERT_TRUE(w->controller().handleKey(enter));
  ASSERT_TRUE(host->sheet());
  EXPECT_TRUE(host->sheet()->isVisible());
  EXPECT_EQ(host->sheet()->position(), "2 / 2");
  // A step in the sheet moves the window's selection and the sheet follows.
  host->sheet()->previousButton()->click();
  EXPECT_EQ(state.selected.primary, rows[0].id);
  EXPECT_EQ(host->sheet()->position(), "1 / 2");
  host->sheet()->reject();
  EXPECT_FALSE(w->controller().state().quickLook);
  EXPECT_FALSE(host->sheet());
}

TEST(OpenWithDialogTest, LaunchesTheChosenApplicationAndReportsItsError) {
  testing::widgetApplication();
  QWidget parent;
  std::vector<std::string> launched;
  std::vector<std::optional<std::string>> reported;
  auto launch = [&](const std::string& id) -> std::optional<std::string> {
    launched.push_back(id);
    return id == "broken.desktop" ? std::optional<std::string>("无法启动") : std::nullopt;
  };
  auto done = [&](std::optional<std::string> e) { reported.push_back(std::move(e)); };
  std::vector<ApplicationEntry> apps = {{"editor.desktop", "文本编辑器"},
                                        {"broken.desktop", "坏掉的程序"}};
  QDialog* dialog = openWithDialog(&parent, "/tmp/说明.txt", apps, launch, done);
  auto* list = dialog->findChild<QListWidget*>("applications");
  ASSERT_EQ(list->count(), 2);
  EXPECT_EQ(list->item(0)->text(), "文本编辑器");
  EXPECT_EQ(dialog->findChild<QLabel*>("file")->text(), "说明.txt");
  testing::saveScreen(dialog, "open-with-dialog");
  list->setCurrentRow(1);
  dialog->accept();
  EXPECT_EQ(launched, (std::vector<std::string>{"broken.desktop"}));
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], "无法启动");

  QDialog* cancelled = openWithDialog(&parent, "/tmp/a.txt", apps, launch, done);
  cancelled->reject();
  EXPECT_EQ(launched.size(), 1u);
  EXPECT_EQ(reported.size(), 1u);
}

TEST(GlobalHotKeyTest, OffscreenSwitchingOnShowsTheFailureAndOffClearsIt) {
  OpenApplication f;
  if (QGuiApplication::platformName() != "offscreen") GTEST_SKIP() << "offscreen only";
  f.openWindow();
  auto* form = qobject_cast<WorkspaceSettings*>(f.app->settingsWindow());
  ASSERT_TRUE(form);
  QCheckBox* toggle = form->toggle(window::keys::globalSearch);
  ASSERT_TRUE(toggle && form->shortcutError());
  EXPECT_TRUE(form->shortcutError()->isHidden());
  toggle->click();
  EXPECT_EQ(form->shortcutError()->text(), "无法启用全局搜索快捷键。");
  EXPECT_FALSE(form->shortcutError()->isHidden());
  testing::saveScreen(form, "settings-hot-key-failed");
  toggle->click();
  EXPECT_EQ(form->shortcutError()->text(), "");
  EXPECT_TRUE(form->shortcutError()->isHidden());
  EXPECT_EQ(platform::SearchShortcut::shared().error(), std::nullopt);
}

// Under an X server: the grab on the root window, a key sent by xdotool.
TEST(GlobalHotKeyX11Test, APressOpensASearchWindowAtHome) {
  OpenApplication f;
  if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs an X server (x11 label)";
  f.openWindow();
  (void)f.settings.set(window::keys::globalSearch, true);
  ASSERT_EQ(platform::SearchShortcut::shared().error(), std::nullopt);
  ASSERT_TRUE(platform::SearchShortcut::shared().armed());
  size_t before = f.app->windows().windowCount();
  QProcess::execute("xdotool", {"key", "ctrl+alt+space"});
  ASSERT_TRUE(runUntil([&] { return f.app->windows().windowCount() == before + 1; }));
  BrowserWindow* opened = f.app->windows().keyWindow();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->controller().state().browser.directory(), browser::Browser::home());
  ASSERT_TRUE(
      runUntil([&] { return opened->controller().state().focus == window::Focus::search; }));
  ASSERT_TRUE(runUntil([&] { return opened->searchField()->hasFocus(); }));

  (void)f.settings.set(window::keys::globalSearch, false);
  EXPECT_FALSE(platform::SearchShortcut::shared().armed());
}

}  // namespace
}  // namespace pw::app
