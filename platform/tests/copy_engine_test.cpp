/*
 * Runs copy_tree, remove_copied and remove_tree on real files in temporary folders and checks both
 * what is left on disk and the error code returned. An observer passed to copy_tree records
 * progress and can stop the copy, while FaultySystemCalls makes a chosen system call fail. The
 * list that copy_tree returns is what remove_copied later compares the source with, so the source
 * is changed between those two calls to see what is kept.
 */
#include "platform/fileops/copy_engine.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fileops_support.h"
#include "test_support.h"

namespace pw::platform {
namespace {

using testing::exists;
using testing::lstatOf;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

std::string xattr(const std::string& path, const char* name) {
  char buf[256];
  ssize_t n = ::lgetxattr(path.c_str(), name, buf, sizeof buf);
  return n < 0 ? std::string("<none>") : std::string(buf, static_cast<size_t>(n));
}

// Counts the reports and stops after `stop_after` of them (never when negative).
struct Recorder : CopyObserver {
  // Compared with a count that starts at 1, so -1 never matches.
  int stop_after = -1;
  int reports = 0;
  std::vector<int64_t> progress_seen;
  bool progress(int64_t copied) override {
    progress_seen.push_back(copied);
    // Both callbacks advance the same counter, so stop_after counts progress and proceed calls
    // together. Only the call that reaches the number returns false.
    return ++reports != stop_after;
  }
  bool proceed() override { return ++reports != stop_after; }
};

TEST(CopyEngine, SparseFileKeepsBytesHolesModeTimesAndAttributes) {
  TempDir dir;
  std::string src = dir / "sparse.bin", dst = dir / "copy.bin";
  int fd = ::open(src.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // Makes 64 MiB of hole; the two writes below then put data at 1 MiB and 40 MiB, neither of them
  // a whole number of 4 KiB blocks long.
  ASSERT_EQ(::ftruncate(fd, 64 << 20), 0);
  std::string a(5000, 'a'), b(300000, 'b');
  ASSERT_EQ(::pwrite(fd, a.data(), a.size(), 1 << 20), ssize_t(a.size()));
  ASSERT_EQ(::pwrite(fd, b.data(), b.size(), 40 << 20), ssize_t(b.size()));
  // File systems may put off allocation, so the data is flushed before the source's holes and
  // block count are looked at.
  ASSERT_EQ(::fsync(fd), 0);
  ::close(fd);
  // chmod ignores the umask, which could have narrowed the mode given to open.
  ASSERT_EQ(::chmod(src.c_str(), 0640), 0);
  ASSERT_EQ(::setxattr(src.c_str(), "user.xdg.tags", "红,蓝", strlen("红,蓝"), 0), 0);
  ASSERT_EQ(::setxattr(src.c_str(), "user.note", "x", 1, 0), 0);
  struct timespec times[2] = {{1000, 5}, {1234567890, 123456789}};
  // Comes after the writes, which would move the modification time again. The first entry is the
  // access time, the second the modification time with a nanosecond part that must survive.
  ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);

  Recorder rec;
  auto copied = copy_tree(src, dst, &rec);
  ASSERT_TRUE(copied) << copied.error().description;
  ASSERT_EQ(copied->size(), 1u);
  EXPECT_EQ(readFile(dst), readFile(src));
  struct stat s = lstatOf(src), d = lstatOf(dst);
  EXPECT_EQ(d.st_mode, s.st_mode);
  EXPECT_EQ(d.st_size, s.st_size);
  // Equal block counts show that the holes stayed holes; contents and size alone would also match
  // in a copy filled with zeros.
  EXPECT_EQ(d.st_blocks, s.st_blocks);
  EXPECT_EQ(d.st_mtim.tv_sec, 1234567890);
  EXPECT_EQ(d.st_mtim.tv_nsec, 123456789);
  EXPECT_EQ(xattr(dst, "user.xdg.tags"), "红,蓝");
  EXPECT_EQ(xattr(dst, "user.note"), "x");
  // Only data is reported, in rising counts.
  ASSERT_FALSE(rec.progress_seen.empty());
  EXPECT_TRUE(std::is_sorted(rec.progress_seen.begin(), rec.progress_seen.end()));
  // Counted in whole blocks of data, holes left out.
  EXPECT_GE(rec.progress_seen.back(), int64_t(a.size() + b.size()));
  // With 4 KiB blocks the data counts as 8192 + 303104 = 311296 bytes, well under 1 MiB, while
  // counting the holes would reach 64 MiB.
  EXPECT_LT(rec.progress_seen.back(), int64_t(1) << 20);
}

TEST(CopyEngine, FolderTreeKeepsLinksFifosAndReadOnlyFolders) {
  TempDir dir;
  std::string src = dir / "资料", dst = dir / "copy";
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((src + "/inner").c_str(), 0755), 0);
  writeFile(src + "/inner/a.txt", "alpha");
  writeFile(src + "/empty", "");
  ASSERT_EQ(::symlink("inner/a.txt", (src + "/link").c_str()), 0);
  // The target doesn't exist, so the copy succeeds only if it recreates the link without following
  // it.
  ASSERT_EQ(::symlink("/nowhere/at/all", (src + "/dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((src + "/pipe").c_str(), 0600), 0);
  // mkfifo applies the umask, which commonly clears the group's write bit; chmod sets 0620
  // exactly.
  ASSERT_EQ(::chmod((src + "/pipe").c_str(), 0620), 0);
  // Closed only after a.txt is inside. The copy faces the same order: an ordinary user can't add
  // files to a folder that is already 0555.
  ASSERT_EQ(::chmod((src + "/inner").c_str(), 0555), 0);

  auto copied = copy_tree(src, dst, nullptr);
  ASSERT_TRUE(copied) << copied.error().description;
  // The root, inner, inner/a.txt, empty, link, dangling and pipe.
  EXPECT_EQ(copied->size(), 7u);
  EXPECT_EQ(copied->front().relative, "");
  EXPECT_EQ(readFile(dst + "/inner/a.txt"), "alpha");
  EXPECT_EQ(readFile(dst + "/empty"), "");
  char target[64] = {};
  // readlink writes no terminator; the zeroed buffer and the byte held back supply it.
  ASSERT_GT(::readlink((dst + "/link").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "inner/a.txt");
  EXPECT_TRUE(S_ISLNK(lstatOf(dst + "/dangling").st_mode));
  EXPECT_TRUE(S_ISFIFO(lstatOf(dst + "/pipe").st_mode));
  EXPECT_EQ(lstatOf(dst + "/pipe").st_mode & 07777, 0620u);
  EXPECT_EQ(lstatOf(dst + "/inner").st_mode & 07777, 0555u);
  // Adding entries moves a folder's modification time, so the source's time lasts only when it is
  // set after the children are in place.
  EXPECT_EQ(lstatOf(dst).st_mtim.tv_sec, lstatOf(src).st_mtim.tv_sec);
  ::chmod((src + "/inner").c_str(), 0755);
  ::chmod((dst + "/inner").c_str(), 0755);
}

TEST(CopyEngine, RefusesDevicesSocketsAndTakenNames) {
  TempDir dir;
  std::string device = dir / "null", socket_path = dir / "sock", file = dir / "f";
  writeFile(file, "x");
  writeFile(dir / "taken", "mine");
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  // Binding creates the socket's entry on disk, which the first case uses as its source.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Making a device node takes privileges; without them its case is left out and the others still
  // run.
  bool have_device = ::mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;

  struct Case {
    std::string source, destination;
    int error;
  };
  std::vector<Case> cases = {
      {socket_path, dir / "sock2", ENOTSUP},
      {file, dir / "taken", EEXIST},
      {dir / "missing", dir / "m2", ENOENT},
  };
  if (have_device) cases.push_back({device, dir / "null2", ENOTSUP});
  for (const auto& c : cases) {
    auto copied = copy_tree(c.source, c.destination, nullptr);
    ASSERT_FALSE(copied) << c.source;
    EXPECT_EQ(copied.error().code, c.error) << c.source;
  }
  // The refused copy must leave the file that already had the name untouched.
  EXPECT_EQ(readFile(dir / "taken"), "mine");
  ::close(s);
}

TEST(CopyEngine, FallsBackAndPassesOverMetadataTheDestinationRefuses) {
  struct Case {
    const char* what;
    SysOp op;
    int error;
    bool succeeds;
    // Looked at only when the copy succeeds, since failing cases move on before the attribute is
    // read.
    bool keeps_xattr;
  };
  // The error decides, not the call alone: SetXattr with EOPNOTSUPP only loses the attribute, but
  // with EIO it fails the copy. Likewise CopyRange falls back on EXDEV and gives up on ENOSPC.
  const Case cases[] = {
      {"no kernel copy", SysOp::CopyRange, EXDEV, true, true},
      {"no clone", SysOp::Clone, EOPNOTSUPP, true, true},
      {"attributes not supported", SysOp::SetXattr, EOPNOTSUPP, true, false},
      {"owner not allowed", SysOp::Chown, EPERM, true, true},
      {"attribute write fails", SysOp::SetXattr, EIO, false, false},
      {"disk full", SysOp::CopyRange, ENOSPC, false, false},
      {"listing fails", SysOp::ReadDir, EIO, false, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string src = dir / "tree", dst = dir / "copy";
    ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
    writeFile(src + "/data", std::string(3 << 20, 'q'));
    ASSERT_EQ(::setxattr((src + "/data").c_str(), "user.k", "v", 1, 0), 0);
    FaultySystemCalls sys;
    sys.fail(c.op, c.error, 0, -1);
    auto copied = copy_tree(src, dst, nullptr, sys);
    EXPECT_EQ(bool(copied), c.succeeds) << c.what;
    if (!copied) {
      // The injected errno must come through unchanged.
      EXPECT_EQ(copied.error().code, c.error) << c.what;
      continue;
    }
    EXPECT_EQ(readFile(dst + "/data"), readFile(src + "/data")) << c.what;
    EXPECT_EQ(xattr(dst + "/data", "user.k"), c.keeps_xattr ? "v" : "<none>") << c.what;
  }
}

TEST(CopyEngine, StopsWhenTheObserverSaysSoAndReportsEveryChunk) {
  TempDir dir;
  std::string src = dir / "big";
  writeFile(src, std::string(3 * kCopyChunk + 10, 'z'));
  Recorder all;
  ASSERT_TRUE(copy_tree(src, dir / "whole", &all));
  // Reports are running totals, not chunk sizes, and the last one covers the 10 bytes left over.
  EXPECT_EQ(all.progress_seen, (std::vector<int64_t>{kCopyChunk, 2 * kCopyChunk, 3 * kCopyChunk,
                                                     3 * kCopyChunk + 10}));

  Recorder stopper;
  stopper.stop_after = 2;  // the entry check, then the first chunk
  auto copied = copy_tree(src, dir / "part", &stopper);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().code, ECANCELED);
  // The first report came from proceed, so the stop at the second leaves a single progress entry.
  EXPECT_EQ(stopper.progress_seen.size(), 1u);
}

TEST(CopyEngine, RemovesOnlyWhatIsStillAsCopied) {
  TempDir dir;
  std::string src = dir / "tree";
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((src + "/sub").c_str(), 0755), 0);
  writeFile(src + "/same", "1");
  writeFile(src + "/sub/changed", "2");
  writeFile(src + "/gone", "3");
  auto copied = copy_tree(src, dir / "copy", nullptr);
  ASSERT_TRUE(copied);
  writeFile(src + "/sub/changed", "22");  // another size
  ASSERT_EQ(::unlink((src + "/gone").c_str()), 0);

  auto kept = remove_copied(src, *copied);
  ASSERT_TRUE(kept);
  // The file already gone is neither an error nor counted as kept, and a folder stays as long as
  // something in it does.
  EXPECT_EQ(*kept, 3u);  // the changed file and the two folders above it
  EXPECT_FALSE(exists(src + "/same"));
  EXPECT_EQ(readFile(src + "/sub/changed"), "22");

  // Back to the size it had when copied, one byte, so size alone no longer tells the file apart.
  writeFile(src + "/sub/changed", "2");
  auto again = remove_copied(src, *copied);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 3u);  // rewritten: another modification time
  ASSERT_TRUE(remove_tree(src));
  EXPECT_FALSE(exists(src));
  EXPECT_TRUE(remove_tree(src));  // nothing there is no error
}

// Copies of discs, archives and caches hold read-only folders, which an
// ordinary user cannot empty as they are. A removal opens up the folders of
// its own tree, and only those: not a folder behind a link, nor anyone else's.
TEST(CopyEngine, AnOrdinaryUserRemovesReadOnlyFoldersOfItsOwnOnly) {
  TempDir dir;
  const std::string user = dir / "user";
  ASSERT_EQ(::mkdir(user.c_str(), 0755), 0);
  struct Folder {
    std::string path;
    mode_t mode;
  };
  // Parents stand before their children, as the creation below needs. To an ordinary owner 0555
  // and 0500 forbid deleting entries, 0300 forbids listing them and 0000 forbids both, so each
  // folder has to be opened up before it can be emptied.
  const Folder folders[] = {
      {"mine", 0555},
      {"mine/disc", 0555},
      {"mine/disc/inner", 0555},
      {"mine/locked", 0500},
      {"mine/closed", 0000},
      {"mine/blind", 0300},
      {"mine/blind/in", 0555},
      {"outside", 0555},
      // Names that are not UTF-8 (GBK, and bytes no encoding makes) are
      // removed by their bytes like any other.
      {"mine/\xd7\xca\xc1\xcf", 0555},
      {"mine/\xd7\xca\xc1\xcf/\xff\xfe", 0500},
  };
  for (const auto& f : folders) {
    // Starts at 0700 so that the file and the subfolders can be put in; the listed modes come
    // later.
    ASSERT_EQ(::mkdir((user + "/" + f.path).c_str(), 0700), 0) << f.path;
    writeFile(user + "/" + f.path + "/file", f.path);
  }
  ASSERT_EQ(::symlink((user + "/outside").c_str(), (user + "/mine/disc/out").c_str()), 0);
  testing::giveToOrdinaryUser(user, dir.path());
  // Goes from the deepest folders up, so that none is closed before those below it have their
  // modes.
  for (auto f = std::rbegin(folders); f != std::rend(folders); ++f)
    ASSERT_EQ(::chmod((user + "/" + f->path).c_str(), f->mode), 0) << f->path;
  // Someone else's folder in a tree of the ordinary user (only root can make one).
  const bool foreign = testing::runningAsRoot();
  if (foreign) {
    ASSERT_EQ(::mkdir((user + "/mixed").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((user + "/mixed/theirs").c_str(), 0555), 0);
    writeFile(user + "/mixed/theirs/file", "theirs");
    // Only the outer folder changes hands. theirs stays with root, so the ordinary user can't
    // change its mode.
    ASSERT_EQ(::lchown((user + "/mixed").c_str(), testing::kOrdinaryUser, testing::kOrdinaryUser),
              0);
  }

  // Problems are gathered as text and returned, so that one comparison outside shows them all
  // together.
  std::string said = testing::asOrdinaryUser([&] {
    std::string wrong;
    if (auto removed = remove_tree(user + "/mine"); !removed)
      wrong += "the removal failed: " + removed.error().description + "\n";
    if (exists(user + "/mine")) wrong += "mine is still there\n";
    if ((lstatOf(user + "/outside").st_mode & 07777) != 0555 || !exists(user + "/outside/file"))
      wrong += "the folder behind a link was changed\n";
    if (foreign) {
      auto removed = remove_tree(user + "/mixed");
      // The whole error is compared, domain and description as well as the code.
      if (removed || removed.error() != posixError(EACCES))
        wrong += "someone else's folder did not stop the removal with EACCES\n";
      if ((lstatOf(user + "/mixed/theirs").st_mode & 07777) != 0555 ||
          readFile(user + "/mixed/theirs/file") != "theirs")
        wrong += "someone else's folder was changed\n";
    }
    return wrong;
  });
  EXPECT_EQ(said, "");
  ::chmod((user + "/outside").c_str(), 0755);  // for the temporary folder's own removal
}

TEST(CopyEngine, DoesNotEnterAnotherFileSystem) {
  TempDir dir;
  std::string src = dir / "tree";
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((src + "/mnt").c_str(), 0755), 0);
  writeFile(src + "/own", "o");
  bool ran = testing::inPrivateMounts([&] {
    // A failed ASSERT returns from this lambda only, not from the test. The mount gives mnt
    // another device than the tree around it.
    ASSERT_TRUE(testing::mountTmpfs(src + "/mnt"));
    writeFile(src + "/mnt/foreign", "f");
    auto copied = copy_tree(src, dir / "copy", nullptr);
    ASSERT_TRUE(copied) << copied.error().description;
    EXPECT_EQ(readFile(dir / "copy/own"), "o");
    // The mount point itself is copied, as an empty folder.
    EXPECT_TRUE(S_ISDIR(lstatOf(dir / "copy/mnt").st_mode));
    EXPECT_FALSE(exists(dir / "copy/mnt/foreign"));
    // Nor does a removal: what is mounted inside stays, and so does its folder.
    auto removed = remove_tree(src);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), posixError(EXDEV));
    EXPECT_EQ(readFile(src + "/mnt/foreign"), "f");
  });
  if (!ran) GTEST_SKIP() << "no private mount namespace here";
}

}  // namespace
}  // namespace pw::platform
