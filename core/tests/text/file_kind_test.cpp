/*
 * Pins which kind an extension gives and how kinds map to their names and back, with letter case
 * significant in both.
 */
#include "core/text/file_kind.h"

#include <gtest/gtest.h>

namespace pw::core {
namespace {

// The whole extension must match: "jpg" gives Image, but "JPG", "jpegs" and "z" (the tail of "7z"
// and "gz") fall back to Document, as does an empty one.
TEST(FileKind, FollowsTheExtensionByteForByte) {
  const struct {
    std::string_view extension;
    FileKind expected;
  } cases[] = {
      {"jpg", FileKind::Image},      {"JPG", FileKind::Document}, {"jpeg", FileKind::Image},
      {"svg", FileKind::Image},      {"tgz", FileKind::Document}, {"", FileKind::Document},
      {"webm", FileKind::Video},     {"m4v", FileKind::Video},    {"flac", FileKind::Audio},
      {"ogg", FileKind::Audio},      {"7z", FileKind::Archive},   {"gz", FileKind::Archive},
      {"xz", FileKind::Archive},     {"pdf", FileKind::Document}, {"z", FileKind::Document},
      {"jpegs", FileKind::Document},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extension);
    EXPECT_EQ(file_kind_from_extension(c.extension), c.expected);
  }
}

TEST(FileKind, JsonNamesRoundTrip) {
  // Paired with `kAllFileKinds` by index, and the loop takes its bound from there, so a kind added
  // or moved there needs the same change here.
  const std::string_view names[] = {"folder", "document", "image", "video", "audio", "archive"};
  for (size_t i = 0; i < std::size(kAllFileKinds); ++i) {
    EXPECT_EQ(file_kind_name(kAllFileKinds[i]), names[i]);
    EXPECT_EQ(file_kind_from_name(names[i]), kAllFileKinds[i]);
  }
  // Unlike an unknown extension, an unknown name has no fallback kind.
  EXPECT_EQ(file_kind_from_name("Folder"), std::nullopt);
  EXPECT_EQ(file_kind_from_name("other"), std::nullopt);
}

}  // namespace
}  // namespace pw::core
