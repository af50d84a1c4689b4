// A window's status bar follows the application's operation queue: a
// running batch shows in its right block, whose symbol opens the transfer
// window. Offscreen, with a screenshot.
#include <gtest/gtest.h>

#include <QTest>
#include <QToolButton>
#include <filesystem>

#include "app/application.h"
#include "app/browser_window.h"
#include "app/window_manager.h"
#include "app_test_support.h"
#include "doubles/fake_volumes.h"
#include "fileops/file_item.h"
#include "frame_ui/status_bar_view.h"
#include "test_support.h"

namespace pw::app {
namespace {

namespace fs = std::filesystem;
using platform::testing::runUntil;
using platform::testing::TempDir;

// The status bar's transfer symbol (a button without text), if shown.
QToolButton* transferButton(frame_ui::StatusBarView* bar) {
  testing::settle();  // the items of earlier renders are gone
  for (auto* button : bar->findChildren<QToolButton*>()) {
    if (button->toolTip() == "文件传输") return button;
  }
  return nullptr;
}

// The visible top-level window titled "文件传输", if any.
QWidget* shownTransferWindow() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->isVisible() && widget->windowTitle() == "文件传输") return widget;
  }
  return nullptr;
}

TEST(WindowTransfersTest, TheRunningBatchShowsInTheStatusBarAndOpensTheTransferWindow) {
  testing::widgetApplication();
  TempDir root;
  fs::create_directories(root / "work");
  platform::SettingsStore settings{""};
  platform::ManualClock clock;
  platform::FakeVolumes volumes;
  volumes.set({platform::Volume{"/", "计算机", platform::VolumeKind::internal, {}, 1, false}});
  auto app = std::make_unique<Application>(settings, clock, &volumes);
  fileops::FileOperations& queue = app->operations();

  BrowserWindow* w =
      app->windows().open(window::WindowRequest{QUuid::createUuid(), -1, root / "work"});
  w->window()->resize(1190, 755);
  ASSERT_TRUE(runUntil([&] { return !w->controller().state().reading; }));
  testing::settle();
  auto* bar = w->findChild<frame_ui::StatusBarView*>();
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(transferButton(bar), nullptr) << "an idle queue shows no transfer block";

  // Many small edits, paused at once, so that the batch is still running
  // while the window is looked at.
  fileops::Batch edits;
  std::string target = fs::canonical(root / "work").string();
  for (int i = 0; i < 400; ++i) {
    edits.push_back(
        fileops::FileEdit::CreateFolder{fileops::fileUrl(target), QString("f%1").arg(i)});
  }
  queue.submit(std::move(edits), false, false, false, nullptr);
  ASSERT_TRUE(queue.running());
  queue.pause();
  ASSERT_TRUE(runUntil([&] { return transferButton(bar) != nullptr; }));
  ASSERT_NE(bar->button("继续"), nullptr) << "the block shows the paused batch";
  testing::saveScreen(w->window(), "window-transfer-block");

  EXPECT_EQ(shownTransferWindow(), nullptr);
  QTest::mouseClick(transferButton(bar), Qt::LeftButton);
  testing::settle();
  QWidget* transfers = shownTransferWindow();
  ASSERT_NE(transfers, nullptr) << "the symbol opens the transfer window";
  EXPECT_EQ(transfers, app->transferWindow()) << "the application's one transfer window";
  transfers->close();
  testing::settle();

  // The pause button of the block resumes the application's queue.
  QTest::mouseClick(bar->button("继续"), Qt::LeftButton);
  EXPECT_FALSE(queue.paused());
  ASSERT_TRUE(runUntil([&] { return !queue.running(); }));
  EXPECT_TRUE(runUntil([&] { return transferButton(bar) == nullptr; }));
  EXPECT_TRUE(fs::is_directory(root / "work/f399"));

  app.reset();
  testing::settle();
}

}  // namespace
}  // namespace pw::app
