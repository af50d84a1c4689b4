/*
 * Keeps one Quick Look sheet in step with the controller: each change signal leads to render(),
 * which opens, refreshes or closes it. The sheet can also be closed by the user, and then the
 * controller is told.
 */
#include "app/quick_look_host.h"

#include <QWidget>

#include "inspector/quick_look.h"
#include "window/browser_controller.h"

namespace pw::app {

QuickLookHost::QuickLookHost(QWidget* window, window::BrowserController& controller)
    : QObject(window), window_(window), controller_(controller) {
  connect(&controller_, &window::BrowserController::changed, this, &QuickLookHost::render);
}

inspector::QuickLook* QuickLookHost::sheet() const { return sheet_.data(); }

void QuickLookHost::render() {
  auto content = controller_.state().quickLook ? controller_.quickLookContent() : std::nullopt;
  if (!content) {
    if (sheet_) {
      // sheet_ is cleared and the signals are blocked before close(), so the finished handler
      // below does not run for a closing that the controller began.
      QPointer<inspector::QuickLook> closing = sheet_;
      sheet_ = nullptr;
      closing->blockSignals(true);
      closing->close();
      closing->deleteLater();
    }
    return;
  }
  if (!sheet_) {
    QPointer<QuickLookHost> self(this);
    sheet_ = new inspector::QuickLook(
        inspector::QuickLook::coreThumbnail(),
        [self](int step) {
          if (self) self->controller_.moveSelection(step, false);
        },
        window_);
    sheet_->setWindowModality(Qt::WindowModal);
    connect(sheet_, &QDialog::finished, this, [this] {
      // The sheet is still emitting its signal here, so its deletion waits for the event loop.
      // sheet_ is cleared before the controller is called, since a change signal from there enters
      // render() again.
      if (sheet_) sheet_->deleteLater();
      sheet_ = nullptr;
      if (controller_.state().quickLook) controller_.closeQuickLook();
    });
    sheet_->open();
  }
  sheet_->setRow(content->file, content->offline, static_cast<int>(content->index),
                 static_cast<int>(content->count));
}

}  // namespace pw::app
