#include "platform/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
  EXPECT_EQ(posixError(EIO), (Error{"POSIX", EIO, "读写磁盘时出错。"}));
}

// Every errno the application can meet has its own Chinese description, in
// place of the system's English text.
TEST(ErrnoDescriptionTest, EveryCodeHasAChineseDescription) {
  struct Case {
    int err;
    const char* text;
  };
  const Case cases[] = {
      {ENOENT, "文件或文件夹不存在。"},
      {ENOTDIR, "路径中有一项不是文件夹。"},
      {EISDIR, "这是一个文件夹，不能当作文件使用。"},
      {EACCES, "没有访问此项目的权限。"},
      {EPERM, "不允许执行此操作。"},
      {EEXIST, "已存在同名的项目。"},
      {ENOTEMPTY, "文件夹不是空的。"},
      {ENOSPC, "磁盘空间不足，无法写入。"},
      {EDQUOT, "已超出磁盘配额，无法写入。"},
      {EROFS, "此卷为只读，无法写入。"},
      {EFBIG, "文件太大，超出此卷的限制。"},
      {ENAMETOOLONG, "文件名或路径太长。"},
      {ELOOP, "符号链接的层级太多，或链接指向自身。"},
      {EXDEV, "不能在不同的卷之间直接移动。"},
      {EBUSY, "设备或资源正忙。"},
      {ETXTBSY, "文件正在被程序使用。"},
      {EIO, "读写磁盘时出错。"},
      {ENXIO, "设备不存在或未连接。"},
      {ENODEV, "找不到设备。"},
      {ESTALE, "网络文件已失效，请重新连接共享。"},
      {ETIMEDOUT, "连接超时。"},
      {ECONNREFUSED, "连接被拒绝。"},
      {ECONNRESET, "连接被对方重置。"},
      {EHOSTUNREACH, "无法访问主机。"},
      {ENETUNREACH, "网络不可达。"},
      {EINVAL, "参数无效。"},
      {ENOMEM, "内存不足。"},
      {EMFILE, "打开的文件太多。"},
      {EAGAIN, "资源暂时不可用，请稍后再试。"},
      {EINTR, "操作被中断。"},
      {ENOTSUP, "不支持此操作。"},
  };
  std::set<std::string> seen;
  for (const auto& c : cases) {
    EXPECT_EQ(errnoDescription(c.err), c.text) << c.err;
    EXPECT_TRUE(seen.insert(errnoDescription(c.err)).second) << "shared description for " << c.err;
    EXPECT_EQ(posixError(c.err), (Error{"POSIX", c.err, c.text})) << c.err;
  }
  // Every value up to Linux's last has a description in Chinese: one the
  // table lacks names its number.
  for (int err = 1; err <= 133; ++err) {
    const std::string text = errnoDescription(err);
    EXPECT_TRUE(text.ends_with("。")) << err << ": " << text;
    EXPECT_EQ(text.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
              std::string::npos)
        << err << ": " << text;
  }
  EXPECT_EQ(errnoDescription(9999), "系统错误（9999）。");
}

// Only the system's own form "(os error N)" at the end is replaced; every
// other text, the core's and the libraries' quoted messages among them,
// stays as it is.
TEST(ErrnoDescriptionTest, ShownDescriptionReplacesOnlyTheSystemsForm) {
  struct Case {
    const char* original;
    const char* shown;
  };
  const Case cases[] = {
      {"Permission denied (os error 13)", "没有访问此项目的权限。"},
      {"No such file or directory (os error 2)", "文件或文件夹不存在。"},
      {"File name too long (os error 36)", "文件名或路径太长。"},
      {"Unknown error 4000 (os error 4000)", "系统错误（4000）。"},
      {"搜索条件无效，请检查引号、单位、日期和运算符",
       "搜索条件无效，请检查引号、单位、日期和运算符"},
      {"missing ]: [a-z", "missing ]: [a-z"},
      {"Failed to acquire Lockfile: IoError(Os { code: 13, kind: PermissionDenied }). None",
       "Failed to acquire Lockfile: IoError(Os { code: 13, kind: PermissionDenied }). None"},
      {"(os error 13) in the middle", "(os error 13) in the middle"},
      {"bad number (os error x)", "bad number (os error x)"},
      {"no number (os error )", "no number (os error )"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shownDescription(c.original), c.shown) << c.original;
    EXPECT_EQ(coreError(c.original).description, c.shown) << c.original;
  }
}

// The window shows the same failures again and again (a list of text
// issues reloaded, one failure of many files): each distinct original goes
// to stderr once, also when many threads show it at once, while the shown
// text stays errno's description every time. The memory of what was written
// is bounded: an original forgotten behind 256 newer ones is written again.
// Texts unlike the system's form are never written.
TEST(ErrnoDescriptionTest, ShownDescriptionWritesEachOriginalOnce) {
  // Texts of this run of this test alone: the memory is the process's.
  static int runs = 0;
  const std::string run = "WritesEachOriginalOnce " + std::to_string(++runs) + " ";
  const auto text = [&](const std::string& what, int err) {
    return run + what + " (os error " + std::to_string(err) + ")";
  };
  const auto line = [](const std::string& original) { return "parrowind: " + original + "\n"; };
  const std::string denied = text("denied", EACCES);
  const std::string missing = text("missing", ENOENT);
  const std::string other = text("other path", EACCES);

  testing::internal::CaptureStderr();
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(shownDescription(denied), errnoDescription(EACCES));
    EXPECT_EQ(shownDescription(missing), errnoDescription(ENOENT));
    EXPECT_EQ(coreError(other).description, errnoDescription(EACCES));
    EXPECT_EQ(shownDescription("WritesEachOriginalOnce 没有单位"),
              "WritesEachOriginalOnce 没有单位");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), line(denied) + line(missing) + line(other));

  const std::string shared = text("shared", EIO);
  testing::internal::CaptureStderr();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) EXPECT_EQ(shownDescription(shared), errnoDescription(EIO));
      });
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), line(shared));

  testing::internal::CaptureStderr();
  std::string expected;
  constexpr int kRemembered = 256;
  for (int i = 0; i < kRemembered; ++i) {
    const std::string filler = text("filler " + std::to_string(i), EACCES);
    shownDescription(filler);
    expected += line(filler);
  }
  // Behind that many newer texts, `denied` was forgotten: written again, once.
  shownDescription(denied);
  shownDescription(denied);
  expected += line(denied);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
}

}  // namespace
}  // namespace pw::platform
