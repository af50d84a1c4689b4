/*
 * Checks tag and label storage at three levels: the pure string codec, real extended attributes on
 * a temporary file, and error reporting. The middle test cross-checks the library against the
 * getfattr and setfattr tools, so a matching mistake in its reader and writer cannot hide. It
 * therefore needs those tools and a temporary directory that accepts user attributes.
 */
#include "platform/fileops/xattr_tags.h"

#include <errno.h>

#include <gtest/gtest.h>

#include "fileops_support.h"
#include "test_support.h"

namespace pw::platform {
namespace {

using testing::run;
using testing::TempDir;
using testing::writeFile;

TEST(XattrTags, EncodesNamesWithEscapes) {
  struct Case {
    std::vector<std::string> names;
    std::string stored;
  };
  // Written out by hand from the format: "," separates, "\" escapes "," and "\".
  const Case cases[] = {
      {{}, ""},
      {{"红"}, "红"},
      {{"红", "Work"}, "红,Work"},
      {{"a,b", "c\\d"}, "a\\,b,c\\\\d"},
      {{",", "\\"}, "\\,,\\\\"},
  };
  // Each row is checked both ways. In `a\,b,c\\d` only the second comma splits, giving `a,b` and
  // `c\d`.
  for (const auto& c : cases) {
    EXPECT_EQ(encode_tag_names(c.names), c.stored);
    EXPECT_EQ(decode_tag_names(c.stored), c.names) << c.stored;
  }
  // Outside input: empty names dropped, a trailing lone escape kept, bad UTF-8 replaced.
  EXPECT_EQ(decode_tag_names(",,a,,"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(decode_tag_names("a\\"), (std::vector<std::string>{"a\\"}));
  // Byte 0xFF can never occur in UTF-8; the expected three bytes encode U+FFFD.
  EXPECT_EQ(decode_tag_names("x\xff"), (std::vector<std::string>{"x\xEF\xBF\xBD"}));
}

TEST(XattrTags, WritesWhatGetfattrShowsAndReadsItBack) {
  TempDir dir;
  std::string f = dir / "f";
  writeFile(f, "x");
  auto empty = read_tags(f);
  // Stops here on failure, since the next line dereferences the result.
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, TagState{});

  ASSERT_TRUE(write_tag_names(f, {"红", "a,b"}));
  ASSERT_TRUE(write_label(f, 6));
  EXPECT_EQ(run("getfattr --only-values -n user.xdg.tags " + f + " 2>/dev/null"), "红,a\\,b");
  EXPECT_EQ(run("getfattr --only-values -n user.parrowind.label " + f + " 2>/dev/null"), "6");
  EXPECT_EQ(*read_tags(f), (TagState{{"红", "a,b"}, 6}));

  // Empty names and label 0 remove the attributes.
  ASSERT_TRUE(write_tag_names(f, {}));
  ASSERT_TRUE(write_label(f, 0));
  int status = 0;
  run("getfattr -n user.xdg.tags " + f + " 2>/dev/null", &status);
  // getfattr exits nonzero for an absent attribute, which tells removal apart from an empty stored
  // value.
  EXPECT_NE(status, 0);
  EXPECT_EQ(*read_tags(f), TagState{});
  EXPECT_EQ(write_label(f, 8).error().code, EINVAL);

  // A label we did not write reads as none.
  for (const char* odd : {"9", "x", "-1", "3 "}) {
    // The single quotes keep the trailing space in "3 ", so the parser must reject a digit
    // followed by extra bytes.
    run(std::string("setfattr -n user.parrowind.label -v '") + odd + "' " + f);
    EXPECT_EQ(read_tags(f)->label, 0) << odd;
  }
}

TEST(XattrTags, PassesTheSystemsErrorsOn) {
  TempDir dir;
  std::string f = dir / "f";
  writeFile(f, "x");
  FaultySystemCalls sys;
  sys.fail(SysOp::GetXattr, ENOTSUP);
  EXPECT_EQ(read_tags(f, sys).error().code, ENOTSUP);
  sys.fail(SysOp::SetXattr, ENOTSUP);
  EXPECT_EQ(write_tag_names(f, {"a"}, sys).error().code, ENOTSUP);
  // Uses the real system calls, so ENOENT comes from the kernel.
  EXPECT_EQ(read_tags(dir / "missing").error().code, ENOENT);
}

}  // namespace
}  // namespace pw::platform
