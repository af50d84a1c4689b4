/*
 * Runs real copies through control_.copy() in a temporary folder and disturbs or samples them from
 * hooks that sys_ calls just before each CopyRange. The hooks run in the middle of a copy, so a
 * test can move the clock now_, touch files or press stop at a known point. Each test then checks
 * the result and that no staging folder remains.
 */
#include "fileops/transfer_control.h"

#include <fcntl.h>

#include <chrono>
#include <future>
#include <thread>

#include "edit_fixture.h"

namespace pw::fileops {
namespace {

using platform::SysOp;
using testing::EditFixture;
using testing::readFile;
using testing::stagingLeft;
using testing::writeFile;

// Waits, generously, until `done` holds.
bool waitFor(const std::function<bool()>& done) {
  // 6000 rounds of 10 ms give up after about a minute, so a condition that never holds fails the
  // caller's assertion instead of hanging the run.
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class TransferControlTest : public EditFixture {
 protected:
  // The source must exist already: its state is taken here, before the copy starts, and handed
  // over with the paths.
  EditResult<void> copy(const std::string& from, const std::string& to) {
    struct stat st;
    ::lstat(path(from).c_str(), &st);
    return control_.copy(path(from), path(to), st, staging_);
  }
  platform::StagingArea staging_{env_.stagingRecords(), sys_};
};

TEST_F(TransferControlTest, ProgressLineFollowsTheCopy) {
  writeFile(path("big"), std::string(20000000, 'x'));
  std::vector<std::string> lines;
  // The line is read before the clock moves, so each entry shows the calls finished so far. The
  // third has 16,777,216 bytes in 4 s: 84%, and 3,222,784 bytes left at 4.19 MB/s is 0.8 s, shown
  // as 1.
  sys_.before(SysOp::CopyRange, [&] {
    lines.push_back(control_.detail().toStdString());
    now_ += 2;
  });
  ASSERT_TRUE(copy("big", "copy"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "");  // nothing copied yet
  // 8,388,608 of 20,000,000 bytes in 2 s: 4.19 MB/s, 2.8 s left.
  EXPECT_EQ(lines[1], "42%  4.2 MB/秒  约 3 秒");
  EXPECT_EQ(lines[2], "84%  4.2 MB/秒  约 1 秒");
  EXPECT_EQ(readFile(path("copy")), readFile(path("big")));
  EXPECT_EQ(stagingLeft(root_), 0);

  // More copied than expected: capped at 100%, nothing left.
  control_.checkpoint(30000000);
  // Three hooks brought the clock to 6 s, and 30,000,000 / 6 is 5 MB/s: checkpoint() takes the
  // total so far, not an addition to it.
  EXPECT_EQ(control_.detail().toStdString(), "100%  5 MB/秒  约 0 秒");

  // Folders show no line.
  ASSERT_EQ(::mkdir(path("folder").c_str(), 0755), 0);
  writeFile(path("folder/a"), std::string(100, 'a'));
  ASSERT_TRUE(copy("folder", "folder copy"));
  control_.checkpoint(50);
  EXPECT_EQ(control_.detail().toStdString(), "");
}

TEST_F(TransferControlTest, PausedCopyWaitsAndAStopRemovesTheStaging) {
  writeFile(path("f"), std::string(3 << 20, 'p'));
  for (bool stop : {false, true}) {
    // Paused before the copy starts, so that even this small file cannot be finished before the
    // checks below.
    control_.setPaused(true, false);
    auto running = std::async(std::launch::async, [&] { return copy("f", "out"); });
    ASSERT_TRUE(waitFor([&] { return stagingLeft(root_) == 1; }));
    EXPECT_EQ(running.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    control_.setPaused(false, stop);
    auto result = running.get();
    EXPECT_EQ(stagingLeft(root_), 0);
    if (stop) {
      ASSERT_FALSE(result);
      EXPECT_TRUE(platform::isCancellation(result.error()));
    } else {
      ASSERT_TRUE(result);
      EXPECT_EQ(readFile(path("out")), readFile(path("f")));
      // Clears the name for the second pass, so the check after the loop speaks of the stopped
      // copy alone.
      ASSERT_EQ(::unlink(path("out").c_str()), 0);
    }
  }
  EXPECT_FALSE(testing::exists(path("out")));
  EXPECT_TRUE(control_.stopped());
  EXPECT_FALSE(control_.checkpoint());
}

TEST_F(TransferControlTest, FailuresLeaveTheDestinationFolderAsItWas) {
  struct Case {
    std::string what;
    std::function<void()> arm;
    std::string expected;
  };
  std::string src = path("src"), dst = path("dst");
  const Case cases[] = {
      {"source touched while copying",
       [&] {
         // copy() took the source's state before this hook runs; a modification time of 5 s after
         // the epoch no longer matches it.
         sys_.before(SysOp::CopyRange, [src] {
           struct timespec times[2] = {{0, UTIME_OMIT}, {5, 0}};
           ::utimensat(AT_FDCWD, src.c_str(), times, 0);
         });
       },
       "复制期间源项目发生了变化。"},
      {"destination taken while copying",
       [&] { sys_.before(SysOp::CopyRange, [dst] { writeFile(dst, "theirs"); }); },
       platform::posixError(EEXIST).description},
      {"copy fails", [&] { sys_.fail(SysOp::CopyRange, ENOSPC); },
       platform::posixError(ENOSPC).description},
      {"a stop wins over a failure",
       [&] {
         // Keep this case last: it leaves control_ stopped, and nothing in the loop resumes it.
         sys_.fail(SysOp::CopyRange, ENOSPC);
         sys_.before(SysOp::CopyRange, [this] { control_.setPaused(false, true); });
       },
       "任务已取消"},
  };
  for (const auto& c : cases) {
    writeFile(src, "source");
    ::unlink(dst.c_str());
    c.arm();
    auto result = copy("src", "dst");
    // Disarmed before the assertions, so no hook or fault reaches the next case.
    sys_.clear();
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().description, c.expected) << c.what;
    EXPECT_EQ(stagingLeft(root_), 0) << c.what;
    if (c.what == "destination taken while copying") EXPECT_EQ(readFile(dst), "theirs");
  }
}

}  // namespace
}  // namespace pw::fileops
