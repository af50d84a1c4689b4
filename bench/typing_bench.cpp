// Typing into a window: the seeded 1M-entry tree of bench_scan, catalogued
// through the core interface as the application does it, and ten keystrokes
// 80 ms apart into a BrowserController (no widgets) searching that
// catalogue. Per round it measures the time from the last keystroke to the
// page the window publishes, how many keystrokes published a page, and the
// process's peak thread count while typing; in the same rounds, interleaved,
// the final query through a new SearchSession's first page called directly
// (what the window's search costs without the window) and through plocate
// over the same tree (the whole process, first 200 paths). p50 and p95 of
// every figure.
//
// Usage: bench_typing [--entries N] [--rounds R] [--dir PATH]
//   --dir is bench_scan's work folder (default /tmp/pw-scan-bench-N), whose
//   tree is reused or made; the catalogue goes to PATH/typing-catalog and
//   plocate's database to PATH/typing-plocate.db, both kept for the next run.
#include <sys/stat.h>
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/runtime/worker_queue.h"
#include "run_command.h"
#include "scan_tree.h"
#include "window/browser_controller.h"

namespace {

using namespace pw;
using Clock = std::chrono::steady_clock;
using bench::run_command;
using bench::Silence;

constexpr auto kKeystrokeGap = std::chrono::milliseconds(80);
// The location's id, fixed so that the kept catalogue answers for it.
const QUuid kLocation("{7c3e1a90-55b2-4d8e-a1f6-2b9d0e4c6f14}");

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(p * double(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

int threadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return 0;
}

// Runs the event loop for `d`.
void runFor(Clock::duration d) {
  QEventLoop loop;
  QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(d), &loop,
                     &QEventLoop::quit);
  loop.exec();
}

bindings::ScanRoot rootOf(const std::string& top) {
  struct stat st {};
  ::stat(top.c_str(), &st);
  return bindings::ScanRoot{
      {}, {}, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// Three names of the tree, a quarter, half and three quarters into their
// sorted list, typed as their first ten bytes: every final query finds at
// least the file it was taken from.
std::vector<std::string> typedWords(const std::string& top) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    if (name.size() >= 10 && std::all_of(name.begin(), name.begin() + 10,
                                         [](unsigned char c) { return c >= 0x20 && c < 0x80; })) {
      names.push_back(name.substr(0, 10));
    }
  }
  if (names.empty()) return {"report"};
  std::sort(names.begin(), names.end());
  return {names[names.size() / 4], names[names.size() / 2], names[names.size() * 3 / 4]};
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  size_t entries = 1'000'000;
  int rounds = 21;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--entries" && i + 1 < argc) {
      entries = std::stoul(argv[++i]);
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::stoi(argv[++i]));
    } else if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--entries N] [--rounds R] [--dir PATH]\n", argv[0]);
      return 2;
    }
  }
  if (dir.empty()) dir = "/tmp/pw-scan-bench-" + std::to_string(entries);
  if (!bench::claim_work_folder(dir)) return 1;
  const std::string top = dir + "/tree";
  bench::ensure_tree(top, entries, bench::kTreeSeed);

  // The catalogue, through the core interface.
  bindings::Cancellation cancel;
  auto started = Clock::now();
  auto catalog = bindings::Catalog::open(sources::idText(kLocation), top, dir + "/typing-catalog",
                                         std::nullopt, cancel);
  if (catalog->stats().building) {
    catalog->rebuild(rootOf(top), cancel);
    std::printf("catalogue of %llu items built in %.1f s\n",
                static_cast<unsigned long long>(catalog->stats().items),
                ms(Clock::now() - started) / 1000);
  } else {
    std::printf("catalogue of %llu items reopened in %.1f s\n",
                static_cast<unsigned long long>(catalog->stats().items),
                ms(Clock::now() - started) / 1000);
  }
  const std::string db = dir + "/typing-plocate.db";
  const bool plocate = run_command({"plocate", "--version"}, Silence{}) == 0 &&
                       (std::ifstream(db).good() ||
                        run_command({"updatedb", "-U", top, "-o", db, "-l", "0", "--prunepaths", "",
                                     "--prunenames", "", "--prunefs", ""}) == 0);
  std::printf("plocate: %s\n", plocate ? db.c_str() : "not installed");

  // One window over one location, as the application makes them.
  platform::SettingsStore settings("");
  window::RecordingSourceRegistry registry(settings);
  sources::SavedFolder saved{QUuid::createUuid(),       top,  {}, std::nullopt, 1,
                             sources::StorageKind::mac, false};
  registry.folderList.push_back(saved);
  registry.sourceMap[saved.id] =
      std::make_shared<const sources::LocalSource>(saved, nullptr, catalog);
  window::CoreSearchBackend search;
  window::RecordingFileCommands commands;
  window::RecordingStorageConnections connections;
  window::DiskFolderReader folders;
  platform::WorkerQueue queue(4);
  browser::Browser model(registry);
  model.scope = browser::Scope::mac();
  window::WindowServices services{
      registry, search, commands, connections, folders, settings, platform::systemClock(), queue};
  window::BrowserController controller(services, model, std::nullopt,
                                       std::vector<sources::Device>{sources::Device::startup()});

  // Publications: a new session with the shown rows.
  std::shared_ptr<bindings::SearchSessionProtocol> lastSession;
  std::vector<std::pair<std::string, Clock::time_point>> published;
  int peakThreads = 0;
  QObject::connect(&controller, &window::BrowserController::changed, [&] {
    const auto& s = controller.state();
    if (s.session && s.session != lastSession) {
      lastSession = s.session;
      published.emplace_back(s.activeRequest ? s.activeRequest->options.query : "", Clock::now());
    }
  });
  QTimer sampler;
  QObject::connect(&sampler, &QTimer::timeout,
                   [&] { peakThreads = std::max(peakThreads, threadCount()); });
  controller.windowShown();
  while (!controller.state().session) runFor(std::chrono::milliseconds(5));
  const int idleThreads = threadCount();

  const std::vector<std::string> typed = typedWords(top);
  std::vector<double> window, direct, peer, publishedCounts;
  std::vector<uint64_t> totals(typed.size());
  sampler.start(2);
  for (int r = 0; r < rounds; ++r) {
    const std::string& word = typed[static_cast<size_t>(r) % typed.size()];
    published.clear();
    Clock::time_point last;
    for (size_t n = 1; n <= word.size(); ++n) {
      last = Clock::now();
      controller.updateSearch(word.substr(0, n));
      if (n < word.size()) runFor(kKeystrokeGap);
    }
    const std::string expression = browser::expression(browser::SearchMode::name, word);
    auto done = [&] {
      return !published.empty() && published.back().first == expression &&
             !controller.state().searching;
    };
    while (!done()) runFor(std::chrono::milliseconds(1));
    window.push_back(ms(published.back().second - last));
    publishedCounts.push_back(double(published.size()));
    totals[static_cast<size_t>(r) % typed.size()] = uint64_t(controller.state().browser.total);

    // The same request without the window: a new session and its first page.
    auto options = controller.state().activeRequest->options;
    auto start = Clock::now();
    bindings::SearchSession session({catalog}, options);
    auto page = session.page(std::nullopt, std::nullopt, cancel);
    direct.push_back(ms(Clock::now() - start));
    if (page.total != uint64_t(controller.state().browser.total)) std::abort();

    if (plocate) {
      start = Clock::now();
      run_command({"plocate", "-d", db, "-i", "-l", "200", word}, Silence{});
      peer.push_back(ms(Clock::now() - start));
    }
    runFor(std::chrono::milliseconds(100));  // the window settles between rounds
  }
  sampler.stop();

  std::printf("%d rounds of 10 keystrokes %lld ms apart over %zu entries\n", rounds,
              static_cast<long long>(kKeystrokeGap.count()), entries);
  for (size_t q = 0; q < typed.size(); ++q) {
    std::printf("   %-12s %8llu hits\n", typed[q].c_str(),
                static_cast<unsigned long long>(totals[q]));
  }
  std::printf("last keystroke -> published page   p50 %7.2f ms  p95 %7.2f ms\n",
              percentile(window, 0.5), percentile(window, 0.95));
  std::printf("SearchSession first page directly  p50 %7.2f ms  p95 %7.2f ms\n",
              percentile(direct, 0.5), percentile(direct, 0.95));
  std::printf("window over direct at p95          %+7.2f ms\n",
              percentile(window, 0.95) - percentile(direct, 0.95));
  if (plocate) {
    std::printf("plocate -i -l 200 (whole process)  p50 %7.2f ms  p95 %7.2f ms\n",
                percentile(peer, 0.5), percentile(peer, 0.95));
  }
  std::printf("pages published per round          min %.0f  max %.0f\n",
              *std::min_element(publishedCounts.begin(), publishedCounts.end()),
              *std::max_element(publishedCounts.begin(), publishedCounts.end()));
  std::printf("threads: %d idle, peak %d while typing\n", idleThreads, peakThreads);
  return 0;
}
