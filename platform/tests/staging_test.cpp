/*
 * These tests pin down how staging folders are named, marked with their owner and cleaned up once
 * that owner has ended. The first group checks the owner marker as text, the test for a running
 * owner and the form of the names. The second group works on real folders: a helper leaves a
 * folder behind as a chosen owner would, and a new area over the same records folder then sweeps
 * it. Both sides meet only on disk, through the marker inside each folder and the record kept
 * apart from it. The expected counts therefore depend on exactly which folders and records a test
 * has made before it sweeps.
 */
#include "platform/fileops/staging.h"

#include <dirent.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "fileops_support.h"
#include "test_support.h"

extern char** environ;

namespace pw::platform {
namespace {

using testing::exists;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Has the 36 characters of a real boot id, so it can go into valid markers and also serve as the
// id of some other boot.
const std::string kBoot = "6957ef6d-f70d-40c9-ac52-e5a68c3c5884";

// The id of a child process that has ended and been reaped.
pid_t endedProcess() {
  pid_t child = -1;
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  // A failed spawn gives -1, which is no process number either.
  if (::posix_spawn(&child, program, nullptr, nullptr, argv, environ) != 0) return -1;
  ::waitpid(child, nullptr, 0);
  // The wait above matters: until it is reaped, an ended child remains as a zombie that still
  // holds its number.
  return child;
}

// Counts hidden entries too, leaving out only "." and "..". A folder that cannot be opened counts
// as 0, so a missing folder and an empty one look the same to the callers.
size_t entriesIn(const std::string& folder) {
  size_t n = 0;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
    ::closedir(d);
  }
  return n;
}

TEST(StagingOwnerTest, MarkersReadBackAndAnythingElseIsNoMarker) {
  // The number 4242 need not belong to any process, as encoding and decoding only deal with text.
  StagingOwner owner{4242, kBoot, 987654};
  // The layout, written out by hand.
  const std::string golden =
      "parrowind staging 1\npid 4242\nboot 6957ef6d-f70d-40c9-ac52-e5a68c3c5884\nstart 987654\n";
  EXPECT_EQ(owner.encode(), golden);
  EXPECT_EQ(StagingOwner::decode(golden), owner);
  // Decoding is strict: the version, the order of the lines and the last newline must all match,
  // with nothing after it. A number has one spelling, so "042" is refused, and 99999999999 is
  // refused as it does not fit a 32-bit process number.
  const std::string refused[] = {
      "",
      "parrowind staging 2\npid 4242\nboot " + kBoot + "\nstart 987654\n",
      "parrowind staging 1\npid 4242\nboot " + kBoot + "\nstart 987654",     // cut
      "parrowind staging 1\npid 4242\nboot " + kBoot + "\nstart 987654\nx",  // more
      "parrowind staging 1\npid 0\nboot " + kBoot + "\nstart 987654\n",
      "parrowind staging 1\npid -1\nboot " + kBoot + "\nstart 987654\n",
      "parrowind staging 1\npid 042\nboot " + kBoot + "\nstart 987654\n",
      "parrowind staging 1\npid 42\nboot short\nstart 987654\n",
      "parrowind staging 1\npid 42\nstart 987654\nboot " + kBoot + "\n",
      "parrowind staging 1\npid 99999999999\nboot " + kBoot + "\nstart 1\n",
  };
  for (const auto& text : refused) EXPECT_EQ(StagingOwner::decode(text), std::nullopt) << text;
}

TEST(StagingOwnerTest, AnOwnerRunsOnlyAsTheSameProcessOfTheSameBoot) {
  StagingOwner self = StagingOwner::self();
  EXPECT_EQ(self.pid, ::getpid());
  EXPECT_EQ(self.boot.size(), 36u);
  EXPECT_GT(self.start, 0u);
  EXPECT_TRUE(self.running());
  StagingOwner otherBoot = self;
  // Should this machine happen to run under kBoot, 36 ones are taken instead, so the two boots
  // differ in any case.
  otherBoot.boot = kBoot == self.boot ? std::string(36, '1') : kBoot;
  EXPECT_FALSE(otherBoot.running());
  StagingOwner recycled = self;  // the same number given to a later process
  // Number and boot still match here, so only the start time can tell the later process from the
  // owner.
  recycled.start += 1;
  EXPECT_FALSE(recycled.running());
  StagingOwner ended = self;
  ended.pid = endedProcess();
  EXPECT_FALSE(ended.running());
}

TEST(StagingOwnerTest, StagingNames) {
  EXPECT_TRUE(isStagingName(stagingName()));
  EXPECT_TRUE(isStagingName(".parrowind-0F0F0F0F-0000-4000-8000-000000000000"));
  // The third name has a 0 where the first dash belongs: its length is right, so a check of the
  // length alone would let it through.
  for (const char* name : {".parrowind-0f0f0f0f-0000-4000-8000-000000000000",  // lower case
                           ".parrowind-0F0F0F0F-0000-4000-8000-00000000000",   // short
                           ".parrowind-0F0F0F0F00000-4000-8000-000000000000",
                           "parrowind-0F0F0F0F-0000-4000-8000-000000000000", ".parrowind-"})
    EXPECT_FALSE(isStagingName(name)) << name;
}

// Gives each test a fresh folder with "into" as the place to stage in. The "records" folder is not
// made here, since making it is the area's own work.
class StagingAreaTest : public ::testing::Test {
 protected:
  StagingAreaTest() { ::mkdir((dir / "into").c_str(), 0755); }

  // A staging folder in "into" as `owner`'s copy leaves it.
  std::string leftBy(const StagingOwner& owner) {
    // The area is a temporary and is gone after this statement, yet the folder and its record must
    // stay, just as if the process had been killed.
    auto made = StagingArea(dir / "records", real_system_calls(), owner).make(dir / "into");
    EXPECT_TRUE(made);
    // EXPECT is used above because ASSERT cannot return from a function that has a value, so the
    // failure is handled here by an empty path.
    if (!made) return {};
    writeFile(*made + "/item", "partial");
    return *made;
  }
  size_t records() const { return entriesIn(dir / "records"); }

  TempDir dir;
  // Must be declared before `dead`, which copies its boot and start; members are initialised in
  // the order of their declaration.
  StagingOwner self = StagingOwner::self();
  // Differs from `self` in the process number alone, so a folder of this owner is an orphan only
  // because that process has ended.
  StagingOwner dead{endedProcess(), self.boot, self.start};
};

TEST_F(StagingAreaTest, FoldersAreMarkedRecordedAndPrivate) {
  StagingArea area(dir / "records");
  auto made = area.make(dir / "into");
  ASSERT_TRUE(made) << made.error().description;
  std::string name = made->substr(made->rfind('/') + 1);
  EXPECT_TRUE(isStagingName(name));
  struct stat st {};
  ASSERT_EQ(::lstat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(StagingOwner::decode(readFile(*made + "/owner")), self);
  // ".parrowind-" has 11 characters, so the record is named by the rest of the folder's name. It
  // holds the marker's text followed by a path line without a newline at its end.
  EXPECT_EQ(readFile(dir / ("records/" + name.substr(11))), self.encode() + "path " + *made);
  ASSERT_EQ(::lstat((dir / "records").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  writeFile(*made + "/item", "x");
  // Discarding takes the folder with whatever is in it, and its record as well.
  area.discard(*made);
  EXPECT_FALSE(exists(*made));
  EXPECT_EQ(records(), 0u);
}

TEST_F(StagingAreaTest, AFolderCheckRemovesOrphansOnly) {
  std::string orphan = leftBy(dead);
  std::string live = leftBy(self);
  StagingOwner earlierBoot = dead;
  earlierBoot.boot = std::string(36, '1');
  std::string fromEarlierBoot = leftBy(earlierBoot);
  // Of the same shape but not ours: no marker, a marker of another form, a
  // marker that is a link, a link to an orphan, and an ordinary dot folder.
  const std::string into = dir / "into";
  const std::string unmarked = into + "/.parrowind-00000000-0000-4000-8000-000000000001";
  const std::string otherMarker = into + "/.parrowind-00000000-0000-4000-8000-000000000002";
  const std::string linkedMarker = into + "/.parrowind-00000000-0000-4000-8000-000000000003";
  const std::string linkToOrphan = into + "/.parrowind-00000000-0000-4000-8000-000000000004";
  const std::string dotFolder = into + "/.parrowind";
  for (const auto& f : {unmarked, otherMarker, linkedMarker, dotFolder}) {
    ASSERT_EQ(::mkdir(f.c_str(), 0700), 0);
    writeFile(f + "/item", "theirs");
  }
  // Names a process that has ended, but without the first line, the boot and the start it does not
  // decode, so it proves nothing about an owner.
  writeFile(otherMarker + "/owner", "pid " + std::to_string(dead.pid) + "\n");
  writeFile(dir / "marker", dead.encode());
  // Read through the link, this marker would name a dead owner, so the folder survives only if
  // links are not followed.
  ASSERT_EQ(::symlink((dir / "marker").c_str(), (linkedMarker + "/owner").c_str()), 0);
  std::string elsewhere = dir / "elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  writeFile(elsewhere + "/owner", dead.encode());
  // The target is a perfect orphan by its marker; only the folder itself being a link keeps it
  // from being swept.
  ASSERT_EQ(::symlink(elsewhere.c_str(), linkToOrphan.c_str()), 0);

  StagingArea area(dir / "records");
  // The two are the dead owner's folder and the one from the earlier boot.
  EXPECT_EQ(area.sweep(into), 2u);
  EXPECT_FALSE(exists(orphan));
  EXPECT_FALSE(exists(fromEarlierBoot));
  EXPECT_EQ(readFile(live + "/item"), "partial");
  for (const auto& f : {unmarked, otherMarker, linkedMarker, dotFolder})
    EXPECT_EQ(readFile(f + "/item"), "theirs") << f;
  EXPECT_TRUE(exists(elsewhere + "/owner"));
  EXPECT_EQ(records(), 1u) << "the live folder's record stays";
  // A folder that is left alone is not counted, and a missing folder gives 0 and not an error.
  EXPECT_EQ(area.sweep(into), 0u);
  EXPECT_EQ(area.sweep(dir / "missing"), 0u);
}

TEST_F(StagingAreaTest, TheRecordsLeadToOrphansWhereverTheyLie) {
  std::string orphan = leftBy(dead);
  std::string live = leftBy(self);
  // Killed between making and marking its folder: recorded, empty, unmarked.
  StagingArea deadArea(dir / "records", real_system_calls(), dead);
  auto unmarked = deadArea.make(dir / "into");
  ASSERT_TRUE(unmarked);
  // Making a folder also marks it, so the marker is taken away again to get the state in between.
  ASSERT_EQ(::unlink((*unmarked + "/owner").c_str()), 0);
  // Recorded, unmarked, but someone else put things in it since.
  auto filled = deadArea.make(dir / "into");
  ASSERT_TRUE(filled);
  ASSERT_EQ(::unlink((*filled + "/owner").c_str()), 0);
  writeFile(*filled + "/theirs", "t");
  // A record of a folder that is gone, and a file that is no record.
  std::string gone = leftBy(dead);
  ASSERT_EQ(testing::run("rm -r '" + gone + "'"), "");
  writeFile(dir / "records/stray", "not a record");
  // Four folders that exist, one that is gone and the stray file.
  ASSERT_EQ(records(), 6u);

  StagingArea area(dir / "records");
  // Counts removed folders, here the orphan and the empty unmarked one. The record of the vanished
  // folder and the stray file go too, but add nothing to the count.
  EXPECT_EQ(area.sweepRecorded(), 2u);
  EXPECT_FALSE(exists(orphan));
  EXPECT_FALSE(exists(*unmarked));
  EXPECT_EQ(readFile(*filled + "/theirs"), "t");
  EXPECT_EQ(readFile(live + "/item"), "partial");
  // The records of the live folder and of the filled one, which is still
  // there, stay; the filled one's goes once its folder does.
  EXPECT_EQ(records(), 2u);
  ASSERT_EQ(testing::run("rm -r '" + *filled + "'"), "");
  // Only a record is dropped this time, so the count is 0 although the records shrink from 2 to 1.
  EXPECT_EQ(area.sweepRecorded(), 0u);
  EXPECT_EQ(records(), 1u) << "only the live folder's record stays";
}

// A staging folder that cannot be removed now keeps its record, so that the
// next start tries again; the record goes with the folder and only then.
TEST_F(StagingAreaTest, ARecordGoesOnlyWithItsFolder) {
  struct Case {
    std::string what;
    // Returns true when this way of removal has taken the one orphan away.
    std::function<bool(StagingArea&, const std::string& staging)> remove;
  };
  const Case cases[] = {
      {"discarding it", [](StagingArea& a, const std::string& s) { return a.discard(s); }},
      {"the folder check",
       [&](StagingArea& a, const std::string&) { return a.sweep(dir / "into") == 1; }},
      {"the start's sweep",
       [](StagingArea& a, const std::string&) { return a.sweepRecorded() == 1; }},
  };
  for (const auto& c : cases) {
    std::string orphan = leftBy(dead);
    FaultySystemCalls sys;
    StagingArea area(dir / "records", sys);
    // Set after the orphan was made through the real calls, so it can only hit the removal. It
    // strikes once, which lets the second try below succeed on the same area.
    sys.fail(SysOp::Unlink, EBUSY);  // the first removal inside the folder
    EXPECT_FALSE(c.remove(area, orphan)) << c.what;
    EXPECT_TRUE(exists(orphan)) << c.what;
    EXPECT_EQ(records(), 1u) << c.what << ": the record stays while its folder does";
    EXPECT_TRUE(c.remove(area, orphan)) << c.what;
    EXPECT_FALSE(exists(orphan)) << c.what;
    // Each round must end with no records, or the next one would not count exactly 1.
    EXPECT_EQ(records(), 0u) << c.what;
  }
}

}  // namespace
}  // namespace pw::platform
