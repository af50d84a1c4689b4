// NAS client and merged search against a loopback HTTPS server in this
// process (the tests' server, serving catalogues through the producing side):
// - an unchanged sync of a large share (manifest, one hash pass over the
//   offline file, confirmation) beside `sha256sum` over the same file;
// - loading the offline file into a catalogue;
// - merged pages over a large local catalogue and two shares beside the
//   local-only pages of the same search.
// Rounds are interleaved; medians are printed with the machine's load.
//
// Usage: bench_nas [--entries N] [--share-entries N] [--rounds R]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/nas/merged_search.h"
#include "core/nas/remote.h"
#include "nas/nas_test_server.h"
#include "run_command.h"

namespace {

using namespace pw::core;
using namespace pw::core::nas;
using Clock = std::chrono::steady_clock;

// Whatever `f` does is timed, including its result checks and the destruction of its locals.
double seconds_of(const std::function<void()>& f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return fmt::format("load {} {} {}", a, b, c);
}

// A share or local catalogue of `n` records with realistic path lengths.
std::shared_ptr<Index> catalogue(size_t n, const std::string& top, uint64_t revision) {
  // The moduli 12 and 8 in the path below are the lengths of these two arrays and must change with
  // them.
  static const char* kWords[] = {"report",  "invoice", "holiday", "draft", "backup", "scan",
                                 "meeting", "budget",  "photo",   "notes", "song",   "clip"};
  static const char* kExt[] = {"pdf", "jpg", "docx", "mp3", "txt", "mp4", "zip", "png"};
  auto index = std::make_shared<Index>();
  index->crawl_cursor.reset();
  index->revision = revision;
  // The revision varies the seed, so catalogues differ from each other but repeat from run to run.
  // The state must not be zero, because xorshift would then yield only zeros.
  uint64_t x = 88172645463325252ull ^ revision;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // Record 12345 lands in a top folder ending in 2 (12345 / 5000) and a subfolder ending in 23
    // (123 % 50). The words come from separate bits of `x`, and the record number in the file name
    // keeps paths unique.
    std::string path =
        fmt::format("{}/{}{}/{}-{}/{} {}.{}", top, kWords[x % 12], i / 5000, kWords[(x >> 8) % 12],
                    (i / 100) % 50, kWords[(x >> 16) % 12], i, kExt[(x >> 24) % 8]);
    auto pushed =
        index->push(path, x % 10'000'000, FileTime{1'500'000'000 + int64_t(x % 300'000'000), 0});
    // Stopping here guarantees exactly `n` records, which the later comparisons with `entries`
    // rely on.
    if (!pushed) std::abort();
  }
  return index;
}

// Without `cache` the remote is given no offline file, as in the merged search below. A failure
// ends the program, so callers get a usable Remote.
Remote connect(const std::string& base, const std::string& share,
               std::optional<std::string> cache = std::nullopt) {
  auto r = Remote::make(base, share, "token", std::move(cache));
  if (!r) {
    fmt::print(stderr, "connect: {}\n", r.error().message);
    std::exit(1);
  }
  return std::move(*r);
}

}  // namespace

int main(int argc, char** argv) {
  size_t entries = 1'000'000, share_entries = 100'000;
  int rounds = 5;
  // Arguments are read in pairs: an unknown flag is passed over with its value, and a last flag
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--entries")) entries = std::stoul(argv[i + 1]);
    if (!std::strcmp(argv[i], "--share-entries")) share_entries = std::stoul(argv[i + 1]);
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::stoi(argv[i + 1]);
  }
  // Declared ahead of the remotes, so that these three are destroyed after them.
  pw::core::nas::testing::TrustTestServer trust;
  pw::core::nas::testing::NasServer server;
  pw::core::nas::testing::ScratchDir dir;
  // Handed to each sync, load and page call; nothing here sets it, so it stays false throughout.
  std::atomic<bool> never{false};

  // Unchanged sync beside sha256sum.
  auto big = catalogue(entries, "big", 1);
  server.put_share("big", big);
  const std::string cache = dir.file("big.cache");
  Remote remote = connect(server.base(), "big", cache);
  // This sync has to come first: it leaves the offline file that is measured, hashed and loaded
  // below.
  double first = seconds_of([&] {
    if (!remote.sync(never)) std::abort();
  });
  const auto bytes = std::filesystem::file_size(cache);
  fmt::print("share of {} records in {} blocks, offline file {:.1f} MB; first sync {:.3f} s ({})\n",
             entries, big->block_count(), bytes / 1e6, first, load());
  std::vector<double> ours, peer;
  for (int r = 0; r < rounds; ++r) {
    ours.push_back(seconds_of([&] {
      // Nothing has changed on the server since the first sync, so the total must still be
      // `entries`.
      auto total = remote.sync(never);
      if (!total || *total != entries) std::abort();
    }));
    peer.push_back(seconds_of([&] {
      // The figure includes starting the process, which weighs more the smaller the file is.
      if (pw::bench::run_command({"sha256sum", cache}) != 0) std::abort();
    }));
  }
  fmt::print("unchanged sync   median {:.3f} s   sha256sum {:.3f} s   ratio {:.2f}   ({})\n",
             median(ours), median(peer), median(ours) / median(peer), load());

  std::vector<double> loads;
  for (int r = 0; r < rounds; ++r)
    loads.push_back(seconds_of([&] {
      // `loaded` goes out of scope before the clock is read, so letting go of the result is part
      // of the time.
      auto loaded = remote.load_cache(never);
      if (!loaded || (*loaded)->count() != entries) std::abort();
    }));
  fmt::print("loading          median {:.3f} s   ({:.0f} records/s)   ({})\n", median(loads),
             entries / median(loads), load());
  // The part of loading that only reads the blocks, without a catalogue.
  std::vector<double> checks;
  for (int r = 0; r < rounds; ++r)
    checks.push_back(seconds_of([&] {
      // The lines must be taken in file order: header, manifest, then one line for each block.
      // Each kind has its own length limit.
      auto reader = LineReader::open(cache);
      if (!reader || !reader->read_line(kHeaderLineLimit) || !reader->read_line(kManifestLimit))
        std::abort();
      for (size_t k = 0; k < big->block_count(); ++k) {
        auto line = reader->read_line(kBlockLimit);
        // The null second argument decodes the block without a catalogue to fill, which separates
        // the cost of reading from that of building.
        if (!line || !decode_block(*line, nullptr)) std::abort();
      }
    }));
  fmt::print("  of which reading the blocks without a catalogue: median {:.3f} s\n",
             median(checks));
  // `big` supplied the block count until here. Dropping this reference is not enough, since the
  // server was given one too, so the share is replaced by an empty index.
  big.reset();
  server.put_share("big", std::make_shared<Index>());

  // Merged pages beside local-only pages.
  auto local = catalogue(entries, "home", 2);
  // Different top folders and revisions keep the three catalogues from having a path in common.
  server.put_share("docs", catalogue(share_entries, "docs", 3));
  server.put_share("pics", catalogue(share_entries, "pics", 4));
  // Only the local catalogue is listed here; the shares reach the search through its remotes.
  std::vector<SourceView> sources = {SourceView{{}, {}, "home", "home", local, nullptr}};
  struct Query {
    const char* label;
    std::string text;
    SortField sort;
  };
  const Query queries[] = {{"all by name", "", SortField::Name},
                           {"'report' by modified", "report", SortField::Modified},
                           {"ext:pdf by size desc", "ext:pdf", SortField::Size}};
  for (const Query& q : queries) {
    std::vector<double> merged_first, merged_next, local_first, local_next;
    for (int r = 0; r < rounds; ++r) {
      // Both variants go through MergedSearch::page, the local one with an empty list of remotes,
      // so the difference between them is the cost of the shares.
      for (bool with_nas : {true, false}) {
        std::vector<std::pair<std::string, Remote>> remotes;
        if (with_nas) {
          remotes.emplace_back("nas-docs", connect(server.base(), "docs"));
          remotes.emplace_back("nas-pics", connect(server.base(), "pics"));
        }
        // A new object each time, so a first page gains nothing from pages an earlier round left
        // in it. Connecting is done by now and is not timed.
        MergedSearch merged(std::move(remotes));
        Search search;
        search.query = q.text;
        search.sort = q.sort;
        // True for the size query alone; the name and modified queries sort ascending.
        search.descending = q.sort == SortField::Size;
        search.limit = 500;
        double t0 = seconds_of([&] {
          if (!merged.page(sources, search, never)) std::abort();
        });
        double t1 = 0;
        for (int p = 1; p <= 4; ++p) {
          // Advances by the limit of 500, so the four pages start at 500, 1000, 1500 and 2000.
          // Their sum is divided by 4 afterwards: 8 ms in all is recorded as 2 ms a page.
          search.offset = 500 * p;
          t1 += seconds_of([&] {
            if (!merged.page(sources, search, never)) std::abort();
          });
        }
        (with_nas ? merged_first : local_first).push_back(t0);
        (with_nas ? merged_next : local_next).push_back(t1 / 4);
      }
    }
    fmt::print(
        "{:<22} first page: merged {:.1f} ms, local {:.1f} ms; next pages: merged {:.1f} ms, "
        "local {:.1f} ms   ({})\n",
        q.label, median(merged_first) * 1e3, median(local_first) * 1e3, median(merged_next) * 1e3,
        median(local_next) * 1e3, load());
  }
  return 0;
}
