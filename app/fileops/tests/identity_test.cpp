// Undo and redo never act on another file than the one the edit left behind,
// even when it has the same device and inode number (ext4 hands a freed
// number to the next new file at once).
#include <sys/stat.h>
#include <sys/statfs.h>

#include <linux/magic.h>

#include "edit_fixture.h"

namespace pw::fileops {
namespace {

using platform::FileStamp;
using testing::EditFixture;
using testing::exists;
using testing::outcome;
using testing::readFile;
using testing::writeFile;

const std::string kReplaced = "原项目已被替换，请刷新后重新选择。";

class IdentityTest : public EditFixture {
 protected:
  IdentityTest() { ::mkdir(path("e").c_str(), 0755); }

  // From now on the file at `path` reports another birth time: to the
  // application it is a file born again under the same device and inode.
  void bornAgain(const std::string& p) {
    sys_.alter_status([p](const std::string& asked, struct statx& st) {
      if (asked == p) st.stx_btime.tv_sec += 1;
    });
  }
  // From now on no file system records a birth time.
  void withoutBirthTimes() {
    sys_.alter_status([](const std::string&, struct statx& st) { st.stx_mask &= ~STATX_BTIME; });
  }
};

TEST_F(IdentityTest, UndoRefusesAFileBornAgainUnderTheSameNumber) {
  struct Case {
    std::string what;
    std::function<FileEdit()> edit;
    std::string after;  // where the undo finds the file
    std::string source;
  };
  const Case cases[] = {
      {"undo of a move",
       [&] {
         return FileEdit(FileEdit::Move{item("n.txt"), url("e/n.txt")});
       },
       "e/n.txt", "n.txt"},
      {"undo of a copy",
       [&] {
         return FileEdit(FileEdit::Copy{item("c.txt"), url("e")});
       },
       "e/c.txt", "c.txt"},
      {"undo of a rename",
       [&] {
         return FileEdit(FileEdit::Rename{item("r.txt"), QStringLiteral("r2.txt")});
       },
       "r2.txt", "r.txt"},
  };
  for (const auto& c : cases) {
    writeFile(path(c.source), c.what);
    auto done = perform(c.edit());
    ASSERT_TRUE(done) << c.what << ": " << outcome(done);
    ASSERT_TRUE(done->undo) << c.what;
    const FileItem& left = std::visit(
        [](const auto& v) -> const FileItem& {
          if constexpr (requires { v.item; })
            return v.item;
          else
            throw std::logic_error("no item");
        },
        done->undo->value());
    EXPECT_TRUE(left.device && left.stamp) << c.what << ": the undo knows the whole identity";
    EXPECT_EQ(left.stamp->kind, FileStamp::Kind::birth) << c.what;

    bornAgain(path(c.after));
    EXPECT_EQ(outcome(perform(*done->undo)), kReplaced) << c.what;
    EXPECT_EQ(readFile(path(c.after)), c.what) << c.what << ": nothing moved";
    // The same undo passes once the file is the one the edit left.
    sys_.clear();
    EXPECT_EQ(outcome(perform(*done->undo)), "ok") << c.what;
  }
  EXPECT_FALSE(exists(path("e/c.txt"))) << "the copy's undo took it to the Trash";
  EXPECT_EQ(readFile(path("n.txt")), "undo of a move");
  EXPECT_EQ(readFile(path("r.txt")), "undo of a rename");
}

TEST_F(IdentityTest, WithoutBirthTimesTheChangeTimeReadAfterEachStepDecides) {
  withoutBirthTimes();
  writeFile(path("n.txt"), "mine");
  auto moved = perform(FileEdit::Move{item("n.txt"), url("e/n.txt")});
  ASSERT_TRUE(moved) << outcome(moved);
  const auto& back = std::get<FileEdit::Move>(moved->undo->value());
  ASSERT_TRUE(back.item.stamp);
  EXPECT_EQ(back.item.stamp->kind, FileStamp::Kind::change);

  // The edit's own renames move the change time on; the identity was read
  // after them, so undo and redo pass.
  auto undone = perform(*moved->undo);
  ASSERT_TRUE(undone) << outcome(undone);
  auto redone = perform(*undone->undo);
  ASSERT_TRUE(redone) << outcome(redone);
  EXPECT_EQ(readFile(path("e/n.txt")), "mine");

  // Someone else changes the file: it may no longer be the same one. (A
  // clock with coarse ticks may need a second change to move the time on.)
  const FileStamp left = *std::get<FileEdit::Move>(redone->undo->value()).item.stamp;
  for (mode_t mode : {0640, 0600, 0640, 0600}) {
    ASSERT_EQ(::chmod(path("e/n.txt").c_str(), mode), 0);
    auto now = platform::fileStatus(path("e/n.txt"));
    ASSERT_TRUE(now);
    if (!now->carries(left)) break;
  }
  EXPECT_EQ(outcome(perform(*redone->undo)), kReplaced);
  EXPECT_TRUE(exists(path("e/n.txt")));
}

TEST_F(IdentityTest, ListingRowsCarryTheBirthTimeTheyWereListedWith) {
  writeFile(path("row.txt"), "listed");
  auto facts = browser::FileFacts::read(path("row.txt"));
  ASSERT_TRUE(facts && facts->created) << "this file system records birth times";
  auto row =
      browser::BrowserFile::listing(path("row.txt"), facts, sources::Device::startup(), root_);
  FileItem listed = FileItem::fromRow(row);
  ASSERT_TRUE(listed.stamp);
  EXPECT_EQ(listed.stamp->kind, FileStamp::Kind::birth);
  // Rewritten in place it is still the listed file...
  writeFile(path("row.txt"), "rewritten");
  EXPECT_EQ(outcome(perform(FileEdit::Rename{listed, QStringLiteral("row2.txt")})), "ok");
  // ...born again under the same number it is not.
  FileItem again = FileItem::fromRow(
      browser::BrowserFile::listing(path("row2.txt"), browser::FileFacts::read(path("row2.txt")),
                                    sources::Device::startup(), root_));
  bornAgain(path("row2.txt"));
  EXPECT_EQ(outcome(perform(FileEdit::Trash{again})), kReplaced);
  EXPECT_TRUE(exists(path("row2.txt")));
}

// The fault as it happens: on ext4 a file deleted and written anew by another
// program comes back under the inode number of the old one.
TEST_F(IdentityTest, RealInodeReuseOnExt4IsRefused) {
  struct statfs fs {};
  ASSERT_EQ(::statfs(root_.c_str(), &fs), 0);
  if (fs.f_type != EXT4_SUPER_MAGIC)
    GTEST_SKIP() << "the test folder is not on ext4 (f_type " << std::hex << fs.f_type
                 << "); tmpfs, for one, never hands out an inode number twice";
  writeFile(path("n.txt"), "mine");
  auto moved = perform(FileEdit::Move{item("n.txt"), url("e/n.txt")});
  ASSERT_TRUE(moved) << outcome(moved);
  const ino_t number = testing::lstatOf(path("e/n.txt")).st_ino;
  bool reused = false;
  for (int attempt = 0; attempt < 500 && !reused; ++attempt) {
    ASSERT_EQ(::unlink(path("e/n.txt").c_str()), 0);
    writeFile(path("e/n.txt"), "theirs");
    reused = testing::lstatOf(path("e/n.txt")).st_ino == number;
  }
  if (!reused) GTEST_SKIP() << "ext4 did not hand inode " << number << " out again in 500 tries";
  EXPECT_EQ(outcome(perform(*moved->undo)), kReplaced);
  EXPECT_EQ(readFile(path("e/n.txt")), "theirs") << "the other program's file stays";
  EXPECT_FALSE(exists(path("n.txt")));
}

}  // namespace
}  // namespace pw::fileops
