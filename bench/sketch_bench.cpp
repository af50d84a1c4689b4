// The making of the search sketches of a committed catalogue's blocks, as a
// load makes them in the background (and the first build for every block it
// fills): the catalogue is opened, its own sketches awaited, and then every
// block's sketch is made again, one block after another on this thread,
// several rounds. Prints the processor time of this thread per round for the
// whole catalogue (median and lowest), per block and per record, and the
// blocks' records and pool bytes.
//
// Usage: bench_sketch DIRECTORY SOURCE_ID ROOT [--runs R] [--digest]
//   DIRECTORY holds a catalogue a benchmark kept (bench_scan --keep leaves
//   one in PATH/catalog for the tree PATH/tree; its source id is
//   5A0C9E51-2D6B-4E0F-9A43-7C1D2B3E4F50).
//   --digest also prints a digest of every field of every sketch, so that two
//   builds can be shown to make the very same sketches.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/sketch_fields.h"
#include "core/location/source.h"
#include "load_average.h"
#include "resident.h"

namespace {

double thread_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const auto usage = [&] {
    std::fprintf(stderr, "usage: %s DIRECTORY SOURCE_ID ROOT [--runs R] [--digest]\n", argv[0]);
    return 2;
  };
  if (argc < 4) return usage();
  const std::string directory = argv[1], id = argv[2], root = argv[3];
  int runs = 5;
  bool digest = false;
  for (int i = 4; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--digest") {
      digest = true;
    } else {
      return usage();
    }
  }
  const std::atomic<bool> never{false};
  auto source = pw::core::Source::open(directory, id, root, std::nullopt, never);
  if (!source) {
    std::fprintf(stderr, "open failed: %s\n", source.error().message.c_str());
    return 1;
  }
  const auto index = (*source)->snapshot();
  pw::bench::wait_for_sketches(*index, std::chrono::steady_clock::now(),
                               pw::bench::processor_seconds());
  const size_t blocks = index->block_count();
  size_t records = 0, pool = 0, with_fresh = 0, with_chars = 0;
  for (size_t k = 0; k < blocks; ++k) {
    const pw::core::Block& block = index->block(k);
    records += block.records().size();
    pool += block.pool().size();
    with_fresh += block.sketch().has_fresh_letters() ? 1 : 0;
    with_chars += block.sketch().char_words(0, 0).data() != nullptr ? 1 : 0;
  }
  std::printf(
      "%zu blocks, %zu records, pool %.1f MB (%.0f bytes a record); %zu blocks keep the letters "
      "past the shared bytes, %zu the words of common characters\n",
      blocks, records, static_cast<double>(pool) / 1e6,
      static_cast<double>(pool) / static_cast<double>(std::max<size_t>(1, records)), with_fresh,
      with_chars);
  std::vector<double> totals;
  std::vector<std::vector<double>> per_block(blocks);
  uint64_t whole = 0xcbf29ce484222325ull;
  for (int r = 0; r < runs; ++r) {
    double total = 0;
    for (size_t k = 0; k < blocks; ++k) {
      const pw::core::Block& block = index->block(k);
      constexpr auto kLoaded = pw::core::BlockSketch::RunMasks::WorkedOut;
      const double start = thread_seconds();
      const pw::core::BlockSketch sketch(block, kLoaded);
      const double took = thread_seconds() - start;
      total += took;
      per_block[k].push_back(took);
      if (digest && r == 0) {
        const uint64_t hash =
            pw::core::BlockSketchFields::digest_of(pw::core::BlockSketchFields::bytes_of(sketch));
        whole = pw::core::BlockSketchFields::digest_of(
            std::string_view(reinterpret_cast<const char*>(&hash), sizeof hash), whole);
        std::printf("block %zu: %zu records, digest %016llx\n", k, block.records().size(),
                    static_cast<unsigned long long>(hash));
      }
    }
    totals.push_back(total);
    std::printf("round %d: %.1f ms (load %s)\n", r + 1, total * 1e3,
                pw::bench::load_average().c_str());
  }
  std::vector<double> block_medians;
  for (const auto& times : per_block) block_medians.push_back(median(times));
  const double catalogue = median(totals);
  std::printf(
      "sketches of the catalogue: median %.1f ms, lowest %.1f ms (processor of one thread); "
      "per block median %.0f us, slowest %.0f us; %.0f ns a record (load %s)\n",
      catalogue * 1e3, *std::min_element(totals.begin(), totals.end()) * 1e3,
      median(block_medians) * 1e6,
      *std::max_element(block_medians.begin(), block_medians.end()) * 1e6,
      catalogue * 1e9 / static_cast<double>(std::max<size_t>(1, records)),
      pw::bench::load_average().c_str());
  if (digest) {
    std::printf("digest of every sketch: %016llx\n", static_cast<unsigned long long>(whole));
  }
  return 0;
}
