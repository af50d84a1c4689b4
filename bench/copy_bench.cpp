// Copies one large file and a tree of many small files, on the same volume and
// onto a tmpfs, with our staged copy (a Copy edit as the application performs
// it) and with `cp -a` and `rsync -a`, in interleaved rounds; pastes many
// small files (one Copy edit each, as a paste of a selection runs them, each
// through its own staging folder) against one `cp -a` of them all; then times
// how long a stop takes to end a running copy.
//
//   bench_copy [--file-mib N] [--files N] [--paste N] [--rounds N] [--dir PATH]
//              [--tmpfs PATH]
//
// The defaults are the full sizes (2 GiB, 20,000 files of 1-64 KiB, 2,000
// pasted files of 4 KiB); the work folder defaults to the current folder, the
// tmpfs to /dev/shm.
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <QUrl>

#include "fileops/file_edit.h"
#include "platform/fileops/copy_engine.h"
#include "run_command.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Options {
  int file_mib = 2048;
  int files = 20000;
  int paste = 2000;
  int rounds = 3;
  std::string dir = ".";
  std::string tmpfs = "/dev/shm";
};

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

void write_random(const std::string& path, size_t bytes, std::mt19937_64& rng) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<uint64_t> block(1 << 17);
  while (bytes > 0) {
    for (auto& w : block) w = rng();
    size_t n = std::min(bytes, block.size() * sizeof(uint64_t));
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) break;
    bytes -= n;
  }
  ::close(fd);
}

// One big file, and a tree of `files` files of 1-64 KiB in folders of 100.
void make_sources(const Options& o, const std::string& root) {
  std::mt19937_64 rng(42);
  fs::create_directories(root + "/tree");
  write_random(root + "/big.bin", size_t(o.file_mib) << 20, rng);
  std::uniform_int_distribution<size_t> size(1 << 10, 64 << 10);
  for (int i = 0; i < o.files; ++i) {
    std::string folder = root + "/tree/d" + std::to_string(i / 100);
    if (i % 100 == 0) fs::create_directory(folder);
    write_random(folder + "/f" + std::to_string(i), size(rng), rng);
  }
  ::sync();
}

uint64_t bytes_of(const std::string& path) {
  uint64_t total = 0;
  if (fs::is_regular_file(path)) return fs::file_size(path);
  for (const auto& e : fs::recursive_directory_iterator(path))
    if (e.is_regular_file()) total += e.file_size();
  return total;
}

bool ours(const std::string& source, const std::string& into) {
  pw::fileops::TransferControl control;
  pw::fileops::EditEnvironment env = pw::fileops::EditEnvironment::standard();
  pw::fileops::FileItem item(QUrl::fromLocalFile(QString::fromStdString(source)));
  auto change = pw::fileops::FileEdit(pw::fileops::FileEdit::Copy{
                                          item, QUrl::fromLocalFile(QString::fromStdString(into))})
                    .perform(control, false, env);
  if (!change) std::fprintf(stderr, "copy failed: %s\n", change.error().description.c_str());
  return bool(change);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string load() {
  double l[3] = {};
  if (getloadavg(l, 3) != 3) return "?";
  char text[64];
  std::snprintf(text, sizeof text, "%.1f %.1f %.1f", l[0], l[1], l[2]);
  return text;
}

void compare(const Options& o, const std::string& label, const std::string& source,
             const std::string& target_root) {
  const char* tools[] = {"parrowind", "cp -a", "rsync -a"};
  std::vector<double> times[3];
  std::string name = fs::path(source).filename();
  for (int r = 0; r < o.rounds; ++r) {
    // Each round starts with another tool, so that none always goes first.
    for (int k = 0; k < 3; ++k) {
      int t = (r + k) % 3;
      std::string into = target_root + "/into";
      fs::remove_all(into);
      fs::create_directories(into);
      ::sync();
      auto start = Clock::now();
      bool ok = t == 0   ? ours(source, into)
                : t == 1 ? pw::bench::run_command({"cp", "-a", source, into + "/"}) == 0
                         : pw::bench::run_command({"rsync", "-a", source, into + "/"}) == 0;
      double s = seconds_since(start);
      if (!ok || bytes_of(into + "/" + name) != bytes_of(source)) {
        std::fprintf(stderr, "%s: %s did not copy everything\n", label.c_str(), tools[t]);
        return;
      }
      times[t].push_back(s);
    }
  }
  fs::remove_all(target_root + "/into");
  double mb = double(bytes_of(source)) / 1e6;
  double cp = median(times[1]);
  for (int t = 0; t < 3; ++t) {
    double m = median(times[t]);
    std::printf("%-28s %-10s %8.3f s %9.1f MB/s %6.2fx cp -a   (load %s)\n", label.c_str(),
                tools[t], m, mb / m, m / cp, load().c_str());
  }
}

// A paste of `o.paste` files of 4 KiB into an empty folder: one Copy edit per
// file through one transfer control (one batch), against one `cp -a` of all.
void paste(const Options& o, const std::string& root) {
  std::string from = root + "/src/paste";
  fs::create_directories(from);
  std::mt19937_64 rng(7);
  std::vector<std::string> names;
  for (int i = 0; i < o.paste; ++i) {
    names.push_back("p" + std::to_string(i) + ".txt");
    write_random(from + "/" + names.back(), 4096, rng);
  }
  ::sync();
  std::vector<double> times[2];
  for (int r = 0; r < o.rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      int t = (r + k) % 2;
      std::string into = root + "/pasted";
      fs::remove_all(into);
      fs::create_directories(into);
      ::sync();
      auto start = Clock::now();
      bool ok = true;
      if (t == 0) {
        pw::fileops::TransferControl control;
        pw::fileops::EditEnvironment env = pw::fileops::EditEnvironment::standard();
        QUrl target = QUrl::fromLocalFile(QString::fromStdString(into));
        for (const auto& n : names) {
          pw::fileops::FileItem item(QUrl::fromLocalFile(QString::fromStdString(from + "/" + n)));
          ok = ok && pw::fileops::FileEdit(pw::fileops::FileEdit::Copy{item, target})
                         .perform(control, false, env)
                         .has_value();
        }
      } else {
        ok = pw::bench::run_command({"cp", "-a", from + "/.", into + "/"}) == 0;
      }
      double s = seconds_since(start);
      if (!ok || bytes_of(into) != uint64_t(o.paste) * 4096) {
        std::fprintf(stderr, "paste: %s did not copy everything\n", t == 0 ? "parrowind" : "cp");
        return;
      }
      times[t].push_back(s);
    }
  }
  fs::remove_all(root + "/pasted");
  double cp = median(times[1]);
  for (int t = 0; t < 2; ++t) {
    double m = median(times[t]);
    std::printf("%-28s %-10s %8.3f s %9.0f files/s %6.2fx cp -a   (load %s)\n",
                ("paste of " + std::to_string(o.paste) + " files").c_str(),
                t == 0 ? "parrowind" : "cp -a", m, o.paste / m, m / cp, load().c_str());
  }
}

// Starts copying the big file, stops it once data is moving, and times how
// long the copy takes to give up. Copies that finished first are not counted.
void stop_latency(const std::string& source, const std::string& target_root) {
  std::vector<double> waits;
  for (int i = 0; i < 7; ++i) {
    std::string into = target_root + "/stop";
    fs::remove_all(into);
    fs::create_directories(into);
    pw::fileops::TransferControl control;
    pw::platform::StagingArea staging(pw::fileops::EditEnvironment::standard().stagingRecords());
    struct stat st;
    ::lstat(source.c_str(), &st);
    bool cancelled = false;
    std::thread copier([&] {
      auto r = control.copy(source, into + "/copy", st, staging);
      cancelled = !r && pw::platform::isCancellation(r.error());
    });
    // Wait for the progress line, then a little more, so that the stop lands mid-copy.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (control.detail().isEmpty() && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * i));
    auto stopped_at = Clock::now();
    control.setPaused(false, true);
    copier.join();
    if (cancelled) waits.push_back(seconds_since(stopped_at) * 1000);
  }
  fs::remove_all(target_root + "/stop");
  if (waits.empty()) {
    std::printf("stop: every copy finished before it was stopped\n");
    return;
  }
  std::printf(
      "stop honoured after          median %.1f ms, at most %.1f ms over %zu stops (load %s)\n",
      median(waits), *std::max_element(waits.begin(), waits.end()), waits.size(), load().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--file-mib")
      o.file_mib = std::atoi(argv[i + 1]);
    else if (a == "--files")
      o.files = std::atoi(argv[i + 1]);
    else if (a == "--paste")
      o.paste = std::atoi(argv[i + 1]);
    else if (a == "--rounds")
      o.rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--dir")
      o.dir = argv[i + 1];
    else if (a == "--tmpfs")
      o.tmpfs = argv[i + 1];
  }
  std::string work = fs::absolute(o.dir).string() + "/pw-copy-bench-" + std::to_string(::getpid());
  std::string ram = o.tmpfs + "/pw-copy-bench-" + std::to_string(::getpid());
  fs::create_directories(work);
  fs::create_directories(ram);
  std::printf("sources: one file of %d MiB, %d files of 1-64 KiB; %d rounds; median times\n",
              o.file_mib, o.files, o.rounds);
  make_sources(o, work + "/src");
  compare(o, "large file, same volume", work + "/src/big.bin", work + "/dst");
  compare(o, "small files, same volume", work + "/src/tree", work + "/dst");
  compare(o, "large file, onto tmpfs", work + "/src/big.bin", ram);
  compare(o, "small files, onto tmpfs", work + "/src/tree", ram);
  paste(o, work);
  stop_latency(work + "/src/big.bin", work + "/dst");
  fs::remove_all(work);
  fs::remove_all(ram);
  return 0;
}
