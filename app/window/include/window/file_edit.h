// The file operations a window hands to the operation queue, in the shape the
// window needs of them: an item on disk and one edit of it. The queue that
// runs them is a service of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pw::window {

// An item to operate on: its path and, when known, its file id.
struct FileItem {
  std::string path;
  std::optional<uint64_t> fileID;
  friend bool operator==(const FileItem&, const FileItem&) = default;
};

struct FileEdit {
  enum class Kind { createFolder, rename, copy, move, trash, tag };
  Kind kind = Kind::trash;
  FileItem item;
  std::string target;  // folder (createFolder, copy), destination (move), new name (rename)

  // The path that goes to the Trash: the item's for a trash edit, none else.
  std::optional<std::string> trashTarget() const {
    if (kind != Kind::trash) return std::nullopt;
    return item.path;
  }
  friend bool operator==(const FileEdit&, const FileEdit&) = default;
};

}  // namespace pw::window
