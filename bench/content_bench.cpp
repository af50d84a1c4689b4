// The content index's searches against Xapian, in one run. A seeded corpus
// of English and Chinese text files (two thirds English words from a skewed
// 20,000-word vocabulary, one third Han characters from a skewed set of
// 3,000) is written to a temporary folder and indexed by `Content::apply` in
// the catalogue's batches of 8,192 files; Xapian (xapian_peer.h) gets the
// tokens our index holds (normalised text, every Han character a word),
// with the excerpt as document data.
//
// Kinds, 200 searches each from a fixed seed: the matches of a term held by
// 10 documents, by 1 % and by 50 % of them, and of a Han phrase of two
// characters next to each other in a document, asked as the search asks a
// location for one `content:` term: the snapshot's handle
// (`content_search`, made for each search) and its `matches` with the term's
// text, against a snapshot with no queue left; Xapian answers with every
// match (get_mset(0, doccount) under BM25) turned into the same map of path
// to score and document that `matches` gives (paths by document number from
// a vector, the cheapest lookup there is). Match counts must agree. Then 500
// excerpts of hits: ours through `Content::excerpt`, Xapian's as its stored
// data read, the term found in it and the same excerpt cut from there (160
// characters from 96 bytes before the term, white space runs as one space),
// which must equal ours. Each search runs three interleaved rounds (or
// --rounds N), the sides in a turned order, and counts by its median.
// The load average is printed before the searches and after them.
// Between two timings the results are
// dropped and the allocator's freed blocks merged (settle_allocator), so that
// neither side pays for what the other freed. Prints p50, p95 and our p50
// over Xapian's per kind and backend.
//   bench_content [--docs N (default 100000)] [--rounds N (default 3)]
//                 [--settle 0 (no merge between timings)]
//                 [--kind 0-3 (one kind of search alone, for profiling)]
//                 [--peers 0 (our side alone, Xapian not even indexed:
//                 for profiling)]
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "content_corpus.h"
#include "core/content/content.h"
#include "core/scan/update.h"
#include "core/text/normalize.h"
#include "tessivo/index/index.h"
#include "xapian_peer.h"

namespace {

using namespace pw::core;
using bench::Clock;

constexpr size_t kBatchRows = 8192;  // the catalogue's batch
constexpr size_t kQueriesPerKind = 200;
constexpr size_t kExcerpts = 500;
constexpr uint32_t kHanCharacters = 3000;

// One UTF-8 Han character of the set, skewed towards its first ones.
std::string han(std::mt19937& rng) {
  const double u = double(rng()) / double(std::mt19937::max());
  const uint32_t c = 0x4E00 + uint32_t(u * u * double(kHanCharacters));
  return {char(0xE0 | (c >> 12)), char(0x80 | ((c >> 6) & 0x3F)), char(0x80 | (c & 0x3F))};
}

// Every third document is Chinese: 150 characters in sentences of 15.
std::vector<std::string> make_texts(size_t docs) {
  Corpus english = make_corpus(docs, 120);
  std::mt19937 rng(7);
  std::vector<std::string> out;
  out.reserve(docs);
  for (size_t d = 0; d < docs; ++d) {
    if (d % 3 != 2) {
      out.push_back(std::move(english.body[d]));
      continue;
    }
    std::string text;
    for (size_t k = 0; k < 150; ++k) {
      text += han(rng);
      if (k % 15 == 14) text += "。";
    }
    out.push_back(std::move(text));
  }
  return out;
}

std::string relative_of(size_t d) {
  return "d" + std::to_string(d % 100) + "/f" + std::to_string(d) + ".txt";
}

// glibc keeps freed small blocks on quick lists and merges them all at the
// next request of a large block (1 KiB and over), whoever makes it: a side
// that dropped thousands of hits would charge the merge to the other side's
// next timing. A large request made here, untimed, merges them.
bool settle = true;  // --settle 0 leaves the merges where they fall, for comparison
void settle_allocator() {
  if (!settle) return;
  void* block = std::malloc(4096);
  asm volatile("" : : "r"(block) : "memory");  // the request is made, not optimised away
  std::free(block);
}

// The characters with the Unicode White_Space property above ASCII.
constexpr std::array<uint32_t, 19> kWideWhiteSpace = {
    0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
    0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

bool white_space(uint32_t c) {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || c == 0x20;
  return c <= 0x3000 && std::binary_search(kWideWhiteSpace.begin(), kWideWhiteSpace.end(), c);
}

// The excerpt of `text` as `Content::excerpt` makes it, for Xapian's side:
// from 96 bytes before the first occurrence of `term` (moved back to a
// character's start), at most 160 characters, runs of white space as one
// space and none at the start. The stored texts are valid UTF-8.
std::string excerpt_of(std::string_view text, std::string_view term) {
  const size_t at = text.find(term);
  size_t i = at == std::string_view::npos || at < 96 ? 0 : at - 96;
  while (i > 0 && (uint8_t(text[i]) & 0xC0) == 0x80) --i;
  std::string out;
  bool gap = false;
  for (size_t characters = 0; i < text.size() && characters < 160; ++characters) {
    const auto lead = uint8_t(text[i]);
    const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    uint32_t c = length == 1 ? lead : lead & (0x3F >> (length - 1));
    for (size_t k = 1; k < length; ++k) c = c << 6 | (uint8_t(text[i + k]) & 0x3F);
    if (white_space(c)) {
      gap = !out.empty();
    } else {
      if (gap) out += ' ';
      gap = false;
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

struct Stat {
  double p50, p95;
};
Stat stat(const std::vector<double>& v) {
  return {bench::percentile(v, 0.5), bench::percentile(v, 0.95)};
}

}  // namespace

int main(int argc, char** argv) {
  size_t docs = 100'000;
  int rounds = 3;
  size_t only = SIZE_MAX;  // a kind to run alone
  bool with_peers = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--docs") docs = std::stoul(argv[i + 1]);
    if (flag == "--rounds") rounds = std::max(1, std::stoi(argv[i + 1]));
    if (flag == "--settle") settle = std::stoi(argv[i + 1]) != 0;
    if (flag == "--kind") only = std::stoul(argv[i + 1]);
    if (flag == "--peers") with_peers = std::stoi(argv[i + 1]) != 0;
  }
  std::string work = (std::filesystem::temp_directory_path() / "bench_content.XXXXXX").string();
  if (mkdtemp(work.data()) == nullptr) return 1;
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } cleanup{work};
  const std::string tree = work + "/tree", text_dir = work + "/text";
  const std::vector<std::string> texts = make_texts(docs);

  // The files, then their rows as the queue holds them.
  std::vector<PendingRow> rows;
  rows.reserve(docs);
  for (size_t d = 0; d < docs; ++d) {
    const std::string relative = relative_of(d), path = tree + "/" + relative;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << texts[d];
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 1;
    rows.push_back(
        {relative, uint64_t(st.st_size), st.st_mtim.tv_sec, uint32_t(st.st_mtim.tv_nsec)});
  }
  struct stat root_st;
  if (::stat(tree.c_str(), &root_st) != 0) return 1;
  const Root root(tree, {}, {}, root_st.st_dev, root_st.st_ino);
  const std::atomic<bool> go{false};
  std::shared_ptr<const Content> content;
  const auto index_start = Clock::now();
  uint64_t generation = 0;
  for (size_t first = 0; first < docs; first += kBatchRows) {
    const size_t n = std::min(kBatchRows, docs - first);
    auto applied = Content::apply(content.get(), text_dir, root, std::span(rows).subspan(first, n),
                                  content::payload("B", ++generation), true, go);
    if (!applied) {
      std::fprintf(stderr, "batch at %zu: %s\n", first, applied.error().message.c_str());
      return 1;
    }
    if (!applied->issues.empty()) {
      std::fprintf(stderr, "%s: %s\n", applied->issues[0].relative.c_str(),
                   applied->issues[0].message.c_str());
      return 1;
    }
    content = std::move(applied->content);
  }
  const double index_seconds = bench::micros_since(index_start) / 1e6;

  // Xapian gets the tokens our index holds, through our own analyzer.
  auto engine = tessivo::Index::open_in_dir(text_dir);
  if (!engine) return 1;
  const tessivo::Field body = engine->schema().get_field("body").value();
  tessivo::TextAnalyzer analyzer = engine->tokenizer_for_field(body).value();
  bench::XapianPeers xapian;
  std::unordered_map<std::string, uint32_t> doc_freqs;
  std::vector<bench::Tokens> han_tokens;  // of some Chinese documents, for phrases
  for (size_t d = 0; d < docs; ++d) {
    const bench::Tokens tokens =
        bench::tokens_of(analyzer, content::separate_han(normalize(texts[d])));
    std::unordered_set<std::string_view> seen;
    for (const auto& [text, position] : tokens)
      if (seen.insert(text).second) ++doc_freqs[text];
    if (d % 3 == 2 && han_tokens.size() < 1000) han_tokens.push_back(tokens);
    if (with_peers) xapian.add(tokens, texts[d].substr(0, kMaxExcerptBytes));
  }
  if (with_peers) xapian.finish();
  std::vector<std::string> paths(docs);
  for (size_t d = 0; d < docs; ++d) paths[d] = relative_of(d);

  // Terms by document frequency: those nearest each wanted one.
  std::vector<std::pair<uint32_t, std::string>> by_freq;
  for (const auto& [text, n] : doc_freqs) by_freq.emplace_back(n, text);
  std::sort(by_freq.begin(), by_freq.end());
  auto near = [&](uint64_t wanted) {
    std::vector<std::pair<uint64_t, std::string>> scored;
    for (const auto& [n, text] : by_freq)
      scored.emplace_back(n > wanted ? n - wanted : wanted - n, text);
    std::sort(scored.begin(), scored.end());
    std::vector<std::string> out;
    for (size_t i = 0; i < std::min<size_t>(50, scored.size()); ++i)
      out.push_back(scored[i].second);
    return out;
  };
  std::mt19937 rng(2026);
  const char* kinds[] = {"df 10", "df 1%", "df 50%", "Han phrase"};
  const std::vector<std::string> pools[] = {near(10), near(docs / 100), near(docs / 2), {}};
  // The catalogue's snapshot once every queued file is indexed.
  auto snapshot = std::make_shared<pw::core::Index>();
  snapshot->content = content;
  snapshot->with_text = snapshot->extended = true;
  const std::shared_ptr<const pw::core::Index> published = std::move(snapshot);

  const size_t segments =
      engine->searchable_segment_ids().value_or(std::vector<tessivo::SegmentId>{}).size();
  std::printf("%zu documents (%.1f s to index), %s, %zu segments, load %s\n", docs, index_seconds,
              content->committed_payload().c_str(), segments, bench::load_average().c_str());
  std::printf("%-11s %9s %10s %10s", "kind", "matches", "ours p50", "ours p95");
  for (const auto& peer : xapian.peers())
    std::printf(" | %-6s %8s %10s %6s", peer.name, "p50", "p95", "ratio");
  std::printf("\n");
  auto print = [&](const char* kind, double matches, const std::vector<double>& ours) {
    const Stat mine = stat(ours);
    std::printf("%-11s %9.0f %8.1fus %8.1fus", kind, matches, mine.p50, mine.p95);
    for (const auto& peer : xapian.peers()) {
      const Stat theirs = stat(peer.latencies);
      std::printf(" | %-6s %6.1fus %8.1fus %6.2f", "", theirs.p50, theirs.p95,
                  mine.p50 / theirs.p50);
    }
    std::printf("\n");
  };

  struct ExcerptAsk {
    uint64_t document;
    std::string term, path;
  };
  std::vector<ExcerptAsk> excerpt_asks;  // of hits
  for (size_t kind = 0; kind < std::size(kinds); ++kind) {
    if (only < std::size(kinds) && kind != only) continue;
    std::vector<double> ours;
    double total_matches = 0;
    for (auto& peer : xapian.peers()) peer.latencies.clear();
    for (size_t q = 0; q < kQueriesPerKind; ++q) {
      std::string term;
      bench::Search search;
      if (kind < 3) {
        term = pools[kind][rng() % pools[kind].size()];
        search = {{term}};
      } else {
        const bench::Tokens& t = han_tokens[rng() % han_tokens.size()];
        const size_t at = rng() % (t.size() - 1);
        term = t[at].first + t[at + 1].first;
        search = {{t[at].first, t[at + 1].first}};
      }
      const Xapian::Query xquery = bench::xapian_query(search);
      std::vector<double> mine;
      std::vector<std::vector<double>> theirs(xapian.peers().size());
      size_t our_count = 0;
      // Each round runs the sides in a turned order (ours, then each peer,
      // starting with another side each time), so that none always runs
      // first or right after the same other side.
      const size_t sides = 1 + xapian.peers().size();
      for (int round = 0; round < rounds; ++round) {
        std::vector<size_t> counts(sides);
        for (size_t k = 0; k < sides; ++k) {
          const size_t side = (q + size_t(round) + k) % sides;
          if (side == 0) {
            const auto t0 = Clock::now();
            auto hits = content_search(published)->matches(term);
            mine.push_back(bench::micros_since(t0));
            if (!hits) {
              std::fprintf(stderr, "%s: %s\n", term.c_str(), hits.error().message.c_str());
              return 1;
            }
            counts[0] = hits->size();
            if (round == 0 && !hits->empty() && excerpt_asks.size() < 4 * kExcerpts && kind != 2)
              excerpt_asks.push_back({hits->begin()->second.document, term, hits->begin()->first});
          } else {
            auto& peer = xapian.peers()[side - 1];
            const auto t1 = Clock::now();
            peer.enquire.set_query(xquery);
            const Xapian::MSet mset = peer.enquire.get_mset(0, peer.db.get_doccount());
            ContentHits out;
            out.reserve(mset.size());
            for (auto it = mset.begin(); it != mset.end(); ++it)
              out.insert_or_assign(paths[*it - 1], ContentHit{float(it.get_weight()), *it});
            theirs[side - 1].push_back(bench::micros_since(t1));
            counts[side] = out.size();
          }
          settle_allocator();  // after the side's results are dropped
        }
        our_count = counts[0];
        for (size_t p = 0; p < xapian.peers().size(); ++p) {
          if (counts[p + 1] == our_count) continue;
          std::fprintf(stderr, "%s %s: counts differ, ours %zu, Xapian (%s) %zu\n", kinds[kind],
                       term.c_str(), our_count, xapian.peers()[p].name, counts[p + 1]);
          return 1;
        }
      }
      total_matches += double(our_count);
      ours.push_back(bench::median(mine));
      for (size_t p = 0; p < xapian.peers().size(); ++p)
        xapian.peers()[p].latencies.push_back(bench::median(theirs[p]));
    }
    print(kinds[kind], total_matches / kQueriesPerKind, ours);
  }

  // Excerpts: each asked hit's document with its term; Xapian's document of
  // the same path. A run of the broad kind alone asks none.
  if (excerpt_asks.empty()) {
    std::printf("excerpt     (no hit of a kind that asks excerpts)\n");
    std::printf("load %s\n", bench::load_average().c_str());
    return 0;
  }
  std::unordered_map<std::string, Xapian::docid> docid_of;
  for (size_t d = 0; d < docs; ++d) docid_of.emplace(paths[d], Xapian::docid(d + 1));
  std::vector<double> ours;
  for (auto& peer : xapian.peers()) peer.latencies.clear();
  for (size_t e = 0; e < std::min(kExcerpts, excerpt_asks.size()); ++e) {
    const auto& [document, term, path] = excerpt_asks[rng() % excerpt_asks.size()];
    const Xapian::docid did = docid_of.at(path);
    std::vector<double> mine;
    std::vector<std::vector<double>> theirs(xapian.peers().size());
    for (int round = 0; round < rounds; ++round) {
      std::optional<std::string> excerpt;
      {
        const auto t0 = Clock::now();
        excerpt = content->excerpt(document, term);
        mine.push_back(bench::micros_since(t0));
      }
      if (!excerpt || excerpt->empty()) return 1;
      for (size_t p = 0; p < xapian.peers().size(); ++p) {
        const auto t1 = Clock::now();
        const std::string data = xapian.peers()[p].db.get_document(did).get_data();
        const std::string window = excerpt_of(data, term);
        theirs[p].push_back(bench::micros_since(t1));
        if (window != *excerpt) {
          std::fprintf(stderr, "excerpts differ for %s, ours «%s», Xapian (%s) «%s»\n",
                       term.c_str(), excerpt->c_str(), xapian.peers()[p].name, window.c_str());
          return 1;
        }
      }
    }
    ours.push_back(bench::median(mine));
    for (size_t p = 0; p < xapian.peers().size(); ++p)
      xapian.peers()[p].latencies.push_back(bench::median(theirs[p]));
  }
  print("excerpt", 1, ours);
  std::printf("load %s\n", bench::load_average().c_str());
  return 0;
}
