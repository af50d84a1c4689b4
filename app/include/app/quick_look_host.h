// Shows the Quick Look sheet over a browser window while its state asks for
// it, on the row the controller names; the sheet's steps move the window's
// selection, and closing the sheet clears the request.
#pragma once

#include <QObject>
#include <QPointer>

namespace pw::inspector {
class QuickLook;
}
namespace pw::window {
class BrowserController;
}
class QWidget;

namespace pw::app {

class QuickLookHost : public QObject {
  Q_OBJECT

 public:
  // Follows `controller`, which must outlive the host; the sheet is a
  // window-modal dialog over `window`.
  QuickLookHost(QWidget* window, window::BrowserController& controller);

  // The sheet while it is shown.
  inspector::QuickLook* sheet() const;

 private:
  void render();

  QWidget* window_;
  window::BrowserController& controller_;
  QPointer<inspector::QuickLook> sheet_;
};

}  // namespace pw::app
