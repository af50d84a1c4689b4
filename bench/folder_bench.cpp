// Opening a folder of many entries in a browser window: the time until the
// window shows its first 512 rows and until it shows the whole listing in
// name order, through BrowserController with the disk reader the product
// uses, beside `ls -f` and `ls -l` on the same folder, in interleaved rounds
// after one warm-up round (medians printed).
//
//   bench_folder [entries (100000)] [rounds (7)]
#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/runtime/worker_queue.h"
#include "run_command.h"
#include "window/browser_controller.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace pw;

double since(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

struct Timing {
  double firstRows = 0;  // the first rows on screen
  double sorted = 0;     // every entry on screen, in name order
  bool ok = false;
};

// One window opened on `folder`, timed from its first turn until the full
// listing is shown.
Timing openWindow(const std::string& folder, size_t entries) {
  platform::SettingsStore settings("");
  window::RecordingSourceRegistry registry(settings);
  window::CoreSearchBackend search;
  window::RecordingFileCommands commands;
  window::RecordingStorageConnections connections;
  window::DiskFolderReader disk;
  platform::WorkerQueue queue(2);
  window::WindowServices services{
      registry, search, commands, connections, disk, settings, platform::systemClock(),
      queue,    nullptr};
  browser::Browser model(registry);
  model.scope = browser::Scope::directory(folder);
  Timing timing;
  {
    window::BrowserController controller(services, model, std::nullopt,
                                         std::vector<sources::Device>{sources::Device::startup()});
    bool done = false;
    Clock::time_point start;
    QObject::connect(&controller, &window::BrowserController::changed, [&] {
      const auto& s = controller.state();
      size_t shown = s.browser.directoryRows().size();
      if (shown > 0 && timing.firstRows == 0) timing.firstRows = since(start);
      if (shown == entries && !s.reading && !done) {
        timing.sorted = since(start);
        done = true;
      }
    });
    start = Clock::now();
    controller.windowShown();
    while (!done && since(start) < 60) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    timing.ok = done;
    controller.windowClosed();
  }
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
  return timing;
}

// Where the window's time goes: the listing's own steps, one after another
// on this thread.
void phases(const std::string& folder) {
  browser::DirectoryRequest request{folder, sources::Device::startup(), false, 0};
  platform::Cancellation cancel;
  auto start = Clock::now();
  auto read = browser::readDirectory(request, nullptr, {}, nullptr, cancel);
  double readTime = since(start);
  start = Clock::now();
  auto sorted = read->sorted({{browser::RowField::name, true}}, cancel);
  double sortTime = since(start);
  start = Clock::now();
  auto files = sorted->filtered("", cancel);
  double filterTime = since(start);
  start = Clock::now();
  auto rows = browser::DirectoryRows::build(*files, request, {}, cancel);
  double buildTime = since(start);
  std::printf("  steps: read %.1f ms, sort %.1f ms, filter %.1f ms, rows %.1f ms\n", readTime * 1e3,
              sortTime * 1e3, filterTime * 1e3, buildTime * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> numbers;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') numbers.push_back(std::stoul(argv[i]));
  }
  const size_t entries = numbers.size() > 0 ? numbers[0] : 100000;
  const int rounds = numbers.size() > 1 ? int(numbers[1]) : 7;
  QCoreApplication app(argc, argv);

  namespace fs = std::filesystem;
  const fs::path folder =
      fs::temp_directory_path() / ("pw_bench_folder_" + std::to_string(getpid()));
  fs::create_directories(folder);
  for (size_t i = 0; i < entries; ++i) {
    std::ofstream(folder / ("Datei " + std::to_string(i) + ".txt")) << i;
  }

  std::vector<double> first, sorted, lsF, lsL;
  for (int round = 0; round <= rounds; ++round) {
    Timing t = openWindow(folder.string(), entries);
    if (!t.ok) {
      std::fprintf(stderr, "the window never showed all %zu entries\n", entries);
      return 1;
    }
    auto start = Clock::now();
    pw::bench::run_command({"ls", "-f", folder.string()});
    double f = since(start);
    start = Clock::now();
    pw::bench::run_command({"ls", "-l", folder.string()});
    double l = since(start);
    if (round == 0) continue;  // warm-up: caches filled
    first.push_back(t.firstRows);
    sorted.push_back(t.sorted);
    lsF.push_back(f);
    lsL.push_back(l);
  }
  std::printf("folder of %zu entries, median of %d interleaved rounds:\n", entries, rounds);
  std::printf("  window: first rows    %8.1f ms   (bar: 50 ms)\n", median(first) * 1e3);
  std::printf("  window: sorted rows   %8.1f ms   (bar: 2 x ls -l = %.1f ms)\n",
              median(sorted) * 1e3, 2 * median(lsL) * 1e3);
  std::printf("  ls -f                 %8.1f ms\n", median(lsF) * 1e3);
  std::printf("  ls -l                 %8.1f ms\n", median(lsL) * 1e3);
  phases(folder.string());
  fs::remove_all(folder);
  return 0;
}
