// Start-up as a user meets it: the real application (parrowind, offscreen),
// a fresh process each round, with one kept location (the seeded 1M-entry
// tree of bench_scan, its catalogue complete) and a query typed into the
// search field by key presses at the window's first paint (--search). Per
// round, from the moment the process is started: the first painted window;
// the first painted frame that shows the query's page with the right total
// in the header's count; whether a frame showed a count of 0 or an empty
// result before that (it must show the working state instead); the longest
// and the 99th-percentile lateness of a 5 ms timer of the main thread over
// the first seconds (its stalls). The same with an empty location, and, in
// the same rounds, the catalogue's open alone in a process of its own, for
// the ratio. Rounds are interleaved (kept, open, empty) and the medians
// printed, with the load average before and after.
//
// With --desktop the same rounds also start the program as a user's desktop
// does: on an X server with a window manager (scripts/x11-run's Xvfb and
// openbox, and a session bus; the benchmark starts them for itself when it
// has none), the
// query typed through XTEST once the window has the keyboard, and the times
// taken at the X server: launch -> first pixels is the first DAMAGE event of
// the window the manager took in, launch -> right page the first large
// damage (a twentieth of the window or more) after the last frame the
// program painted before its right page, not before the keys were sent (the
// program's probe reports a frame after its flush, so the pixels may be read
// here before its line is written). Beside them, in the same rounds, a
// window with one line edit and nothing else (startup_minimal_window): the
// floor of a desktop start of a Qt Widgets program.
//
// Usage: bench_startup [--entries N] [--rounds R] [--dir PATH] [--query Q]
//                      [--app PATH] [--base PATH] [--seconds S] [--desktop]
//   --dir is bench_scan's work folder (default /tmp/pw-scan-bench-N); the
//   tree is reused or made, the application's folders go to
//   PATH/startup-kept and PATH/startup-empty (kept for the next run: the
//   catalogue is made once). --app is the program (default: parrowind beside
//   this benchmark's build folder). --base is an older build of it, started
//   in the same rounds (which of the two goes first alternates) for an A/B
//   under the same load. --seconds is how long each start runs (default 10).
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app_setup.h"
#include "load_average.h"
#include "scan_tree.h"
#include "x_desktop.h"

extern char** environ;

namespace {

using namespace pw;
namespace fs = std::filesystem;

int64_t monotonic() { return bench::monotonicNow(); }

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A setup with what a start of it must show.
struct Setup : bench::AppSetup {
  uint64_t expected = 0;  // the query's total over the location
};

bool prepare(Setup& setup, const std::string& query) {
  auto catalog = bench::prepareApp(setup);
  if (!catalog) return false;
  setup.expected = bench::expectedTotal(catalog, query);
  std::printf("%s: %s, %llu entries catalogued, \"%s\" has %llu hits\n", setup.name.c_str(),
              setup.location.c_str(), static_cast<unsigned long long>(catalog->stats().items),
              query.c_str(), static_cast<unsigned long long>(setup.expected));
  return true;
}

// What a start showed at the X server.
struct Seen {
  int64_t keysAt = -1;  // when the query's keys were sent (none: never)
};

// Starts `args` with `setup`'s folders and the probe, waits for its end;
// the process's start time, or none when it failed. With `desktop`, reads
// the X server's events meanwhile and, when `keys` is not empty, types them
// once a window of the program has been painted and has the keyboard.
std::optional<int64_t> launch(const Setup& setup, const std::vector<std::string>& args,
                              double seconds, bench::XDesktop* desktop = nullptr,
                              const std::string& keys = "", Seen* seen = nullptr) {
  if (desktop) desktop->reset();
  bench::enter(setup);
  setenv("PARROWIND_PROBE", setup.probe().c_str(), 1);
  setenv("PARROWIND_PROBE_SECONDS", std::to_string(seconds).c_str(), 1);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  fs::remove(setup.probe());
  const int64_t started = monotonic();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  unsetenv("PARROWIND_PROBE");
  unsetenv("PARROWIND_PROBE_SECONDS");
  if (rc != 0) return std::nullopt;
  int status = 0;
  if (desktop) {
    while (waitpid(pid, &status, WNOHANG) == 0) {
      desktop->pump(1);
      if (!keys.empty() && seen && seen->keysAt < 0 && !desktop->damages().empty() &&
          desktop->clientFocused()) {
        // As a user starts a search: Ctrl+F to the search field, then the query.
        if (!desktop->control('f') || !desktop->type(keys)) return std::nullopt;
        seen->keysAt = monotonic();
      }
    }
  } else {
    waitpid(pid, &status, 0);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return started;
}

// What one start showed, from its probe's lines.
struct Start {
  double window_ms = -1;      // first painted window
  double page_ms = -1;        // first painted page with the right total
  bool claimed_zero = false;  // a frame showed a count of 0 or an empty result first
  double stall_max_ms = 0;
  double stall_p99_ms = 0;
  int64_t page_at = -1;  // the right page's frame, and the frame logged before it
  int64_t before_page = -1;
};

std::optional<Start> readProbe(const Setup& setup, int64_t started, const std::string& query) {
  std::ifstream in(setup.probe());
  Start start;
  bool latency = false;
  int64_t last = -1;  // the last frame logged before the right page
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "window") {
      int64_t t = 0;
      words >> t;
      start.window_ms = double(t - started) / 1e6;
      last = t;
    } else if (kind == "frame") {
      int64_t t = 0, count = 0;
      size_t rows = 0;
      int working = 0;
      words >> t >> count >> rows >> working;
      std::string rest;
      std::getline(words, rest);
      if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
      const size_t tab = rest.find('\t');
      const std::string field = rest.substr(0, tab);
      const std::string shown = tab == std::string::npos ? "" : rest.substr(tab + 1);
      if (start.page_ms >= 0) continue;
      if (field != query) {
        last = t;
        continue;
      }
      const bool answered = shown == browser::expression(browser::SearchMode::name, query);
      if (answered && count == int64_t(setup.expected) && (rows > 0 || setup.expected == 0)) {
        start.page_ms = double(t - started) / 1e6;
        start.page_at = t;
        start.before_page = last;
        continue;
      }
      last = t;
      if (!working && setup.expected != 0) {
        // The query is typed and its page not there: anything but the
        // working state claims too few results.
        start.claimed_zero = true;
      }
    } else if (kind == "latency") {
      size_t ticks = 0;
      words >> ticks >> start.stall_max_ms >> start.stall_p99_ms;
      latency = true;
    }
  }
  if (!latency || start.window_ms < 0) return std::nullopt;
  return start;
}

// The open of the setup's catalogue in this process (a fresh one): ms.
int openOnly(const std::string& id, const std::string& root, const std::string& store) {
  bindings::Cancellation cancel;
  const int64_t started = monotonic();
  auto catalog = bindings::Catalog::open(id, root, store, std::nullopt, cancel);
  const int64_t ended = monotonic();
  std::printf("%.3f %llu\n", double(ended - started) / 1e6,
              static_cast<unsigned long long>(catalog->stats().items));
  return 0;
}

std::optional<double> timedOpen(const std::string& self, const Setup& setup) {
  const std::string out = setup.base + "/open.txt";
  std::vector<std::string> args{self, "--open-only", sources::idText(setup.saved.id),
                                setup.location, setup.saved.store()};
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  std::ifstream in(out);
  double ms = -1;
  in >> ms;
  if (ms < 0) return std::nullopt;
  return ms;
}

struct Figures {
  std::vector<double> window, page, stallMax, stallP99;
  int claimedZero = 0;
  int missed = 0;  // starts that never painted the right page
  int failed = 0;
};

void add(Figures& f, const std::optional<Start>& start) {
  if (!start) {
    ++f.failed;
    return;
  }
  f.window.push_back(start->window_ms);
  if (start->page_ms >= 0) {
    f.page.push_back(start->page_ms);
  } else {
    ++f.missed;
  }
  f.stallMax.push_back(start->stall_max_ms);
  f.stallP99.push_back(start->stall_p99_ms);
  f.claimedZero += start->claimed_zero;
}

void report(const char* name, const Figures& f, int rounds) {
  std::printf("%s location, %d starts (%d failed, %d never painted the right page)\n", name, rounds,
              f.failed, f.missed);
  std::printf("  launch -> window painted              median %8.1f ms\n", median(f.window));
  std::printf("  launch -> right page painted          median %8.1f ms   (min %.1f, max %.1f)\n",
              median(f.page), f.page.empty() ? 0 : *std::min_element(f.page.begin(), f.page.end()),
              f.page.empty() ? 0 : *std::max_element(f.page.begin(), f.page.end()));
  std::printf("  main-thread stall, max                median %8.1f ms   (worst %.1f)\n",
              median(f.stallMax),
              f.stallMax.empty() ? 0 : *std::max_element(f.stallMax.begin(), f.stallMax.end()));
  std::printf("  main-thread stall, p99                median %8.1f ms\n", median(f.stallP99));
  std::printf("  starts that showed 0 / no result before the page: %d\n", f.claimedZero);
}

// The desktop figures of one program: launch -> first pixels and -> right
// page at the X server, and the program's own first paint for comparison.
struct DesktopFigures {
  std::vector<double> pixels, page, painted;
  int failed = 0;
  int missed = 0;
};

// The times at the server of a start that ended, from what `desktop` read.
void addDesktop(DesktopFigures& f, const bench::XDesktop& desktop, std::optional<int64_t> started,
                const std::optional<Start>& start, const Seen& seen, bool wantsPage) {
  const auto& damages = desktop.damages();
  if (!started || damages.empty() || (wantsPage && !start)) {
    ++f.failed;
    return;
  }
  f.pixels.push_back(double(damages.front().at - *started) / 1e6);
  if (!wantsPage) return;
  f.painted.push_back(start->window_ms);
  const auto large = std::find_if(damages.begin(), damages.end(), [&](const auto& d) {
    return start->page_at >= 0 && d.at >= start->before_page && d.at >= seen.keysAt &&
           d.area * 20 >= d.windowArea;
  });
  if (seen.keysAt < 0 || large == damages.end()) {
    ++f.missed;
    return;
  }
  f.page.push_back(double(large->at - *started) / 1e6);
}

void reportDesktop(const std::string& name, const DesktopFigures& f, int rounds, bool page) {
  std::printf("%s on the desktop, %d starts (%d failed, %d never painted the right page)\n",
              name.c_str(), rounds, f.failed, f.missed);
  std::printf("  launch -> first pixels at the server  median %8.1f ms\n", median(f.pixels));
  if (!page) return;
  std::printf("  launch -> window painted (its probe)  median %8.1f ms\n", median(f.painted));
  std::printf("  launch -> right page at the server    median %8.1f ms   (min %.1f, max %.1f)\n",
              median(f.page), f.page.empty() ? 0 : *std::min_element(f.page.begin(), f.page.end()),
              f.page.empty() ? 0 : *std::max_element(f.page.begin(), f.page.end()));
}

// Runs this benchmark again on a desktop of its own when it has none: an X
// server with a window manager (scripts/x11-run) and, as a desktop session
// has, a session bus (dbus-run-session), so that no start pays for launching
// one. Returns only when both are there.
void ensureDesktop(char** argv) {
  const auto has = [](const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
  };
  const bool display = has("DISPLAY"), bus = has("DBUS_SESSION_BUS_ADDRESS");
  if (display && bus) return;
  std::vector<char*> args;
  if (!bus) {
    args.push_back(const_cast<char*>("dbus-run-session"));
    args.push_back(const_cast<char*>("--"));
  }
  if (!display) args.push_back(const_cast<char*>(PW_X11_RUN));
  for (char** a = argv; *a; ++a) args.push_back(*a);
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  std::perror(args[0]);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--open-only")
    return openOnly(argv[2], argv[3], argv[4]);
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--desktop") ensureDesktop(argv);
  }
  QCoreApplication qt(argc, argv);
  bool desktopMode = false;
  size_t entries = 1'000'000;
  int rounds = 9;
  double seconds = 10;
  std::string dir, query = "sun", app, base;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--entries" && i + 1 < argc) {
      entries = std::stoul(argv[++i]);
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::stoi(argv[++i]));
    } else if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (arg == "--query" && i + 1 < argc) {
      query = argv[++i];
    } else if (arg == "--app" && i + 1 < argc) {
      app = argv[++i];
    } else if (arg == "--base" && i + 1 < argc) {
      base = argv[++i];
    } else if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::max(1.0, std::stod(argv[++i]));
    } else if (arg == "--desktop") {
      desktopMode = true;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--entries N] [--rounds R] [--dir PATH] [--query Q] [--app PATH] "
                   "[--base PATH] [--seconds S] [--desktop]\n",
                   argv[0]);
      return 2;
    }
  }
  const std::string self = fs::canonical("/proc/self/exe").string();
  if (app.empty()) app = (fs::path(self).parent_path().parent_path() / "app/parrowind").string();
  if (dir.empty()) dir = "/tmp/pw-scan-bench-" + std::to_string(entries);
  if (!bench::claim_work_folder(dir)) return 1;
  const std::string top = dir + "/tree";
  bench::ensure_tree(top, entries, bench::kTreeSeed);

  Setup kept, empty;
  kept.name = "kept";
  kept.base = dir + "/startup-kept";
  kept.location = top;
  empty.name = "empty";
  empty.base = dir + "/startup-empty";
  empty.location = empty.base + "/location";
  fs::create_directories(empty.location);
  if (!prepare(kept, query) || !prepare(empty, query)) return 1;

  std::printf("application %s, query \"%s\" typed at the first paint, %.0f s per start\n",
              app.c_str(), query.c_str(), seconds);
  if (!base.empty()) std::printf("base (older build) %s, in the same rounds\n", base.c_str());
  std::printf("load average before: %s\n", bench::load_average().c_str());
  // The programs of a round: the application first and its base second in
  // even rounds, the other way round in odd ones.
  const auto programs = [&](int round) {
    std::vector<std::pair<std::string, int>> each{{app, 0}};
    if (!base.empty()) each.emplace_back(base, 1);
    if (round % 2 == 1) std::reverse(each.begin(), each.end());
    return each;
  };
  std::unique_ptr<bench::XDesktop> desktop;
  if (desktopMode) {
    desktop = std::make_unique<bench::XDesktop>();
    if (!desktop->ok()) {
      std::fprintf(stderr, "bench_startup: the X server lacks DAMAGE or XTEST\n");
      return 1;
    }
    std::printf("desktop: display %s, keys through XTEST once the window has the keyboard\n",
                std::getenv("DISPLAY"));
  }
  Figures keptFigures[2], emptyFigures[2];
  DesktopFigures desktopFigures[2], minimalFigures;
  std::vector<double> opens;
  for (int r = 0; r < rounds; ++r) {
    for (const auto& [program, which] : programs(r)) {
      bench::resetSettings(kept);
      auto started = launch(kept, {program, "--offscreen", "--search", query}, seconds);
      add(keptFigures[which], started ? readProbe(kept, *started, query) : std::nullopt);
      if (!desktop) continue;
      bench::resetSettings(kept);
      Seen seen;
      started = launch(kept, {program}, seconds, desktop.get(), query, &seen);
      addDesktop(desktopFigures[which], *desktop, started,
                 started ? readProbe(kept, *started, query) : std::nullopt, seen, true);
    }
    if (desktop) {
      Seen seen;
      auto started = launch(kept, {PW_STARTUP_MINIMAL, "2"}, seconds, desktop.get(), "", &seen);
      addDesktop(minimalFigures, *desktop, started, std::nullopt, seen, false);
    }
    bench::enter(kept);
    if (auto ms = timedOpen(self, kept)) opens.push_back(*ms);
    for (const auto& [program, which] : programs(r)) {
      bench::resetSettings(empty);
      auto started = launch(empty, {program, "--offscreen", "--search", query}, seconds);
      add(emptyFigures[which], started ? readProbe(empty, *started, query) : std::nullopt);
    }
    std::fprintf(stderr, "round %d of %d done (load %s)\n", r + 1, rounds,
                 bench::load_average().c_str());
  }
  std::printf("load average after: %s\n", bench::load_average().c_str());
  const double open = median(opens);
  for (int which = 0; which < (base.empty() ? 1 : 2); ++which) {
    if (!base.empty()) std::printf("== %s\n", which == 0 ? "application" : "base");
    report(("kept " + std::to_string(entries)).c_str(), keptFigures[which], rounds);
    std::printf("  catalogue open alone (fresh process)  median %8.1f ms\n", open);
    std::printf("  right page over open                  %+8.1f ms\n",
                median(keptFigures[which].page) - open);
    report("empty", emptyFigures[which], rounds);
    if (desktop) {
      reportDesktop("kept " + std::to_string(entries), desktopFigures[which], rounds, true);
      std::printf("  first pixels over the minimal window's  %.2fx\n",
                  median(desktopFigures[which].pixels) / median(minimalFigures.pixels));
    }
  }
  if (desktop) reportDesktop("minimal window (one line edit)", minimalFigures, rounds, false);
  return 0;
}
