// "文件传输": what the application's operation queue is doing. While a batch
// runs: its progress line, the copy's rate line (read again every 0.5 s),
// the batches waiting and the pause and stop buttons; when idle, how many
// edits the last batch left for retry, or that nothing is being transferred.
// One window for the application; it keeps no state of its own.
#pragma once

#include <QWidget>

#include "fileops/file_operations.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace pw::commands {

class TransferWindow final : public QWidget {
  Q_OBJECT

 public:
  // `operations` must outlive the window.
  explicit TransferWindow(fileops::FileOperations& operations, QWidget* parent = nullptr);

  // Parts, for tests.
  QWidget* runningPart() const { return running_; }
  QLabel* progressLine() const { return progress_; }
  QLabel* detailLine() const { return detail_; }
  QLabel* queuedLine() const { return queued_; }
  QPushButton* pauseButton() const { return pause_; }
  QPushButton* stopButton() const { return stop_; }
  QWidget* idlePart() const { return idle_; }
  QLabel* idleIcon() const { return idleIcon_; }
  QLabel* idleText() const { return idleText_; }
  // The symbol the idle line shows ("tray" or "exclamationmark.circle").
  QString idleSymbol() const { return idleSymbol_; }
  QTimer* detailTimer() const { return timer_; }

 protected:
  // The progress line is cut anew whenever its width changes.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void render();
  void renderDetail();
  void elideProgress();

  fileops::FileOperations& operations_;
  QWidget* running_;
  QProgressBar* spinner_;
  QLabel* progress_;
  QLabel* detail_;
  QLabel* queued_;
  QPushButton* pause_;
  QPushButton* stop_;
  QWidget* buttonRow_;
  QWidget* idle_;
  QLabel* idleIcon_;
  QLabel* idleText_;
  QString idleSymbol_;
  QTimer* timer_;
};

}  // namespace pw::commands
