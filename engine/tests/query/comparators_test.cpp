/*
 * Checks that the comparators read back from JSON null, reject other values with an exact message,
 * and order pairs of key and document strictly. Reading goes through one helper that turns either
 * outcome into a string, while ordering calls ranks_before directly. The two tests share no state.
 */
#include "tessivo/collector/comparators.h"

#include <gtest/gtest.h>

#include <string>

namespace tessivo {
namespace {

// No argument carries C, so each caller names it; "ok" stands for success, letting one comparison
// cover both outcomes.
template <typename C>
std::string read_error(std::string_view text) {
  auto value = pw::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  auto read = read_comparator<C>(*value);
  return read ? std::string("ok") : read.error().to_string();
}

TEST(Comparators, ReadBackAsUnitRecordsAndNameTheOneExpected) {
  EXPECT_EQ(read_error<NaturalComparator>("null"), "ok");
  EXPECT_EQ(read_error<ReverseComparator>(" null "), "ok");
  EXPECT_EQ(read_error<NaturalNoneIsHigherComparator>("null"), "ok");
  EXPECT_EQ(read_error<NaturalComparator>("1"),
            "invalid type: integer `1`, expected unit struct NaturalComparator at line 1 column 1");
  // The column is where the rejected string ends: 3, counting both quotes.
  EXPECT_EQ(
      read_error<ReverseComparator>("\"x\""),
      "invalid type: string \"x\", expected unit struct ReverseComparator at line 1 column 3");
  EXPECT_EQ(
      read_error<NaturalNoneIsHigherComparator>("{}"),
      "invalid type: map, expected unit struct NaturalNoneIsHigherComparator at line 1 column "
      "2");
  EXPECT_EQ(debug_string(ReverseComparator{}), "ReverseComparator");
  EXPECT_EQ(debug_string(NaturalComparator{}), "NaturalComparator");
}

TEST(Comparators, OrderKeysThenDocuments) {
  struct Case {
    double a;
    uint32_t doc_a;
    double b;
    uint32_t doc_b;
    bool natural, reverse;
  };
  // Identical pairs, as in the last row, rank before each other in neither order, so the relation
  // is strict.
  const Case cases[] = {
      {2.0, 9, 1.0, 1, true, false},  // the key decides before the document
      {1.0, 1, 2.0, 9, false, true},
      {1.0, 3, 1.0, 7, true, true},  // equal keys: the smaller document first
      {1.0, 7, 1.0, 3, false, false},
      {1.0, 4, 1.0, 4, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NaturalComparator{}.ranks_before(c.a, c.doc_a, c.b, c.doc_b), c.natural)
        << c.a << "/" << c.doc_a << " " << c.b << "/" << c.doc_b;
    EXPECT_EQ(ReverseComparator{}.ranks_before(c.a, c.doc_a, c.b, c.doc_b), c.reverse)
        << c.a << "/" << c.doc_a << " " << c.b << "/" << c.doc_b;
  }
  const NaturalNoneIsHigherComparator none;
  const std::optional<uint64_t> absent, five = 5, seven = 7;
  // An absent key precedes 7 despite its larger document, 8 against 1; two absent keys tie, and
  // document 2 precedes 3.
  EXPECT_TRUE(none.ranks_before(absent, 8, seven, 1));
  EXPECT_FALSE(none.ranks_before(seven, 1, absent, 8));
  EXPECT_TRUE(none.ranks_before(absent, 2, absent, 3));
  EXPECT_TRUE(none.ranks_before(seven, 9, five, 1));
  EXPECT_TRUE(none.ranks_before(five, 1, five, 2));
}

}  // namespace
}  // namespace tessivo
