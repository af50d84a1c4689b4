// The per-segment side of composite sources: columns in visiting order,
// after values translated into each column's value space, interval checks,
// the ordering of typed key values, and the trimming and final pages of
// merged composite results.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "query/doc_index_support.h"
#include "query/query_test_support.h"
#include "tessivo/aggregation/bucket/composite_collector.h"
#include "tessivo/columnar/monotonic_mapping.h"

namespace tessivo::aggregation {
namespace {

using columnar::ColumnType;
using columnar::U64Code;
using Kind = PrecomputedAfterKey::Kind;

// Flipping the top bit of a two's complement number turns signed order into unsigned order: -1
// becomes 0x7FFFFFFFFFFFFFFF, 0 becomes 0x8000000000000000 and 1 becomes 0x8000000000000001.
constexpr uint64_t kSign = uint64_t{1} << 63;

// Uses EXPECT and not ASSERT because a fatal assertion needs a function that returns void. After a
// failure the caller gets a default request with the test already marked failed, so callers must
// cope with an empty source list.
CompositeAggregation composite(std::string_view text) {
  auto v = pw::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  if (!v) return {};
  auto req = composite_aggregation_from_json(*v);
  // The streamed part runs only when the check fails, so error() is not touched on a result that
  // holds a value.
  EXPECT_TRUE(req.has_value()) << text << " " << req.error().to_string();
  return req ? std::move(*req) : CompositeAggregation{};
}

// Empty text stands for the first page, which has no after key. Text that does not parse also
// yields nullopt, but it records a failure first, so the two cannot be confused in a passing test.
std::optional<AfterKey> after(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto key = AfterKey::from_text(text);
  EXPECT_TRUE(key.has_value()) << text;
  return key ? std::optional(*key) : std::nullopt;
}

// One segment: "mixed" a JSON field whose leaf "v" holds text, integers
// and booleans; numeric fields i, u, f, a date field and a text field s
// with the terms "b" and "d"; "flag" a bool field alone.
class CompositeAccessorsTest : public ::testing::Test {
 protected:
  CompositeAccessorsTest() : index_(make()), searcher_(query_testing::searcher_of(index_)) {}

  // Builds four documents, n = 0 to 3. Expected values in the tests rest on these: i holds -1, 0,
  // 1, 2; u holds 0, 3, 6, 9; f holds 0, 0.5, 1, 1.5; s alternates "b" and "d", giving them the
  // term ordinals 0 and 1; when holds midnight of days 0 to 3. Changing a term here shifts the
  // ordinals expected for s.
  static Index make() {
    SchemaBuilder b = Schema::builder();
    const Field mixed =
        b.add_field(FieldEntry::new_json("mixed", JsonObjectOptions(RAW_TEXT | FAST_FLAG)));
    const Field i = b.add_field(FieldEntry::new_i64("i", NumericOptions{.fast = true}));
    const Field u = b.add_field(FieldEntry::new_u64("u", NumericOptions{.fast = true}));
    const Field f = b.add_field(FieldEntry::new_f64("f", NumericOptions{.fast = true}));
    const Field s = b.add_text_field("s", RAW_TEXT | FAST_FLAG);
    const Field flag = b.add_field(FieldEntry::new_bool("flag", NumericOptions{.fast = true}));
    const Field when = b.add_field(FieldEntry::new_date("when", DateOptions{.fast = true}));
    // One plan entry puts all documents in a single segment. reader() takes the front segment and
    // would see just part of the data if there were more.
    std::vector<query_testing::DocSegment> plan(1);
    // Three value types under the same path give three columns, so one terms source has to visit
    // Bool, Str and I64 in turn.
    const std::vector<OwnedValue> mixed_values = {OwnedValue::str("a"), OwnedValue::i64(5),
                                                  OwnedValue::boolean(true), OwnedValue::str("c")};
    for (size_t n = 0; n < 4; ++n) {
      CompactDoc d;
      d.add_object(mixed, {{"v", mixed_values[n]}});
      d.add_i64(i, static_cast<int64_t>(n) - 1);
      d.add_u64(u, n * 3);
      d.add_f64(f, 0.5 * static_cast<double>(n));
      d.add_text(s, n % 2 == 0 ? "b" : "d");
      d.add_bool(flag, n % 2 == 0);
      d.add_date(when, DateTime::from_timestamp_secs(static_cast<int64_t>(n) * 86'400));
      plan[0].docs.push_back(std::move(d));
    }
    return query_testing::index_of_docs(b.build(), std::move(plan));
  }

  const SegmentReader& reader() const { return searcher_.segment_readers().front(); }

  // Runs one request through parsing and build_for_source. The request must hold exactly one
  // source; the early return keeps front() from being called on an empty list, which would be
  // undefined. Errors of build_for_source come back to the caller, so tests can check refusals
  // too.
  Result<CompositeSourceAccessors> build(std::string_view request, std::string_view after_text) {
    const CompositeAggregation req = composite(request);
    EXPECT_EQ(req.sources.size(), 1u) << request;
    if (req.sources.empty()) return std::unexpected(TessivoError::invalid_argument("no source"));
    return build_for_source(reader(), req.sources.front(), after(after_text));
  }

  // Declaration order matters: members are initialised in this order, and searcher_ is built from
  // index_.
  Index index_;
  Searcher searcher_;
};

std::vector<ColumnType> types_of(const CompositeSourceAccessors& a) {
  std::vector<ColumnType> out;
  for (const CompositeAccessor& c : a.accessors) out.push_back(c.column_type);
  return out;
}

TEST_F(CompositeAccessorsTest, TermsColumnsInVisitingOrderWithTheAfterKeysColumn) {
  // In these cases a key that keeps a whole column depends on direction: {Next, 0} ascending,
  // since every code is at least 0, and {AfterLast, 0} descending, since every code lies below the
  // after value.
  struct Case {
    const char* request;
    const char* after;
    std::vector<ColumnType> order;
    // Index into order of the first column that can still hold values past the after key. It
    // equals the number of columns when none can: with nulls last, a null after value gives 3 for
    // the three columns of mixed.v.
    size_t first_accessor;
    // Expressed in the value space of the column at first_accessor. For "i64:5" ascending that is
    // column 2, I64, so the code of 5 is exact. For "str:zz" it is column 1, Str, where no ordinal
    // reaches the maximum and the column gives nothing, while the I64 column after it is read in
    // full.
    PrecomputedAfterKey key;
  };
  const std::vector<Case> cases = {
      // Ascending: Bool, Str, numbers; descending the reverse.
      {R"({"sources": [{"m": {"terms": {"field": "mixed.v"}}}], "size": 3})",
       "",
       {ColumnType::Bool, ColumnType::Str, ColumnType::I64},
       0,
       {Kind::Next, 0}},
      {R"({"sources": [{"m": {"terms": {"field": "mixed.v", "order": "desc"}}}], "size": 3})",
       "",
       {ColumnType::I64, ColumnType::Str, ColumnType::Bool},
       0,
       {Kind::AfterLast, 0}},
      // An integer after value skips the text column ascending and points
      // at the first column of rank <= 3 descending.
      {R"({"sources": [{"m": {"terms": {"field": "mixed.v"}}}], "size": 3})",
       "i64:5",
       {ColumnType::Bool, ColumnType::Str, ColumnType::I64},
       2,
       {Kind::Exact, U64Code<int64_t>::to_u64(5)}},
      {R"({"sources": [{"m": {"terms": {"field": "mixed.v", "order": "desc"}}}], "size": 3})",
       "i64:5",
       {ColumnType::I64, ColumnType::Str, ColumnType::Bool},
       0,
       {Kind::Exact, U64Code<int64_t>::to_u64(5)}},
      // A text after value on a field of one bool column, descending: the
      // bool column lies wholly after it.
      {R"({"sources": [{"b": {"terms": {"field": "flag", "order": "desc"}}}], "size": 3})",
       "str:m",
       {ColumnType::Bool},
       0,
       {Kind::AfterLast, 0}},
      // A text after value above every text of an ascending mixed field:
      // nothing of the text column, all of the numbers.
      {R"({"sources": [{"m": {"terms": {"field": "mixed.v"}}}], "size": 3})",
       "str:zz",
       {ColumnType::Bool, ColumnType::Str, ColumnType::I64},
       1,
       {Kind::Next, std::numeric_limits<uint64_t>::max()}},
      // Null after values: every column when nulls sort first, none when last.
      {R"({"sources": [{"m": {"terms": {"field": "mixed.v", "missing_bucket": true}}}],
           "size": 3})",
       "null:",
       {ColumnType::Bool, ColumnType::Str, ColumnType::I64},
       0,
       {Kind::Next, 0}},
      {R"({"sources": [{"m": {"terms": {"field": "mixed.v", "missing_bucket": true,
                                         "missing_order": "last"}}}], "size": 3})",
       "null:",
       {ColumnType::Bool, ColumnType::Str, ColumnType::I64},
       3,
       {Kind::Next, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.request) + " after " + c.after);
    auto got = build(c.request, c.after);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(types_of(*got), c.order);
    EXPECT_EQ(got->first_accessor, c.first_accessor);
    EXPECT_EQ(got->after_key, c.key);
    // Every accessor carries the field's text column when it has one.
    const bool has_text = std::ranges::find(c.order, ColumnType::Str) != c.order.end();
    for (const CompositeAccessor& a : got->accessors)
      EXPECT_EQ(a.str_dict_column.has_value(), has_text);
  }
}

TEST_F(CompositeAccessorsTest, AfterValuesTranslatedOntoEachColumnType) {
  // Expected keys are built with the columns' own codes, so a case can name a plain number and
  // still be compared with the unsigned form.
  const auto f64 = [](double v) { return U64Code<double>::to_u64(v); };
  const auto i64 = [](int64_t v) { return U64Code<int64_t>::to_u64(v); };
  struct Case {
    const char* field;
    const char* after;
    // Exact means the after value itself can be represented in the column's type; Next holds the
    // first representable value above it. On u, 2.5 gives Next 3 and -1 gives Next 0, while 1e20
    // is beyond the largest 64-bit value and gives AfterLast.
    PrecomputedAfterKey key;
  };
  // For numbers the translation looks at the type, not at the stored data: -4 is Exact on i
  // although no document holds it. Text goes through the term dictionary instead: "c" falls
  // between "b" (0) and "d" (1) and gives Next 1, and "e", past the last term, gives Next with the
  // maximum code and not AfterLast.
  const std::vector<Case> cases = {
      {"u", "f64:2.5", {Kind::Next, 3}},
      {"u", "f64:-1", {Kind::Next, 0}},
      {"u", "f64:1e20", {Kind::AfterLast, 0}},
      {"u", "f64:6", {Kind::Exact, 6}},
      {"u", "i64:-5", {Kind::Next, 0}},
      {"u", "i64:7", {Kind::Exact, 7}},
      {"u", "u64:7", {Kind::Exact, 7}},
      {"i", "u64:9223372036854775808", {Kind::AfterLast, 0}},
      {"i", "u64:3", {Kind::Exact, i64(3)}},
      {"i", "i64:-4", {Kind::Exact, i64(-4)}},
      {"i", "f64:-3.5", {Kind::Next, i64(-3)}},
      {"i", "f64:-1e300", {Kind::Next, 0}},
      {"i", "f64:inf", {Kind::AfterLast, 0}},
      {"f", "f64:1.5", {Kind::Exact, f64(1.5)}},
      {"f", "f64:-0", {Kind::Exact, f64(0.0)}},
      {"f", "i64:3", {Kind::Exact, f64(3.0)}},
      // 2^53 + 1 is no float: the float above it, 2^53 + 2.
      {"f", "i64:9007199254740993", {Kind::Next, f64(9007199254740994.0)}},
      {"f", "u64:18446744073709551615", {Kind::Next, f64(18446744073709551616.0)}},
      {"s", "str:b", {Kind::Exact, 0}},
      {"s", "str:c", {Kind::Next, 1}},
      {"s", "str:a", {Kind::Next, 0}},
      {"s", "str:e", {Kind::Next, std::numeric_limits<uint64_t>::max()}},
      {"flag", "bool:true", {Kind::Exact, 1}},
      {"when", "dt:86400000000000", {Kind::Exact, i64(86'400'000'000'000)}},
      // Another rank than the column's: the whole column follows.
      {"u", "bool:true", {Kind::Next, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " after " + c.after);
    // Doubled braces are literal braces to fmt; the single pair in the middle takes the field
    // name.
    auto got = build(fmt::format(R"({{"sources": [{{"x": {{"terms": {{"field": "{}"}}}}}}],
                                     "size": 2}})",
                                 c.field),
                     c.after);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    ASSERT_EQ(got->accessors.size(), 1u);
    EXPECT_EQ(got->first_accessor, 0u);
    EXPECT_EQ(got->after_key, c.key);
  }
}

TEST_F(CompositeAccessorsTest, IntervalSourcesTranslateAfterValuesIntoBucketNumbers) {
  // Bucket numbers are signed, so they are compared as unsigned codes with the sign bit flipped.
  // bucket(-2) then sorts below bucket(2).
  const auto bucket = [](int64_t k) { return static_cast<uint64_t>(k) ^ kSign; };
  struct Case {
    const char* source;
    const char* after;
    // A histogram's bucket number is the value divided by the interval. 20 / 10 is exactly 2; 25 /
    // 10 is 2.5, so the next bucket is 3; -25 / 10 is -2.5, so the next is -2, not -3. 1e300 /
    // 1e-300 overflows to infinity, hence AfterLast. The date histogram's number is the bucket's
    // start in nanoseconds, not a count of days.
    PrecomputedAfterKey key;
    // True here for ascending sources with a non-null after value and no missing bucket; false on
    // the first page, in descending order and after a null.
    bool skip_missing;
  };
  // For the null cases read the key together with the descending order: {Next, 0} keeps codes
  // below 0, which is nothing, because nulls come last there by default. With missing_order
  // "first" the values follow the null, so AfterLast keeps them all.
  const std::vector<Case> cases = {
      {R"("histogram": {"field": "f", "interval": 10})", "f64:20", {Kind::Exact, bucket(2)}, true},
      {R"("histogram": {"field": "f", "interval": 10})", "f64:25", {Kind::Next, bucket(3)}, true},
      {R"("histogram": {"field": "f", "interval": 10})", "f64:-25", {Kind::Next, bucket(-2)}, true},
      {R"("histogram": {"field": "f", "interval": 1e-300})",
       "f64:1e300",
       {Kind::AfterLast, 0},
       true},
      {R"("histogram": {"field": "f", "interval": 10, "order": "desc"})",
       "f64:20",
       {Kind::Exact, bucket(2)},
       false},
      // First page: every bucket, whatever the missing order.
      {R"("histogram": {"field": "f", "interval": 10, "missing_order": "last"})",
       "",
       {Kind::Next, 0},
       false},
      // A null after value: values follow only when nulls sort first.
      {R"("histogram": {"field": "f", "interval": 10, "missing_bucket": true, "order": "desc"})",
       "null:",
       {Kind::Next, 0},
       false},
      {R"("histogram": {"field": "f", "interval": 10, "missing_bucket": true, "order": "desc",
                        "missing_order": "first"})",
       "null:",
       {Kind::AfterLast, 0},
       false},
      {R"("date_histogram": {"field": "when", "fixed_interval": "1d"})",
       "dt:86400000000000",
       {Kind::Exact, bucket(86'400'000'000'000)},
       true},
      {R"("date_histogram": {"field": "when", "calendar_interval": "month", "missing_bucket": true,
                             "order": "desc"})",
       "null:",
       {Kind::Next, 0},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " after " + c.after);
    // fmt does not parse its arguments again, so the braces inside c.source need no doubling,
    // unlike those of the format string.
    auto got =
        build(fmt::format(R"({{"sources": [{{"x": {{{}}}}}], "size": 2}})", c.source), c.after);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(got->first_accessor, 0u);
    EXPECT_EQ(got->after_key, c.key);
    EXPECT_EQ(got->skip_missing, c.skip_missing);
    EXPECT_EQ(got->after_is_null, std::string_view(c.after) == "null:");
  }
}

TEST_F(CompositeAccessorsTest, RefusedSourcesAndAfterValues) {
  struct Case {
    const char* source;
    const char* after;
    const char* message;
  };
  // Each request must get through parsing, because composite() records a failure otherwise. The
  // messages therefore come from build_for_source, even for a zero or negative interval. For
  // "1.5h" the digits before the point are taken as the number and ".5h" is left over as the unit.
  const std::vector<Case> cases = {
      {R"("terms": {"field": "s"})",
       "null:", "the 'after' key for a source cannot be null when 'missing_bucket' is false"},
      {R"("histogram": {"field": "f", "interval": 10})", "i64:3",
       "After key type invalid for interval composite source"},
      {R"("date_histogram": {"field": "when", "fixed_interval": "1d"})", "f64:3",
       "After key type invalid for interval composite source"},
      // Checked even where the segment has no column of the field.
      {R"("date_histogram": {"field": "nothing_here", "fixed_interval": "1d",
                             "calendar_interval": "week"})",
       "",
       "date histogram source must one and only one of fixed_interval or calendar_interval set"},
      {R"("date_histogram": {"field": "when"})", "",
       "date histogram source must one and only one of fixed_interval or calendar_interval set"},
      {R"("date_histogram": {"field": "when", "fixed_interval": "0s"})", "",
       "interval must be a positive value"},
      {R"("date_histogram": {"field": "when", "fixed_interval": "1.5h"})", "",
       "Date histogram parse error: UnitNotRecognized(\".5h\")"},
      {R"("histogram": {"field": "f", "interval": 0})", "", "interval must be a positive value"},
      {R"("histogram": {"field": "f", "interval": -2})", "", "interval must be a positive value"},
      {R"("histogram": {"field": "f", "interval": "-0.5"})", "",
       "interval must be a positive value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " after " + c.after);
    auto got =
        build(fmt::format(R"({{"sources": [{{"x": {{{}}}}}], "size": 2}})", c.source), c.after);
    ASSERT_FALSE(got.has_value());
    // Looks for the message as a substring, so any text that to_string() puts around it does not
    // matter.
    EXPECT_NE(got.error().to_string().find(c.message), std::string::npos)
        << got.error().to_string();
  }
}

// An Exact key keeps the equal value in both directions, since on a tie the later sources still
// have to decide. A Next key marks the first value above the after value, so ascending keeps it
// and descending drops it: 4.5 on an integer column becomes Next 5, which leaves 5 and 7 ascending
// but 3 descending.
TEST(CompositeAfterKeyFilter, ExactTiesNextAndAfterLastInBothDirections) {
  struct Case {
    PrecomputedAfterKey key;
    CompositeOrder order;
    std::vector<uint64_t> kept;  // of 3, 5, 7
  };
  using O = CompositeOrder;
  const std::vector<Case> cases = {
      {{Kind::Exact, 5}, O::Asc, {5, 7}},
      {{Kind::Exact, 5}, O::Desc, {3, 5}},
      {{Kind::Next, 5}, O::Asc, {5, 7}},
      {{Kind::Next, 5}, O::Desc, {3}},
      {{Kind::AfterLast, 0}, O::Asc, {}},
      {{Kind::AfterLast, 0}, O::Desc, {3, 5, 7}},
      {PrecomputedAfterKey::keep_all(O::Asc), O::Asc, {3, 5, 7}},
      {PrecomputedAfterKey::keep_all(O::Desc), O::Desc, {3, 5, 7}},
      {PrecomputedAfterKey::keep_none(O::Asc), O::Asc, {}},
      {PrecomputedAfterKey::keep_none(O::Desc), O::Desc, {}},
  };
  for (const Case& c : cases) {
    std::vector<uint64_t> kept;
    for (uint64_t v : {3, 5, 7})
      if (c.key.keeps(v, c.order)) kept.push_back(v);
    EXPECT_EQ(kept, c.kept) << static_cast<int>(c.key.kind) << " " << c.key.value << " "
                            << static_cast<int>(c.order);
  }
}

TEST(CompositeKeyOrdering, NullsNumbersAndTypesInEachDirection) {
  using O = CompositeOrder;
  using M = MissingOrder;
  const auto key = [](CompositeValue v) { return CompositeIntermediateKey{std::move(v)}; };
  const CompositeIntermediateKey null = key(CompositeNull{});
  const auto lt = std::strong_ordering::less;
  const auto eq = std::strong_ordering::equal;
  const auto gt = std::strong_ordering::greater;
  struct Case {
    CompositeIntermediateKey l, r;
    O order;
    M missing;
    // The result with the direction already applied, so 3 against 4 gives greater when descending.
    // Default missing order follows the direction, with nulls first ascending and last descending;
    // First and Last hold whatever the direction.
    std::strong_ordering want;
  };
  Ipv6Addr ip{};
  // Mixed number types must compare by value. Casting -1 to unsigned would put it above 0, and
  // casting 18446744073709551615 to a double rounds it up to 2^64, which would make it equal to
  // the float it has to sort below. Values of different kinds compare by type, here Bool before
  // Str before numbers and addresses before dates, and descending order reverses that as well.
  const std::vector<Case> cases = {
      {null, key(int64_t{5}), O::Asc, M::Default, lt},
      {null, key(int64_t{5}), O::Desc, M::Default, gt},
      {null, key(int64_t{5}), O::Desc, M::First, lt},
      {null, key(int64_t{5}), O::Asc, M::Last, gt},
      {key(int64_t{5}), null, O::Asc, M::Last, lt},
      {null, null, O::Desc, M::First, eq},
      {key(int64_t{-1}), key(uint64_t{0}), O::Asc, M::Default, lt},
      {key(uint64_t{0}), key(int64_t{-1}), O::Asc, M::Default, gt},
      {key(int64_t{3}), key(3.5), O::Asc, M::Default, lt},
      {key(3.5), key(int64_t{3}), O::Asc, M::Default, gt},
      {key(uint64_t{3}), key(3.0), O::Asc, M::Default, eq},
      {key(int64_t{7}), key(uint64_t{7}), O::Desc, M::Default, eq},
      {key(uint64_t{18446744073709551615u}), key(18446744073709551616.0), O::Asc, M::Default, lt},
      {key(int64_t{3}), key(int64_t{4}), O::Desc, M::Default, gt},
      {key(std::string("b")), key(int64_t{1}), O::Asc, M::Default, lt},
      {key(std::string("b")), key(int64_t{1}), O::Desc, M::Default, gt},
      {key(std::string("ab")), key(std::string("abc")), O::Asc, M::Default, lt},
      {key(false), key(true), O::Asc, M::Default, lt},
      {key(true), key(std::string("a")), O::Asc, M::Default, lt},
      {key(ip), key(CompositeDateTime{0}), O::Asc, M::Default, lt},
      {key(CompositeDateTime{-5}), key(CompositeDateTime{3}), O::Desc, M::Default, gt},
  };
  for (const Case& c : cases) {
    auto got = composite_intermediate_key_ordering(c.l, c.r, {c.order, c.missing});
    ASSERT_TRUE(got.has_value()) << c.l.debug_string() << " " << c.r.debug_string();
    EXPECT_EQ(*got, c.want) << c.l.debug_string() << " vs " << c.r.debug_string() << " order "
                            << static_cast<int>(c.order) << " missing "
                            << static_cast<int>(c.missing);
  }
  // NaN has no place in the order, so it is an error on either side, also against an integer.
  for (const auto& [l, r] : {std::pair{key(NAN), key(1.0)}, std::pair{key(int64_t{1}), key(NAN)}}) {
    auto got = composite_intermediate_key_ordering(l, r, {O::Asc, M::Default});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "NaN comparison is not supported");
  }
}

// Gives every key a count of ten times its value, so merged counts can be traced to their keys.
// Keys must not be negative, as the count is unsigned.
IntermediateCompositeBucketResult composite_result(std::vector<int64_t> keys, uint32_t target) {
  IntermediateCompositeBucketResult out;
  out.source_orders = {{CompositeOrder::Asc, MissingOrder::Default}};
  out.target_size = target;
  for (int64_t k : keys)
    out.entries.emplace(CompositeKeyList{{k}}, IntermediateTermBucketEntry{uint64_t(k) * 10, {}});
  return out;
}

// Sorted because the map has no useful iteration order. std::get throws if a key's first value is
// not a signed integer.
std::vector<int64_t> keys_of(const IntermediateCompositeBucketResult& r) {
  std::vector<int64_t> out;
  for (const auto& [key, entry] : r.entries) out.push_back(std::get<int64_t>(key.front().value));
  std::ranges::sort(out);
  return out;
}

TEST(CompositeMerge, MergedMapsPastTwiceTheTargetAreCutToTheFirstKeys) {
  struct Case {
    std::vector<int64_t> left, right;
    std::vector<int64_t> want;
  };
  const std::vector<Case> cases = {
      // Five buckets against a target of 2: the two smallest stay.
      {{9, 4, 7}, {1, 5}, {1, 4}},
      // Four is not more than twice the target: nothing is cut.
      {{9, 4}, {1, 5}, {1, 4, 5, 9}},
      // Equal keys merge their counts before the cut.
      {{3, 8, 2}, {3, 6, 2}, {3, 8, 2, 6}},
  };
  // The limit applies to distinct keys after merging. In the last case six entries fall on the
  // four keys 2, 3, 6 and 8, which is not more than 2 * 2, so all stay.
  for (const Case& c : cases) {
    IntermediateCompositeBucketResult left = composite_result(c.left, 2);
    ASSERT_TRUE(left.merge_fruits(composite_result(c.right, 2)).has_value());
    std::vector<int64_t> want = c.want;
    std::ranges::sort(want);
    EXPECT_EQ(keys_of(left), want);
  }
  IntermediateCompositeBucketResult both = composite_result({3, 2}, 2);
  ASSERT_TRUE(both.merge_fruits(composite_result({3}, 2)).has_value());
  // Key 3 has a count of 30 on both sides, and the two add up to 60.
  EXPECT_EQ(both.entries.at(CompositeKeyList{{int64_t{3}}}).doc_count, 60u);
  // The empty result of a name a segment did not produce takes the other
  // side's orders and size: the merged map is cut to that size, not to
  // nothing.
  IntermediateCompositeBucketResult empty;
  ASSERT_TRUE(empty.merge_fruits(composite_result({5, 4, 3, 2, 1}, 2)).has_value());
  EXPECT_EQ(empty.target_size, 2u);
  EXPECT_EQ(keys_of(empty), (std::vector<int64_t>{1, 2}));
}

TEST(CompositeMerge, TrimSortsSourceBySourceAndReportsNaN) {
  // The map tells keys apart by type as well as value, so I64 1 and U64 1 can both be entries even
  // though the ordering treats them as equal.
  std::unordered_map<CompositeKeyList, IntermediateTermBucketEntry, CompositeKeyListHash> entries;
  const auto add = [&](CompositeValue a, CompositeValue b) {
    entries.emplace(CompositeKeyList{{a}, {b}}, IntermediateTermBucketEntry{});
  };
  add(int64_t{1}, std::string("x"));
  add(int64_t{1}, CompositeNull{});
  add(2.5, std::string("a"));
  add(uint64_t{1}, std::string("y"));  // equal to I64 1 in value: the second source decides
  add(CompositeNull{}, std::string("z"));
  const std::vector<CompositeSourceOrder> orders = {{CompositeOrder::Desc, MissingOrder::Default},
                                                    {CompositeOrder::Asc, MissingOrder::Last}};
  // Descending on the first source puts 2.5 first, then the three keys of value 1, then the null.
  // Among the ones, the second source ascends with nulls last: "x", "y", null. The null of the
  // first source is fifth and falls to the limit of 4.
  auto list = trim_composite_buckets(entries, orders, 4);
  ASSERT_TRUE(list.has_value()) << list.error().to_string();
  std::vector<std::string> got;
  for (const auto& [key, entry] : *list)
    got.push_back(key[0].debug_string() + "," + key[1].debug_string());
  const std::vector<std::string> want = {"F64(2.5),Str(\"a\")", "I64(1),Str(\"x\")",
                                         "U64(1),Str(\"y\")", "I64(1),Null"};
  EXPECT_EQ(got, want);
  // The NaN sits in the first source, where it must be compared before the second can decide, so
  // the whole trim fails instead of dropping or misplacing one bucket.
  entries.emplace(CompositeKeyList{{NAN}, {std::string("q")}}, IntermediateTermBucketEntry{});
  auto failed = trim_composite_buckets(entries, orders, 4);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "NaN comparison is not supported");
}

TEST(CompositeKeys, FinalFormsAndHashingOfEqualValues) {
  Ipv6Addr v4{};
  // Bytes 10 and 11 set to 0xFF after ten zero bytes make an IPv4-mapped address, which is written
  // in dotted form from the last four bytes.
  v4[10] = v4[11] = 0xFF;
  v4[12] = 10;
  v4[15] = 1;
  Ipv6Addr v6{};
  v6[0] = 0x20;
  v6[1] = 0x01;
  v6[15] = 2;
  struct Case {
    CompositeValue in;
    CompositeKey want;
  };
  // Dates go from nanoseconds to milliseconds, cutting towards zero: -1'500'000 becomes -1, where
  // rounding down would give -2.
  const std::vector<Case> cases = {
      {CompositeDateTime{1'500'000}, {int64_t{1}}},
      {CompositeDateTime{-1'500'000}, {int64_t{-1}}},
      {v4, {std::string("10.0.0.1")}},
      {v6, {std::string("2001::2")}},
      {true, {true}},
      {2.5, {2.5}},
      {uint64_t{7}, {uint64_t{7}}},
      {CompositeNull{}, {CompositeKey::Null{}}},
  };
  for (const Case& c : cases) {
    const CompositeIntermediateKey key{c.in};
    EXPECT_EQ(CompositeKey::from_intermediate(key), c.want) << key.debug_string();
  }
  const CompositeKeyListHash hash;
  // Keys that compare equal must hash alike, or the map would hold two buckets for zero. The two
  // zeros have different bits, so hashing the raw bits would break this.
  EXPECT_EQ(hash({{0.0}}), hash({{-0.0}}));
  EXPECT_EQ((CompositeKeyList{{0.0}}), (CompositeKeyList{{-0.0}}));
  // Differs from plain floating-point comparison, where NaN is unequal to itself. Equality here
  // lets a NaN key be found again in the map instead of adding a new entry each time.
  EXPECT_EQ((CompositeKeyList{{NAN}}), (CompositeKeyList{{NAN}}));
  EXPECT_NE((CompositeKeyList{{int64_t{1}}}), (CompositeKeyList{{uint64_t{1}}}));
}

}  // namespace
}  // namespace tessivo::aggregation
