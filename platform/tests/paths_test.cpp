/*
 * Checks path resolution against real files and links in a temporary folder, and the data, config
 * and home folders against environment variables set for a scope. HOME holds for the whole folder
 * test, while each inner block sets its own XDG values.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "test_support.h"

namespace pw::platform {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(PathsTest, CanonicalPathResolvesLinksAndDots) {
  TempDir tmp;
  // The temporary folder itself may sit behind a link: compare against its
  // own resolved form.
  const std::string root = std::filesystem::canonical(tmp.path()).string();
  std::filesystem::create_directories(root + "/real/sub");
  std::ofstream(root + "/real/file.txt") << "x";
  std::filesystem::create_directory_symlink(root + "/real", root + "/link");
  // The link exists but its target is never created, so resolving it must give nothing, just as
  // for a missing path.
  std::filesystem::create_symlink(root + "/nowhere", root + "/dangling");

  struct Case {
    std::string input;
    std::optional<std::string> expected;
  };
  // Results carry no trailing slash: root + "/./real/./sub/" becomes root + "/real/sub", with "/"
  // itself the exception.
  const Case cases[] = {
      {root + "/real", root + "/real"},
      {root + "/link/sub", root + "/real/sub"},
      {root + "/real/sub/../file.txt", root + "/real/file.txt"},
      {root + "/./real/./sub/", root + "/real/sub"},
      {root + "/missing", std::nullopt},
      {root + "/dangling", std::nullopt},
      {"", std::nullopt},
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalPath(c.input), c.expected) << c.input;
}

TEST(PathsTest, FoldersFollowTheXdgVariablesAndFallBackToHome) {
  ScopedEnv home("HOME", "/home/tester");
  {
    // The trailing slash must not lead to a double one in the joined path.
    ScopedEnv data("XDG_DATA_HOME", "/tmp/xdg-data/");
    ScopedEnv config("XDG_CONFIG_HOME", "/tmp/xdg-config");
    EXPECT_EQ(dataDirectory(), "/tmp/xdg-data/org.parrowind.Parrowind");
    EXPECT_EQ(configDirectory(), "/tmp/xdg-config/org.parrowind.Parrowind");
  }
  {
    ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    // A relative value counts as unset, so the result falls back to .config under HOME.
    ScopedEnv config("XDG_CONFIG_HOME", "relative/ignored");
    EXPECT_EQ(dataDirectory(), "/home/tester/.local/share/org.parrowind.Parrowind");
    EXPECT_EQ(configDirectory(), "/home/tester/.config/org.parrowind.Parrowind");
  }
  EXPECT_EQ(homeDirectory(), "/home/tester");
}

}  // namespace
}  // namespace pw::platform
