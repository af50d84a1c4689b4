// Absolute folder paths as a catalogue sees them: whether one path lies at or
// below another (whole "/"-separated components compared, so /ab is not
// below /a, and "//" or a trailing "/" change nothing), the relative key of a
// path below a catalogue's root, and the device name a search shows for a
// root. Searches use them to turn the folders a user names (a folder to
// search within, folders to leave out, other catalogues' roots) into
// prefixes of each catalogue's relative keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pw::core {

// True when `path` is `root` or lies below it, comparing whole components.
// An absolute and a relative path never lie below each other; every absolute
// path lies below "/".
bool lies_at_or_below(std::string_view path, std::string_view root);

// True when `path` lies below `root` and has more components than it.
bool lies_strictly_below(std::string_view path, std::string_view root);

// The path of `path` below `root` as a relative key: the remaining components
// joined with "/" ("." and ".." kept as they are), the empty text for `root`
// itself. Absent when `path` does not lie at or below `root`, or when a
// remaining component is not valid UTF-8 (no relative key of a catalogue is).
std::optional<std::string> relative_key(std::string_view root, std::string_view path);

// The last component of a root path, or "/" when it has none or it is not
// valid UTF-8.
std::string device_name(std::string_view root);

}  // namespace pw::core
