// Opening a folder of many entries in a browser window: the time until the
// window shows its first 512 rows and until it shows the whole listing in
// name order, through BrowserController with the disk reader the product
// uses, beside `ls -f` and `ls -l` on the same folder, in interleaved rounds
// after one warm-up round (medians printed).
//
//   bench_folder [entries (100000)] [rounds (7)] [--default-allocator]
//
// --default-allocator leaves the allocator as the C library sets it up,
// without the application's start-up setting, for comparison.
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/runtime/allocator.h"
#include "platform/runtime/worker_queue.h"
#include "run_command.h"
#include "window/browser_controller.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace pw;

double since(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

double threadCPU() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// The disk reader the product uses, noting when the window asks it to
// watch, when the read starts and when its first rows are handed over.
class TimedReader final : public window::FolderReader {
 public:
  explicit TimedReader(Clock::time_point& start) : start_(start) {}
  platform::Result<std::vector<browser::BrowserFile>> read(
      const std::string& folder, const sources::Device& device, bool showHidden,
      const platform::Cancellation& cancel) override {
    return disk_.read(folder, device, showHidden, cancel);
  }
  platform::Result<browser::DirectorySnapshot> readListing(
      const browser::DirectoryRequest& request, const browser::DirectorySnapshot* previous,
      const std::vector<std::string>& changes, const browser::FirstBatch& firstBatch,
      const platform::Cancellation& cancel) override {
    if (readStart == 0) readStart = since(start_);
    double cpu0 = threadCPU();
    browser::FirstBatch timed = [&, cpu0](const std::vector<browser::BrowserFile>& rows) {
      if (batchHanded == 0) {
        batchHanded = since(start_);
        batchCPU = threadCPU() - cpu0;
      }
      if (firstBatch) firstBatch(rows);
    };
    return disk_.readListing(request, previous, changes, timed, cancel);
  }
  std::unique_ptr<browser::DirectoryWatcher> watch(
      const browser::DirectoryRequest& request) override {
    double begin = since(start_);
    auto watcher = disk_.watch(request);
    if (watchStart == 0) {
      watchStart = begin;
      watchEnd = since(start_);
    }
    return watcher;
  }
  std::atomic<double> readStart = 0, batchHanded = 0, batchCPU = 0;
  double watchStart = 0, watchEnd = 0;

 private:
  Clock::time_point& start_;
  window::DiskFolderReader disk_;
};

struct Timing {
  double watchStart = 0, watchEnd = 0, readStart = 0, batchHanded = 0, batchCPU = 0;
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
  Clock::time_point start;
  TimedReader disk(start);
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
    QEventLoop loop;
    QObject::connect(&controller, &window::BrowserController::changed, [&] {
      const auto& s = controller.state();
      size_t shown = s.browser.directoryRows().size();
      if (shown > 0 && timing.firstRows == 0) timing.firstRows = since(start);
      if (shown == entries && !s.reading && !done) {
        timing.sorted = since(start);
        done = true;
        loop.quit();
      }
    });
    // The loop sleeps between events as the application's does: a loop
    // polling meanwhile would take a core from the reader.
    QTimer::singleShot(std::chrono::seconds(60), &loop, &QEventLoop::quit);
    start = Clock::now();
    controller.windowShown();
    if (!done) loop.exec();
    timing.ok = done;
    timing.watchStart = disk.watchStart;
    timing.watchEnd = disk.watchEnd;
    timing.readStart = disk.readStart;
    timing.batchHanded = disk.batchHanded;
    timing.batchCPU = disk.batchCPU;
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
  double batchTime = 0;
  auto read = browser::readDirectory(
      request, nullptr, {},
      [&](const std::vector<browser::BrowserFile>&) { batchTime = since(start); }, cancel);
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
  std::printf(
      "  steps: first 512 read %.1f ms, read %.1f ms, sort %.1f ms, filter %.1f ms, rows %.1f ms\n",
      batchTime * 1e3, readTime * 1e3, sortTime * 1e3, filterTime * 1e3, buildTime * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> numbers;
  bool defaultAllocator = false;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') numbers.push_back(std::stoul(argv[i]));
    if (std::string(argv[i]) == "--default-allocator") defaultAllocator = true;
  }
  const size_t entries = numbers.size() > 0 ? numbers[0] : 100000;
  const int rounds = numbers.size() > 1 ? int(numbers[1]) : 7;
  // As the application does at start-up.
  if (!defaultAllocator) platform::mergeFreedBlocksAtOnce();
  QCoreApplication app(argc, argv);

  namespace fs = std::filesystem;
  const fs::path folder =
      fs::temp_directory_path() / ("pw_bench_folder_" + std::to_string(getpid()));
  fs::create_directories(folder);
  for (size_t i = 0; i < entries; ++i) {
    std::ofstream(folder / ("Datei " + std::to_string(i) + ".txt")) << i;
  }

  std::vector<double> first, sorted, lsF, lsL, watchStart, watchEnd, readStart, batchHanded,
      batchCPU;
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
    watchStart.push_back(t.watchStart);
    watchEnd.push_back(t.watchEnd);
    readStart.push_back(t.readStart);
    batchHanded.push_back(t.batchHanded);
    batchCPU.push_back(t.batchCPU);
  }
  std::printf("folder of %zu entries, median of %d interleaved rounds:\n", entries, rounds);
  std::printf("  window: first rows    %8.1f ms   (bar: 50 ms)\n", median(first) * 1e3);
  std::printf("  window: sorted rows   %8.1f ms   (bar: 2 x ls -l = %.1f ms)\n",
              median(sorted) * 1e3, 2 * median(lsL) * 1e3);
  std::printf("  ls -f                 %8.1f ms\n", median(lsF) * 1e3);
  std::printf("  ls -l                 %8.1f ms\n", median(lsL) * 1e3);
  std::printf(
      "  first rows' way: watch asked %.1f ms, watching %.1f ms, read begun %.1f ms, "
      "first 512 read %.1f ms (%.1f ms of it on the reader's CPU)\n",
      median(watchStart) * 1e3, median(watchEnd) * 1e3, median(readStart) * 1e3,
      median(batchHanded) * 1e3, median(batchCPU) * 1e3);
  phases(folder.string());
  fs::remove_all(folder);
  return 0;
}
