// Copies killed with their process leave their staging folders behind; the
// next copy into that folder, and the next start of the application, remove
// them, and nothing else.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <set>

#include "edit_fixture.h"
#include "platform/fileops/staging.h"

extern char** environ;

namespace pw::fileops {
namespace {

using testing::EditFixture;
using testing::exists;
using testing::lstatOf;
using testing::outcome;
using testing::readFile;
using testing::writeFile;

// The staging helper, halted in the middle of a copy.
class Copier {
 public:
  Copier(const std::string& source, const std::string& into, const std::string& data) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string program = PW_STAGED_COPY_HELPER;
    char* argv[] = {program.data(), const_cast<char*>(source.c_str()),
                    const_cast<char*>(into.c_str()), const_cast<char*>(data.c_str()), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    output_ = out[0];
  }
  ~Copier() {
    kill();
    if (output_ >= 0) ::close(output_);
  }
  Copier(const Copier&) = delete;
  Copier& operator=(const Copier&) = delete;

  // Waits (a minute at most) for the helper to say it halted mid-copy.
  bool halted() {
    std::string said;
    while (pid_ > 0 && said.find('\n') == std::string::npos) {
      pollfd p{output_, POLLIN, 0};
      if (::poll(&p, 1, 60'000) <= 0) return false;
      char buffer[64];
      ssize_t n = ::read(output_, buffer, sizeof buffer);
      if (n <= 0) return false;
      said.append(buffer, static_cast<size_t>(n));
    }
    return said == "copying\n";
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
};

class StagingTest : public EditFixture {
 protected:
  StagingTest() {
    ::mkdir(path("into").c_str(), 0755);
    writeFile(path("big"), std::string(size_t{32} << 20, 'b'));
    writeFile(path("small"), "small");
    platform::testing::run("mkdir -p '" + env_.dataFolder + "'");
  }
  // The staging folders in "into", by the process id their marker names
  // (0 for those without a marker of ours).
  std::map<pid_t, std::string> stagingFolders() {
    std::map<pid_t, std::string> found;
    for (const auto& name : testing::namesIn(path("into"))) {
      if (!platform::isStagingName(name)) continue;
      auto owner = platform::StagingOwner::decode(readFile(path("into/" + name + "/owner")));
      found[owner ? owner->pid : 0] = name;
    }
    return found;
  }
  size_t records() { return testing::namesIn(env_.stagingRecords()).size(); }
};

TEST_F(StagingTest, AKilledCopysFolderGoesAndALiveOrForeignOneStays) {
  // A folder of the same shape made by someone else: no marker of ours.
  const std::string foreign = ".parrowind-0F0F0F0F-0000-4000-8000-000000000000";
  ASSERT_EQ(::mkdir(path("into/" + foreign).c_str(), 0700), 0);
  writeFile(path("into/" + foreign + "/item"), "theirs");

  Copier killed(path("big"), path("into"), env_.dataFolder);
  Copier alive(path("big"), path("into"), env_.dataFolder);
  ASSERT_TRUE(killed.halted());
  ASSERT_TRUE(alive.halted());
  const pid_t dead = killed.pid();
  killed.kill();
  auto before = stagingFolders();
  ASSERT_EQ(before.size(), 3u);
  ASSERT_TRUE(before.contains(dead) && before.contains(alive.pid()));
  EXPECT_EQ(records(), 2u) << "each copy recorded its folder";
  // What the killed copy left: part of the data, for good.
  const std::string orphan = before[dead];
  const off_t partial = testing::lstatOf(path("into/" + orphan + "/item")).st_size;
  EXPECT_GT(partial, 0);
  EXPECT_LT(partial, off_t{32} << 20);

  // The next copy into the folder removes the orphan, and only it.
  auto copied = perform(FileEdit::Copy{item("small"), url("into")});
  ASSERT_TRUE(copied) << outcome(copied);
  EXPECT_EQ(readFile(path("into/small")), "small");
  auto after = stagingFolders();
  EXPECT_FALSE(exists(path("into/" + orphan)));
  EXPECT_EQ(after.size(), 2u);
  EXPECT_TRUE(after.contains(alive.pid())) << "its owner still runs";
  EXPECT_EQ(after[0], foreign);
  EXPECT_EQ(readFile(path("into/" + foreign + "/item")), "theirs");
  EXPECT_EQ(records(), 1u);

  // At the next start the recorded folders are checked wherever they lie.
  const std::string live = after[alive.pid()];
  platform::StagingArea area(env_.stagingRecords());
  EXPECT_EQ(area.sweepRecorded(), 0u);
  EXPECT_TRUE(exists(path("into/" + live)));
  alive.kill();
  EXPECT_EQ(area.sweepRecorded(), 1u);
  EXPECT_FALSE(exists(path("into/" + live)));
  EXPECT_EQ(records(), 0u);
  EXPECT_EQ(readFile(path("into/" + foreign + "/item")), "theirs");
}

// Copies of read-only trees (a disc, an archive, a cache: folders of mode 555)
// stage read-only folders, which an ordinary user cannot empty as they are.
// Whatever ends such a copy (a stop, a full disk, a killed process followed
// by the next start), nothing of it stays. Each case runs as an ordinary user.
class ReadOnlyStagingTest : public StagingTest {
 protected:
  ReadOnlyStagingTest() {
    ::mkdir(user_.c_str(), 0755);
    for (const char* f : {"into", "vol", "data", "src"}) ::mkdir((user_ + "/" + f).c_str(), 0755);
    struct Folder {
      std::string path;
      mode_t mode;
    };
    // Copied in name order: the read-only folders are done, their modes set,
    // before the data of the large file starts.
    const Folder folders[] = {{"a_disc", 0555}, {"a_disc/inner", 0555}, {"b_cache", 0500}};
    for (const auto& f : folders) {
      ::mkdir(source(f.path).c_str(), 0700);
      writeFile(source(f.path + "/empty"), "");
    }
    writeFile(source("z_big"), std::string(size_t{24} << 20, 'z'));
    platform::testing::giveToOrdinaryUser(user_, root_);
    for (auto f = std::rbegin(folders); f != std::rend(folders); ++f)
      ::chmod(source(f->path).c_str(), f->mode);
  }
  ~ReadOnlyStagingTest() override {
    // The source's read-only folders, open again for the temporary folder's own removal.
    platform::testing::run("chmod -R u+rwx '" + source() + "' 2>/dev/null");
  }

  std::string source(const std::string& name = "") const {
    return user_ + "/src" + (name.empty() ? "" : "/" + name);
  }
  std::string records() const { return user_ + "/data/staging"; }

  // Copies the source tree into `into` with the ordinary user's data
  // folder; the text of its failure.
  std::string copyInto(const std::string& into, TransferControl& control,
                       platform::SystemCalls& sys) const {
    EditEnvironment env;
    env.dataFolder = user_ + "/data";
    env.sys = &sys;
    env.mounts = [] { return platform::MountPoints::current().value_or(platform::MountPoints()); };
    FileEdit copy(
        FileEdit::Copy{FileItem(fileUrl(source()), lstatOf(source()).st_ino), fileUrl(into)});
    return outcome(copy.perform(control, false, env));
  }

  // What is left in `folder` and in the records, as lines; empty when nothing is.
  std::string left(const std::string& folder) const {
    std::string wrong;
    for (const auto& name : testing::namesIn(folder)) wrong += "left in the folder: " + name + "\n";
    for (const auto& name : testing::namesIn(records())) wrong += "left on record: " + name + "\n";
    return wrong;
  }

  // True when a staging folder in `folder` holds the staged read-only folders.
  bool stagedReadOnly(const std::string& folder) const {
    for (const auto& name : testing::namesIn(folder))
      if (platform::isStagingName(name) &&
          (lstatOf(folder + "/" + name + "/item/a_disc").st_mode & 07777) == 0555)
        return true;
    return false;
  }

  const std::string user_ = path("user");
};

TEST_F(ReadOnlyStagingTest, AStoppedCopyLeavesNothing) {
  std::string said = platform::testing::asOrdinaryUser([&] {
    platform::FaultySystemCalls sys;
    TransferControl control({}, sys);
    bool staged = false;
    sys.before(platform::SysOp::CopyRange, [&] {
      staged = staged || stagedReadOnly(user_ + "/into");
      control.setPaused(false, true);  // the user presses stop
    });
    std::string wrong;
    if (auto result = copyInto(user_ + "/into", control, sys);
        result != platform::cancelledError().description)
      wrong += "the copy ended with " + result + "\n";
    if (!staged) wrong += "the stop came before the read-only folders were staged\n";
    return wrong + left(user_ + "/into");
  });
  EXPECT_EQ(said, "");
}

TEST_F(ReadOnlyStagingTest, ACopyThatFillsTheDiskRemovesItselfBeforeSayingSo) {
  std::string said;
  bool ran = platform::testing::inPrivateMounts([&] {
    std::string owner = std::to_string(
        platform::testing::runningAsRoot() ? platform::testing::kOrdinaryUser : ::getuid());
    std::string options = "size=4m,mode=0755,uid=" + owner + ",gid=" + owner;
    if (::mount("tmpfs", (user_ + "/vol").c_str(), "tmpfs", 0, options.c_str()) != 0) {
      said = "no tmpfs: " + std::string(::strerror(errno));
      return;
    }
    said = platform::testing::asOrdinaryUser([&] {
      platform::FaultySystemCalls sys;
      TransferControl control({}, sys);
      bool staged = false;
      sys.before(platform::SysOp::Write,
                 [&] { staged = staged || stagedReadOnly(user_ + "/vol"); });
      sys.before(platform::SysOp::CopyRange,
                 [&] { staged = staged || stagedReadOnly(user_ + "/vol"); });
      std::string wrong;
      // What the copy says is said once its staging folder is gone.
      if (auto result = copyInto(user_ + "/vol", control, sys);
          result != "磁盘空间不足，无法写入。")
        wrong += "the copy ended with " + result + "\n";
      if (!staged) wrong += "the disk was full before the read-only folders were staged\n";
      return wrong + left(user_ + "/vol");
    });
    ::umount2((user_ + "/vol").c_str(), MNT_DETACH);
  });
  if (!ran) GTEST_SKIP() << "no private mount namespace here, so no small disk to fill";
  EXPECT_EQ(said, "");
}

TEST_F(ReadOnlyStagingTest, TheStartRemovesWhatAKilledCopyStaged) {
  std::string said = platform::testing::asOrdinaryUser([&] {
    std::string wrong;
    {
      Copier killed(source(), user_ + "/into", user_ + "/data");
      if (!killed.halted()) return std::string("the copy did not start\n");
      if (!stagedReadOnly(user_ + "/into")) wrong += "no read-only folders were staged\n";
    }  // killed
    size_t swept = platform::StagingArea(records()).sweepRecorded();
    if (swept != 1) wrong += "the sweep removed " + std::to_string(swept) + " folders\n";
    return wrong + left(user_ + "/into");
  });
  EXPECT_EQ(said, "");
}

}  // namespace
}  // namespace pw::fileops
