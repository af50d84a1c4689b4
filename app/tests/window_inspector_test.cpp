// The inspector panel inside a browser window: it shows the selected row,
// and its star and copy-path buttons act on that row through the window's
// controller, on the offscreen platform.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPainter>
#include <QPdfWriter>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QToolButton>

#include "app/application.h"
#include "app/browser_window.h"
#include "app/window_manager.h"
#include "app_test_support.h"
#include "doubles/fake_volumes.h"
#include "inspector/inspector_panel.h"
#include "preview/file_artwork.h"
#include "test_support.h"

namespace pw::app {
namespace {

using platform::testing::runUntil;

// The application over the computer's own volume, with a window showing
// `folder` once its listing has been read.
struct FolderWindow {
  explicit FolderWindow(const QString& folder) {
    volumes.set({platform::Volume{"/", "计算机", platform::VolumeKind::internal, {}, 1, false}});
    app = std::make_unique<Application>(settings, clock, &volumes);
    w = app->windows().open(
        window::WindowRequest{QUuid::createUuid(), -1, QDir(folder).canonicalPath().toStdString()});
    listed = runUntil([&] { return !w->controller().state().reading; });
    QCoreApplication::processEvents();
  }
  platform::SettingsStore settings{""};
  platform::ManualClock clock;
  platform::FakeVolumes volumes;
  std::unique_ptr<Application> app;
  BrowserWindow* w = nullptr;
  bool listed = false;
};

TEST(WindowInspectorTest, PanelStarsAndCopiesTheSelectedRow) {
  testing::widgetApplication();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QFile note(dir.filePath("季度报告.txt"));
  ASSERT_TRUE(note.open(QIODevice::WriteOnly));
  note.write("收入与支出\n");
  note.close();

  {
    FolderWindow shown(dir.path());
    ASSERT_TRUE(shown.listed);
    BrowserWindow* w = shown.w;
    const auto& s = w->controller().state();
    ASSERT_EQ(s.browser.results().size(), 1u);
    ASSERT_TRUE(s.selectedIndex());  // the only row is selected
    const browser::BrowserFile row = s.browser.results()[*s.selectedIndex()];

    inspector::InspectorPanel* panel = w->inspectorPanel();
    ASSERT_TRUE(panel);
    EXPECT_TRUE(panel->isVisible());
    bool named = false;  // the panel is the selected row's
    const QString name = QString::fromStdString(row.displayName());
    for (auto* label : panel->findChildren<QLabel*>()) named = named || label->text() == name;
    // The name is selectable text that wraps inside long words.
    for (auto* text : panel->findChildren<QTextEdit*>())
      named = named || text->toPlainText() == name;
    EXPECT_TRUE(named);
    EXPECT_EQ(w->inspector()->width(), inspector::InspectorPanel::kWidth);

    // The star: the browser model gains the row, the new panel shows it starred.
    ASSERT_TRUE(panel->starButton());
    EXPECT_EQ(panel->starButton()->text(), "☆");
    panel->starButton()->click();
    QCoreApplication::processEvents();
    EXPECT_TRUE(w->controller().state().browser.starred().contains(row.id));
    panel = w->inspectorPanel();
    ASSERT_TRUE(panel);
    ASSERT_TRUE(panel->starButton());
    EXPECT_EQ(panel->starButton()->text(), "★");
    EXPECT_EQ(panel->starButton()->toolTip(), "取消收藏");

    // Copy path: the window reports it and the clipboard holds the path.
    QToolButton* copy = nullptr;
    for (auto* button : panel->findChildren<QToolButton*>()) {
      if (button->toolTip() == "复制文件路径") copy = button;
    }
    ASSERT_TRUE(copy);
    copy->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(w->controller().state().copied, "已复制路径");
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), row.path());
    testing::saveScreen(w->window(), "window-inspector");

    // A second click on the star takes it off again.
    w->inspectorPanel()->starButton()->click();
    QCoreApplication::processEvents();
    EXPECT_FALSE(w->controller().state().browser.starred().contains(row.id));
    ASSERT_TRUE(w->inspectorPanel());
    EXPECT_EQ(w->inspectorPanel()->starButton()->text(), "☆");

    // Without the inspector the panel goes.
    w->controller().setShowInspector(false);
    QCoreApplication::processEvents();
    EXPECT_FALSE(w->inspector()->isVisible());
    EXPECT_EQ(w->inspectorPanel(), nullptr);
  }
  testing::settle();
}

// A PDF selected in a folder: the inspector's picture is the first page on
// white paper, with what is drawn on it, not a blank tile.
TEST(WindowInspectorTest, APdfsPictureIsItsFirstPage) {
  testing::widgetApplication();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  platform::testing::ScopedEnv cache("XDG_CACHE_HOME", dir.filePath("cache").toStdString());
  QDir(dir.path()).mkpath("docs");
  {
    QPdfWriter pdf(dir.filePath("docs/年度报告.pdf"));
    QPainter painter(&pdf);
    // Shapes only: text would load fonts, which the leak checker blames.
    painter.fillRect(QRect(600, 600, 8700, 1400), QColor(0x1f, 0x6f, 0xb5));
    for (int line = 0; line < 12; ++line)
      painter.fillRect(QRect(600, 2600 + line * 700, 8000 - (line % 3) * 1500, 260), Qt::darkGray);
  }
  {
    FolderWindow docs(dir.filePath("docs"));
    ASSERT_TRUE(docs.listed);
    BrowserWindow* w = docs.w;
    ASSERT_EQ(w->controller().state().browser.results().size(), 1u);
    ASSERT_TRUE(runUntil([&] { return w->inspectorPanel() != nullptr; }));
    auto* artwork = w->inspectorPanel()->findChild<preview::FileArtwork*>();
    ASSERT_TRUE(artwork);
    ASSERT_TRUE(runUntil([&] { return artwork->icon().showsThumbnail(); }));
    QCoreApplication::processEvents();
    // The page's margin is white paper; its blue heading bar shows.
    const QImage shown = artwork->grab().toImage();
    int white = 0, blue = 0;
    for (int y = 0; y < shown.height(); y += 2) {
      for (int x = 0; x < shown.width(); x += 2) {
        const QColor c = shown.pixelColor(x, y);
        if (c.red() > 245 && c.green() > 245 && c.blue() > 245) ++white;
        if (c.blue() > 150 && c.red() < 80) ++blue;
      }
    }
    EXPECT_GT(white, 50);
    EXPECT_GT(blue, 10);
    testing::saveScreen(w->window(), "window-inspector-pdf");
  }
  testing::settle();
}

}  // namespace
}  // namespace pw::app
