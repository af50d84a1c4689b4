// The kind of a catalogued item and the sort fields of a search. Shared by the
// catalogue, the search and the core interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pw::core {

// Kinds in their fixed order; a kind is derived from the extension, never stored.
enum class FileKind : uint8_t { Folder, Document, Image, Video, Audio, Archive };

inline constexpr FileKind kAllFileKinds[] = {FileKind::Folder, FileKind::Document,
                                             FileKind::Image,  FileKind::Video,
                                             FileKind::Audio,  FileKind::Archive};

// The kind of an extension, compared byte for byte (pass extensions of
// normalised, lower-case names): the image, video, audio and archive tables,
// everything else (and the empty extension) a document.
FileKind file_kind_from_extension(std::string_view extension);

// The JSON name of a kind: "folder", "document", "image", "video", "audio", "archive".
std::string_view file_kind_name(FileKind kind);

// The kind with that JSON name, if any.
std::optional<FileKind> file_kind_from_name(std::string_view name);

// What a search sorts by, in this fixed order.
enum class SortField : uint8_t { Name, Kind, Size, Modified, Extension, Folder, Device, Relevance };

}  // namespace pw::core
