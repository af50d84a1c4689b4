// Segment building with the content index's schema: documents (a relative
// path, a body of generated words, an excerpt) added to a segment writer
// with the content index's 20 MB budget, then finalized into an in-memory
// index. Reports documents and body bytes per second.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "tessivo/index/index.h"
#include "tessivo/indexing/segment_writer.h"

namespace {

using namespace tessivo;

struct Corpus {
  std::vector<std::string> relative, body, excerpt;
  size_t body_bytes = 0;
};

Corpus make_corpus(size_t docs, size_t words_per_doc) {
  std::mt19937 rng(42);
  std::vector<std::string> vocabulary;
  for (int i = 0; i < 20'000; ++i) {
    std::string w;
    for (uint32_t k = 0, n = 2 + rng() % 9; k < n; ++k) w += char('a' + rng() % 26);
    vocabulary.push_back(std::move(w));
  }
  Corpus c;
  for (size_t d = 0; d < docs; ++d) {
    std::string body;
    for (size_t k = 0; k < words_per_doc; ++k) {
      // Skewed towards the first words, as natural text is.
      const double u = double(rng()) / double(std::mt19937::max());
      body += vocabulary[size_t(u * u * u * double(vocabulary.size()))];
      body += k % 12 == 11 ? ". " : " ";
    }
    c.body_bytes += body.size();
    c.relative.push_back("projects/dir" + std::to_string(d % 97) + "/file" + std::to_string(d) +
                         ".txt");
    c.excerpt.push_back(body.substr(0, 200));
    c.body.push_back(std::move(body));
  }
  return c;
}

void BM_BuildContentSegment(benchmark::State& state) {
  const size_t docs = static_cast<size_t>(state.range(0));
  const Corpus corpus = make_corpus(docs, static_cast<size_t>(state.range(1)));
  SchemaBuilder b = Schema::builder();
  const Field relative = b.add_text_field("relative", RAW_TEXT | FAST_FLAG);
  const Field body = b.add_text_field("body", TOKENIZED_TEXT);
  const Field excerpt = b.add_text_field("excerpt", STORED_FLAG);
  const Schema schema = b.build();
  for (auto _ : state) {
    Index index = Index::create_in_ram(schema);
    auto writer = indexing::SegmentWriter::for_segment(20'000'000, index.new_segment());
    if (!writer) {
      state.SkipWithError("segment writer");
      return;
    }
    for (size_t d = 0; d < docs; ++d) {
      CompactDoc doc;
      doc.add_text(relative, corpus.relative[d]);
      doc.add_text(body, corpus.body[d]);
      doc.add_text(excerpt, corpus.excerpt[d]);
      if (!writer->add_document({d, std::move(doc)})) {
        state.SkipWithError("add_document");
        return;
      }
    }
    auto opstamps = std::move(*writer).finalize();
    benchmark::DoNotOptimize(opstamps);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * docs));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus.body_bytes));
}
BENCHMARK(BM_BuildContentSegment)->Args({2'000, 300})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
