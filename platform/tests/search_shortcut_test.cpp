// The hot key's registration states and messages over a fake mechanism.
#include "platform/search_shortcut.h"

#include <gtest/gtest.h>
#include <QSignalSpy>

#include "test_support.h"

namespace pw::platform {
namespace {

// Stands in for the system's hot key mechanism. The shortcut owns the grab through a unique_ptr,
// so counts, switches and callbacks live in a Log that the test keeps. The grab holds it by
// reference, which is why each test declares its Log before the shortcut: it must outlive it.
struct FakeGrab final : HotKeyGrab {
  struct Log {
    int installs = 0, grabs = 0, releases = 0;
    // Read at the moment of the call, so a test can change the outcome between two configure
    // calls.
    bool installWorks = true, grabWorks = true;
    std::function<void()> press;
    std::function<void(HotKeyFailure)> fail;
  };
  explicit FakeGrab(Log& log) : log(log) {}
  bool install(HotKeyEvents events) override {
    ++log.installs;
    // A failed install keeps neither callback, so a test can press or fail the key only after an
    // install that worked.
    if (log.installWorks) {
      log.press = std::move(events.pressed);
      log.fail = std::move(events.failed);
    }
    return log.installWorks;
  }
  bool grab() override {
    ++log.grabs;
    return log.grabWorks;
  }
  void release() override { ++log.releases; }
  Log& log;
};

TEST(SearchShortcutTest, StatesAndMessages) {
  testing::coreApplication();
  struct Step {
    bool enable;
    bool installWorks, grabWorks;
    // Totals since the start of the table, not per step: the refused fifth row expects 2 grabs,
    // one from the first row and its own.
    int installs, grabs, releases;  // counts after the step
    bool armed;
    std::optional<QString> error;
  };
  const QString refused = SearchShortcut::kGrabRefused;
  const QString noInstall = SearchShortcut::kInstallFailed;
  // One shortcut walks through the rows in order, so each row depends on the state left by those
  // before it. Releases stay at 1 after the refused grab is switched off, because that grab never
  // held the key.
  std::vector<Step> steps = {
      {true, true, true, 1, 1, 0, true, std::nullopt},    // registered
      {true, true, true, 1, 1, 0, true, std::nullopt},    // on again: nothing new
      {false, true, true, 1, 1, 1, false, std::nullopt},  // released, listener kept
      {false, true, true, 1, 1, 1, false, std::nullopt},  // off again: nothing
      {true, true, false, 1, 2, 1, false, refused},       // refused by the system
      {false, true, true, 1, 2, 1, false, std::nullopt},  // off clears the message
      {true, true, true, 1, 3, 1, true, std::nullopt},    // the listener is reused
  };
  FakeGrab::Log log;
  SearchShortcut shortcut(std::make_unique<FakeGrab>(log));
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const Step& s = steps[i];
    log.installWorks = s.installWorks;
    log.grabWorks = s.grabWorks;
    shortcut.configure(s.enable);
    EXPECT_EQ(log.installs, s.installs);
    EXPECT_EQ(log.grabs, s.grabs);
    EXPECT_EQ(log.releases, s.releases);
    EXPECT_EQ(shortcut.armed(), s.armed);
    EXPECT_EQ(shortcut.error(), s.error);
  }
}

TEST(SearchShortcutTest, AFailedInstallIsTriedAgainAndNoMechanismFails) {
  testing::coreApplication();
  FakeGrab::Log log;
  log.installWorks = false;
  SearchShortcut shortcut(std::make_unique<FakeGrab>(log));
  QSignalSpy spy(&shortcut, &SearchShortcut::errorChanged);
  shortcut.configure(true);
  EXPECT_EQ(shortcut.error(), QString(SearchShortcut::kInstallFailed));
  // Without a listener the key is not even asked for.
  EXPECT_EQ(log.grabs, 0);
  EXPECT_FALSE(shortcut.installed());
  shortcut.configure(true);  // the same message again: cleared and set, told twice more
  EXPECT_EQ(log.installs, 2);
  log.installWorks = true;
  shortcut.configure(true);
  EXPECT_EQ(log.installs, 3);
  EXPECT_TRUE(shortcut.armed());
  EXPECT_EQ(shortcut.error(), std::nullopt);
  // One signal for the first failure, two for the repeated one (cleared, then set) and one when
  // success clears the message: 1 + 2 + 1 = 4.
  EXPECT_EQ(spy.count(), 4);

  // With no mechanism given, switching on reports the same message as a failed install, and
  // switching off clears it.
  SearchShortcut none;
  none.configure(true);
  EXPECT_EQ(none.error(), QString(SearchShortcut::kInstallFailed));
  none.configure(false);
  EXPECT_EQ(none.error(), std::nullopt);
}

TEST(SearchShortcutTest, APressRunsTheActionOnALaterTurn) {
  testing::coreApplication();
  FakeGrab::Log log;
  SearchShortcut shortcut(std::make_unique<FakeGrab>(log));
  shortcut.configure(true);
  ASSERT_TRUE(log.press);
  log.press();  // no action yet: nothing happens
  // Lets anything queued by the first press run while there is still no action. Left pending, it
  // could run the action set below and be counted together with the second press.
  QCoreApplication::processEvents();
  int opened = 0;
  shortcut.setOpenSearch([&] { ++opened; });
  log.press();
  // The press returns before the action has run; the event loop has to turn first, which runUntil
  // sees to.
  EXPECT_EQ(opened, 0);
  ASSERT_TRUE(testing::runUntil([&] { return opened == 1; }));
}

// A mechanism that answers later (the portal): a refusal disarms and tells
// the user; an unavailable listener makes the next configure install again.
TEST(SearchShortcutTest, LaterFailuresOfAMechanism) {
  testing::coreApplication();
  FakeGrab::Log log;
  SearchShortcut shortcut(std::make_unique<FakeGrab>(log));
  shortcut.configure(true);
  ASSERT_TRUE(shortcut.armed() && log.fail);
  // The failure takes effect within the call: the checks below run without a turn of the event
  // loop.
  log.fail(HotKeyFailure::refused);
  EXPECT_FALSE(shortcut.armed());
  EXPECT_TRUE(shortcut.installed());
  EXPECT_EQ(shortcut.error(), QString(SearchShortcut::kGrabRefused));
  shortcut.configure(true);  // asks again with the same listener
  EXPECT_EQ(log.installs, 1);
  EXPECT_EQ(log.grabs, 2);
  EXPECT_EQ(shortcut.error(), std::nullopt);
  log.fail(HotKeyFailure::unavailable);
  EXPECT_FALSE(shortcut.armed());
  EXPECT_FALSE(shortcut.installed());
  EXPECT_EQ(shortcut.error(), QString(SearchShortcut::kInstallFailed));
  shortcut.configure(false);
  EXPECT_EQ(shortcut.error(), std::nullopt);
  EXPECT_EQ(log.releases, 0);  // nothing was held
  // An unavailable listener is not reused, unlike after a refusal: installs go from 1 to 2 and
  // grabs from 2 to 3.
  shortcut.configure(true);
  EXPECT_EQ(log.installs, 2);
  EXPECT_EQ(log.grabs, 3);
  EXPECT_TRUE(shortcut.armed());
}

TEST(SearchShortcutTest, TheSessionChoosesTheMechanism) {
  struct Case {
    const char* platform;
    const char* waylandDisplay;
    bool x11;
    HotKeyMechanism expected;
  };
  // The Qt platform name is weighed first: "offscreen" gives none even with a Wayland display set,
  // and "wayland-egl" gives the portal without one. Under "xcb" a Wayland display wins over the
  // x11 flag, and the flag decides when that display is empty.
  const Case cases[] = {
      {"xcb", "", true, HotKeyMechanism::x11},
      {"xcb", "", false, HotKeyMechanism::none},
      {"xcb", "wayland-0", true, HotKeyMechanism::portal},  // XWayland
      {"wayland", "wayland-0", false, HotKeyMechanism::portal},
      {"wayland-egl", "", false, HotKeyMechanism::portal},
      {"offscreen", "", false, HotKeyMechanism::none},
      {"offscreen", "wayland-0", false, HotKeyMechanism::none},
      {"minimal", "", false, HotKeyMechanism::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + " / " + c.waylandDisplay);
    EXPECT_EQ(hotKeyMechanism(c.platform, c.waylandDisplay, c.x11), c.expected);
  }
}

}  // namespace
}  // namespace pw::platform
