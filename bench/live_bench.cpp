// How soon the live catalogue of a watched location agrees with the folder
// after the commands people run in it: the real source registry over the real
// inotify journal and the real core, as the application runs them. Each round
// runs, in an empty location, git clone of a local repository, tar x of
// /usr/include, rsync -a of /usr/share/man, mv of folders, appends, touch -d
// of files and folders, rm -rf of half the location, rm -rf of the rest and
// rsync -a again. After each command the time from its end until the
// catalogue equals an independent walk of the folder (paths, sizes, times of
// files and folders) is taken: the catalogue is compared with the walk each
// time the registry publishes a new state of it, and the time of that
// publication counts. The event loop keeps running while the commands run.
//
//   bench_live [--dir DIR] [--rounds N]   (default: a folder in /var/tmp, 20)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "live_location.h"
#include "load_average.h"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using pw::sources::testing::Items;

// Runs `script` with /bin/sh while the event loop goes on; true when it
// exited with 0.
bool shell(const std::string& script) {
  const char* argv[] = {"sh", "-ec", script.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Step {
  const char* name;
  std::string script;  // run from the location's folder
};

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  int rounds = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--dir") dir = argv[i + 1];
    if (flag == "--rounds") rounds = std::atoi(argv[i + 1]);
  }
  if (dir.empty()) {
    std::string pattern = "/var/tmp/pw-live-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    dir = pattern;
  }
  QCoreApplication app(argc, argv);
  const std::string root = dir + "/root";
  const std::string repo = dir + "/repo";
  const std::string tarball = dir + "/include.tar";
  fs::create_directories(root);

  // A local repository of this project's files, and the archive of the
  // headers, made once.
  if (!fs::exists(repo) &&
      !shell(
          "mkdir -p " + quoted(repo) + " && cd " + quoted(repo) + " && git -C " +
          quoted(PW_SOURCE_DIR) + " archive HEAD | tar x" +
          " && git init -q && git add -A && git -c user.name=b -c user.email=b@b commit -qm r")) {
    std::fprintf(stderr, "could not make the repository\n");
    return 1;
  }
  if (!fs::exists(tarball) && !shell("tar cf " + quoted(tarball) + " -C /usr include")) {
    std::fprintf(stderr, "could not make the archive\n");
    return 1;
  }

  const std::vector<Step> steps = {
      {"git clone", "git clone -q " + quoted(repo) + " clone"},
      {"tar x /usr/include", "tar xf " + quoted(tarball)},
      {"rsync -a /usr/share/man", "rsync -a /usr/share/man/ man/"},
      {"mv folders", "mv include/linux linux && mv man/man3 clone/man3 && mv clone/core core"},
      {"appends", "for f in include/*.h man/man1/*.1.gz; do echo x >> \"$f\"; done"},
      {"touch -d", "touch -d '2001-02-03 04:05:06' man man/man1 clone include/*.h linux/*.h"},
      {"rm -rf half", "rm -rf include man"},
      {"rm -rf the rest", "rm -rf clone linux core"},
      {"rsync -a again", "rsync -a /usr/share/man/ man2/"},
  };
  std::map<std::string, std::vector<double>> times;
  std::map<std::string, long> missed;  // steps that never converged
  int failed = 0;

  pw::sources::testing::LiveLocation live(dir + "/scratch");
  if (!live.add(root)) {
    std::fprintf(stderr, "could not add the location\n");
    return 1;
  }
  // The time of the registry's last publication of the location.
  Steady::time_point published = Steady::now();
  QObject::connect(&live.manager(), &pw::sources::SourceManager::sourcesChanged,
                   [&] { published = Steady::now(); });

  const std::string loadBefore = pw::bench::load_average();
  for (int round = 0; round < rounds; ++round) {
    shell("rm -rf " + quoted(root) + "/* " + quoted(root) + "/.[!.]*");
    if (!live.converge(std::chrono::seconds(600))) return 1;
    for (const Step& step : steps) {
      if (!shell("cd " + quoted(root) + " && " + step.script)) {
        std::fprintf(stderr, "%s failed\n", step.name);
        return 1;
      }
      const Steady::time_point ended = Steady::now();
      const Items want = pw::sources::testing::walk(root);
      double seconds = -1;
      while (Steady::now() - ended < std::chrono::seconds(120)) {
        const Steady::time_point at = published;
        if (pw::sources::testing::difference(live.catalogue(), want, 5).empty()) {
          // The state that agrees came with that publication, or was there
          // before the command ended.
          seconds = std::max(0.0, std::chrono::duration<double>(at - ended).count());
          break;
        }
        while (published == at && Steady::now() - ended < std::chrono::seconds(120))
          QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      }
      if (seconds < 0) {
        ++failed;
        std::fprintf(stderr, "round %d, %s: no convergence in 120 s\n%s", round, step.name,
                     pw::sources::testing::difference(live.catalogue(), want, 5).c_str());
      }
      if (seconds < 0)
        ++missed[step.name];
      else
        times[step.name].push_back(seconds);
      std::printf("round %2d  %-24s %7.3f s  (load %s)\n", round, step.name, seconds,
                  pw::bench::load_average().c_str());
      std::fflush(stdout);
    }
  }

  std::printf("\nload average before %s, after %s\n", loadBefore.c_str(),
              pw::bench::load_average().c_str());
  std::printf("%-24s %8s %8s %8s  (seconds from the command's end, %d rounds)\n", "step", "median",
              "max", "over 2s", rounds);
  for (const Step& step : steps) {
    const std::vector<double>& v = times[step.name];
    const double most = v.empty() ? 0 : *std::max_element(v.begin(), v.end());
    const long over =
        std::count_if(v.begin(), v.end(), [](double s) { return s > 2.0; }) + missed[step.name];
    std::printf("%-24s %8.3f %8.3f %8ld\n", step.name, median(v), most, over);
  }
  return failed == 0 ? 0 : 1;
}
