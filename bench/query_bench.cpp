// Query latency of the content index's searches and of unions of words
// against Xapian, in one run. Both index the same corpus, generated
// (content_corpus.h) or the file of tessivo_corpus.py: ours through the
// index writer with the content schema (the content index's thread, memory
// budget, batches and merge policy), Xapian as xapian_peer.h feeds it, on
// its in-memory and its glass backend.
// Kinds: a common term, a rare term, 2- and 3-term AND, and phrases of word
// pairs of the corpus, built as the content index builds them (a term query
// with frequencies or a phrase query per word, joined by an intersection);
// then unions (a boolean query of Should terms; Xapian OP_OR) of 2, 3 and 4
// words, of a common with a rare word, and of a common word with a scarce
// one, that only 2 to 12 documents hold (the union where the scarce word's
// documents are about as many as the top 10, so that block-max WAND's
// threshold cannot pass the common word's bound; the generated corpus has
// no such word, and takes its 500 rarest instead). 200 queries each from a
// fixed seed. Common and rare terms are drawn by rank: of the generator's
// vocabulary, or of document frequency in a corpus file; scarce words by
// their document frequency in the corpus, either way.
// Each query runs in two modes:
//   count   the top 10 and the exact count: ours scores every match
//           (Weight::for_each), Xapian get_mset(0, 10, doccount); counts
//           must agree.
//   top 10  the top 10 alone: ours through TopDocs, whose pruning loop may
//           skip what cannot enter (block-max WAND for the unions), Xapian
//           get_mset(0, 10) with check_at_least 0, its default early
//           termination, as Xapian is normally used.
//   exh.10  (unions only, ours alone) the top 10 through the same
//           collector with the pruning loop replaced by the generic loop
//           that scores every match of the union: our exhaustive scoring.
// Xapian weighs by BM25Weight(1.2, 0, 1, 0.75, 0). Every query runs three
// rounds (or as many as asked, for profiling), the sides in a turned order
// each round; its latency is the median. Prints p50, p95 and our p50 over
// Xapian's per kind, mode and backend; per kind our top-10 time over our
// exhaustive top-10 time (counting time for the content index's kinds)
// per query (median, worst, how many over 1.05), and in how many queries
// the two top 10s agree bit for bit (they must agree in their documents,
// save near-equal scores trading places); the load average. A union whose
// top 10 took over 1.05 times its exhaustive top 10 is timed again, the two
// alternating for 101 rounds (at a machine's load, 21 left stalls in the
// medians), and the worst of those ratios is printed too.
//   bench_query [--corpus FILE | --docs N (generated, default 10000)]
//               [--rounds N (default 3)] [--kind 0-9 (one kind alone)]
//               [--query N (the N-th query of each kind alone, for profiling)]
//               [--peers 0 (ours alone, for profiling: no counts compared)]
//               [--mode count|top|exhaustive (that side alone, for profiling)]
//               [--trace 1 (per query: matches and both of our times)]
//               [--segment-docs N (unmerged segments of N documents each;
//                default: written and merged as the content index does)]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "content_corpus.h"
#include "tessivo/collector/top_docs.h"
#include "tessivo/collector/top_n_computer.h"
#include "tessivo/index/index.h"
#include "tessivo/indexing/segment_writer.h"
#include "tessivo/query/boolean_query.h"
#include "tessivo/query/phrase_query.h"
#include "tessivo/query/term_query.h"
#include "tessivo/reader/index_reader.h"
#include "tessivo/reader/searcher.h"
#include "tessivo/writer/index_writer.h"
#include "xapian_peer.h"

namespace {

using namespace tessivo;
using bench::Clock;
using bench::median;
using bench::percentile;
using bench::Search;
using bench::tokens_of;

// The content index's writer: one thread, its memory budget, and the
// catalogue's batches of files per commit.
constexpr size_t kWriterThreads = 1;
constexpr size_t kWriterBudget = 20'000'000;
constexpr size_t kBatchDocs = 8'192;
constexpr size_t kWordsPerDoc = 300;
constexpr size_t kQueriesPerKind = 200;
constexpr int kConfirmRounds = 101;  // of a union slower pruned than exhaustive

// The best 10 and the number of live matches, in one pass.
class TopTenAndCount {
 public:
  using Hits = std::vector<std::pair<float, DocAddress>>;
  using SegmentFruit = std::pair<Hits, uint64_t>;
  using Fruit = std::pair<Hits, uint64_t>;
  bool requires_scoring() const { return true; }
  Result<SegmentFruit> collect_segment(const Weight& weight, uint32_t ord,
                                       const SegmentReader& reader) const {
    TopNComputer<uint32_t> top(10);
    uint64_t count = 0;
    auto done = weight.for_each(reader, [&](uint32_t doc, float score) {
      ++count;
      top.push(score, doc);
    });
    if (!done) return std::unexpected(done.error());
    Hits hits;
    hits.reserve(10);
    for (const auto& e : std::move(top).into_vec())
      hits.emplace_back(e.sort_key, DocAddress{ord, e.doc});
    return SegmentFruit{std::move(hits), count};
  }
  Result<Fruit> merge_fruits(std::vector<SegmentFruit> fruits) const {
    TopNComputer<DocAddress> top(10);
    uint64_t count = 0;
    for (const auto& [hits, n] : fruits) {
      count += n;
      for (const auto& [s, a] : hits) top.push(s, a);
    }
    Hits out;
    out.reserve(10);
    for (const auto& e : std::move(top).into_sorted_vec()) out.emplace_back(e.sort_key, e.doc);
    return Fruit{std::move(out), count};
  }
};

// A query whose pruning loop scores every match: the generic loop over
// the query's scorer (for a union of terms, the union that
// Weight::for_each walks), the exhaustive loop that the pruning loop is
// measured against, through the same collector.
class ExhaustiveWeight final : public Weight {
 public:
  explicit ExhaustiveWeight(std::unique_ptr<Weight> inner) : inner_(std::move(inner)) {}
  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, float boost) const override {
    return inner_->scorer(reader, boost);
  }
  Result<Explanation> explain(const SegmentReader& reader, uint32_t doc) const override {
    return inner_->explain(reader, doc);
  }

 private:
  std::unique_ptr<Weight> inner_;
};

class ExhaustiveQuery final : public Query {
 public:
  explicit ExhaustiveQuery(const Query& inner) : inner_(inner) {}
  std::unique_ptr<Query> box_clone() const override {
    return std::make_unique<ExhaustiveQuery>(inner_);
  }
  std::string debug_string() const override { return "Exhaustive(" + inner_.debug_string() + ")"; }
  Result<std::unique_ptr<Weight>> weight(const EnableScoring& scoring) const override {
    auto w = inner_.weight(scoring);
    if (!w) return std::unexpected(std::move(w.error()));
    return std::make_unique<ExhaustiveWeight>(std::move(*w));
  }

 private:
  const Query& inner_;
};

// The records of a tessivo_corpus.py file: "<path> <length>\n<text>".
bool read_corpus_file(const std::string& file, Corpus& corpus) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::string header;
  while (std::getline(in, header)) {
    const size_t space = header.rfind(' ');
    if (space == std::string::npos) return false;
    std::string text(std::stoul(header.substr(space + 1)), '\0');
    if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) return false;
    corpus.relative.push_back(header.substr(0, space));
    corpus.body_bytes += text.size();
    corpus.body.push_back(std::move(text));
    corpus.excerpt.emplace_back();
  }
  return !corpus.body.empty();
}

}  // namespace

int main(int argc, char** argv) {
  std::string corpus_file;
  size_t generated_docs = 10'000;
  int rounds = 3;
  size_t only = SIZE_MAX;        // a kind to run alone
  size_t only_query = SIZE_MAX;  // a query of each kind to run alone
  bool with_peers = true;
  size_t segment_docs = 0;
  std::string mode_only;  // "count" or "top": that mode alone (for profiling)
  bool trace = false;     // a line per query on stderr
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--corpus") corpus_file = argv[i + 1];
    if (flag == "--docs") generated_docs = std::stoul(argv[i + 1]);
    if (flag == "--rounds") rounds = std::max(1, std::stoi(argv[i + 1]));
    if (flag == "--kind") only = std::stoul(argv[i + 1]);
    if (flag == "--query") only_query = std::stoul(argv[i + 1]);
    if (flag == "--peers") with_peers = std::string_view(argv[i + 1]) != "0";
    if (flag == "--segment-docs") segment_docs = std::stoul(argv[i + 1]);
    if (flag == "--mode") mode_only = argv[i + 1];
    if (flag == "--trace") trace = std::string_view(argv[i + 1]) != "0";
  }
  if (only_query != SIZE_MAX && only_query >= kQueriesPerKind) {
    std::fprintf(stderr, "--query takes 0 to %zu\n", kQueriesPerKind - 1);
    return 2;
  }
  Corpus corpus;
  if (corpus_file.empty()) {
    corpus = make_corpus(generated_docs, kWordsPerDoc);
  } else if (!read_corpus_file(corpus_file, corpus)) {
    std::fprintf(stderr, "cannot read the corpus %s\n", corpus_file.c_str());
    return 2;
  }
  const size_t docs = corpus.body.size();

  SchemaBuilder b = Schema::builder();
  const Field relative = b.add_text_field("relative", RAW_TEXT | FAST_FLAG);
  const Field body = b.add_text_field("body", TOKENIZED_TEXT);
  const Field excerpt = b.add_text_field("excerpt", STORED_FLAG);
  Index index = Index::create_in_ram(b.build());
  auto make_doc = [&](size_t d) {
    CompactDoc doc;
    doc.add_text(relative, corpus.relative[d]);
    doc.add_text(body, corpus.body[d]);
    doc.add_text(excerpt, corpus.excerpt[d]);
    return doc;
  };
  if (segment_docs == 0) {
    // As the content index writes: a writer of one thread and its memory
    // budget per catalogue batch, committed, its merges waited for.
    for (size_t first = 0; first < docs; first += kBatchDocs) {
      auto writer = index.writer_with_num_threads(kWriterThreads, kWriterBudget);
      if (!writer) return 1;
      for (size_t d = first; d < std::min(docs, first + kBatchDocs); ++d)
        if (!writer->add_document(make_doc(d))) return 1;
      if (!writer->commit() || !std::move(*writer).wait_merging_threads()) return 1;
    }
  } else {
    // Segments of a fixed size, never merged.
    std::vector<SegmentMeta> metas;
    for (size_t first = 0; first < docs; first += segment_docs) {
      Segment segment = index.new_segment();
      auto writer = indexing::SegmentWriter::for_segment(kWriterBudget, segment);
      if (!writer) return 1;
      for (size_t d = first; d < std::min(docs, first + segment_docs); ++d)
        if (!writer->add_document({d, make_doc(d)})) return 1;
      const uint32_t max_doc = writer->max_doc();
      if (!std::move(*writer).finalize()) return 1;
      metas.push_back(segment.with_max_doc(max_doc).meta());
    }
    IndexMeta meta = IndexMeta::for_new_index(index.schema(), index.settings());
    meta.segments = metas;
    meta.opstamp = docs;
    if (!save_metas(meta, index.directory())) return 1;
  }
  auto reader = index.reader_builder().reload_policy(ReloadPolicy::Manual).try_into();
  if (!reader) return 1;
  const Searcher searcher = reader->searcher();

  bench::XapianPeers xapian;
  TextAnalyzer analyzer = index.tokenizer_for_field(body).value();
  std::unordered_map<std::string, uint32_t> doc_freqs;
  for (size_t d = 0; d < docs; ++d) {
    const bench::Tokens tokens = tokens_of(analyzer, corpus.body[d]);
    std::unordered_set<std::string> seen;
    for (const auto& [text, position] : tokens)
      if (seen.insert(text).second) ++doc_freqs[text];
    if (with_peers) xapian.add(tokens);
  }
  if (with_peers) xapian.finish();
  using Peer = bench::XapianPeers::Peer;
  std::vector<Peer>& peers = xapian.peers();

  // Words by rank: the generator's order, or document frequency (ties by text).
  std::vector<std::string> vocabulary = corpus_vocabulary();
  if (!corpus_file.empty()) {
    std::vector<std::pair<uint32_t, std::string>> by_freq;
    for (const auto& [text, n] : doc_freqs) by_freq.emplace_back(n, text);
    std::sort(by_freq.begin(), by_freq.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    vocabulary.clear();
    for (auto& [n, text] : by_freq) vocabulary.push_back(std::move(text));
  }
  // Words that 2 to 12 documents hold, in text order; a corpus without any
  // (the generated one: its rarest words are in some fifty documents) gives
  // its 500 rarest words held by two or more.
  std::vector<std::string> scarce;
  for (const auto& [text, n] : doc_freqs)
    if (n >= 2 && n <= 12) scarce.push_back(text);
  if (scarce.empty()) {
    std::vector<std::pair<uint32_t, std::string>> rarest;
    for (const auto& [text, n] : doc_freqs)
      if (n >= 2) rarest.emplace_back(n, text);
    std::sort(rarest.begin(), rarest.end());
    rarest.resize(std::min<size_t>(rarest.size(), 500));
    for (auto& [n, text] : rarest) scarce.push_back(std::move(text));
  }
  if (scarce.empty()) {
    std::fprintf(stderr, "no word of the corpus is in two documents or more\n");
    return 2;
  }
  std::sort(scarce.begin(), scarce.end());
  uint32_t scarce_least = UINT32_MAX, scarce_most = 0;
  for (const std::string& w : scarce) {
    scarce_least = std::min(scarce_least, doc_freqs[w]);
    scarce_most = std::max(scarce_most, doc_freqs[w]);
  }
  std::mt19937 rng(2026);
  auto ranked = [&](size_t from, size_t to) {
    to = std::min(to, vocabulary.size());
    from = std::min(from, to - 1);
    return vocabulary[from + rng() % (to - from)];
  };
  // The content index's kinds, then unions of words (top 10 by BM25: the
  // boolean query of Should terms, whose pruning loop is block-max WAND).
  const char* kinds[] = {"common term", "rare term", "2-term AND",  "3-term AND", "phrase",
                         "2-term OR",   "3-term OR", "common|rare", "4-term OR",  "common|scarce"};
  constexpr size_t kKinds = std::size(kinds);
  constexpr size_t kFirstOr = 5;
  std::printf("%zu documents, %.1f MB of text (%s), %zu segments (", docs, corpus.body_bytes / 1e6,
              corpus_file.empty() ? "generated" : corpus_file.c_str(),
              searcher.segment_readers().size());
  for (const SegmentReader& r : searcher.segment_readers())
    std::printf("%s%u", &r == &searcher.segment_readers().front() ? "" : " ", r.max_doc());
  std::printf(" documents), load %s\n", bench::load_average().c_str());
  std::printf("common|scarce: %zu scarce words, each in %u to %u documents\n", scarce.size(),
              scarce_least, scarce_most);
  std::printf(
      "modes: 'count' = top 10 and the exact count (ours: every match scored; Xapian: "
      "check_at_least = doccount);\n       'top 10' = the top 10 alone (ours: the collector's "
      "pruning loop; Xapian: check_at_least 0, its default early termination)\n");
  std::printf("%-13s %-6s %10s %10s", "kind", "mode", "ours p50", "ours p95");
  for (const Peer& peer : peers)
    std::printf(" | %-6s %8s %10s %6s", peer.name, "p50", "p95", "ratio");
  std::printf("\n");
  // Sides of one query, run in a turned order each round: ours counting,
  // ours top 10, ours top 10 by exhaustive scoring (unions only), then each
  // peer counting and top 10.
  constexpr size_t kFirstPeer = 3;
  const size_t sides = kFirstPeer + 2 * peers.size();
  int status = 0;
  for (size_t kind = 0; kind < kKinds && status == 0; ++kind) {
    if (only < kKinds && kind != only) continue;
    const bool any = kind >= kFirstOr;
    // Per side, the median latency of each query.
    std::vector<std::vector<double>> latencies(sides);
    size_t identical = 0, slower = 0;
    double worst = 0, confirmed_worst = 0;
    size_t confirmed_slower = 0;
    std::vector<double> pruned_over_exhaustive;
    for (size_t q = 0; q < kQueriesPerKind && status == 0; ++q) {
      Search search;
      switch (kind) {
        case 0:
          search = {{ranked(0, 30)}};
          break;
        case 1:
          search = {{ranked(3000, 20000)}};
          break;
        case 2:
        case 5:
          search = {{ranked(0, 500)}, {ranked(0, 500)}};
          break;
        case 3:
        case 6:
          search = {{ranked(0, 300)}, {ranked(0, 300)}, {ranked(0, 300)}};
          break;
        case 7:
          search = {{ranked(0, 30)}, {ranked(3000, 20000)}};
          break;
        case 8:
          search = {{ranked(0, 2000)}, {ranked(0, 2000)}, {ranked(0, 2000)}, {ranked(0, 2000)}};
          break;
        case 9:
          search = {{ranked(0, 30)}, {scarce[rng() % scarce.size()]}};
          break;
        default: {
          std::vector<std::pair<std::string, uint64_t>> t;
          while (t.size() < 2) t = tokens_of(analyzer, corpus.body[rng() % docs]);
          const size_t at = rng() % (t.size() - 1);
          search = {{t[at].first, t[at + 1].first}};
        }
      }
      if (only_query != SIZE_MAX && q != only_query) continue;  // drawn all the same
      std::vector<std::unique_ptr<Query>> parts;
      for (const auto& words : search) {
        if (words.size() == 1) {
          parts.push_back(std::make_unique<TermQuery>(Term::from_field_text(body, words[0]),
                                                      IndexRecordOption::WithFreqs));
        } else {
          std::vector<Term> terms;
          for (const auto& w : words) terms.push_back(Term::from_field_text(body, w));
          parts.push_back(std::make_unique<PhraseQuery>(std::move(terms)));
        }
      }
      const BooleanQuery query = any ? BooleanQuery::union_of(std::move(parts))
                                     : BooleanQuery::intersection(std::move(parts));
      const Xapian::Query xquery = any ? bench::xapian_union(search) : bench::xapian_query(search);
      std::vector<std::vector<double>> times(sides);
      uint64_t our_count = 0;
      std::vector<uint64_t> their_counts(sides);
      TopTenAndCount::Hits exhaustive, pruned, every;
      for (int round = 0; round < rounds && status == 0; ++round) {
        for (size_t k = 0; k < sides; ++k) {
          const size_t side = (q + size_t(round) + k) % sides;
          if (!mode_only.empty() && side < kFirstPeer && side != size_t(mode_only == "top") &&
              !(side == 2 && mode_only == "exhaustive"))
            continue;
          if (!mode_only.empty() && side >= kFirstPeer) continue;
          if (side == 0) {
            const auto t0 = Clock::now();
            auto found = searcher.search(query, TopTenAndCount());
            times[0].push_back(bench::micros_since(t0));
            if (!found) return 1;
            our_count = found->second;
            exhaustive = std::move(found->first);
          } else if (side == 1) {
            const auto t0 = Clock::now();
            auto found = searcher.search(query, TopDocs::with_limit(10));
            times[1].push_back(bench::micros_since(t0));
            if (!found) return 1;
            pruned = std::move(*found);
          } else if (side == 2) {
            if (!any) continue;
            const auto t0 = Clock::now();
            auto found = searcher.search(ExhaustiveQuery(query), TopDocs::with_limit(10));
            times[2].push_back(bench::micros_since(t0));
            if (!found) return 1;
            every = std::move(*found);
          } else {
            Peer& peer = peers[(side - kFirstPeer) / 2];
            const bool counting = (side - kFirstPeer) % 2 == 0;
            const auto t0 = Clock::now();
            peer.enquire.set_query(xquery);
            const Xapian::MSet mset =
                peer.enquire.get_mset(0, 10, counting ? peer.db.get_doccount() : 0);
            times[side].push_back(bench::micros_since(t0));
            if (counting) their_counts[side] = mset.get_matches_estimated();
          }
        }
        for (size_t side = kFirstPeer; side < sides && mode_only.empty(); side += 2) {
          if (their_counts[side] == our_count) continue;
          std::fprintf(stderr, "%s query %zu: counts differ, ours %llu, Xapian (%s) %llu\n",
                       kinds[kind], q, static_cast<unsigned long long>(our_count),
                       peers[(side - kFirstPeer) / 2].name,
                       static_cast<unsigned long long>(their_counts[side]));
          status = 1;
        }
      }
      if (status != 0) break;
      for (size_t side = 0; side < sides; ++side)
        latencies[side].push_back(times[side].empty() ? 0.0 : median(times[side]));
      // The pruning loop's top 10 against exhaustive scoring's (through the
      // same collector for the unions, else the counting side's): the same
      // documents in the same order (near-equal scores may trade places),
      // and in how many queries bit for bit the same scores.
      const TopTenAndCount::Hits& reference = any ? every : exhaustive;
      const size_t against = any ? 2 : 0;
      bool same = mode_only.empty() && pruned.size() == reference.size();
      for (size_t i = 0; same && i < pruned.size(); ++i) {
        const float a = pruned[i].first, b = reference[i].first;
        if (pruned[i].second == reference[i].second && a == b) continue;
        same = false;
        if (std::fabs(a - b) > 1e-5f * std::max(1.0f, std::fabs(b))) {
          std::fprintf(stderr, "%s query %zu: the pruned top 10 differs at #%zu (%g vs %g)\n",
                       kinds[kind], q, i, double(a), double(b));
          status = 1;
        }
      }
      identical += same;
      const double ratio = latencies[1].back() / latencies[against].back();
      if (trace) {
        std::string words;
        for (const auto& part : search)
          for (const auto& w : part) words += (words.empty() ? "" : " ") + w;
        std::fprintf(stderr,
                     "%s #%zu (%s): %llu matches, count %.1fus, top 10 %.1fus, exhaustive %.1fus\n",
                     kinds[kind], q, words.c_str(), static_cast<unsigned long long>(our_count),
                     latencies[0].back(), latencies[1].back(), latencies[2].back());
      }
      pruned_over_exhaustive.push_back(ratio);
      worst = std::max(worst, ratio);
      slower += ratio > 1.05;
      // A union slower pruned than exhaustive is timed again, both sides
      // alternating over more rounds: a loaded machine's stall in one of the
      // first rounds is not a loss of the pruning loop.
      double confirmed = ratio;
      if (any && ratio > 1.05 && mode_only.empty()) {
        std::vector<double> again[2];
        for (int round = 0; round < kConfirmRounds; ++round) {
          for (size_t k = 0; k < 2; ++k) {
            const bool top = (size_t(round) + k) % 2 == 0;
            const auto t0 = Clock::now();
            auto found = top ? searcher.search(query, TopDocs::with_limit(10))
                             : searcher.search(ExhaustiveQuery(query), TopDocs::with_limit(10));
            again[top ? 0 : 1].push_back(bench::micros_since(t0));
            if (!found) return 1;
          }
        }
        confirmed = median(again[0]) / median(again[1]);
        if (trace)
          std::fprintf(stderr, "%s #%zu: timed again, top 10 %.1fus, exhaustive %.1fus\n",
                       kinds[kind], q, median(again[0]), median(again[1]));
      }
      confirmed_worst = std::max(confirmed_worst, confirmed);
      confirmed_slower += confirmed > 1.05;
    }
    if (status != 0) break;
    for (size_t mode = 0; mode < 3; ++mode) {
      if (mode == 2 && !any) continue;
      const std::vector<double>& ours = latencies[mode];
      const double p50 = percentile(ours, 0.5);
      const char* names[] = {"count", "top 10", "exh.10"};
      std::printf("%-13s %-6s %8.1fus %8.1fus", kinds[kind], names[mode], p50,
                  percentile(ours, 0.95));
      for (size_t p = 0; p < peers.size() && mode < 2; ++p) {
        const std::vector<double>& theirs = latencies[kFirstPeer + 2 * p + mode];
        const double xp50 = percentile(theirs, 0.5);
        std::printf(" | %-6s %6.1fus %8.1fus %6.2f", "", xp50, percentile(theirs, 0.95),
                    p50 / xp50);
      }
      std::printf("\n");
    }
    std::printf(
        "%-13s top 10 over %s, per query: median %.2f, worst %.2f, %zu of %zu over 1.05;"
        " the same top 10 bit for bit in %zu\n",
        "", any ? "exh.10" : "count", percentile(pruned_over_exhaustive, 0.5), worst, slower,
        pruned_over_exhaustive.size(), identical);
    if (any && mode_only.empty())
      std::printf("%-13s those over 1.05 timed again over %d rounds: worst %.2f, %zu over 1.05\n",
                  "", kConfirmRounds, confirmed_worst, confirmed_slower);
  }
  std::printf("load %s\n", bench::load_average().c_str());
  return status;
}
