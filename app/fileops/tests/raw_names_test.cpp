// Names that are not UTF-8 (old USB sticks, archives made on other systems)
// keep their bytes from the listing to every edit, beside a file whose name
// is what a lossy decoding would make of them.
#include <set>

#include "edit_fixture.h"
#include "fileops/trash_entry.h"

namespace pw::fileops {
namespace {

using testing::EditFixture;
using testing::exists;
using testing::namesIn;
using testing::outcome;
using testing::readFile;
using testing::writeFile;

const std::string kRaw = "bad\xff.txt";                            // Latin-1 ÿ, not UTF-8
const std::string kLossy = "bad\xef\xbf\xbd.txt";                  // the same name with U+FFFD
const std::string kCopy = "bad\xff \xe5\x89\xaf\xe6\x9c\xac.txt";  // "bad\xff 副本.txt"

class RawNamesTest : public EditFixture {
 protected:
  RawNamesTest() {
    ::mkdir(path("dir").c_str(), 0755);
    ::mkdir(path("sub").c_str(), 0755);
    writeFile(path("dir/" + kRaw), "raw");
    writeFile(path("dir/" + kLossy), "lossy");
  }
  // The item as a folder listing hands it over: its row holds the bytes.
  FileItem listed(const std::string& name) {
    auto row = browser::BrowserFile::listing(path(name), browser::FileFacts::read(path(name)),
                                             sources::Device::startup(), path("dir"));
    EXPECT_EQ(row.name, lastName(name));
    return FileItem::fromRow(row);
  }
};

TEST_F(RawNamesTest, RenameCopyTrashAndRestoreUseTheListedBytes) {
  FileItem raw = listed("dir/" + kRaw);
  EXPECT_EQ(localPath(raw.url), path("dir/" + kRaw));
  EXPECT_EQ(FileEdit(FileEdit::Trash{raw}).name(), QString::fromUtf8(kLossy.c_str()))
      << "shown with U+FFFD";

  // Rename, and its undo back to the very bytes.
  auto renamed = perform(FileEdit::Rename{raw, QStringLiteral("新名字.txt")});
  ASSERT_TRUE(renamed) << outcome(renamed);
  EXPECT_EQ(namesIn(path("dir")), (std::set<std::string>{"新名字.txt", kLossy}));
  EXPECT_EQ(readFile(path("dir/新名字.txt")), "raw");
  auto back = perform(*renamed->undo);
  ASSERT_TRUE(back) << outcome(back);
  EXPECT_EQ(namesIn(path("dir")), (std::set<std::string>{kRaw, kLossy}));
  EXPECT_EQ(readFile(path("dir/" + kRaw)), "raw");

  // A copy into its own folder keeps the bytes before the copy suffix.
  auto copied = perform(FileEdit::Copy{listed("dir/" + kRaw), url("dir")});
  ASSERT_TRUE(copied) << outcome(copied);
  EXPECT_EQ(localPath(*copied->to), path("dir/" + kCopy));
  EXPECT_EQ(namesIn(path("dir")), (std::set<std::string>{kRaw, kLossy, kCopy}));
  EXPECT_EQ(readFile(path("dir/" + kCopy)), "raw");
  EXPECT_EQ(testing::stagingLeft(path("dir")), 0);

  // A move elsewhere.
  auto moved = perform(FileEdit::Move{listed("dir/" + kRaw), fileUrl(path("sub/" + kRaw))});
  ASSERT_TRUE(moved) << outcome(moved);
  EXPECT_EQ(namesIn(path("sub")), (std::set<std::string>{kRaw}));
  EXPECT_EQ(readFile(path("sub/" + kRaw)), "raw");

  // Into the Trash: the name there and the recorded origin keep the bytes.
  auto trashed = perform(FileEdit::Trash{listed("sub/" + kRaw)});
  ASSERT_TRUE(trashed) << outcome(trashed);
  const std::string files = root_ + "/xdg/Trash/files";
  EXPECT_EQ(namesIn(files), (std::set<std::string>{kRaw}));
  EXPECT_EQ(readFile(files + "/" + kRaw), "raw");
  EXPECT_TRUE(namesIn(path("sub")).empty());
  EXPECT_NE(readFile(root_ + "/xdg/Trash/info/" + kRaw + ".trashinfo").find("/sub/bad%FF.txt"),
            std::string::npos);

  // Restored from the Trash listing (as a later run sees it, from the
  // ".trashinfo"), back to where it came from.
  auto listing = TrashEntry::read({fileUrl(files)}, {});
  ASSERT_EQ(listing.entries.size(), 1u);
  const TrashEntry& entry = listing.entries[0];
  EXPECT_EQ(entry.id(), files + "/" + kRaw);
  EXPECT_EQ(entry.fileName(), kRaw);
  ASSERT_TRUE(entry.original);
  EXPECT_EQ(localPath(*entry.original), path("sub/" + kRaw));
  auto restored = perform(*entry.restore());
  ASSERT_TRUE(restored) << outcome(restored);
  EXPECT_EQ(namesIn(path("sub")), (std::set<std::string>{kRaw}));
  EXPECT_EQ(readFile(path("sub/" + kRaw)), "raw");
  EXPECT_TRUE(namesIn(files).empty());

  // Restored into a folder, by the name it had.
  ASSERT_TRUE(perform(FileEdit::Trash{listed("sub/" + kRaw)}));
  auto again = TrashEntry::read({fileUrl(files)}, {});
  ASSERT_EQ(again.entries.size(), 1u);
  auto into = perform(*again.entries[0].restore(url("dir")));
  ASSERT_TRUE(into) << outcome(into);
  EXPECT_EQ(namesIn(path("dir")), (std::set<std::string>{kRaw, kLossy, kCopy}));
  EXPECT_EQ(readFile(path("dir/" + kRaw)), "raw");

  // The file of the lossy name was never touched.
  EXPECT_EQ(readFile(path("dir/" + kLossy)), "lossy");
}

}  // namespace
}  // namespace pw::fileops
