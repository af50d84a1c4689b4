// The columnar writer: operation bytes (worked out by hand from the layout),
// numerical type inference, cardinalities, dictionaries, and files read back
// through the reader.
#include <gtest/gtest.h>

#include <cmath>

#include "columnar_test_support.h"
#include "fst_test_support.h"
#include "tessivo/columnar/columnar_writer.h"

namespace tessivo::columnar {
namespace {

using fst::testing::unhex;
using testing::column;
using testing::doc_strings;
using testing::doc_values;
using testing::open_columnar;
using testing::write_columnar;

// An operation is a head byte and then its payload. The low bits of the head give the payload
// length in bytes, and 0x40 marks a value as against a new row. Row 300 is 0x012C, so 02 2c 01:
// two bytes, low byte first. Leading zero bytes are dropped, which is why row 0 is the lone byte
// 00.
TEST(ColumnarWriter, OperationBytes) {
  struct Case {
    std::vector<uint8_t> op;
    std::string hex;
  };
  Ipv6Octets ip{};
  ip[15] = 1;
  // A number puts a type byte first, 00 for i64, 01 for u64 and 02 for f64, and the length counts
  // it: u64 256 is 43, then 01, then 00 01. An i64 zero has just the type byte, 41 00, the same
  // bytes as false, so decoding needs to know whether the column is numerical or bool.
  for (const Case& c : {
           Case{encode_new_row_op(0), "00"},
           Case{encode_new_row_op(300), "022c01"},
           Case{encode_new_row_op(16777216), "0400000001"},
           Case{encode_id_op(255), "41ff"},
           Case{encode_bool_op(true), "4101"},
           Case{encode_bool_op(false), "4100"},
           Case{encode_numerical_op(NumericalValue::from_u64(256)), "43010001"},
           Case{encode_numerical_op(NumericalValue::from_i64(0)), "4100"},
           // zigzag(-1) = 1, zigzag(-2^63) = 2^64 - 1
           Case{encode_numerical_op(NumericalValue::from_i64(-1)), "420001"},
           Case{encode_numerical_op(NumericalValue::from_i64(INT64_MIN)), "4900ffffffffffffffff"},
           // 1.5 = 0x3FF8000000000000
           Case{encode_numerical_op(NumericalValue::from_f64(1.5)), "4902000000000000f83f"},
           Case{encode_ip_op(ip), "5000000000000000000000000000000001"},
       }) {
    EXPECT_EQ(c.op, unhex(c.hex)) << c.hex;
  }
}

TEST(ColumnarWriter, EmptyWriterMemoryUse) {
  ColumnarWriter w;
  EXPECT_EQ(w.mem_usage(), 7340224u);
  w.record_str(0, "s", "x");
  // One dictionary of 4 slots.
  EXPECT_EQ(w.mem_usage(), 7340224u + 32);
}

TEST(ColumnarWriter, NumericalTypeInference) {
  struct Case {
    std::vector<NumericalValue> values;
    ColumnType type;
  };
  const auto i = NumericalValue::from_i64;
  const auto u = NumericalValue::from_u64;
  const auto f = NumericalValue::from_f64;
  // I64 is taken while the values fit it, so u64 5 with -1 is I64. The upper limit is exclusive:
  // INT64_MAX given as u64 already makes U64. For 2^63 together with -1 neither integer type holds
  // both, which leaves F64.
  for (const Case& c : {
           Case{{i(5), i(7)}, ColumnType::I64},
           Case{{u(5), i(-1)}, ColumnType::I64},
           Case{{u(uint64_t{1} << 63)}, ColumnType::U64},
           Case{{u(uint64_t(INT64_MAX))}, ColumnType::U64},
           Case{{u(uint64_t{1} << 63), i(-1)}, ColumnType::F64},
           Case{{f(1.5)}, ColumnType::F64},
           Case{{}, ColumnType::I64},
       }) {
    const auto bytes = write_columnar(uint32_t(c.values.size()), [&](ColumnarWriter& w) {
      for (uint32_t row = 0; row < c.values.size(); ++row)
        w.record_numerical(row, "n", c.values[row]);
      // A case without values creates no column "n", so a lone 1 goes into "m" and that column is
      // looked up instead.
      if (c.values.empty()) w.record_numerical(0, "m", i(1));
    });
    const auto r = open_columnar(bytes);
    const std::string name = c.values.empty() ? "m" : "n";
    const auto handles = r.read_columns(name).value();
    ASSERT_EQ(handles.size(), 1u);
    EXPECT_EQ(handles[0].column_type(), c.type) << c.values.size();
  }
}

TEST(ColumnarWriter, MixedNumbersReadBackInTheInferredType) {
  const auto r = open_columnar(write_columnar(3, [](ColumnarWriter& w) {
    w.record_numerical(0, "n", NumericalValue::from_u64(uint64_t{1} << 63));
    w.record_numerical(1, "n", NumericalValue::from_i64(-1));
    w.record_numerical(2, "n", NumericalValue::from_f64(0.5));
  }));
  const auto c = column(r, "n", ColumnType::F64).as<Column<double>>().value();
  EXPECT_EQ(doc_values(c, 3),
            (std::vector<std::vector<double>>{{9223372036854775808.0}, {-1.0}, {0.5}}));
}

TEST(ColumnarWriter, Cardinalities) {
  struct Case {
    uint32_t num_docs;
    std::vector<uint32_t> rows;  // one value per entry
    Cardinality cardinality;
  };
  // Full means one value for each document, Optional at most one with some documents empty,
  // Multivalued more than one in some document, as row 1 has in the third case.
  for (const Case& c :
       {Case{3, {0, 1, 2}, Cardinality::Full}, Case{3, {0, 2}, Cardinality::Optional},
        Case{3, {0, 1, 1, 2}, Cardinality::Multivalued},
        Case{10, {0, 1, 2, 3, 4}, Cardinality::Optional}}) {
    const auto r = open_columnar(write_columnar(c.num_docs, [&](ColumnarWriter& w) {
      // Values count up from 10, so a swap within a row would show: rows 0, 1, 1, 2 must give
      // {10}, {11, 12}, {13}.
      uint64_t v = 10;
      for (uint32_t row : c.rows) w.record_numerical(row, "n", NumericalValue::from_u64(v++));
    }));
    // Recorded as u64, yet the small values fit i64, so the column comes out as I64.
    const auto col = column(r, "n", ColumnType::I64);
    EXPECT_EQ(col.get_cardinality(), c.cardinality) << c.rows.size();
    const auto typed = col.as<Column<int64_t>>().value();
    std::vector<std::vector<int64_t>> expect(c.num_docs);
    int64_t v = 10;
    for (uint32_t row : c.rows) expect[row].push_back(v++);
    EXPECT_EQ(doc_values(typed, c.num_docs), expect);
    if (c.cardinality == Cardinality::Optional) {
      // No row repeats in the Optional cases, so the recorded rows are also the list of documents
      // that have a value.
      EXPECT_EQ(typed.index().optional_index().non_null_docs(),
                std::vector<uint32_t>(c.rows.begin(), c.rows.end()));
    }
  }
}

TEST(ColumnarWriter, ColumnsWithoutValues) {
  // Declaring a type creates the column even if no value follows. With 5 documents the empty ones
  // make it Optional; with 0 documents none lacks a value, so it counts as Full.
  for (uint32_t num_docs : {5u, 0u}) {
    const auto r = open_columnar(write_columnar(num_docs, [](ColumnarWriter& w) {
      w.record_column_type("s", ColumnType::Str, false);
      w.record_column_type("n", ColumnType::U64, false);
    }));
    EXPECT_EQ(r.num_rows(), num_docs);
    const auto s = column(r, "s", ColumnType::Str);
    const auto n = column(r, "n", ColumnType::U64);
    const Cardinality expect = num_docs == 0 ? Cardinality::Full : Cardinality::Optional;
    EXPECT_EQ(s.get_cardinality(), expect);
    EXPECT_EQ(n.get_cardinality(), expect);
    EXPECT_EQ(s.num_values(), 0u);
    EXPECT_EQ(s.as<StrColumn>()->dictionary().num_terms(), 0u);
  }
}

TEST(ColumnarWriter, StrColumnsAndDictionaries) {
  const auto r = open_columnar(write_columnar(4, [](ColumnarWriter& w) {
    w.record_str(0, "s", "b");
    w.record_str(1, "s", "a");
    w.record_str(2, "s", "b");
    w.record_str(3, "s", "c");
    // Multi-valued, duplicates kept, sorted within the row.
    w.record_column_type("tags", ColumnType::Str, true);
    w.record_str(0, "tags", "y");
    w.record_str(0, "tags", "x");
    w.record_str(0, "tags", "y");
    w.record_str(2, "tags", "");
    // The same name as bytes: its own column, written before str.
    w.record_bytes(1, "s", std::vector<uint8_t>{0xFF});
  }));
  const auto s = column(r, "s", ColumnType::Str).as<StrColumn>().value();
  std::vector<std::vector<uint64_t>> ords;
  for (uint32_t d = 0; d < 4; ++d) {
    auto it = s.term_ords(d);
    ords.emplace_back();
    while (auto o = it.next()) ords.back().push_back(*o);
  }
  // Ordinals follow the sorted terms, not the order of recording: a = 0, b = 1, c = 2, so b, a, b,
  // c reads as 1, 0, 1, 2.
  EXPECT_EQ(ords, (std::vector<std::vector<uint64_t>>{{1}, {0}, {1}, {2}}));
  std::string text = "stale";
  EXPECT_TRUE(s.ord_to_str(0, text).value());
  EXPECT_EQ(text, "a");
  // Three terms have ordinals 0 to 2. Ordinal 3 gives false inside a successful result, not an
  // error.
  EXPECT_FALSE(s.ord_to_str(3, text).value());
  const auto tags = column(r, "tags", ColumnType::Str).as<StrColumn>().value();
  // Row 2 holds the empty string, which is a value and differs from the empty lists of rows 1 and
  // 3.
  EXPECT_EQ(doc_strings(tags, 4),
            (std::vector<std::vector<std::string>>{{"x", "y", "y"}, {}, {""}, {}}));
  const auto handles = r.read_columns("s").value();
  ASSERT_EQ(handles.size(), 2u);
  EXPECT_EQ(handles[0].column_type(), ColumnType::Bytes);
  EXPECT_EQ(handles[1].column_type(), ColumnType::Str);
  const auto usage = handles[1].space_usage().value();
  ASSERT_TRUE(usage.dictionary_num_bytes.has_value());
  EXPECT_EQ(usage.column_num_bytes + *usage.dictionary_num_bytes, handles[1].num_bytes());
  EXPECT_EQ(usage.dictionary_num_bytes, s.dictionary().num_bytes());
}

TEST(ColumnarWriter, OtherTypesRoundTrip) {
  // Compared byte by byte, b is larger than a. Recording b before a and reading {b, a} shows that
  // addresses keep the order of recording and are not sorted within the row.
  Ipv6Octets a{}, b{};
  a[15] = 9;
  b[0] = 0x20;
  const auto r = open_columnar(write_columnar(3, [&](ColumnarWriter& w) {
    w.record_bool(0, "flag", true);
    w.record_bool(2, "flag", false);
    w.record_datetime(1, "when", DateTime::from_timestamp_nanos(-5));
    w.record_ip_addr(0, "ip", b);
    w.record_ip_addr(0, "ip", a);
    // The explicit length is needed: from a bare literal the string_view would stop at the zero
    // byte and name the column "bad".
    w.record_numerical(0, std::string_view("bad\0name", 8), NumericalValue::from_i64(1));
  }));
  EXPECT_EQ(doc_values(column(r, "flag", ColumnType::Bool).as<Column<bool>>().value(), 3),
            (std::vector<std::vector<bool>>{{true}, {}, {false}}));
  EXPECT_EQ(doc_values(column(r, "when", ColumnType::DateTime).as<Column<DateTime>>().value(), 3),
            (std::vector<std::vector<DateTime>>{{}, {DateTime::from_timestamp_nanos(-5)}, {}}));
  EXPECT_EQ(doc_values(column(r, "ip", ColumnType::IpAddr).as<Column<Ipv6Octets>>().value(), 3),
            (std::vector<std::vector<Ipv6Octets>>{{b, a}, {}, {}}));
  // The column whose name holds 0x00 is left out.
  EXPECT_EQ(r.list_columns().value().size(), 3u);
}

TEST(NumericalValue, FromText) {
  struct Case {
    const char* text;
    std::optional<NumericalValue> value;
  };
  const auto i = NumericalValue::from_i64;
  const auto u = NumericalValue::from_u64;
  const auto f = NumericalValue::from_f64;
  // Text for a whole number within integer range becomes an integer even when written as a float,
  // so 1e3 is i64 1000 and 1e19 is u64. -9223372036854775809 is one below INT64_MIN, but its
  // nearest double is -2^63, which fits i64 again. 1e30 fits neither integer type and stays f64.
  for (const Case& c : {
           Case{"42", i(42)},
           Case{"+42", i(42)},
           Case{"-7", i(-7)},
           Case{"18446744073709551615", u(UINT64_MAX)},
           Case{"1e3", i(1000)},
           Case{"2.5", f(2.5)},
           Case{"-9223372036854775809", i(INT64_MIN)},
           Case{"9223372036854775808", u(uint64_t{1} << 63)},
           Case{"1e19", u(10000000000000000000ull)},
           Case{"1e30", f(1e30)},
           Case{"abc", std::nullopt},
           Case{"", std::nullopt},
           Case{"+-1", std::nullopt},
       }) {
    const auto v = NumericalValue::from_str(c.text);
    EXPECT_EQ(v, c.value) << c.text << " gave " << (v ? v->debug_string() : "nothing");
  }
  EXPECT_EQ(NumericalValue::from_i64(5).debug_string(), "I64(5)");
  EXPECT_EQ(NumericalValue::from_f64(1.0).debug_string(), "F64(1.0)");
}

TEST(ColumnarWriter, CallerErrorsAreInternalFaults) {
  ColumnarWriter w;
  w.record_numerical(0, "n", NumericalValue::from_i64(-1));
  // -1 has no u64 form, so U64 can't be forced once it is recorded.
  EXPECT_THROW(w.record_column_type("n", ColumnType::U64, false), pw::InternalFault);
  EXPECT_THROW(w.record_column_type("n", ColumnType::I64, true), pw::InternalFault);
  w.record_column_type("forced", ColumnType::U64, false);
  try {
    // 1 would fit u64, but a forced column goes by the type a value arrives with, here i64. FAIL()
    // reports the case where nothing is thrown.
    w.record_numerical(0, "forced", NumericalValue::from_i64(1));
    FAIL();
  } catch (const pw::InternalFault& f) {
    EXPECT_EQ(f.message(),
              "Input type forbidden. This column has been forced to type U64, received I64(1)");
  }
  // 65536 is 2^16, one more than the longest length 16 bits can express.
  EXPECT_THROW(w.record_str(0, "s", std::string(65536, 'x')), pw::InternalFault);
}

}  // namespace
}  // namespace tessivo::columnar
