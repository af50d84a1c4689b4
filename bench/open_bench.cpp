// The open of a committed catalogue as a start of the application meets it:
// every round in a process of its own, forked before anything is loaded, so
// that no heap, cache or thread of an earlier round helps. Prints each
// round's wall and processor time and page faults, when the search sketches
// the open leaves to a thread in the background were all made (and the
// processor time from the open's end until then), the medians, and the
// resident bytes per record once they are made, beside the blocks' own
// accounting.
//
// Usage: bench_open DIRECTORY SOURCE_ID ROOT [--runs R]
//   DIRECTORY holds a catalogue a benchmark kept: bench_scan --keep leaves
//   one in PATH/catalog for the tree PATH/tree (its source id is
//   5A0C9E51-2D6B-4E0F-9A43-7C1D2B3E4F50), bench_search --catalogue PATH in
//   PATH-N for the tree PATH-N.tree (7C3E1A90-55B2-4D8E-A1F6-2B9D0E4C6F13).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/location/source.h"
#include "resident.h"

namespace {

using Clock = std::chrono::steady_clock;

// What one round measured.
struct Round {
  double wall_ms = 0;
  double processor_ms = 0;
  long faults = 0;
  double sketched_ms = 0;          // from the open's end to the last sketch
  double sketch_processor_ms = 0;  // meanwhile
  double resident_per_record = 0;
  double blocks_per_record = 0;
  double beside_per_record = 0;
};

long minor_faults() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// The open, in this (fresh) process.
Round open_once(const std::string& directory, const std::string& id, const std::string& root) {
  const pw::bench::Resident base = pw::bench::resident_bytes();
  const long faults = minor_faults();
  const double processor = pw::bench::processor_seconds();
  const auto start = Clock::now();
  const std::atomic<bool> never{false};
  auto source = pw::core::Source::open(directory, id, root, std::nullopt, never);
  Round round;
  const auto opened = Clock::now();
  const double opened_processor = pw::bench::processor_seconds();
  round.wall_ms = std::chrono::duration<double, std::milli>(opened - start).count();
  round.processor_ms = (opened_processor - processor) * 1000.0;
  round.faults = minor_faults() - faults;
  if (!source) {
    std::fprintf(stderr, "open failed: %s\n", source.error().message.c_str());
    std::_Exit(1);
  }
  const auto index = (*source)->snapshot();
  const pw::bench::SketchWait sketched =
      pw::bench::wait_for_sketches(*index, opened, opened_processor);
  round.sketched_ms = sketched.wall_ms;
  round.sketch_processor_ms = sketched.processor_ms;
  const double records = static_cast<double>(std::max<uint64_t>(1, index->count()));
  const pw::bench::Resident now = pw::bench::resident_bytes();
  const pw::bench::BlockBytes blocks = pw::bench::block_bytes(*index);
  round.resident_per_record =
      static_cast<double>(now.anonymous > base.anonymous ? now.anonymous - base.anonymous : 0) /
      records;
  round.blocks_per_record = static_cast<double>(blocks.records_and_pools) / records;
  round.beside_per_record = static_cast<double>(blocks.beside) / records;
  return round;
}

// One round in a child process; its figures come back through a pipe.
Round forked_round(const std::string& directory, const std::string& id, const std::string& root) {
  int ends[2];
  if (::pipe(ends) != 0) std::abort();
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) std::abort();
  if (child == 0) {
    ::close(ends[0]);
    const Round round = open_once(directory, id, root);
    const ssize_t written = ::write(ends[1], &round, sizeof round);
    std::_Exit(written == static_cast<ssize_t>(sizeof round) ? 0 : 1);
  }
  ::close(ends[1]);
  Round round;
  const ssize_t got = ::read(ends[0], &round, sizeof round);
  ::close(ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (got != static_cast<ssize_t>(sizeof round) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "a round failed\n");
    std::exit(1);
  }
  return round;
}

template <typename F>
double median_of(const std::vector<Round>& rounds, F&& field) {
  std::vector<double> values;
  for (const Round& r : rounds) values.push_back(static_cast<double>(field(r)));
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s DIRECTORY SOURCE_ID ROOT [--runs R]\n", argv[0]);
    return 2;
  }
  const std::string directory = argv[1], id = argv[2], root = argv[3];
  int runs = 5;
  for (int i = 4; i < argc; ++i) {
    if (std::string(argv[i]) == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s DIRECTORY SOURCE_ID ROOT [--runs R]\n", argv[0]);
      return 2;
    }
  }
  std::vector<Round> rounds;
  for (int r = 0; r < runs; ++r) {
    rounds.push_back(forked_round(directory, id, root));
    const Round& round = rounds.back();
    std::printf(
        "round %d: open %.1f ms (processor %.0f ms), %ld page faults; sketches %.1f ms later "
        "(processor %.0f ms)\n",
        r + 1, round.wall_ms, round.processor_ms, round.faults, round.sketched_ms,
        round.sketch_processor_ms);
  }
  std::printf(
      "median of %d: open %.1f ms (processor %.0f ms), %.0f page faults; sketches %.1f ms later "
      "(processor %.0f ms)\n",
      runs, median_of(rounds, [](const Round& r) { return r.wall_ms; }),
      median_of(rounds, [](const Round& r) { return r.processor_ms; }),
      median_of(rounds, [](const Round& r) { return r.faults; }),
      median_of(rounds, [](const Round& r) { return r.sketched_ms; }),
      median_of(rounds, [](const Round& r) { return r.sketch_processor_ms; }));
  const Round& last = rounds.back();
  std::printf(
      "   resident with the sketches %.1f B/record; blocks: records and pools %.1f, beside "
      "them %.1f\n",
      last.resident_per_record, last.blocks_per_record, last.beside_per_record);
  return 0;
}
