/*
 * Checks how items are moved into a Trash, where each goes, what its ".trashinfo" record says and
 * how the origin is read back from it. The tests use real files in a temporary folder, and pass
 * that folder's "data" as the home of the Trash, so the user's own Trash stays out of it. Which
 * Trash an item gets depends on the mount table handed to the constructor: the current one, or one
 * written by hand for network volumes. Tests that need a second volume mount it in a private
 * namespace and are skipped where that cannot be had.
 */
#include "platform/fileops/trash.h"

#include <errno.h>
#include <unistd.h>

#include <optional>
#include <regex>

#include <gtest/gtest.h>

#include "fileops_support.h"
#include "platform/file_url.h"
#include "test_support.h"

namespace pw::platform {
namespace {

using testing::exists;
using testing::lstatOf;
using testing::readFile;
using testing::run;
using testing::TempDir;
using testing::writeFile;

// Expected paths are built from resolved ones, as the temporary folder may itself lie behind a
// link. A path that cannot be resolved, such as one that does not exist yet, comes back unchanged.
std::string real(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? buf : p;
}

// Takes the still encoded path out of a record, and accepts only the exact three lines that this
// layer writes. Anything else comes back inside "<malformed: ...>", so the failing comparison
// shows the whole text.
std::string infoPath(const std::string& text) {
  std::smatch m;
  static const std::regex kInfo(
      "^\\[Trash "
      "Info\\]\nPath=([^\n]*)\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n$");
  return std::regex_match(text, m, kInfo) ? m[1].str() : "<malformed: " + text + ">";
}

TEST(Trash, EncodesPathsByteForByte) {
  struct Case {
    std::string path, encoded;
  };
  // Worked out by hand: UTF-8 bytes of 报 are E6 8A A5, of 告 E5 91 8A.
  const Case cases[] = {
      {"/home/u/a.txt", "/home/u/a.txt"},
      {"/home/u/a b%.txt", "/home/u/a%20b%25.txt"},
      {"报告", "%E6%8A%A5%E5%91%8A"},
      {"x?#&=+", "x%3F%23%26%3D%2B"},
      {"~_-.", "~_-."},
  };
  // The slash stays as it is because it separates the parts of the path. A space becomes %20, and
  // % itself becomes %25, without which decoding could not be undone exactly.
  for (const auto& c : cases) EXPECT_EQ(Trash::encode_path(c.path), c.encoded);
}

TEST(Trash, OriginsComeFromTheTrashInfoOfAnyProgram) {
  TempDir dir;
  const std::string top = real(dir.path());
  struct Case {
    std::string trash;                  // the Trash's folder, below the test folder
    std::string info;                   // the ".trashinfo" as another program wrote it
    std::optional<std::string> origin;  // below the test folder, or absolute
  };
  const std::string head = "[Trash Info]\nPath=";
  const std::string date = "\nDeletionDate=2024-03-05T10:11:12\n";
  // A Trash in ".Trash/1000" lies one level deeper than ".Trash-1000", yet both lead "docs/a.txt"
  // back to "vol/docs/a.txt". No origin is given for broken escapes such as %G1 or %4, for "." and
  // ".." as parts of the path, for an empty path, or for a Path outside the leading "[Trash Info]"
  // group.
  const Case cases[] = {
      // gio writes absolute paths in the home Trash, percent-encoded.
      {"xdg/Trash", head + top + "/docs/%E6%8A%A5%E5%91%8A%201.txt" + date,
       top + "/docs/报告 1.txt"},
      {"xdg/Trash", head + top + "/bad%FF.txt" + date, top + "/bad\xff.txt"},
      // Relative paths start where the Trash lies.
      {"xdg/Trash", head + "docs/a.txt" + date, top + "/xdg/docs/a.txt"},
      {"vol/.Trash-1000", head + "docs/a.txt" + date, top + "/vol/docs/a.txt"},
      {"vol/.Trash/1000", head + "docs/a.txt" + date, top + "/vol/docs/a.txt"},
      // Other keys and groups, comments and CRLF lines are read past.
      {"xdg/Trash",
       "# written by hand\r\n[Trash Info]\r\nDeletionDate=2024-03-05T10:11:12\r\nPath=/x%2Fy\r\n"
       "[Other]\r\nPath=/z\r\n",
       "/x/y"},
      {"xdg/Trash", "[Other]\nPath=/z\n[Trash Info]\nPath=/y\n", std::nullopt},
      {"xdg/Trash", "Path=/y\n[Trash Info]\n", std::nullopt},
      {"xdg/Trash", head + "/a%G1" + date, std::nullopt},
      {"xdg/Trash", head + "/a%4" + date, std::nullopt},
      {"xdg/Trash", head + "/a/../../etc" + date, std::nullopt},
      {"xdg/Trash", head + "./a" + date, std::nullopt},
      {"xdg/Trash", head + date, std::nullopt},
      {"xdg/Trash", "[Trash Info]\nDeletionDate=2024-03-05T10:11:12\n", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string root = top + "/" + c.trash;
    // Several cases share a Trash, so the folders may already be there; -p accepts that.
    run("mkdir -p '" + root + "/files' '" + root + "/info'");
    // Numbered across all cases, so that no case reads the record of an earlier one.
    std::string name = "item" + std::to_string(n++);
    writeFile(root + "/files/" + name, "x");
    writeFile(root + "/info/" + name + ".trashinfo", c.info);
    EXPECT_EQ(Trash::origin_of(root + "/files/" + name), c.origin) << c.info;
  }
  // No record, or a record that is no file.
  writeFile(top + "/xdg/Trash/files/plain", "x");
  EXPECT_EQ(Trash::origin_of(top + "/xdg/Trash/files/plain"), std::nullopt);
  // The record's name is right but it is a folder, which must give no origin instead of an error.
  ASSERT_EQ(::mkdir((top + "/xdg/Trash/info/odd.trashinfo").c_str(), 0700), 0);
  EXPECT_EQ(Trash::origin_of(top + "/xdg/Trash/files/odd"), std::nullopt);
  // The name "item0" has a record in the Trash, but this path does not lie in a "files" folder, so
  // the name alone must not find it.
  EXPECT_EQ(Trash::origin_of(top + "/elsewhere/item0"), std::nullopt);
  // What this layer writes reads back.
  EXPECT_EQ(percentDecoded(Trash::encode_path("/a b/报告\xff%.txt")), "/a b/报告\xff%.txt");
}

TEST(Trash, HomeTrashIsMadeAndSeenByTrashCli) {
  TempDir dir;
  std::string home = dir / "data";
  std::string item = real(dir.path()) + "/报告 1.txt";
  writeFile(item, "one");
  // "data" does not exist yet; the first move has to make it together with the folders below it.
  Trash trash(TrashSettings{home, ::getuid()}, *MountPoints::current());
  auto moved = trash.move_in(item);
  ASSERT_TRUE(moved) << moved.error().description;
  // Resolved only after the move, because the folder has to exist for that.
  std::string files = real(home + "/Trash/files");
  EXPECT_EQ(*moved, files + "/报告 1.txt");
  EXPECT_EQ(readFile(*moved), "one");
  EXPECT_FALSE(exists(item));
  EXPECT_EQ(infoPath(readFile(home + "/Trash/info/报告 1.txt.trashinfo")),
            Trash::encode_path(item));
  // Other users must not be able to look into the Trash.
  EXPECT_EQ(lstatOf(home + "/Trash").st_mode & 0777, 0700u);

  // The same name again gets a numbered name of its own.
  writeFile(item, "two");
  auto second = trash.move_in(item);
  ASSERT_TRUE(second);
  // The number goes before the extension, so "报告 1.txt" becomes "报告 1.2.txt" and keeps its type.
  EXPECT_EQ(*second, files + "/报告 1.2.txt");
  EXPECT_EQ(readFile(*second), "two");

  // XDG_DATA_HOME points the outside program at the test's Trash, so its listing shows whether
  // another reader understands the records.
  std::string listed = run("XDG_DATA_HOME='" + home + "' trash-list 2>/dev/null");
  // Both items came from the same path, so it must stand in the listing twice: the search from the
  // front and the one from the back then end at different places.
  size_t first = listed.find(item), again = listed.rfind(item);
  EXPECT_NE(first, std::string::npos) << listed;
  EXPECT_NE(first, again) << listed;

  EXPECT_NE(std::find(trash.file_folders().begin(), trash.file_folders().end(), files),
            trash.file_folders().end());
  // Moving an item out of the Trash drops its record, and only its own.
  ASSERT_EQ(::rename(second->c_str(), (dir / "back.txt").c_str()), 0);
  trash.forget(*second);
  EXPECT_FALSE(exists(home + "/Trash/info/报告 1.2.txt.trashinfo"));
  EXPECT_TRUE(exists(home + "/Trash/info/报告 1.txt.trashinfo"));
  // A path outside the Trash has no record, and the call must leave the others alone.
  trash.forget(dir / "back.txt");
  EXPECT_TRUE(exists(home + "/Trash/info/报告 1.txt.trashinfo"));
}

TEST(Trash, LeavesNothingBehindWhenAStepFails) {
  struct Case {
    SysOp op;
    int error;
  };
  // Each case makes one kind of call fail and expects the same error number back. EXDEV is
  // reported like the others: the item is not copied across instead.
  for (const auto& c : {Case{SysOp::Write, EIO}, Case{SysOp::Rename, EXDEV}}) {
    TempDir dir;
    std::string home = dir / "data", item = real(dir.path()) + "/f";
    writeFile(item, "x");
    FaultySystemCalls sys;
    sys.fail(c.op, c.error);
    Trash trash(TrashSettings{home, ::getuid()}, *MountPoints::current(), sys);
    auto moved = trash.move_in(item);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().code, c.error);
    EXPECT_EQ(readFile(item), "x");
    // A record without its item would show up in listings as something that cannot be restored.
    EXPECT_FALSE(exists(home + "/Trash/info/f.trashinfo"));
  }
}

TEST(Trash, RefusesTrashOnNetworkAndFuseVolumes) {
  TempDir dir;
  std::string share = real(dir.path()) + "/share";
  ASSERT_EQ(::mkdir(share.c_str(), 0755), 0);
  writeFile(share + "/f", "x");
  for (const char* type : {"cifs", "fuse.sshfs", "nfs4"}) {
    // The share is an ordinary local folder; only this table says that it is a network volume.
    // Both entries cover the file, and the deeper mount point has to decide, as "/" is ext4 here.
    MountPoints mounts({MountEntry{0, 0, "/", "/", "ext4", "/dev/vda"},
                        MountEntry{0, 0, "/", share, type, "server"}});
    Trash trash(TrashSettings{dir / "data", ::getuid()}, mounts);
    auto moved = trash.move_in(share + "/f");
    ASSERT_FALSE(moved) << type;
    EXPECT_EQ(moved.error().code, ENOTSUP) << type;
    // A refusal leaves the file where it was; it is neither deleted nor moved to the home Trash.
    EXPECT_TRUE(exists(share + "/f"));
  }
}

TEST(Trash, TopDirectoryTrashOnAnotherVolume) {
  TempDir dir;
  std::string vol = real(dir.path()) + "/vol";
  ASSERT_EQ(::mkdir(vol.c_str(), 0755), 0);
  bool ran = testing::inPrivateMounts([&] {
    ASSERT_TRUE(testing::mountTmpfs(vol));
    std::string uid = std::to_string(::getuid());
    writeFile(vol + "/a b%.txt", "x");
    // The mount table is read after the mount, or it would lack the new volume and the item would
    // seem to lie on the one around it.
    Trash trash(TrashSettings{dir / "data", ::getuid()}, *MountPoints::current());
    auto moved = trash.move_in(vol + "/a b%.txt");
    ASSERT_TRUE(moved) << moved.error().description;
    std::string root = vol + "/.Trash-" + uid;
    EXPECT_EQ(*moved, root + "/files/a b%.txt");
    EXPECT_EQ(lstatOf(root).st_mode & 07777, 0700u);
    // The record holds the path from the top of the volume and not the absolute one, so it remains
    // right when the volume is mounted elsewhere.
    EXPECT_EQ(infoPath(readFile(root + "/info/a b%.txt.trashinfo")), "a%20b%25.txt");
    EXPECT_NE(std::find(trash.file_folders().begin(), trash.file_folders().end(), root + "/files"),
              trash.file_folders().end());

    // A shared sticky ".Trash" is preferred; one that is not sticky is passed over.
    ASSERT_EQ(::mkdir((vol + "/.Trash").c_str(), 0777), 0);
    writeFile(vol + "/b", "y");
    auto not_sticky = trash.move_in(vol + "/b");
    ASSERT_TRUE(not_sticky);
    EXPECT_EQ(*not_sticky, root + "/files/b");
    // The same Trash object must notice this change, so the choice between the two folders has to
    // be made anew for each move.
    ASSERT_EQ(::chmod((vol + "/.Trash").c_str(), 01777), 0);
    writeFile(vol + "/c", "z");
    auto shared = trash.move_in(vol + "/c");
    ASSERT_TRUE(shared);
    EXPECT_EQ(*shared, vol + "/.Trash/" + uid + "/files/c");
    // The path is still taken from the top of the volume, although this Trash lies one level
    // deeper.
    EXPECT_EQ(infoPath(readFile(vol + "/.Trash/" + uid + "/info/c.trashinfo")), "c");
  });
  if (!ran) GTEST_SKIP() << "no private mount namespace here";
}

// An item under a hidden name beside the name it stands for (the old file of
// a replacement) goes in as that name, and is put back there; in the home
// Trash by its whole path, in a top directory's Trash by the path below it.
TEST(Trash, AnItemGoesInUnderTheNameItStandsFor) {
  TempDir dir;
  const std::string top = real(dir.path());
  const std::string vol = top + "/vol";
  ASSERT_EQ(::mkdir(vol.c_str(), 0755), 0);
  const std::string hidden = "/.parrowind-0F0F0F0F-0000-4000-8000-000000000000";
  // Moves the hidden file in under `name` and expects it below `root`, with `path` as the encoded
  // path in its record. The origin read back must be the path with `name`, never the hidden one.
  auto check = [&](const std::string& folder, const std::string& root, const std::string& path,
                   const std::string& name = "报告.docx") {
    writeFile(folder + hidden, "old");
    // Made anew for every check, so the last one, run after the mount, sees the new volume.
    Trash trash(TrashSettings{dir / "data", ::getuid()}, *MountPoints::current());
    auto moved = trash.move_in(folder + hidden, folder + "/" + name);
    ASSERT_TRUE(moved) << moved.error().description;
    EXPECT_EQ(*moved, root + "/files/" + name);
    EXPECT_EQ(readFile(*moved), "old");
    EXPECT_FALSE(exists(folder + hidden));
    EXPECT_EQ(infoPath(readFile(root + "/info/" + name + ".trashinfo")), path);
    EXPECT_EQ(Trash::origin_of(*moved), folder + "/" + name);
  };
  // The path in the home Trash is absolute, so the encoded test folder comes first.
  check(top, top + "/data/Trash", Trash::encode_path(top) + "/%E6%8A%A5%E5%91%8A.docx");
  // A name that is not UTF-8 (报告 in GBK) goes in by its bytes.
  check(top, top + "/data/Trash", Trash::encode_path(top) + "/%B1%A8%B8%E6.docx",
        "\xb1\xa8\xb8\xe6.docx");
  bool ran = testing::inPrivateMounts([&] {
    ASSERT_TRUE(testing::mountTmpfs(vol));
    // A folder below the top shows that the record keeps "sub/" in front of the name and not just
    // the name.
    ASSERT_EQ(::mkdir((vol + "/sub").c_str(), 0755), 0);
    check(vol + "/sub", vol + "/.Trash-" + std::to_string(::getuid()),
          "sub/%E6%8A%A5%E5%91%8A.docx");
  });
  // The two checks on the home Trash have run by now, so a skip leaves out only the one on the
  // other volume.
  if (!ran) GTEST_SKIP() << "no private mount namespace here for a top directory's Trash";
}

}  // namespace
}  // namespace pw::platform
