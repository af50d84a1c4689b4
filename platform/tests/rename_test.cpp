/*
 * Checks two kinds of rename on real files in a temporary folder: one that refuses a taken
 * destination and one that swaps two entries. Errors a plain folder would not give come from an
 * injected system call object or a made-up mount table. After the refusals the files are read back
 * to show that nothing moved.
 */
#include "platform/fileops/rename.h"

#include <errno.h>

#include <gtest/gtest.h>

#include "fileops_support.h"
#include "test_support.h"

namespace pw::platform {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

TEST(Rename, ExclusiveRenameNeverOverwrites) {
  TempDir dir;
  writeFile(dir / "a", "A");
  writeFile(dir / "b", "B");
  auto taken = rename_exclusive(dir / "a", dir / "b");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code, EEXIST);
  EXPECT_EQ(readFile(dir / "a"), "A");
  EXPECT_EQ(readFile(dir / "b"), "B");
  ASSERT_TRUE(rename_exclusive(dir / "a", dir / "c"));
  EXPECT_EQ(readFile(dir / "c"), "A");
  EXPECT_FALSE(testing::exists(dir / "a"));

  // A file system that cannot rename exclusively stays an error.
  FaultySystemCalls sys;
  // The name "d" is free, so EINVAL comes from the injected fault. It has to reach the caller:
  // falling back to a plain rename could overwrite a file.
  sys.fail(SysOp::Rename, EINVAL);
  auto refused = rename_exclusive(dir / "c", dir / "d", sys);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EINVAL);
  EXPECT_EQ(readFile(dir / "c"), "A");
}

TEST(Rename, ExchangeSwapsAndIsRefusedOnGvfs) {
  TempDir dir;
  writeFile(dir / "a", "A");
  writeFile(dir / "b", "B");
  ASSERT_TRUE(rename_exchange(dir / "a", dir / "b", MountPoints()));
  EXPECT_EQ(readFile(dir / "a"), "B");
  EXPECT_EQ(readFile(dir / "b"), "A");
  auto missing = rename_exchange(dir / "a", dir / "none", MountPoints());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);

  // Pretend the folder is a gvfs share: refused before any call.
  MountPoints gvfs({MountEntry{0, 0, "/", dir.path(), "fuse.gvfsd-fuse", "gvfsd-fuse"}});
  FaultySystemCalls sys;
  auto refused = rename_exchange(dir / "a", dir / "b", gvfs, sys);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ENOTSUP);
  // No rename was attempted, so the mount table alone decided.
  EXPECT_EQ(sys.calls(SysOp::Rename), 0);
  EXPECT_EQ(readFile(dir / "a"), "B");
}

}  // namespace
}  // namespace pw::platform
