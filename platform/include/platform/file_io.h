// Whole-file reads and atomic whole-file replacement.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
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
// same folder (`path` + ".tmp-" and six letters or digits), flushed to disk
// and renamed over the old file, so that readers see the old or the new
// content, never a mix. The folder must exist. On failure the old file is
// left as it was and no temporary file stays; the writer holds a lock on the
// temporary until its new name is in place. The folder is synced after the
// rename, so that the new name survives a crash.
Result<void> replaceFile(const std::string& path, std::span<const uint8_t> bytes,
                         mode_t mode = 0600);

// Removes the temporaries of replaceFile(path) that a process ended mid-write
// left in the folder of `path`: regular files of this user with one link
// whose writer is gone (no lock held), named as replaceFile names them or,
// as earlier versions did, `path` + "." and six letters or digits among
// which a capital or a digit (so that someone's "defaults.json.backup"
// stays). Nothing else is touched. Returns how many were removed; a missing
// folder has none.
Result<size_t> removeLeftoverTemporaries(const std::string& path);

// Removes, as removeLeftoverTemporaries does, the temporaries of replaceFile
// left in `folder` for any file of it whose name `ours` accepts (the name a
// temporary was for: "a.png" for "a.png.tmp-x1Y2z3"). Only the current naming
// is taken, for folders whose files are ours or are ours by their form.
Result<size_t> removeLeftoverTemporariesIn(const std::string& folder,
                                           const std::function<bool(std::string_view)>& ours);

}  // namespace pw::platform
