// Segment building with the content index's schema: documents (a relative
// path, a body of generated words, an excerpt) added to a segment writer
// with the content index's 20 MB budget, then finalized into an in-memory
// index. Reports documents and body bytes per second.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "content_corpus.h"
#include "tessivo/index/index.h"
#include "tessivo/indexing/segment_writer.h"

namespace {

using namespace tessivo;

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
