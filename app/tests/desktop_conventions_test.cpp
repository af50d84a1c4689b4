// What a Linux desktop expects of every window, on the offscreen platform:
// Qt's own texts in Chinese, a tooltip and an accessible name on every
// symbol button, the alert for a file no application opens, and window frames
// kept from the last window closed.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QGuiApplication>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QTreeView>
#include <QUuid>
#include <algorithm>
#include <cstdlib>

#include <sys/wait.h>
#include <unistd.h>

#include "app/application.h"
#include "app/browser_window.h"
#include "app/qt_texts.h"
#include "app/quick_look_host.h"
#include "app/search_input.h"
#include "app/window_manager.h"
#include "app_test_support.h"
#include "desktop_fixture.h"
#include "frame_ui/sidebar_view.h"
#include "inspector/quick_look.h"
#include "results_ui/empty_states.h"
#include "results_ui/result_area.h"
#include "test_support.h"
#include "window/window_frame.h"

namespace pw::app {
namespace {

using platform::testing::runUntil;

using testing::Desktop;

// Registered a second time with LANG=C.UTF-8 (and LC_ALL): the texts do not
// depend on the locale.
TEST(QtTextsTest, FileDialogsSpeakChineseWhateverTheLocale) {
  testing::widgetApplication();
  ASSERT_TRUE(installQtTexts());
  EXPECT_TRUE(installQtTexts());  // once
  if (const char* lang = std::getenv("LC_ALL")) {
    EXPECT_NE(QLocale::system().language(), QLocale::Chinese) << lang;
  }
  QFileDialog dialog(nullptr, "授权文件夹或网络共享");
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setViewMode(QFileDialog::Detail);
  dialog.show();
  testing::settle();
  auto* buttons = dialog.findChild<QDialogButtonBox*>("buttonBox");
  ASSERT_TRUE(buttons);
  EXPECT_EQ(buttons->button(QDialogButtonBox::Save)->text(), "保存(&S)");
  EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text(), "取消");
  auto* view = dialog.findChild<QTreeView*>("treeView");
  ASSERT_TRUE(view);
  QStringList columns;
  for (int i = 0; i < view->model()->columnCount(); ++i) {
    columns << view->model()->headerData(i, Qt::Horizontal).toString();
  }
  EXPECT_EQ(columns.join("|").toStdString(), "名称|大小|类型|修改日期");
  // A folder's type, from Qt's file-type names.
  QFileSystemModel* model = qobject_cast<QFileSystemModel*>(view->model());
  ASSERT_TRUE(model);
  QModelIndex home = model->index(QDir::homePath());
  EXPECT_EQ(model->type(home).toStdString(), "文件夹");
  QStringList labels;
  for (const char* name : {"lookInLabel", "fileNameLabel", "fileTypeLabel"}) {
    auto* label = dialog.findChild<QLabel*>(name);
    ASSERT_TRUE(label) << name;
    labels << label->text();
  }
  EXPECT_EQ(labels.join("|").toStdString(), "查找范围：|文件名称(&N)：|文件类型：");
  testing::saveScreen(&dialog, "file-dialog-in-chinese");
}

// The folder chooser of the index settings opens at the home folder; its
// columns read "大小" and "修改日期", the dates in the Chinese form.
TEST(QtTextsTest, TheFolderChooserOpensAtHomeWithChineseDates) {
  Desktop d;
  ASSERT_TRUE(installQtTexts());
  BrowserWindow* w = d.folderWindow({"季度报告.txt"});
  QDir(d.folder.path()).mkdir("照片");
  w->frame().chooseFolder(false);
  auto* sidebar = w->findChild<frame_ui::SidebarView*>();
  ASSERT_TRUE(sidebar);
  ASSERT_TRUE(runUntil([&] { return sidebar->chooser() != nullptr; }));
  QFileDialog* chooser = sidebar->chooser();
  EXPECT_EQ(chooser->directory().absolutePath(), QDir::homePath());
  auto* tree = chooser->findChild<QTreeView*>("treeView");
  ASSERT_TRUE(tree);
  QStringList columns;
  for (int i = 0; i < tree->model()->columnCount(); ++i) {
    columns << tree->model()->headerData(i, Qt::Horizontal).toString();
  }
  EXPECT_EQ(columns.join("|").toStdString(), "名称|大小|类型|修改日期");
  // Shown in a folder of the test's, for the picture.
  chooser->setDirectory(d.folder.path());
  auto* files = qobject_cast<QFileSystemModel*>(tree->model());
  ASSERT_TRUE(files);
  ASSERT_TRUE(runUntil([&] { return files->rowCount(tree->rootIndex()) >= 1; }));
  testing::saveScreen(chooser, "folder-chooser-chinese");
  chooser->reject();
}

// Every button that shows only a symbol says what it does, to the pointer
// and to screen readers alike.
TEST(SymbolButtonsTest, EverySymbolButtonHasATooltipAndTheSameAccessibleName) {
  Desktop d;
  BrowserWindow* w = d.folderWindow({"报告.txt", "预算.txt"});
  TabHost* host = d.app->windows().hostOf(w);
  ASSERT_TRUE(w->inspectorPanel());
  // The Quick Look sheet and the transfer window too.
  w->controller().select(w->controller().state().browser.results()[0], window::ResultColumn::files,
                         true);
  auto* quickLook = w->findChild<QuickLookHost*>()->sheet();
  ASSERT_TRUE(quickLook);
  QWidget* transfers = d.app->transferWindow();
  testing::settle();
  int checked = 0;
  for (QWidget* top : {static_cast<QWidget*>(host), static_cast<QWidget*>(quickLook), transfers}) {
    for (QAbstractButton* button : top->findChildren<QAbstractButton*>()) {
      // No label: no text, only its icon shown, or one symbol drawn as text.
      auto* tool = qobject_cast<QToolButton*>(button);
      bool iconOnly =
          tool && tool->toolButtonStyle() == Qt::ToolButtonIconOnly && !button->icon().isNull();
      bool unlabelled = (button->text().isEmpty() && !button->icon().isNull()) || iconOnly ||
                        button->text().size() == 1;
      if (!button->isVisibleTo(top) || !unlabelled) continue;
      std::string which = button->metaObject()->className() + std::string(" ") +
                          button->property("symbol").toString().toStdString() + " \"" +
                          button->toolTip().toStdString() + "\"";
      EXPECT_FALSE(button->toolTip().isEmpty()) << which;
      EXPECT_EQ(button->accessibleName().toStdString(), button->toolTip().toStdString()) << which;
      ++checked;
    }
  }
  EXPECT_GE(checked, 10);
  const auto tools = w->findChildren<QAbstractButton*>();
  auto named = [&](const QString& tip) {
    return std::count_if(tools.begin(), tools.end(),
                         [&](QAbstractButton* b) { return b->toolTip() == tip; });
  };
  EXPECT_EQ(named("搜索技巧"), 1);
  EXPECT_EQ(named("筛选文件"), 1);
  EXPECT_EQ(named("保存的搜索与最近搜索"), 1);
}

// Keys the user types before the new window's event loop has turned (a busy
// start serves them first) keep the search field: the window's own move of
// the keyboard to its results, asked as it showed, gives way to them.
TEST(WindowFocusTest, CtrlFBeforeTheFirstTurnKeepsTheField) {
  Desktop d;
  struct Case {
    const char* name;
    std::optional<window::WindowRequest> request;
  };
  const Case cases[] = {
      {"a window of its own", std::nullopt},
      {"a search window",
       window::WindowRequest{QUuid::createUuid(), -1, QDir::homePath().toStdString()}},
  };
  for (const Case& c : cases) {
    BrowserWindow* w = d.app->windows().open(c.request);
    TabHost* host = d.app->windows().hostOf(w);
    QTest::keyClick(host, Qt::Key_F, Qt::ControlModifier);
    QTest::keyClicks(w->searchField(), "sun");
    testing::settle();
    ASSERT_TRUE(runUntil([&] { return !w->controller().state().reading; })) << c.name;
    testing::settle();
    EXPECT_EQ(w->controller().state().focus, window::Focus::search) << c.name;
    EXPECT_EQ(host->focusWidget(), w->searchField()) << c.name;
    EXPECT_EQ(w->searchField()->text(), "sun") << c.name;
    host->close();
    testing::settle();
  }
}

// A folder the user may not enter, opened in a window: the window says so in
// the permission's words, not as a file that cannot be read. Root enters
// every folder: as root the test runs again in a child that gives root up.
TEST(FolderErrorTest, AFolderRefusedForLackOfPermissionSaysSo) {
  testing::widgetApplication();
  const char* shots = std::getenv("PW_CHILD_SCREENS");
  if (::geteuid() == 0) {
    QTemporaryDir out;
    ASSERT_TRUE(QFile::setPermissions(out.path(), QFileDevice::Permissions(0x7777)));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
        ::_exit(126);
      }
      const std::string dir = out.path().toStdString();
      ::setenv("PW_CHILD_SCREENS", dir.c_str(), 1);
      for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                               "XDG_RUNTIME_DIR", "TMPDIR"}) {
        ::setenv(name, dir.c_str(), 1);
      }
      ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
      const std::string self = QCoreApplication::applicationFilePath().toStdString();
      char filter[] = "--gtest_filter=FolderErrorTest.*";
      char* args[] = {const_cast<char*>(self.c_str()), filter, nullptr};
      ::execv(self.c_str(), args);
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 127) GTEST_SKIP() << "an ordinary user may not run this binary";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const QString shot = "/folder-no-permission.png";
    QFile::remove(QStringLiteral(PW_SCREENS_DIR) + shot);
    EXPECT_TRUE(QFile::copy(out.path() + shot, QStringLiteral(PW_SCREENS_DIR) + shot));
    return;
  }
  Desktop d;
  BrowserWindow* w = d.folderWindow({"a.txt"});
  const QString locked = d.folder.filePath("私密");
  ASSERT_TRUE(QDir().mkdir(locked));
  ASSERT_TRUE(QFile::setPermissions(locked, QFileDevice::Permissions()));
  w->controller().go(QDir(locked).canonicalPath().toStdString());
  ASSERT_TRUE(runUntil([&] { return !w->controller().state().reading; }));
  testing::settle();
  EXPECT_EQ(w->controller().state().directoryError, "没有访问此项目的权限。");
  const QStringList texts = w->results()->emptyState().texts();
  EXPECT_TRUE(texts.contains("无法打开文件夹")) << texts.join(" | ").toStdString();
  EXPECT_TRUE(texts.contains("没有访问此项目的权限。")) << texts.join(" | ").toStdString();
  QWidget* top = w->window();
  if (shots) {
    testing::settle();
    EXPECT_TRUE(top->grab().save(QString(shots) + "/folder-no-permission.png", "PNG"));
  } else {
    testing::saveScreen(top, "folder-no-permission");
  }
  QFile::setPermissions(locked,
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// A file no application opens: the alert says why and offers "打开方式…".
TEST(UnopenableAlertTest, SaysWhyAndOffersOpenWith) {
  Desktop d;
  BrowserWindow* w = d.folderWindow({"说明.pwnothing"});
  const browser::BrowserFile row = w->controller().state().browser.results()[0];
  {  // Bytes of no known type: no application on this desktop takes them.
    QFile file(QString::fromStdString(row.path()));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray("\x00\x01\x02\xfe\xff\x00pw", 8));
  }
  // Opened as the user does, through the desktop.
  w->controller().openItem(row);
  ASSERT_TRUE(runUntil([&] { return w->unopenableBox() != nullptr; }));
  EXPECT_EQ(w->controller().state().unopenable, row.path());
  QMessageBox* box = w->unopenableBox();
  ASSERT_TRUE(box);
  EXPECT_TRUE(box->isVisible());
  EXPECT_EQ(box->windowModality(), Qt::WindowModal);
  EXPECT_EQ(box->text(), "无法打开“说明.pwnothing”。");
  EXPECT_EQ(box->informativeText(), "没有可打开此类文件的应用程序。");
  QStringList buttons;
  for (QAbstractButton* b : box->buttons()) buttons << b->text();
  buttons.sort();
  EXPECT_EQ(buttons, (QStringList{"好", "打开方式…"}));
  testing::saveScreen(box, "alert-no-application");
  // Keys are the alert's while it is up.
  window::KeyPress down{Qt::Key_Down, Qt::NoModifier};
  down.window = w;
  EXPECT_FALSE(w->controller().handleKey(down));

  for (QAbstractButton* b : box->buttons()) {
    if (b->text() == "好") b->click();
  }
  ASSERT_TRUE(runUntil([&] { return !w->unopenableBox(); }));
  EXPECT_FALSE(w->controller().state().unopenable);
  // Escape answers 好.
  w->controller().openItem(row);
  ASSERT_TRUE(w->unopenableBox());
  EXPECT_EQ(w->unopenableBox()->escapeButton()->text(), "好");
  QTest::keyClick(w->unopenableBox(), Qt::Key_Escape);
  ASSERT_TRUE(runUntil([&] { return !w->unopenableBox(); }));
  EXPECT_FALSE(w->controller().state().unopenable);

  // "打开方式…" opens the desktop's chooser of applications for the file.
  w->controller().openItem(row);
  ASSERT_TRUE(w->unopenableBox());
  for (QAbstractButton* b : w->unopenableBox()->buttons()) {
    if (b->text() == "打开方式…") b->click();
  }
  QDialog* chooser = nullptr;
  ASSERT_TRUE(runUntil([&] {
    for (QWidget* top : QApplication::topLevelWidgets()) {
      auto* dialog = qobject_cast<QDialog*>(top);
      if (dialog && dialog->isVisible() && dialog->windowTitle() == "打开方式") chooser = dialog;
    }
    return chooser != nullptr;
  }));
  EXPECT_FALSE(w->controller().state().unopenable);
  EXPECT_EQ(chooser->parentWidget(), w->window());
  chooser->reject();
}

// The frame of the last window closed comes back with the next window that
// opens on its own; one that fits no screen any more comes onto the primary
// screen; tabs keep their window's frame.
TEST(WindowFrameKeptTest, TheNextWindowTakesTheLastClosedFrame) {
  Desktop d;
  BrowserWindow* w = d.app->windows().open();
  TabHost* host = d.app->windows().hostOf(w);
  host->setGeometry(QRect(60, 50, 1400, 900));
  testing::settle();
  host->close();
  testing::settle();
  EXPECT_EQ(window::storedFrame(d.settings),
            (window::WindowFrame{QRect(60, 50, 1400, 900), false}));

  BrowserWindow* next = d.app->windows().open();
  TabHost* nextHost = d.app->windows().hostOf(next);
  EXPECT_EQ(nextHost->geometry(), QRect(60, 50, 1400, 900));
  // A second window at the same time steps aside.
  BrowserWindow* third = d.app->windows().open();
  EXPECT_EQ(d.app->windows().hostOf(third)->geometry(), QRect(88, 78, 1400, 900));
  // A tab joins its window whatever is stored.
  next->controller().openTab("/");
  EXPECT_EQ(d.app->windows().hostOf(d.app->windows().keyWindow()), nextHost);

  window::storeFrame(d.settings, {QRect(9000, 9000, 1300, 800), false});
  BrowserWindow* lost = d.app->windows().open();
  QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  QRect placed = d.app->windows().hostOf(lost)->geometry();
  EXPECT_EQ(placed.size(), QSize(1300, 800).boundedTo(screen.size()).expandedTo(QSize(1020, 675)));
  EXPECT_TRUE(screen.intersects(placed));
}

}  // namespace
}  // namespace pw::app
