// How a window last showed one folder: display mode, list row height, icon
// size, visible list columns, sort column and direction, grouping. Stored in
// the settings as a JSON document per folder path ("layout:" + path, bytes),
// with "layoutPaths" listing the 200 most recently saved paths, newest
// first; a path that falls off the list loses its layout.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/settings_store.h"

namespace pw::window {

struct FolderLayout {
  static constexpr size_t kRemembered = 200;

  int64_t mode = 2;  // ResultMode raw value
  double rowHeight = 20;
  double iconSize = 62;
  std::vector<std::string> visible;  // column identifiers, in column order
  std::string sort = "name";         // identifier of the sort column
  bool reverse = false;
  std::string grouping = "不分组";

  friend bool operator==(const FolderLayout&, const FolderLayout&) = default;

  // The JSON document of the seven keys.
  std::string encode() const;
  // A document with all seven keys of the right types (others ignored);
  // none for anything else.
  static std::optional<FolderLayout> decode(const platform::Bytes& bytes);

  // The layout saved for `path` (verbatim, no normalisation), if readable.
  static std::optional<FolderLayout> read(const platform::SettingsStore& store,
                                          const std::string& path);
  // Saves this layout for `path`, moves the path to the front of
  // "layoutPaths" and drops the layouts of paths past the 200th.
  platform::Result<void> save(platform::SettingsStore& store, const std::string& path) const;
};

inline constexpr const char* kLayoutPathsKey = "layoutPaths";
inline constexpr const char* kLayoutKeyPrefix = "layout:";

}  // namespace pw::window
