// Paths compared by components, and the relative keys of the catalogue: the
// "/"-joined components of a path below a catalogue's root.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pw::bridge {

// The components of a "/"-separated path; empty components (from "//" or a
// trailing "/") are dropped. Whether the path is absolute is not a component:
// see lies_at_or_below.
std::vector<std::string_view> path_components(std::string_view path);

// True when `path` is `root` or lies below it, comparing whole components
// (so /ab/c does not lie below /a). An absolute and a relative path never do.
bool lies_at_or_below(std::string_view path, std::string_view root);

// True when `path` lies below `root` and is not `root` itself.
bool lies_strictly_below(std::string_view path, std::string_view root);

// The path of `path` below `root` as a relative key: the remaining components
// joined with "/" ("." and ".." kept as such), the empty text for `root`
// itself. Absent when `path` is not at or below `root`, or when a remaining
// component is not valid UTF-8.
std::optional<std::string> relative_key(std::string_view root, std::string_view path);

// The last component of a root path, or "/" when it has none or it is not
// valid UTF-8: the device name a search shows for a catalogue.
std::string device_name(std::string_view root);

}  // namespace pw::bridge
