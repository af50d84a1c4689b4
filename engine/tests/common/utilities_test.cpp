/*
 * Covers small helpers that are independent of one another: byte counts as text and JSON, JSON
 * path building, range bounds, and column keys. Most tests are tables of an input and its exact
 * result, picked around the limits where the behaviour changes.
 */
#include <gtest/gtest.h>

#include "tessivo/common/bounds_range.h"
#include "tessivo/common/byte_count.h"
#include "tessivo/common/column_key.h"
#include "tessivo/common/json_path_writer.h"

namespace tessivo {
namespace {

TEST(ByteCount, HumanReadableUsesPowersOfAThousand) {
  struct Case {
    uint64_t bytes;
    const char* text;
  };
  // Below 1000 the count is printed whole; from there on it has two decimals, so 1536 gives 1.54
  // KB. The unit is chosen before rounding, which is why 999999 shows as 1000.00 KB and not 1.00
  // MB. PB is the largest unit, so the greatest 64-bit value stays at 18446.74 PB.
  const Case cases[] = {{0, "0 B"},
                        {999, "999 B"},
                        {1000, "1.00 KB"},
                        {1536, "1.54 KB"},
                        {999999, "1000.00 KB"},
                        {2500000, "2.50 MB"},
                        {3000000000, "3.00 GB"},
                        {4500000000000, "4.50 TB"},
                        {1000000000000000, "1.00 PB"},
                        {~uint64_t{0}, "18446.74 PB"}};
  for (const Case& c : cases) EXPECT_EQ(ByteCount{c.bytes}.human_readable(), c.text) << c.bytes;
}

TEST(ByteCount, JsonForm) {
  EXPECT_EQ(ByteCount{42}.to_json(), "42");
  EXPECT_EQ(ByteCount::from_json(pw::json::parse("42").value())->bytes, 42u);
  EXPECT_EQ(ByteCount::from_json(pw::json::parse("\"42\"").value()).error().to_string(),
            "invalid type: string \"42\", expected tuple struct ByteCount at line 1 column 4");
}

TEST(JsonPathWriter, PushesAndPopsSegments) {
  JsonPathWriter w;
  w.push("a");
  w.push("b.c");
  // Segments are joined by the byte 1, and a dot inside a segment stays as it is. The literal is
  // split because a hex escape takes in all hex digits that follow, so "\x01b" would be read as a
  // single escape.
  EXPECT_EQ(w.as_str(), std::string("a\x01"
                                    "b.c"));
  w.pop();
  EXPECT_EQ(w.as_str(), "a");
  // The setting affects later pushes only; from here "b.c" goes in as two segments, with the
  // separator byte in place of the dot.
  w.set_expand_dots(true);
  w.push("b.c");
  EXPECT_EQ(w.as_str(), std::string("a\x01"
                                    "b\x01"
                                    "c"));
  w.pop();
  w.pop();
  w.pop();  // nothing left: no effect
  EXPECT_EQ(w.as_str(), "");
  w.push("x.y");  // expand-dots is still on
  EXPECT_EQ(w.as_str(), std::string("x\x01"
                                    "y"));
  // clear resets expand-dots along with the path, so "x.y" now keeps its dot.
  w.clear();
  w.push("x.y");
  EXPECT_EQ(w.as_str(), "x.y");
}

TEST(BoundsRange, BoundsOfEveryKind) {
  using B = Bound<int>;
  struct Case {
    BoundsRange<int> range;
    std::vector<int> inside;
    std::vector<int> outside;
  };
  // The probes sit on and next to each end: with both ends excluded, 2 to 4 holds only 3, and an
  // unbounded side accepts far values such as -100 or 1000.
  const Case cases[] = {
      {{B::included(2), B::included(4)}, {2, 3, 4}, {1, 5}},
      {{B::excluded(2), B::excluded(4)}, {3}, {2, 4}},
      {{B::unbounded(), B::excluded(0)}, {-100, -1}, {0, 1}},
      {{B::included(7), B::unbounded()}, {7, 1000}, {6}},
  };
  for (const Case& c : cases) {
    for (int x : c.inside) EXPECT_TRUE(c.range.contains(x)) << x;
    for (int x : c.outside) EXPECT_FALSE(c.range.contains(x)) << x;
  }
}

TEST(ColumnKey, DictionaryOrderAndKeyDecoding) {
  auto bytes = [](std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  // Each number travels with its term, so the order 3, 2, 0, 1 stands for a, ab, b, 0xFF. A prefix
  // sorts before the longer term, and bytes compare as unsigned; as signed chars 0xFF would come
  // first.
  std::vector<std::pair<std::vector<uint8_t>, uint32_t>> terms = {
      {bytes("b"), 0}, {bytes("\xFF"), 1}, {bytes("ab"), 2}, {bytes("a"), 3}};
  sort_column_dictionary(terms);
  EXPECT_EQ(terms[0].second, 3u);
  EXPECT_EQ(terms[1].second, 2u);
  EXPECT_EQ(terms[2].second, 0u);
  EXPECT_EQ(terms[3].second, 1u);

  // Maps a joined column name to the name to report. Key a, byte 1, b joins to a.b and is found
  // here, giving a\.b; attrs.color has no entry and is reported unchanged.
  std::map<std::string, std::string> escaped = {{"a.b", "a\\.b"}};
  struct Case {
    std::string key;
    std::optional<ColumnEntry> entry;
    const char* error;
  };
  // A key is the path, a zero byte and a type code, and the code becomes a letter: 4 gives s, 0
  // gives i. Lengths are passed explicitly because the zero byte would end a plain C string. The
  // invalid UTF-8 byte 0xFF is replaced by U+FFFD, whose encoding is EF BF BD. Code 8 is unknown,
  // and a one-byte key is too short to hold a code.
  const Case cases[] = {
      {std::string("attrs\x01"
                   "color\x00\x04",
                   13),
       ColumnEntry{"attrs.color", 's'}, ""},
      {std::string("n\x00\x00", 3), ColumnEntry{"n", 'i'}, ""},
      {std::string("d\x00\x07", 3), ColumnEntry{"d", 'd'}, ""},
      {std::string("a\x01"
                   "b\x00\x01",
                   5),
       ColumnEntry{"a\\.b", 'u'}, ""},
      {std::string("\xFF\x00\x05", 3), ColumnEntry{"\xEF\xBF\xBD", 'o'}, ""},
      {std::string("x\x00\x08", 3), std::nullopt, "Unknown column code `8`"},
      {std::string("\x09", 1), std::nullopt, "Column key of 1 bytes has no type code"},
  };
  for (const Case& c : cases) {
    auto r = decode_column_key(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.key.data()), c.key.size()),
        escaped);
    if (c.entry) {
      ASSERT_TRUE(r.has_value()) << c.key;
      EXPECT_EQ(*r, *c.entry);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST(ColumnKey, HandleHelpers) {
  // A local type with just these two methods is enough, as the helpers work on any handle that
  // offers num_bytes() and column_type().
  struct Handle {
    int type;
    uint64_t size;
    uint64_t num_bytes() const { return size; }
    int column_type() const { return type; }
  };
  std::vector<Handle> handles = {{1, 10}, {4, 20}, {4, 30}};
  EXPECT_EQ(total_num_bytes(handles), 60u);
  auto first = first_of_type(handles, 4);
  ASSERT_TRUE(first.has_value());
  // Two handles have type 4; the earlier one in the list, with size 20, must win.
  EXPECT_EQ(first->size, 20u);
  EXPECT_FALSE(first_of_type(handles, 7).has_value());
}

}  // namespace
}  // namespace tessivo
