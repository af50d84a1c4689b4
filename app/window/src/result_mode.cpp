#include "window/result_mode.h"

namespace pw::window {

namespace {

struct ModeFacts {
  ResultMode mode;
  const char* title;
  const char* symbol;
};

constexpr ModeFacts kModes[] = {
    {ResultMode::icons, "图标", "square.grid.2x2"},
    {ResultMode::list, "列表", "list.bullet"},
    {ResultMode::columns, "分栏", "rectangle.split.3x1"},
    {ResultMode::gallery, "画廊", "rectangle.bottomthird.inset.filled"},
};

const ModeFacts& facts(ResultMode mode) { return kModes[rawValue(mode) - 1]; }

}  // namespace

const char* title(ResultMode mode) { return facts(mode).title; }
const char* symbol(ResultMode mode) { return facts(mode).symbol; }

std::optional<ResultMode> resultModeFrom(int raw) {
  if (raw < 1 || raw > 4) return std::nullopt;
  return static_cast<ResultMode>(raw);
}

}  // namespace pw::window
