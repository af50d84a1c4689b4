// Warms, while the window is idle after it has first been shown, what the
// list's first page of search results would otherwise load while the user
// waits for it: the file-type icons at the rows' size, the name highlighter,
// the table's first layout and the cell font's glyphs of common characters
// (Latin letters, digits, punctuation and the Chinese characters file names
// use most), by drawing a table that is never shown, of sample rows, into an
// image, a few rows a turn; the list's last turn may make more (see
// whenDone()). Nothing of it reaches the screen. The first key or mouse
// press of the application stops it for good. Owned by the list.
#pragma once

#include <QObject>
#include <QSize>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>

class QWidget;

namespace pw::table {
class FileTableView;
}

namespace pw::results_ui {

class ListWarmUp : public QObject {
 public:
  // Warms for the list `list`, whose palette, fonts and row height the
  // sample table takes.
  ListWarmUp(QWidget& list, double rowHeight);
  ~ListWarmUp() override;
  ListWarmUp(const ListWarmUp&) = delete;
  ListWarmUp& operator=(const ListWarmUp&) = delete;

  // Starts the turns `pause` from now, unless started or stopped before.
  void schedule(std::chrono::milliseconds pause);
  // Stops it; the turns left are never taken.
  void stop();
  // `then` runs as the last turn, unless the warm-up is stopped before.
  void whenDone(std::function<void()> then) { then_ = std::move(then); }

  bool done() const { return done_; }
  bool stopped() const { return stopped_; }
  // Turns taken so far, and turns in all.
  int turnsTaken() const { return taken_; }
  static int turns();

  // The wait after the list was first shown before the first turn: longer
  // than a start-up's first search takes to be typed and shown.
  static constexpr std::chrono::milliseconds kPause{600};

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void turn();

  QWidget& list_;
  double rowHeight_;
  QTimer timer_;
  std::unique_ptr<table::FileTableView> table_;  // the sample table, never shown
  std::function<void()> then_;
  bool scheduled_ = false;
  bool done_ = false;
  bool stopped_ = false;
  int taken_ = 0;
};

}  // namespace pw::results_ui
