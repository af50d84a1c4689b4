// Checks shared by the controller's task bodies.
#pragma once

#include "platform/runtime/task.h"

namespace pw::window {

// A task is started a turn after it was made, and a turn may pass between a
// cancellation and the resume that follows it: every body checks its flag
// before it touches the window, which may be gone by then.
inline platform::Task<bool> stopped() {
  auto cancellation = co_await platform::currentCancellation();
  co_return cancellation.isCancelled();
}

}  // namespace pw::window
