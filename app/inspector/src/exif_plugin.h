// The call into the picture tags plugin (libparrowind_exif.so), plain C so
// that the program and the plugin share no C++ types: libexiv2 is loaded
// only when the first picture's tags are read.
#pragma once

namespace pw::inspector {

// The tags a read gives, to `put`.
enum ExifTag : int { kExifModel = 1, kExifCaptured = 2 };

// Reads the picture at `path` and gives each tag it holds to `put` with
// `out`; nothing when the file has none or cannot be read.
using ExifTagsEntry = void (*)(const char* path, void (*put)(void* out, int tag, const char* text),
                               void* out);

inline constexpr const char kExifPluginFile[] = "libparrowind_exif.so";
inline constexpr const char kExifTagsEntry[] = "parrowind_exif_tags";

}  // namespace pw::inspector
