// Reading a large folder the way a browser window does, beside `ls -l
// --sort=none` on the same folder, in interleaved rounds (medians printed),
// plus the time until the first 512 rows are handed out, and scrolling the
// offscreen list table through a million rows.
//
//   bench_listing [entries (100000)] [rounds (5)] [table rows (1000000)]
#include <QApplication>
#include <QScrollBar>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "browser/folder_listing.h"
#include "run_command.h"
#include "table/file_table_view.h"

namespace {

using Clock = std::chrono::steady_clock;
using pw::browser::DirectoryRequest;

double seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

// Sorts its own copy, so the caller's order stays. An even count gives the upper middle value, {1,
// 2, 3, 4} giving 3, and an empty list gives 0.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

const pw::browser::Device kComputer{
    "计算机", pw::sources::StorageKind::mac, "/", std::nullopt, std::nullopt, std::nullopt};

void tableScroll(size_t rows) {
  pw::table::FileTableValue value;
  value.files.reserve(rows);
  // One row goes through listing() and is copied; only name and id change, so each row has its own
  // id. All of this happens before the clock starts.
  const auto sample =
      pw::browser::BrowserFile::listing("/bench/file.txt", std::nullopt, kComputer, "/bench");
  for (size_t i = 0; i < rows; ++i) {
    auto row = sample;
    row.name = "file" + std::to_string(i) + ".txt";
    row.id = "/bench/" + row.name;
    value.files.push_back(std::move(row));
  }
  value.revision = 1;
  pw::table::FileTableView view;
  view.resize(900, 700);
  view.show();
  auto start = Clock::now();
  view.update(std::move(value));
  // Handles the events that the update posted, so the work they cause counts as part of the load.
  QApplication::processEvents();
  const double load = seconds(start);
  QScrollBar* bar = view.verticalScrollBar();
  start = Clock::now();
  int pages = 0;
  // About 200 stops whatever the length: a maximum of 1000 steps by 5 and paints 200 pages. The
  // lower bound of 1 keeps a bar shorter than 200 moving; a maximum of 0 paints nothing.
  for (int y = 0; y < bar->maximum(); y += std::max(1, bar->maximum() / 200), ++pages) {
    bar->setValue(y);
    // repaint() paints at once, where update() would let several scroll steps merge into one
    // paint.
    view.viewport()->repaint();
  }
  std::printf("table of %zu rows: update %.1f ms, %d page paints %.1f ms (%.2f ms each)\n", rows,
              load * 1e3, pages, seconds(start) * 1e3, seconds(start) * 1e3 / std::max(pages, 1));
}

}  // namespace

int main(int argc, char** argv) {
  // Positional numbers only; options meant for other benchmarks are skipped.
  std::vector<size_t> numbers;
  for (int i = 1; i < argc; ++i) {
    // A value written apart from its option still counts as a position: "--x 7" makes 7 the number
    // of entries.
    if (argv[i][0] != '-') numbers.push_back(std::stoul(argv[i]));
  }
  const size_t entries = numbers.size() > 0 ? numbers[0] : 100000;
  const int rounds = numbers.size() > 1 ? int(numbers[1]) : 5;
  const size_t tableRows = numbers.size() > 2 ? numbers[2] : 1000000;
  // Has to come before the QApplication, which picks its platform plugin when it is constructed.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);

  namespace fs = std::filesystem;
  const fs::path folder =
      fs::temp_directory_path() / ("pw_bench_listing_" + std::to_string(getpid()));
  fs::create_directories(folder);
  for (size_t i = 0; i < entries; ++i) {
    // The content is the file's own number, so sizes differ: entry 7 has 1 byte, entry 12345 has
    // 5.
    std::ofstream(folder / ("entry " + std::to_string(i) + ".txt")) << i;
  }
  const DirectoryRequest request{folder.string(), kComputer, false, 0};
  pw::platform::Cancellation cancellation;

  std::vector<double> ours, firstBatch, ls;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    double first = 0;
    // The callback notes the time when rows are handed out, while the read is still going on;
    // `first` stays 0 if it is not called.
    auto snapshot = pw::browser::readDirectory(
        request, nullptr, {}, [&](const auto&) { first = seconds(start); }, cancellation);
    ours.push_back(seconds(start));
    firstBatch.push_back(first);
    // The count must match exactly, so a partial read does not enter the medians.
    if (!snapshot || snapshot->entries.size() != entries) {
      std::fprintf(stderr, "read failed\n");
      return 1;
    }
    start = Clock::now();
    pw::bench::run_command({"ls", "-l", "--sort=none", folder.string()});
    ls.push_back(seconds(start));
  }
  std::printf("folder of %zu entries, median of %d interleaved rounds:\n", entries, rounds);
  std::printf("  readDirectory        %8.1f ms (first 512 rows after %.2f ms)\n",
              median(ours) * 1e3, median(firstBatch) * 1e3);
  std::printf("  ls -l --sort=none    %8.1f ms\n", median(ls) * 1e3);
  fs::remove_all(folder);

  // The table's rows are made up, so the folder can be gone by now. A third number of 0 skips this
  // part.
  if (tableRows > 0) tableScroll(tableRows);
  return 0;
}
