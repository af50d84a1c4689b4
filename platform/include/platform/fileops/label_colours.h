// The colour labels a file can carry ("user.parrowind.label", see
// xattr_tags.h): one fixed table, as the desktop has no label colours of its
// own. Index 0 is no colour; the list's dot, the tag dialog's swatches and
// the tag edits all use these indexes.
#pragma once

#include <array>
#include <cstdint>

namespace pw::platform {

struct LabelColour {
  const char* name;  // the colour's name, shown as the swatch's help text
  uint8_t red, green, blue;
};

inline constexpr std::array<LabelColour, 8> kLabelColours = {{
    {"无", 0, 0, 0},
    {"灰色", 142, 142, 147},
    {"绿色", 52, 199, 89},
    {"紫色", 175, 82, 222},
    {"蓝色", 0, 122, 255},
    {"黄色", 255, 204, 0},
    {"红色", 255, 59, 48},
    {"橙色", 255, 149, 0},
}};

}  // namespace pw::platform
