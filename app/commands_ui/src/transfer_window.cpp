/*
 * Mirrors the operation queue in two parts, one for a running batch and one for the idle state,
 * and shows one of them at a time. The queue's signals lead to render, which reads everything it
 * shows from the queue again, while a timer refreshes the detail line between signals. The buttons
 * call the queue directly, and their look changes when its signals come back.
 */
#include "commands_ui/transfer_window.h"

#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "table/symbol_icon.h"

namespace pw::commands {

TransferWindow::TransferWindow(fileops::FileOperations& operations, QWidget* parent)
    : QWidget(parent), operations_(operations) {
  setWindowTitle("文件传输");
  setObjectName("transfers");
  resize(480, 160);
  setMinimumSize(440, 150);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(24, 24, 24, 24);

  running_ = new QWidget(this);
  auto* column = new QVBoxLayout(running_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(14);
  auto* top = new QHBoxLayout();
  spinner_ = new QProgressBar(running_);
  spinner_->setRange(0, 0);  // indeterminate
  spinner_->setTextVisible(false);
  spinner_->setFixedSize(48, 8);
  progress_ = new QLabel(running_);
  progress_->setTextFormat(Qt::PlainText);
  // Ignoring the width hint keeps a long name from widening the window: the layout sets the
  // label's width and the text is cut to fit it.
  progress_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  progress_->installEventFilter(this);
  top->addWidget(spinner_, 0, Qt::AlignVCenter);
  top->addWidget(progress_, 1, Qt::AlignVCenter);
  column->addLayout(top);
  detail_ = new QLabel(running_);
  detail_->setTextFormat(Qt::PlainText);
  detail_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  detail_->setForegroundRole(QPalette::PlaceholderText);
  column->addWidget(detail_);
  buttonRow_ = new QWidget(running_);
  auto* row = new QHBoxLayout(buttonRow_);
  row->setContentsMargins(0, 0, 0, 0);
  queued_ = new QLabel(buttonRow_);
  pause_ = new QPushButton(buttonRow_);
  stop_ = new QPushButton("取消当前批次", buttonRow_);
  row->addWidget(queued_);
  row->addStretch(1);
  row->addWidget(pause_);
  row->addWidget(stop_);
  column->addWidget(buttonRow_);
  column->addStretch(1);
  outer->addWidget(running_);

  idle_ = new QWidget(this);
  auto* line = new QHBoxLayout(idle_);
  line->setContentsMargins(0, 0, 0, 0);
  idleIcon_ = new QLabel(idle_);
  idleText_ = new QLabel(idle_);
  line->addWidget(idleIcon_);
  line->addWidget(idleText_, 1);
  outer->addWidget(idle_);
  outer->addStretch(1);

  connect(pause_, &QPushButton::clicked, &operations_, &fileops::FileOperations::pause);
  connect(stop_, &QPushButton::clicked, &operations_,
          &fileops::FileOperations::stopAfterCurrentItem);
  using Ops = fileops::FileOperations;
  // The braced list needs one common type, so a signal added here must have the same signature as
  // the others.
  for (auto signal :
       {&Ops::runningChanged, &Ops::stoppingChanged, &Ops::progressChanged, &Ops::pausedChanged,
        &Ops::retryChanged, &Ops::queuedChanged, &Ops::controlChanged}) {
    connect(&operations_, signal, this, &TransferWindow::render);
  }
  // The rate and the time left change while nothing else does.
  timer_ = new QTimer(this);
  timer_->setInterval(500);
  connect(timer_, &QTimer::timeout, this, &TransferWindow::renderDetail);
  // A batch may be running already when the window is made, so the state is read once without a
  // signal.
  render();
}

void TransferWindow::render() {
  const bool running = operations_.running();
  running_->setVisible(running);
  idle_->setVisible(!running);
  if (running) {
    // Starting an active timer would begin its 500 ms again, and frequent progress signals could
    // then keep the timeout from coming.
    if (!timer_->isActive()) timer_->start();
    elideProgress();
    renderDetail();
    queued_->setText(QStringLiteral("排队中的批次  %1").arg(operations_.queued()));
    pause_->setText(operations_.paused() ? "继续" : "暂停");
    // After a stop request the whole row stays disabled until the queue no longer reports that it
    // is stopping.
    buttonRow_->setEnabled(!operations_.stopping());
    return;
  }
  timer_->stop();
  const auto retry = operations_.retry().size();
  idleSymbol_ = retry > 0 ? QStringLiteral("exclamationmark.circle") : QStringLiteral("tray");
  idleText_->setText(retry > 0 ? QStringLiteral("有 %1 项未完成，可从文件菜单重试").arg(retry)
                               : QStringLiteral("当前没有文件传输"));
  idleIcon_->setPixmap(table::symbolIcon(idleSymbol_).pixmap(16, 16));
}

void TransferWindow::renderDetail() { detail_->setText(operations_.detail()); }

void TransferWindow::elideProgress() {
  // Cut in the middle: the count at the start and the end of the name stay.
  const QString text = operations_.progress();
  // The tooltip keeps the full text, which the label may show cut.
  progress_->setToolTip(text);
  progress_->setText(
      progress_->fontMetrics().elidedText(text, Qt::ElideMiddle, std::max(progress_->width(), 40)));
}

bool TransferWindow::eventFilter(QObject* watched, QEvent* event) {
  // The label already has its new width when this event arrives. The cut starts from the queue's
  // full text, so widening the window brings letters back. The event goes on to the base class,
  // and the label still handles its own resize.
  if (watched == progress_ && event->type() == QEvent::Resize && operations_.running()) {
    elideProgress();
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace pw::commands
