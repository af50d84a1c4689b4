/*
 * Sorts files into kinds by extension, and turns kinds into names and back, by searching or
 * indexing two small constant tables. Matching is exact, byte for byte: "PNG" comes out as a
 * document, and "Image" names no kind.
 */
#include "core/text/file_kind.h"

#include <array>

namespace pw::core {
namespace {

struct KindOf {
  std::string_view extension;
  FileKind kind;
};

constexpr std::array<KindOf, 27> kExtensions = {{
    {"png", FileKind::Image},   {"jpg", FileKind::Image},  {"jpeg", FileKind::Image},
    {"heic", FileKind::Image},  {"gif", FileKind::Image},  {"webp", FileKind::Image},
    {"tiff", FileKind::Image},  {"bmp", FileKind::Image},  {"svg", FileKind::Image},
    {"mp4", FileKind::Video},   {"mov", FileKind::Video},  {"avi", FileKind::Video},
    {"mkv", FileKind::Video},   {"m4v", FileKind::Video},  {"webm", FileKind::Video},
    {"wav", FileKind::Audio},   {"mp3", FileKind::Audio},  {"flac", FileKind::Audio},
    {"m4a", FileKind::Audio},   {"aac", FileKind::Audio},  {"ogg", FileKind::Audio},
    {"zip", FileKind::Archive}, {"7z", FileKind::Archive}, {"rar", FileKind::Archive},
    {"tar", FileKind::Archive}, {"gz", FileKind::Archive}, {"xz", FileKind::Archive},
}};

// Indexed by the enumerator's value, and searched to get that value back, so the order here must
// follow FileKind's.
constexpr std::array<std::string_view, 6> kNames = {"folder", "document", "image",
                                                    "video",  "audio",    "archive"};

}  // namespace

FileKind file_kind_from_extension(std::string_view extension) {
  // The table's extensions run from two bytes ("7z") to four ("jpeg"); a shorter or longer one
  // added there is never found unless these bounds move too.
  if (extension.size() < 2 || extension.size() > 4) return FileKind::Document;
  for (const auto& entry : kExtensions)
    if (entry.extension == extension) return entry.kind;
  return FileKind::Document;
}

std::string_view file_kind_name(FileKind kind) { return kNames[static_cast<size_t>(kind)]; }

std::optional<FileKind> file_kind_from_name(std::string_view name) {
  for (size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) return static_cast<FileKind>(i);
  return std::nullopt;
}

}  // namespace pw::core
