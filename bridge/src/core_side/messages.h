// Texts of the core interface that reach the front end, in one place.
#pragma once

#include <string_view>

namespace pw::bridge {

// Decoding failures of argument buffers (after "Failed to convert arg '<name>': ").
inline constexpr std::string_view kMsgBadBool = "unexpected byte for Boolean";
inline constexpr std::string_view kMsgBadOptionTag = "unexpected tag byte for Option";
// The number-conversion error: a negative length or count.
inline constexpr std::string_view kMsgNumberConversion =
    "out of range integral type conversion attempted";

// An internal fault whose exception carries no text.
inline constexpr std::string_view kMsgUnknownFault = "internal fault of no known kind";

// Operations.
inline constexpr std::string_view kMsgIncompleteColumns = "搜索结果不完整，请刷新";
inline constexpr std::string_view kMsgNasNotOnline = "NAS 当前无法连接";

}  // namespace pw::bridge
