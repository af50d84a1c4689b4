// The facet collector: children of requested facets counted once per
// document, the root's first segments, merging and the rank of hits.
#include "tessivo/collector/facet_collector.h"

#include <gtest/gtest.h>

#include "query/query_test_support.h"
#include "tessivo/query/simple_queries.h"

namespace tessivo {
namespace {

Facet facet(const char* path) { return *Facet::from_text(path); }

FacetCounts counts(std::initializer_list<std::pair<const char*, uint64_t>> entries) {
  FacetCounts out;
  for (const auto& [path, n] : entries) out[facet(path)] = n;
  return out;
}

class FacetCollectorTest : public ::testing::Test {
 protected:
  FacetCollectorTest() : index_(make_index()), searcher_(query_testing::searcher_of(index_)) {}
  // Two segments; the deleted document of the first is not counted.
  static Index make_index() {
    SchemaBuilder b = Schema::builder();
    const Field tags = b.add_field(FieldEntry::new_facet("tags", FacetOptions{}));
    const auto doc = [&](std::initializer_list<const char*> paths) {
      CompactDoc d;
      for (const char* p : paths) d.add_facet(tags, facet(p));
      return d;
    };
    std::vector<query_testing::DocSegment> segments(2);
    segments[0].docs.push_back(doc({"/a/x/1", "/a/x"}));
    segments[0].docs.push_back(doc({"/a/y"}));
    segments[0].docs.push_back(doc({"/b"}));
    segments[0].docs.push_back(doc({"/a/y"}));
    segments[0].deleted = {3};
    segments[1].docs.push_back(doc({"/a/x"}));
    segments[1].docs.push_back(doc({"/c/z"}));
    return query_testing::index_of_docs(b.build(), std::move(segments));
  }
  FacetCounts search(std::initializer_list<const char*> requested) const {
    FacetCollector collector("tags");
    for (const char* r : requested) collector.add_facet(facet(r));
    auto found = searcher_.search(AllQuery(), collector);
    EXPECT_TRUE(found.has_value()) << found.error().to_string();
    return found ? *found : FacetCounts{};
  }

  Index index_;
  Searcher searcher_;
};

TEST_F(FacetCollectorTest, CountsTheChildrenOfRequestedFacets) {
  struct Case {
    std::initializer_list<const char*> requested;
    FacetCounts expected;
  };
  const Case cases[] = {
      {{"/a"}, counts({{"/a/x", 2}, {"/a/y", 1}})},
      {{"/a/x"}, counts({{"/a/x/1", 1}})},
      {{"/a", "/c"}, counts({{"/a/x", 2}, {"/a/y", 1}, {"/c/z", 1}})},
      {{"/"}, counts({{"/a", 3}, {"/b", 1}, {"/c", 1}})},
      {{"/d"}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(search(c.requested), c.expected);
}

TEST_F(FacetCollectorTest, MergesCountsFacetByFacet) {
  const FacetCollector collector("tags");
  EXPECT_EQ(*collector.merge_fruits({counts({{"/a/x", 2}}), counts({{"/a/x", 3}, {"/a/y", 1}})}),
            counts({{"/a/x", 5}, {"/a/y", 1}}));
}

TEST_F(FacetCollectorTest, HitsRankByCountThenFacet) {
  EXPECT_LT((FacetHit{5, facet("/a/z")}), (FacetHit{3, facet("/a/b")}));
  EXPECT_LT((FacetHit{3, facet("/a/b")}), (FacetHit{3, facet("/a/c")}));
  EXPECT_FALSE((FacetHit{3, facet("/a/c")}) < (FacetHit{3, facet("/a/b")}));
}

TEST_F(FacetCollectorTest, AFieldThatIsNoFacetFieldIsRefused) {
  auto found = searcher_.search(AllQuery(), FacetCollector("nothing"));
  EXPECT_FALSE(found.has_value());
}

}  // namespace
}  // namespace tessivo
