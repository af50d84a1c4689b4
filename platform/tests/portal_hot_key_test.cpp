// The hot key through the desktop portal's global shortcuts, against a fake
// portal of our own (platform/testing/fake_portal.cpp) on a session bus of its
// own started by dbus-run-session: what the bind request holds, Activated
// running the press, releasing, and the portal missing or refusing.
#include <gtest/gtest.h>

#include "fake_portal.h"
#include "platform/search_shortcut.h"
#include "test_support.h"

namespace pw::platform {
namespace {

using testing::canRunFakePortal;
using testing::FakePortal;
using testing::runUntil;

// Sends "activate search" until a press arrives: the portal's Response to the
// bind may still be on its way when the first activation goes out.
bool pressUntilOpened(FakePortal& portal, const int& opened, int target) {
  for (int i = 0; i < 50 && opened < target; ++i) {
    portal.send("activate search");
    (void)QTest::qWaitFor([&] { return opened >= target; }, 200);
  }
  return opened == target;
}

class PortalHotKeyTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    testing::coreApplication();
    if (!canRunFakePortal()) GTEST_SKIP() << "dbus-run-session is not installed";
  }
};

// Without and with --early (Responses before the method replies).
TEST_P(PortalHotKeyTest, BindsCtrlAltSpaceAndAnActivationOpensTheSearch) {
  QStringList options;
  if (GetParam()) options << "--early";
  FakePortal portal(options);
  ASSERT_FALSE(portal.address().empty());
  SearchShortcut shortcut(portalHotKey(portal.address()));
  int opened = 0;
  shortcut.setOpenSearch([&] { ++opened; });
  shortcut.configure(true);
  EXPECT_TRUE(shortcut.armed());
  EXPECT_EQ(shortcut.error(), std::nullopt);

  auto session = portal.next("session");
  ASSERT_TRUE(session);
  const QString path = session->value(1);
  EXPECT_TRUE(path.startsWith("/org/freedesktop/portal/desktop/session/")) << path.toStdString();
  auto bind = portal.next("bind");
  ASSERT_TRUE(bind);
  EXPECT_EQ(*bind, (QStringList{"bind", path, "search", "搜索文件", "CTRL+ALT+space"}));
  EXPECT_EQ(portal.seen("bind").size(), 1u);  // one shortcut, bound once

  ASSERT_TRUE(pressUntilOpened(portal, opened, 1));
  // Another shortcut id of the same session is not ours.
  portal.send("activate other");
  portal.send("activate search");
  ASSERT_TRUE(runUntil([&] { return opened >= 2; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(shortcut.error(), std::nullopt);
  EXPECT_TRUE(shortcut.armed());

  // On again: nothing new is asked of the portal.
  shortcut.configure(true);
  EXPECT_EQ(portal.seen("session").size(), 1u);

  // Off closes the session; on again opens a new one and binds again.
  shortcut.configure(false);
  auto closed = portal.next("close");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->value(1), path);
  EXPECT_FALSE(shortcut.armed());
  shortcut.configure(true);
  auto again = portal.next("bind");
  ASSERT_TRUE(again);
  EXPECT_NE(again->value(1), path);
  ASSERT_TRUE(pressUntilOpened(portal, opened, 3));
}

INSTANTIATE_TEST_SUITE_P(Replies, PortalHotKeyTest, ::testing::Bool());

TEST(PortalHotKeyFailureTest, MissingOrRefusingPortals) {
  testing::coreApplication();
  if (!canRunFakePortal()) GTEST_SKIP() << "dbus-run-session is not installed";
  const QString noInstall = SearchShortcut::kInstallFailed;
  const QString refused = SearchShortcut::kGrabRefused;
  struct Case {
    QStringList options;
    QString error;
    bool sessionLeftOpen;  // whether the portal saw a session that we must close
  };
  const std::vector<Case> cases = {
      {{"--no-name"}, noInstall, false},       // no portal on the bus
      {{"--version", "0"}, noInstall, false},  // a portal without the interface
      {{"--refuse-session"}, refused, false},  // the session is refused
      {{"--refuse-bind"}, refused, true},      // the user declined
      {{"--unbound"}, refused, true},          // success without our shortcut
      {{"--refuse-bind", "--early"}, refused, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.join(' ').toStdString());
    FakePortal portal(c.options);
    ASSERT_FALSE(portal.address().empty());
    SearchShortcut shortcut(portalHotKey(portal.address()));
    int opened = 0;
    shortcut.setOpenSearch([&] { ++opened; });
    shortcut.configure(true);
    ASSERT_TRUE(runUntil([&] { return shortcut.error().has_value(); }));
    EXPECT_EQ(shortcut.error(), c.error);
    EXPECT_FALSE(shortcut.armed());
    if (c.sessionLeftOpen) {
      // The refused session is given back.
      EXPECT_TRUE(portal.next("close"));
    }
    // A press the portal sends anyway changes nothing.
    portal.send("activate search");
    EXPECT_TRUE(portal.next("activated"));
    QTest::qWait(50);
    EXPECT_EQ(opened, 0);
    // Switching off clears the message; on again asks again and fails alike.
    shortcut.configure(false);
    EXPECT_EQ(shortcut.error(), std::nullopt);
    shortcut.configure(true);
    ASSERT_TRUE(runUntil([&] { return shortcut.error().has_value(); }));
    EXPECT_EQ(shortcut.error(), c.error);
  }
}

// The portal ending our session (it restarted, the user revoked it): the key
// is gone, and the settings window says so.
TEST(PortalHotKeyFailureTest, ASessionClosedByThePortalDisarms) {
  testing::coreApplication();
  if (!canRunFakePortal()) GTEST_SKIP() << "dbus-run-session is not installed";
  FakePortal portal({});
  ASSERT_FALSE(portal.address().empty());
  SearchShortcut shortcut(portalHotKey(portal.address()));
  int opened = 0;
  shortcut.setOpenSearch([&] { ++opened; });
  shortcut.configure(true);
  ASSERT_TRUE(portal.next("bind"));
  ASSERT_TRUE(pressUntilOpened(portal, opened, 1));
  portal.send("close-all");
  ASSERT_TRUE(runUntil([&] { return shortcut.error().has_value(); }));
  EXPECT_EQ(shortcut.error(), QString(SearchShortcut::kGrabRefused));
  EXPECT_FALSE(shortcut.armed());
  shortcut.configure(true);
  EXPECT_EQ(shortcut.error(), std::nullopt);
  ASSERT_TRUE(pressUntilOpened(portal, opened, 2));
}

}  // namespace
}  // namespace pw::platform
