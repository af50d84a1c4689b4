// Files for the tests of tag reading: `n` new files in a temporary folder,
// file i carrying the tag names tags[i] (none past the list's end).
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/fileops/xattr_tags.h"
#include "test_support.h"
#include "window/file_edit.h"

namespace pw::window::testing {

inline std::vector<FileItem> taggedFiles(const platform::testing::TempDir& dir, int n,
                                         const std::vector<std::vector<std::string>>& tags) {
  std::vector<FileItem> items;
  for (int i = 0; i < n; ++i) {
    std::string path = dir / ("t" + std::to_string(n) + "-" + std::to_string(i));
    std::ofstream(path) << "data";
    if (size_t(i) < tags.size()) {
      EXPECT_TRUE(platform::write_tag_names(path, tags[i]));
    }
    items.emplace_back(fileops::fileUrl(path));
  }
  return items;
}

}  // namespace pw::window::testing
