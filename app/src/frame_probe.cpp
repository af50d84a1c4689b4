/*
 * Reads what a browser window shows at the moment and measures how promptly its event loop runs.
 * shownResults() takes a snapshot from the widgets and the controller's state, FrameWatch calls
 * back after the top-level widget has served an update request, and LoopLatency records how late a
 * repeating timer fires. Late ticks are stamped with monotonicNanos(), so they can be set against
 * other times taken from it.
 */
#include "app/frame_probe.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QWidget>
#include <algorithm>
#include <ctime>

#include "app/browser_window.h"
#include "app/search_input.h"
#include "results_ui/empty_states.h"
#include "results_ui/list_views.h"
#include "results_ui/result_area.h"
#include "table/file_table_view.h"

namespace pw::app {

int64_t monotonicNanos() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Widened before the product is taken: 2 s and 5 ns give 2'000'000'005.
  return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

ShownResults shownResults(BrowserWindow& window) {
  ShownResults shown;
  const auto& s = window.controller().state();
  shown.field = window.searchField()->text().toStdString();
  if (s.activeRequest && s.session) shown.query = s.activeRequest->options.query;
  shown.searching = s.searching;
  bool ok = false;
  const qlonglong count = window.headerCount()->text().toLongLong(&ok);
  // The count stays unset unless the whole header text reads as a number and the label is visible.
  if (ok && window.headerCount()->isVisible()) shown.count = count;
  if (auto* area = window.results()) {
    const auto& files = area->list().table().fileModel().value().files;
    if (area->list().isVisible()) {
      shown.rows = files.size();
      if (!files.empty()) shown.firstRow = files.front().name;
    }
    const auto message = area->emptyState().message();
    shown.working =
        area->emptyState().isVisible() &&
        (message == window::EmptyMessage::organising || message == window::EmptyMessage::searching);
  }
  return shown;
}

FrameWatch::FrameWatch(QWidget& top, std::function<void()> painted)
    : QObject(&top), top_(top), painted_(std::move(painted)) {
  top_.installEventFilter(this);
}

bool FrameWatch::eventFilter(QObject* watched, QEvent* event) {
  // The widgets of a window are painted and flushed while its top-level
  // widget serves an update request: serve it here, then report.
  if (watched != &top_ || event->type() != QEvent::UpdateRequest || inside_) return false;
  inside_ = true;
  // Called through QObject, where event() is public. A direct call passes no event filters;
  // inside_ keeps a request delivered meanwhile from being reported as a frame of its own.
  static_cast<QObject*>(&top_)->event(event);
  inside_ = false;
  painted_();
  // The event has been served above; true keeps Qt from delivering it a second time.
  return true;
}

LoopLatency::LoopLatency(std::chrono::milliseconds interval, QObject* parent)
    : QObject(parent), interval_(interval) {
  timer_.setTimerType(Qt::PreciseTimer);
  timer_.setInterval(interval_);
  clock_.start();
  due_ = std::chrono::nanoseconds(interval_).count();
  connect(&timer_, &QTimer::timeout, this, [this] {
    const int64_t now = clock_.nsecsElapsed();
    // A tick that comes early counts as on time.
    late_.push_back(std::max<int64_t>(0, now - due_));
    at_.push_back(monotonicNanos());
    // Counted from this tick, not from the missed due time, so one stall is recorded once: at an
    // interval of 10 ms, a tick due at 10 that comes at 35 is 25 late, and the next is due at 45.
    due_ = now + std::chrono::nanoseconds(interval_).count();
  });
  timer_.start();
}

LoopLatency::Summary LoopLatency::summary() const {
  Summary out;
  out.ticks = late_.size();
  if (late_.empty()) return out;
  std::vector<int64_t> sorted = late_;
  std::sort(sorted.begin(), sorted.end());
  out.maxMs = double(sorted.back()) / 1e6;
  // With 200 ticks this is index 198, the second largest; with 50 it is index 49, the largest.
  out.p99Ms = double(sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)]) / 1e6;
  return out;
}

std::vector<std::pair<int64_t, double>> LoopLatency::lateTicks(
    std::chrono::milliseconds threshold) const {
  std::vector<std::pair<int64_t, double>> out;
  const int64_t limit = std::chrono::nanoseconds(threshold).count();
  for (size_t i = 0; i < late_.size(); ++i) {
    // at_ and late_ grow together, one entry a tick, so an index means the same tick in both.
    if (late_[i] > limit) out.emplace_back(at_[i], double(late_[i]) / 1e6);
  }
  return out;
}

}  // namespace pw::app
