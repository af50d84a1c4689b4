// The frame of a browser window kept between windows and runs: where the
// last browser window closed stood, how large it was and whether it was
// maximised, stored under one key of the settings store and given to the
// next window that opens on its own.
//
// Stored value (bytes under "windowFrame"): one JSON object
//   {"x": int, "y": int, "width": int, "height": int, "maximized": bool}
// x, y, width and height are the window's content rectangle (without the
// desktop's frame) in device-independent pixels, the normal rectangle while
// maximised.
#pragma once

#include <QRect>
#include <optional>
#include <vector>

#include "platform/settings_store.h"

namespace pw::window {

namespace keys {
inline constexpr const char* windowFrame = "windowFrame";
}  // namespace keys

struct WindowFrame {
  QRect geometry;  // the content rectangle of the normal (not maximised) window
  bool maximized = false;
  friend bool operator==(const WindowFrame&, const WindowFrame&) = default;
};

// The stored frame; none when absent, of another type, damaged, or with a
// size below one pixel.
std::optional<WindowFrame> storedFrame(const platform::SettingsStore& store);
void storeFrame(platform::SettingsStore& store, const WindowFrame& frame);

// `frame` where it can be used: unchanged when a usable part of it lies on
// one of `screens` (their available rectangles): its top edge (the title
// bar) and at least 100 by 100 pixels of it, or all of a smaller frame; else
// moved onto `primary`, its size kept where it fits, shrunk to fit it but
// not below `minimum`, and centred there. Requires: `primary` is not empty.
QRect fitOnScreens(const QRect& frame, const std::vector<QRect>& screens, const QRect& primary,
                   const QSize& minimum);

}  // namespace pw::window
