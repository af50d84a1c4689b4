// Sort keys by fast fields over a segment written by the segment writer:
// codes that order like the values, the first value of a multi-valued
// document, absent keys, and the conversions back to values.
#include "tessivo/collector/sort_key.h"

#include <gtest/gtest.h>

#include <bit>

#include "query/query_test_support.h"
#include "tessivo/schema/field_entry.h"

namespace tessivo {
namespace {

// Codes are unsigned numbers that sort like their values. Signed integers and dates are shifted by
// 2^63, so code 0 is the minimum and 2^63 is zero. Non-negative doubles get the top bit set,
// negative ones have their bits inverted: -0.0 has just the top bit, which inverts to 2^63 - 1,
// right below the code of +0.0.
TEST(SortKey, CodesConvertBackToTheirValues) {
  constexpr uint64_t kTop = uint64_t{1} << 63;
  EXPECT_EQ(value_of_sort_code<DateTime>(kTop).into_timestamp_nanos(), 0);
  EXPECT_EQ(value_of_sort_code<int64_t>(0), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(value_of_sort_code<int64_t>(kTop - 1), -1);
  EXPECT_EQ(value_of_sort_code<uint64_t>(7), 7u);
  // The bits are compared because +0.0 == -0.0 would hide a lost sign.
  EXPECT_EQ(std::bit_cast<uint64_t>(value_of_sort_code<double>(kTop)), 0u);        // +0.0
  EXPECT_EQ(std::bit_cast<uint64_t>(value_of_sort_code<double>(kTop - 1)), kTop);  // -0.0
  EXPECT_EQ(value_of_sort_code<double>(kTop | std::bit_cast<uint64_t>(0.25)), 0.25);
  EXPECT_EQ(value_of_sort_code<double>(~std::bit_cast<uint64_t>(-0.5)), -0.5);
  EXPECT_FALSE(value_of_sort_code<bool>(0));
  // A nonzero code reads as true, not just 1.
  EXPECT_TRUE(value_of_sort_code<bool>(2));
}

struct SortFixture {
  Field n, i, f, b, d, raw, s;
  // Members are initialized in declaration order and make() assigns the field handles, so the
  // index must stay declared after them.
  Index index = make();

  Index make() {
    SchemaBuilder builder = Schema::builder();
    n = builder.add_field(FieldEntry::new_u64("n", NumericOptions{.fast = true}));
    i = builder.add_field(FieldEntry::new_i64("i", NumericOptions{.fast = true}));
    f = builder.add_field(FieldEntry::new_f64("f", NumericOptions{.fast = true}));
    b = builder.add_field(FieldEntry::new_bool("b", NumericOptions{.fast = true}));
    // Nanosecond precision keeps the timestamp of -3 ns stored below exact.
    d = builder.add_field(FieldEntry::new_date(
        "d", DateOptions{.fast = true, .precision = DateTimePrecision::Nanoseconds}));
    raw = builder.add_field(FieldEntry::new_bytes("raw", BytesOptions{.fast = true}));
    s = builder.add_text_field("s", RAW_TEXT | FAST_FLAG);
    Index idx = Index::create_in_ram(builder.build());
    Segment segment = idx.new_segment();
    auto writer = indexing::SegmentWriter::for_segment(20'000'000, segment);
    EXPECT_TRUE(writer.has_value());
    // Document 0 gets the larger bytes and the larger text, so the ordinals run against the
    // document order and cannot be mistaken for ids.
    const uint8_t zz[] = {'z', 'z'}, aa[] = {'a', 'a'};
    std::vector<CompactDoc> docs(3);
    // 0: one value each; 1: none; 2: two values each, the first one counts.
    docs[0].add_u64(n, 5);
    docs[0].add_i64(i, -1);
    docs[0].add_f64(f, -0.5);
    docs[0].add_bool(b, true);
    docs[0].add_date(d, DateTime::from_timestamp_nanos(-3));
    docs[0].add_bytes(raw, zz);
    docs[0].add_text(s, "beta");
    docs[2].add_u64(n, 9);
    // The second value is smaller than the first here and in the signed field, so a key taken from
    // the minimum or the last value would show up as 1 or -7.
    docs[2].add_u64(n, 1);
    docs[2].add_i64(i, 0);
    docs[2].add_i64(i, -7);
    docs[2].add_f64(f, 0.25);
    docs[2].add_bool(b, false);
    docs[2].add_date(d, DateTime::from_timestamp_nanos(1'500'000'000));
    docs[2].add_bytes(raw, aa);
    docs[2].add_text(s, "alpha");
    uint64_t opstamp = 1;
    for (CompactDoc& doc : docs)
      EXPECT_TRUE(writer->add_document({opstamp++, std::move(doc)}).has_value());
    // Read before finalize(), which is called on the moved writer and ends its use.
    const uint32_t max_doc = writer->max_doc();
    EXPECT_TRUE(std::move(*writer).finalize().has_value());
    // After three documents opstamp is 4, one past the last one added.
    testing_support::commit(idx, {segment.with_max_doc(max_doc).meta()}, opstamp);
    return idx;
  }
};

// Collects the key of each document and its conversion back to a value. Both vectors are indexed
// by document id, with nullopt for a document without a value.
template <typename Sort>
auto keys_and_values(const Sort& sort, const SegmentReader& reader) {
  auto computer = sort.segment_sort_key_computer(reader);
  EXPECT_TRUE(computer.has_value()) << computer.error().to_string();
  std::vector<std::optional<uint64_t>> keys;
  // decltype takes the value type from the conversion without running it, so one helper serves
  // numbers, bytes and text.
  std::vector<decltype(computer->convert_segment_sort_key(std::nullopt))> values;
  for (uint32_t doc = 0; doc < reader.max_doc(); ++doc) {
    keys.push_back(computer->segment_sort_key(doc));
    values.push_back(computer->convert_segment_sort_key(keys.back()));
  }
  return std::pair{keys, values};
}

TEST(SortKey, FastFieldKeysOrderLikeTheFirstValueAndConvertBack) {
  SortFixture fixture;
  Searcher searcher = query_testing::searcher_of(fixture.index);
  const SegmentReader& reader = searcher.segment_reader(0);
  using std::nullopt;

  auto [u_keys, u] = keys_and_values(SortByStaticFastValue<uint64_t>::for_field("n"), reader);
  EXPECT_EQ(u, (std::vector<std::optional<uint64_t>>{5, nullopt, 9}));
  auto [i_keys, i] = keys_and_values(SortByStaticFastValue<int64_t>::for_field("i"), reader);
  EXPECT_EQ(i, (std::vector<std::optional<int64_t>>{-1, nullopt, 0}));
  EXPECT_LT(*i_keys[0], *i_keys[2]);  // -1 before 0 as codes too
  auto [f_keys, f] = keys_and_values(SortByStaticFastValue<double>::for_field("f"), reader);
  EXPECT_EQ(f, (std::vector<std::optional<double>>{-0.5, nullopt, 0.25}));
  // -0.5 is inverted to a code below 2^63 and 0.25 gets the top bit, so the unsigned order is the
  // numeric one.
  EXPECT_LT(*f_keys[0], *f_keys[2]);
  auto [b_keys, b] = keys_and_values(SortByStaticFastValue<bool>::for_field("b"), reader);
  EXPECT_EQ(b, (std::vector<std::optional<bool>>{true, nullopt, false}));
  auto [d_keys, d] = keys_and_values(SortByStaticFastValue<DateTime>::for_field("d"), reader);
  // Both entries are dereferenced below, so the test stops here if one is absent.
  ASSERT_TRUE(d[0] && d[2]);
  EXPECT_FALSE(d[1]);
  EXPECT_EQ(d[0]->into_timestamp_nanos(), -3);
  EXPECT_EQ(d[2]->into_timestamp_nanos(), 1'500'000'000);
  EXPECT_LT(*d_keys[0], *d_keys[2]);

  // Bytes and text keys are ordinals in byte order.
  auto [raw_keys, raw] = keys_and_values(SortByBytes::for_field("raw"), reader);
  EXPECT_EQ(raw, (std::vector<std::optional<std::vector<uint8_t>>>{
                     std::vector<uint8_t>{'z', 'z'}, nullopt, std::vector<uint8_t>{'a', 'a'}}));
  // The dictionary holds "aa" at 0 and "zz" at 1, so document 0 has key 1 and document 2 has key
  // 0.
  EXPECT_EQ(raw_keys, (std::vector<std::optional<uint64_t>>{1, nullopt, 0}));
  auto [s_keys, s] = keys_and_values(SortByString::for_field("s"), reader);
  EXPECT_EQ(s, (std::vector<std::optional<std::string>>{"beta", nullopt, "alpha"}));
  EXPECT_EQ(s_keys, (std::vector<std::optional<uint64_t>>{1, nullopt, 0}));
  // An ordinal past the dictionary converts to empty bytes.
  auto bytes = SortByBytes::for_field("raw").segment_sort_key_computer(reader);
  ASSERT_TRUE(bytes.has_value());
  // The result is a present but empty value, distinct from the nullopt of a document without one.
  EXPECT_EQ(bytes->convert_segment_sort_key(5), std::vector<uint8_t>{});
}

TEST(SortKey, AColumnTheSegmentLacks) {
  SortFixture fixture;
  Searcher searcher = query_testing::searcher_of(fixture.index);
  const SegmentReader& reader = searcher.segment_reader(0);
  // A numeric sort needs its column and fails when the computer is made, whereas the bytes and
  // text sorts below accept a missing column.
  auto fixed =
      SortByStaticFastValue<uint64_t>::for_field("we\"ird").segment_sort_key_computer(reader);
  ASSERT_FALSE(fixed.has_value());
  EXPECT_EQ(fixed.error().kind(), TessivoError::Kind::SchemaError);
  // The name is quoted and escaped in the message: the quote inside we"ird appears with a
  // backslash before it.
  EXPECT_NE(fixed.error().to_string().find("Fast field not available: '\"we\\\"ird\"'"),
            std::string::npos)
      << fixed.error().to_string();

  auto [raw_keys, raw] = keys_and_values(SortByBytes::for_field("absent"), reader);
  // The vector of three default optionals is three times nullopt: each document counts as having
  // no value.
  EXPECT_EQ(raw_keys, std::vector<std::optional<uint64_t>>(3));
  auto [s_keys, s] = keys_and_values(SortByString::for_field("absent"), reader);
  EXPECT_EQ(s, std::vector<std::optional<std::string>>(3));
  EXPECT_EQ(SortByString::for_field("absent").field_name(), "absent");
}

}  // namespace
}  // namespace tessivo
