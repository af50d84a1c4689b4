// Copies killed with their process leave their staging folders behind; the
// next copy into that folder, and the next start of the application, remove
// them, and nothing else.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

}  // namespace
}  // namespace pw::fileops
