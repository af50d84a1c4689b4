#include "fileops/trash_entry.h"

#include "edit_fixture.h"

namespace pw::fileops {
namespace {

using testing::EditFixture;
using testing::exists;
using testing::outcome;
using testing::run;
using testing::writeFile;

class TrashEntryTest : public EditFixture {
 protected:
  TrashEntryTest() { ::mkdir(path("trash").c_str(), 0700); }
  std::vector<std::string> names(const TrashEntry::Listing& l) {
    std::vector<std::string> out;
    for (const auto& e : l.entries) out.push_back(e.name().toStdString());
    return out;
  }
  // An entry as the queue records items it moved to the Trash.
  TrashEntry known(const std::string& inTrash, const std::string& original) {
    struct stat st;
    ::lstat(path(inTrash).c_str(), &st);
    TrashEntry e{FileItem(url(inTrash), st.st_ino), url(original)};
    e.item.fromTrash = true;
    e.item.trashDevice = st.st_dev;
    e.item.historyID = QUuid::createUuid();
    return e;
  }
};

TEST_F(TrashEntryTest, ListsTrashFoldersInNameOrder) {
  std::string files = root_ + "/xdg/Trash/files";
  // An item put there by another program.
  writeFile(path("theirs.txt"), "t");
  int status = 0;
  run("XDG_DATA_HOME='" + root_ + "/xdg' trash-put '" + path("theirs.txt") + "' 2>&1", &status);
  ASSERT_EQ(status, 0);
  for (const char* n : {"x10", "X9", ".DS_Store", ".localized", ".ds_store"})
    writeFile(files + "/" + n, n);

  auto listing = TrashEntry::read({QUrl::fromLocalFile(QString::fromStdString(files)),
                                   QUrl::fromLocalFile(QString::fromStdString(files + "/"))},
                                  {});
  EXPECT_EQ(listing.unavailable, 0);
  EXPECT_EQ(names(listing), (std::vector<std::string>{".ds_store", "theirs.txt", "X9", "x10"}));
  for (const auto& e : listing.entries) {
    // The other program's ".trashinfo" names the origin; the rest have none.
    if (e.fileName() == "theirs.txt")
      EXPECT_EQ(e.original, url("theirs.txt"));
    else
      EXPECT_EQ(e.original, std::nullopt) << e.fileName();
    EXPECT_TRUE(e.item.fromTrash);
    EXPECT_TRUE(e.item.fileID && e.item.trashDevice && e.item.stamp);
    EXPECT_EQ(e.id(), localPath(e.item.url));
  }

  auto none = TrashEntry::read({}, {});
  EXPECT_TRUE(none.entries.empty());
  EXPECT_EQ(none.unavailable, 0);
  // A folder that cannot be listed counts once, however often it is given.
  auto missing = TrashEntry::read({url("nowhere"), url("nowhere")}, {});
  EXPECT_EQ(missing.unavailable, 1);
}

TEST_F(TrashEntryTest, KnownEntriesKeepTheirOriginWhileTheyAreStillThere) {
  writeFile(path("trash/a.1"), "a");
  writeFile(path("trash/b"), "b");
  writeFile(path("trash/gone"), "g");
  ASSERT_EQ(::mkdir(path("elsewhere").c_str(), 0700), 0);
  writeFile(path("elsewhere/c"), "c");
  std::map<std::string, TrashEntry> records;
  for (auto [inTrash, original] : {std::pair{"trash/a.1", "docs/zebra"},
                                   {"trash/b", "docs/b"},
                                   {"trash/gone", "docs/gone"},
                                   {"elsewhere/c", "docs/c"}}) {
    TrashEntry e = known(inTrash, original);
    records[e.id()] = e;
  }
  ASSERT_EQ(::unlink(path("trash/gone").c_str()), 0);
  // "b" is now another file with the same name (made while the old one still
  // holds its inode, so the two numbers differ).
  writeFile(path("trash/b.new"), "new b");
  ASSERT_EQ(::rename(path("trash/b.new").c_str(), path("trash/b").c_str()), 0);
  writeFile(path("trash/other"), "o");

  auto listing = TrashEntry::read({url("trash")}, records);
  // "zebra" sorts by its original name, "c" is found outside the listed roots.
  EXPECT_EQ(names(listing), (std::vector<std::string>{"b", "c", "other", "zebra"}));
  for (const auto& e : listing.entries) {
    std::string n = e.name().toStdString();
    if (n == "zebra" || n == "c")
      EXPECT_EQ(e, records[e.id()]) << n;
    else
      EXPECT_EQ(e.original, std::nullopt) << n;
  }
}

TEST_F(TrashEntryTest, RestoresToTheOriginOrIntoAFolder) {
  ASSERT_EQ(::mkdir(path("docs").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path("target").c_str(), 0755), 0);
  writeFile(path("trash/one.7"), "1");
  writeFile(path("trash/two"), "2");
  TrashEntry withOrigin = known("trash/one.7", "docs/报告.txt");
  TrashEntry plain = known("trash/two", "x");
  plain.original.reset();

  EXPECT_EQ(plain.restore(), std::nullopt);
  auto intoFolder = plain.restore(url("target"));
  ASSERT_TRUE(intoFolder);
  EXPECT_EQ(std::get<FileEdit::Move>(intoFolder->value()).to, url("target/two"));
  auto back = withOrigin.restore();
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<FileEdit::Move>(back->value()).to, url("docs/报告.txt"));
  EXPECT_EQ(std::get<FileEdit::Move>(back->value()).item, withOrigin.item);

  // Two entries of one name into one folder: the second stays in the Trash.
  auto first = perform(*withOrigin.restore(url("target")));
  ASSERT_TRUE(first) << outcome(first);
  writeFile(path("trash/three"), "3");
  TrashEntry same = known("trash/three", "elsewhere/报告.txt");
  EXPECT_EQ(outcome(perform(*same.restore(url("target")))), "目标位置已有同名项目，已保留原件。");
  EXPECT_TRUE(exists(path("trash/three")));
  EXPECT_EQ(testing::readFile(path("target/报告.txt")), "1");

  // An entry whose file was replaced is refused before anything moves.
  writeFile(path("trash/two.new"), "other");
  ASSERT_EQ(::rename(path("trash/two.new").c_str(), path("trash/two").c_str()), 0);
  EXPECT_EQ(outcome(perform(*plain.restore(url("docs")))), "原项目已被替换，请刷新后重新选择。");
}

}  // namespace
}  // namespace pw::fileops
