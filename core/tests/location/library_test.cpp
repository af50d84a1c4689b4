// The library driver and folder identity: what counts as a real folder, a
// new catalogue brought to completion (first build over several steps, then
// the text queue drained) and matching an independent listing, and which
// exclusions are kept.
#include "core/location/library.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/os_error.h"
#include "core/content/content.h"
#include "temp_tree.h"

namespace pw::core {
namespace {

using testing::TempTree;

const std::atomic<bool> kGo{false};

TEST(DirectoryIdentity, OnlyRealFolders) {
  TempTree tree;
  tree.mkdir("folder");
  tree.write("file", "x");
  tree.link(tree.abs("folder"), "link");
  struct Case {
    const char* relative;
    std::optional<std::string_view> failure;  // none: the folder's identity
  };
  const std::string missing = os_error_text(ENOENT);
  const Case cases[] = {
      {"folder", std::nullopt},        {"", std::nullopt},   {"file", kRootNotFolderMessage},
      {"link", kRootNotFolderMessage}, {"missing", missing},
  };
  for (const Case& c : cases) {
    auto identity = directory_identity(tree.abs(c.relative));
    if (c.failure) {
      ASSERT_FALSE(identity) << c.relative;
      EXPECT_EQ(identity.error().message, *c.failure) << c.relative;
      continue;
    }
    ASSERT_TRUE(identity) << c.relative << ": " << identity.error().message;
    struct stat st = tree.lstat(c.relative);
    // The device number as the system reports it, all 64 bits of it.
    EXPECT_EQ(identity->device, uint64_t(st.st_dev)) << c.relative;
    EXPECT_EQ(identity->inode, uint64_t(st.st_ino)) << c.relative;
  }
}

TEST(Library, OpenNeedsARealFolder) {
  TempTree tree;
  TempTree catalogue;
  tree.write("file", "x");
  auto file = Library::open(tree.abs("file"), catalogue.abs("db"), "ID");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message, kRootNotFolderMessage);
  auto missing = Library::open(tree.abs("missing"), catalogue.abs("db"), "ID");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, os_error_text(ENOENT));
}

// A new catalogue whose first build takes several crawl steps (more than 256
// folders) is completed by one update, its text queue drained; the catalogue
// directory inside the root is left out.
TEST(Library, UpdateCompletesANewCatalogue) {
  TempTree tree;
  for (int d = 0; d < 300; ++d) tree.mkdir("d" + std::to_string(d));
  for (int d = 0; d < 300; d += 50)
    tree.write("d" + std::to_string(d) + "/note" + std::to_string(d) + ".txt",
               "note number " + std::to_string(d));
  tree.write("d1/empty.md", "");
  tree.write("d2/data.bin", "bin");
  // Reached through a link on the way: canonical root.
  TempTree outer;
  outer.link(tree.path(), "root-link");
  const std::string catalogue_dir = tree.abs("catalogue");

  auto library = Library::open(outer.abs("root-link"), catalogue_dir, "ID");
  ASSERT_TRUE(library) << library.error().message;
  EXPECT_EQ((*library)->root(), std::filesystem::canonical(tree.path()).string());
  EXPECT_EQ((*library)->exclusions(),
            std::vector<std::string>{std::filesystem::canonical(catalogue_dir).string()});
  ASSERT_TRUE((*library)->source().snapshot()->crawl_cursor);

  auto updated = (*library)->update(true, kGo);
  ASSERT_TRUE(updated) << updated.error().message;
  auto snap = (*library)->source().snapshot();
  EXPECT_FALSE(snap->crawl_cursor);
  EXPECT_GT(snap->revision, 3u);  // several crawl steps
  EXPECT_EQ(snap->queued, 0u);
  EXPECT_TRUE(snap->with_text);
  EXPECT_EQ(snap->text_candidates, 7u);
  EXPECT_EQ(snap->text_files(), 6u);
  EXPECT_EQ((*library)->source().text_issues(100).value(),
            std::vector<std::string>{"d1/empty.md · " + std::string(kFileEmptyMessage)});

  // What the catalogue holds is the tree without the catalogue directory.
  std::map<std::string, uint64_t> held;
  for (size_t k = 0; k < snap->block_count(); ++k)
    for (const Record& r : snap->block(k).records())
      held[std::string(relative(r, snap->block(k).pool()))] = r.size;
  std::map<std::string, uint64_t> expected;
  for (const auto& [path, e] :
       tree.reference([](const std::string& p) { return p.starts_with("catalogue"); }))
    expected[path] = e.size;
  EXPECT_EQ(held, expected);

  // A second update finds nothing new.
  const uint64_t revision = snap->revision;
  ASSERT_TRUE((*library)->update(true, kGo));
  EXPECT_EQ((*library)->source().snapshot()->revision, revision);
}

// Exclusions are kept in canonical form and only inside the root.
TEST(Library, ExcludeKeepsCanonicalPathsInsideTheRoot) {
  TempTree tree;
  TempTree outside;
  TempTree catalogue;
  tree.mkdir("inner/deep");
  tree.link(tree.abs("inner"), "alias");
  outside.mkdir("x");
  auto library = Library::open(tree.path(), catalogue.abs("db"), "ID");
  ASSERT_TRUE(library) << library.error().message;
  const std::string root = (*library)->root();
  const std::vector<std::string> paths = {
      outside.abs("x"),        // outside: ignored
      tree.abs("alias/deep"),  // inside through a link: its canonical form
      tree.abs("not-there"),   // cannot be resolved: kept as given
      catalogue.abs("db"),     // outside the root
  };
  (*library)->exclude(paths);
  const std::vector<std::string> expected = {
      std::filesystem::canonical(catalogue.abs("db")).string(),
      root + "/inner/deep",
      tree.abs("not-there"),
  };
  EXPECT_EQ((*library)->exclusions(), expected);

  tree.write("inner/deep/skip.txt", "s");
  tree.write("inner/keep.txt", "k");
  ASSERT_TRUE((*library)->update(false, kGo));
  auto snap = (*library)->source().snapshot();
  std::vector<std::string> held;
  for (size_t k = 0; k < snap->block_count(); ++k)
    for (const Record& r : snap->block(k).records())
      held.emplace_back(relative(r, snap->block(k).pool()));
  std::sort(held.begin(), held.end());
  // The excluded folder is left out with everything in it; links are never
  // catalogued.
  EXPECT_EQ(held, (std::vector<std::string>{"inner", "inner/keep.txt"}));
}

}  // namespace
}  // namespace pw::core
