// Ranges on fast-field columns and the range query's choice between the
// column and the term dictionary, over one segment of 1,000 documents.
#include "tessivo/query/fast_field_range.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "query/query_test_support.h"

namespace tessivo {
namespace {

using B = TermBound;
constexpr uint32_t kDocs = 1000;

std::string tag(uint32_t i) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "t%04u", i);
  return buf;
}

class FastFieldRangeTest : public ::testing::Test {
 protected:
  FastFieldRangeTest() : index_(make_index()), searcher_(query_testing::searcher_of(index_)) {}

  // Document i: price i unless i % 7 == 3; multi {i, i + 1000}; score
  // i - 500; tag t0000 + i; flag i even; slow i (indexed, no column); a
  // facet /f/<i % 3>; a JSON object that is indexed only.
  static Index make_index() {
    SchemaBuilder b = Schema::builder();
    const Field price = b.add_field(FieldEntry::new_u64("price", NumericOptions{.fast = true}));
    const Field all = b.add_field(FieldEntry::new_u64("all", NumericOptions{.fast = true}));
    const Field multi = b.add_field(FieldEntry::new_u64("multi", NumericOptions{.fast = true}));
    const Field score = b.add_field(FieldEntry::new_i64("score", NumericOptions{.fast = true}));
    const Field tags = b.add_text_field("tag", RAW_TEXT | FAST_FLAG);
    const Field flag = b.add_field(FieldEntry::new_bool("flag", NumericOptions{.fast = true}));
    const Field slow = b.add_field(FieldEntry::new_u64("slow", NumericOptions{.indexed = true}));
    const Field cat = b.add_field(FieldEntry::new_facet("cat", FacetOptions{}));
    b.add_field(FieldEntry::new_json("attrs", JsonObjectOptions(TOKENIZED_TEXT)));
    std::vector<query_testing::DocSegment> segments(1);
    for (uint32_t i = 0; i < kDocs; ++i) {
      CompactDoc d;
      if (i % 7 != 3) d.add_u64(price, i);
      d.add_u64(all, i);
      d.add_u64(multi, i);
      d.add_u64(multi, i + 1000);
      d.add_i64(score, static_cast<int64_t>(i) - 500);
      d.add_text(tags, tag(i));
      d.add_bool(flag, i % 2 == 0);
      d.add_u64(slow, i);
      d.add_facet(cat, *Facet::from_text("/f/" + std::to_string(i % 3)));
      segments[0].docs.push_back(std::move(d));
    }
    return query_testing::index_of_docs(b.build(), std::move(segments));
  }
  Field field(const char* name) const { return index_.schema().get_field(name).value(); }
  Term u(const char* f, uint64_t v) const { return Term::from_field_u64(field(f), v); }

  Result<std::unique_ptr<Weight>> weight_of(const Query& q) const {
    return q.weight(EnableScoring::disabled_from_schema(index_.schema()));
  }
  std::vector<uint32_t> docs(const Query& q) const {
    return query_testing::matching_docs(q, EnableScoring::disabled_from_schema(index_.schema()),
                                        searcher_.segment_reader(0), 1.0f, true);
  }
  std::string error_of(const Query& q) const {
    auto w = weight_of(q);
    if (!w) return w.error().text();
    auto s = (*w)->scorer(searcher_.segment_reader(0), 1.0f);
    return s ? "no error" : s.error().text();
  }
  template <typename Keep>
  static std::vector<uint32_t> where(Keep keep) {
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < kDocs; ++i)
      if (keep(i)) out.push_back(i);
    return out;
  }

  Index index_;
  Searcher searcher_;
};

TEST_F(FastFieldRangeTest, UnsignedBoundsOfEveryKind) {
  const auto priced = [](uint32_t i) { return i % 7 != 3; };
  struct Case {
    TermBounds bounds;
    std::vector<uint32_t> expected;
  };
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  const Case cases[] = {
      {{B::included(u("price", 3)), B::excluded(u("price", 7))}, {4, 5, 6}},
      {{B::excluded(u("price", 5)), B::excluded(u("price", 5))}, {}},
      {{B::excluded(u("price", max)), B::unbounded()}, {}},
      {{B::unbounded(), B::excluded(u("price", 0))}, {}},
      {{B::included(u("price", 996)), B::unbounded()}, {996, 998, 999}},  // 997 has none
      {{B::included(u("price", 2000)), B::unbounded()}, {}},
      {{B::unbounded(), B::included(u("price", max))}, where(priced)},
      {{B::included(u("price", 100)), B::included(u("price", 900))},
       where([&](uint32_t i) { return priced(i) && i >= 100 && i <= 900; })},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(docs(FastFieldRangeQuery(cases[i].bounds)), cases[i].expected) << "case " << i;
}

TEST_F(FastFieldRangeTest, AFullColumnShortCutsAndMultipleValuesCountOnce) {
  auto w = weight_of(FastFieldRangeQuery({B::included(u("all", 0)), B::unbounded()}));
  ASSERT_TRUE(w.has_value());
  auto s = (*w)->scorer(searcher_.segment_reader(0), 2.0f);
  ASSERT_TRUE(s.has_value());
  EXPECT_NE(dynamic_cast<ConstScorer*>(s->get()), nullptr);
  EXPECT_EQ((*s)->count_including_deleted(), kDocs);
  // Every document holds two values in the range, across batch boundaries.
  EXPECT_EQ(docs(FastFieldRangeQuery({B::unbounded(), B::included(u("multi", 5000))})),
            where([](uint32_t) { return true; }));
  EXPECT_EQ(
      docs(FastFieldRangeQuery({B::included(u("multi", 999)), B::included(u("multi", 1001))})),
      (std::vector<uint32_t>{0, 1, 999}));
}

TEST_F(FastFieldRangeTest, SignedTextAndBooleanColumns) {
  const Field score = field("score"), tags = field("tag");
  EXPECT_EQ(docs(FastFieldRangeQuery({B::included(Term::from_field_i64(score, -2)),
                                      B::included(Term::from_field_i64(score, 1))})),
            (std::vector<uint32_t>{498, 499, 500, 501}));
  EXPECT_EQ(docs(FastFieldRangeQuery({B::excluded(Term::from_field_text(tags, tag(10))),
                                      B::included(Term::from_field_text(tags, "t0013"))})),
            (std::vector<uint32_t>{11, 12, 13}));
  // Keys between the terms: "t00105" lies between t0010 and t0011.
  EXPECT_EQ(docs(FastFieldRangeQuery({B::included(Term::from_field_text(tags, "t00105")),
                                      B::excluded(Term::from_field_text(tags, "t0012"))})),
            (std::vector<uint32_t>{11}));
  const std::string refused = error_of(FastFieldRangeQuery(
      {B::included(Term::from_field_bool(field("flag"), false)), B::unbounded()}));
  EXPECT_TRUE(refused.starts_with("Expected term with u64, i64, f64 or date, but got ")) << refused;
}

TEST_F(FastFieldRangeTest, SeeksNeverMoveBackwards) {
  auto w = weight_of(FastFieldRangeQuery({B::included(u("price", 0)), B::unbounded()}));
  ASSERT_TRUE(w.has_value());
  auto s = (*w)->scorer(searcher_.segment_reader(0), 1.0f);
  ASSERT_TRUE(s.has_value());
  struct Step {
    uint32_t target;
    uint32_t lands;
  };
  // Documents 10, 500 and 990 have no price.
  for (const Step st : {Step{10, 11}, Step{200, 200}, Step{199, 200}, Step{500, 501},
                        Step{501, 501}, Step{990, 991}, Step{999, 999}})
    EXPECT_EQ((*s)->seek(st.target), st.lands) << st.target;
  EXPECT_EQ((*s)->seek_danger(1000), (SeekDanger{false, kTerminated}));
}

TEST_F(FastFieldRangeTest, BatchesGrowUnlessASeekJumpsFar) {
  auto column = searcher_.segment_reader(0).fast_fields().u64_lenient("price");
  ASSERT_TRUE(column.has_value() && *column);
  RangeDocSet set(0, 2000, (*column)->first);
  struct Step {
    uint32_t target;
    uint32_t lands;
    uint32_t batch;  // documents per batch of the next fetch
  };
  // The first seek starts again at 128; seeks up to 127 apart keep the
  // size, each fetch that does not reach the end doubles it; the jump to
  // 900 starts again at 128, and the last batch reaches the end.
  for (const Step st : {Step{10, 11, 128}, Step{100, 100, 128}, Step{200, 200, 256},
                        Step{300, 300, 256}, Step{330, 330, 512}, Step{900, 900, 128}}) {
    EXPECT_EQ(set.seek(st.target), st.lands) << st.target;
    EXPECT_EQ(set.batch_size(), st.batch) << st.target;
  }
}

TEST_F(FastFieldRangeTest, TheRangeQueryChoosesItsPath) {
  const auto is_column = [&](const Query& q) {
    auto w = weight_of(q);
    return w && dynamic_cast<const FastFieldRangeWeight*>(w->get()) != nullptr;
  };
  const auto is_terms = [&](const Query& q) {
    auto w = weight_of(q);
    return w && dynamic_cast<const InvertedIndexRangeWeight*>(w->get()) != nullptr;
  };
  EXPECT_TRUE(is_column(RangeQuery({B::included(u("price", 1)), B::unbounded()})));
  const RangeQuery slow({B::included(u("slow", 3)), B::excluded(u("slow", 6))});
  EXPECT_TRUE(is_terms(slow));
  EXPECT_EQ(docs(slow), (std::vector<uint32_t>{3, 4, 5}));
  const Term f1 = Term::from_facet(field("cat"), *Facet::from_text("/f/1"));
  const RangeQuery facets({B::included(f1), B::included(f1)});
  EXPECT_TRUE(is_terms(facets));
  EXPECT_EQ(docs(facets).size(), 333u);
  EXPECT_EQ(docs(FastFieldRangeQuery({B::included(f1), B::included(f1)})), docs(facets));
  const Term json = Term::from_field_json_path(field("attrs"), "a", false);
  EXPECT_EQ(error_of(RangeQuery({B::included(json), B::unbounded()})),
            "RangeQuery on JSON is only supported for fast fields currently");
}

}  // namespace
}  // namespace tessivo

namespace tessivo {
namespace {

// Document i of ten: attrs.n = i (u64), attrs.s = i - 5 (i64), attrs.f =
// i / 2 (f64), attrs.t = "w<i>", attrs.b a boolean.
class JsonRangeTest : public ::testing::Test {
 protected:
  JsonRangeTest() : index_(make_index()), searcher_(query_testing::searcher_of(index_)) {}
  static Index make_index() {
    SchemaBuilder b = Schema::builder();
    JsonObjectOptions json;
    json.fast = FastFieldTextOptions::is_enabled(true);
    const Field attrs = b.add_field(FieldEntry::new_json("attrs", json));
    std::vector<query_testing::DocSegment> segments(1);
    for (int i = 0; i < 10; ++i) {
      CompactDoc d;
      d.add_object(attrs, {{"n", OwnedValue::u64(static_cast<uint64_t>(i))},
                           {"s", OwnedValue::i64(i - 5)},
                           {"f", OwnedValue::f64(i / 2.0)},
                           {"t", OwnedValue::str("w" + std::to_string(i))},
                           {"b", OwnedValue::boolean(i % 2 == 0)}});
      segments[0].docs.push_back(std::move(d));
    }
    return query_testing::index_of_docs(b.build(), std::move(segments));
  }
  Term path(const char* p) const {
    return Term::from_field_json_path(index_.schema().get_field("attrs").value(), p, false);
  }
  Term u(const char* p, uint64_t v) const {
    Term t = path(p);
    t.append_type_and_u64(v);
    return t;
  }
  Term i(const char* p, int64_t v) const {
    Term t = path(p);
    t.append_type_and_i64(v);
    return t;
  }
  Term f(const char* p, double v) const {
    Term t = path(p);
    t.append_type_and_f64(v);
    return t;
  }
  std::vector<uint32_t> docs(TermBounds bounds) const {
    return query_testing::matching_docs(RangeQuery(std::move(bounds)),
                                        EnableScoring::disabled_from_schema(index_.schema()),
                                        searcher_.segment_reader(0));
  }
  static std::vector<uint32_t> span(uint32_t from, uint32_t to) {
    std::vector<uint32_t> out;
    for (uint32_t d = from; d <= to; ++d) out.push_back(d);
    return out;
  }

  Index index_;
  Searcher searcher_;
};

TEST_F(JsonRangeTest, EachBoundConvertsFromItsOwnTypeToTheColumns) {
  const uint64_t big = uint64_t{1} << 63;
  struct Case {
    TermBounds bounds;
    std::vector<uint32_t> expected;
  };
  const Case cases[] = {
      {{B::included(u("n", 2)), B::included(u("n", 4))}, span(2, 4)},
      {{B::included(f("n", 2.0)), B::excluded(f("n", 4.0))}, span(2, 3)},
      {{B::excluded(f("n", 2.5)), B::excluded(f("n", 4.5))}, span(3, 4)},  // inward
      {{B::unbounded(), B::included(f("n", -0.5))}, {}},
      {{B::unbounded(), B::included(i("n", -1))}, {}},
      {{B::included(i("n", -3)), B::included(u("n", 1))}, span(0, 1)},
      {{B::included(u("s", big)), B::unbounded()}, {}},
      {{B::unbounded(), B::included(u("s", 2))}, span(0, 7)},
      {{B::included(f("s", -2.5)), B::included(f("s", 1.5))}, span(3, 6)},
      {{B::included(u("f", 1)), B::included(u("f", 2))}, span(2, 4)},
      {{B::included(i("f", -1)), B::unbounded()}, span(0, 9)},
  };
  for (size_t k = 0; k < std::size(cases); ++k)
    EXPECT_EQ(docs(cases[k].bounds), cases[k].expected) << "case " << k;
}

TEST_F(JsonRangeTest, TextBoundsAndUnsupportedTypes) {
  Term w3 = path("t"), w5 = path("t");
  w3.append_type_and_str("w3");
  w5.append_type_and_str("w5");
  EXPECT_EQ(docs({B::included(w3), B::included(w5)}), span(3, 5));
  Term yes = path("b");
  yes.append_type_and_bool(true);
  auto w = RangeQuery({B::included(yes), B::unbounded()})
               .weight(EnableScoring::disabled_from_schema(index_.schema()));
  ASSERT_TRUE(w.has_value());
  auto s = (*w)->scorer(searcher_.segment_reader(0), 1.0f);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "unsupported value bytes type in json term value_bytes Json");
}

}  // namespace
}  // namespace tessivo

namespace tessivo {
namespace {

Ipv6Addr address(uint8_t last, uint8_t fill = 0) {
  Ipv6Addr a;
  a.fill(fill);
  a[15] = last;
  return a;
}

TEST(IpRange, AddressesAreRangedAsNumbers) {
  SchemaBuilder b = Schema::builder();
  const Field ip = b.add_field(FieldEntry::new_ip_addr("ip", IpAddrOptions{.fast = true}));
  std::vector<query_testing::DocSegment> segments(1);
  for (int last : {1, 5, 9, -1}) {
    CompactDoc d;
    if (last >= 0) d.add_ip_addr(ip, address(static_cast<uint8_t>(last)));
    segments[0].docs.push_back(std::move(d));
  }
  const Index index = query_testing::index_of_docs(b.build(), std::move(segments));
  const Searcher searcher = query_testing::searcher_of(index);
  const auto t = [&](uint8_t last, uint8_t fill = 0) {
    return Term::from_field_ip_addr(ip, address(last, fill));
  };
  struct Case {
    TermBounds bounds;
    std::vector<uint32_t> expected;
  };
  const Case cases[] = {
      {{B::included(t(2)), B::excluded(t(9))}, {1}},
      {{B::unbounded(), B::included(t(5))}, {0, 1}},
      {{B::excluded(t(1)), B::unbounded()}, {1, 2}},
      {{B::excluded(t(0xFF, 0xFF)), B::unbounded()}, {}},
      {{B::unbounded(), B::excluded(t(0))}, {}},
  };
  for (size_t k = 0; k < std::size(cases); ++k)
    EXPECT_EQ(query_testing::matching_docs(FastFieldRangeQuery(cases[k].bounds),
                                           EnableScoring::disabled_from_schema(index.schema()),
                                           searcher.segment_reader(0)),
              cases[k].expected)
        << "case " << k;
}

}  // namespace
}  // namespace tessivo
