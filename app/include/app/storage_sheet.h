// The window's "存储管理" sheet: the storage dialog over the application's
// storage registry, window-modal on the browser window.
#pragma once

#include <QDialog>

#include "window/frame_actions.h"

namespace pw::app {

// Opens the storage sheet on `parent` for the window of `frame`; none when
// the window's services carry no storage registry. The sheet deletes itself
// when closed; opening a location browses it in the window, "允许搜索…"
// closes it and opens the window's folder chooser at the location. The NAS
// list and the pause are the source registry's when the window has the
// application's.
QDialog* openStorageSheet(window::FrameActions& frame, QWidget* parent);

}  // namespace pw::app
