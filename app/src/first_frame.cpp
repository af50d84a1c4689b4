#include "app/first_frame.h"

#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWindow>
#include <utility>

namespace pw::app {

namespace {

// Watches the window of `top` for its first exposure; gone with the call.
class FirstFrame : public QObject {
 public:
  FirstFrame(QWidget& top, std::function<void()> then, std::chrono::milliseconds longest)
      : QObject(&top), then_(std::move(then)) {
    top.winId();  // makes the native window, whose exposure is watched
    window_ = top.windowHandle();
    if (!window_ || window_->isExposed()) {
      QTimer::singleShot(0, this, &FirstFrame::fire);
      return;
    }
    window_->installEventFilter(this);
    QTimer::singleShot(longest, this, &FirstFrame::fire);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The widgets are painted and flushed while the exposure is served: the
    // call comes at the next turn, after it.
    if (watched == window_ && event->type() == QEvent::Expose && window_->isExposed()) {
      window_->removeEventFilter(this);
      QTimer::singleShot(0, this, &FirstFrame::fire);
    }
    return false;
  }

 private:
  void fire() {
    if (!then_) return;
    auto then = std::exchange(then_, nullptr);
    if (window_) window_->removeEventFilter(this);
    deleteLater();
    then();
  }

  std::function<void()> then_;
  QPointer<QWindow> window_;
};

}  // namespace

void afterFirstFrame(QWidget& top, std::function<void()> then, std::chrono::milliseconds longest) {
  new FirstFrame(top, std::move(then), longest);
}

}  // namespace pw::app
