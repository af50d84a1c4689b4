// Local search latency: a seeded synthetic catalogue of 1M (and optionally
// 10M) entries, committed to a catalogue file and opened again (open time,
// wall and processor, and resident bytes per record after the open, after a
// first search and, where the corpus exists as a tree, after a committed
// refresh), a fixed set of queries, first-page latency (p50, p95) at 1, 4
// and 15 threads, the page served from the ranking cache, the floor of one
// parallel pass over the catalogue's bytes, and, over the same 1M entries
// written out as a real tree of empty files, plocate's time for the plain
// substring queries. Then ten catalogues of a tenth of the entries each,
// opened one after another and two at a time, in turn with the open of the
// whole (--no-split-open leaves them out).
//
// Usage: bench_search [--entries N[,N...]] [--runs R] [--threads T[,T...]]
//                     [--queries LABEL[,LABEL...]] [--query TEXT] [--no-plocate]
//                     [--no-split-open] [--catalogue PATH]
//   --catalogue keeps the committed catalogue of each size in PATH-N and, when
//   it is there from an earlier run of the same size, opens it without
//   building the corpus again (for profiling the open); nothing in it is
//   removed. It leaves out plocate and the refresh.
//   --query adds a query of the user's (its text is its label, 500 by name,
//   compared with plocate when it is a plain word), as often as given.
//   --in-memory searches the corpus as built, without committing it: no
//   open, refresh, plocate or split opens. The corpus streams from its
//   generator into the catalogue's blocks, and the commit encodes and
//   writes them a few at a time, so 10M entries take about 4 GB either way.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_reduce.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/catalogue/snapshot.h"
#include "core/location/source.h"
#include "core/scan/update.h"
#include "core/search/ranking.h"
#include "core/search/search.h"
#include "resident.h"
#include "run_command.h"
#include "scan_floor.h"

extern char** environ;

namespace {

using namespace pw::core;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kFolder = ~uint64_t{0};
constexpr std::string_view kSourceId = "7C3E1A90-55B2-4D8E-A1F6-2B9D0E4C6F13";

// Produces the same corpus for the same seed, entry by entry, folders before
// their contents: about 10% folders at depths 1 to 11, files at depth 3 to 12;
// names 80% ASCII, 15% Chinese (polyphones among them), 5% traditional,
// decomposed or accented.
class CorpusGenerator {
 public:
  CorpusGenerator(size_t entries, uint64_t seed) : entries_(entries), rng_(seed) {
    static const char* const syllables[] = {"ka",  "ro", "mi", "te", "sun", "lo",  "an",  "ve",
                                            "dor", "pi", "qu", "ex", "ba",  "zen", "fi",  "ul",
                                            "gra", "no", "si", "tr", "ch",  "ol",  "way", "be"};
    for (int i = 0; i < 3000; ++i) {
      std::string word;
      for (size_t s = 0, n = 2 + rng_() % 3; s < n; ++s)
        word += syllables[rng_() % std::size(syllables)];
      if (rng_() % 4 == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
      words_.push_back(word);
    }
    for (const char* w : {"report", "invoice", "meeting", "Notes", "IMG", "backup", "draft"}) {
      words_.push_back(w);
    }
  }

  struct Item {
    std::string path;
    uint64_t size;
    int64_t secs;
  };

  // The next entry, or nothing after the last.
  std::optional<Item> next() {
    if (produced_ == entries_) return std::nullopt;
    ++produced_;
    const bool folder = folders_.size() < 64 || rng_() % 10 == 0;
    Item item;
    item.secs = 1420070400 + static_cast<int64_t>(rng_() % 347155200);  // 2015 to 2025
    if (folder) {
      const size_t parent = pick_parent(1, 10);
      const uint8_t depth = parent == kNone ? 1 : static_cast<uint8_t>(depths_[parent] + 1);
      item.path = join(parent, name(false));
      item.size = kFolder;
      folders_.push_back(item.path);
      depths_.push_back(depth);
    } else {
      item.path = join(pick_parent(2, 11), name(true));
      const double exponent = std::uniform_real_distribution<double>(0.0, 32.0)(rng_);
      item.size = static_cast<uint64_t>(std::exp2(exponent)) - 1;
    }
    return item;
  }

 private:
  static constexpr size_t kNone = ~size_t{0};

  // A folder with depth in [min_depth, max_depth], or the root when none is found.
  size_t pick_parent(uint8_t min_depth, uint8_t max_depth) {
    for (int attempt = 0; attempt < 8 && !folders_.empty(); ++attempt) {
      const size_t f = rng_() % folders_.size();
      if (depths_[f] >= min_depth && depths_[f] <= max_depth) return f;
    }
    return min_depth <= 1 || folders_.empty() ? kNone : deepest_fallback(min_depth, max_depth);
  }

  size_t deepest_fallback(uint8_t min_depth, uint8_t max_depth) {
    for (size_t f = folders_.size(); f-- > 0;) {
      if (depths_[f] >= min_depth && depths_[f] <= max_depth) return f;
    }
    return kNone;
  }

  std::string join(size_t parent, const std::string& leaf) const {
    return parent == kNone ? leaf : folders_[parent] + "/" + leaf;
  }

  std::string name(bool file) {
    static const char* const han[] = {"重庆", "银行", "行程", "长乐", "音乐", "朝阳",
                                      "还款", "会议", "记录", "数据", "项目", "报告",
                                      "照片", "合同", "重要", "调查", "文件", "北京",
                                      "上海", "计划", "总结", "乐队", "单位", "长城"};
    static const char* const other[] = {
        "報告",     "項目",  "檔案",  "會議", "數據", "Cafe\u0301", "Re\u0301sume\u0301",
        "Ångström", "Crème", "Zürich"};
    static const char* const extensions[] = {".pdf", ".docx", ".jpg", ".png", ".txt",  ".mp3",
                                             ".mp4", ".zip",  ".log", ".cpp", ".xlsx", ".JPG"};
    std::string out;
    const uint32_t roll = rng_() % 100;
    if (roll < 80) {
      out = words_[rng_() % words_.size()];
      if (rng_() % 3 == 0) out += "_" + words_[rng_() % words_.size()];
      if (rng_() % 20000 == 0) out += "_tamarind";
    } else if (roll < 95) {
      for (size_t i = 0, n = 1 + rng_() % 3; i < n; ++i) out += han[rng_() % std::size(han)];
    } else {
      out = other[rng_() % std::size(other)];
    }
    out += "_" + std::to_string(produced_);  // unique within any folder
    if (file) out += extensions[rng_() % std::size(extensions)];
    return out;
  }

  size_t entries_;
  size_t produced_ = 0;
  std::mt19937_64 rng_;
  std::vector<std::string> words_;
  std::vector<std::string> folders_;
  std::vector<uint8_t> depths_;
};

std::shared_ptr<const Index> build_index(size_t entries, uint64_t seed) {
  CorpusGenerator generator(entries, seed);
  // A catalogue whose first build is done: committed, it opens as one.
  Index index;
  index.crawl_cursor.reset();
  while (auto item = generator.next()) {
    if (!index.push(item->path, item->size, FileTime{item->secs, 0})) {
      std::fprintf(stderr, "refused: %s\n", item->path.c_str());
      std::exit(1);
    }
  }
  return std::make_shared<const Index>(index.clone());
}

void print_load() {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) {
    std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  }
}

struct Percentiles {
  double p50, p95;
};

Percentiles percentiles(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))];
  };
  return {at(0.5), at(0.95)};
}

template <typename F>
std::vector<double> time_runs(int runs, F&& f) {
  f();  // warm-up
  std::vector<double> ms;
  for (int r = 0; r < runs; ++r) {
    const auto start = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return ms;
}

struct NamedQuery {
  const char* label;
  Search search;
  bool plain_substring;  // compared with plocate
};

std::vector<NamedQuery> query_set() {
  auto make = [](std::string text, SortField sort = SortField::Name) {
    Search s;
    s.query = std::move(text);
    s.limit = 100;
    s.sort = sort;
    return s;
  };
  return {
      {"selective word", make("tamarind"), true},
      {"one letter", make("a"), true},
      {"pinyin", make("chongqing"), false},
      {"initials", make("cq"), false},
      {"traditional", make("報告"), false},
      {"*.pdf", make("*.pdf"), false},
      {"ext+size", make("ext:jpg,png size:>1mb"), false},
      {"date range", make("date:2023-01-01..2023-03-31"), false},
      {"regex", make("regex:report.*[0-9]{3}\\.pdf$"), false},
      {"negation", make("report !pdf"), false},
      {"or of three", make("report or invoice or meeting"), false},
      {"blank by name", make(""), false},
      {"word 'report'", make("report"), true},
  };
}

using pw::bench::run_command;
using pw::bench::Silence;

// Writes the corpus as a tree of empty files and indexes it with plocate's
// updatedb; returns the database path, or nothing when plocate is missing.
std::optional<std::string> build_plocate(size_t entries, uint64_t seed, const std::string& dir) {
  if (run_command({"plocate", "--version"}, Silence{}) != 0) return std::nullopt;
  std::filesystem::create_directories(dir + "/tree");
  CorpusGenerator generator(entries, seed);
  while (auto item = generator.next()) {
    const std::string path = dir + "/tree/" + item->path;
    if (item->size == kFolder) {
      mkdir(path.c_str(), 0755);
    } else {
      const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
      if (fd >= 0) ::close(fd);
    }
  }
  const std::string db = dir + "/plocate.db";
  // No pruning (the default configuration prunes /tmp) and no visibility check.
  if (run_command({"updatedb", "-U", dir + "/tree", "-o", db, "-l", "no", "--prunepaths", "",
                   "--prunenames", "", "--prunefs", ""},
                  Silence{}) != 0) {
    return std::nullopt;
  }
  return db;
}

// What one run of the benchmark measures.
struct Options {
  std::vector<size_t> sizes = {1'000'000};
  std::vector<int> threads = {1, 4, 15};
  std::vector<std::string> queries;  // labels to run; empty for all
  std::vector<std::string> extra;    // the user's own queries (--query)
  int runs = 21;
  bool with_plocate = true;
  bool split_open = true;  // ten catalogues of a tenth opened beside the whole
  bool in_memory = false;  // search the built corpus, committing nothing
  std::string catalogue;   // where committed catalogues are kept; empty for none

  bool wants(std::string_view label) const {
    return queries.empty() || std::find(queries.begin(), queries.end(), label) != queries.end() ||
           std::find(extra.begin(), extra.end(), label) != extra.end();
  }
};

// The pieces of a comma-separated list.
std::vector<std::string> split_list(std::string_view list) {
  std::vector<std::string> out;
  for (size_t start = 0; start <= list.size();) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    out.emplace_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// Ten locations of a tenth of the corpus each, committed and closed, then
// opened as a start of the application opens its locations: one after
// another, and two at a time (the application's index queue runs two jobs
// at once at the standard budget); wall and processor time beside the open
// of the whole corpus as one catalogue (`whole`, committed in that
// directory). The three opens take turns, round after round, and each
// prints the median of its rounds: one round alone moved by half between
// runs on a machine whose speed drifts.
void bench_split_open(size_t entries, uint64_t seed, const std::string& work_dir,
                      const std::string& tree, const std::string& whole, int runs) {
  constexpr size_t kParts = 10;
  const std::atomic<bool> never{false};
  std::vector<std::string> directories;
  for (size_t part = 0; part < kParts; ++part) {
    directories.push_back(work_dir + "/part-" + std::to_string(part));
    auto made = build_index(entries / kParts, seed + 1 + part);
    auto committed = Source::open(directories.back(), kSourceId, tree, made->clone(), never);
    if (!committed) {
      std::fprintf(stderr, "committing part %zu failed: %s\n", part,
                   committed.error().message.c_str());
      std::exit(1);
    }
  }
  const auto open = [&](const std::string& directory) {
    auto opened = Source::open(directory, kSourceId, tree, std::nullopt, never);
    if (!opened) {
      std::fprintf(stderr, "open of %s failed: %s\n", directory.c_str(),
                   opened.error().message.c_str());
      std::exit(1);
    }
    return std::move(*opened);
  };
  // Wall and processor milliseconds of each round: the whole, then the ten
  // one after another, then two at a time.
  std::vector<double> wall[3], processor[3];
  const auto timed = [&](int turn, const auto& opens) {
    pw::bench::return_freed_memory();
    const double processor_before = pw::bench::processor_seconds();
    const auto start = Clock::now();
    opens();
    wall[turn].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    processor[turn].push_back((pw::bench::processor_seconds() - processor_before) * 1000.0);
  };
  for (int round = 0; round < std::max(3, runs); ++round) {
    std::unique_ptr<Source> one;
    timed(0, [&] { one = open(whole); });
    one.reset();
    for (const size_t at_once : {size_t{1}, size_t{2}}) {
      std::vector<std::unique_ptr<Source>> sources(kParts);
      std::atomic<size_t> next{0};
      const auto open_some = [&] {
        for (size_t k; (k = next.fetch_add(1)) < kParts;) sources[k] = open(directories[k]);
      };
      timed(static_cast<int>(at_once), [&] {
        std::vector<std::jthread> openers;
        for (size_t t = 1; t < at_once; ++t) openers.emplace_back(open_some);
        open_some();
      });
    }
  }
  const size_t rounds = wall[0].size();
  const char* const what[3] = {"the whole catalogue", "one after another", "two at a time"};
  for (int turn = 0; turn < 3; ++turn) {
    const std::string label = turn == 0 ? std::string("open of ") + what[0]
                                        : "open of " + std::to_string(kParts) +
                                              " committed catalogues of " +
                                              std::to_string(entries / kParts) + ", " + what[turn];
    std::printf("%s: %.1f ms (processor %.0f ms), median of %zu rounds in turn\n", label.c_str(),
                percentiles(wall[turn]).p50, percentiles(processor[turn]).p50, rounds);
  }
}

void bench_corpus(size_t entries, const Options& options) {
  const int runs = options.runs;
  const uint64_t seed = 20261217;
  std::printf("\n== %zu entries (seed %llu) ==\n", entries, static_cast<unsigned long long>(seed));
  const std::string work_dir = "/tmp/pwsb-" + std::to_string(getpid());
  // A kept catalogue belongs to a tree kept beside it (empty: there is
  // neither plocate nor a refresh then).
  const bool keeping = !options.catalogue.empty();
  const std::string kept = options.catalogue + "-" + std::to_string(entries);
  const std::string tree = keeping ? kept + ".tree" : work_dir + "/tree";
  const std::string catalogue = keeping ? kept : work_dir + "/catalog";
  const bool reused = keeping && std::filesystem::exists(catalogue);
  std::filesystem::create_directories(work_dir);
  std::filesystem::create_directories(tree);
  std::optional<std::string> plocate_db;
  if (options.with_plocate && !keeping && entries <= 1'000'000) {
    const auto start = Clock::now();
    plocate_db = build_plocate(entries, seed, work_dir);
    std::printf("plocate tree and database: %s in %.1f s\n", plocate_db ? "built" : "unavailable",
                std::chrono::duration<double>(Clock::now() - start).count());
  }
  // The open of the committed catalogue, the first in this process, and what
  // it holds: resident bytes grown since before it. In memory: the corpus
  // as built, searched without a commit.
  std::unique_ptr<Source> source;
  std::shared_ptr<const Index> index;
  pw::bench::Resident base{};
  if (options.in_memory) {
    pw::bench::return_freed_memory();
    base = pw::bench::resident_bytes();
    const auto built = Clock::now();
    index = build_index(entries, seed);
    std::printf("index built in memory in %.1f s: %zu blocks; peak resident %.0f MB\n",
                std::chrono::duration<double>(Clock::now() - built).count(), index->block_count(),
                static_cast<double>(pw::bench::peak_resident()) / 1e6);
    print_load();
    pw::bench::print_resident("as built", base, *index);
  } else {
    if (reused) {
      std::printf("catalogue kept from an earlier run: %s\n", catalogue.c_str());
    } else {
      // The corpus committed as a catalogue of the tree, as a first build
      // leaves it, then closed.
      const auto built = Clock::now();
      auto made = build_index(entries, seed);
      size_t pool_bytes = 0;
      for (size_t b = 0; b < made->block_count(); ++b) pool_bytes += made->block(b).pool().size();
      std::printf(
          "index built in %.1f s: %zu blocks, %.1f MB of records, %.1f MB of pools; peak resident "
          "%.0f MB\n",
          std::chrono::duration<double>(Clock::now() - built).count(), made->block_count(),
          static_cast<double>(made->count() * sizeof(Record)) / 1e6,
          static_cast<double>(pool_bytes) / 1e6,
          static_cast<double>(pw::bench::peak_resident()) / 1e6);
      const std::atomic<bool> never{false};
      // The commit's own peak: from the resident bytes the built corpus
      // holds to the most it held beside them while committing.
      pw::bench::return_freed_memory();
      const uint64_t before = pw::bench::resident_total();
      const bool peak_reset = pw::bench::reset_peak_resident();
      const auto committing = Clock::now();
      auto committed = Source::open(catalogue, kSourceId, tree, made->clone(), never);
      if (!committed) {
        std::fprintf(stderr, "committing the catalogue failed: %s\n",
                     committed.error().message.c_str());
        std::exit(1);
      }
      const double commit_seconds =
          std::chrono::duration<double>(Clock::now() - committing).count();
      const double held_mb = static_cast<double>(before) / 1e6;
      const double peak_mb = static_cast<double>(pw::bench::peak_resident()) / 1e6;
      std::printf("committed in %.2f s; resident before it %.0f MB, peak %s %.0f MB (%.2fx)\n",
                  commit_seconds, held_mb, peak_reset ? "during it" : "since the start", peak_mb,
                  peak_mb / held_mb);
    }
    print_load();
    pw::bench::return_freed_memory();
    base = pw::bench::resident_bytes();
    Clock::time_point opened_at;
    double opened_processor = 0;
    {
      const double processor = pw::bench::processor_seconds();
      const auto start = Clock::now();
      const std::atomic<bool> never{false};
      auto opened = Source::open(catalogue, kSourceId, tree, std::nullopt, never);
      opened_at = Clock::now();
      opened_processor = pw::bench::processor_seconds();
      if (!opened) {
        std::fprintf(stderr, "open failed: %s\n", opened.error().message.c_str());
        std::exit(1);
      }
      source = std::move(*opened);
      std::printf("open of the committed catalogue: %.1f ms (processor %.0f ms)\n",
                  std::chrono::duration<double, std::milli>(opened_at - start).count(),
                  (opened_processor - processor) * 1000.0);
    }
    index = source->snapshot();
    pw::bench::print_resident("after the open", base, *index);
    {
      const pw::bench::SketchWait sketched =
          pw::bench::wait_for_sketches(*index, opened_at, opened_processor);
      std::printf(
          "   search sketches made in the background: %.1f ms after the open (processor %.0f ms)\n",
          sketched.wall_ms, sketched.processor_ms);
    }
  }
  pw::bench::print_resident("with the sketches", base, *index);
  SourceView view;
  view.source_id = "bench";
  view.device = "bench";
  view.catalogue = index;
  std::vector<SourceView> views = {view};
  const std::atomic<bool> cancel{false};
  auto queries = query_set();
  for (const std::string& text : options.extra) {
    Search s;
    s.query = text;
    s.limit = 500;
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c & 0x80) != 0;
    });
    queries.push_back({text.c_str(), std::move(s), plain});
  }
  {
    Search first;
    first.query = "e";
    first.limit = 500;
    if (!search::search_cached(views, first, cancel, nullptr)) std::abort();
  }
  pw::bench::print_resident("after a first search", base, *index);

  {
    // Publication builds the block sketches ahead of the first search.
    auto start = Clock::now();
    search::prepare_search(*index);
    std::printf("prepare_search, building the block sketches: %.1f ms\n",
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    start = Clock::now();
    search::prepare_search(*index);
    std::printf("prepare_search again, nothing to build: %.3f ms\n",
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    size_t sketch_bytes = 0, block_bytes = 0;
    for (size_t b = 0; b < index->block_count(); ++b) {
      sketch_bytes += sizeof(BlockSketch) + index->block(b).sketch().memory_bytes();
      block_bytes += index->block(b).memory_bytes();
    }
    const double records = static_cast<double>(std::max<uint64_t>(1, index->count()));
    std::printf(
        "sketches: %.1f MB, %.2f bytes per record; blocks with sketches: %.1f bytes "
        "per record\n",
        static_cast<double>(sketch_bytes) / 1e6, static_cast<double>(sketch_bytes) / records,
        static_cast<double>(block_bytes) / records);
  }
  for (const int threads : options.threads) {
    tbb::global_control control(tbb::global_control::max_allowed_parallelism, threads);
    std::printf("\n-- %d thread%s --\n", threads, threads == 1 ? "" : "s");
    print_load();
    std::printf("%-18s %10s %10s %12s\n", "query", "p50 ms", "p95 ms", "total");
    uint64_t sink = 0;
    const Percentiles floor =
        percentiles(time_runs(runs, [&] { sink += pw::bench::stream_once(*index); }));
    benchmark::DoNotOptimize(sink);
    std::printf("%-18s %10.2f %10.2f %12s\n", "floor (one pass)", floor.p50, floor.p95, "-");
    for (const NamedQuery& q : queries) {
      if (!options.wants(q.label)) continue;
      uint64_t total = 0;
      const auto p = percentiles(time_runs(runs, [&] {
        const auto page = search::search_cached(views, q.search, cancel, nullptr);
        if (!page) std::abort();
        total = page->total;
      }));
      std::printf("%-18s %10.2f %10.2f %12llu\n", q.label, p.p50, p.p95,
                  static_cast<unsigned long long>(total));
    }
    if (!options.wants("deep page")) continue;
    // Deep paging stores the full order; the next page comes from it.
    Search deep;
    deep.query = "a";
    deep.offset = std::min<uint64_t>(200'000, entries / 2);  // small corpora stay in range
    deep.limit = 100;
    uint64_t total = 0;
    const auto deep_p = percentiles(time_runs(std::max(3, runs / 3), [&] {
      std::optional<Ranking> slot;
      auto page = search::search_cached(views, deep, cancel, &slot);
      if (!page) {
        std::fprintf(stderr, "deep page failed\n");
        std::abort();
      }
      total = page->total;
    }));
    std::printf("%-18s %10.2f %10.2f %12llu\n", "deep page", deep_p.p50, deep_p.p95,
                static_cast<unsigned long long>(total));
    std::optional<Ranking> slot;
    (void)search::search_cached(views, deep, cancel, &slot);
    Search next = deep;
    next.offset += 100;
    const auto cached = percentiles(time_runs(runs, [&] {
      const auto page = search::search_cached(views, next, cancel, &slot);
      if (!page || page->entries.empty() || std::signbit(page->entries[0].score)) std::abort();
    }));
    std::printf("%-18s %10.2f %10.2f %12llu\n", "next page (cache)", cached.p50, cached.p95,
                static_cast<unsigned long long>(total));
  }

  if (plocate_db) {
    // plocate counting every hit (-c), as our exact total does, and listing
    // a first page (-l 500), as our page does.
    std::printf("\n-- plocate (whole process) vs our first page, 15 threads --\n");
    tbb::global_control control(tbb::global_control::max_allowed_parallelism, 15);
    for (const NamedQuery& q : queries) {
      if (!q.plain_substring || !options.wants(q.label)) continue;
      const auto counted = percentiles(time_runs(runs, [&] {
        run_command({"plocate", "-d", *plocate_db, "-i", "-c", q.search.query}, Silence{});
      }));
      const auto listed = percentiles(time_runs(runs, [&] {
        run_command({"plocate", "-d", *plocate_db, "-i", "-l", "500", q.search.query}, Silence{});
      }));
      const auto ours = percentiles(
          time_runs(runs, [&] { (void)search::search_cached(views, q.search, cancel, nullptr); }));
      std::printf("%-18s plocate -i -c p50 %8.2f ms   -i -l 500 p50 %8.2f ms   ours p50 %8.2f ms\n",
                  q.label, counted.p50, listed.p50, ours.p50);
    }
  }
  if (plocate_db) {
    // A committed refresh of 512 files (on disk they are empty, so every one
    // changed), and what the catalogue holds after it.
    struct stat st {};
    if (::stat(tree.c_str(), &st) != 0) std::abort();
    const Root root(tree, {}, {}, st.st_dev, st.st_ino);
    std::vector<std::string> paths;
    for (uint64_t id = 7; paths.size() < 512 && id < index->count(); id += index->count() / 600) {
      const Block& block = index->block(id / kBlockRecords);
      const Record& record = block.record(id % kBlockRecords);
      if (!record.is_folder())
        paths.push_back(tree + "/" + std::string(relative(record, block.pool())));
    }
    // Nothing here holds the snapshot the refresh replaces.
    views.clear();
    view.catalogue.reset();
    index.reset();
    // The searches above leave their freed buffers (the deep pages sort
    // every hit) with the allocator, for the searches after them.
    pw::bench::print_resident("before it, after searching", base, *source->snapshot());
    if (auto ok = source->refresh(root, paths, false, cancel); !ok) {
      std::fprintf(stderr, "refresh failed: %s\n", ok.error().message.c_str());
      std::exit(1);
    }
    pw::bench::print_resident("after a refresh", base, *source->snapshot());
  }
  if (options.split_open) {
    views.clear();
    view.catalogue.reset();
    index.reset();
    source.reset();
    bench_split_open(entries, seed, work_dir, tree, catalogue, runs);
  }
  std::filesystem::remove_all(work_dir);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--entries" && has_value) {
      options.sizes.clear();
      for (const std::string& n : split_list(argv[++i])) options.sizes.push_back(std::stoull(n));
    } else if (arg == "--threads" && has_value) {
      options.threads.clear();
      for (const std::string& n : split_list(argv[++i])) {
        options.threads.push_back(std::max(1, std::atoi(n.c_str())));
      }
    } else if (arg == "--queries" && has_value) {
      options.queries = split_list(argv[++i]);
    } else if (arg == "--query" && has_value) {
      options.extra.emplace_back(argv[++i]);
    } else if (arg == "--runs" && has_value) {
      options.runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--no-plocate") {
      options.with_plocate = false;
    } else if (arg == "--no-split-open") {
      options.split_open = false;
    } else if (arg == "--catalogue" && has_value) {
      options.catalogue = argv[++i];
    } else if (arg == "--in-memory") {
      options.in_memory = true;
      options.with_plocate = false;
      options.split_open = false;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--entries N[,N...]] [--runs R] [--threads T[,T...]]\n"
                   "          [--queries LABEL[,LABEL...]] [--query TEXT] [--no-plocate]\n"
                   "          [--no-split-open] [--catalogue PATH] [--in-memory]\n",
                   argv[0]);
      return 2;
    }
  }
  for (const size_t n : options.sizes) bench_corpus(n, options);
  return 0;
}
