// What the start-up and typing benchmarks read off a running window: the
// moment each frame of it has been painted, what the result area and its
// count showed in that frame, and how late the event loop serves a timer
// (how long the main thread was kept from it). Nothing here runs unless a
// benchmark, or main() on the probe's request, makes it.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QWidget;

namespace pw::app {

class BrowserWindow;

// The monotonic clock's reading in nanoseconds (CLOCK_MONOTONIC), which
// another process can compare with its own.
int64_t monotonicNanos();

// What the search results of a window show now: the query of the shown
// rows, the count in the result header and the rows the list holds.
struct ShownResults {
  std::string field;   // the search field's text
  std::string query;   // the request the shown rows answer; empty for none
  int64_t count = -1;  // the number in the header's badge; -1 when it shows none
  size_t rows = 0;     // rows of the list
  bool searching = false;
  // The result area shows a working state: searching, or the locations
  // being organised.
  bool working = false;
  std::string firstRow;  // the name of the first row, if any

  friend bool operator==(const ShownResults&, const ShownResults&) = default;
};
ShownResults shownResults(BrowserWindow& window);

// Calls `painted` each time a frame of the top-level widget `top` has been
// painted and handed to the window system (after its update request was
// served). A child of `top`: it goes with it.
class FrameWatch : public QObject {
 public:
  FrameWatch(QWidget& top, std::function<void()> painted);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget& top_;
  std::function<void()> painted_;
  bool inside_ = false;
};

// A timer of the event loop, every `interval`, that records how late each
// tick comes: a tick that comes 40 ms late means the main thread was busy
// for at least that long.
class LoopLatency : public QObject {
 public:
  explicit LoopLatency(std::chrono::milliseconds interval = std::chrono::milliseconds(5),
                       QObject* parent = nullptr);
  void stop() { timer_.stop(); }

  struct Summary {
    size_t ticks = 0;
    double maxMs = 0;
    double p99Ms = 0;
  };
  Summary summary() const;
  // The ticks that came more than `threshold` late: when they came
  // (monotonicNanos) and how late, in ms.
  std::vector<std::pair<int64_t, double>> lateTicks(std::chrono::milliseconds threshold) const;

 private:
  QTimer timer_;
  QElapsedTimer clock_;
  std::chrono::milliseconds interval_;
  int64_t due_ = 0;            // when the next tick is due, ns on clock_
  std::vector<int64_t> late_;  // ns per tick
  std::vector<int64_t> at_;    // monotonicNanos of each tick
};

}  // namespace pw::app
