// The window's "存储管理" sheet: the storage dialog over the application's
// storage registry, window-modal on the browser window.
#pragma once

#include <QDialog>

#include "window/browser_controller.h"

namespace pw::app {

// Opens the storage sheet on `parent` for `controller`'s window; none when
// the window's services carry no storage registry. The sheet deletes itself
// when closed; opening a location browses it in the window.
QDialog* openStorageSheet(window::BrowserController& controller, QWidget* parent);

}  // namespace pw::app
