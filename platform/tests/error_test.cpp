#include "platform/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>

namespace pw::platform {
namespace {

TEST(FoundationErrorTest, EveryCodeHasItsNumberAndOneFixedDescription) {
  struct Case {
    FileError code;
    int64_t number;
  };
  const Case cases[] = {
      {FileError::fileNoSuchFile, 4},
      {FileError::fileReadUnknown, 256},
      {FileError::fileReadNoPermission, 257},
      {FileError::fileReadCorruptFile, 259},
      {FileError::fileReadNoSuchFile, 260},
      {FileError::fileReadUnsupportedScheme, 262},
      {FileError::fileReadTooLarge, 263},
      {FileError::fileWriteNoPermission, 513},
      {FileError::fileWriteInvalidFileName, 514},
      {FileError::fileWriteFileExists, 516},
      {FileError::fileWriteOutOfSpace, 640},
      {FileError::fileWriteVolumeReadOnly, 642},
  };
  std::set<std::string> seen;
  for (const auto& c : cases) {
    Error e = foundationError(c.code);
    EXPECT_EQ(e.domain, "Foundation");
    EXPECT_EQ(e.code, c.number);
    EXPECT_FALSE(e.description.empty()) << c.number;
    EXPECT_TRUE(seen.insert(e.description).second) << "shared description for " << c.number;
    auto back = fileErrorOf(c.number);
    ASSERT_TRUE(back.has_value()) << c.number;
    EXPECT_EQ(*back, c.code);
  }
  EXPECT_EQ(foundationError(FileError::fileNoSuchFile).description, "文件不存在。");
  EXPECT_FALSE(fileErrorOf(5).has_value());
  EXPECT_FALSE(fileErrorOf(515).has_value());
}

TEST(FoundationErrorTest, CoreFailuresAndCancellationKeepTheirText) {
  Error core = coreError("索引已损坏或版本不兼容");
  EXPECT_EQ(core, (Error{"Parrowind", 1, "索引已损坏或版本不兼容"}));
  EXPECT_FALSE(isCancellation(core));
  EXPECT_TRUE(isCancellation(cancelledError()));
  EXPECT_EQ(cancelledError().description, "任务已取消");
}

TEST(FoundationErrorTest, ErrnoValuesMapOntoTheTableOrStayPosix) {
  struct Case {
    int err;
    FileAccess access;
    const char* domain;
    int64_t code;
  };
  const Case cases[] = {
      {ENOENT, FileAccess::read, "Foundation", 4},
      {ENOTDIR, FileAccess::write, "Foundation", 4},
      {EACCES, FileAccess::read, "Foundation", 257},
      {EPERM, FileAccess::write, "Foundation", 513},
      {EEXIST, FileAccess::write, "Foundation", 516},
      {ENOSPC, FileAccess::write, "Foundation", 640},
      {EDQUOT, FileAccess::write, "Foundation", 640},
      {EROFS, FileAccess::write, "Foundation", 642},
      {EFBIG, FileAccess::read, "Foundation", 263},
      {EIO, FileAccess::read, "POSIX", EIO},
      {EXDEV, FileAccess::write, "POSIX", EXDEV},
  };
  for (const auto& c : cases) {
    Error e = fileError(c.err, c.access);
    EXPECT_EQ(e.domain, c.domain) << c.err;
    EXPECT_EQ(e.code, c.code) << c.err;
    EXPECT_FALSE(e.description.empty()) << c.err;
  }
  EXPECT_EQ(posixError(EIO).description, "Input/output error");
}

}  // namespace
}  // namespace pw::platform
