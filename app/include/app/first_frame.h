// Work that waits for a window's first frame: what the first frame does not
// need (opening the locations' catalogues, whose reading keeps every core
// busy) starts once the window is on the screen, so that the display server
// and the window manager have the machine to show it.
#pragma once

#include <QWidget>
#include <chrono>
#include <functional>

namespace pw::app {

// Calls `then` once, at the turn of the event loop after the top-level
// widget `top` was first exposed (its first frame painted and handed to the
// window system), or after `longest` when no exposure comes (a platform that
// shows nothing). Nothing when `top` goes first.
void afterFirstFrame(QWidget& top, std::function<void()> then,
                     std::chrono::milliseconds longest = std::chrono::milliseconds(1000));

}  // namespace pw::app
