// Work that waits for a window's first frame.
#include "app/first_frame.h"

#include <gtest/gtest.h>

#include <QEvent>
#include <QLabel>
#include <QPointer>
#include <QTest>
#include <QWindow>
#include <memory>
#include <vector>

#include "app_test_support.h"

namespace pw::app {
namespace {

using namespace std::chrono_literals;

// Records whether the window of a widget had been exposed and a frame of it
// painted when the call came.
struct Seen {
  int calls = 0;
  bool exposed = false;
  bool painted = false;
};

class PaintedLabel : public QLabel {
 public:
  using QLabel::QLabel;
  bool painted = false;

 protected:
  void paintEvent(QPaintEvent* event) override {
    painted = true;
    QLabel::paintEvent(event);
  }
};

TEST(FirstFrameTest, TheWorkComesOnceAfterTheFirstFrameOrWhenNoneComes) {
  testing::widgetApplication();
  struct Case {
    const char* what;
    bool show;     // the window is shown after the call
    bool already;  // ... or before it
    bool close;    // the window goes before any frame
    int calls;
    bool painted;
  };
  const Case cases[] = {
      {"shown after the call", true, false, false, 1, true},
      {"shown before the call", false, true, false, 1, true},
      {"never shown: the longest wait", false, false, false, 1, false},
      {"gone before its frame", false, false, true, 0, false},
  };
  for (const Case& c : cases) {
    auto window = std::make_unique<PaintedLabel>("帕翎");
    window->resize(300, 200);
    if (c.already) {
      window->show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get())) << c.what;
    }
    auto seen = std::make_shared<Seen>();
    QPointer<PaintedLabel> watched = window.get();
    afterFirstFrame(
        *window,
        [seen, watched] {
          ++seen->calls;
          seen->exposed = watched && watched->windowHandle()->isExposed();
          seen->painted = watched && watched->painted;
        },
        300ms);
    if (c.show) window->show();
    if (c.close) window.reset();
    if (c.calls > 0) {
      EXPECT_TRUE(QTest::qWaitFor([&] { return seen->calls > 0; }, 10000)) << c.what;
    }
    QTest::qWait(600);  // twice the longest wait: no second call, none for a gone window
    EXPECT_EQ(seen->calls, c.calls) << c.what;
    EXPECT_EQ(seen->exposed, c.painted) << c.what;
    EXPECT_EQ(seen->painted, c.painted) << c.what;
  }
}

}  // namespace
}  // namespace pw::app
