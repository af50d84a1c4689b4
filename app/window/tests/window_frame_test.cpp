// The kept frame of a browser window: its stored bytes (golden JSON), values
// that read as none, and how a frame off every screen comes back.
#include "window/window_frame.h"

#include <gtest/gtest.h>

#include <string>

namespace pw::window {
namespace {

// Expected values are written as text, while the store holds raw bytes. Copying from begin to end
// leaves out a terminating zero, which would make the exact comparison with stored bytes fail.
platform::Bytes bytesOf(const std::string& text) {
  return platform::Bytes(text.begin(), text.end());
}

TEST(WindowFrameTest, StoredAsOneJsonObjectAndReadBack) {
  platform::SettingsStore store("");
  EXPECT_FALSE(storedFrame(store));
  storeFrame(store, {QRect(100, 80, 1400, 900), true});
  // Comparing bytes pins the alphabetical key order and the absence of spaces too, so a change of
  // either fails here even if the frame still reads back.
  EXPECT_EQ(store.bytes(keys::windowFrame),
            bytesOf(R"({"height":900,"maximized":true,"width":1400,"x":100,"y":80})"));
  EXPECT_EQ(storedFrame(store), (WindowFrame{QRect(100, 80, 1400, 900), true}));
  // Written by hand, in any key order, with negative places (a screen left of
  // the primary one).
  (void)store.set(keys::windowFrame,
                  bytesOf(R"({"x":-1200,"y":5,"width":1190,"height":755,"maximized":false})"));
  EXPECT_EQ(storedFrame(store), (WindowFrame{QRect(-1200, 5, 1190, 755), false}));
}

// Beside texts that are no JSON object, the entries break one demand at a time: a missing key, a
// width of 0 or below, a fraction or a string for a number, the number 1 for a boolean, and a
// width of 99999999999, which does not fit in a 32-bit int.
TEST(WindowFrameTest, DamagedValuesReadAsNone) {
  const char* damaged[] = {
      "",
      "not json",
      "[1,2,3,4]",
      R"({"x":1,"y":2,"width":3})",
      R"({"x":1,"y":2,"width":0,"height":5,"maximized":false})",
      R"({"x":1,"y":2,"width":-3,"height":5,"maximized":false})",
      R"({"x":1.5,"y":2,"width":3,"height":5,"maximized":false})",
      R"({"x":"1","y":2,"width":3,"height":5,"maximized":false})",
      R"({"x":1,"y":2,"width":3,"height":5,"maximized":1})",
      R"({"x":1,"y":2,"width":3,"height":5})",
      R"({"x":1,"y":2,"width":99999999999,"height":5,"maximized":false})",
  };
  for (const char* text : damaged) {
    SCOPED_TRACE(text);
    // A new store per text keeps the value of an earlier round from answering for this one.
    platform::SettingsStore store("");
    (void)store.set(keys::windowFrame, bytesOf(text));
    EXPECT_FALSE(storedFrame(store));
  }
  platform::SettingsStore typed("");
  (void)typed.set(keys::windowFrame, std::string("{}"));  // a string, not bytes
  EXPECT_FALSE(storedFrame(typed));
}

// A frame stays put when one screen shows enough of it, its top edge included: 100 by 100 pixels
// pass, 139 by 70 or a strip 60 wide do not. Otherwise it is centred on the primary screen: for
// 1190 by 755, x is (1920 - 1190) / 2 = 365 and y is (1160 - 755) / 2 = 202.5, cut to 202.
TEST(WindowFrameTest, AFrameOffEveryScreenMovesOntoThePrimaryOne) {
  const QRect primary(0, 0, 1920, 1160);  // available: without a panel
  const QRect left(-1280, 0, 1280, 1024);
  // The minimum wins over the screen's size: on 800 by 600 the frame becomes 1020 by 675 and is
  // placed at 0, 0, as plain centring would give x = (800 - 1020) / 2 = -110.
  const QSize minimum(1020, 675);
  struct Case {
    const char* name;
    QRect frame;
    std::vector<QRect> screens;
    QRect expected;
  };
  const Case cases[] = {
      {"on the primary screen it stays",
       QRect(100, 80, 1400, 900),
       {primary},
       QRect(100, 80, 1400, 900)},
      {"on the other screen it stays",
       QRect(-1200, 40, 1100, 700),
       {primary, left},
       QRect(-1200, 40, 1100, 700)},
      {"its title bar partly on a screen is reachable",
       QRect(1700, 200, 1190, 755),
       {primary},
       QRect(1700, 200, 1190, 755)},
      {"a corner of it on the screen, its title bar in it, is too little",
       QRect(1920 - 139, 1160 - 70, 1190, 755),
       {primary},
       QRect(365, 202, 1190, 755)},
      {"a strip of its left edge, title bar and all, is too little",
       QRect(1920 - 60, 200, 1190, 755),
       {primary},
       QRect(365, 202, 1190, 755)},
      {"a large part of it without its title bar is not reachable",
       QRect(300, -40, 1190, 755),
       {primary},
       QRect(365, 202, 1190, 755)},
      {"100 by 100 pixels with the title bar are enough",
       QRect(1920 - 100, 1160 - 100, 1190, 755),
       {primary},
       QRect(1920 - 100, 1160 - 100, 1190, 755)},
      {"across two screens, a usable part on either is enough",
       QRect(-1280 + 1200, 980, 1190, 755),
       {primary, left},
       QRect(-1280 + 1200, 980, 1190, 755)},
      {"on a screen that is gone it is centred on the primary one",
       QRect(-1200, 40, 1100, 700),
       {primary},
       QRect(410, 230, 1100, 700)},
      {"far right of every screen",
       QRect(5000, 300, 1190, 755),
       {primary, left},
       QRect(365, 202, 1190, 755)},
      {"above the screens", QRect(100, -2000, 1190, 755), {primary}, QRect(365, 202, 1190, 755)},
      {"larger than the primary screen it shrinks to it",
       QRect(4000, 0, 2560, 1600),
       {primary},
       QRect(0, 0, 1920, 1160)},
      {"never below the smallest window",
       QRect(4000, 0, 1190, 755),
       {QRect(0, 0, 800, 600)},
       QRect(0, 0, 1020, 675)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first screen listed counts as the primary one, so `left` has to stay second in the cases
    // that use it.
    QRect primaryOf = c.screens.front();
    EXPECT_EQ(fitOnScreens(c.frame, c.screens, primaryOf, minimum), c.expected);
  }
}

}  // namespace
}  // namespace pw::window
