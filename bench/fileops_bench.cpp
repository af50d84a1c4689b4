// One batch of renames and one batch of moves to the Trash through the
// operation queue, as the application runs them (each edit on a worker, the
// batch loop on the main thread), against a shell loop of `mv` and one run of
// `trash-put`, in interleaved rounds; the main thread's longest stalls while a
// batch runs; and the batch-rename preview recomputed per keystroke.
//
//   bench_fileops [--files N] [--rounds N] [--dir PATH]
//
// The defaults are the full sizes (10,000 files, 3 rounds) in the current folder.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include "fileops/batch_rename.h"
#include "fileops/file_operations.h"
#include "run_command.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace pw::fileops;

struct Options {
  int files = 10000;
  int rounds = 3;
  std::string dir = ".";
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

std::string load() {
  double l[3] = {0, 0, 0};
  if (getloadavg(l, 3) < 1) return "?";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %.1f %.1f", l[0], l[1], l[2]);
  return buf;
}

// N empty files "f0".."f(N-1)" in a new folder.
std::string make_files(const std::string& folder, int n) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  for (int i = 0; i < n; ++i) {
    int fd = ::open((folder + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
    ::close(fd);
  }
  return folder;
}

struct Run {
  double seconds = 0;
  std::vector<double> stallsMs;  // gaps between turns of the main loop
  int changes = 0;
};

// Runs one batch on the queue; a zero-interval timer measures how long the
// main thread goes without a turn of its event loop.
Run run_batch(FileOperations& ops, Batch batch) {
  Run run;
  bool done = false;
  QElapsedTimer gap;
  QTimer ticker;
  ticker.setInterval(0);
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    run.stallsMs.push_back(static_cast<double>(gap.nsecsElapsed()) / 1e6);
    gap.restart();
  });
  auto start = Clock::now();
  ops.submit(std::move(batch), false, false, false, [&](const FileReport& r) {
    run.changes = static_cast<int>(r.changes.size());
    if (!r.failures.isEmpty()) std::fprintf(stderr, "%s\n", qPrintable(r.failures.front()));
    done = true;
  });
  gap.start();
  ticker.start();
  while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  ticker.stop();
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return run;
}

Batch renames(const std::string& folder, int n) {
  Batch batch;
  for (int i = 0; i < n; ++i) {
    QUrl url = QUrl::fromLocalFile(QString::fromStdString(folder + "/f" + std::to_string(i)));
    batch.push_back(FileEdit::Rename{FileItem(url), QStringLiteral("g%1").arg(i)});
  }
  return batch;
}

Batch trashes(const std::string& folder, int n) {
  Batch batch;
  for (int i = 0; i < n; ++i) {
    QUrl url = QUrl::fromLocalFile(QString::fromStdString(folder + "/f" + std::to_string(i)));
    batch.push_back(FileEdit::Trash{FileItem(url)});
  }
  return batch;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--files") o.files = std::atoi(argv[i + 1]);
    if (a == "--rounds") o.rounds = std::atoi(argv[i + 1]);
    if (a == "--dir") o.dir = argv[i + 1];
  }
  QCoreApplication app(argc, argv);
  std::string root = fs::absolute(o.dir).string() + "/pw_bench_fileops";
  fs::remove_all(root);
  fs::create_directories(root + "/data");
  // The Trash of this run lives under the work folder, on its file system.
  ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
  EditEnvironment env = EditEnvironment::standard();
  env.dataFolder = root + "/app";
  pw::fileops::MemoryPasteboard board;
  FileOperations ops(
      std::make_unique<FileClipboard>(board),
      [&env](const FileEdit& e, TransferControl& c, bool skip) { return e.perform(c, skip, env); },
      pw::platform::backgroundQueue());

  std::vector<double> ourRename, mvRename, ourTrash, peerTrash, stalls;
  for (int round = 0; round < o.rounds; ++round) {
    std::string folder = make_files(root + "/work", o.files);
    Run r = run_batch(ops, renames(folder, o.files));
    ourRename.push_back(r.seconds);
    stalls.insert(stalls.end(), r.stallsMs.begin(), r.stallsMs.end());
    if (r.changes != o.files) std::fprintf(stderr, "renamed %d of %d\n", r.changes, o.files);

    folder = make_files(root + "/work", o.files);
    std::string script = "cd '" + folder + "' && i=0; while [ $i -lt " + std::to_string(o.files) +
                         " ]; do mv -n f$i g$i; i=$((i+1)); done";
    auto t = Clock::now();
    pw::bench::run_command({"sh", "-c", script});
    mvRename.push_back(std::chrono::duration<double>(Clock::now() - t).count());

    folder = make_files(root + "/work", o.files);
    r = run_batch(ops, trashes(folder, o.files));
    ourTrash.push_back(r.seconds);
    stalls.insert(stalls.end(), r.stallsMs.begin(), r.stallsMs.end());
    if (r.changes != o.files) std::fprintf(stderr, "trashed %d of %d\n", r.changes, o.files);
    fs::remove_all(root + "/data/Trash");

    folder = make_files(root + "/work", o.files);
    std::vector<std::string> args{"trash-put"};
    for (int i = 0; i < o.files; ++i) args.push_back(folder + "/f" + std::to_string(i));
    t = Clock::now();
    pw::bench::run_command(args);
    peerTrash.push_back(std::chrono::duration<double>(Clock::now() - t).count());
    fs::remove_all(root + "/data/Trash");
  }

  // The batch-rename preview, typed key by key over N items.
  std::vector<FileItem> items;
  for (int i = 0; i < o.files; ++i)
    items.emplace_back(QUrl::fromLocalFile(QStringLiteral("/home/u/报告 %1.txt").arg(i)));
  BatchRename preview(std::move(items));
  std::vector<double> keystrokes;
  QString typed;
  for (QChar c : QStringLiteral("报告 1")) {
    typed += c;
    auto t = Clock::now();
    preview.setFind(typed);
    keystrokes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  for (bool on : {true, false}) {
    auto t = Clock::now();
    preview.setNumber(on);
    keystrokes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }

  std::printf("%d files, %d rounds, medians (load %s)\n", o.files, o.rounds, load().c_str());
  std::printf("renames   queue %.2f s   mv loop   %.2f s   (%.2fx)\n", median(ourRename),
              median(mvRename), median(mvRename) / median(ourRename));
  std::printf("trash     queue %.2f s   trash-put %.2f s   (%.2fx)\n", median(ourTrash),
              median(peerTrash), median(peerTrash) / median(ourTrash));
  std::printf(
      "main-thread stalls during batches: p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu turns)\n",
      percentile(stalls, 0.5), percentile(stalls, 0.99), percentile(stalls, 1.0), stalls.size());
  std::printf("batch-rename preview of %d items: median %.2f ms, max %.2f ms per keystroke\n",
              o.files, median(keystrokes), *std::max_element(keystrokes.begin(), keystrokes.end()));
  fs::remove_all(root);
  return 0;
}
