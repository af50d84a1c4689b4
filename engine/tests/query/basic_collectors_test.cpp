// Count, document-set and histogram collectors, alone and inside a
// multi-collector, over a two-segment index with a numeric fast field.
#include "tessivo/collector/basic_collectors.h"

#include <gtest/gtest.h>

#include "query/doc_index_support.h"
#include "tessivo/query/simple_queries.h"
#include "tessivo/query/term_query.h"

namespace tessivo {
namespace {

class CollectorsTest : public ::testing::Test {
 protected:
  CollectorsTest() : index_(make_index()), searcher_(searcher_of()) {}

  static Index make_index() {
    SchemaBuilder b = Schema::builder();
    const Field body = b.add_text_field("body", TOKENIZED_TEXT);
    const Field price = b.add_field(FieldEntry::new_u64("price", NumericOptions{.fast = true}));
    const auto doc = [&](std::optional<uint64_t> p, std::string_view text) {
      CompactDoc d;
      d.add_text(body, text);
      if (p) d.add_u64(price, *p);
      return d;
    };
    std::vector<query_testing::DocSegment> segments(2);
    // Segment 0: 9, 10, 14, 15 and a deleted 11; segment 1: 24, 25 and a
    // document without a price.
    for (auto [p, t] :
         {std::pair{9, "red"}, {10, "red blue"}, {14, "blue"}, {15, "red"}, {11, "red"}})
      segments[0].docs.push_back(doc(static_cast<uint64_t>(p), t));
    segments[0].deleted = {4};
    segments[1].docs.push_back(doc(24, "blue"));
    segments[1].docs.push_back(doc(25, "red"));
    segments[1].docs.push_back(doc(std::nullopt, "red"));
    return query_testing::index_of_docs(b.build(), std::move(segments));
  }
  Searcher searcher_of() const {
    auto reader = index_.reader_builder().reload_policy(ReloadPolicy::Manual).try_into();
    EXPECT_TRUE(reader.has_value());
    return reader->searcher();
  }
  TermQuery term(std::string_view word) const {
    return TermQuery(Term::from_field_text(index_.schema().get_field("body").value(), word),
                     IndexRecordOption::Basic);
  }

  Index index_;
  Searcher searcher_;
};

TEST_F(CollectorsTest, HistogramCountsBucketsFromTheMinimum) {
  // 9 and the missing value (read as 0) fall below 10; 25 past the last
  // bucket; the deleted 11 is not seen.
  auto counts = searcher_.search(AllQuery(), HistogramCollector("price", 10, 5, 3));
  ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
  EXPECT_EQ(*counts, (std::vector<uint64_t>{2, 1, 1}));
}

TEST_F(CollectorsTest, HistogramMergesBucketByBucket) {
  const HistogramCollector h("price", 0, 1, 3);
  EXPECT_EQ(*h.merge_fruits({{1, 0, 2}, {0, 3, 1}}), (std::vector<uint64_t>{1, 3, 3}));
  EXPECT_EQ(*h.merge_fruits({}), (std::vector<uint64_t>{0, 0, 0}));
}

TEST_F(CollectorsTest, HistogramOverAMissingColumnIsASchemaError) {
  auto counts = searcher_.search(AllQuery(), HistogramCollector("weight", 0, 1, 2));
  ASSERT_FALSE(counts.has_value());
  EXPECT_EQ(counts.error().text(), "Fast field not available: '\"weight\"'");
}

TEST_F(CollectorsTest, CountAndDocumentSetSeeLiveMatchesOnly) {
  auto n = searcher_.search(term("red"), Count());
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ(*Count().merge_fruits({3, 0, 5}), 8u);
  auto docs = searcher_.search(term("blue"), DocSetCollector());
  ASSERT_TRUE(docs.has_value());
  EXPECT_EQ(*docs, (DocSetCollector::Fruit{{0, 1}, {0, 2}, {1, 0}}));
}

TEST_F(CollectorsTest, DocumentSetsMergeWithTheirSegmentOrdinals) {
  auto merged = DocSetCollector().merge_fruits({{0, {1, 4}}, {1, {4}}});
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(*merged, (DocSetCollector::Fruit{{0, 1}, {0, 4}, {1, 4}}));
}

TEST_F(CollectorsTest, AMultiCollectorRunsTypedCollectorsInOnePass) {
  MultiCollector multi;
  EXPECT_FALSE(multi.requires_scoring());
  const size_t count = multi.add(std::make_shared<BoxedCollector<Count>>(Count()));
  const size_t histogram = multi.add(
      std::make_shared<BoxedCollector<HistogramCollector>>(HistogramCollector("price", 10, 5, 3)));
  EXPECT_FALSE(multi.requires_scoring());
  auto fruit = searcher_.search(term("red"), multi);
  ASSERT_TRUE(fruit.has_value()) << fruit.error().to_string();
  EXPECT_EQ(std::any_cast<uint64_t>(*fruit->fruits[count]), 5u);
  // red: 9, 10, 15, 25 and the missing one.
  EXPECT_EQ(std::any_cast<std::vector<uint64_t>>(*fruit->fruits[histogram]),
            (std::vector<uint64_t>{1, 1, 0}));
}

TEST(FacetDepth, CountsPathSeparators) {
  const uint8_t two_segments[] = {'a', 0, 'b'};
  EXPECT_EQ(facet_depth(two_segments), 1u);
  EXPECT_EQ(facet_depth({}), 0u);
}

}  // namespace
}  // namespace tessivo
