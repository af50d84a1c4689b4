// Scanning a real folder tree: a seeded tree of 1M entries on disk (about 10%
// folders, files at depth 3 to 12, names 85% ASCII and 15% Chinese), and in
// the same run, with a warm cache:
//   - the first build: `Index::seed` step after step until the crawl cursor is
//     cleared, with every folder read on the calling thread and with the
//     process's thread pool;
//   - a rebuild: a full `Index::reconcile` over an empty catalogue;
//   - an incremental refresh of 1 and of 512 changed paths;
//   - fd -HIu (names only), find -printf '%s %T@' and plocate's updatedb over
//     the same tree, output to /dev/null.
// Times are wall-clock medians of several runs.
//
// Usage: bench_scan [--entries N] [--runs R] [--dir PATH] [--keep] [--only LIST]
//   --dir reuses (or creates) the tree at PATH; --keep leaves it in place;
//   --only runs only the named parts (comma-separated: build1, build, rebuild1,
//   rebuild, refresh (or refresh1, refresh512), peers).
#include <fcntl.h>
#include <oneapi/tbb/task_arena.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/snapshot.h"
#include "core/update.h"
#include "run_command.h"

extern char** environ;

namespace {

using namespace pw::core;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// The tree

struct Folder {
  std::string path;  // relative to the tree's top
  unsigned depth;
};

// Writes the tree of `entries` entries for `seed` below `top` (which exists).
// Folders are made depth by depth, each under a random folder of the level
// above, about 1.5 sub-folders per folder; files go into random folders of
// depth 2 to 11. Files are created on several threads.
void generate_tree(const std::string& top, size_t entries, uint64_t seed) {
  std::mt19937_64 rng(seed);
  static const char* const syllables[] = {"ka", "ro", "mi",  "te", "sun", "lo", "an", "ve",
                                          "do", "pi", "qu",  "ex", "ba",  "ze", "fi", "ul",
                                          "gr", "no", "way", "be", "ch",  "ol", "tr", "si"};
  static const char* const han[] = {"项目", "报告", "会议", "记录", "照片", "合同",
                                    "發票", "週報", "数据", "行程", "重庆", "音乐"};
  static const char* const extensions[] = {".pdf", ".docx", ".JPG", ".txt",  ".cpp",
                                           ".mp3", ".zip",  ".png", ".xlsx", ""};
  auto name = [&](uint64_t unique) {
    std::string out;
    if (rng() % 100 < 15) {
      out += han[rng() % std::size(han)];
      out += han[rng() % std::size(han)];
    } else {
      for (size_t s = 0, n = 2 + rng() % 3; s < n; ++s)
        out += syllables[rng() % std::size(syllables)];
      if (rng() % 4 == 0) out[0] = static_cast<char>(out[0] - 'a' + 'A');
    }
    out += '_';
    out += std::to_string(unique);
    return out;
  };

  constexpr unsigned kMaxFolderDepth = 11;
  const size_t folder_count = entries / 10;
  // Folders per depth grow by half at each level.
  std::vector<double> weights(kMaxFolderDepth + 1, 0.0);
  double total = 0;
  for (unsigned d = 1; d <= kMaxFolderDepth; ++d) total += weights[d] = std::pow(1.5, d - 1);
  std::vector<std::vector<size_t>> by_depth(kMaxFolderDepth + 1);
  std::vector<Folder> folders;
  folders.reserve(folder_count + 1);
  folders.push_back({"", 0});
  by_depth[0].push_back(0);
  for (unsigned d = 1; d <= kMaxFolderDepth && folders.size() <= folder_count; ++d) {
    const size_t want = std::max<size_t>(1, size_t(double(folder_count) * weights[d] / total));
    for (size_t i = 0; i < want && folders.size() <= folder_count; ++i) {
      const auto& parents = by_depth[d - 1];
      const Folder& parent = folders[parents[rng() % parents.size()]];
      std::string path = parent.path.empty() ? "" : parent.path + "/";
      path += name(folders.size());
      by_depth[d].push_back(folders.size());
      folders.push_back({std::move(path), d});
      if (::mkdir((top + "/" + folders.back().path).c_str(), 0755) != 0) {
        std::perror("mkdir");
        std::exit(1);
      }
    }
  }
  std::vector<size_t> holders;
  for (unsigned d = 2; d <= kMaxFolderDepth; ++d)
    holders.insert(holders.end(), by_depth[d].begin(), by_depth[d].end());
  std::vector<std::string> files;
  const size_t file_count = entries - (folders.size() - 1);
  files.reserve(file_count);
  for (size_t i = 0; i < file_count; ++i) {
    std::string path = top + "/" + folders[holders[rng() % holders.size()]].path + "/";
    // One file in a hundred is hidden: the walkers skip it, fd lists it.
    if (rng() % 100 == 0) path += '.';
    path += name(i);
    path += extensions[rng() % std::size(extensions)];
    files.push_back(std::move(path));
  }
  std::vector<std::thread> threads;
  const size_t workers = 8;
  for (size_t t = 0; t < workers; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = t; i < files.size(); i += workers) {
        const int fd = ::open(files[i].c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) {
          std::perror("open");
          std::exit(1);
        }
        // A few bytes so that sizes differ.
        const size_t bytes = i % 7;
        if (bytes != 0 && ::write(fd, "content", bytes) < 0) std::perror("write");
        ::close(fd);
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

// The tree for (entries, seed) at `top`, made unless a finished one is there.
void ensure_tree(const std::string& top, size_t entries, uint64_t seed) {
  const std::string marker = top + "/.pw-bench-tree";
  const std::string want = std::to_string(entries) + " " + std::to_string(seed);
  {
    std::ifstream in(marker);
    std::string have;
    std::getline(in, have);
    if (have == want) {
      std::printf("reusing the tree at %s\n", top.c_str());
      return;
    }
  }
  std::filesystem::remove_all(top);
  std::filesystem::create_directories(top);
  const auto start = Clock::now();
  generate_tree(top, entries, seed);
  std::ofstream(marker) << want << "\n";
  std::printf("tree of %zu entries written to %s in %.1f s\n", entries, top.c_str(),
              std::chrono::duration<double>(Clock::now() - start).count());
}

// ---------------------------------------------------------------------------
// Timing

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

// Runs `run` `runs` times and prints the median in milliseconds.
double timed(const char* label, int runs, const std::function<void()>& run) {
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    const auto start = Clock::now();
    run();
    times.push_back(seconds_since(start) * 1000.0);
  }
  const double ms = median(times);
  std::printf("%-44s %10.1f ms\n", label, ms);
  std::fflush(stdout);
  return ms;
}

// Peers run with both output streams silenced.
int run_command(const std::vector<std::string>& args) {
  return pw::bench::run_command(args, {.out = true, .err = true});
}

bool available(const std::vector<std::string>& probe) { return run_command(probe) == 0; }

// ---------------------------------------------------------------------------
// Our scans

// The first build: crawl steps until the cursor is cleared. Answers the
// catalogue and counts the steps.
Index first_build(const Root& root, size_t& steps) {
  const std::atomic<bool> cancel{false};
  Index index;  // crawl cursor 0, no blocks
  steps = 0;
  while (index.crawl_cursor) {
    auto changes = index.seed(root, cancel);
    if (!changes) {
      std::fprintf(stderr, "seed failed: %s\n", changes.error().message.c_str());
      std::exit(1);
    }
    index = std::move(changes->index);
    ++index.revision;
    ++steps;
    // TODO(catalogue database): commit the change set to catalog.velk here and
    // publish it, so that this measures the time to the committed catalogue.
  }
  return index;
}

Index rebuild(const Root& root) {
  const std::atomic<bool> cancel{false};
  Index empty;
  empty.crawl_cursor.reset();
  auto changes = empty.reconcile(root, {}, cancel);
  if (!changes) {
    std::fprintf(stderr, "reconcile failed: %s\n", changes.error().message.c_str());
    std::exit(1);
  }
  return std::move(changes->index);
}

// `count` distinct catalogued files of `index`, as absolute paths under `top`.
std::vector<std::string> pick_files(const Index& index, const std::string& top, size_t count,
                                    uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> out;
  std::vector<uint64_t> ids;
  const uint64_t total = index.count();
  while (out.size() < count) {
    const uint64_t id = rng() % total;
    if (std::ranges::find(ids, id) != ids.end()) continue;
    const Block& block = index.block(id / kBlockRecords);
    const Record& record = block.record(id % kBlockRecords);
    if (record.is_folder()) continue;
    ids.push_back(id);
    out.push_back(top + "/" + std::string(relative(record, block.pool())));
  }
  return out;
}

void bench(const std::string& top, size_t entries, int runs, const std::string& only) {
  auto wanted = [&](std::string_view part) {
    if (only.empty()) return true;
    for (size_t start = 0; start <= only.size();) {
      const size_t end = std::min(only.find(',', start), only.size());
      if (std::string_view(only).substr(start, end - start) == part) return true;
      start = end + 1;
    }
    return false;
  };
  struct stat st {};
  if (::lstat(top.c_str(), &st) != 0) {
    std::perror("lstat");
    std::exit(1);
  }
  const Root root(top, {}, {}, st.st_dev, st.st_ino);

  // Warm the cache once so that every contender reads from memory.
  run_command({"find", top, "-printf", "%s %T@\n"});

  std::printf("\n-- %zu entries, %d runs each, median wall time --\n", entries, runs);
  Index built;
  size_t steps = 0;
  oneapi::tbb::task_arena one(1);
  if (wanted("build1"))
    timed("ours: first build, 1 thread", runs,
          [&] { one.execute([&] { built = first_build(root, steps); }); });
  if (wanted("build")) {
    timed("ours: first build, thread pool", runs, [&] { built = first_build(root, steps); });
    std::printf("   %zu crawl steps, %llu records, %llu skipped\n", steps,
                static_cast<unsigned long long>(built.count()),
                static_cast<unsigned long long>(built.skipped));
  }
  if (wanted("rebuild1"))
    timed("ours: rebuild (full reconcile), 1 thread", runs,
          [&] { one.execute([&] { built = rebuild(root); }); });
  if (wanted("rebuild"))
    timed("ours: rebuild (full reconcile), thread pool", runs, [&] { built = rebuild(root); });
  if (built.block_count() == 0) built = rebuild(root);
  // TODO(catalogue database): time opening the committed 1M catalogue
  // (catalog.velk) here once the database layer exists.

  for (const size_t changed : {size_t{1}, size_t{512}}) {
    if (!wanted("refresh") && !wanted("refresh" + std::to_string(changed))) continue;
    const std::vector<std::string> paths = pick_files(built, top, changed, 7 + changed);
    char label[64];
    std::snprintf(label, sizeof label, "ours: refresh of %zu changed path%s", changed,
                  changed == 1 ? "" : "s");
    std::vector<double> times;
    for (int r = 0; r < runs; ++r) {
      // Each round really changes the files: one more byte.
      for (const std::string& path : paths) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd >= 0) {
          if (::write(fd, "x", 1) < 0) std::perror("write");
          ::close(fd);
        }
      }
      const std::atomic<bool> cancel{false};
      const auto start = Clock::now();
      auto result = built.reconcile(root, paths, cancel);
      times.push_back(seconds_since(start) * 1000.0);
      if (!result) {
        std::fprintf(stderr, "refresh failed: %s\n", result.error().message.c_str());
        std::exit(1);
      }
      if (result->changed.size() != changed) {
        std::fprintf(stderr, "refresh saw %zu of %zu changed files\n", result->changed.size(),
                     changed);
        std::exit(1);
      }
      built = std::move(result->index);
    }
    std::printf("%-44s %10.1f ms\n", label, median(times));
  }

  if (!wanted("peers")) return;
  if (available({"fdfind", "--version"})) {
    timed("fd -HIu (names only)", runs, [&] { run_command({"fdfind", "-HIu", ".", top}); });
  } else {
    std::printf("fd: not installed (package fd-find)\n");
  }
  timed("find -printf '%s %T@'", runs, [&] { run_command({"find", top, "-printf", "%s %T@\n"}); });
  if (available({"updatedb", "--version"})) {
    const std::string db = top + ".plocate.db";
    // No pruning (the default configuration prunes /tmp) and no visibility check.
    timed("plocate updatedb", runs, [&] {
      run_command({"updatedb", "-U", top, "-o", db, "-l", "0", "--prunepaths", "", "--prunenames",
                   "", "--prunefs", ""});
    });
    std::filesystem::remove(db);
  } else {
    std::printf("updatedb: not installed (package plocate)\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  size_t entries = 1'000'000;
  int runs = 3;
  std::string dir;
  bool keep = false;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--entries" && i + 1 < argc) {
      entries = std::stoul(argv[++i]);
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::stoi(argv[++i]));
    } else if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
      keep = true;
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (arg == "--keep") {
      keep = true;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--entries N] [--runs R] [--dir PATH] [--keep] [--only LIST]\n",
                   argv[0]);
      return 2;
    }
  }
  const uint64_t seed = 20261218;
  if (dir.empty()) dir = "/tmp/pw-scan-bench-" + std::to_string(entries);
  std::printf("tree seed %llu, %u hardware threads\n", static_cast<unsigned long long>(seed),
              std::thread::hardware_concurrency());
  ensure_tree(dir, entries, seed);
  bench(dir, entries, runs, only);
  if (!keep) std::filesystem::remove_all(dir);
  return 0;
}
