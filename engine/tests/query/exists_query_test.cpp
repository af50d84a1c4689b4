// Exists queries: documents with any value in a fast field, over JSON
// sub-paths evaluated document by document (up to 3 columns) or through a
// bit set (from 4), full columns, and the field checks.
#include "tessivo/query/exists_query.h"

#include <gtest/gtest.h>

#include "query/query_test_support.h"

namespace tessivo {
namespace {

// One segment; document i gets the JSON members of members[i] (each a
// u64) and, when `priced`, a price.
Index make_index(const std::vector<std::vector<std::string>>& members,
                 const std::vector<bool>& priced) {
  // members and priced run in parallel and must have the same length, as priced is indexed without
  // a check.
  SchemaBuilder b = Schema::builder();
  JsonObjectOptions json;
  json.fast = FastFieldTextOptions::is_enabled(true);
  json.expand_dots_enabled = true;  // "a.x" is x under a
  const Field attrs = b.add_field(FieldEntry::new_json("attrs", json));
  const Field price = b.add_field(FieldEntry::new_u64("price", NumericOptions{.fast = true}));
  const Field all = b.add_field(FieldEntry::new_u64("all", NumericOptions{.fast = true}));
  // This field is not fast and no document fills it; it is there for the refusal test at the end.
  b.add_field(FieldEntry::new_u64("indexed", NumericOptions{.indexed = true}));
  std::vector<query_testing::DocSegment> segments(1);
  for (size_t i = 0; i < members.size(); ++i) {
    CompactDoc d;
    std::map<std::string, OwnedValue> object;
    for (const auto& m : members[i]) object[m] = OwnedValue::u64(i);
    // A document without members gets no attrs value at all, not an empty object.
    if (!object.empty()) d.add_object(attrs, object);
    if (priced[i]) d.add_u64(price, 10 + i);
    // Each document gets this value, which makes the column full, in contrast to the optional
    // price.
    d.add_u64(all, 1);
    segments[0].docs.push_back(std::move(d));
  }
  return query_testing::index_of_docs(b.build(), std::move(segments));
}

std::vector<uint32_t> docs(const Index& index, const ExistsQuery& q, float boost = 1.0f) {
  // The searcher is held in a local so that its segment reader stays valid while the documents are
  // walked.
  const Searcher searcher = query_testing::searcher_of(index);
  // The weight is compiled from the schema alone, with scoring disabled. The final true makes the
  // helper check that every score equals the boost.
  return query_testing::matching_docs(q, EnableScoring::disabled_from_schema(index.schema()),
                                      searcher.segment_reader(0), boost, true);
}

// Documents 0 and 3 of six have a price.
const std::vector<bool> kPriced = {true, false, false, true, false, false};

TEST(ExistsQuery, ThreeAndFourColumnsGiveTheSameDocuments) {
  // The same documents hold values, under three paths and under four.
  const Index three = make_index({{"a"}, {}, {"b"}, {"c"}, {}, {"a", "c"}}, kPriced);
  const Index four = make_index({{"a"}, {}, {"b"}, {"d"}, {}, {"c", "d"}}, kPriced);
  const std::vector<uint32_t> expected = {0, 2, 3, 5};
  // Confirms that the two indexes really have 3 and 4 columns. Otherwise both queries could take
  // the same route and the comparison would show nothing.
  for (auto [index, columns] : {std::pair{&three, 3u}, {&four, 4u}}) {
    auto handles = query_testing::searcher_of(*index)
                       .segment_reader(0)
                       .fast_fields()
                       .dynamic_subpath_column_handles("attrs");
    ASSERT_TRUE(handles.has_value());
    EXPECT_EQ(handles->size(), columns);
  }
  // Document 5 has values in two columns in both indexes and must still come out once.
  EXPECT_EQ(docs(three, ExistsQuery("attrs", true), 2.0f), expected);
  EXPECT_EQ(docs(four, ExistsQuery("attrs", true), 2.0f), expected);
}

TEST(ExistsQuery, SubpathsCountOnlyWhenAsked) {
  const Index index = make_index({{"a"}, {"a.x"}, {"b"}, {}, {"a.y", "a"}, {}}, kPriced);
  // Document 1 has just a.x, so it counts only with sub-paths. Document 4 has a itself besides a.y
  // and matches either way.
  EXPECT_EQ(docs(index, ExistsQuery("attrs.a")), (std::vector<uint32_t>{0, 4}));
  EXPECT_EQ(docs(index, ExistsQuery("attrs.a", true)), (std::vector<uint32_t>{0, 1, 4}));
}

TEST(ExistsQuery, OptionalAndFullColumns) {
  const Index index = make_index({{}, {}, {}, {}, {}, {}}, kPriced);
  EXPECT_EQ(docs(index, ExistsQuery("price")), (std::vector<uint32_t>{0, 3}));
  EXPECT_EQ(docs(index, ExistsQuery("all"), 3.0f), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
  // No document has a member, so there is no column under attrs; the result is an empty list and
  // not an error.
  EXPECT_EQ(docs(index, ExistsQuery("attrs", true)), std::vector<uint32_t>{});
}

TEST(ExistsQuery, SeekNeverMovesBackwardsAndExplains) {
  const Index index = make_index({{}, {}, {}, {}, {}, {}}, kPriced);
  const Searcher searcher = query_testing::searcher_of(index);
  auto w = ExistsQuery("price").weight(EnableScoring::disabled_from_schema(index.schema()));
  ASSERT_TRUE(w.has_value());
  auto s = (*w)->scorer(searcher.segment_reader(0), 1.0f);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->seek(2), 3u);
  EXPECT_EQ((*s)->seek(1), 3u);
  // Prices are on documents 0 and 3. The seek to 2 has left 0 behind, so the count covers what
  // remains from 3 on: 1, not 2.
  EXPECT_EQ((*s)->count_including_deleted(), 1u);
  auto e = (*w)->explain(searcher.segment_reader(0), 3);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->description(), "ExistsQuery");
  // Document 1 has no price, so there is no match to explain and the call yields an error.
  EXPECT_FALSE((*w)->explain(searcher.segment_reader(0), 1).has_value());
}

TEST(ExistsQuery, RefusesUnknownAndNonFastFields) {
  const Index index = make_index({{}}, {false});
  // The field checks run while the weight is compiled and need just the schema, so a wrong field
  // is reported before a segment is read.
  auto unknown = ExistsQuery("nothing").weight(EnableScoring::disabled_from_schema(index.schema()));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), TessivoError::Kind::FieldNotFound);
  // The field exists and is indexed, yet it is refused, because the query reads fast columns.
  auto slow = ExistsQuery("indexed").weight(EnableScoring::disabled_from_schema(index.schema()));
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().text(), "Field indexed is not a fast field.");
}

}  // namespace
}  // namespace tessivo
