// Whole-file reads and atomic whole-file replacement.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"

namespace pw::platform {

// The bytes of the file at `path`. A missing file is fileNoSuchFile (4);
// other failures map as fileError(errno, read).
Result<std::vector<uint8_t>> readWholeFile(const std::string& path);

// Makes the folder `path` and its missing parents, each with mode 0700
// whatever the umask (make_private_folders); existing folders are left as
// they are. A file in the way fails with fileNoSuchFile (4).
Result<void> makePrivateFolders(const std::string& path);

// Replaces the file at `path` with `bytes`: written to a temporary file in the
// same folder, flushed to disk and renamed over the old file, so that readers
// see the old or the new content, never a mix. The folder must exist. On
// failure the old file is left as it was and no temporary file stays. The
// folder is synced after the rename, so that the new name survives a crash.
Result<void> replaceFile(const std::string& path, std::span<const uint8_t> bytes,
                         mode_t mode = 0600);

}  // namespace pw::platform
