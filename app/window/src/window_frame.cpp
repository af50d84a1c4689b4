#include "window/window_frame.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace pw::window {

namespace {

// The least part of a frame that must lie on one screen for the window to
// be usable there: its title bar (to grab it with the pointer) and this
// much of it on each side, or the whole frame when it is smaller.
constexpr int kUsableSide = 100;

bool usableOn(const QRect& frame, const QRect& screen) {
  QRect shared = screen.intersected(frame);
  return !shared.isEmpty() && shared.top() == frame.top() &&
         shared.width() >= std::min(kUsableSide, frame.width()) &&
         shared.height() >= std::min(kUsableSide, frame.height());
}

}  // namespace

std::optional<WindowFrame> storedFrame(const platform::SettingsStore& store) {
  auto bytes = store.bytes(keys::windowFrame);
  if (!bytes) return std::nullopt;
  auto json = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (!json.is_object()) return std::nullopt;
  auto number = [&](const char* name) -> std::optional<int> {
    auto it = json.find(name);
    if (it == json.end() || !it->is_number_integer()) return std::nullopt;
    auto value = it->get<int64_t>();
    if (value < -1'000'000 || value > 1'000'000) return std::nullopt;
    return static_cast<int>(value);
  };
  auto x = number("x"), y = number("y"), width = number("width"), height = number("height");
  auto maximized = json.find("maximized");
  if (!x || !y || !width || !height || *width < 1 || *height < 1) return std::nullopt;
  if (maximized == json.end() || !maximized->is_boolean()) return std::nullopt;
  return WindowFrame{QRect(*x, *y, *width, *height), maximized->get<bool>()};
}

void storeFrame(platform::SettingsStore& store, const WindowFrame& frame) {
  nlohmann::json json = {{"x", frame.geometry.x()},
                         {"y", frame.geometry.y()},
                         {"width", frame.geometry.width()},
                         {"height", frame.geometry.height()},
                         {"maximized", frame.maximized}};
  std::string text = json.dump();
  // A frame that cannot be written is only not kept; nothing to tell.
  (void)store.set(keys::windowFrame, platform::Bytes(text.begin(), text.end()));
}

QRect fitOnScreens(const QRect& frame, const std::vector<QRect>& screens, const QRect& primary,
                   const QSize& minimum) {
  for (const QRect& screen : screens) {
    if (usableOn(frame, screen)) return frame;
  }
  QSize size(
      std::clamp(frame.width(), minimum.width(), std::max(minimum.width(), primary.width())),
      std::clamp(frame.height(), minimum.height(), std::max(minimum.height(), primary.height())));
  QRect moved(QPoint(0, 0), size);
  moved.moveCenter(primary.center());
  // A window larger than the screen keeps its title bar on it.
  moved.moveTop(std::max(moved.top(), primary.top()));
  moved.moveLeft(std::max(moved.left(), primary.left()));
  return moved;
}

}  // namespace pw::window
