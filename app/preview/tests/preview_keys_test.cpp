/*
 * Pins the exact text of thumbnail keys and the paths of saved previews, and which rows get none.
 * Every case starts from the same picture row and changes what it is about, so a differing result
 * can be traced to that change. The expected strings are written out or computed here,
 * independently of the functions under test.
 */
#include "preview/preview_keys.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <bit>

#include "preview_support.h"
#include "sources/saved_folder.h"
#include "test_support.h"

namespace pw::preview {
namespace {

using browser::BrowserFile;
using core::FileKind;

BrowserFile picture() {
  BrowserFile file = testing::row("/p/a.jpg", FileKind::Image);
  file.fileID = 42;
  file.modified = {1700000000, 0};
  file.bytes = 2048;
  return file;
}

TEST(PreviewKeysTest, ThumbnailKeys) {
  BrowserFile document = picture();
  document.kind = FileKind::Document;
  BrowserFile noID = picture();
  // Without a file id the key carries 0, and the 500000000 nanoseconds appear as the fraction in
  // "1700000000.5".
  noID.fileID.reset();
  noID.modified = {1700000000, 500000000};
  BrowserFile folder = picture();
  folder.isDirectory = true;
  BrowserFile link = picture();
  link.isLink = true;
  BrowserFile package = picture();
  package.isPackage = true;
  BrowserFile network = picture();
  network.device.kind = sources::StorageKind::network;
  BrowserFile video = picture();
  video.kind = FileKind::Video;

  struct Case {
    const char* name;
    BrowserFile file;
    bool offline, preview;
    std::optional<std::string> key;
  };
  // A key joins the large flag, file id, time, size and path. A document gets one only when large,
  // whereas a video also gets a small one; offline rows, network rows, folders, links and packages
  // get none even when large is asked for.
  const Case cases[] = {
      {"image", picture(), false, false, "false-42-1700000000.0-2048-/p/a.jpg"},
      {"image large", picture(), false, true, "true-42-1700000000.0-2048-/p/a.jpg"},
      {"offline", picture(), true, false, std::nullopt},
      {"offline large", picture(), true, true, std::nullopt},
      {"document", document, false, false, std::nullopt},
      {"document large", document, false, true, "true-42-1700000000.0-2048-/p/a.jpg"},
      {"video", video, false, false, "false-42-1700000000.0-2048-/p/a.jpg"},
      {"no file id, fraction", noID, false, false, "false-0-1700000000.5-2048-/p/a.jpg"},
      {"folder", folder, false, true, std::nullopt},
      {"link", link, false, true, std::nullopt},
      {"package", package, false, true, std::nullopt},
      {"network", network, false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(thumbnailKey(c.file, c.offline, c.preview), c.key);
  }
}

TEST(PreviewKeysTest, SavedPreviewPaths) {
  platform::testing::TempDir data;
  // Must be set before savedPreview is called, as the saved folders' directory is expected under
  // this data path.
  platform::testing::ScopedEnv env("XDG_DATA_HOME", data.path());
  const QUuid id("{6f1c2b6e-0d4f-4c1a-9e57-1b2c3d4e5f60}");

  BrowserFile file = picture();
  file.device.sourceID = id;
  file.relative = "Photos/a.jpg";
  file.bytes = 1024;
  file.modified = {1, 0};
  // The time as the bits of the double 1.0, then size and relative path.
  const std::string key = std::to_string(0x3ff0000000000000ULL) + "-1024-Photos/a.jpg";
  EXPECT_EQ(previewKey(file), key);
  const std::string digest =
      QCryptographicHash::hash(QByteArray::fromStdString(key), QCryptographicHash::Sha256)
          .toHex()
          .toStdString();
  auto path = savedPreview(file);
  ASSERT_TRUE(path);
  // The id is given in lower case with braces, but the folder name has it in upper case without
  // them. The hash turns a key with slashes into a plain file name of 64 hex digits.
  EXPECT_EQ(*path, sources::SavedFolder::directory() +
                       "/6F1C2B6E-0D4F-4C1A-9E57-1B2C3D4E5F60.previews/" + digest);
  EXPECT_EQ(digest.size(), 64u);

  BrowserFile early = file;
  early.modified = {-10, 0};
  // A negative double has its top bit set, so its bits read as an unsigned number are at least
  // 2^63. Printed as signed, the time would begin with a minus and be mistaken for the separator.
  EXPECT_GE(std::stoull(previewKey(early).substr(0, previewKey(early).find('-'))), 1ULL << 63);

  // Works on a copy, so each line below differs from the accepted row in a single property.
  auto without = [&](auto change) {
    BrowserFile f = file;
    change(f);
    return savedPreview(f);
  };
  EXPECT_FALSE(without([](BrowserFile& f) { f.device.kind = sources::StorageKind::network; }));
  EXPECT_FALSE(without([](BrowserFile& f) { f.device.nas = sources::NASLocation{}; }));
  EXPECT_FALSE(without([](BrowserFile& f) { f.device.sourceID.reset(); }));
  EXPECT_FALSE(without([](BrowserFile& f) { f.relative.reset(); }));
  EXPECT_FALSE(without([](BrowserFile& f) { f.isDirectory = true; }));
  EXPECT_FALSE(without([](BrowserFile& f) { f.isPackage = true; }));
  EXPECT_FALSE(without([](BrowserFile& f) { f.isLink = true; }));
  // The counterpart to the refusals: an external disk has saved previews just as the row's own
  // kind does.
  EXPECT_TRUE(without([](BrowserFile& f) { f.device.kind = sources::StorageKind::external; }));
}

}  // namespace
}  // namespace pw::preview
