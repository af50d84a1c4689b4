// Scanning a real folder tree: a seeded tree of 1M entries on disk (about 10%
// folders, files at depth 3 to 12, names 85% ASCII and 15% Chinese), and in
// the same run, with a warm cache:
//   - the first build: `Index::seed` step after step until the crawl cursor is
//     cleared, with every folder read on the calling thread and with the
//     process's thread pool;
//   - the first build to the committed catalogue as the application makes
//     it: `Library::open` of a new catalogue and `Library::update`, every
//     crawl step committed to catalog.velk and published;
//   - the open of that committed catalogue (`Source::open` of the existing
//     directory, blocks loaded);
//   - the reconcile after start: a full `Index::reconcile` of the finished
//     first build with the unchanged tree, compared folder by folder and by
//     path, its processor time set against the first build's;
//   - a rebuild: a full `Index::reconcile` over an empty catalogue;
//   - an incremental refresh of 1 and of 512 changed paths, as a scan alone
//     and committed through `Source::refresh`;
//   - fd -HIu (names only), find -printf '%s %T@' and plocate's updatedb over
//     the same tree, output to /dev/null.
// Times are wall-clock medians of several runs.
//
// Usage: bench_scan [--entries N] [--runs R] [--dir PATH] [--keep] [--only LIST]
//                   [--threads T] [--deep] [--tree PATH]
//   --dir works in PATH (default /tmp/pw-scan-bench-N): the tree in PATH/tree,
//   the catalogue in PATH/catalog, plocate's database in PATH/plocate.db.
//   --tree reads the finished tree at PATH that this bench made earlier (its
//   size is the one it was made with) and changes nothing in it: the parts
//   that write into the tree (the refreshes, and the committed refresh after
//   the first open) are left out. The work folder then holds no tree.
//   PATH must be missing, empty or a folder this bench made (it leaves its
//   marker file .pw-bench-scan there); any other folder is refused, so that
//   nothing the bench did not write is ever removed. A tree of the same size
//   and seed is reused. --dir and --keep leave PATH in place;
//   --only runs only the named parts (comma-separated: build1, build, commit,
//   reconcile (or reconcile-folder, the comparison folder by folder alone;
//   reconcile-rounds, it and the first build in interleaved rounds), open,
//   search (broad first pages beside plocate, after the first open;
//   without open the timed opens are left out), rebuild1,
//   rebuild, refresh (or refresh1, refresh512), peers, or fd for fd alone);
//   --threads runs our parts in a task arena of T threads (default: the
//   whole pool);
//   --queries LIST times these first pages instead of the broad set
//   (comma-separated; e, ro, pdf, an, 照片), e.g. to profile one of them.
//   --deep works on a deep tree instead (folders 24 levels deep, longer
//   names, 30% of them Chinese: paths of about 550 bytes), in
//   /tmp/pw-scan-bench-N-deep by default.
//   --busy N runs N busy processes (one endless loop each, at the usual
//   priority) beside every part, ours and the peers alike, and stops them at
//   the end: the same controlled load for all, e.g. to compare the first
//   build with fd on a loaded machine.
// Ratios against fd are printed when fd ran. Beside each time stands the
// resident memory: for our parts the peak during a run and what the run
// left, above what the process held before it, and their ratio (for the
// builds: the peak against what the build left); for a peer its peak. After
// the first open, the peak of the first build to the committed catalogue is
// also set against the opened catalogue with its sketches.
#include <fcntl.h>
#include <oneapi/tbb/task_arena.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/catalogue/snapshot.h"
#include "core/location/library.h"
#include "core/location/source.h"
#include "core/scan/update.h"
#include "core/search/search.h"
#include "load_average.h"
#include "resident.h"
#include "run_command.h"
#include "scan_floor.h"
#include "scan_tree.h"

extern char** environ;

namespace {

using namespace pw::core;
using Clock = std::chrono::steady_clock;
using pw::bench::claim_work_folder;
using pw::bench::ensure_tree;

// ---------------------------------------------------------------------------
// Timing

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

// The largest peak resident size (KiB) of the peers run since it was last
// cleared.
long g_child_peak_kib = 0;
// The median peak resident growth (MB) and processor time (ms) of the last
// of our parts `timed` ran.
double g_last_peak_mb = 0;
double g_last_processor_ms = 0;

// Peers run with both output streams silenced.
int run_command(const std::vector<std::string>& args) {
  struct rusage usage {};
  const int status = pw::bench::run_command(args, {.out = true, .err = true}, &usage);
  g_child_peak_kib = std::max(g_child_peak_kib, usage.ru_maxrss);
  return status;
}

// Runs `run` `runs` times, each after `before` (untimed) when given, and
// prints the median in milliseconds, with the median processor time (on a
// loaded machine the wall time says little; the processor time less so) and
// the resident memory: for our parts the peak during the run and what is
// left at its end, both above what the process held before it (after
// `before`), and their ratio; for a peer the peak of its process.
double timed(const char* label, int runs, const std::function<void()>& run,
             const std::function<void()>& before = {}) {
  std::vector<double> times;
  std::vector<double> cpu;
  std::vector<double> peak_mb, after_mb;
  g_child_peak_kib = 0;
  for (int r = 0; r < runs; ++r) {
    if (before) before();
    pw::bench::return_freed_memory();
    const uint64_t base = pw::bench::resident_total();
    pw::bench::reset_peak_resident();
    const double cpu_start = pw::bench::processor_seconds(true);
    const auto start = Clock::now();
    run();
    times.push_back(seconds_since(start) * 1000.0);
    cpu.push_back((pw::bench::processor_seconds(true) - cpu_start) * 1000.0);
    const uint64_t peak = std::max(pw::bench::peak_resident(), base);
    const uint64_t after = pw::bench::resident_total();
    peak_mb.push_back(double(peak - base) / 1e6);
    after_mb.push_back(double(after > base ? after - base : 0) / 1e6);
  }
  const double ms = median(times);
  g_last_peak_mb = median(peak_mb);
  g_last_processor_ms = median(cpu);
  std::printf("%-44s %10.1f ms  (processor %.0f ms", label, ms, median(cpu));
  if (g_child_peak_kib > 0)
    std::printf("; peak RSS %.1f MB", double(g_child_peak_kib) * 1024 / 1e6);
  else
    std::printf("; peak RSS +%.1f MB, +%.1f MB after: %.2f x", median(peak_mb), median(after_mb),
                median(after_mb) > 0 ? median(peak_mb) / median(after_mb) : 0.0);
  std::printf("; load %s)\n", pw::bench::load_average().c_str());
  std::fflush(stdout);
  return ms;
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
  // The folder reads go on from one step to the next, as in the application.
  CrawlAhead ahead(root, cancel);
  while (index.crawl_cursor) {
    auto changes = index.seed(root, cancel, ahead);
    if (!changes) {
      std::fprintf(stderr, "seed failed: %s\n", changes.error().message.c_str());
      std::exit(1);
    }
    index = std::move(changes->index);
    ++index.revision;
    ++steps;
  }
  return index;
}

// The catalogue of the bench tree, kept in `directory`.
constexpr std::string_view kSourceId = "5A0C9E51-2D6B-4E0F-9A43-7C1D2B3E4F50";

void fail(const char* what, const CatalogError& error) {
  std::fprintf(stderr, "%s failed: %s\n", what, error.message.c_str());
  std::exit(1);
}

std::unique_ptr<Source> open_source(const std::string& directory, const std::string& top) {
  const std::atomic<bool> cancel{false};
  auto source = Source::open(directory, kSourceId, top, std::nullopt, cancel);
  if (!source) fail("Source::open", source.error());
  return std::move(*source);
}

// The first build to the committed catalogue as the application makes it:
// `Library::open` of the tree with a new catalogue directory (`directory`,
// which must not hold one) and `Library::update` without text, which runs
// every crawl step to the end, committed and published in order.
std::unique_ptr<Library> committed_build(const std::string& top, const std::string& directory) {
  const std::atomic<bool> cancel{false};
  auto library = Library::open(top, directory, kSourceId);
  if (!library) fail("Library::open", library.error());
  if (auto ok = (*library)->update(false, cancel); !ok) fail("Library::update", ok.error());
  return std::move(*library);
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

// The reconcile after start: a full `Index::reconcile` of the finished first
// build `built` with the unchanged tree, as every start of the application
// runs it, compared by the path of every kept record and folder by folder,
// the runs of each way together, folder by folder first: the runs by path
// allocate and free so much that a run of the other way right after one of
// them costs up to a third more processor time, which an application start
// does not pay. Prints the medians, and each one's processor time
// against `build_processor_ms`, the first build's, and (when not 0)
// `committed_processor_ms`, the first build's to the committed catalogue.
// With `folder_only`, only the comparison folder by folder runs (to profile it).
void time_start_reconcile(const Index& built, const Root& root, int runs, double build_processor_ms,
                          double committed_processor_ms, bool folder_only = false) {
  struct Way {
    const char* label;
    bool by_path;
    std::vector<double> wall, processor, peak_mb;
  };
  std::vector<Way> ways = {Way{"ours: reconcile after start, by folder", false, {}, {}, {}}};
  if (!folder_only) ways.push_back(Way{"ours: reconcile after start, by path", true, {}, {}, {}});
  for (Way& way : ways) {
    for (int r = 0; r < runs; ++r) {
      set_reconcile_by_path(way.by_path);
      const std::atomic<bool> cancel{false};
      pw::bench::return_freed_memory();
      const uint64_t base = pw::bench::resident_total();
      pw::bench::reset_peak_resident();
      const double processor_start = pw::bench::processor_seconds();
      const auto start = Clock::now();
      auto result = built.reconcile(root, {}, cancel);
      way.wall.push_back(seconds_since(start) * 1000.0);
      way.processor.push_back((pw::bench::processor_seconds() - processor_start) * 1000.0);
      way.peak_mb.push_back(double(std::max(pw::bench::peak_resident(), base) - base) / 1e6);
      if (!result) fail("reconcile after start", result.error());
      if (result->index.count() != built.count()) {
        std::fprintf(stderr, "the reconcile after start changed the catalogue\n");
        std::exit(1);
      }
    }
  }
  set_reconcile_by_path(false);
  for (const Way& way : ways) {
    const double processor = median(way.processor);
    std::printf("%-44s %10.1f ms  (processor %.0f ms", way.label, median(way.wall), processor);
    if (build_processor_ms > 0)
      std::printf(" = %.2f x the first build's %.0f ms", processor / build_processor_ms,
                  build_processor_ms);
    if (committed_processor_ms > 0)
      std::printf(", %.2f x the committed one's %.0f ms", processor / committed_processor_ms,
                  committed_processor_ms);
    std::printf("; peak RSS +%.1f MB; load %s)\n", median(way.peak_mb),
                pw::bench::load_average().c_str());
  }
  std::fflush(stdout);
}

// User and system processor time of this process so far, in milliseconds.
struct ProcessorTime {
  double user = 0;
  double system = 0;
  double total() const { return user + system; }
};

ProcessorTime processor_time() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0;
  };
  return {ms(usage.ru_utime), ms(usage.ru_stime)};
}

// The reconcile after start set against the first build in interleaved
// rounds: each round a first build, then a full reconcile of it with the
// unchanged tree folder by folder. Prints the medians of both (processor
// time, user and system) and the median of the rounds' ratios of
// processor time, which a load that changes from one round to the next
// sways less than the ratio of medians taken far apart.
void time_start_against_build(const Root& root, int runs) {
  std::vector<double> build_wall, build_cpu, build_user, build_system;
  std::vector<double> wall, cpu, user, system, ratio;
  for (int r = 0; r < runs; ++r) {
    Index built;
    size_t steps = 0;
    pw::bench::return_freed_memory();
    ProcessorTime before = processor_time();
    auto start = Clock::now();
    built = first_build(root, steps);
    build_wall.push_back(seconds_since(start) * 1000.0);
    ProcessorTime after = processor_time();
    build_user.push_back(after.user - before.user);
    build_system.push_back(after.system - before.system);
    build_cpu.push_back(after.total() - before.total());

    set_reconcile_by_path(false);
    const std::atomic<bool> cancel{false};
    pw::bench::return_freed_memory();
    before = processor_time();
    start = Clock::now();
    auto result = built.reconcile(root, {}, cancel);
    wall.push_back(seconds_since(start) * 1000.0);
    after = processor_time();
    if (!result) fail("reconcile after start", result.error());
    if (result->index.count() != built.count()) {
      std::fprintf(stderr, "the reconcile after start changed the catalogue\n");
      std::exit(1);
    }
    user.push_back(after.user - before.user);
    system.push_back(after.system - before.system);
    cpu.push_back(after.total() - before.total());
    ratio.push_back(cpu.back() / build_cpu.back());
    std::printf(
        "   round %d: first build %.0f ms, reconcile %.0f ms of processor: %.2f x; load %s\n",
        r + 1, build_cpu.back(), cpu.back(), ratio.back(), pw::bench::load_average().c_str());
  }
  std::printf("%-44s %10.1f ms  (processor %.0f ms: user %.0f, system %.0f)\n",
              "ours: first build, thread pool", median(build_wall), median(build_cpu),
              median(build_user), median(build_system));
  std::printf("%-44s %10.1f ms  (processor %.0f ms: user %.0f, system %.0f)\n",
              "ours: reconcile after start, by folder", median(wall), median(cpu), median(user),
              median(system));
  std::printf(
      "   reconcile against first build, processor: median of %d rounds %.2f x "
      "(range %.2f to %.2f); load %s\n",
      runs, median(ratio), *std::ranges::min_element(ratio), *std::ranges::max_element(ratio),
      pw::bench::load_average().c_str());
  std::fflush(stdout);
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

// Times `refresh` of `paths`, `runs` times, each time after every file
// really changed (one more byte), and prints the median.
void time_refresh(const char* what, size_t changed, int runs, const std::vector<std::string>& paths,
                  const std::function<void(const std::vector<std::string>&)>& refresh) {
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    for (const std::string& path : paths) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd >= 0) {
        if (::write(fd, "x", 1) < 0) std::perror("write");
        ::close(fd);
      }
    }
    const auto start = Clock::now();
    refresh(paths);
    times.push_back(seconds_since(start) * 1000.0);
  }
  char label[64];
  std::snprintf(label, sizeof label, "%s %zu changed path%s", what, changed,
                changed == 1 ? "" : "s");
  std::printf("%-44s %10.1f ms\n", label, median(times));
}

// The first page (500 by name, exact total) of broad queries over the
// tree's catalogue, against one pass over its bytes and plocate -l 500 over
// the same tree: p50 of `runs` (at least 11) interleaved rounds.
void broad_queries(const std::string& work, const std::string& top,
                   const std::shared_ptr<const Index>& catalogue, int runs,
                   const std::vector<std::string>& queries) {
  const std::string db = work + "/plocate.db";
  const bool plocate = available({"updatedb", "--version"}) &&
                       run_command({"updatedb", "-U", top, "-o", db, "-l", "0", "--prunepaths", "",
                                    "--prunenames", "", "--prunefs", ""}) == 0;
  const std::atomic<bool> cancel{false};
  const int rounds = std::max(runs, 11);
  std::vector<double> floor;
  std::vector<std::vector<double>> ours(queries.size()), theirs(queries.size());
  std::vector<uint64_t> totals(queries.size());
  uint64_t sink = 0;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    sink += pw::bench::stream_once(*catalogue);
    floor.push_back(seconds_since(start) * 1000.0);
    for (size_t q = 0; q < queries.size(); ++q) {
      Search search;
      search.query = queries[q];
      search.limit = 500;
      start = Clock::now();
      const auto page = search::search_index(catalogue, search, cancel);
      ours[q].push_back(seconds_since(start) * 1000.0);
      if (!page) std::abort();
      totals[q] = page->total;
      if (!plocate) continue;
      start = Clock::now();
      run_command({"plocate", "-d", db, "-i", "-l", "500", queries[q]});
      theirs[q].push_back(seconds_since(start) * 1000.0);
    }
  }
  std::printf(
      "first page, 500 by name: p50 of %d rounds (floor: one pass over the bytes %.2f ms)\n",
      rounds, median(floor));
  for (size_t q = 0; q < queries.size(); ++q) {
    std::printf("   %-10s %8llu hits  ours %7.2f ms (%.2f x floor)", queries[q].c_str(),
                static_cast<unsigned long long>(totals[q]), median(ours[q]),
                median(ours[q]) / median(floor));
    if (plocate) std::printf("  plocate -i -l 500 %7.2f ms", median(theirs[q]));
    std::printf("\n");
  }
  if (sink == 42) std::printf(" \n");  // keeps the pass from being optimised away
  std::filesystem::remove(db);
}

// `count` processes that keep a processor busy each until they are stopped
// (or this process ends): a load of the machine under control.
class BusyLoad {
 public:
  explicit BusyLoad(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid < 0) {
        std::perror("fork");
        break;
      }
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        volatile uint64_t spin = 0;
        for (;;) {
          spin = spin + 1;
        }
      }
      children_.push_back(pid);
    }
  }
  BusyLoad(const BusyLoad&) = delete;
  BusyLoad& operator=(const BusyLoad&) = delete;
  ~BusyLoad() {
    for (const pid_t pid : children_) ::kill(pid, SIGKILL);
    for (const pid_t pid : children_) ::waitpid(pid, nullptr, 0);
  }
  size_t size() const { return children_.size(); }

 private:
  std::vector<pid_t> children_;
};

// Runs the parts over the tree at `top`; with `tree_is_shared`, none that
// writes into it.
void bench(const std::string& work, const std::string& top, bool tree_is_shared, size_t entries,
           int runs, const std::string& only, bool keep, const std::vector<std::string>& queries) {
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
    timed(
        "ours: first build, 1 thread", runs,
        [&] { one.execute([&] { built = first_build(root, steps); }); }, [&] { built = Index(); });
  double build_ms = 0;
  if (wanted("build")) {
    build_ms = timed(
        "ours: first build, thread pool", runs, [&] { built = first_build(root, steps); },
        [&] { built = Index(); });
    std::printf("   %zu crawl steps, %llu records, %llu skipped\n", steps,
                static_cast<unsigned long long>(built.count()),
                static_cast<unsigned long long>(built.skipped));
  }
  const double build_processor_ms = wanted("build") ? g_last_processor_ms : 0;
  const std::string catalogue = work + "/catalog";
  double committed_ms = 0;
  double committed_peak_mb = 0;
  double committed_processor_ms = 0;
  double open_ms = 0;
  const std::string catalogue_file = catalogue + "/" + std::string(kCatalogFileName);
  // A catalogue a kept run left behind serves an open alone.
  const bool opening = wanted("open") || wanted("search");
  const bool reuse_catalogue =
      keep && !wanted("commit") && opening && std::filesystem::exists(catalogue_file);
  if (reuse_catalogue) std::printf("reusing the committed catalogue in %s\n", catalogue.c_str());
  if (wanted("commit") || (opening && !reuse_catalogue)) {
    std::unique_ptr<Library> library;
    // The catalogue of the run before is closed and removed untimed.
    committed_ms = timed(
        "ours: first build to the committed catalogue", runs,
        [&] { library = committed_build(top, catalogue); },
        [&] {
          library.reset();
          std::filesystem::remove_all(catalogue);
        });
    committed_peak_mb = g_last_peak_mb;
    committed_processor_ms = g_last_processor_ms;
    const auto snapshot = library->source().snapshot();
    // The file grows ahead of its use, and its length includes space never
    // written yet, which the file system does not allocate.
    struct stat file {};
    if (::stat(catalogue_file.c_str(), &file) != 0) std::abort();
    // Revision 1 is the new catalogue; each crawl step published one more.
    std::printf(
        "   %llu committed steps, %llu records, revision %llu, file of %.1f MB, %.1f MB "
        "allocated on disk\n",
        static_cast<unsigned long long>(snapshot->revision - 1),
        static_cast<unsigned long long>(snapshot->count()),
        static_cast<unsigned long long>(snapshot->revision), double(file.st_size) / 1e6,
        double(file.st_blocks) * 512 / 1e6);
  }
  if (wanted("reconcile") || wanted("reconcile-folder")) {
    const bool folder_only = !wanted("reconcile");
    if (built.block_count() == 0) {
      timed("ours: first build, thread pool", 1, [&] { built = first_build(root, steps); });
      time_start_reconcile(built, root, runs, g_last_processor_ms, committed_processor_ms,
                           folder_only);
    } else {
      time_start_reconcile(built, root, runs, build_processor_ms, committed_processor_ms,
                           folder_only);
    }
  }
  if (wanted("reconcile-rounds")) time_start_against_build(root, runs);
  if (opening) {
    std::unique_ptr<Source> source;
    // What the open catalogue holds: resident bytes grown since before the
    // first open, after it, after a first search and after a committed
    // refresh (of files the timed refreshes do not pick).
    pw::bench::return_freed_memory();
    const pw::bench::Resident base = pw::bench::resident_bytes();
    timed("ours: first open in this process", 1, [&] { source = open_source(catalogue, top); });
    const auto opened_at = Clock::now();
    const double opened_processor = pw::bench::processor_seconds();
    pw::bench::print_resident("after the open", base, *source->snapshot());
    const pw::bench::SketchWait sketched =
        pw::bench::wait_for_sketches(*source->snapshot(), opened_at, opened_processor);
    std::printf(
        "   search sketches made in the background: %.1f ms after the open (processor %.0f ms)\n",
        sketched.wall_ms, sketched.processor_ms);
    pw::bench::print_resident("with the sketches", base, *source->snapshot());
    if (committed_peak_mb > 0) {
      const uint64_t before = base.anonymous + base.file;
      const uint64_t now = pw::bench::resident_total();
      const double opened_mb = double(now > before ? now - before : 0) / 1e6;
      std::printf(
          "   first build's peak against the opened catalogue with its sketches (%.1f MB): "
          "%.2f x\n",
          opened_mb, opened_mb > 0 ? committed_peak_mb / opened_mb : 0.0);
    }
    {
      Search first;
      first.query = "e";
      first.limit = 500;
      const std::atomic<bool> cancel{false};
      if (!search::search_index(source->snapshot(), first, cancel)) std::abort();
    }
    pw::bench::print_resident("after a first search", base, *source->snapshot());
    if (!tree_is_shared) {
      const std::atomic<bool> cancel{false};
      const auto paths = pick_files(*source->snapshot(), top, 512, 5);
      for (const std::string& path : paths) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd >= 0) {
          if (::write(fd, "x", 1) < 0) std::perror("write");
          ::close(fd);
        }
      }
      if (auto ok = source->refresh(root, paths, false, cancel); !ok)
        fail("Source::refresh", ok.error());
      pw::bench::print_resident("after a refresh", base, *source->snapshot());
    }
    if (wanted("search")) broad_queries(work, top, source->snapshot(), runs, queries);
    source.reset();
    if (wanted("open")) {
      open_ms = timed(
          "ours: open of the committed catalogue", runs,
          [&] { source = open_source(catalogue, top); }, [&] { source.reset(); });
      source.reset();
    }
  }
  if (wanted("rebuild1"))
    timed("ours: rebuild (full reconcile), 1 thread", runs,
          [&] { one.execute([&] { built = rebuild(root); }); });
  if (wanted("rebuild"))
    timed("ours: rebuild (full reconcile), thread pool", runs, [&] { built = rebuild(root); });
  bool refreshing = wanted("refresh") || wanted("refresh1") || wanted("refresh512");
  if (refreshing && tree_is_shared) {
    std::printf("refreshes left out: they would write into the tree given by --tree\n");
    refreshing = false;
  }
  if (refreshing && built.block_count() == 0) built = rebuild(root);

  for (const size_t changed : {size_t{1}, size_t{512}}) {
    if (!refreshing) break;
    if (!wanted("refresh") && !wanted("refresh" + std::to_string(changed))) continue;
    time_refresh("ours: refresh of", changed, runs, pick_files(built, top, changed, 7 + changed),
                 [&](const std::vector<std::string>& paths) {
                   const std::atomic<bool> cancel{false};
                   auto result = built.reconcile(root, paths, cancel);
                   if (!result) fail("refresh", result.error());
                   if (result->changed.size() != paths.size()) {
                     std::fprintf(stderr, "refresh saw %zu of %zu changed files\n",
                                  result->changed.size(), paths.size());
                     std::exit(1);
                   }
                   built = std::move(result->index);
                 });
  }

  // The same refreshes through the catalogue database: scan, commit of the
  // changed blocks and publication.
  if (refreshing && wanted("refresh") && std::filesystem::exists(catalogue)) {
    auto source = open_source(catalogue, top);
    const auto snapshot = source->snapshot();
    for (const size_t changed : {size_t{1}, size_t{512}}) {
      time_refresh("ours: committed refresh of", changed, runs,
                   pick_files(*snapshot, top, changed, 11 + changed),
                   [&](const std::vector<std::string>& paths) {
                     const std::atomic<bool> cancel{false};
                     const uint64_t revision = source->snapshot()->revision;
                     if (auto ok = source->refresh(root, paths, false, cancel); !ok)
                       fail("Source::refresh", ok.error());
                     if (source->snapshot()->revision != revision + 1) {
                       std::fprintf(stderr, "the committed refresh published nothing\n");
                       std::exit(1);
                     }
                   });
    }
  }

  if (!wanted("peers") && !wanted("fd")) {
    if (!keep) std::filesystem::remove_all(catalogue);
    return;
  }
  if (available({"fdfind", "--version"})) {
    const double fd_ms = timed("fd -HIu (names only)", runs, [&] {
      run_command({"fdfind", "-HIu", ".", top});
    });
    auto ratio = [&](const char* what, double ms) {
      if (ms > 0) std::printf("   %-41s %10.2f x fd\n", what, ms / fd_ms);
    };
    ratio("first build", build_ms);
    ratio("first build to the committed catalogue", committed_ms);
    ratio("open of the committed catalogue", open_ms);
  } else {
    std::printf("fd: not installed (package fd-find)\n");
  }
  if (!wanted("peers")) {
    if (!keep) std::filesystem::remove_all(catalogue);
    return;
  }
  timed("find -printf '%s %T@'", runs, [&] { run_command({"find", top, "-printf", "%s %T@\n"}); });
  if (available({"updatedb", "--version"})) {
    const std::string db = work + "/plocate.db";
    // No pruning (the default configuration prunes /tmp) and no visibility check.
    timed("plocate updatedb", runs, [&] {
      run_command({"updatedb", "-U", top, "-o", db, "-l", "0", "--prunepaths", "", "--prunenames",
                   "", "--prunefs", ""});
    });
    std::filesystem::remove(db);
  } else {
    std::printf("updatedb: not installed (package plocate)\n");
  }
  if (!keep) std::filesystem::remove_all(catalogue);
}

}  // namespace

int main(int argc, char** argv) {
  size_t entries = 1'000'000;
  int runs = 3;
  std::string dir;
  bool keep = false;
  std::string only;
  int threads = 0;
  std::vector<std::string> queries = {"e", "ro", "pdf", "an", "照片"};
  bool deep = false;
  std::string tree;
  int busy = 0;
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
    } else if (arg == "--threads" && i + 1 < argc) {
      threads = std::max(1, std::stoi(argv[++i]));
    } else if (arg == "--queries" && i + 1 < argc) {
      queries.clear();
      const std::string_view list = argv[++i];
      for (size_t start = 0; start <= list.size();) {
        const size_t end = std::min(list.find(',', start), list.size());
        if (end > start) queries.emplace_back(list.substr(start, end - start));
        start = end + 1;
      }
    } else if (arg == "--keep") {
      keep = true;
    } else if (arg == "--deep") {
      deep = true;
    } else if (arg == "--tree" && i + 1 < argc) {
      tree = argv[++i];
    } else if (arg == "--busy" && i + 1 < argc) {
      busy = std::clamp(std::stoi(argv[++i]), 0, 256);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--entries N] [--runs R] [--dir PATH] [--keep] [--only LIST] "
                   "[--threads T] [--queries LIST] [--deep] [--tree PATH] [--busy N]\n",
                   argv[0]);
      return 2;
    }
  }
  const uint64_t seed = pw::bench::kTreeSeed;
  const pw::bench::TreeShape& shape = deep ? pw::bench::kDeepTree : pw::bench::kUsualTree;
  const bool shared = !tree.empty();
  if (shared) {
    // A finished tree of this bench says how it was made.
    std::ifstream marker(tree + "/.pw-bench-tree");
    unsigned long long made = 0;
    if (!(marker >> made) || made == 0) {
      std::fprintf(stderr, "bench_scan: %s is no finished tree of this bench\n", tree.c_str());
      return 1;
    }
    entries = made;
  }
  if (dir.empty()) dir = "/tmp/pw-scan-bench-" + std::to_string(entries) + (deep ? "-deep" : "");
  if (shared && std::filesystem::path(dir) == std::filesystem::path(tree).parent_path()) {
    std::fprintf(stderr, "bench_scan: give --dir a work folder of its own beside --tree\n");
    return 2;
  }
  std::printf("tree seed %llu, %u hardware threads\n", static_cast<unsigned long long>(seed),
              std::thread::hardware_concurrency());
  if (!claim_work_folder(dir)) return 1;
  if (shared) {
    std::printf("reading the tree at %s, changing nothing in it\n", tree.c_str());
  } else {
    tree = dir + "/tree";
    ensure_tree(tree, entries, seed, shape);
  }
  std::printf("load average before: %s\n", pw::bench::load_average().c_str());
  {
    const BusyLoad load(busy);
    if (load.size() > 0) {
      // A few seconds for the load to show in the averages printed beside the figures.
      std::printf("%zu busy processes beside every part\n", load.size());
      std::this_thread::sleep_for(std::chrono::seconds(3));
    }
    if (threads > 0)
      oneapi::tbb::task_arena(threads).execute(
          [&] { bench(dir, tree, shared, entries, runs, only, keep, queries); });
    else
      bench(dir, tree, shared, entries, runs, only, keep, queries);
  }
  std::printf("load average after: %s\n", pw::bench::load_average().c_str());
  if (!keep) std::filesystem::remove_all(dir);
  return 0;
}
