// Undo and redo never act on another file than the one the edit left behind,
// even when it has the same device and inode number (ext4 hands a freed
// number to the next new file at once).
#include <sys/mount.h>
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

// ext4 with 128-byte inodes (and so ext2 and ext3) records no birth time and
// counts change times in whole seconds: a file deleted and written anew under
// the same name within the same second gets the freed inode and the same
// change time, and with the same length the same size and date as well. Its
// generation number still tells it apart; where none can be read, nothing
// does, and the undo is refused rather than risk another program's file.
TEST_F(IdentityTest, WithoutBirthTimesAFileBornAgainWithinTheSecondIsRefused) {
  const std::string image = path("ext4.img"), vol = path("vol");
  ASSERT_EQ(::mkdir(vol.c_str(), 0755), 0);
  int status = 0;
  std::string made = testing::run(
      "truncate -s 16M '" + image + "' && mkfs.ext4 -q -F -I 128 '" + image + "' 2>&1", &status);
  if (status != 0) GTEST_SKIP() << "mkfs.ext4 -I 128 failed here: " << made;
  std::string skipped;
  bool ran = platform::testing::inPrivateMounts([&] {
    std::string mounted = testing::run("mount -o loop '" + image + "' '" + vol + "' 2>&1", &status);
    if (status != 0) {
      skipped = "no loop device could be made: " + mounted;
      return;
    }
    writeFile(vol + "/probe", "p");
    auto probe = platform::fileStatus(vol + "/probe");
    if (!probe || probe->birth) {
      skipped = "this kernel records birth times on 128-byte inodes";
      ::umount2(vol.c_str(), MNT_DETACH);
      return;
    }
    ASSERT_EQ(::mkdir((vol + "/e").c_str(), 0755), 0);
    struct Case {
      std::string what;
      bool generations;  // the file system's generation numbers can be read
      bool bornAgain;
      std::string undo;
    };
    const Case cases[] = {
        {"the file as the move left it", true, false, "ok"},
        {"a file born again within the second", true, true, kReplaced},
        {"a file born again, no generation numbers", false, true, kReplaced},
        {"the file as the move left it, no generation numbers to prove it", false, false,
         kReplaced},
    };
    for (const auto& c : cases) {
      sys_.clear();
      if (!c.generations) sys_.fail(platform::SysOp::Version, ENOTTY, 0, -1);
      bool tried = false;
      for (int attempt = 0; attempt < 50 && !tried; ++attempt) {
        ::unlink((vol + "/n.txt").c_str());
        ::unlink((vol + "/e/n.txt").c_str());
        writeFile(vol + "/n.txt", "mine");
        auto moved = perform(FileEdit::Move{item("vol/n.txt"), url("vol/e/n.txt")});
        ASSERT_TRUE(moved && moved->undo) << c.what << ": " << outcome(moved);
        const FileItem& left = std::get<FileEdit::Move>(moved->undo->value()).item;
        ASSERT_TRUE(left.stamp && left.traits) << c.what;
        EXPECT_EQ(left.stamp->kind, FileStamp::Kind::change) << c.what;
        EXPECT_EQ(left.traits->generation.has_value(), c.generations) << c.what;
        if (c.bornAgain) {
          ASSERT_EQ(::unlink((vol + "/e/n.txt").c_str()), 0);
          writeFile(vol + "/e/n.txt", "hers");
          struct stat st = testing::lstatOf(vol + "/e/n.txt");
          if (st.st_ino != left.fileID || st.st_ctim.tv_sec != left.stamp->seconds ||
              st.st_ctim.tv_nsec != 0 || st.st_size != 4 ||
              st.st_mtim.tv_sec != left.traits->modifiedSeconds)
            continue;  // another number, or the second ran out: try again
        }
        tried = true;
        EXPECT_EQ(outcome(perform(*moved->undo)), c.undo) << c.what;
        if (c.undo == "ok") {
          EXPECT_EQ(readFile(vol + "/n.txt"), "mine") << c.what;
        } else {
          EXPECT_EQ(readFile(vol + "/e/n.txt"), c.bornAgain ? "hers" : "mine")
              << c.what << ": the file stays as it is";
          EXPECT_FALSE(exists(vol + "/n.txt")) << c.what;
        }
      }
      EXPECT_TRUE(tried) << c.what << ": no file was born again under the same number within "
                         << "one second in 50 tries";
    }
    ::umount2(vol.c_str(), MNT_DETACH);
  });
  if (!ran) GTEST_SKIP() << "no private mount namespace here, so no loop mount";
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace pw::fileops
