// The application's save panel: what it offers, what it answers for a chosen
// file and for a cancelled panel, and that every browser window's exports go
// through it.
#include "app/save_dialogs.h"

#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <functional>

#include "app/application.h"
#include "app/browser_window.h"
#include "app/window_manager.h"
#include "app_test_support.h"
#include "doubles/fake_volumes.h"
#include "test_support.h"

namespace pw::app {
namespace {

// Acts on the panel once it is up (it runs its own event loop).
void whenPanelOpens(std::function<void(QFileDialog*)> act) {
  auto* timer = new QTimer;
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, act] {
    auto* panel = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (!panel || !panel->isVisible()) return;
    timer->stop();
    timer->deleteLater();
    act(panel);
  });
  timer->start();
}

TEST(SaveDialogsTest, AnswersTheChosenFileOrNothing) {
  testing::widgetApplication();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  struct Case {
    const char* name;
    bool accept;
    QString typed;  // empty: the suggested name stays
    std::optional<std::string> answer;
  };
  const std::string base = dir.path().toStdString();
  const Case cases[] = {
      {"the suggested name", true, "", base + "/命中结果.csv"},
      {"a name typed over it", true, "导出.csv", base + "/导出.csv"},
      {"cancelled", false, "", std::nullopt},
  };
  QWidget window;
  window.resize(400, 300);
  window.show();
  for (const Case& c : cases) {
    bool seen = false;
    whenPanelOpens([&](QFileDialog* panel) {
      seen = true;
      EXPECT_EQ(panel->acceptMode(), QFileDialog::AcceptSave) << c.name;
      EXPECT_EQ(panel->parentWidget(), &window) << c.name;
      EXPECT_TRUE(panel->nameFilters().join(" ").contains("*.csv")) << c.name;
      if (!c.accept) {
        panel->reject();
        return;
      }
      panel->setDirectory(dir.path());
      // A missing control fails the case and closes the panel, so that the
      // panel's own loop ends either way.
      auto* field = panel->findChild<QLineEdit*>("fileNameEdit");
      auto* buttons = panel->findChild<QDialogButtonBox*>("buttonBox");
      QPushButton* save = buttons ? buttons->button(QDialogButtonBox::Save) : nullptr;
      if (!field || !save) {
        ADD_FAILURE() << c.name << ": the panel lacks its name field or 保存 button";
        panel->reject();
        return;
      }
      EXPECT_EQ(field->text(), "命中结果.csv") << c.name;
      if (!c.typed.isEmpty()) field->setText(c.typed);
      testing::saveScreen(panel, "save-panel");
      save->click();
    });
    SaveDialogs dialogs;
    EXPECT_EQ(dialogs.saveFile(&window, "命中结果.csv"), c.answer) << c.name;
    EXPECT_TRUE(seen) << c.name;
  }
}

TEST(SaveDialogsTest, TheApplicationsWindowsExportThroughIt) {
  testing::widgetApplication();
  platform::SettingsStore settings{""};
  platform::ManualClock clock;
  platform::FakeVolumes volumes;
  volumes.set({platform::Volume{"/", "计算机", platform::VolumeKind::internal, {}, 1, false}});
  {
    Application app(settings, clock, &volumes);
    BrowserWindow* w = app.windows().open();
    ASSERT_TRUE(w);
    EXPECT_TRUE(dynamic_cast<SaveDialogs*>(w->controller().services().dialogs));
  }
  testing::settle();
}

}  // namespace
}  // namespace pw::app
