// The desktop's conventions under a real X server with a window manager
// (label x11, run by scripts/x11-run): keys sent by xdotool reach the focused
// window as a user's would. Ctrl+, opens the settings, whose appearance
// changes the browser window; Ctrl+T, Ctrl+Tab and Ctrl+W work the tabs; F2
// and Delete act on the selected row; a save dialog keeps the keyboard; the
// frame of a closed window comes back; Ctrl+Q ends the program with 0. The
// screenshots of the menus, the settings and two tabs are made here too.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <xcb/xcb.h>

#include <cstdlib>

#include "app/application.h"
#include "app/browser_window.h"
#include "app/frame_probe.h"
#include "app/qt_texts.h"
#include "app/save_dialogs.h"
#include "app/search_input.h"
#include "app/window_manager.h"
#include "app/workspace_menus.h"
#include "app/workspace_settings.h"
#include "app_test_support.h"
#include "commands_ui/command_sheets.h"
#include "desktop_fixture.h"
#include "results_ui/result_area.h"
#include "test_support.h"
#include "window/preferences.h"
#include "window/window_frame.h"

namespace pw::app {
namespace {

using platform::testing::runUntil;

bool onX11() {
  testing::widgetApplication();
  return QGuiApplication::platformName() == "xcb";
}

// Sends keys as a user types them, to the window that has the focus.
void press(const QString& keys) { QProcess::execute("xdotool", {"key", "--delay", "40", keys}); }

// Makes `top` the active window, as a click on it would.
bool activate(QWidget* top) {
  top->raise();
  top->activateWindow();
  return runUntil([&] { return top->isActiveWindow(); });
}

// The desktop fixture, its folder window active with the keyboard in its
// results.
struct DesktopX11 : testing::Desktop {
  DesktopX11() { installQtTexts(); }
  BrowserWindow* folderWindow(const QStringList& names) {
    BrowserWindow* w = Desktop::folderWindow(names);
    EXPECT_TRUE(activate(w->window()));
    focusResults(w);
    return w;
  }
  void focusResults(BrowserWindow* w) {
    for (auto* view : w->resultArea()->findChildren<QAbstractItemView*>()) {
      if (view->isVisible()) {
        view->setFocus(Qt::MouseFocusReason);
        break;
      }
    }
    EXPECT_TRUE(runUntil([&] { return w->controller().state().focus == window::Focus::results; }));
  }
};

// The part of the screen under `area`, popups and the desktop's frames
// included, saved under build/screens/.
void saveScreenArea(const QRect& area, const QString& name) {
  testing::settle();
  QTest::qWait(200);  // the window manager and the compositor-less server draw
  QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(),
                                                              area.height());
  QString dir = QStringLiteral(PW_SCREENS_DIR);
  QDir().mkpath(dir);
  EXPECT_TRUE(shot.save(dir + "/" + name + ".png", "PNG"));
}

// Whether `window` lies wholly in `screen`, centred over `over` (to the few
// pixels the window manager's frames differ by).
bool overAndOnScreen(QWidget* window, QWidget* over, const QRect& screen) {
  QTest::qWait(300);  // the window manager's last configure
  const QRect frame = window->frameGeometry();
  const QPoint offset = frame.center() - over->frameGeometry().center();
  EXPECT_TRUE(screen.contains(frame))
      << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
  EXPECT_LT(std::abs(offset.x()), 40) << offset.x();
  EXPECT_LT(std::abs(offset.y()), 40) << offset.y();
  return screen.contains(frame) && std::abs(offset.x()) < 40 && std::abs(offset.y()) < 40;
}

TEST(DesktopX11Test, CtrlCommaOpensTheSettingsWhoseAppearanceChangesTheWindow) {
  if (!onX11()) GTEST_SKIP() << "needs an X server (x11 label)";
  DesktopX11 d;
  BrowserWindow* w = d.folderWindow({"a.txt"});
  press("ctrl+comma");
  QPointer<QWidget> settings;
  ASSERT_TRUE(runUntil([&] {
    settings = QApplication::activeWindow();
    return qobject_cast<WorkspaceSettings*>(settings) != nullptr;
  }));
  // Asked again from the browser window, the same window comes forward.
  ASSERT_TRUE(activate(w->window()));
  press("ctrl+comma");
  ASSERT_TRUE(runUntil([&] { return QApplication::activeWindow() == settings; }));
  int forms = 0;
  for (QWidget* top : QApplication::topLevelWidgets()) {
    forms += qobject_cast<WorkspaceSettings*>(top) && top->isVisible() ? 1 : 0;
  }
  EXPECT_EQ(forms, 1);

  // Over the window it was asked from, wholly on the screen.
  TabHost* host = d.app->windows().hostOf(w);
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_TRUE(overAndOnScreen(settings, host, screen));

  // Each appearance reaches every widget: the fields' and lists' text is
  // the palette's, in the new scheme.
  auto* form = qobject_cast<WorkspaceSettings*>(settings);
  EXPECT_GE(w->palette().color(QPalette::Window).lightness(), 128);
  auto follows = [&](bool darkScheme) {
    const QColor text = QApplication::palette().color(QPalette::Text);
    EXPECT_EQ(text.lightness() >= 128, darkScheme);
    for (QWidget* top : {static_cast<QWidget*>(host), settings.data()}) {
      for (QWidget* widget : top->findChildren<QWidget*>()) {
        if (!widget->isVisible()) continue;
        if (!qobject_cast<QLineEdit*>(widget) && !qobject_cast<QAbstractItemView*>(widget))
          continue;
        EXPECT_EQ(widget->palette().color(QPalette::Text), text)
            << widget->metaObject()->className();
      }
    }
  };
  QLineEdit* field = w->searchField();
  field->setText("季度报告");
  for (const char* scheme : {"深色", "浅色", "深色", "浅色"}) {
    SCOPED_TRACE(scheme);
    const bool darkScheme = std::string(scheme) == "深色";
    QTest::mouseClick(form->appearanceButton(scheme), Qt::LeftButton);
    EXPECT_EQ(d.settings.string(window::keys::appearance), scheme);
    ASSERT_TRUE(runUntil(
        [&] { return (w->palette().color(QPalette::Window).lightness() < 128) == darkScheme; }));
    testing::settle();
    follows(darkScheme);
  }
  QTest::mouseClick(form->appearanceButton("深色"), Qt::LeftButton);
  ASSERT_TRUE(runUntil([&] { return w->palette().color(QPalette::Window).lightness() < 128; }));
  saveScreenArea(settings->frameGeometry(), "settings-window-dark");
  saveScreenArea(host->frameGeometry(), "window-dark");
  QTest::mouseClick(form->appearanceButton("浅色"), Qt::LeftButton);
  ASSERT_TRUE(runUntil([&] { return w->palette().color(QPalette::Window).lightness() >= 128; }));
  saveScreenArea(settings->frameGeometry(), "settings-window");
  saveScreenArea(host->frameGeometry(), "window-light");
  field->clear();
  // Ctrl+W closes the settings window too.
  press("ctrl+w");
  ASSERT_TRUE(runUntil([&] { return !settings || !settings->isVisible(); }));

  // Asked from a window low on the screen, it stays on the screen.
  QProcess::execute("xdotool",
                    {"windowmove", "--sync", QString::number(host->winId()),
                     QString::number(screen.left() + 30), QString::number(screen.bottom() - 260)});
  ASSERT_TRUE(runUntil([&] { return host->geometry().top() > screen.bottom() - 300; }));
  ASSERT_TRUE(activate(host));
  press("ctrl+comma");
  ASSERT_TRUE(runUntil([&] {
    settings = QApplication::activeWindow();
    return qobject_cast<WorkspaceSettings*>(settings) != nullptr;
  }));
  QTest::qWait(300);  // the window manager's last configure
  EXPECT_TRUE(screen.contains(settings->frameGeometry()))
      << settings->frameGeometry().y() << "+" << settings->frameGeometry().height();
  EXPECT_LT(std::abs(settings->frameGeometry().center().x() - host->frameGeometry().center().x()),
            40);
  settings->close();
}

// Whether the X server sends the keys to `top`'s window now. The window
// manager gives it the keyboard; the program may not have heard of it yet.
bool hasKeyboard(QWidget* top) {
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
  if (!connection) return false;
  xcb_get_input_focus_reply_t* reply =
      xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
  const bool ours = reply && reply->focus == top->winId();
  std::free(reply);
  return ours;
}

// Keys typed at once, as a user does who starts typing as the window
// appears: Ctrl+F and five letters, sent when the first frame has been
// painted, all reach the search field, in every one of many starts. (Keys
// reach the window the window manager has given the keyboard: after a frame
// painted before that, they are sent as soon as it has it.)
TEST(DesktopX11Test, KeysTypedAtTheFirstPaintAllReachTheSearchField) {
  if (!onX11()) GTEST_SKIP() << "needs an X server (x11 label)";
  DesktopX11 d;
  for (int round = 0; round < 20; ++round) {
    // Like the program's first window: no request, at the default place.
    BrowserWindow* w = d.app->windows().open(std::nullopt);
    TabHost* host = d.app->windows().hostOf(w);
    QProcess typist;
    bool started = false;
    QTimer poll;
    poll.setInterval(2);
    QObject::connect(&poll, &QTimer::timeout, [&] {
      if (!hasKeyboard(host)) return;
      poll.stop();
      started = true;
      typist.start("xdotool", {"key", "--delay", "8", "ctrl+f", "a", "b", "c", "d", "e"});
    });
    new FrameWatch(*host, [&] {
      if (!started && !poll.isActive()) poll.start();
    });
    ASSERT_TRUE(runUntil([&] { return started && typist.state() == QProcess::NotRunning; }))
        << "round " << round;
    EXPECT_EQ(typist.exitCode(), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return w->searchField()->text() == "abcde"; }, 5000))
        << "round " << round << ": the field holds \"" << w->searchField()->text().toStdString()
        << "\"";
    host->close();
    ASSERT_TRUE(runUntil([&] { return d.app->windows().windowCount() == 0; }));
    testing::settle();
  }
}

TEST(DesktopX11Test, CtrlTMakesATabCtrlTabSwitchesAndCtrlWClosesOne) {
  if (!onX11()) GTEST_SKIP() << "needs an X server (x11 label)";
  DesktopX11 d;
  BrowserWindow* first = d.folderWindow({"a.txt", "b.txt"});
  TabHost* host = d.app->windows().hostOf(first);
  EXPECT_FALSE(host->tabs()->tabBar()->isVisible());
  press("ctrl+t");
  ASSERT_TRUE(runUntil([&] { return host->tabs()->count() == 2; }));
  EXPECT_EQ(d.app->windows().hosts().size(), 1u);
  BrowserWindow* second = host->current();
  EXPECT_NE(second, first);
  EXPECT_TRUE(host->tabs()->tabBar()->isVisible());
  ASSERT_TRUE(runUntil([&] { return !second->controller().state().reading; }));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(host->tabs()->tabText(i),
              QString::fromStdString(
                  qobject_cast<BrowserWindow*>(host->tabs()->widget(i))->controller().tabTitle()));
  }
  saveScreenArea(host->frameGeometry(), "window-with-two-tabs");

  press("ctrl+Tab");
  ASSERT_TRUE(runUntil([&] { return host->current() == first; }));
  press("ctrl+shift+Tab");
  ASSERT_TRUE(runUntil([&] { return host->current() == second; }));
  press("ctrl+w");
  ASSERT_TRUE(runUntil([&] { return host->tabs()->count() == 1; }));
  EXPECT_EQ(host->current(), first);
  EXPECT_TRUE(host->isVisible());
  QPointer<TabHost> alive(host);
  press("ctrl+w");
  ASSERT_TRUE(runUntil([&] { return !alive || !alive->isVisible(); }));
  EXPECT_EQ(d.app->windows().windowCount(), 0u);
}

TEST(DesktopX11Test, F2RenamesAndDeleteAsksToMoveToTheTrash) {
  if (!onX11()) GTEST_SKIP() << "needs an X server (x11 label)";
  DesktopX11 d;
  BrowserWindow* w = d.folderWindow({"季度报告.txt"});
  auto* sheets = w->commandSheets();
  press("F2");
  ASSERT_TRUE(runUntil([&] { return sheets->nameDialog() && sheets->nameDialog()->isVisible(); }));
  ASSERT_TRUE(w->controller().state().namePrompt);
  ASSERT_TRUE(w->controller().state().namePrompt->item);
  EXPECT_TRUE(w->controller().state().namePrompt->item->url.toLocalFile().endsWith("季度报告.txt"));
  // The dialog has the keyboard: Escape is its own.
  ASSERT_TRUE(runUntil([&] { return QApplication::activeWindow() == sheets->nameDialog(); }));
  press("Escape");
  ASSERT_TRUE(runUntil([&] { return !w->controller().state().namePrompt; }));

  ASSERT_TRUE(activate(w->window()));
  d.focusResults(w);
  press("Delete");
  ASSERT_TRUE(runUntil([&] { return w->trashBox() && w->trashBox()->isVisible(); }));
  EXPECT_TRUE(w->controller().state().trashPrompt);
  ASSERT_TRUE(runUntil([&] { return QApplication::activeWindow() == w->trashBox(); }));
  press("Escape");
  ASSERT_TRUE(runUntil([&] { return !w->controller().state().trashPrompt; }));
  EXPECT_TRUE(QFile::exists(d.folder.filePath("季度报告.txt")));
}

TEST(DesktopX11Test, TheSaveDialogKeepsTheKeyboardUntilAnswered) {
  if (!onX11()) GTEST_SKIP() << "needs an X server (x11 label)";
  DesktopX11 d;
  BrowserWindow* w = d.folderWindow({"a.txt"});
  QTemporaryDir target;
  bool typed = false;
  auto* timer = new QTimer;
  timer->setInterval(20);
  QObject::connect(timer, &QTimer::timeout, [&, timer] {
    auto* panel = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (!panel || !panel->isActiveWindow()) return;
    timer->stop();
    timer->deleteLater();
    EXPECT_EQ(panel->windowModality(), Qt::WindowModal);
    EXPECT_EQ(panel->parentWidget(), w->window());
    panel->setDirectory(target.path());
    panel->findChild<QLineEdit*>("fileNameEdit")->setFocus();
    press("ctrl+a");
    QProcess::execute("xdotool", {"type", "--delay", "40", "keys.csv"});
    press("Return");  // before: the window's Quick Look took it
    typed = true;
    // A dialog that did not get the key is closed, so that the test ends.
    QTimer::singleShot(20000, panel, [panel] {
      ADD_FAILURE() << "Return did not reach the save dialog";
      panel->reject();
    });
  });
  timer->start();
  SaveDialogs dialogs;
  auto chosen = dialogs.saveFile(w, "帕翎搜索结果.csv");
  EXPECT_TRUE(typed);
  EXPECT_EQ(chosen, QDir(target.path()).filePath("keys.csv").toStdString());
  EXPECT_FALSE(w->controller().state().quickLook);
}

TEST(DesktopX11Test, AClosedWindowsFrameComesBackWithTheNextWindow) {
  if (!onX11()) GTEST_SKIP() << "needs an X server (x11 label)";
  DesktopX11 d;
  BrowserWindow* w = d.folderWindow({"a.txt"});
  TabHost* host = d.app->windows().hostOf(w);
  // Moved and resized through the window manager, as with the pointer.
  QString id = QString::number(host->winId());
  QPoint before = host->geometry().topLeft();
  QProcess::execute("xdotool", {"windowsize", "--sync", id, "1400", "900"});
  QProcess::execute("xdotool", {"windowmove", "--sync", id, "150", "110"});
  ASSERT_TRUE(runUntil([&] { return host->size() == QSize(1400, 900); }));
  ASSERT_TRUE(runUntil([&] { return host->geometry().topLeft() != before; }));
  QTest::qWait(300);  // the window manager's last configure
  testing::settle();
  QRect kept = host->geometry();
  press("ctrl+w");
  ASSERT_TRUE(runUntil([&] { return d.app->windows().windowCount() == 0; }));
  ASSERT_EQ(window::storedFrame(d.settings), (window::WindowFrame{kept, false}));

  d.app->browseFiles();
  TabHost* next = d.app->windows().hosts().front();
  ASSERT_TRUE(runUntil([&] { return next->isVisible() && next->isActiveWindow(); }));
  EXPECT_TRUE(runUntil([&] { return next->geometry() == kept; }))
      << next->geometry().x() << "," << next->geometry().y();

  // Maximised, it opens maximised, and its normal frame stays the one kept.
  next->showMaximized();
  ASSERT_TRUE(runUntil([&] { return next->isMaximized(); }));
  testing::settle();
  next->close();
  ASSERT_TRUE(runUntil([&] { return d.app->windows().windowCount() == 0; }));
  auto stored = window::storedFrame(d.settings);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->maximized);
  EXPECT_EQ(stored->geometry.size(), kept.size());
  d.app->browseFiles();
  TabHost* last = d.app->windows().hosts().front();
  ASSERT_TRUE(runUntil([&] { return last->isVisible() && last->isMaximized(); }));
}

// A frame kept mostly off the screen (a corner of it left on, title bar and
// all) comes back wholly on the screen, its size kept.
TEST(DesktopX11Test, AFrameMostlyOffTheScreenComesBackOntoIt) {
  if (!onX11()) GTEST_SKIP() << "needs an X server (x11 label)";
  DesktopX11 d;
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  const QRect kept(screen.right() + 1 - 139, screen.bottom() + 1 - 70, 1190, 755);
  window::storeFrame(d.settings, {kept, false});
  d.app->browseFiles();
  TabHost* host = d.app->windows().hosts().front();
  ASSERT_TRUE(runUntil([&] { return host->isVisible() && host->isActiveWindow(); }));
  QTest::qWait(300);  // the window manager's last configure
  testing::settle();
  EXPECT_EQ(host->size(), kept.size());
  EXPECT_TRUE(screen.contains(host->frameGeometry()))
      << host->frameGeometry().x() << "," << host->frameGeometry().y() << " "
      << host->frameGeometry().width() << "x" << host->frameGeometry().height();
  saveScreenArea(QGuiApplication::primaryScreen()->geometry(), "window-frame-brought-back");
}

TEST(DesktopX11Test, CtrlQEndsTheProgramWithExitCodeZeroAndKeepsItsFrame) {
  if (!onX11()) GTEST_SKIP() << "needs an X server (x11 label)";
  QTemporaryDir home;
  QProcess program;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("XDG_CONFIG_HOME", home.filePath("config"));
  env.insert("XDG_DATA_HOME", home.filePath("data"));
  env.insert("QT_QPA_PLATFORM", "xcb");
  program.setProcessEnvironment(env);
  program.setProcessChannelMode(QProcess::ForwardedChannels);
  program.start(PW_PARROWIND_BINARY, {});
  ASSERT_TRUE(program.waitForStarted());
  // Its window, once mapped, made the active one as a click would.
  // A search that meets a window going away while it looks (the program
  // makes and drops windows as it starts) ends at once with nothing found:
  // it is asked again until the window is there.
  QString id;
  QElapsedTimer looking;
  looking.start();
  while (id.isEmpty() && looking.elapsed() < 120000) {
    QProcess search;
    search.start("xdotool", {"search", "--sync", "--onlyvisible", "--name", "Parrowind"});
    ASSERT_TRUE(search.waitForFinished(120000));
    id = QString::fromUtf8(search.readAllStandardOutput()).split('\n').first().trimmed();
    if (id.isEmpty()) QTest::qWait(100);
  }
  ASSERT_FALSE(id.isEmpty());
  QProcess::execute("xdotool", {"windowactivate", "--sync", id});
  QTest::qWait(500);
  press("ctrl+q");
  ASSERT_TRUE(program.waitForFinished(120000));
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program.exitCode(), 0);
  // Quitting closed the window, so its frame is kept.
  bool kept = false;
  QDirIterator files(home.filePath("config"), {"defaults.json"}, QDir::Files,
                     QDirIterator::Subdirectories);
  while (files.hasNext()) {
    QFile file(files.next());
    if (file.open(QIODevice::ReadOnly)) kept = kept || file.readAll().contains("windowFrame");
  }
  EXPECT_TRUE(kept);
}

// The edit menu, opened over the search field, acts on the field as its keys
// do: the menu takes the keyboard while it is open, the field keeps its
// selection and gets the keyboard back.
TEST(DesktopX11Test, TheEditMenuActsOnTheSearchField) {
  if (!onX11()) GTEST_SKIP() << "needs an X server (x11 label)";
  DesktopX11 d;
  BrowserWindow* w = d.folderWindow({"a.txt"});
  TabHost* host = d.app->windows().hostOf(w);
  auto* menus = host->findChild<WorkspaceMenus*>();
  ASSERT_TRUE(menus);
  QMenu* edit = menus->editMenu();
  QLineEdit* field = w->searchField();
  press("ctrl+f");
  ASSERT_TRUE(runUntil([&] { return field->hasFocus(); }));
  QProcess::execute("xdotool", {"type", "--delay", "30", "alpha beta"});
  ASSERT_TRUE(runUntil([&] { return field->text() == "alpha beta"; }));
  // Chosen as with the keyboard: the menu opened from the menu bar, the
  // item made current, Return.
  auto choose = [&](const QString& title) {
    host->menuBar()->setActiveAction(edit->menuAction());
    if (!runUntil([&] { return edit->isVisible(); })) return false;
    QTest::qWait(100);  // what the field does on losing the keyboard is done
    QAction* chosen = nullptr;
    for (QAction* a : edit->actions()) {
      if (itemTitle(a) == title) chosen = a;
    }
    if (!chosen || !chosen->isEnabled()) {
      edit->hide();
      return false;
    }
    edit->setActiveAction(chosen);
    press("Return");
    return runUntil([&] { return !edit->isVisible(); }) && (testing::settle(), true);
  };
  field->setSelection(6, 4);
  ASSERT_TRUE(choose("复制"));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "beta");
  EXPECT_EQ(field->selectedText(), "beta");
  ASSERT_TRUE(choose("剪切"));
  EXPECT_EQ(field->text(), "alpha ");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "beta");
  ASSERT_TRUE(choose("撤销"));
  EXPECT_EQ(field->text(), "alpha beta");
  ASSERT_TRUE(choose("重做"));
  EXPECT_EQ(field->text(), "alpha ");
  ASSERT_TRUE(choose("粘贴"));
  EXPECT_EQ(field->text(), "alpha beta");
  ASSERT_TRUE(choose("全选"));
  EXPECT_EQ(field->selectedText(), "alpha beta");
  // The keyboard is the field's again, and the window knows it.
  EXPECT_TRUE(field->hasFocus());
  EXPECT_EQ(w->controller().state().focus, window::Focus::search);
  press("x");
  EXPECT_TRUE(runUntil([&] { return field->text() == "x"; }));
}

// Pictures of the four menus with their keys, for review by eye.
TEST(DesktopX11Test, ScreensOfTheMenus) {
  if (!onX11()) GTEST_SKIP() << "needs an X server (x11 label)";
  DesktopX11 d;
  BrowserWindow* w = d.folderWindow({"季度报告.txt", "预算.xlsx", "照片.jpg"});
  TabHost* host = d.app->windows().hostOf(w);
  host->move(40, 40);
  ASSERT_TRUE(activate(host));
  auto* menus = host->findChild<WorkspaceMenus*>();
  ASSERT_TRUE(menus);
  const std::pair<QMenu*, const char*> shown[] = {{menus->fileMenu(), "menu-file"},
                                                  {menus->editMenu(), "menu-edit"},
                                                  {menus->viewMenu(), "menu-view"},
                                                  {menus->goMenu(), "menu-go"}};
  for (auto [menu, name] : shown) {
    host->menuBar()->setActiveAction(menu->menuAction());
    ASSERT_TRUE(runUntil([&] { return menu->isVisible(); })) << name;
    // The window's title bar and menu bar, and the open menu below them.
    QRect area(host->frameGeometry().topLeft(),
               QPoint(menu->geometry().right() + 40, menu->geometry().bottom() + 20));
    saveScreenArea(area, name);
    menu->hide();
    ASSERT_TRUE(runUntil([&] { return !menu->isVisible(); }));
  }
}

}  // namespace
}  // namespace pw::app
