// The live catalogue of a watched location, end to end: the real source
// registry, the real inotify journal and the real core. After each command of
// a workload the catalogue must come to agree with an independent walk of the
// folder: paths, sizes and the times of files and folders. The test waits for
// that with a generous deadline and never asserts how long it took.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "live_location.h"
#include "status_seam.h"

namespace pw::sources {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::TempDir;
using testing::LiveLocation;

// However loaded the machine, a step converges well within this.
constexpr auto kDeadline = std::chrono::seconds(180);

void setTime(const std::string& path, int64_t secs, long nanos) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {secs, nanos}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// `tops` folders at `at`, four sub-folders each with 30 files, every name
// beginning with `prefix` and "-", every item with a time of its own in the
// past (folders' set after they were filled).
void makeTree(const std::string& at, const std::string& prefix, int tops) {
  int64_t when = 1'600'000'000;
  for (int t = 0; t < tops; ++t) {
    const std::string top = at + "/" + prefix + "-" + std::to_string(t);
    for (int s = 0; s < 4; ++s) {
      const std::string sub =
          top + "/" + prefix + "-" + std::to_string(t) + "-" + std::to_string(s);
      fs::create_directories(sub);
      for (int f = 0; f < 30; ++f) {
        const std::string file = sub + "/" + prefix + "-" + std::to_string(f) + ".txt";
        std::ofstream(file) << std::string((t * 7 + s * 3 + f) % 200, 'x');
        setTime(file, when += 37, (f * 12'345'679) % 1'000'000'000);
      }
      setTime(sub, when += 101, 500);
    }
    setTime(top, when += 1009, 0);
  }
}

// Copies `from` to `to` as `rsync -a` or `tar x` do: everything first, then
// the times, a folder's after everything in it.
void copyKeepingTimes(const std::string& from, const std::string& to) {
  fs::copy(from, to, fs::copy_options::recursive);
  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(from))
    paths.push_back(entry.path().string().substr(from.size()));
  paths.push_back("");
  // Longer paths first: what lies in a folder before the folder.
  std::sort(paths.begin(), paths.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& path : paths) {
    struct stat st {};
    ::lstat((from + path).c_str(), &st);
    setTime(to + path, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  }
}

class LiveCatalogueTest : public ::testing::Test {
 protected:
  QCoreApplication& app = platform::testing::coreApplication();
  TempDir tmp;
  const std::string source = tmp / "source";
  const std::string root = tmp / "root";

  // Expects the catalogue to converge; false when it did not.
  bool converged(LiveLocation& live, const std::string& step) {
    std::string left;
    const bool done = live.converge(kDeadline, &left).has_value();
    EXPECT_TRUE(done) << step << ", still different:\n" << left;
    return done;
  }
  bool idle(LiveLocation& live) {
    return QTest::qWaitFor([&] { return live.manager().runningCount() == 0; }, 180000);
  }
};

TEST_F(LiveCatalogueTest, AWorkloadConvergesAfterEveryStep) {
  makeTree(source, "f", 12);
  fs::create_directories(root);
  LiveLocation live(tmp / "scratch");
  ASSERT_TRUE(live.add(root));
  const QUuid id = live.folder().id;

  copyKeepingTimes(source, root + "/copy");
  ASSERT_TRUE(converged(live, "a tree copied with its times"));

  fs::rename(root + "/copy/f-3", root + "/moved");
  fs::rename(root + "/copy/f-4/f-4-1", root + "/copy/f-5/from-4");
  fs::rename(root + "/copy/f-6", root + "/copy/f-7/f-6");
  ASSERT_TRUE(converged(live, "folders moved"));

  for (int t = 8; t < 12; ++t) {
    for (int f = 0; f < 10; ++f) {
      std::ofstream(root + "/copy/f-" + std::to_string(t) + "/f-" + std::to_string(t) + "-2/f-" +
                        std::to_string(f) + ".txt",
                    std::ios::app)
          << "appended";
    }
  }
  ASSERT_TRUE(converged(live, "files appended to"));

  setTime(root + "/moved", 1'234'567'890, 0);
  setTime(root + "/copy/f-9", 1'234'567'891, 1);
  setTime(root + "/copy/f-9/f-9-0/f-3.txt", 1'234'567'892, 2);
  setTime(root + "/copy/f-10/f-10-3", 1'234'567'893, 3);
  ASSERT_TRUE(converged(live, "times set"));

  // Half of the location deleted while a refresh reads it, twenty times:
  // at once from within a status read of the refresh, or by another thread
  // that starts then.
  const std::string half = root + "/half";
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    makeTree(half, "h", 6);
    ASSERT_TRUE(converged(live, "half made"));
    const bool meanwhile = round % 2 == 1;
    std::atomic<bool> armed{true}, removed{false};
    // Waits for its signal, also when the test ends early.
    struct Remover {
      std::atomic<bool> go{false};
      std::thread thread;
      void start() {
        go = true;
        go.notify_one();
      }
      ~Remover() {
        start();
        if (thread.joinable()) thread.join();
      }
    } remover;
    if (meanwhile) {
      remover.thread = std::thread([&] {
        remover.go.wait(false);
        if (armed) return;  // the test ended before
        fs::remove_all(half);
        removed = true;
      });
    }
    testing::ScopedStatusHook hook([&](std::string_view name) {
      if (testing::lastComponent(name).starts_with("h-") && armed.exchange(false)) {
        if (meanwhile) {
          remover.start();
        } else {
          fs::remove_all(half);
          removed = true;
        }
      }
      return 0;
    });
    // A walk of the whole location reads the half.
    while (armed) {
      ASSERT_TRUE(idle(live));
      live.manager().refresh(live.folder());
      ASSERT_TRUE(
          QTest::qWaitFor([&] { return !armed || live.manager().runningCount() == 0; }, 180000));
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return removed.load(); }, 180000));
    ASSERT_TRUE(converged(live, "half deleted while a refresh read it"));
    EXPECT_FALSE(live.manager().errors().contains(id)) << live.manager().errors().at(id);
  }

  for (const auto& entry : fs::directory_iterator(root)) fs::remove_all(entry.path());
  ASSERT_TRUE(converged(live, "the rest deleted"));
  EXPECT_TRUE(live.catalogue().empty());

  copyKeepingTimes(source, root + "/again");
  ASSERT_TRUE(converged(live, "the tree copied again"));
  EXPECT_FALSE(live.manager().errors().contains(id));
}

// Names as other systems leave them (bytes FF FE, "三.txt" in GBK, a lone
// continuation byte, an overlong "/") are made, renamed and deleted among
// ordinary files for some seconds while the location is watched: the process
// lives, the catalogue takes the ordinary files and counts the others as
// skipped, and an ordinary change after them still arrives.
TEST_F(LiveCatalogueTest, NamesThatAreNotUtf8AreSkippedAndTheRestOfTheirChangesApplied) {
  fs::create_directories(root + "/plain");
  std::ofstream(root + "/plain/first.txt") << "1";
  LiveLocation live(tmp / "scratch");
  ASSERT_TRUE(live.add(root));
  const QUuid id = live.folder().id;
  auto skipped = [&] { return live.manager().sources().at(id)->catalog()->stats().skipped; };
  const uint64_t before = skipped();
  const std::string bad[] = {"\xff\xfe", "\xc8\xfd.txt", "lone\x80", "a\xc0\xafb"};
  auto write = [](const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  };

  const auto until = std::chrono::steady_clock::now() + 5s;
  for (int round = 0; round < 10 || std::chrono::steady_clock::now() < until; ++round) {
    const std::string r = std::to_string(round);
    const std::string folder = root + "/" + bad[1] + "-dir" + r;
    for (const std::string& name : bad) write(root + "/" + name + r, r);
    fs::create_directories(folder);
    write(folder + "/inside.txt", r);
    write(root + "/plain/file-" + r + ".txt", r);
    write(root + "/plain/keep-" + r + ".txt", r);
    // Renamed: to another such name, to an ordinary one, an ordinary one to
    // such a name, and a folder of them to an ordinary name and back.
    fs::rename(root + "/" + bad[0] + r, root + "/" + bad[2] + "-renamed" + r);
    fs::rename(root + "/" + bad[1] + r, root + "/plain/from-gbk-" + r + ".txt");
    fs::rename(root + "/plain/file-" + r + ".txt", root + "/plain/" + bad[3] + "-" + r);
    fs::rename(folder, root + "/plain/dir-" + r);
    if (round % 2 == 1) fs::rename(root + "/plain/dir-" + r, folder);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // Deleted.
    fs::remove(root + "/" + bad[3] + r);
    fs::remove(root + "/" + bad[2] + "-renamed" + r);
    if (round > 0) fs::remove(root + "/plain/" + bad[3] + "-" + std::to_string(round - 1));
    QTest::qWait(150);
  }
  ASSERT_TRUE(converged(live, "names that are not UTF-8 among ordinary files"));
  EXPECT_TRUE(live.catalogue().contains("plain/from-gbk-3.txt"));
  EXPECT_TRUE(live.catalogue().contains("plain/dir-2/inside.txt"));
  EXPECT_GT(skipped(), before);
  EXPECT_FALSE(live.manager().errors().contains(id)) << live.manager().errors().at(id);

  write(root + "/plain/later.txt", "later");
  ASSERT_TRUE(converged(live, "an ordinary change after them"));
  EXPECT_TRUE(live.catalogue().contains("plain/later.txt"));
  EXPECT_FALSE(live.manager().errors().contains(id));
}

// A folder whose own name is not UTF-8 is not added as a location (its
// catalogue could hold none of the names below it), which the alert says; a
// location saved before its folder took such a name says it cannot be
// catalogued. The process lives, and an ordinary location added after them
// is catalogued.
TEST_F(LiveCatalogueTest, ALocationWhoseNameIsNotUtf8SaysItCannotBeCatalogued) {
  const std::string odd = root + "/\xd7\xca\xc1\xcf";
  fs::create_directories(odd);
  std::ofstream(odd + "/a.txt") << "1";
  fs::create_directories(root + "/plain");
  std::ofstream(root + "/plain/b.txt") << "1";
  fs::create_directories(root + "/renamed");
  LiveLocation live(tmp / "scratch");
  EXPECT_FALSE(live.add(odd));
  EXPECT_EQ(live.manager().alert(),
            "无法添加该目录：其路径不是 UTF-8 编码，其中的名称无法编入索引。");
  EXPECT_TRUE(live.manager().folders().empty());

  ASSERT_TRUE(live.add(root + "/renamed"));
  const QUuid renamed = live.folder().id;
  live.manager().stopLocation(renamed);
  ASSERT_TRUE(idle(live));
  std::vector<SavedFolder> list = live.manager().folders();
  list[0].path = odd;
  ASSERT_TRUE(SavedFolder::save(list));
  live.manager().setFolders(list);
  live.manager().setSource(renamed, nullptr);
  live.manager().refresh(list[0]);
  ASSERT_TRUE(idle(live));
  ASSERT_TRUE(live.manager().errors().contains(renamed));
  EXPECT_EQ(live.manager().errors().at(renamed),
            "目录更新暂停。名称或路径不是有效的 UTF-8 文本（root）");

  ASSERT_TRUE(live.add(root + "/plain"));
  ASSERT_TRUE(converged(live, "a location added after them"));
  EXPECT_TRUE(live.catalogue().contains("b.txt"));
}

}  // namespace
}  // namespace pw::sources
