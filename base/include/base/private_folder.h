// Folders only their owner may enter. Every folder the application makes
// under its data, cache and configuration homes is made here, so that the
// catalogues, the text excerpts of the content indexes and the settings are
// never readable by others, whatever the umask says.
#pragma once

#include <expected>
#include <string>

namespace pw {

// The mode of every folder made by make_private_folders.
inline constexpr unsigned kPrivateFolderMode = 0700;

// Makes the folder `path` and each of its missing parents with mode 0700
// exactly (set again after mkdir, since the umask may take bits away).
// Folders that exist are left as they are, mode included. Fails with the
// errno value of the step that failed: ENOTDIR when something other than a
// folder stands in the way.
std::expected<void, int> make_private_folders(const std::string& path);

// Makes the one folder `path` (its parent must exist) with mode 0700 exactly.
// Fails with errno, EEXIST when the name is taken.
std::expected<void, int> make_private_folder(const std::string& path);

// Gives the folder `path` and every folder below it mode 0700 where they have
// another: folders made before (by an earlier version, another tool, a
// restored backup) may be open to others. Only folders of the caller's
// effective user on the device of `path` are changed (another user's folder
// is not entered); links below `path` are not followed (a link that is
// `path` itself is), and files keep their modes. A missing `path` is nothing
// to do. Goes on past a folder it cannot change or read and fails at the end
// with the first errno.
std::expected<void, int> make_folders_private(const std::string& path);

}  // namespace pw
