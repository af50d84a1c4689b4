#include "fileops/file_item.h"

#include <fcntl.h>

#include "edit_fixture.h"

namespace pw::fileops {
namespace {

using testing::EditFixture;
using testing::writeFile;

const std::string kReplaced = "原项目已被替换，请刷新后重新选择。";
const std::string kStale = "索引记录与磁盘不一致，请刷新后再试。";

class FileItemTest : public EditFixture {
 protected:
  // A search hit as the catalogue saw the file now.
  FileItem hit(const std::string& name, const std::string& through = "") const {
    struct stat st;
    ::lstat(path(name).c_str(), &st);
    return FileItem::fromRow(url(through.empty() ? name : through), std::nullopt,
                             modificationDate(st), st.st_size, S_ISDIR(st.st_mode));
  }
  std::string check(const FileItem& item, const std::string& name) const {
    auto r = checkIdentity(item, path(name));
    return r ? "ok" : r.error().description;
  }
};

TEST_F(FileItemTest, IdentityCheckRefusesItemsThatChanged) {
  ASSERT_EQ(::symlink(root_.c_str(), path("linked").c_str()), 0);
  enum Kind { Row, Hit, FolderHitOtherSize, HitViaLink, RowViaLink, TrashOtherDevice };
  struct Case {
    std::string what;
    Kind kind;
    void (*change)(const std::string& path);
    std::string expected;
  };
  auto none = [](const std::string&) {};
  auto rewrite = [](const std::string& p) { writeFile(p, "123456"); };
  auto replace = [](const std::string& p) {
    writeFile(p + ".new", "12345");
    ::rename((p + ".new").c_str(), p.c_str());
  };
  const Case cases[] = {
      {"unchanged row", Row, none, "ok"},
      {"unchanged hit", Hit, none, "ok"},
      {"row replaced", Row, replace, kReplaced},
      {"row rewritten in place", Row, rewrite, "ok"},
      {"hit rewritten", Hit, rewrite, kStale},
      {"hit replaced by an equal file", Hit, replace, kStale},
      {"folder hit, size ignored", FolderHitOtherSize, none, "ok"},
      {"hit under a linked folder", HitViaLink, none, kStale},
      {"row under a linked folder", RowViaLink, none, "ok"},
      {"trash entry on another device", TrashOtherDevice, none, kReplaced},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string name = "f" + std::to_string(n++);
    if (c.kind == FolderHitOtherSize)
      ASSERT_EQ(::mkdir(path(name).c_str(), 0755), 0);
    else
      writeFile(path(name), "12345");
    // A date of its own, so that a change within one tick of the clock still shows.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1000 + n, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path(name).c_str(), times, 0), 0);
    FileItem it;
    switch (c.kind) {
      case Row:
        it = item(name);
        EXPECT_EQ(it.expected, std::nullopt);
        break;
      case Hit:
        it = hit(name);
        EXPECT_EQ(it.fileID, std::nullopt);
        break;
      case FolderHitOtherSize:
        it = hit(name);
        it.expected->bytes += 7;
        break;
      case HitViaLink:
        it = hit(name, "linked/" + name);
        break;
      case RowViaLink:
        it = FileItem(url("linked/" + name), item(name).fileID);
        break;
      case TrashOtherDevice:
        it = item(name);
        it.fromTrash = true;
        it.trashDevice = 12345;
        break;
    }
    c.change(path(name));
    EXPECT_EQ(check(it, name), c.expected) << c.what;
  }
}

TEST_F(FileItemTest, IdentityCheckSeesKindChangesAndMissingFiles) {
  ASSERT_EQ(::mkdir(path("was-folder").c_str(), 0755), 0);
  writeFile(path("was-file"), "x");
  FileItem folderHit = hit("was-folder"), fileHit = hit("was-file");
  ASSERT_EQ(::rmdir(path("was-folder").c_str()), 0);
  writeFile(path("was-folder"), "now a file");
  ASSERT_EQ(::unlink(path("was-file").c_str()), 0);
  ASSERT_EQ(::symlink("was-folder", path("was-file").c_str()), 0);
  EXPECT_EQ(check(folderHit, "was-folder"), kStale);
  EXPECT_EQ(check(fileHit, "was-file"), kStale);

  auto missing = checkIdentity(FileItem(url("none")), path("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().domain, platform::kPosixDomain);
  EXPECT_EQ(missing.error().code, ENOENT);
  // Nothing to compare: passes while the file is there.
  EXPECT_EQ(check(FileItem(url("was-folder")), "was-folder"), "ok");
}

TEST_F(FileItemTest, RegularFilesAndTheirMatches) {
  writeFile(path("f"), "abc");
  ASSERT_EQ(::symlink("f", path("link").c_str()), 0);
  ASSERT_EQ(::mkdir(path("d").c_str(), 0755), 0);
  auto f = FileItem::regular(url("f"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->expected->bytes, 3u);
  EXPECT_FALSE(f->expected->directory);
  EXPECT_FALSE(FileItem::regular(url("link")));
  EXPECT_FALSE(FileItem::regular(url("d")));
  EXPECT_FALSE(FileItem::regular(url("none")));

  FileItem noExpected(url("f"), f->fileID);
  FileItem noID = *f;
  noID.fileID.reset();
  struct Case {
    std::string what;
    FileItem item;
    std::optional<QUrl> at;
    bool matches;
  };
  const Case cases[] = {
      {"itself", *f, std::nullopt, true},
      {"without expected", noExpected, std::nullopt, false},
      {"without file id", noID, std::nullopt, false},
      {"a link to it", *f, url("link"), false},
      {"a folder", *f, url("d"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.item.matchesRegular(c.at), c.matches) << c.what;

  struct timespec times[2] = {{0, UTIME_OMIT}, {77, 1}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path("f").c_str(), times, 0), 0);
  EXPECT_FALSE(f->matchesRegular());
}

TEST_F(FileItemTest, CanonicalPaths) {
  ASSERT_EQ(::mkdir(path("real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("real", path("alias").c_str()), 0);
  EXPECT_EQ(canonicalPath(url("alias")), path("real"));
  EXPECT_EQ(canonicalPath(url("alias/../real/.")), path("real"));
  // Names that are not UTF-8 keep their bytes.
  ASSERT_EQ(::mkdir(path("real/\xff\xfe").c_str(), 0755), 0);
  EXPECT_EQ(canonicalPath(fileUrl(path("alias/\xff\xfe"))), path("real/\xff\xfe"));
  EXPECT_EQ(canonicalPath(url("missing")), std::nullopt);
  EXPECT_EQ(canonicalPath(QUrl("https://example.org/real")), std::nullopt);
}

}  // namespace
}  // namespace pw::fileops

namespace pw::fileops {
namespace {

TEST_F(FileItemTest, ItemsFromWindowRows) {
  writeFile(path("row.txt"), "12345");
  ASSERT_EQ(::mkdir(path("folder").c_str(), 0755), 0);
  auto facts = browser::FileFacts::read(path("row.txt"));
  ASSERT_TRUE(facts);
  auto listed =
      browser::BrowserFile::listing(path("row.txt"), facts, sources::Device::startup(), root_);
  FileItem fromListing = FileItem::fromRow(listed);
  EXPECT_EQ(fromListing.fileID, facts->fileID);
  EXPECT_EQ(fromListing.expected, std::nullopt);
  EXPECT_EQ(check(fromListing, "row.txt"), "ok");

  // A search row carries no inode: the catalogue's date, size and folder flag.
  struct stat st;
  ASSERT_EQ(::lstat(path("folder").c_str(), &st), 0);
  browser::BrowserFile hit;
  hit.url = path("folder") + "/";
  hit.isDirectory = true;
  hit.modified = {st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec)};
  FileItem fromHit = FileItem::fromRow(hit);
  EXPECT_EQ(fromHit.fileID, std::nullopt);
  ASSERT_TRUE(fromHit.expected);
  EXPECT_EQ(fromHit.expected->modified, modificationDate(st));
  EXPECT_TRUE(fromHit.expected->directory);
  EXPECT_EQ(check(fromHit, "folder"), "ok");
  hit.modified.seconds -= 1;
  EXPECT_EQ(check(FileItem::fromRow(hit), "folder"), kStale);
}

}  // namespace
}  // namespace pw::fileops
