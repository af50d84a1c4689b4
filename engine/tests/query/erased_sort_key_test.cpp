// The type-erased sort key: order-preserving codes of scores and columns of
// every type, the values they convert back to, and the refused columns.
#include "tessivo/collector/erased_sort_key.h"

#include <gtest/gtest.h>

#include "base/internal_fault.h"
#include "query/query_test_support.h"

namespace tessivo {
namespace {

// Checks how scores and columns of several types become unsigned codes that sort like the values,
// and how the codes turn back into values. The fixture writes one segment of three documents with
// a fast column per type. The tests obtain a segment computer from a SortByErasedType key, ask it
// for a document's code and convert that code back. searcher_ is made from index_, so index_ has
// to stay declared first.
class ErasedSortKeyTest : public ::testing::Test {
 protected:
  ErasedSortKeyTest() : index_(make_index()), searcher_(query_testing::searcher_of(index_)) {}
  // Three documents; the second has no price.
  static Index make_index() {
    SchemaBuilder b = Schema::builder();
    const Field price = b.add_field(FieldEntry::new_u64("price", NumericOptions{.fast = true}));
    const Field delta = b.add_field(FieldEntry::new_i64("delta", NumericOptions{.fast = true}));
    const Field ratio = b.add_field(FieldEntry::new_f64("ratio", NumericOptions{.fast = true}));
    const Field ok = b.add_field(FieldEntry::new_bool("ok", NumericOptions{.fast = true}));
    const Field name = b.add_text_field("name", RAW_TEXT | FAST_FLAG);
    // The address column is fast like the others, so its refusal further down is due to its type
    // and not to a missing column.
    const Field ip = b.add_field(FieldEntry::new_ip_addr("ip", IpAddrOptions{.fast = true}));
    std::vector<query_testing::DocSegment> segments(1);
    const int64_t deltas[] = {-1, 0, 2};
    const double ratios[] = {-0.5, 0.25, 1.0};
    const char* names[] = {"b", "a", "c"};
    for (int i = 0; i < 3; ++i) {
      CompactDoc d;
      // Document 0 gets 5 and document 2 gets 3; the gap in between gives the column a document
      // without a value.
      if (i != 1) d.add_u64(price, 5 - static_cast<uint64_t>(i));
      d.add_i64(delta, deltas[i]);
      d.add_f64(ratio, ratios[i]);
      d.add_bool(ok, i == 0);
      d.add_text(name, names[i]);
      d.add_ip_addr(ip, Ipv6Addr{});
      segments[0].docs.push_back(std::move(d));
    }
    return query_testing::index_of_docs(b.build(), std::move(segments));
  }
  ErasedColumnSegmentSortKeyComputer computer(const SortByErasedType& key) const {
    auto c = key.segment_sort_key_computer(searcher_.segment_reader(0));
    EXPECT_TRUE(c.has_value()) << c.error().to_string();
    return std::move(*c);
  }
  // The keys of the three documents, converted back.
  std::vector<OwnedValue> values(const char* field) const {
    const auto c = computer(SortByErasedType::for_field(field));
    std::vector<OwnedValue> out;
    for (uint32_t d = 0; d < 3; ++d)
      out.push_back(c.convert_segment_sort_key(c.segment_sort_key(d, 0.0f)));
    return out;
  }
  std::vector<uint64_t> codes(const char* field) const {
    const auto c = computer(SortByErasedType::for_field(field));
    std::vector<uint64_t> out;
    // A missing value would become 0 and look like a real code of 0, so this helper suits columns
    // with a value in every document: delta, ratio and name, but not price.
    for (uint32_t d = 0; d < 3; ++d) out.push_back(c.segment_sort_key(d, 0.0f).value_or(0));
    return out;
  }

  Index index_;
  Searcher searcher_;
};

TEST_F(ErasedSortKeyTest, EveryColumnTypeConvertsBack) {
  // Document 1 has no price, and its absent key converts to an empty value instead of an error.
  EXPECT_EQ(values("price"),
            (std::vector<OwnedValue>{OwnedValue::u64(5), OwnedValue(), OwnedValue::u64(3)}));
  EXPECT_EQ(values("delta"),
            (std::vector<OwnedValue>{OwnedValue::i64(-1), OwnedValue::i64(0), OwnedValue::i64(2)}));
  EXPECT_EQ(values("ratio"), (std::vector<OwnedValue>{OwnedValue::f64(-0.5), OwnedValue::f64(0.25),
                                                      OwnedValue::f64(1.0)}));
  EXPECT_EQ(values("ok"),
            (std::vector<OwnedValue>{OwnedValue::boolean(true), OwnedValue::boolean(false),
                                     OwnedValue::boolean(false)}));
  EXPECT_EQ(values("name"), (std::vector<OwnedValue>{OwnedValue::str("b"), OwnedValue::str("a"),
                                                     OwnedValue::str("c")}));
}

TEST_F(ErasedSortKeyTest, CodesKeepTheOrderOfValues) {
  const auto delta = codes("delta");
  // Signed values are shifted up by 2^63, so -1 becomes 2^63 - 1 and 0 becomes 2^63. Without the
  // shift, the bits of -1 would be the largest unsigned number and sort last.
  EXPECT_EQ(delta[0], (uint64_t{1} << 63) - 1);  // -1
  EXPECT_EQ(delta[1], uint64_t{1} << 63);        // 0
  EXPECT_LT(delta[1], delta[2]);
  const auto ratio = codes("ratio");
  // A negative double has its top bit set, so its raw bits would compare above those of 0.25; the
  // code has to undo that for -0.5 to come first.
  EXPECT_LT(ratio[0], ratio[1]);
  EXPECT_LT(ratio[1], ratio[2]);
  const auto name = codes("name");  // term ordinals: a 0, b 1, c 2
  EXPECT_EQ(name, (std::vector<uint64_t>{1, 0, 2}));
}

TEST_F(ErasedSortKeyTest, TheScoreIsItsOwnKey) {
  const auto c = computer(SortByErasedType::by_score());
  struct Case {
    float low, high;
  };
  // The pairs cover two negatives, both sides of zero and two positives. Raw float bits would get
  // the first pair the wrong way round, since -2 has larger bits than -0.5.
  for (const Case k : {Case{-2.0f, -0.5f}, Case{-0.5f, 0.0f}, Case{0.0f, 0.25f}, Case{1.0f, 3.5f}})
    EXPECT_LT(*c.segment_sort_key(0, k.low), *c.segment_sort_key(0, k.high)) << k.low;
  // The segment has no document 7; the key comes from the score alone, and 1.5 widens to a double
  // exactly.
  EXPECT_EQ(c.convert_segment_sort_key(c.segment_sort_key(7, 1.5f)), OwnedValue::f64(1.5));
  // Unlike a column value, a score is never absent, so converting an empty key is treated as an
  // internal fault and throws.
  EXPECT_THROW((void)c.convert_segment_sort_key(std::nullopt), pw::InternalFault);
}

TEST_F(ErasedSortKeyTest, MissingAndAddressColumnsAreRefused) {
  const SegmentReader& r = searcher_.segment_reader(0);
  // Both refusals come when the computer is made for a segment, before any key is read.
  auto missing = SortByErasedType::for_field("nothing").segment_sort_key_computer(r);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "Fast field not available: '\"nothing\"'");
  auto ip = SortByErasedType::for_field("ip").segment_sort_key_computer(r);
  ASSERT_FALSE(ip.has_value());
  EXPECT_EQ(ip.error().text(),
            "Field `ip` is of type IpAddr, which is not supported for sorting by owned value yet.");
}

}  // namespace
}  // namespace tessivo
