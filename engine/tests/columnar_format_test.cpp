// The columnar file framing: golden empty file, footer parsing, type codes
// and texts, column-name limits, and a file of several columns read back
// through its directory.
#include <gtest/gtest.h>

#include "fst_test_support.h"
#include "tessivo/columnar/column_type.h"
#include "tessivo/columnar/format.h"
#include "tessivo/columnar/u64_codecs.h"
#include "tessivo/common/writer.h"
#include "tessivo/sstable/dictionary.h"

namespace tessivo::columnar {
namespace {

using fst::testing::bytes;
using fst::testing::str;
using fst::testing::unhex;

TEST(ColumnarFormat, EmptyFileGoldenVector) {
  // python3: the 32-byte empty range table (bytes(4) + struct.pack('<QQQI',
  // 0, 4, 0, 3)), then struct.pack('<QI', 32, 7) and struct.pack('<II', 2,
  // 0x42777102).
  std::vector<uint8_t> out;
  VecWriter sink(out);
  ColumnarSerializer s(sink);
  ASSERT_TRUE(s.finalize(7).has_value());
  EXPECT_EQ(out, unhex("0000000000000000000000000400000000000000000000000000000003000000"
                       "20000000000000000700000002000000"
                       "02717742"));
  // The last 20 bytes are the directory length 32 (u64), the row count 7, version 2 and the magic
  // (u32 each). The file has 52 bytes, so the empty directory takes the other 32 and no column
  // data is left.
  const auto parts = read_columnar_parts(FileSlice(out)).value();
  EXPECT_EQ(parts.num_rows, 7u);
  EXPECT_EQ(parts.data.len(), 0u);
  EXPECT_EQ(parts.directory.len(), 32u);
}

TEST(ColumnarFormat, FootersAndTypeCodes) {
  struct Case {
    const char* hex;
    std::optional<FormatVersion> version;
  };
  // The 8 bytes are a little-endian u32 version and the magic. An unknown version 3 and a magic
  // wrong in its last byte both give nullopt.
  const Case cases[] = {{"0200000002717742", FormatVersion::V2},
                        {"0100000002717742", FormatVersion::V1},
                        {"0300000002717742", std::nullopt},
                        {"0200000002717743", std::nullopt}};
  for (const auto& c : cases) {
    const auto b = unhex(c.hex);
    EXPECT_EQ(parse_footer(std::span<const uint8_t, 8>(b.data(), 8)), c.version) << c.hex;
  }
  const char* display[] = {"i64", "u64", "f64", "bytes", "str", "bool", "ip", "datetime"};
  const char* debug[] = {"I64", "U64", "F64", "Bytes", "Str", "Bool", "IpAddr", "DateTime"};
  // The code is the index into both text tables, so their order must follow the stored numbering.
  // Codes 0 to 2 are the numerical types.
  for (uint8_t code = 0; code < 8; ++code) {
    const ColumnType t = column_type_from_code(code).value();
    EXPECT_EQ(column_type_display(t), display[code]);
    EXPECT_EQ(column_type_debug(t), debug[code]);
    EXPECT_EQ(numerical_type(t).has_value(), code <= 2);
  }
  EXPECT_EQ(column_type_from_code(8).error().message, "Unknown column code `8`");
  EXPECT_EQ(cardinality_display(Cardinality::Optional), "opt");
  EXPECT_EQ(format_version_display(FormatVersion::V1), "v1");
}

TEST(ColumnarFormat, ColumnNamesAreRefusedNotCut) {
  std::vector<uint8_t> out;
  VecWriter sink(out);
  ColumnarSerializer s(sink);
  // 65535 is the largest length that fits in 16 bits. A name one byte longer must give
  // InvalidInput, since a cut name could collide with that of another column.
  const std::string at_limit(65535, 'n');
  EXPECT_TRUE(s.start_serialize_column(bytes(at_limit), ColumnType::U64).has_value());
  auto too_long = s.start_serialize_column(bytes(at_limit + "n"), ColumnType::U64);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind, IoErrorKind::InvalidInput);
  // 0x00 separates the name from the type code in a key, so a name holding it is refused. The
  // explicit length 3 keeps the string from ending at the NUL.
  auto nul = s.start_serialize_column(bytes(std::string("a\0b", 3)), ColumnType::U64);
  EXPECT_FALSE(nul.has_value());
}

// Columns of one name in code order and a name that prefixes another: the
// directory lists them in key order with touching ranges, and each body reads
// back as the codec body written for it.
TEST(ColumnarFormat, ColumnsReadBackThroughTheDirectory) {
  struct Column {
    std::string name;
    ColumnType type;
    std::vector<uint64_t> values;
  };
  // The list must stand in key order, since the walk below compares entry i with columns[i]. A key
  // is name, 0x00, type code, so both "a" columns (codes 0 and 4) come before "ab": 0x00 sorts
  // below 'b'.
  const std::vector<Column> columns = {{"a", ColumnType::I64, {1, 2, 3}},
                                       {"a", ColumnType::Str, {0, 0, 1}},
                                       {"ab", ColumnType::U64, {10, 20, 30}},
                                       {"b", ColumnType::Bool, {1, 0, 1}}};
  std::vector<uint8_t> out;
  VecWriter sink(out);
  ColumnarSerializer s(sink);
  const CodecType codecs[] = {CodecType::Bitpacked, CodecType::BlockwiseLinear};
  for (const auto& c : columns) {
    auto col = s.start_serialize_column(bytes(c.name), c.type).value();
    ASSERT_TRUE(serialize_u64_based_column_values(SpanIterable<uint64_t>(c.values), codecs, col));
    // Closes this column before the next one starts, so that their byte ranges touch without
    // overlapping.
    ASSERT_TRUE(col.finalize());
  }
  ASSERT_TRUE(s.finalize(3));
  const auto parts = read_columnar_parts(FileSlice(out)).value();
  const auto dir = sstable::RangeDictionary::open(parts.directory).value();
  auto stream = dir.stream({}, {}).value();
  const auto data = parts.data.read_bytes().value();
  size_t i = 0;
  uint64_t expected_start = 0;
  while (stream.advance()) {
    // Ends the test before columns[i] is read out of bounds if the directory lists too many
    // entries.
    ASSERT_LT(i, columns.size());
    std::vector<uint8_t> key;
    prepare_key(bytes(columns[i].name), columns[i].type, key);
    EXPECT_EQ(str(stream.key()), str(key));
    const auto range = stream.value();
    // A range starts where the one before it ended, the first at 0. Together with the check of the
    // final end against data.len(), this leaves no data byte unclaimed.
    EXPECT_EQ(range.start, expected_start);
    expected_start = range.end;
    const auto values =
        load_u64_based_column_values(data.slice(size_t(range.start), size_t(range.end))).value();
    for (uint32_t r = 0; r < 3; ++r) EXPECT_EQ(values->get_val(r), columns[i].values[r]);
    ++i;
  }
  EXPECT_EQ(i, columns.size());
  EXPECT_EQ(expected_start, data.len());
  // Without its last byte the file no longer ends in the magic, so the footer is refused.
  EXPECT_FALSE(
      read_columnar_parts(FileSlice(std::vector<uint8_t>(out.begin(), out.end() - 1))).has_value());
}

}  // namespace
}  // namespace tessivo::columnar
