// Filter aggregations analyze their query texts with the analyzers the
// index registered for its fields, not with the standard registry.
#include <gtest/gtest.h>

#include "query/query_test_support.h"
#include "tessivo/aggregation/aggregation_collector.h"
#include "tessivo/query/simple_queries.h"
#include "tessivo/tokenizer/raw_tokenizer.h"
#include "tessivo/writer/index_writer.h"

namespace tessivo::aggregation {
namespace {

// "exact" and "default" both keep a text whole, case included; "words"
// uses "default", which the standard registry would split and lower-case.
Index index_with_own_analyzers() {
  SchemaBuilder b = Schema::builder();
  TextOptions exact;
  exact.indexing = TextFieldIndexing().set_tokenizer("exact");
  const Field body = b.add_text_field("body", exact);
  TextOptions words;
  words.indexing = TextFieldIndexing();
  const Field w = b.add_text_field("words", words);
  const Field n = b.add_field(FieldEntry::new_u64("n", NumericOptions{.fast = true}));
  Index index = Index::create_in_ram(b.build());
  TokenizerManager own;
  own.register_analyzer("exact", TextAnalyzer(RawTokenizer{}));
  own.register_analyzer("default", TextAnalyzer(RawTokenizer{}));
  index.set_tokenizers(own);
  auto writer = index.writer_with_num_threads(1, 50'000'000);
  EXPECT_TRUE(writer.has_value()) << writer.error().to_string();
  for (const char* text : {"Hello", "Hello", "hello", "HELLO", "Hello there"}) {
    CompactDoc doc;
    doc.add_text(body, text);
    doc.add_text(w, text);
    doc.add_u64(n, 1);
    EXPECT_TRUE(writer->add_document(std::move(doc)).has_value());
  }
  EXPECT_TRUE(writer->commit().has_value());
  EXPECT_TRUE(std::move(*writer).wait_merging_threads().has_value());
  return index;
}

TEST(FilterAnalyzers, QueryTextsUseTheIndexsAnalyzers) {
  const Index index = index_with_own_analyzers();
  const Searcher searcher = query_testing::searcher_of(index);
  auto aggs = parse_aggregations(R"({
    "exact": {"filter": "body:Hello"},
    "words": {"filter": "words:Hello"},
    "phrase": {"filter": "words:\"Hello there\""},
    "nested": {"terms": {"field": "n"}, "aggs": {"f": {"filter": "words:hello"}}}})");
  ASSERT_TRUE(aggs.has_value()) << aggs.error().to_string();
  auto found =
      searcher.search(AllQuery(), AggregationCollector(*aggs, AggregationLimitsGuard(), searcher));
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  const auto count = [&](const AggregationResults& r, const char* name) {
    return std::get<FilterBucketResult>(r.results.at(name).bucket().payload).doc_count;
  };
  struct Case {
    const char* name;
    uint64_t want;
  };
  // Whole, case-sensitive texts: "Hello" matches twice, the two-word text
  // once as one term. The standard analyzer would lower-case "Hello" and
  // match "hello" once, and split the phrase.
  for (const Case& c : {Case{"exact", 2}, Case{"words", 2}, Case{"phrase", 1}})
    EXPECT_EQ(count(*found, c.name), c.want) << c.name;
  const auto& terms = std::get<TermsBucketResult>(found->results.at("nested").bucket().payload);
  uint64_t lower = 0;
  for (const BucketEntry& e : terms.buckets) lower += count(e.sub_results, "f");
  EXPECT_EQ(lower, 1u);

  // Without the searcher's analyzers the standard registry answers: it has
  // no "exact", and its "default" splits and lower-cases.
  auto standard = parse_aggregations(R"({"words": {"filter": "words:Hello"}})");
  auto plain =
      searcher.search(AllQuery(), AggregationCollector(*standard, AggregationLimitsGuard()));
  ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
  EXPECT_EQ(count(*plain, "words"), 1u);
  auto missing = searcher.search(
      AllQuery(),
      AggregationCollector(*parse_aggregations(R"({"exact": {"filter": "body:Hello"}})"),
                           AggregationLimitsGuard()));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), TessivoError::Kind::InvalidArgument);
}

}  // namespace
}  // namespace tessivo::aggregation
