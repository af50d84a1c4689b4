// The columnar reader and opened columns: name and path lookups, lenient u64
// views, numeric coercion, space usage, debug forms, damaged files and
// bodies, typed-column operations and the block accessor.
#include <gtest/gtest.h>

#include "columnar_test_support.h"
#include "fst_test_support.h"
#include "tessivo/columnar/column.h"
#include "tessivo/columnar/columnar_reader.h"

namespace tessivo::columnar {
namespace {

using fst::testing::unhex;
using testing::column;
using testing::doc_values;
using testing::open_columnar;
using testing::write_columnar;

TEST(ColumnarReader, ColumnsByNameAndPath) {
  // Two kinds of value recorded under the name "a" make two separate columns. The byte 01
  // separates the segments of a path, so "attr" exists just as a prefix here and has no column of
  // its own.
  const auto r = open_columnar(write_columnar(2, [](ColumnarWriter& w) {
    w.record_numerical(0, "a", NumericalValue::from_i64(-1));
    w.record_str(0, "a", "text");
    w.record_numerical(1, "ab", NumericalValue::from_u64(3));
    w.record_numerical(0, "attr\x01x", NumericalValue::from_u64(1));
    w.record_bool(1, "attr\x01y\x01z", true);
    // The length 4 takes in the byte FF, which is not valid UTF-8. The name is listed with the
    // replacement character U+FFFD, bytes EF BF BD, in its place.
    w.record_str(0, std::string_view("bad\xff", 4), "v");
  }));
  EXPECT_EQ(r.num_rows(), 2u);
  const auto a = r.read_columns("a").value();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].column_type(), ColumnType::I64);
  EXPECT_EQ(a[1].column_type(), ColumnType::Str);
  // A subpath lookup finds columns at different depths below "attr", whereas read_columns wants
  // the exact name and so returns nothing for it. For the same reason "a" does not bring in "ab".
  EXPECT_EQ(r.read_subpath_columns("attr").value().size(), 2u);
  EXPECT_TRUE(r.read_columns("attr").value().empty());
  EXPECT_TRUE(r.read_columns("nothing").value().empty());
  std::vector<std::string> names;
  const auto listed = r.list_columns().value();
  // A name is listed once per column, so "a" appears twice, and names come in byte order.
  for (const auto& [name, handle] : listed) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a", "ab", "attr\x01x", "attr\x01y\x01z",
                                             "bad\xEF\xBF\xBD"}));

  // Lenient views keep the order of the values.
  const auto lenient = a[0].open_u64_lenient().value().value();
  // -1 is seen as its order-preserving code, one below the code of 0, 8000000000000000.
  EXPECT_EQ(lenient.first(0), 0x7FFFFFFFFFFFFFFFull);
  // A str column is viewed through its term ordinals. "text" is the sole term and has ordinal 0.
  const auto ords = a[1].open_u64_lenient().value().value();
  EXPECT_EQ(ords.first(0), 0u);
  // Index 1 is the bool column, since the path ending in x sorts before the one that goes on with
  // y. True reads as 1.
  const auto flags = r.read_subpath_columns("attr").value()[1].open_u64_lenient().value().value();
  EXPECT_EQ(flags.first(1), 1u);
}

TEST(ColumnarReader, EmptyFileAndDamagedFooters) {
  // No column is recorded, so the 7 rows can come just from the count given to the writer, which
  // the file keeps in its footer.
  const auto bytes = write_columnar(7, [](ColumnarWriter&) {});
  const auto r = open_columnar(bytes);
  EXPECT_EQ(r.num_rows(), 7u);
  EXPECT_TRUE(r.list_columns().value().empty());
  EXPECT_TRUE(r.read_columns("a").value().empty());
  // Version 3, version 1 (fine), a wrong magic byte.
  for (const auto& [offset, value, ok] :
       {std::tuple{8u, uint8_t{3}, false}, std::tuple{8u, uint8_t{1}, true},
        std::tuple{1u, uint8_t{0x43}, false}}) {
    // Positions count back from the end of the file: the version starts 8 bytes before it, the row
    // count 12 and the directory length 20. The numbers are little-endian, so changing the first
    // byte of one changes its low byte. Each case damages a fresh copy.
    auto damaged = bytes;
    damaged[damaged.size() - offset] = value;
    auto opened = ColumnarReader::open(FileSlice(damaged));
    EXPECT_EQ(opened.has_value(), ok) << offset;
    if (!ok) {
      EXPECT_EQ(opened.error(), IoError::custom(IoErrorKind::InvalidData, "Invalid data"));
    }
  }
  // Shorter than the footer; a directory length past the bytes.
  EXPECT_EQ(ColumnarReader::open(FileSlice(std::vector<uint8_t>(19))).error().kind,
            IoErrorKind::InvalidData);
  auto long_dir = bytes;
  // With FF as its low byte the stated directory length is at least 255, more than this file
  // holds. Opening must refuse it instead of slicing past the start.
  long_dir[long_dir.size() - 20] = 0xFF;
  EXPECT_EQ(ColumnarReader::open(FileSlice(long_dir)).error().kind, IoErrorKind::InvalidData);
}

TEST(Columns, StrColumnOrdinalsAndUtf8) {
  const auto r = open_columnar(write_columnar(3, [](ColumnarWriter& w) {
    w.record_str(0, "s", "b");
    w.record_str(1, "s", "a");
    w.record_str(2, "s", "b");
    w.record_str(0, "raw", "\xFF\xFE");
  }));
  // Ordinals number the distinct terms in sorted order: "a" is 0 and "b" is 1, so the rows b, a, b
  // read as 1, 0, 1.
  const auto s = column(r, "s", ColumnType::Str).as<StrColumn>().value();
  for (uint32_t d = 0; d < 3; ++d)
    EXPECT_EQ(s.term_ords(d).next(), (std::vector<uint64_t>{1, 0, 1})[d]);
  std::string out;
  EXPECT_TRUE(s.ord_to_str(0, out).value());
  EXPECT_EQ(out, "a");
  // An ordinal past the dictionary is not an error: the call succeeds and returns false. The error
  // path is kept for terms that cannot be read as text.
  EXPECT_FALSE(s.ord_to_str(2, out).value());
  const auto raw = column(r, "raw", ColumnType::Str).as<StrColumn>().value();
  // The old content shows that a failed read clears the buffer, so a caller that ignores the error
  // does not take a stale term for the result.
  out = "previous";
  auto bad = raw.ord_to_str(0, out);
  EXPECT_EQ(bad.error(), IoError::custom(IoErrorKind::InvalidData, "Not valid utf-8"));
  EXPECT_TRUE(out.empty());
  std::vector<uint8_t> bytes_out;
  // The bytes FF FE are stored unchanged, and UTF-8 is checked just when a term is read as a
  // string. The bytes view of the same column therefore still returns them.
  EXPECT_TRUE(raw.bytes_column().ord_to_bytes(0, bytes_out).value());
  EXPECT_EQ(bytes_out, (std::vector<uint8_t>{0xFF, 0xFE}));
  // A str column does not convert to bytes.
  EXPECT_FALSE(column(r, "s", ColumnType::Str).as<BytesColumn>().has_value());
  EXPECT_EQ(s.debug_string(), "{0: [1], 1: [0], 2: [1]}");
  EXPECT_EQ(s.bytes_column().debug_string(),
            "BytesColumn { term_ord_column: {0: [1], 1: [0], 2: [1]} }");

  // This column has five rows but no values and no terms, so a row yields nothing and even ordinal
  // 0 is not found.
  const auto empty = BytesColumn::empty(5);
  EXPECT_EQ(empty.num_rows(), 5u);
  EXPECT_FALSE(empty.term_ords(4).next().has_value());
  EXPECT_FALSE(empty.ord_to_bytes(0, bytes_out).value());
}

TEST(Columns, FacetReader) {
  const auto r = open_columnar(write_columnar(1, [](ColumnarWriter& w) {
    // A facet is recorded as a str term in its encoded form. The reader works on that str column
    // and turns the term back into a path.
    w.record_str(0, "f", Facet::from_text("/a/b").value().encoded_str());
  }));
  const FacetReader reader(column(r, "f", ColumnType::Str).as<StrColumn>().value());
  Facet facet;
  ASSERT_TRUE(reader.facet_from_ord(reader.facet_ords(0).next().value(), facet));
  EXPECT_EQ(facet.to_path_string(), "/a/b");
  // The dictionary holds one term, so ordinal 1 is missing. Here that is a DataCorruption error,
  // unlike ord_to_str, which reports a missing ordinal by returning false.
  auto missing = reader.facet_from_ord(1, facet);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), TessivoError::Kind::DataCorruption);
  EXPECT_EQ(missing.error().data_corruption().comment, "Term ordinal 1 no found.");
  // The name holds a quote and a backslash. The message puts it in double quotes and escapes both
  // characters with a backslash.
  FieldEntry entry = FieldEntry::new_u64("we\"ird\\", NumericOptions{});
  EXPECT_EQ(FastFieldNotAvailableError(entry).to_string(),
            "Fast field not available: '\"we\\\"ird\\\\\"'");
}

TEST(Columns, CoercionAndDebugForms) {
  const auto r = open_columnar(write_columnar(2, [](ColumnarWriter& w) {
    w.record_numerical(0, "neg", NumericalValue::from_i64(-1));
    w.record_numerical(1, "neg", NumericalValue::from_i64(4));
    w.record_numerical(0, "pos", NumericalValue::from_i64(0));
    w.record_numerical(1, "pos", NumericalValue::from_i64(4));
    w.record_column_type("big", ColumnType::U64, false);
    w.record_numerical(0, "big", NumericalValue::from_u64(uint64_t{1} << 63));
    w.record_numerical(1, "big", NumericalValue::from_u64(1));
    // The type is declared because values this small would otherwise be stored as I64, as the u64
    // values of "m" in TypedColumnOperations are. Declaring it gives the coercion from U64 to I64
    // something to do.
    w.record_column_type("fits", ColumnType::U64, false);
    w.record_numerical(0, "fits", NumericalValue::from_u64(uint64_t(INT64_MAX)));
    w.record_numerical(1, "fits", NumericalValue::from_u64(1));
    w.record_bool(0, "flag", true);
    w.record_numerical(0, "f", NumericalValue::from_f64(-0.0));
    w.record_numerical(1, "f", NumericalValue::from_f64(0.0));
  }));
  const auto neg = column(r, "neg", ColumnType::I64);
  // Coercion covers the whole column or fails: the single -1 rules out U64 although 4 would fit.
  // F64 is possible for the same column.
  EXPECT_FALSE(neg.coerce_numerical(NumericalType::U64).has_value());
  const auto as_f64 = neg.coerce_numerical(NumericalType::F64).value().as<Column<double>>().value();
  EXPECT_EQ(doc_values(as_f64, 2), (std::vector<std::vector<double>>{{-1.0}, {4.0}}));
  const auto pos = column(r, "pos", ColumnType::I64).coerce_numerical(NumericalType::U64).value();
  EXPECT_EQ(pos.column_type(), ColumnType::U64);
  EXPECT_EQ(doc_values(pos.as<Column<uint64_t>>().value(), 2),
            (std::vector<std::vector<uint64_t>>{{0}, {4}}));
  // 2^63 is one more than INT64_MAX, so "big" is refused. The largest value in "fits" is exactly
  // INT64_MAX, and that column converts.
  EXPECT_FALSE(column(r, "big", ColumnType::U64).coerce_numerical(NumericalType::I64).has_value());
  const auto fits = column(r, "fits", ColumnType::U64).coerce_numerical(NumericalType::I64).value();
  EXPECT_EQ(fits.as<Column<int64_t>>()->first(0), INT64_MAX);
  // A bool column does not count as numerical, so it is refused although true and false could be
  // written as 1 and 0.
  EXPECT_FALSE(
      column(r, "flag", ColumnType::Bool).coerce_numerical(NumericalType::F64).has_value());
  const auto f = column(r, "f", ColumnType::F64);
  EXPECT_EQ(f.coerce_numerical(NumericalType::F64)->column_type(), ColumnType::F64);
  // -0.0 keeps its sign and sorts below +0.0.
  const auto fc = f.as<Column<double>>().value();
  EXPECT_TRUE(std::signbit(*fc.first(0)));
  EXPECT_TRUE(std::signbit(fc.values()->min_value()));

  EXPECT_EQ(column(r, "pos", ColumnType::I64).debug_string(), "[full i64 | {0: [0], 1: [4]}]");
  // Row 1 has no flag, which makes the column optional, and the debug form leaves that row out.
  EXPECT_EQ(column(r, "flag", ColumnType::Bool).debug_string(), "[opt bool | {0: [true]}]");
  EXPECT_EQ(f.debug_string(), "[full f64 |{0: [-0.0], 1: [0.0]}]");
  const std::string debug = r.debug_string();
  // Columns appear in name order, so "big" comes first. The text states the full count of 6 but
  // ends in dots, as not all of the columns are printed.
  EXPECT_TRUE(debug.starts_with("Columnar { num_rows: 2, num_cols: 6, big: ")) << debug;
  EXPECT_TRUE(debug.ends_with(", .. }")) << debug;
  EXPECT_EQ(column(r, "neg", ColumnType::I64).get_cardinality(), Cardinality::Full);
}

TEST(Columns, ManyValuesShowAsDots) {
  const auto r = open_columnar(write_columnar(11, [](ColumnarWriter& w) {
    // Eleven values are too many for the debug form, which prints dots, whereas the two-row
    // columns above show their values.
    for (uint32_t d = 0; d < 11; ++d) w.record_numerical(d, "n", NumericalValue::from_u64(d));
  }));
  EXPECT_EQ(r.debug_string(), "Columnar { num_rows: 11, num_cols: 1, n: .. }");
  const auto handle = r.read_columns("n").value()[0];
  EXPECT_EQ(handle.space_usage().value(), (ColumnSpaceUsage{handle.num_bytes(), std::nullopt}));
}

TEST(Columns, TypedColumnOperations) {
  const auto r = open_columnar(write_columnar(4, [](ColumnarWriter& w) {
    w.record_numerical(0, "m", NumericalValue::from_u64(7));
    w.record_numerical(0, "m", NumericalValue::from_u64(3));
    w.record_numerical(2, "m", NumericalValue::from_u64(5));
    w.record_numerical(0, "i", NumericalValue::from_i64(-5));
    w.record_numerical(1, "i", NumericalValue::from_i64(3));
  }));
  // Small values recorded as u64 are stored in an I64 column, so it is coerced back before being
  // read as uint64_t.
  const auto m = column(r, "m", ColumnType::I64)
                     .coerce_numerical(NumericalType::U64)
                     ->as<Column<uint64_t>>()
                     .value();
  // The first value is the first one recorded, not the smallest: row 0 holds 7 and 3 and gives 7.
  // Row 1 has no value and gives the default 42.
  FirstValueWithDefault<uint64_t> first(m, 42);
  EXPECT_EQ(first.get_val(0), 7u);
  EXPECT_EQ(first.get_val(1), 42u);
  EXPECT_EQ(first.get_val(2), 5u);
  // The count is one per row, rows without a value included, and not the three values stored.
  EXPECT_EQ(first.num_vals(), 4u);
  // Over an empty column the count is 0 although the column has 10 rows, and reading a row still
  // gives the default. The count therefore does not limit which rows may be read here.
  FirstValueWithDefault<uint64_t> none(build_empty_column(10), 9);
  EXPECT_EQ(none.num_vals(), 0u);
  EXPECT_EQ(none.get_val(3), 9u);
  EXPECT_EQ(build_empty_column(10).num_docs(), 10u);
  EXPECT_FALSE(build_empty_column(10).first(3).has_value());

  std::vector<uint32_t> docs;
  // Bounds are inclusive and a row matches if one of its values does. Row 0 matches through 7
  // although its 3 is outside the range, and row 2 through 5.
  m.docs_in_value_range(4, 7, 0, 4, docs);
  EXPECT_EQ(docs, (std::vector<uint32_t>{0, 2}));
  // The value 3 belongs to row 0, which is outside rows 1 to 3. docs still held {0, 2} from the
  // query before, so the call must clear its output and not append to it.
  m.docs_in_value_range(0, 3, 1, 4, docs);
  EXPECT_TRUE(docs.empty());

  const auto i = column(r, "i", ColumnType::I64).as<Column<int64_t>>().value();
  const auto codes = i.to_u64_monotonic();
  EXPECT_EQ(codes.first(0), 0x7FFFFFFFFFFFFFFBull);
  EXPECT_EQ(codes.first(1), 0x8000000000000003ull);
  EXPECT_EQ(codes.values()->min_value(), 0x7FFFFFFFFFFFFFFBull);
  // The row count includes rows 2 and 3, which have no value in this column.
  EXPECT_EQ(i.num_docs(), 4u);
  EXPECT_FALSE(i.first(3).has_value());
}

TEST(Columns, DamagedBodiesAreInvalidData) {
  // Too short, an index length past the body, and a full index whose values
  // do not cover the file's rows.
  for (const auto& hex : {"000000", "00000000ff000000"}) {
    // The last 4 bytes give the index length. "000000" is too short to hold them, and in the
    // second body they read ff000000, which is 255, with just 4 bytes in front.
    EXPECT_EQ(open_column_u64<uint64_t>(OwnedBytes(unhex(hex)), FormatVersion::V2).error().kind,
              IoErrorKind::InvalidData)
        << hex;
    EXPECT_EQ(open_column_bytes(OwnedBytes(unhex(hex)), FormatVersion::V2).error().kind,
              IoErrorKind::InvalidData)
        << hex;
  }
  auto bytes = write_columnar(3, [](ColumnarWriter& w) {
    for (uint32_t d = 0; d < 3; ++d) w.record_numerical(d, "n", NumericalValue::from_u64(d));
  });
  // Claim 4 rows in the footer: the full column covers only 3.
  bytes[bytes.size() - 12] = 4;
  // Opening the file succeeds because the footer is well formed in itself. The mismatch between 4
  // rows and 3 values shows up when the column is opened, in the typed and the lenient way alike.
  const auto r = open_columnar(bytes);
  const auto handle = r.read_columns("n").value()[0];
  EXPECT_EQ(handle.open().error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(handle.open_u64_lenient().error().kind, IoErrorKind::InvalidData);
}

TEST(Columns, EmptyValuesWithFullIndexOpen) {
  std::vector<uint8_t> body;
  VecWriter w(body);
  const std::vector<uint64_t> none;
  // The body starts with the index, followed by the values and the 4-byte index length. A full
  // index is the single code byte 0 and stores no row count, so the number of rows comes from the
  // values, here 0.
  ASSERT_TRUE(serialize_column_mappable_to_u64(SerializableColumnIndex::full(),
                                               SpanIterable<uint64_t>(none), w));
  const auto c = open_column_u64<uint64_t>(OwnedBytes(body), FormatVersion::V2).value();
  EXPECT_EQ(c.num_docs(), 0u);
  // The last 4 bytes state the index length: the single code byte.
  EXPECT_EQ(std::vector<uint8_t>(body.end() - 4, body.end()), unhex("01000000"));
  EXPECT_EQ(body[0], 0x00);
}

TEST(ColumnBlockAccessor, FetchMissingAndDedup) {
  const auto r = open_columnar(write_columnar(5, [](ColumnarWriter& w) {
    w.record_numerical(0, "m", NumericalValue::from_u64(5));
    w.record_numerical(0, "m", NumericalValue::from_u64(3));
    w.record_numerical(0, "m", NumericalValue::from_u64(5));
    w.record_numerical(2, "m", NumericalValue::from_u64(8));
    w.record_numerical(2, "m", NumericalValue::from_u64(8));
    for (uint32_t d = 0; d < 5; ++d)
      w.record_numerical(d, "full", NumericalValue::from_u64(10 + d));
  }));
  const auto m = column(r, "m", ColumnType::I64)
                     .coerce_numerical(NumericalType::U64)
                     ->as<Column<uint64_t>>()
                     .value();
  ColumnBlockAccessor acc;
  const std::vector<uint32_t> batch{0, 1, 2, 4};
  // Present values come first in row order, and then one entry of 99 for each row without a value.
  // The doc ids are therefore not sorted: rows 1 and 4 follow row 2.
  acc.fetch_block_with_missing(batch, m, 99);
  EXPECT_EQ(std::vector<uint64_t>(acc.values().begin(), acc.values().end()),
            (std::vector<uint64_t>{5, 3, 5, 8, 8, 99, 99}));
  EXPECT_EQ(std::vector<uint32_t>(acc.doc_ids().begin(), acc.doc_ids().end()),
            (std::vector<uint32_t>{0, 0, 0, 2, 2, 1, 4}));
  // One accessor serves all the fetches, and each replaces the earlier contents. The entries for
  // rows 1 and 4 are gone after this one, which leaves the entries of a row next to each other for
  // the deduplication.
  acc.fetch_block(batch, m);
  acc.dedup_docid_val_pairs();
  // The run of three is sorted then deduplicated; the run of two keeps one.
  EXPECT_EQ(std::vector<uint64_t>(acc.values().begin(), acc.values().end()),
            (std::vector<uint64_t>{3, 5, 8}));
  EXPECT_EQ(std::vector<uint32_t>(acc.doc_ids().begin(), acc.doc_ids().end()),
            (std::vector<uint32_t>{0, 0, 2}));
  const auto full = column(r, "full", ColumnType::I64)
                        .coerce_numerical(NumericalType::U64)
                        ->as<Column<uint64_t>>()
                        .value();
  // Each row of the batch has a value, so 99 does not appear. Row 3 is not in the batch, which is
  // why 13 is absent.
  acc.fetch_block_with_missing(batch, full, 99);
  EXPECT_EQ(std::vector<uint64_t>(acc.values().begin(), acc.values().end()),
            (std::vector<uint64_t>{10, 11, 12, 14}));
}

}  // namespace
}  // namespace tessivo::columnar
