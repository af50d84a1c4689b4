// The go-to-folder sheet and the breadcrumb row in a real window on the
// offscreen platform, with screenshots.
#include <gtest/gtest.h>

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <filesystem>

#include "app/application.h"
#include "app/browser_window.h"
#include "app/folder_navigation_views.h"
#include "app/window_manager.h"
#include "app_test_support.h"
#include "doubles/fake_volumes.h"
#include "platform/runtime/worker_queue.h"
#include "test_support.h"

namespace pw::app {
namespace {

namespace fs = std::filesystem;
using platform::testing::runUntil;
using platform::testing::TempDir;
using Sheet = window::BrowserController::Sheet;

struct Fixture {
  Fixture() {
    testing::widgetApplication();
    volumes.set({platform::Volume{"/", "计算机", platform::VolumeKind::internal, {}, 1, false}});
    // Built in the body instead of an initializer, so that the widget application exists and the
    // volume list is filled before the constructor runs.
    app = std::make_unique<Application>(settings, clock, &volumes);
  }
  ~Fixture() {
    // Destroyed by hand so that the settling afterwards runs while the settings, clock and volumes
    // are still alive.
    app.reset();
    testing::settle();
  }
  // Opens a window at the folder under a fresh id and returns it once the reading flag has
  // cleared. A timeout is only recorded as a failure and the window is still returned, because a
  // fatal assertion cannot be used in a function that returns a value.
  BrowserWindow* open(const std::string& folder) {
    BrowserWindow* w = app->windows().open(window::WindowRequest{QUuid::createUuid(), -1, folder});
    w->window()->resize(1190, 755);
    EXPECT_TRUE(runUntil([&] { return !w->controller().state().reading; }));
    testing::settle();
    return w;
  }
  platform::SettingsStore settings{""};
  platform::ManualClock clock;
  platform::FakeVolumes volumes;
  std::unique_ptr<Application> app;
};

// Takes one window through two sheets: the first is emptied, refilled with a space and dismissed,
// the second navigates. The folder is checked after each key that could have moved it.
TEST(GoToFolderSheetTest, TheSheetOpensTheTypedFolderAndEscapeOnlyCloses) {
  TempDir root;
  fs::create_directories(root / "a/b");
  fs::create_directories(root / "a/sibling");
  Fixture f;
  BrowserWindow* w = f.open(root / "a/b");
  w->controller().showPathDialog();
  auto* sheet = qobject_cast<GoToFolderSheet*>(w->sheet(Sheet::goToFolder));
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
  EXPECT_EQ(sheet->parentWidget(), w);
  EXPECT_EQ(sheet->width(), 480);
  EXPECT_EQ(sheet->field()->text().toStdString(), root / "a/b");
  EXPECT_EQ(sheet->field()->placeholderText(), "输入完整路径或相对路径");
  EXPECT_EQ(sheet->cancelButton()->text(), "取消");
  EXPECT_EQ(sheet->goButton()->text(), "前往");
  EXPECT_TRUE(sheet->goButton()->isDefault());
  testing::saveScreen(sheet, "go-to-folder-sheet");

  // An empty field disables "前往"; spaces count as text.
  sheet->field()->selectAll();
  // With the whole text selected, one Backspace empties the field.
  QTest::keyClick(sheet->field(), Qt::Key_Backspace);
  EXPECT_FALSE(sheet->goButton()->isEnabled());
  // Return in the empty field must leave the folder as it is, and the same sheet goes on taking
  // keys below.
  QTest::keyClick(sheet->field(), Qt::Key_Return);
  EXPECT_EQ(w->controller().state().browser.directory(), root / "a/b");
  QTest::keyClicks(sheet->field(), " ");
  EXPECT_TRUE(sheet->goButton()->isEnabled());

  // Escape closes without navigating.
  QTest::keyClick(sheet, Qt::Key_Escape);
  EXPECT_FALSE(w->controller().state().enteringPath);
  EXPECT_EQ(w->controller().state().browser.directory(), root / "a/b");
  // The state flag clears at once but the sheet goes later, so this waits. Without the wait, the
  // next lookup could find the old sheet instead of a new one.
  ASSERT_TRUE(runUntil([&] { return w->sheet(Sheet::goToFolder) == nullptr; }));

  // Return takes the typed path relative to the shown folder.
  w->controller().showPathDialog();
  // Looked up again because the earlier pointer belongs to the closed sheet and must not be used.
  sheet = qobject_cast<GoToFolderSheet*>(w->sheet(Sheet::goToFolder));
  ASSERT_TRUE(sheet);
  sheet->field()->selectAll();
  QTest::keyClicks(sheet->field(), "../sibling");
  QTest::keyClick(sheet->field(), Qt::Key_Return);
  // From a/b, "../sibling" goes up to a and down to a/sibling. The stored folder holds no "..",
  // and it has changed by the time the key event returns, so nothing is awaited here.
  EXPECT_EQ(w->controller().state().browser.directory(), root / "a/sibling");
  ASSERT_TRUE(runUntil([&] { return w->sheet(Sheet::goToFolder) == nullptr; }));
}

// The button of each component, its font weight and whether a chevron
// stands before it.
struct Shown {
  std::string label;
  bool semibold;
  bool chevron;
};

// Reads the row back from the strip's child list, which follows creation order, not screen
// position. A chevron label sets a flag that the next button takes and clears: button, chevron,
// button gives false, then true.
std::vector<Shown> shownCrumbs(BreadcrumbRow* row) {
  std::vector<Shown> out;
  QWidget* strip = row->widget();
  bool chevron = false;
  for (QObject* child : strip->children()) {
    auto* widget = qobject_cast<QWidget*>(child);
    // The child list can also hold objects that are not widgets, such as a layout.
    if (!widget) continue;
    if (widget->property("symbol").toString() == "chevron.right" && qobject_cast<QLabel*>(widget)) {
      chevron = true;
    } else if (auto* button = qobject_cast<QToolButton*>(widget)) {
      // Only the exact DemiBold weight counts, so a bold button would read as not semibold.
      out.push_back(
          {button->text().toStdString(), button->font().weight() == QFont::DemiBold, chevron});
      chevron = false;
    }
  }
  return out;
}

// A window confined to `root` on its own services, shown at `folder`.
struct ConfinedWindow {
  // Puts the window together from a browser model, a services bundle and a controller, without an
  // Application. The controller is told that the window is shown only after show().
  ConfinedWindow(const std::string& root, const std::string& folder) {
    testing::widgetApplication();
    browser::Browser model(registry);
    model.navigationRoots = {root};
    model.scope = browser::Scope::directory(folder);
    window::WindowServices services{registry, search, commands, connections, folders,
                                    settings, clock,  queue,    nullptr};
    auto controller = std::make_unique<window::BrowserController>(
        services, model, std::nullopt, std::vector<sources::Device>{sources::Device::startup()});
    view = std::make_unique<BrowserWindow>(std::move(controller));
    view->resize(1190, 755);
    view->show();
    view->controller().windowShown();
  }
  ~ConfinedWindow() {
    // The view goes first, while the services its controller was given still exist.
    view.reset();
    testing::settle();
  }
  // Waits for the folder to be listed and the views to follow.
  void listed() {
    window::BrowserController& c = view->controller();
    // A timeout here is fatal only to this function: it returns early and the calling test carries
    // on.
    ASSERT_TRUE(runUntil([&] { return !c.state().reading; }));
    testing::settle();
  }
  platform::SettingsStore settings{""};
  platform::ManualClock clock;
  // Must stay below the settings, since members are initialized in declaration order and this one
  // takes them.
  window::RecordingSourceRegistry registry{settings};
  window::CoreSearchBackend search;
  window::RecordingFileCommands commands;
  window::RecordingStorageConnections connections;
  window::DiskFolderReader folders;
  platform::WorkerQueue queue{1};
  std::unique_ptr<BrowserWindow> view;
};

// The navigation root is "top", so the temporary folders above it must not appear:
// top/middle/current gives exactly three components.
TEST(BreadcrumbRowTest, TwoLevelsBelowARootShowThreeComponentsTheLastSemibold) {
  TempDir root;
  std::string top = root / "top";
  std::string deep = top + "/middle/current";
  fs::create_directories(deep);
  ConfinedWindow w(top, deep);
  window::BrowserController& c = w.view->controller();
  w.listed();
  BreadcrumbRow* row = w.view->breadcrumbRow();
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->isVisible());
  EXPECT_EQ(row->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(row->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  auto crumbs = shownCrumbs(row);
  ASSERT_EQ(crumbs.size(), 3u);
  EXPECT_EQ(crumbs[0].label, "top");
  EXPECT_EQ(crumbs[1].label, "middle");
  EXPECT_EQ(crumbs[2].label, "current");
  EXPECT_FALSE(crumbs[0].chevron);  // the navigation root
  EXPECT_TRUE(crumbs[1].chevron);
  EXPECT_TRUE(crumbs[2].chevron);
  EXPECT_FALSE(crumbs[0].semibold);
  EXPECT_FALSE(crumbs[1].semibold);
  EXPECT_TRUE(crumbs[2].semibold);
  // A short path starts at the left.
  EXPECT_LT(row->components().front()->mapTo(row, QPoint(0, 0)).x(), 10);
  testing::saveScreen(w.view.get(), "breadcrumbs");

  // A click opens that component's folder.
  QTest::mouseClick(row->components()[1], Qt::LeftButton);
  EXPECT_EQ(c.state().browser.directory(), top + "/middle");
}

TEST(BreadcrumbRowTest, ALongPathScrollsToItsEndForEveryFolder) {
  TempDir root;
  std::string top = root / "top";
  std::string deep = top;
  // Nests eight folders numbered 0 to 7 below "top", enough long names to overflow the row at the
  // window's width.
  for (int i = 0; i < 8; ++i) deep += "/一个名字相当长的文件夹-" + std::to_string(i);
  fs::create_directories(deep);
  ConfinedWindow w(top, deep);
  window::BrowserController& c = w.view->controller();
  w.listed();
  BreadcrumbRow* row = w.view->breadcrumbRow();
  auto check = [&](const std::string& label) {
    QScrollBar* bar = row->horizontalScrollBar();
    // Without an overflow the maximum would be 0 and the next comparison would hold without any
    // scrolling.
    EXPECT_GT(bar->maximum(), 0) << label;
    EXPECT_EQ(bar->value(), bar->maximum()) << label;
    QWidget* current = row->components().back();
    // The right edge of the last component in viewport coordinates; between 0 and the viewport's
    // width, the end of the path is in view.
    QPoint end = current->mapTo(row->viewport(), QPoint(current->width(), 0));
    EXPECT_LE(end.x(), row->viewport()->width()) << label;
    EXPECT_GE(end.x(), 0) << label;
  };
  check("first");
  testing::saveScreen(w.view.get(), "breadcrumbs-long");
  // Up one folder: a new row, again at its end.
  c.goUp();
  w.listed();
  // Leaving the folder numbered 7 makes number 6 the last component.
  EXPECT_EQ(shownCrumbs(row).back().label, "一个名字相当长的文件夹-6");
  check("after going up");
}

}  // namespace
}  // namespace pw::app
