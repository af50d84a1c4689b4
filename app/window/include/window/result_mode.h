// How a window shows its results and folders, and the columns of the column
// browser. Plain values.
#pragma once

#include <array>
#include <optional>

namespace pw::window {

enum class ResultMode { icons = 1, list = 2, columns = 3, gallery = 4 };

// "图标", "列表", "分栏", "画廊".
const char* title(ResultMode mode);
// The symbol name of the mode's picker button.
const char* symbol(ResultMode mode);
inline int rawValue(ResultMode mode) { return static_cast<int>(mode); }
// The mode of a raw value 1 to 4; none for any other number.
std::optional<ResultMode> resultModeFrom(int raw);
// The four modes in the order of their raw values.
inline constexpr std::array<ResultMode, 4> kAllResultModes = {
    ResultMode::icons, ResultMode::list, ResultMode::columns, ResultMode::gallery};

// The three columns of the result column browser.
enum class ResultColumn { devices, folders, files };

}  // namespace pw::window
