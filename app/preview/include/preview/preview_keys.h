// Where a row's pinned offline preview lives and the key its thumbnails are
// cached under. Pure computations on a row; callable from any thread.
#pragma once

#include <optional>
#include <string>

#include "browser/browser_file.h"

namespace pw::preview {

// "<bits>-<bytes>-<relative>": the modification time as the unsigned decimal
// of its IEEE 754 double's bit pattern, the size, the relative path as the
// row holds it (the row must have one).
std::string previewKey(const browser::BrowserFile& file);

// <data folder>/<location id>.previews/<SHA-256 of previewKey, lower-case
// hex>, or none unless the device is local, has no NAS location and has a
// location id, and the row has a relative path and is no folder, package or
// link. Does not look at the disk.
std::optional<std::string> savedPreview(const browser::BrowserFile& file);

// "<preview>-<fileID or 0>-<mtime>-<bytes>-<path>", the time in shortest
// round-trip decimal with a fractional part ("1700000000.0"). None when
// `offline`, on a network device, for folders, links and packages, and
// without `preview` for every kind but images, videos and audio.
std::optional<std::string> thumbnailKey(const browser::BrowserFile& file, bool offline,
                                        bool preview);

// The modification time of a row as seconds since 1970 in a double.
double modifiedSeconds(const browser::BrowserFile& file);

}  // namespace pw::preview
