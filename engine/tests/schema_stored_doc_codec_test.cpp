/*
 * Checks the byte format of stored document records in both directions. Fixed documents are
 * written and compared with hex strings, random value trees are written and read back, and damaged
 * bytes are fed to the reader to compare the error text. Most tests share schema_storing, whose
 * schema decides which fields write_doc_record keeps; read_doc_record then works from the bytes
 * and a DocStoreVersion alone, with no schema. The last two tests cover objects held as JSON text,
 * where a date string can come back as a date value, and the RFC 3339 parser on its own.
 */
#include <gtest/gtest.h>

#include "schema_test_support.h"

#include <random>
#include <string>
#include <vector>

#include "tessivo/schema/stored_doc_codec.h"

namespace tessivo {
namespace {

using Bytes = std::vector<uint8_t>;

using testing::hex;

// The loop index is also the field id, so the ids in the list pick the stored fields directly.
// Each field is declared as text even when a test puts a number, date or address in it, so the
// type code in a record has to come from the value, not from the schema.
Schema schema_storing(uint32_t fields, std::vector<uint32_t> stored) {
  SchemaBuilder b;
  for (uint32_t i = 0; i < fields; ++i) {
    bool s = std::find(stored.begin(), stored.end(), i) != stored.end();
    b.add_text_field("f" + std::to_string(i), s ? TextOptions(STORED_FLAG) : TOKENIZED_TEXT);
  }
  return b.build();
}

// Golden records. The hex was computed with python3's struct module from the
// documented layout (VInt: 7-bit groups, low first, last byte | 0x80; F64 as
// the order-preserving u64), independently of our encoder.
TEST(SchemaStoredDocCodec, GoldenRecords) {
  {
    // The expected bytes read as 81 for one pair, 02000000 for field id 2 as a little-endian u32,
    // 00 for the string type, 82 for length 2, then the two letters. Field 0 is not in the stored
    // list, so it adds no bytes and is not counted.
    CompactDoc doc;
    doc.add_text(Field{0}, "not stored");
    doc.add_text(Field{2}, "ab");
    Bytes out;
    ASSERT_TRUE(write_doc_record(doc, schema_storing(3, {2}), out).has_value());
    EXPECT_EQ(out, hex("81020000000082"
                       "6162"));
  }
  {
    // With nothing stored the record is still one byte, a count of zero. The reader needs that
    // byte: it fails on an empty buffer while reading the count.
    CompactDoc doc;
    doc.add_text(Field{0}, "x");
    Bytes out;
    ASSERT_TRUE(write_doc_record(doc, schema_storing(1, {}), out).has_value());
    EXPECT_EQ(out, hex("80"));
  }
  {
    // The count is of values, not of distinct fields: field 1 has two values, so its id is written
    // twice and the count byte is 83. Inside the array, 0c is followed by 83 for three elements,
    // each with its own type code: 02 and eight low-first bytes for -2, 0b alone for null, 09 and
    // 01 for true.
    CompactDoc doc;
    doc.add_u64(Field{0}, 7);
    doc.add_f64(Field{1}, -1.0);
    doc.add_field_value(Field{1}, OwnedValue::array({OwnedValue::i64(-2), OwnedValue(),
                                                     OwnedValue::boolean(true)}));
    Bytes out;
    ASSERT_TRUE(write_doc_record(doc, schema_storing(2, {0, 1}), out).has_value());
    EXPECT_EQ(out, hex("83000000000107000000000000000100000006ffffffffffff0f40010000000c8302fefffff"
                       "fffffffff0b0901"));
  }
  {
    // An object is stored as a flat run of keys and values, so one member gives 0d with a count of
    // 82, meaning two. The address is written with its sixteen octets reversed: the 1 from octet
    // 15 comes first and the 10 from octet 12 is fourth.
    Ipv6Addr ip{};
    ip[10] = ip[11] = 0xFF;
    ip[12] = 10;
    ip[15] = 1;
    CompactDoc doc;
    doc.add_field_value(Field{3}, OwnedValue::object({{"k", OwnedValue::str("v")}}));
    doc.add_ip_addr(Field{4}, ip);
    doc.add_date(Field{5}, DateTime::from_timestamp_nanos(1));
    Bytes out;
    ASSERT_TRUE(write_doc_record(doc, schema_storing(6, {3, 4, 5}), out).has_value());
    EXPECT_EQ(out, hex("83030000000d8200816b008176040000000a0100000affff000000000000000000000500000"
                       "0050100000000000000"));
    // The date payload 1 is a nanosecond in V2 and a microsecond in V1.
    auto v2 = read_doc_record(out, DocStoreVersion::V2);
    auto v1 = read_doc_record(out, DocStoreVersion::V1);
    ASSERT_TRUE(v2.has_value() && v1.has_value());
    EXPECT_EQ(to_owned_value(*v2->get_first(Field{5})),
              OwnedValue::date(DateTime::from_timestamp_nanos(1)));
    EXPECT_EQ(to_owned_value(*v1->get_first(Field{5})),
              OwnedValue::date(DateTime::from_timestamp_nanos(1000)));
  }
  // 1.0 has the bits 3ff0000000000000; flipping the sign bit gives bff0000000000000, stored low
  // byte first. For -1.0, bff0000000000000, all bits are inverted, which gives 400fffffffffffff, a
  // smaller unsigned number than the one for 1.0.
  Bytes one, minus_one;
  ASSERT_TRUE(serialize_value(OwnedValue::f64(1.0), one).has_value());
  ASSERT_TRUE(serialize_value(OwnedValue::f64(-1.0), minus_one).has_value());
  EXPECT_EQ(one, hex("06000000000000f0bf"));
  EXPECT_EQ(minus_one, hex("06ffffffffffff0f40"));
}

TEST(SchemaStoredDocCodec, PreTokenizedValues) {
  const PreTokenizedString p{"hello", {Token{0, 5, 0, "hello", 1}}};
  CompactDoc doc;
  doc.add_pre_tokenized_text(Field{0}, p);
  // The same tokens go in twice, directly and inside an array. The direct value comes back as the
  // plain string, without its tokens, while the nested one keeps them.
  doc.add_field_value(Field{0}, OwnedValue::array({OwnedValue::pre_tok(p)}));
  Bytes out;
  ASSERT_TRUE(write_doc_record(doc, schema_storing(1, {0}), out).has_value());
  auto back = read_doc_record(out, DocStoreVersion::V2);
  ASSERT_TRUE(back.has_value());
  // Both values belong to field 0, so they are grouped into one entry, in the order they were
  // added.
  auto values = back->get_sorted_field_values();
  ASSERT_EQ(values.size(), 1u);
  ASSERT_EQ(values[0].second.size(), 2u);
  EXPECT_EQ(to_owned_value(values[0].second[0]), OwnedValue::str("hello"));
  EXPECT_EQ(to_owned_value(values[0].second[1]), OwnedValue::array({OwnedValue::pre_tok(p)}));
}

// Random value trees written and read back, over every kind.
TEST(SchemaStoredDocCodec, RandomValuesRoundTrip) {
  const uint32_t seed = 1234;
  std::mt19937_64 rng(seed);
  std::function<OwnedValue(int)> gen = [&](int depth) -> OwnedValue {
    // Cases 10 and 11 build containers and are out of reach once depth exceeds 3. The recursion
    // therefore ends at depth 4 with a plain value, and at most four containers nest, far under
    // the reader's limit of 128.
    switch (rng() % (depth > 3 ? 10 : 12)) {
      case 0:
        return OwnedValue();
      case 1:
        return OwnedValue::str(std::string(rng() % 5, 'a' + rng() % 26));
      case 2:
        return OwnedValue::u64(rng());
      case 3:
        return OwnedValue::i64(static_cast<int64_t>(rng()));
      case 4:
        // Dividing a converted integer always gives a finite number. A NaN would compare unequal
        // to itself and fail the round trip.
        return OwnedValue::f64(static_cast<double>(static_cast<int64_t>(rng())) / 7.0);
      case 5:
        return OwnedValue::boolean(rng() % 2);
      case 6:
        return OwnedValue::date(DateTime::from_timestamp_nanos(static_cast<int64_t>(rng())));
      case 7:
        return OwnedValue::facet(*Facet::from_text("/x/" + std::to_string(rng() % 100)));
      case 8:
        return OwnedValue::bytes(Bytes(rng() % 4, static_cast<uint8_t>(rng())));
      case 9: {
        Ipv6Addr ip;
        for (auto& o : ip) o = static_cast<uint8_t>(rng());
        return OwnedValue::ip_addr(ip);
      }
      case 10: {
        std::vector<OwnedValue> items;
        for (size_t i = rng() % 4; i > 0; --i) items.push_back(gen(depth + 1));
        return OwnedValue::array(std::move(items));
      }
      default: {
        OwnedValue::Object members;
        // Keys are drawn from 0, 1 and 2, so one object can get the same key twice, and both
        // members have to survive.
        for (size_t i = rng() % 4; i > 0; --i)
          members.emplace_back(std::to_string(rng() % 3), gen(depth + 1));
        return OwnedValue::object(std::move(members));
      }
    }
  };
  for (int round = 0; round < 300; ++round) {
    const OwnedValue value = gen(0);
    CompactDoc doc;
    doc.add_field_value(Field{0}, value);
    doc.add_text(Field{1}, "skip me");
    Bytes out;
    ASSERT_TRUE(write_doc_record(doc, schema_storing(2, {0}), out).has_value());
    auto back = read_doc_record(out, DocStoreVersion::V2);
    ASSERT_TRUE(back.has_value()) << "seed " << seed << " round " << round << ": "
                                  << back.error().to_string();
    EXPECT_EQ(to_owned_value(*back->get_first(Field{0})), value)
        << "seed " << seed << " round " << round;
    EXPECT_FALSE(back->get_first(Field{1}).has_value());
  }
}

// Damaged records: every failure is an error value, never a crash.
TEST(SchemaStoredDocCodec, DamagedRecordsFail) {
  struct Case {
    std::string hex;
    std::string error;
  };
  // Some cases sit right at an edge. The id bytes 00000100 are 65536, one too many. In the array
  // case the count bytes 0000000081 put a 1 into the fifth 7-bit group, so they announce 1 << 28 =
  // 268,435,456 elements with nothing behind them. An object count of 83 is odd, so one key and
  // value are followed by a key that has no partner.
  const Case cases[] = {
      {"", "The value could not be read: Reach end of buffer while reading VInt"},
      {"82"
       "00000000"
       "0b",
       "The value could not be read: failed to fill whole buffer"},
      {"81"
       "000000",
       "The value could not be read: failed to fill whole buffer"},
      {"81"
       "00000000",
       "The value could not be read: failed to fill whole buffer"},
      {"81"
       "00000000"
       "0e",
       "The value could not be read: No field type is associated with code 14"},
      {"81"
       "00000000"
       "0701",
       "The value could not be read: No extended field type is associated with code 1"},
      {"81"
       "00000000"
       "0902",
       "The value could not be read: invalid bool value on deserialization, data corrupted"},
      {"81"
       "00000000"
       "00"
       "85"
       "6162",
       "The value could not be read: failed to fill whole buffer"},
      {"81"
       "00000000"
       "00"
       "82"
       "ff61",
       "The value could not be read: stream did not contain valid UTF-8"},
      {"81"
       "00000000"
       "04"
       "83"
       "01",
       "The value could not be read: failed to fill whole buffer"},
      {"81"
       "00000000"
       "01"
       "0102",
       "The value could not be read: failed to fill whole buffer"},
      {"81"
       "00000000"
       "0d"
       "82"
       "01"
       "0100000000000000"
       "0b",
       "Type Mismatch: Expected String but found U64"},
      {"81"
       "00000000"
       "0d"
       "83"
       "00"
       "81"
       "61"
       "0b",
       "The value could not be read: stored object has a key without a value"},
      {"81"
       "00000000"
       "0c"
       "0000000081",
       "The value could not be read: failed to fill whole buffer"},
      {"81"
       "00000100"
       "0b",
       "The value could not be read: stored field id above 65535"},
      {"81"
       "00000000"
       "07"
       "00"
       "8b"
       "7b2274657874223a2278227d",
       "The value could not be read: Failed to parse string data as PreTokenizedString."},
  };
  for (const auto& c : cases) {
    const Bytes record = hex(c.hex);
    auto r = read_doc_record(record, DocStoreVersion::V2);
    ASSERT_FALSE(r.has_value()) << c.hex;
    EXPECT_EQ(r.error().to_string(), c.error) << c.hex;
  }
  // Extra bytes after the counted pairs are not looked at.
  EXPECT_TRUE(read_doc_record(hex("81"
                                  "00000000"
                                  "0b"
                                  "ffff"),
                              DocStoreVersion::V2)
                  .has_value());
  // Nesting past the limit: 200 nested one-element arrays.
  Bytes deep =
      hex("81"
          "00000000");
  // Each pair of bytes opens an array of one element, and the null pushed after the loop completes
  // the innermost. The record is thus whole, and depth is the only reason left to refuse it.
  for (int i = 0; i < 200; ++i) deep.insert(deep.end(), {0x0c, 0x81});
  deep.push_back(0x0b);
  auto d = read_doc_record(deep, DocStoreVersion::V2);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().to_string(),
            "The value could not be read: stored value nested deeper than 128 levels");
}

TEST(SchemaStoredDocCodec, LegacyJsonObjects) {
  const std::string json =
      R"({"b": 1, "a": "x", "c": "2023-01-01T10:00:00+02:00", "d": "2023-13-01"})";
  Bytes record =
      hex("81"
          "00000000"
          "08");
  // The JSON text follows code 08 with no length in front, so the reader has to find the end of
  // the object from the text itself.
  record.insert(record.end(), json.begin(), json.end());
  record.push_back(0x42);  // not part of the object
  auto r = read_doc_record(record, DocStoreVersion::V2);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // 10:00 at +02:00 is 08:00 UTC, or 1672560000 seconds, and becomes a date; the text with month
  // 13 stays a string. The members are listed in key order, although the JSON starts with b.
  EXPECT_EQ(
      to_owned_value(*r->get_first(Field{0})),
      OwnedValue::object(
          {{"a", OwnedValue::str("x")},
           {"b", OwnedValue::i64(1)},
           {"c", OwnedValue::date(DateTime::from_timestamp_nanos(1672560000LL * 1'000'000'000))},
           {"d", OwnedValue::str("2023-13-01")}}));
  Bytes broken =
      hex("81"
          "00000000"
          "08");
  for (char c : std::string(R"({"a": tru})")) broken.push_back(static_cast<uint8_t>(c));
  auto b = read_doc_record(broken, DocStoreVersion::V2);
  ASSERT_FALSE(b.has_value());
  // Only the kind is compared, so the wording of a JSON syntax error may change without breaking
  // this test.
  EXPECT_EQ(b.error().kind, DeserializeError::Kind::Custom);
}

TEST(SchemaStoredDocCodec, Rfc3339Dates) {
  struct Case {
    std::string text;
    std::optional<int64_t> secs;
  };
  // An empty secs means the text must be refused. Lower-case t and z and the offset -00:00 are
  // accepted, while a missing time or offset is not. The last case is about 2.5e11 seconds, or
  // 2.5e20 nanoseconds, and int64_t ends near 9.2e18.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2023-01-01T10:00:00+02:00", 1672560000},
      {"2024-02-29t00:00:00z", 1709164800},
      {"1969-12-31T23:59:59-00:00", -1},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2023-01-01", std::nullopt},
      {"2023-01-01T10:00:00", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},  // beyond the nanosecond range
  };
  for (const auto& c : cases) {
    auto d = parse_rfc3339(c.text);
    // Ends the test on a mismatch, so c.secs is known to hold a value when it is dereferenced
    // below.
    ASSERT_EQ(d.has_value(), c.secs.has_value()) << c.text;
    if (d) {
      EXPECT_EQ(d->into_timestamp_nanos(), *c.secs * 1'000'000'000) << c.text;
    }
  }
  EXPECT_EQ(parse_rfc3339("1970-01-01T00:00:00.5Z")->into_timestamp_nanos(), 500'000'000);
}

}  // namespace
}  // namespace tessivo
