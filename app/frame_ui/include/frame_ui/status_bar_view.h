// The strip under the results: the drive symbol, the count block with its
// links, the offline note, the selection note and on the right the running
// transfer batch, the short notice or the keyboard hint. Rebuilt from the
// window's StatusLine whenever it changes, except new texts of the count and
// the paging link and the paging links' enabled state alone (each page of a
// typed query brings those), which the shown items take; 37 high.
#pragma once

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include "window/frame_actions.h"

class QHBoxLayout;
class QLabel;
class QProgressBar;
class QToolButton;

namespace pw::fileops {
class FileOperations;
}

namespace pw::frame_ui {

class StatusBarView : public QWidget {
  Q_OBJECT

 public:
  StatusBarView(window::FrameActions& actions, QWidget* parent = nullptr);
  // The queue whose running batch the right block shows; none: no block.
  void setOperations(fileops::FileOperations* operations);
  void render();
  // The texts of the shown items, left to right (tests).
  QStringList texts() const;
  // The shown button titled `text`; null when there is none.
  QToolButton* button(const QString& text) const;
  // The count block's moving bar; null while it shows none.
  QProgressBar* countingBar() const { return countingBar_; }

 signals:
  // The transfer symbol: open the transfer window.
  void transfersRequested();

 private:
  std::optional<window::TransferFacts> transfer() const;
  QLabel* text(const QString& text, const QColor* colour = nullptr);
  QToolButton* link(const QString& text, std::function<void()> action, bool enabled = true);
  // An indeterminate progress bar `width` wide.
  QProgressBar* movingBar(int width);

  window::FrameActions& actions_;
  QPointer<fileops::FileOperations> operations_;
  QHBoxLayout* row_;
  QTimer detailTimer_;
  std::vector<QWidget*> items_;
  QProgressBar* countingBar_ = nullptr;  // one of items_, or null
  QLabel* count_ = nullptr;              // the count block's text, one of items_
  QToolButton* previous_ = nullptr;      // the paging links, of items_, or null
  QToolButton* next_ = nullptr;
  // What the items show, and in which palette: the same again builds nothing.
  std::optional<window::StatusLine> shown_;
  qint64 shownPalette_ = 0;
};

}  // namespace pw::frame_ui
