// Where the application keeps its files, and canonical paths.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pw::platform {

// The application's identifier; names its data and configuration folders.
inline constexpr std::string_view kAppId = "org.parrowind.Parrowind";

// The path with every symbolic link resolved and "." and ".." removed, as
// realpath(3) returns it; none when `path` is empty or cannot be resolved
// (for example because it does not exist).
std::optional<std::string> canonicalPath(const std::string& path);

// The user's home folder: $HOME when it is absolute, else the password
// database's entry of the real user id.
std::string homeDirectory();

// $XDG_DATA_HOME/<app id>, with ~/.local/share standing in for an unset or
// relative XDG_DATA_HOME. Read from the environment on every call, so tests
// can point it elsewhere; nothing is created.
std::string dataDirectory();

// $XDG_CONFIG_HOME/<app id>, with ~/.config standing in as above.
std::string configDirectory();

}  // namespace pw::platform
