// Absolute folders against catalogue roots: a table of the cases that matter
// (whole components, the root "/", trailing and doubled "/", relative paths,
// names that are not UTF-8) and random paths against a reference written
// from the rules with split components.
#include "core/scan/path_key.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "base/utf8.h"

namespace pw::core {
namespace {

TEST(PathKey, Table) {
  struct Case {
    const char* root;
    const char* path;
    bool at_or_below;
    bool strictly_below;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"/a", "/a/b", true, true, "b"},
      {"/a", "/a/b/c", true, true, "b/c"},
      {"/a", "/a", true, false, ""},
      {"/a", "/ab/c", false, false, std::nullopt},
      {"/a", "/ab", false, false, std::nullopt},
      {"/a/b", "/a", false, false, std::nullopt},
      {"/a/", "/a", true, false, ""},
      {"/a", "/a/", true, false, ""},
      {"/a", "/a//b/", true, true, "b"},
      {"//a", "/a/b", true, true, "b"},
      {"/", "/x/y", true, true, "x/y"},
      {"/", "/", true, false, ""},
      {"/", "//", true, false, ""},
      {"/a", "/a/./b/../c", true, true, "./b/../c"},
      {"/a", "a/b", false, false, std::nullopt},
      {"a", "/a/b", false, false, std::nullopt},
      {"a", "a/b", true, true, "b"},
      {"/", "x", false, false, std::nullopt},
      {"/a", "/a/\xff", true, true, std::nullopt},
      {"/a/\xff", "/a/\xff/b", true, true, "b"},
      {"/a", "/a/\xe6\x96\x87/b", true, true, "\xe6\x96\x87/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " " + c.path);
    EXPECT_EQ(lies_at_or_below(c.path, c.root), c.at_or_below);
    EXPECT_EQ(lies_strictly_below(c.path, c.root), c.strictly_below);
    EXPECT_EQ(relative_key(c.root, c.path), c.key);
  }
}

TEST(PathKey, DeviceName) {
  const struct {
    const char* root;
    const char* device;
  } cases[] = {
      {"/Volumes/Photos", "Photos"},
      {"/Volumes/Photos/", "Photos"},
      {"/data", "data"},
      {"/", "/"},
      {"//", "/"},
      {"", "/"},
      {"/x/\xff", "/"},
      {"/x/\xe7\x85\xa7\xe7\x89\x87", "\xe7\x85\xa7\xe7\x89\x87"},
  };
  for (const auto& c : cases) EXPECT_EQ(device_name(c.root), c.device) << c.root;
}

// The rules written out over split components: whether the path is
// absolute, then its non-empty "/"-separated parts.
struct Split {
  bool absolute = false;
  std::vector<std::string> parts;
};

Split split(const std::string& path) {
  Split out;
  out.absolute = !path.empty() && path[0] == '/';
  std::string part;
  for (const char ch : path + "/") {
    if (ch != '/') {
      part += ch;
    } else if (!part.empty()) {
      out.parts.push_back(part);
      part.clear();
    }
  }
  return out;
}

TEST(PathKey, RandomPathsMatchSplitComponents) {
  const uint32_t seed = 20261218;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  const char* pieces[] = {"a", "ab", "b", "/", "//", ".", "..", "\xff", "\xc3\xa9"};
  auto random_path = [&] {
    std::string path = rng() % 4 == 0 ? "" : "/";
    const size_t n = rng() % 6;
    for (size_t i = 0; i < n; ++i) {
      path += pieces[rng() % std::size(pieces)];
      if (rng() % 2 == 0) path += '/';
    }
    return path;
  };
  for (int round = 0; round < 20000; ++round) {
    const std::string root = random_path();
    // Half of the paths continue the root, so that the below cases are common.
    const std::string path = rng() % 2 == 0 ? root + "/" + random_path() : random_path();
    SCOPED_TRACE("root '" + root + "' path '" + path + "'");
    const Split r = split(root);
    const Split p = split(path);
    const bool below = r.absolute == p.absolute && r.parts.size() <= p.parts.size() &&
                       std::equal(r.parts.begin(), r.parts.end(), p.parts.begin());
    ASSERT_EQ(lies_at_or_below(path, root), below);
    ASSERT_EQ(lies_strictly_below(path, root), below && p.parts.size() > r.parts.size());
    std::optional<std::string> key;
    if (below) {
      key.emplace();
      for (size_t i = r.parts.size(); i < p.parts.size(); ++i) {
        if (!is_utf8(p.parts[i])) {
          key.reset();
          break;
        }
        if (i > r.parts.size()) *key += '/';
        *key += p.parts[i];
      }
    }
    ASSERT_EQ(relative_key(root, path), key);
    const std::string device =
        r.parts.empty() || !is_utf8(r.parts.back()) ? std::string("/") : r.parts.back();
    ASSERT_EQ(device_name(root), device);
  }
}

}  // namespace
}  // namespace pw::core
