// The menu bar of browser windows, the open-with dialog, and the global hot
// key as the settings window shows it (offscreen) and as a press under an X
// server opens a search window (label x11, run under xvfb-run).
#include "app/workspace_menus.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <cstdlib>

#include "app/application.h"
#include "app/browser_window.h"
#include "app/desktop_workspace.h"
#include "app/qt_texts.h"
#include "app/quick_look_host.h"
#include "app/search_input.h"
#include "app/window_manager.h"
#include "app/workspace_settings.h"
#include "app_test_support.h"
#include "doubles/fake_volumes.h"
#include "gio_applications.h"
#include "inspector/quick_look.h"
#include "test_support.h"
#include "window/preferences.h"

namespace pw::app {
namespace {

using platform::testing::runUntil;

// The application with one browser window open.
struct OpenApplication {
  // The widget application comes first, because Qt widgets can't be made without one. The one fake
  // volume is set before Application receives the pointer to volumes, so the application starts
  // with "/" as its only volume, whatever disks the machine has.
  OpenApplication() {
    testing::widgetApplication();
    volumes.set({platform::Volume{"/", "计算机", platform::VolumeKind::internal, {}, 1, false}});
    app = std::make_unique<Application>(settings, clock, &volumes);
  }
  // The application is destroyed first and events are settled afterwards, while settings, clock
  // and volumes still exist for whatever runs late. A pointer to a window or menu taken from the
  // fixture must not be used after this.
  ~OpenApplication() {
    app.reset();
    testing::settle();
  }
  // Besides opening the window, this points menus at the menus of that window's host. A test that
  // opens its window directly through windows().open() leaves menus as it was and has to look them
  // up itself.
  BrowserWindow* openWindow() {
    BrowserWindow* w = app->windows().open();
    menus = app->windows().hostOf(w)->findChild<WorkspaceMenus*>();
    return w;
  }
  platform::SettingsStore settings{""};
  platform::ManualClock clock;
  platform::FakeVolumes volumes;
  // Declared after settings, clock and volumes, which the constructor hands to it: members are
  // destroyed in reverse order, so the application goes before what it was given.
  std::unique_ptr<Application> app;
  // Null until openWindow() has run. It is found as a child object of the host and isn't owned
  // here.
  WorkspaceMenus* menus = nullptr;
};

// The titles of a menu's items, "—" for a divider, "[…]" for a section.
std::vector<QString> texts(QMenu* menu) {
  std::vector<QString> out;
  for (QAction* a : menu->actions()) {
    if (a->isSeparator()) {
      // A separator that carries text is a section heading. The heading of the view menu, for
      // example, comes out as "[显示方式]", while a plain divider has empty text and comes out as "—".
      out.push_back(a->text().isEmpty() ? "—" : "[" + a->text() + "]");
    } else {
      out.push_back(itemTitle(a));
    }
  }
  return out;
}

// Returns the first action with this title, or null. Submenus are not searched. Most callers use
// the result at once, so a title that is no longer in the menu crashes the test instead of failing
// an expectation.
QAction* item(QMenu* menu, const QString& text) {
  for (QAction* a : menu->actions()) {
    if (itemTitle(a) == text) return a;
  }
  return nullptr;
}

// Opens a menu as the user does, so that it is rebuilt from the window.
void show(QMenu* menu) {
  // Only the signal is sent. The menu never pops up, so no popup takes the keyboard focus, which
  // the edit menu depends on.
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

  // The action is looked up after show(), since the menu is rebuilt there. Triggering it has to
  // reach the application, whose transfer window is then visible.
  item(f.menus->goMenu(), "文件传输")->trigger();
  EXPECT_TRUE(f.app->transferWindow()->isVisible());
  testing::saveScreen(f.app->windows().hosts().front(), "window-with-menu-bar");
}

// The window's own commands carry shortcuts; every other item shows the key
// the window's key handler answers, without binding it (one press, one action).
TEST(WorkspaceMenusTest, WindowCommandsBindTheirKeysAndTheOtherKeysAreOnlyShown) {
  OpenApplication f;
  BrowserWindow* w = f.openWindow();
  auto& state = w->controller().stateForTests();
  // The rows are put straight into the window's state, so neither file has to exist. Of the two
  // only a.txt is selected, which is why the titles below say "1 项": they count the selection, not
  // the rows.
  state.browser.setDirectoryRows(
      {browser::BrowserFile::listing("/tmp/a.txt", std::nullopt, sources::Device::startup(),
                                     "/tmp"),
       browser::BrowserFile::listing("/tmp/b.txt", std::nullopt, sources::Device::startup(),
                                     "/tmp")});
  state.selected = browser::FileSelection(std::string("/tmp/a.txt"));
  f.menus->rebuild();  // at once: the folder task would list the real folder
  QMenu* file = f.menus->fileMenu();
  EXPECT_EQ(texts(file), (std::vector<QString>{"新建窗口", "新建标签页", "—", "新建文件夹…",
                                               "重命名…", "复制 1 项", "标签与颜色…",
                                               "粘贴到当前文件夹", "移动剪贴板项目到此处",
                                               "将 1 项移到废纸篓…", "—", "关闭窗口", "退出帕翎"}));
  EXPECT_TRUE(item(file, "新建标签页")->isEnabled());
  QMenuBar* bar = f.app->windows().hostOf(w)->menuBar();
  std::vector<QString> titles;
  for (QAction* menu : bar->actions()) titles.push_back(menu->text());
  EXPECT_EQ(titles, (std::vector<QString>{"文件", "编辑", "显示", "前往"}));

  // One expected menu item. An empty key means that the item shows no key at all.
  struct Key {
    QMenu* menu;
    const char* title;
    const char* key;
    bool bound;  // a shortcut of the window, not a key of its key handler
  };
  // The table need not name every item: "列表" and "分栏", for example, are left out. The two counts
  // after the loop catch an item that has a shortcut but no row here.
  const Key keys[] = {
      {file, "新建窗口", "Ctrl+N", true},
      {file, "新建标签页", "Ctrl+T", true},
      {file, "新建文件夹…", "Ctrl+Shift+N", false},
      {file, "重命名…", "F2", false},
      {file, "复制 1 项", "Ctrl+C", false},
      {file, "标签与颜色…", "", false},
      {file, "粘贴到当前文件夹", "Ctrl+V", false},
      {file, "移动剪贴板项目到此处", "Ctrl+Alt+V", false},
      {file, "将 1 项移到废纸篓…", "Delete", false},
      {file, "关闭窗口", "Ctrl+W", true},
      {file, "退出帕翎", "Ctrl+Q", true},
      {f.menus->editMenu(), "撤销", "Ctrl+Z", false},
      {f.menus->editMenu(), "重做", "Ctrl+Shift+Z", false},
      {f.menus->editMenu(), "剪切", "Ctrl+X", false},
      {f.menus->editMenu(), "复制", "Ctrl+C", false},
      {f.menus->editMenu(), "粘贴", "Ctrl+V", false},
      {f.menus->editMenu(), "全选", "Ctrl+A", false},
      {f.menus->editMenu(), "设置…", "Ctrl+,", true},
      {f.menus->viewMenu(), "图标", "Ctrl+1", false},
      {f.menus->viewMenu(), "画廊", "Ctrl+4", false},
      {f.menus->viewMenu(), "显示文件信息", "", false},
      {f.menus->viewMenu(), "显示隐藏项目", "Ctrl+Shift+.", false},
      {f.menus->viewMenu(), "显示上一个标签页", "Ctrl+Shift+Tab", true},
      {f.menus->viewMenu(), "显示下一个标签页", "Ctrl+Tab", true},
      {f.menus->goMenu(), "后退", "Alt+← / Ctrl+[", false},
      {f.menus->goMenu(), "前进", "Alt+→ / Ctrl+]", false},
      {f.menus->goMenu(), "上层文件夹", "Alt+↑ / Ctrl+↑", false},
      {f.menus->goMenu(), "个人主目录", "Alt+Home", false},
      {f.menus->goMenu(), "前往文件夹…", "Ctrl+Shift+G", false},
      {f.menus->goMenu(), "搜索文件…", "Ctrl+F", false},
      {f.menus->goMenu(), "存储管理…", "Ctrl+K", false},
      {f.menus->goMenu(), "文件传输", "", false},
  };
  int bound = 0;
  for (const Key& k : keys) {
    SCOPED_TRACE(k.title);
    QAction* a = item(k.menu, k.title);
    // Leaves the test when a title is missing, before the null action is used below. The trace
    // above names the row.
    ASSERT_TRUE(a);
    EXPECT_EQ(itemKey(a), k.key);
    // The shown key and the bound shortcut are checked apart. "重命名…" shows F2 but its action has
    // no shortcut, while "关闭窗口" both shows Ctrl+W and binds it.
    EXPECT_EQ(!a->shortcut().isEmpty(), k.bound);
    bound += k.bound ? 1 : 0;
  }
  int withShortcut = 0;
  for (QMenu* menu :
       {f.menus->fileMenu(), f.menus->editMenu(), f.menus->viewMenu(), f.menus->goMenu()}) {
    for (QAction* a : menu->actions()) withShortcut += a->shortcut().isEmpty() ? 0 : 1;
  }
  // bound counts the table's rows, withShortcut the actions of all four menus. If "列表" gained a
  // shortcut, withShortcut would be 8 and bound still 7. The seven are new window, new tab, close,
  // quit, settings, and previous and next tab.
  EXPECT_EQ(withShortcut, bound);
  EXPECT_EQ(withShortcut, 7);
  testing::saveScreen(f.app->windows().hostOf(w), "window-with-four-menus");
}

TEST(WorkspaceMenusTest, TheViewMenuFollowsAndChangesTheWindow) {
  OpenApplication f;
  BrowserWindow* w = f.openWindow();
  QMenu* view = f.menus->viewMenu();
  show(view);
  EXPECT_EQ(texts(view),
            (std::vector<QString>{"[显示方式]", "图标", "列表", "分栏", "画廊", "—", "显示文件信息",
                                  "显示隐藏项目", "—", "显示上一个标签页", "显示下一个标签页"}));
  item(view, "画廊")->trigger();
  EXPECT_EQ(w->controller().state().mode, window::ResultMode::gallery);
  // The window's own key moves the check mark too.
  window::KeyPress ctrl1{Qt::Key_1, Qt::ControlModifier, false, false};
  ctrl1.window = w;
  ASSERT_TRUE(w->controller().handleKey(ctrl1));
  // The mode was changed by a key, not through the menu, so the menu is shown again before its
  // check marks are read. The items are looked up again too, because a rebuild may replace the
  // actions.
  show(view);
  EXPECT_TRUE(item(view, "图标")->isChecked());
  EXPECT_FALSE(item(view, "画廊")->isChecked());

  EXPECT_FALSE(item(view, "显示隐藏项目")->isChecked());
  // The window's state changes with the trigger itself. The check mark is only read after the next
  // show().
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
  // The second row lies on a network share. Its menu offers just quick look and copying the path,
  // while the local row 0 also has "打开" and "在文件管理器中显示".
  sources::Device nas = browser::shareDevice(share);
  nas.nas = share;
  state.browser.setDirectoryRows(
      {browser::BrowserFile::listing("/tmp/a.txt", std::nullopt, sources::Device::startup(),
                                     "/tmp"),
       browser::BrowserFile::listing("/家里/b.txt", std::nullopt, nas, "/家里")});
  EXPECT_EQ(texts(contextMenu(w->controller(), 1).get()),
            (std::vector<QString>{"快速查看", "复制路径"}));
  // This menu is kept in a variable because one of its items is triggered at the end of the test.
  // The other menus are temporaries that live just long enough for texts() to read them. Index -1
  // asks for the menu of the empty background.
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
  QAction newWindow("新建窗口"), newTab("新建标签页"), close("关闭窗口"), quit("退出帕翎"),
      settings("设置…");
  int transfers = 0;
  // The menus are built without an application or a host window. The first callback answers that
  // there are no window actions, as when no browser window is active, and the second counts
  // requests for the transfer window. The actions are declared earlier, so they outlive the menus
  // that point to them.
  WorkspaceMenus menus(
      &bar, HostActions{&newWindow, &newTab, &close, &quit, &settings},
      [] { return std::optional<window::WorkspaceActions>(); }, [&] { ++transfers; });
  show(menus.fileMenu());
  show(menus.editMenu());
  show(menus.viewMenu());
  show(menus.goMenu());
  EXPECT_EQ(texts(menus.fileMenu()),
            (std::vector<QString>{"新建窗口", "新建标签页", "—", "关闭窗口", "退出帕翎"}));
  EXPECT_TRUE(newWindow.isEnabled());
  // A new tab needs a window to go into, a new window doesn't, so the two actions differ although
  // both stay in the menu.
  EXPECT_FALSE(newTab.isEnabled());
  // With no window and no text field, only "设置…" acts.
  EXPECT_EQ(texts(menus.editMenu()), (std::vector<QString>{"撤销", "重做", "—", "剪切", "复制",
                                                           "粘贴", "全选", "—", "设置…"}));
  for (QAction* a : menus.editMenu()->actions()) {
    if (a->isSeparator()) continue;
    // Compares pointers: the menu holds the host's own settings action, not a copy. The other six
    // items (undo, redo, cut, copy, paste, select all) must be disabled.
    EXPECT_EQ(a->isEnabled(), a == &settings) << itemTitle(a).toStdString();
  }
  EXPECT_TRUE(menus.viewMenu()->actions().isEmpty());
  EXPECT_EQ(texts(menus.goMenu()), (std::vector<QString>{"文件传输"}));
  menus.goMenu()->actions()[0]->trigger();
  EXPECT_EQ(transfers, 1);
}

// The edit menu acts on the text field that has the keyboard; without one, on
// the window's own commands, enabled exactly while those can act.
TEST(WorkspaceMenusTest, TheEditMenuActsOnTheFocusedFieldElseOnTheWindow) {
  OpenApplication f;
  // Real files this time, since the window really reads the folder and the test waits until both
  // rows have arrived.
  QTemporaryDir folder;
  for (const char* name : {"a.txt", "b.txt"}) {
    QFile file(folder.filePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  BrowserWindow* w = f.app->windows().open(window::WindowRequest{
      QUuid::createUuid(), -1, QDir(folder.path()).canonicalPath().toStdString()});
  ASSERT_TRUE(runUntil([&] { return w->controller().state().browser.results().size() == 2; }));
  TabHost* host = f.app->windows().hostOf(w);
  // The window was opened with a request of its own and not by openWindow(), so f.menus is still
  // null here.
  auto* menus = host->findChild<WorkspaceMenus*>();
  // A widget has the keyboard focus only while its window is the active one. Without this step the
  // hasFocus() waits below would run out.
  QApplication::setActiveWindow(host);
  ASSERT_TRUE(runUntil([&] { return host->isActiveWindow(); }));
  QMenu* edit = menus->editMenu();
  // Shows the menu before it looks, so each answer reflects the focus and selection of that
  // moment. The triggers below rely on this too: an action that was disabled at the last show
  // ignores trigger().
  auto enabled = [&](const char* title) {
    show(edit);
    return item(edit, title)->isEnabled();
  };

  // The search field: its own undo, selection and clipboard.
  w->searchField()->setFocus();
  ASSERT_TRUE(runUntil([&] { return w->searchField()->hasFocus(); }));
  QTest::keyClicks(w->searchField(), "report");
  EXPECT_TRUE(enabled("撤销"));
  EXPECT_FALSE(enabled("重做"));
  // Text has been typed but none is selected, so there is nothing to copy yet. "全选" changes that,
  // and "剪切" is enabled at the next look.
  EXPECT_FALSE(enabled("复制"));
  EXPECT_TRUE(enabled("全选"));
  item(edit, "全选")->trigger();
  EXPECT_EQ(w->searchField()->selectedText(), "report");
  EXPECT_TRUE(enabled("剪切"));
  item(edit, "复制")->trigger();
  EXPECT_EQ(QApplication::clipboard()->text(), "report");
  // One undo takes back the whole typed word and leaves the field empty. The clipboard still holds
  // "report" from the copy above, which is what the paste then puts back.
  item(edit, "撤销")->trigger();
  EXPECT_EQ(w->searchField()->text(), "");
  EXPECT_TRUE(enabled("重做"));
  item(edit, "粘贴")->trigger();
  EXPECT_EQ(w->searchField()->text(), "report");
  // The pasted text is the user's edit: the window searches it.
  ASSERT_TRUE(runUntil([&] { return w->controller().state().browser.query == "report"; }));

  // The results: the window's own commands, on its selection and folder.
  QTest::keyClick(w->searchField(), Qt::Key_Escape);
  // Waits for both conditions: the search must have given way to the folder again, and the
  // folder's two files must be listed before the first is selected.
  ASSERT_TRUE(runUntil([&] {
    return w->controller().state().browser.directory() &&
           w->controller().state().browser.results().size() == 2;
  }));
  w->controller().select(std::string(w->controller().state().browser.results()[0].id));
  w->resultArea()->setFocus();
  // The menu goes by the focused widget, so the checks must wait until the focus has left the
  // search field. From here the same titles mean files instead of text.
  ASSERT_TRUE(runUntil([&] { return !isTextField(host->focusWidget()); }));
  EXPECT_FALSE(enabled("撤销"));
  EXPECT_FALSE(enabled("剪切"));
  EXPECT_TRUE(enabled("复制"));
  EXPECT_TRUE(enabled("粘贴"));
  EXPECT_TRUE(enabled("全选"));
  // Select all now marks both files, and copy puts them on the clipboard of the application's file
  // operations, from which the two are read back.
  item(edit, "全选")->trigger();
  EXPECT_EQ(w->controller().state().selected.ids.size(), 2u);
  item(edit, "复制")->trigger();
  EXPECT_EQ(f.app->operations().clipboard().read().size(), 2u);
}

// "设置…" opens the one settings window, raised when already open; the tab
// commands switch tabs and "关闭窗口" closes the tab, then the window.
TEST(WorkspaceMenusTest, SettingsTabsAndClosing) {
  OpenApplication f;
  BrowserWindow* w = f.openWindow();
  TabHost* host = f.app->windows().hostOf(w);
  // Counts the visible settings windows among all top-level widgets. Ones that are closed but
  // still exist are not counted.
  auto forms = [] {
    int n = 0;
    for (QWidget* top : QApplication::topLevelWidgets()) {
      n += qobject_cast<WorkspaceSettings*>(top) && top->isVisible() ? 1 : 0;
    }
    return n;
  };
  int before = forms();  // those other tests left open
  host->actions().settings->trigger();
  QWidget* settings = f.app->settingsWindow();
  ASSERT_TRUE(qobject_cast<WorkspaceSettings*>(settings));
  EXPECT_TRUE(settings->isVisible());
  host->actions().settings->trigger();
  EXPECT_EQ(f.app->settingsWindow(), settings);
  // The action was triggered twice, yet there is just one window more than before. With none open
  // at the start the count is 1, not 2.
  EXPECT_EQ(forms(), before + 1);
  settings->close();

  EXPECT_FALSE(host->actions().nextTab->isEnabled());
  host->actions().newTab->trigger();
  ASSERT_EQ(host->tabs()->count(), 2);
  BrowserWindow* second = host->current();
  EXPECT_NE(second, w);
  EXPECT_TRUE(host->tabs()->tabBar()->isVisible());
  EXPECT_EQ(host->tabs()->tabText(1), QString::fromStdString(second->controller().tabTitle()));
  EXPECT_TRUE(host->actions().nextTab->isEnabled());
  // The new tab at index 1 is current, so next wraps round to index 0, the first window. Previous
  // wraps from 0 back to 1, and another next ends at 0 again, which makes the first tab the one
  // closed below.
  host->actions().nextTab->trigger();
  EXPECT_EQ(host->current(), w);
  host->actions().previousTab->trigger();
  EXPECT_EQ(host->current(), second);
  host->actions().nextTab->trigger();
  EXPECT_EQ(host->current(), w);

  // A QPointer turns null when its object is destroyed, so the end of the host can be checked
  // without touching a dead pointer.
  QPointer<TabHost> alive(host);
  host->actions().close->trigger();
  EXPECT_EQ(host->tabs()->count(), 1);
  EXPECT_EQ(host->current(), second);
  EXPECT_FALSE(host->actions().nextTab->isEnabled());
  host->actions().close->trigger();
  // The host may be deleted only once events are processed, so they are settled before the check.
  // The first close merely removed a tab and left the host in use.
  testing::settle();
  EXPECT_FALSE(alive);
  EXPECT_EQ(f.app->windows().windowCount(), 0u);
}

TEST(QuickLookHostTest, TheSheetFollowsTheWindowsRequestAndClosingClearsIt) {
  OpenApplication f;
  BrowserWindow* w = f.openWindow();
  // A reference, not a copy: the selection that the sheet changes later is read through this same
  // variable.
  auto& state = w->controller().stateForTests();
  std::vector<browser::BrowserFile> rows;
  for (const char* name : {"/tmp/a.txt", "/tmp/b.txt"}) {
    rows.push_back(
        browser::BrowserFile::listing(name, std::nullopt, sources::Device::startup(), "/tmp"));
  }
  state.browser.setDirectoryRows(rows);
  // The second of the two rows is selected, hence "2 / 2" when the sheet opens and "1 / 2" after
  // one step back.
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
  // Dismissing the sheet has to work in both directions: the window's request is cleared and the
  // host lets go of the sheet. A request left set would no longer match what is on screen.
  host->sheet()->reject();
  EXPECT_FALSE(w->controller().state().quickLook);
  EXPECT_FALSE(host->sheet());
}

TEST(OpenWithDialogTest, LaunchesTheChosenApplicationOrProgramAndReportsItsError) {
  testing::widgetApplication();
  installQtTexts();
  QWidget parent;
  std::vector<std::string> launched;
  std::vector<std::optional<std::string>> reported;
  // Stands in for starting an application. The id is recorded before the result is chosen, so a
  // failed launch is in the list as well. An empty optional means success, text is the error to
  // report.
  auto launch = [&](const std::string& id) -> std::optional<std::string> {
    launched.push_back(id);
    return id == "broken.desktop" ? std::optional<std::string>("无法启动") : std::nullopt;
  };
  auto launchProgram = [&](const std::string& program) -> std::optional<std::string> {
    // The prefix tells a program picked by hand from an application id, as both land in one list.
    launched.push_back("program " + program);
    return std::nullopt;
  };
  auto done = [&](std::optional<std::string> e) { reported.push_back(std::move(e)); };
  std::vector<ApplicationEntry> apps = {{"editor.desktop", "文本编辑器", true},
                                        {"broken.desktop", "坏掉的程序", true},
                                        {"viewer.desktop", "图片查看器", false}};
  QDialog* dialog = openWithDialog(&parent, "/tmp/说明.txt", apps, launch, launchProgram, done);
  auto* list = dialog->findChild<QListWidget*>("applications");
  // Three applications give four rows, because a heading separates the registered ones from the
  // rest. Rows after it are shifted by one: the viewer is entry 2 in apps but row 3 in the list.
  ASSERT_EQ(list->count(), 4);
  QStringList shown;
  for (int i = 0; i < list->count(); ++i) shown << list->item(i)->text();
  EXPECT_EQ(shown, (QStringList{"文本编辑器", "坏掉的程序", "其他应用程序", "图片查看器"}));
  EXPECT_EQ(list->item(2)->flags(), Qt::NoItemFlags);  // a heading, not a choice
  EXPECT_EQ(list->currentRow(), 0);
  EXPECT_EQ(dialog->findChild<QLabel*>("file")->text(), "说明.txt");
  testing::saveScreen(dialog, "open-with-dialog");
  list->setCurrentRow(1);
  dialog->accept();
  EXPECT_EQ(launched, (std::vector<std::string>{"broken.desktop"}));
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], "无法启动");

  QDialog* cancelled = openWithDialog(&parent, "/tmp/a.txt", apps, launch, launchProgram, done);
  // Cancelling launches nothing and reports nothing, so both lists keep the one entry from the
  // first dialog.
  cancelled->reject();
  EXPECT_EQ(launched.size(), 1u);
  EXPECT_EQ(reported.size(), 1u);

  // With no application for the type, every other one is a choice, and a
  // program can be picked by hand.
  const std::vector<ApplicationEntry> none = {{"viewer.desktop", "图片查看器", false}};
  QDialog* bare = openWithDialog(&parent, "/tmp/a.pwnothing", none, launch, launchProgram, done);
  list = bare->findChild<QListWidget*>("applications");
  // No registered application means no heading either: the single other one is row 0 and already
  // selected.
  ASSERT_EQ(list->count(), 1);
  EXPECT_EQ(list->currentRow(), 0);
  QTemporaryDir folder;
  const QString program = folder.filePath("查看器");
  {
    // The chooser accepts existing files only, so the program is really created, with the right to
    // execute. The inner block closes the file before the chooser looks at it.
    QFile file(program);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\n");
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  bare->show();
  bare->findChild<QPushButton*>("chooseProgram")->click();
  auto* chooser = bare->findChild<QFileDialog*>("programChooser");
  ASSERT_TRUE(chooser);
  EXPECT_EQ(chooser->fileMode(), QFileDialog::ExistingFile);
  testing::saveScreen(chooser, "open-with-program-chooser");
  chooser->setDirectory(folder.path());
  chooser->selectFile(program);
  chooser->findChild<QLineEdit*>("fileNameEdit")->setText(program);  // typed
  // QFileDialog::accept() is protected, so it is called by name through the meta-object.
  QMetaObject::invokeMethod(chooser, "accept");
  EXPECT_EQ(launched.back(), "program " + program.toStdString());
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[1], std::nullopt);
  EXPECT_EQ(launched.size(), 2u);  // the list's choice is not launched too
}

// GIO's applications, from desktop files of a data folder of the test's own
// (in a child process: GLib reads the data folders once): the one registered
// for the file's type first, then the others that open files; none that
// opens no file or is hidden from menus.
TEST(OpenWithApplicationsTest, RegisteredOnesFirstThenEveryOtherThatOpensFiles) {
  // The test runs in two roles. The parent, without this variable, starts the same binary again
  // with it set. The child takes this branch, and its return keeps it from starting a further
  // child.
  if (const char* data = std::getenv("PW_OPEN_WITH_DATA")) {
    const std::string file = std::string(data) + "/说明.pwtext";
    {
      // The block closes the file, so its content is on disk before the type is worked out from
      // it. That type is then used for the editor's MimeType line and for the cache.
      QFile text(QString::fromStdString(file));
      ASSERT_TRUE(text.open(QIODevice::WriteOnly));
      text.write("帕翎\n");
    }
    const std::string type = contentTypeOf(file);
    ASSERT_FALSE(type.empty());
    QDir().mkpath(QString(data) + "/applications");
    // Writes one desktop entry under the test's data folder. A failed ASSERT in here leaves only
    // the lambda, not the test.
    auto desktop = [&](const char* id, const std::string& body) {
      QFile entry(QString(data) + "/applications/" + id);
      ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
      entry.write(("[Desktop Entry]\nType=Application\n" + body).c_str());
    };
    desktop("pw-editor.desktop", "Name=帕翎编辑器\nExec=true %f\nMimeType=" + type + ";\n");
    desktop("pw-viewer.desktop", "Name=帕翎查看器\nExec=true %U\n");
    desktop("pw-another.desktop", "Name=帕翎另一个\nExec=true %F\n");
    // No field code such as %f in Exec, so this one takes no file and must be missing from the
    // result. The next entry takes a file but is hidden by NoDisplay.
    desktop("pw-settings.desktop", "Name=帕翎设置\nExec=true\n");
    desktop("pw-hidden.desktop", "Name=帕翎隐藏\nExec=true %f\nNoDisplay=true\n");
    // As update-desktop-database indexes the types.
    QFile cache(QString(data) + "/applications/mimeinfo.cache");
    ASSERT_TRUE(cache.open(QIODevice::WriteOnly));
    cache.write(("[MIME Cache]\n" + type + "=pw-editor.desktop;\n").c_str());
    // Closed by hand because the object lives on to the end of the branch, and buffered text would
    // not yet be there when applicationsFor() reads the folder.
    cache.close();
    std::vector<std::string> names;
    std::vector<bool> registered;
    for (const auto& choice : applicationsFor(file)) {
      names.push_back(choice.name);
      registered.push_back(choice.registered);
    }
    // Five entries were written and three remain. The order is not that of writing: "帕翎另一个" was
    // written after "帕翎查看器" but comes before it.
    EXPECT_EQ(names, (std::vector<std::string>{"帕翎编辑器", "帕翎另一个", "帕翎查看器"}));
    EXPECT_EQ(registered, (std::vector<bool>{true, false, false}));
    return;
  }
  testing::widgetApplication();
  QTemporaryDir data;
  QProcess child;
  // The child keeps the rest of the environment, such as the Qt platform, but every XDG data and
  // config path points into the temporary folder. Applications installed on the machine would
  // otherwise appear in the list.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("PW_OPEN_WITH_DATA", data.path());
  env.insert("XDG_DATA_DIRS", data.path());
  env.insert("XDG_DATA_HOME", data.filePath("home"));
  env.insert("XDG_CONFIG_HOME", data.filePath("config"));
  env.insert("XDG_CONFIG_DIRS", data.filePath("config-dirs"));
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::ForwardedChannels);
  child.start(QCoreApplication::applicationFilePath(),
              {"--gtest_filter=OpenWithApplicationsTest.RegisteredOnesFirst*"});
  ASSERT_TRUE(child.waitForFinished(120000));
  EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
  // A failed expectation in the child makes its exit code nonzero, which is how it fails the
  // parent too. The child's own messages appear through the forwarded channels.
  EXPECT_EQ(child.exitCode(), 0);
}

// A program picked by hand (its path may hold spaces) runs with the file.
TEST(OpenWithApplicationsTest, AProgramChosenByHandRunsOnTheFile) {
  testing::widgetApplication();
  QTemporaryDir folder;
  const QString program = folder.filePath("我的 查看器");
  const QString marker = folder.filePath("opened");
  {
    // The block closes the script before it is started: its text must be written out, and Linux
    // refuses to run a file that is still open for writing.
    QFile file(program);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The script writes its first argument to the marker. The file's name holds a space as well,
    // so if the path were split on the way, only the part before the space would arrive and the
    // comparison would fail.
    file.write(("#!/bin/sh\necho \"$1\" > '" + marker.toStdString() + "'\n").c_str());
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  const std::string opened = folder.filePath("说明 一.txt").toStdString();
  EXPECT_EQ(launchProgram(program.toStdString(), opened), std::nullopt);
  // The program runs on its own after launchProgram() has returned, so the marker may be missing
  // or still empty at first. trimmed() removes the newline that echo adds.
  ASSERT_TRUE(runUntil([&] {
    QFile file(marker);
    return file.open(QIODevice::ReadOnly) && file.readAll().trimmed() == QByteArray(opened.c_str());
  }));
  // A program that doesn't exist is reported by the return value, as text for the user.
  EXPECT_EQ(launchProgram(folder.filePath("没有这个程序").toStdString(), opened),
            "文件或文件夹不存在。");
}

TEST(GlobalHotKeyTest, OffscreenSwitchingOnShowsTheFailureAndOffClearsIt) {
  OpenApplication f;
  // The failure is expected only on a platform without global keys. Under an X server the same
  // click could succeed.
  if (QGuiApplication::platformName() != "offscreen") GTEST_SKIP() << "offscreen only";
  f.openWindow();
  auto* form = qobject_cast<WorkspaceSettings*>(f.app->settingsWindow());
  ASSERT_TRUE(form);
  QCheckBox* toggle = form->toggle(window::keys::globalSearch);
  ASSERT_TRUE(toggle && form->shortcutError());
  // isHidden() asks for the label's own flag. isVisible() would also be false just because the
  // settings window has not been shown.
  EXPECT_TRUE(form->shortcutError()->isHidden());
  toggle->click();
  EXPECT_EQ(form->shortcutError()->text(), "无法启用全局搜索快捷键。");
  EXPECT_FALSE(form->shortcutError()->isHidden());
  testing::saveScreen(form, "settings-hot-key-failed");
  toggle->click();
  EXPECT_EQ(form->shortcutError()->text(), "");
  EXPECT_TRUE(form->shortcutError()->isHidden());
  // The shortcut object is shared by the whole process, so an error left in it would reach later
  // tests.
  EXPECT_EQ(platform::SearchShortcut::shared().error(), std::nullopt);
}

// Under an X server: the grab on the root window, a key sent by xdotool.
TEST(GlobalHotKeyX11Test, APressOpensASearchWindowAtHome) {
  OpenApplication f;
  if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs an X server (x11 label)";
  f.openWindow();
  (void)f.settings.set(window::keys::globalSearch, true);
  // Setting the preference alone has to arm the key. The test stops here if the grab failed, for
  // instance because another program holds the combination.
  ASSERT_EQ(platform::SearchShortcut::shared().error(), std::nullopt);
  ASSERT_TRUE(platform::SearchShortcut::shared().armed());
  size_t before = f.app->windows().windowCount();
  // execute() waits for xdotool to end, but the key press reaches the application only through its
  // event loop, so the new window is waited for.
  QProcess::execute("xdotool", {"key", "ctrl+alt+space"});
  ASSERT_TRUE(runUntil([&] { return f.app->windows().windowCount() == before + 1; }));
  BrowserWindow* opened = f.app->windows().keyWindow();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->controller().state().browser.directory(), browser::Browser::home());
  ASSERT_TRUE(
      runUntil([&] { return opened->controller().state().focus == window::Focus::search; }));
  ASSERT_TRUE(runUntil([&] { return opened->searchField()->hasFocus(); }));

  (void)f.settings.set(window::keys::globalSearch, false);
  // Switching the preference off must release the key, which belongs to the shared object and not
  // to this test's application.
  EXPECT_FALSE(platform::SearchShortcut::shared().armed());
}

}  // namespace
}  // namespace pw::app
