// Setting up whole-tree watching over a generated tree of folders: our
// folder watcher (one inotify instance, a watch per folder) against
// `inotifywait -r`, timed until it reports its watches established. Rounds
// alternate between the two; the medians are printed.
//
//   bench_watch [folders]   (default 100000)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/folder_watcher.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// 100 folders per level, three levels deep, up to `count` folders in all.
void generate(const std::string& top, int count) {
  int made = 0;
  for (int a = 0; made < count; ++a) {
    std::string first = top + "/a" + std::to_string(a);
    std::filesystem::create_directories(first);
    ++made;
    for (int b = 0; b < 100 && made < count; ++b) {
      std::string second = first + "/b" + std::to_string(b);
      std::filesystem::create_directory(second);
      ++made;
      for (int c = 0; c < 9 && made < count; ++c) {
        std::filesystem::create_directory(second + "/c" + std::to_string(c));
        ++made;
      }
    }
  }
}

// Seconds until inotifywait -r says its watches are established; negative
// when it could not run.
double inotifywait(const std::string& top) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<std::string> args{"inotifywait", "-r", "-m", "-e", "create", top};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  auto start = Clock::now();
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return -1;
  }
  std::string text;
  char buffer[512];
  double seconds = -1;
  for (;;) {
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, n);
    if (text.find("Watches established.") != std::string::npos) {
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
      break;
    }
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ::close(fds[0]);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int folders = argc > 1 && std::isdigit(argv[1][0]) ? std::atoi(argv[1]) : 100000;
  char pattern[] = "/tmp/pw_bench_watch_XXXXXX";
  const std::string top = ::mkdtemp(pattern);
  generate(top, folders);

  std::vector<double> ours, peer;
  size_t watches = 0;
  for (int round = 0; round < 5; ++round) {
    {
      // A journal of its own per round, so nothing is reused.
      pw::platform::ManualClock clock;
      pw::platform::ChangeJournal journal(clock, std::chrono::seconds(0));
      auto start = Clock::now();
      auto watcher = pw::platform::FolderWatcher::make(top, false, std::nullopt, {}, journal);
      ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      watches = journal.watchCount();
      if (!watcher) std::fprintf(stderr, "our watcher could not start\n");
    }
    double p = inotifywait(top);
    if (p >= 0) peer.push_back(p);
  }
  std::printf("watch set-up over %d folders (%zu watches), median of 5 interleaved rounds\n",
              folders, watches);
  std::printf("  FolderWatcher (whole tree)  %.3f s\n", median(ours));
  if (!peer.empty()) {
    std::printf("  inotifywait -r              %.3f s\n", median(peer));
  } else {
    std::printf("  inotifywait -r              not available\n");
  }
  std::error_code ec;
  std::filesystem::remove_all(top, ec);
  return 0;
}
