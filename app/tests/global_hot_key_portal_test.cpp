// The global hot key through the desktop portal, as a Wayland session has
// it: the application's shortcut over a fake portal (its own session bus,
// under dbus-run-session); the setting binds Ctrl+Alt+Space, an activation
// opens a stand-alone window at home with the search field focused, and a
// portal that refuses shows its message under the settings toggle.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>

#include "app/application.h"
#include "app/browser_window.h"
#include "app/window_manager.h"
#include "app/workspace_settings.h"
#include "app_test_support.h"
#include "doubles/fake_volumes.h"
#include "fake_portal.h"
#include "platform/search_shortcut.h"
#include "test_support.h"
#include "window/preferences.h"

namespace pw::app {
namespace {

using platform::testing::FakePortal;
using platform::testing::runUntil;

// Made before the portal helper starts, so that the process's application
// object is the widget one.
struct WidgetsFirst {
  WidgetsFirst() { testing::widgetApplication(); }
};

struct PortalApplication {
  explicit PortalApplication(const QStringList& options) : portal(options) {
    volumes.set({platform::Volume{"/", "计算机", platform::VolumeKind::internal, {}, 1, false}});
    app = std::make_unique<Application>(settings, clock, &volumes);
    // The portal of this test's bus stands in for the session's.
    if (!portal.address().empty()) {
      platform::SearchShortcut::shared().setGrab(platform::portalHotKey(portal.address()));
    }
  }
  ~PortalApplication() {
    (void)settings.set(window::keys::globalSearch, false);
    platform::SearchShortcut::shared().setGrab(nullptr);
    app.reset();
    testing::settle();
  }
  WidgetsFirst widgets;
  FakePortal portal;
  platform::SettingsStore settings{""};
  platform::ManualClock clock;
  platform::FakeVolumes volumes;
  std::unique_ptr<Application> app;
};

TEST(GlobalHotKeyPortalTest, AnActivationOpensASearchWindowAtHome) {
  if (!platform::testing::canRunFakePortal()) GTEST_SKIP() << "dbus-run-session is missing";
  PortalApplication f({});
  ASSERT_FALSE(f.portal.address().empty());
  f.app->windows().open();
  (void)f.settings.set(window::keys::globalSearch, true);
  auto bind = f.portal.next("bind");
  ASSERT_TRUE(bind);
  EXPECT_EQ(bind->mid(2), (QStringList{"search", "搜索文件", "CTRL+ALT+space"}));
  EXPECT_EQ(platform::SearchShortcut::shared().error(), std::nullopt);

  size_t before = f.app->windows().windowCount();
  // The first activation may cross the portal's answer to the bind.
  for (int i = 0; i < 50 && f.app->windows().windowCount() == before; ++i) {
    f.portal.send("activate search");
    (void)QTest::qWaitFor([&] { return f.app->windows().windowCount() > before; }, 200);
  }
  ASSERT_EQ(f.app->windows().windowCount(), before + 1);
  BrowserWindow* opened = f.app->windows().keyWindow();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->controller().state().browser.directory(), browser::Browser::home());
  ASSERT_TRUE(
      runUntil([&] { return opened->controller().state().focus == window::Focus::search; }));

  // Off: the session goes, and activations of it open nothing.
  (void)f.settings.set(window::keys::globalSearch, false);
  EXPECT_TRUE(f.portal.next("close"));
  EXPECT_FALSE(platform::SearchShortcut::shared().armed());
}

TEST(GlobalHotKeyPortalTest, ARefusalShowsUnderTheToggle) {
  if (!platform::testing::canRunFakePortal()) GTEST_SKIP() << "dbus-run-session is missing";
  struct Case {
    QStringList options;
    QString message;
  };
  const std::vector<Case> cases = {
      {{"--version", "0"}, "无法启用全局搜索快捷键。"},
      {{"--refuse-bind"}, "无法使用 Ctrl+Alt+空格，请检查是否与其他快捷键冲突。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.join(' ').toStdString());
    PortalApplication f(c.options);
    ASSERT_FALSE(f.portal.address().empty());
    f.app->windows().open();
    auto* form = qobject_cast<WorkspaceSettings*>(f.app->settingsWindow());
    ASSERT_TRUE(form);
    QCheckBox* toggle = form->toggle(window::keys::globalSearch);
    ASSERT_TRUE(toggle && form->shortcutError());
    toggle->click();
    ASSERT_TRUE(runUntil([&] { return !form->shortcutError()->text().isEmpty(); }));
    EXPECT_EQ(form->shortcutError()->text(), c.message);
    EXPECT_FALSE(form->shortcutError()->isHidden());
    testing::saveScreen(form, c.options.size() == 1 ? "settings-hot-key-portal-refused"
                                                    : "settings-hot-key-no-portal");
    toggle->click();
    EXPECT_EQ(form->shortcutError()->text(), "");
    EXPECT_TRUE(form->shortcutError()->isHidden());
    form->close();
  }
}

}  // namespace
}  // namespace pw::app
