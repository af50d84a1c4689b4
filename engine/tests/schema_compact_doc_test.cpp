/*
 * Pins down the byte layout of CompactDoc and its behaviour as a container. Adding a value appends
 * its content to one shared node buffer and records a small entry of field id, type and address;
 * reading follows that entry back into the buffer. Some tests therefore compare raw bytes, while
 * others write values, read them back and compare them as OwnedValue. The last test covers how
 * owned values are written as JSON.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/internal_fault.h"
#include "tessivo/schema/compact_doc.h"
#include "tessivo/schema/value_json.h"

namespace tessivo {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(SchemaCompactDoc, TextValueLayout) {
  CompactDoc doc;
  doc.add_text(Field{0}, "a/b.txt");
  // The text is preceded by its length, 7, in a byte whose high bit marks the last byte of the
  // number: 0x80 + 7 = 0x87.
  EXPECT_EQ(doc.node_data(), (Bytes{0x87, 'a', '/', 'b', '.', 't', 'x', 't'}));
  ASSERT_EQ(doc.field_value_addrs().size(), 1u);
  const FieldValueAddr entry = doc.field_value_addrs()[0];  // a copy: the entry is packed
  EXPECT_EQ(uint32_t{entry.field_id}, 0u);
  EXPECT_EQ(entry.type, CompactValueType::Str);
  EXPECT_EQ(uint32_t{entry.address}, 0u);
  doc.add_bool(Field{1}, true);
  doc.add_field_value(Field{1}, OwnedValue());
  EXPECT_EQ(doc.node_data().size(), 8u);  // Bool and Null add no bytes
  // A bool is held in the address itself, so true reads as address 1, which is not an offset. The
  // Null added later to the same field must not replace it as the first value.
  EXPECT_EQ(doc.get_first(Field{1})->addr(), (ValueAddr{CompactValueType::Bool, 1}));
  EXPECT_EQ(doc.get_first(Field{0})->as_str(), "a/b.txt");
  EXPECT_FALSE(doc.get_first(Field{7}).has_value());
  EXPECT_EQ(doc.get_first(Field{0})->addr().debug_string(), "Str at 0");
}

// Node bytes of an array, written out by hand from the layout.
TEST(SchemaCompactDoc, ArrayLayout) {
  CompactDoc doc(0);
  doc.add_field_value(Field{0}, OwnedValue::array({OwnedValue::u64(1), OwnedValue::str("x")}));
  // The elements come first: the integer in eight little-endian bytes at 0, then the string at 8.
  // The array node at 10 has a length byte for 4 bytes, then a type and address pair for each
  // element: 2 with address 0, and 1 with address 8 (0x88).
  EXPECT_EQ(doc.node_data(),
            (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0x81, 'x', 0x84, 0x02, 0x80, 0x01, 0x88}));
  EXPECT_EQ(doc.get_first(Field{0})->addr(), (ValueAddr{CompactValueType::Array, 10}));
}

TEST(SchemaCompactDoc, EveryKindReadsBackEqual) {
  Ipv6Addr ip{};
  ip[10] = ip[11] = 0xFF;
  ip[12] = 10;
  ip[15] = 1;
  // The index of a value is also its field id, and the checks below use 9 for the address and 12
  // for the object. Insert new values at the end, or change those numbers. The object repeats a
  // key out of order to show that neither is normalised.
  const std::vector<OwnedValue> values = {
      OwnedValue(),
      OwnedValue::str("\xC3\xA9t\xC3\xA9"),
      OwnedValue::u64(UINT64_MAX),
      OwnedValue::i64(-5),
      OwnedValue::f64(-0.25),
      OwnedValue::boolean(false),
      OwnedValue::date(DateTime::from_timestamp_nanos(-1'500'000'000)),
      OwnedValue::facet(*Facet::from_text("/a/b")),
      OwnedValue::bytes({0, 255, 7}),
      OwnedValue::ip_addr(ip),
      OwnedValue::pre_tok(PreTokenizedString{"t", {Token{0, 1, 0, "t", 1}}}),
      OwnedValue::array({OwnedValue::i64(1), OwnedValue::array({OwnedValue::str("deep")})}),
      OwnedValue::object(
          {{"b", OwnedValue::u64(1)}, {"a", OwnedValue::str("x")}, {"b", OwnedValue()}}),
  };
  CompactDoc doc;
  for (size_t i = 0; i < values.size(); ++i)
    doc.add_field_value(Field{static_cast<uint32_t>(i)}, values[i]);
  for (size_t i = 0; i < values.size(); ++i) {
    auto v = doc.get_first(Field{static_cast<uint32_t>(i)});
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(to_owned_value(*v), values[i]) << i;
  }
  // IPv6 node: octet 15 first.
  auto ipv = doc.get_first(Field{9})->addr().address;
  EXPECT_EQ(doc.node_data()[ipv], 1);
  EXPECT_EQ(doc.node_data()[ipv + 15], 0);
  // A value copied from one document into another.
  CompactDoc other;
  // The source object lies behind other nodes while the target starts empty, so the copy can't
  // keep the source's addresses.
  other.add_field_value(Field{3}, *doc.get_first(Field{12}));
  EXPECT_EQ(to_owned_value(*other.get_first(Field{3})), values[12]);
}

TEST(SchemaCompactDoc, SortedFieldValuesAndEquality) {
  CompactDoc doc;
  doc.add_text(Field{3}, "first");
  doc.add_text(Field{1}, "second");
  doc.add_text(Field{3}, "third");
  // Fields come in ascending id order, and values within a field keep the order they were added
  // in.
  auto sorted = doc.get_sorted_field_values();
  ASSERT_EQ(sorted.size(), 2u);
  EXPECT_EQ(sorted[0].first, Field{1});
  ASSERT_EQ(sorted[0].second.size(), 1u);
  EXPECT_EQ(sorted[0].second[0].as_str(), "second");
  EXPECT_EQ(sorted[1].first, Field{3});
  ASSERT_EQ(sorted[1].second.size(), 2u);
  EXPECT_EQ(sorted[1].second[0].as_str(), "first");
  EXPECT_EQ(sorted[1].second[1].as_str(), "third");
  EXPECT_TRUE(CompactDoc().get_sorted_field_values().empty());

  CompactDoc a, b, c;
  for (const char* t : {"a", "a", "b"}) a.add_text(Field{0}, t);
  for (const char* t : {"b", "a"}) b.add_text(Field{0}, t);
  c.add_text(Field{0}, "a");
  // Equality ignores order and repeats within a field: a, a, b equals b, a. A missing value still
  // counts, so c differs.
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == c);
}

TEST(SchemaCompactDoc, FieldIdsAboveU16AreRefused) {
  CompactDoc doc;
  try {
    doc.add_text(Field{65536}, "x");
    FAIL() << "no fault";
  } catch (const pw::InternalFault& f) {
    EXPECT_EQ(f.message(), "support only up to u16::MAX field ids");
  }
  // The id must be checked before anything is written, or a refused value would leave stray bytes
  // or an entry behind.
  EXPECT_TRUE(doc.field_value_addrs().empty());
  EXPECT_TRUE(doc.node_data().empty());
  doc.add_text(Field{65535}, "x");
  EXPECT_EQ(doc.get_first(Field{65535})->as_str(), "x");
}

TEST(SchemaCompactDoc, ValuesAsJson) {
  Ipv6Addr v4{};
  v4[10] = v4[11] = 0xFF;
  v4[12] = 10;
  v4[15] = 1;
  Ipv6Addr loop{};
  loop[15] = 1;
  struct Case {
    OwnedValue value;
    std::string json;
  };
  // JSON has no NaN, so it is written as null. A slash inside a facet segment keeps its backslash,
  // which JSON then doubles. Repeated object keys are written out as they are.
  const Case cases[] = {
      {OwnedValue::f64(std::nan("")), "null"},
      {OwnedValue::f64(1.5), "1.5"},
      {OwnedValue::ip_addr(v4), "\"10.0.0.1\""},
      {OwnedValue::ip_addr(loop), "\"::1\""},
      {OwnedValue::bytes({'a', 'b', 'c', 'd'}), "\"YWJjZA==\""},
      {OwnedValue::date(DateTime::from_timestamp_nanos(1672560000LL * 1'000'000'000)),
       "\"2023-01-01T08:00:00Z\""},
      {OwnedValue::date(DateTime::from_timestamp_nanos(-1'500'000'000)),
       "\"1969-12-31T23:59:58.5Z\""},
      {OwnedValue::facet(*Facet::from_text("/a\\/b/c")), "\"/a\\\\/b/c\""},
      {OwnedValue::object({{"k", OwnedValue::i64(-1)}, {"k", OwnedValue()}}),
       R"({"k":-1,"k":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(owned_value_json_text(c.value).value_or("ERR"), c.json);
  // The earliest instant the nanosecond count holds.
  EXPECT_EQ(owned_value_json_text(OwnedValue::date(DateTime::from_timestamp_nanos(INT64_MIN)))
                .value_or("ERR"),
            "\"1677-09-21T00:12:43.145224192Z\"");
}

}  // namespace
}  // namespace tessivo
