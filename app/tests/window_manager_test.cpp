// Windows and tabs by request, the error alert shared by every window, the
// settings form, and the window layout, on the offscreen platform.
#include "app/window_manager.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDropEvent>
#include <QInputMethodEvent>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTest>

#include "app/application.h"
#include "app/browser_window.h"
#include "app/search_input.h"
#include "app/workspace_settings.h"
#include "app_test_support.h"
#include "doubles/fake_volumes.h"
#include "preview/palette.h"
#include "test_support.h"

namespace pw::app {
namespace {

using platform::testing::runUntil;
using window::WindowRequest;

// Members are destroyed in reverse order of declaration, so settings, clock and volumes come
// before owned: the Application is built over them and must end first.
struct AppFixture {
  AppFixture() {
    // Comes before the Application is built, since Qt allows no widget without a QApplication. The
    // plain members are already constructed by now, as member initialisers run before this body.
    testing::widgetApplication();
    volumes.set({platform::Volume{"/", "计算机", platform::VolumeKind::internal, {}, 1, false}});
    owned = std::make_unique<Application>(settings, clock, &volumes);
  }
  ~AppFixture() {
    // Done by hand because members are destroyed only after this body ends, which would leave no
    // moment for settle() between the application's end and the clock's. app() must not be called
    // after this.
    owned.reset();
    testing::settle();  // cancelled tasks end while the clock still exists
  }
  // A request to open `dir` as a tab of window number `parent`. Each call makes a fresh UUID, so
  // two requests for the same parent and folder still differ.
  WindowRequest tabOf(int64_t parent, const std::string& dir = "/") {
    return WindowRequest{QUuid::createUuid(), parent, dir};
  }
  platform::SettingsStore settings{""};
  platform::ManualClock clock;
  platform::FakeVolumes volumes;
  std::unique_ptr<Application> owned;
  Application& app() { return *owned; }
};

TEST(WindowManagerTest, TabsJoinTheirParentsHostAndStandAloneRequestsDoNot) {
  AppFixture f;
  WindowManager& wm = f.app().windows();
  BrowserWindow* first = wm.open();
  // Windows are numbered from 1 in the order they open. The checks below rely on this when they
  // name windows and parents by literal numbers.
  ASSERT_EQ(wm.numberOf(first), 1);
  TabHost* host = wm.hostOf(first);
  ASSERT_TRUE(host);
  EXPECT_EQ(host->size(), QSize(1190, 755));
  EXPECT_EQ(host->minimumSize(), QSize(1020, 675));

  // openTab from window 1: a tab right after it, current, active.
  first->controller().openTab("/");
  ASSERT_EQ(wm.windowCount(), 2u);
  BrowserWindow* second = wm.window(2);
  EXPECT_EQ(wm.hostOf(second), host);
  EXPECT_EQ(host->tabs()->indexOf(second), 1);
  EXPECT_EQ(host->current(), second);
  EXPECT_EQ(wm.keyWindow(), second);
  EXPECT_EQ(second->controller().state().request->parent, 1);
  EXPECT_EQ(second->controller().tabTitle(), "/");

  // A second new-tab command is answered by the new tab, in the same host.
  wm.newTab(wm.keyWindow());
  ASSERT_EQ(wm.windowCount(), 3u);
  BrowserWindow* third = wm.window(3);
  EXPECT_EQ(wm.hostOf(third), host);
  // The parent is 2, not 1: the command was given the key window, which is the tab opened just
  // before. Its new tab therefore lands at index 2, right after index 1.
  EXPECT_EQ(third->controller().state().request->parent, 2);
  EXPECT_EQ(host->tabs()->indexOf(third), 2);
  EXPECT_EQ(third->controller().state().browser.directory(), "/");

  // Parents −1, 0 and a closed window give windows of their own.
  host->tabs()->tabCloseRequested(1);  // closes window 2
  // Tab indexes count from 0 and window numbers from 1, so index 1 held window 2. Emitting the tab
  // widget's signal takes the same path as a click on the tab's close button.
  EXPECT_EQ(wm.window(2), nullptr);
  // Here 2 is the window just closed and 99 was never opened. Each value is spelled int64_t so
  // that the braced list has one element type.
  for (int64_t parent : {int64_t{-1}, int64_t{0}, int64_t{2}, int64_t{99}}) {
    BrowserWindow* w = wm.open(f.tabOf(parent));
    EXPECT_NE(wm.hostOf(w), host) << parent;
    EXPECT_EQ(wm.hostOf(w)->tabs()->count(), 1) << parent;
  }
  // Numbers are never reused.
  EXPECT_EQ(wm.numberOf(wm.keyWindow()), 7);
  testing::saveScreen(host, "tabs");
}

TEST(WindowManagerTest, AnAlertShowsInEveryWindowAndOneAnswerClosesItEverywhere) {
  AppFixture f;
  WindowManager& wm = f.app().windows();
  // All three windows are open before the alert is set, so it has to reach windows that already
  // exist.
  std::vector<BrowserWindow*> windows = {wm.open(), wm.open(), wm.open()};
  f.app().registry().setAlert("磁盘已满");
  for (BrowserWindow* w : windows) {
    // An assertion rather than an expectation, because the next lines dereference the box.
    ASSERT_TRUE(w->alertBox());
    EXPECT_EQ(w->alertBox()->windowTitle(), "无法完成操作");
    EXPECT_EQ(w->alertBox()->informativeText(), "磁盘已满");
  }
  testing::saveScreen(windows[1]->alertBox(), "alert");
  // The middle window answers, so the result does not depend on the first or the last window being
  // special.
  QAbstractButton* ok = windows[1]->alertBox()->buttons().front();
  EXPECT_EQ(ok->text(), "好");
  ok->click();
  // The boxes may go only once events have run, so the test waits until no window has one. The
  // answer also has to clear the alert in the registry, which is checked after this.
  ASSERT_TRUE(runUntil([&] {
    return std::all_of(windows.begin(), windows.end(),
                       [](BrowserWindow* w) { return w->alertBox() == nullptr; });
  }));
  EXPECT_EQ(f.app().registry().alert(), std::nullopt);
}

TEST(WindowManagerTest, TheTrashQuestionNamesTheTrashEditsAndRunsTheBatchOnYes) {
  AppFixture f;
  BrowserWindow* w = f.app().windows().open();
  // Items that do not exist: the batch runs and fails them, touching nothing.
  std::vector<window::FileEdit> edits = {
      window::FileEdit::Move{window::FileItem(QUrl::fromLocalFile("/nonexistent-a"), 1),
                             QUrl::fromLocalFile("/nonexistent-b")},
      window::FileEdit::Trash{window::FileItem(QUrl::fromLocalFile("/nonexistent-c"), 2)}};
  w->controller().askTrash(edits, true, false);
  QMessageBox* box = w->trashBox();
  ASSERT_TRUE(box);
  // Two edits were handed over but the question counts 1: only the Trash edit is asked about. The
  // Move's paths must not appear in the list below it either.
  EXPECT_EQ(box->text(), "将 1 项移到废纸篓？");
  EXPECT_EQ(box->informativeText(),
            "撤销会将以下项目连同后来添加或修改的内容移到废纸篓。\n/nonexistent-c");
  EXPECT_EQ(box->windowModality(), Qt::WindowModal);
  testing::saveScreen(box, "trash-question");
  // The confirming button is found by its role, not by its text or place, as button order varies
  // between platforms and styles. It stays null when no button has the role.
  QAbstractButton* yes = nullptr;
  for (QAbstractButton* b : box->buttons()) {
    if (box->buttonRole(b) == QMessageBox::DestructiveRole) yes = b;
  }
  ASSERT_TRUE(yes);
  yes->click();
  ASSERT_TRUE(runUntil([&] { return !w->controller().state().trashPrompt; }));
  // Both edits ran through the application's queue and failed.
  ASSERT_TRUE(runUntil([&] { return f.app().registry().alert().has_value(); }));
  // The four numbers cover the whole batch: 0 done + 2 failed + 0 skipped + 0 not run = 2 edits.
  // Only the start of the message is compared, so the details after it may vary.
  EXPECT_TRUE(
      f.app().registry().alert()->starts_with("完成 0 项，失败 2 项，跳过 0 项，未执行 0 项。"))
      << *f.app().registry().alert();
}

TEST(WorkspaceSettingsTest, DefaultsAndAChangeReachEveryWindow) {
  AppFixture f;
  f.app().windows().open();
  f.app().windows().open();
  // The cast is unchecked, so it holds only while settingsWindow() returns a WorkspaceSettings.
  auto* form = static_cast<WorkspaceSettings*>(f.app().settingsWindow());
  EXPECT_TRUE(form->appearanceButton("跟随系统")->isChecked());
  EXPECT_TRUE(form->toggle(window::keys::rememberLayout)->isChecked());
  EXPECT_FALSE(form->toggle(window::keys::globalSearch)->isChecked());
  EXPECT_EQ(form->toggle(window::keys::globalSearch)->text(), "用 Ctrl+Alt+空格随时搜索文件");
  EXPECT_EQ(form->picker(window::keys::networkInterval)->currentText(), "每 5 分钟");
  EXPECT_EQ(form->picker(window::keys::skipCopies)->currentText(), "保留副本");
  for (const char* key : {window::keys::cpuPercent, window::keys::diskMiB, window::keys::memoryGiB,
                          window::keys::cacheLimit}) {
    EXPECT_EQ(form->picker(key)->currentText(), "不限制") << key;
  }
  EXPECT_EQ(form->picker(window::keys::cpuPercent)->itemText(1), "25%");
  EXPECT_EQ(form->picker(window::keys::diskMiB)->itemText(1), "8 MiB/s");
  testing::saveScreen(form, "settings");

  QComboBox* interval = form->picker(window::keys::networkInterval);
  // QComboBox emits activated when the user picks an entry, not when code sets the index, so the
  // signal is emitted here directly. The period is stored in seconds: one hour is 60 × 60 = 3600.
  interval->activated(interval->findText("每小时"));
  EXPECT_EQ(f.settings.integer(window::keys::networkInterval), 3600);
  // The shown windows move the registry's network polling to the new period.
  EXPECT_EQ(f.app().sources().interval(), 3600);
  EXPECT_TRUE(f.app().sources().polling());

  QComboBox* copies = form->picker(window::keys::skipCopies);
  copies->activated(copies->findText("跳过"));
  EXPECT_EQ(f.settings.boolValue(window::keys::skipCopies), true);
  form->appearanceButton("深色")->click();
  // The stored value is the button's own label, 深色. That is why the word "dark", written to the
  // store at the end of this test, matches no button.
  EXPECT_EQ(f.settings.string(window::keys::appearance), "深色");
  EXPECT_EQ(QApplication::palette().color(QPalette::Base),
            paletteFor(window::Appearance::dark).color(QPalette::Base));
  // Nothing keeps a colour of the light palette: the symbol buttons (those
  // handed to the search bar too), secondary texts and the empty folder's
  // symbol are tinted again.
  QWidget* shown = f.app().windows().keyWindow()->window();
  // Lets pending events run, so the widgets are examined after they have reacted to the new
  // palette.
  QCoreApplication::processEvents();
  const QPalette dark = paletteFor(window::Appearance::dark);
  // The tint is compared as text, so this must use the same colour format as the property. With
  // another format the strings would differ for every colour and the check below would prove
  // nothing.
  const QString lightMuted =
      preview::muted(paletteFor(window::Appearance::light)).name(QColor::HexArgb);
  int tinted = 0;
  for (QAbstractButton* button : shown->findChildren<QAbstractButton*>()) {
    if (!button->property("tint").isValid()) continue;
    ++tinted;
    EXPECT_NE(button->property("tint").toString(), lightMuted)
        << button->property("symbol").toString().toStdString();
  }
  // Guards the loop above: if no button carried a tint, it would pass without having compared
  // anything.
  EXPECT_GE(tinted, 10);
  bool subtitle = false;
  int symbols = 0;
  for (QLabel* label : shown->findChildren<QLabel*>()) {
    if (label->text() == "帕翎") {
      subtitle = true;
      EXPECT_EQ(label->palette().color(QPalette::WindowText), preview::muted(dark));
    }
    // Skips other labels, labels without a picture and hidden ones. isVisibleTo asks about
    // visibility relative to the window, so it does not depend on the window itself being on
    // screen.
    if (label->property("symbol").toString() != "folder" || label->pixmap().isNull() ||
        !label->isVisibleTo(shown))
      continue;
    // The symbol's most opaque pixel is the dark palette's light ink.
    const QImage image = label->pixmap().toImage();
    // Starts fully transparent, so an empty picture leaves alpha at 0 and fails the check after
    // the loop. Smoothed edges are partly transparent, which is why the most opaque pixel is taken
    // as the ink's colour.
    QColor strongest(0, 0, 0, 0);
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        if (image.pixelColor(x, y).alpha() > strongest.alpha()) strongest = image.pixelColor(x, y);
    EXPECT_GT(strongest.alpha(), 0);
    // Channels run from 0 to 255, so a value above 128 is in the light half; ink kept from the
    // light palette would be dark.
    EXPECT_GT(strongest.red(), 128) << strongest.name().toStdString();
    ++symbols;
  }
  EXPECT_TRUE(subtitle);
  EXPECT_EQ(symbols, 1);
  testing::saveScreen(shown, "window-dark");
  // A stored value the form does not offer reads as the default.
  ASSERT_TRUE(f.settings.set(window::keys::appearance, std::string("dark")));
  EXPECT_TRUE(form->appearanceButton("跟随系统")->isChecked());
}

TEST(BrowserWindowTest, LayoutFollowsTheWindowState) {
  AppFixture f;
  BrowserWindow* w =
      f.app().windows().open(WindowRequest{QUuid::createUuid(), -1, PW_SCREENS_DIR "/.."});
  QWidget* top = w->window();
  ASSERT_TRUE(runUntil([&] { return !w->controller().state().reading; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(w->sidebar()->width(), 198);
  EXPECT_EQ(w->headerRow()->height(), 54);
  EXPECT_FALSE(w->scopeRow()->isVisible());  // browsing a folder
  // A reference into the controller's state, read only after the folder's listing has finished;
  // before that the rows could still be missing.
  const auto& rows = w->controller().state().browser.results();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(w->headerCount()->text(), QString::number(rows.size()));  // digits only
  ASSERT_TRUE(w->inspector()->isVisible());                           // the first row is selected
  EXPECT_EQ(w->inspector()->width(), 284);
  testing::saveScreen(top, "folder");

  w->controller().setShowInspector(false);
  // No events are processed since the call, so the inspector and its divider have to be hidden by
  // the time setShowInspector returns.
  EXPECT_FALSE(w->inspector()->isVisible());
  EXPECT_FALSE(w->inspectorDivider()->isVisible());
  w->controller().setShowInspector(true);

  // Typing in a folder starts a search: the scope row shows, the keyboard
  // stays in the field.
  w->searchField()->setFocus();
  // Chinese text reaches a field as an input method's commit, not as key presses. sendEvent
  // delivers it before returning, so the query can be checked at once.
  QInputMethodEvent typed;
  typed.setCommitString("报告");
  QApplication::sendEvent(w->searchField(), &typed);
  EXPECT_EQ(w->controller().state().browser.query, "报告");
  EXPECT_EQ(w->controller().state().browser.directory(), std::nullopt);
  EXPECT_TRUE(w->scopeRow()->isVisible());
  testing::saveScreen(top, "search");
}

TEST(BrowserWindowTest, KeysReachOnlyTheirOwnWindow) {
  AppFixture f;
  BrowserWindow* a = f.app().windows().open();
  BrowserWindow* b = f.app().windows().open();
  // Ctrl with 1, 2 and 3 chooses icons, list and columns. Keys are sent to the search field here
  // and to the result area below, so the shortcut is tried from both places.
  QTest::keyClick(a->searchField(), Qt::Key_3, Qt::ControlModifier);
  EXPECT_EQ(a->controller().state().mode, window::ResultMode::columns);
  EXPECT_EQ(b->controller().state().mode, window::ResultMode::list);
  QTest::keyClick(b->resultArea(), Qt::Key_1, Qt::ControlModifier);
  EXPECT_EQ(b->controller().state().mode, window::ResultMode::icons);
  EXPECT_EQ(a->controller().state().mode, window::ResultMode::columns);
  // The keypad's digits count as digits; digits without Ctrl pass through.
  QTest::keyClick(b->resultArea(), Qt::Key_2, Qt::ControlModifier | Qt::KeypadModifier);
  EXPECT_EQ(b->controller().state().mode, window::ResultMode::list);
  // The mode is list at this point, so a plain 1 taken for the shortcut would show up as a change
  // to icons.
  QTest::keyClick(b->resultArea(), Qt::Key_1);
  EXPECT_EQ(b->controller().state().mode, window::ResultMode::list);

  QTest::keyClick(a->resultArea(), Qt::Key_F, Qt::ControlModifier);
  EXPECT_EQ(a->controller().state().focus, window::Focus::search);
  EXPECT_EQ(b->controller().state().focus, window::Focus::results);
}

TEST(BrowserWindowTest, SheetsAreWindowModalAndWriteTheirFlagBackWhenClosed) {
  AppFixture f;
  BrowserWindow* w = f.app().windows().open();
  using Sheet = window::BrowserController::Sheet;
  w->controller().showSheet(Sheet::storage);
  QDialog* sheet = w->sheet(Sheet::storage);
  ASSERT_TRUE(sheet);
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
  EXPECT_EQ(sheet->parentWidget(), w);
  testing::saveScreen(sheet, "storage-sheet");
  sheet->reject();
  EXPECT_FALSE(w->controller().state().managingStorage);
  EXPECT_EQ(w->controller().state().focus, window::Focus::results);
  // reject() writes the flag and the focus back before it returns, but the window may let go of
  // the dialog only later, hence the wait.
  ASSERT_TRUE(runUntil([&] { return w->sheet(Sheet::storage) == nullptr; }));

  // A flag cleared by the window closes its sheet.
  w->controller().showSheet(Sheet::goToFolder);
  ASSERT_TRUE(w->sheet(Sheet::goToFolder));
  w->controller().sheetClosed(Sheet::goToFolder);
  // In this direction there is no wait: once sheetClosed returns, the window must no longer hold
  // the sheet.
  EXPECT_EQ(w->sheet(Sheet::goToFolder), nullptr);
}

TEST(BrowserWindowTest, FilesDroppedOnAFolderStartOneCopy) {
  AppFixture f;
  BrowserWindow* w = f.app().windows().open(WindowRequest{QUuid::createUuid(), -1, "/"});
  // Sends a whole drag to the result area and returns whether the drop was accepted. The mime data
  // lives on this function's stack, which works because sendEvent has finished with both events
  // before it returns.
  auto dropUrls = [&](const QList<QUrl>& urls) {
    QMimeData mime;
    mime.setUrls(urls);
    // A drag enters the area first, then drops on it.
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w->resultArea(), &enter);
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w->resultArea(), &drop);
    return drop.isAccepted();
  };
  // Files that do not exist: the copy is planned and run, and both fail.
  EXPECT_TRUE(dropUrls(
      {QUrl::fromLocalFile("/nonexistent-2.txt"), QUrl::fromLocalFile("/nonexistent-1.txt")}));
  // One address that is not a local file refuses the whole drop, so /tmp/3.txt is not copied
  // either.
  EXPECT_FALSE(dropUrls({QUrl::fromLocalFile("/tmp/3.txt"), QUrl("https://example.org/")}));
  ASSERT_TRUE(runUntil([&] { return f.app().registry().alert().has_value(); }));
  // Two failures are the two files of the first drop; the refused one adds nothing to the count.
  EXPECT_TRUE(f.app().registry().alert()->starts_with("完成 0 项，失败 2 项"))
      << *f.app().registry().alert();
  EXPECT_NE(f.app().registry().alert()->find("nonexistent-2.txt"), std::string::npos);
}

TEST(ApplicationTest, WithoutATrayTheLastWindowEndsTheApplication) {
  AppFixture f;
  // The offscreen platform has no tray.
  EXPECT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
  EXPECT_EQ(f.app().tray(), nullptr);
  EXPECT_TRUE(QApplication::quitOnLastWindowClosed());
  // One transfer window however often it is asked for.
  EXPECT_EQ(f.app().transferWindow(), f.app().transferWindow());
  EXPECT_EQ(f.app().transferWindow()->windowTitle(), "文件传输");
  EXPECT_EQ(f.app().transferWindow()->size(), QSize(480, 160));
  f.app().transferWindow()->close();
  f.app().windows().open();
  f.app().browseFiles();
  f.app().searchFiles();
  BrowserWindow* search = f.app().windows().keyWindow();
  // A parent of −1 shows that the search was given a window of its own, not a tab in the one
  // already open.
  EXPECT_EQ(search->controller().state().request->parent, -1);
  ASSERT_TRUE(
      runUntil([&] { return search->controller().state().focus == window::Focus::search; }));
}

}  // namespace
}  // namespace pw::app
