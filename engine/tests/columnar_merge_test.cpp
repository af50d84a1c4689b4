// Merging column indexes and whole columnar files, stacked and shuffled.
#include <gtest/gtest.h>

#include "columnar_test_support.h"
#include "tessivo/columnar/merge.h"
#include "tessivo/columnar/u64_codecs.h"

namespace tessivo::columnar {
namespace {

using testing::column;
using testing::doc_strings;
using testing::doc_values;
using testing::open_columnar;
using testing::write_columnar;

// rows lists the documents that have a value, in ascending order and below num_docs; the others
// are null.
ColumnIndex optional_index(uint32_t num_docs, std::vector<uint32_t> rows) {
  return ColumnIndex::optional(OptionalIndex::for_test(num_docs, rows));
}

// Builds the V1 layout, which is nothing but the start offsets written as a column. There is one
// offset more than there are documents, and document d owns the values from offsets[d] up to
// offsets[d + 1]: {0, 2, 2, 3} is three documents with 2, 0 and 1 values.
ColumnIndex multi_v1(const std::vector<uint32_t>& offsets) {
  std::vector<uint8_t> out;
  VecWriter w(out);
  static constexpr CodecType kCodecs[] = {CodecType::Bitpacked};
  EXPECT_TRUE(serialize_u64_based_column_values(SpanIterable<uint32_t>(offsets), kCodecs, w));
  return ColumnIndex::multivalued(
      MultiValueIndex::open(OwnedBytes(out), FormatVersion::V1).value());
}

// Takes the same offsets as multi_v1, so a test can run one case over both layouts and expect
// equal results.
ColumnIndex multi_v2(const std::vector<uint32_t>& offsets) {
  return ColumnIndex::multivalued(MultiValueIndex::for_test(offsets));
}

// The merged index written and opened again.
ColumnIndex merged(const std::vector<ColumnIndex>& indexes, const MergeRowOrder& order) {
  std::vector<uint8_t> out;
  VecWriter w(out);
  // The merge result is lazy and refers to the inputs, so it is serialized within the same
  // expression, while indexes and order are still alive.
  EXPECT_TRUE(serialize_column_index(merge_column_index(indexes, order), w).has_value());
  // The output is read as V2 even when an input was V1: the merge writes the current layout
  // whatever it reads.
  return open_column_index(OwnedBytes(out), FormatVersion::V2).value();
}

// Gives the value range of each document in turn. A document without values must compare equal to
// a default RowRange, not to an empty range at its position.
std::vector<RowRange> runs(const ColumnIndex& index, uint32_t num_docs) {
  std::vector<RowRange> out;
  for (uint32_t d = 0; d < num_docs; ++d) out.push_back(index.value_row_ids(d));
  return out;
}

TEST(ColumnIndexMerge, Stacked) {
  const auto order = [](std::vector<uint32_t> counts) {
    return MergeRowOrder(StackMergeOrder::from_row_counts(counts));
  };
  {
    // The second input's rows move up by the 3 rows before it: its documents 1 and 3 become 4 and
    // 6, and the full input adds 0, 1 and 2.
    const auto m = merged({ColumnIndex::full(), optional_index(4, {1, 3})}, order({3, 4}));
    ASSERT_EQ(m.get_cardinality(), Cardinality::Optional);
    EXPECT_EQ(m.optional_index().non_null_docs(), (std::vector<uint32_t>{0, 1, 2, 4, 6}));
    EXPECT_EQ(m.optional_index().num_docs(), 7u);
  }
  {
    // An input without values still takes up its 5 rows, so the full input's documents land on 5
    // and 6.
    const auto m = merged({ColumnIndex::empty(5), ColumnIndex::full()}, order({5, 2}));
    EXPECT_EQ(m.optional_index().non_null_docs(), (std::vector<uint32_t>{5, 6}));
  }
  // Merging nothing at all is allowed and counts as Full with 0 rows.
  EXPECT_EQ(merged_cardinality({}, order({})), Cardinality::Full);
  EXPECT_EQ(merged_num_rows(order({})), 0u);
  // Full(2) then a multivalued input with runs of 2, 0 and 1 values, in
  // both layouts: the empty document gives no start offset.
  for (const ColumnIndex& multi : {multi_v2({0, 2, 2, 3}), multi_v1({0, 2, 2, 3})}) {
    // The result borrows the indexes and the order.
    const std::vector<ColumnIndex> indexes{ColumnIndex::full(), multi};
    // Held in a named variable because s reads from it until the iterators below are drained; a
    // temporary would be gone by then.
    const MergeRowOrder stacked = order({2, 3});
    const auto s = merge_column_index(indexes, stacked);
    ASSERT_EQ(s.cardinality, Cardinality::Multivalued);
    std::vector<uint64_t> docs, offsets;
    std::array<uint64_t, 64> buf;
    // next_chunk fills the buffer and returns how many entries it wrote; 0 ends the loop. Just the
    // first n entries are valid, as the rest may be left from an earlier chunk.
    auto it = s.multivalue.docs_with_values.row_ids->boxed_iter();
    while (size_t n = it->next_chunk(buf)) docs.insert(docs.end(), buf.begin(), buf.begin() + n);
    auto jt = s.multivalue.start_offsets->boxed_iter();
    while (size_t n = jt->next_chunk(buf))
      offsets.insert(offsets.end(), buf.begin(), buf.begin() + n);
    // The full input gives documents 0 and 1. The multivalued one starts at row 2, so its
    // documents 0 and 2 become 2 and 4, and its empty document 1 (row 3) is left out.
    EXPECT_EQ(docs, (std::vector<uint64_t>{0, 1, 2, 4}));
    // One start per document with values, plus the end: counts 1, 1, 2, 1 add up to 0, 1, 2, 4, 5.
    // A repeated offset for row 3 would break the pairing with docs.
    EXPECT_EQ(offsets, (std::vector<uint64_t>{0, 1, 2, 4, 5}));
    const auto m = merged({ColumnIndex::full(), multi}, order({2, 3}));
    // After reading back, row 3 is empty again although no offset was stored for it.
    EXPECT_EQ(runs(m, 5), (std::vector<RowRange>{{0, 1}, {1, 2}, {2, 4}, {}, {4, 5}}));
  }
}

TEST(ColumnIndexMerge, Shuffled) {
  // Input 0: multivalued over 3 docs (counts 2, 1, 1); input 1: full over 2.
  const std::vector<ColumnIndex> indexes{multi_v2({0, 2, 3, 4}), ColumnIndex::full()};
  // Deleting doc 0 of input 0 leaves one value per live document: Full.
  const auto live_singles = MergeRowOrder(
      ShuffleMergeOrder::from_rows(std::vector<uint32_t>{3, 2}, {{0, 1}, {1, 0}, {0, 2}, {1, 1}}));
  // The cardinality follows the live rows, not the kind of the input index: documents 1 and 2 of
  // input 0 have one value each, and input 1 is full.
  EXPECT_EQ(merged_cardinality(indexes, live_singles), Cardinality::Full);
  // Keeping doc 0: multivalued, source counts 2, 0 (none), 1.
  const std::vector<ColumnIndex> with_gap{multi_v2({0, 2, 2, 3}), ColumnIndex::full()};
  const auto order = MergeRowOrder(
      ShuffleMergeOrder::from_rows(std::vector<uint32_t>{3, 2}, {{0, 0}, {0, 1}, {0, 2}}));
  const auto m = merged(with_gap, order);
  ASSERT_EQ(m.get_cardinality(), Cardinality::Multivalued);
  // Document 0 keeps 2 values and document 2 keeps 1, so the ranges are [0, 2) and [2, 3) with an
  // empty document between them.
  EXPECT_EQ(runs(m, 3), (std::vector<RowRange>{{0, 2}, {}, {2, 3}}));
  // An input whose bitset is empty contributes Full.
  ShuffleMergeOrder none;
  // Built by hand: the one output row is row 0 of input 1. alive_bitsets needs an entry per input,
  // where an empty bitset means that no row is alive and nullopt means that the input has no
  // deletions.
  none.new_row_id_to_old_row_id = {{1, 0}};
  none.alive_bitsets.emplace_back(ReadOnlyBitSet::from(BitSet::with_max_value(3)));
  none.alive_bitsets.emplace_back(std::nullopt);
  EXPECT_EQ(merged_cardinality(indexes, MergeRowOrder(none)), Cardinality::Full);
}

TEST(ColumnarMerge, StackedFilesWithDictionaries) {
  const auto a = open_columnar(write_columnar(3, [](ColumnarWriter& w) {
    w.record_str(0, "s", "c");
    w.record_str(2, "s", "a");
    w.record_numerical(0, "n", NumericalValue::from_i64(-5));
    w.record_numerical(1, "n", NumericalValue::from_i64(3));
    w.record_numerical(0, "only_a", NumericalValue::from_i64(1));
    w.record_str(1, "mixed", "text");
  }));
  // A file with no rows and no columns in the middle of the stack must neither shift the rows
  // after it nor affect the merged types.
  const auto b = open_columnar(write_columnar(0, [](ColumnarWriter&) {}));
  const auto c = open_columnar(write_columnar(2, [](ColumnarWriter& w) {
    w.record_str(0, "s", "b");
    w.record_str(1, "s", "c");
    w.record_numerical(0, "n", NumericalValue::from_u64(0));
    w.record_numerical(1, "n", NumericalValue::from_u64(uint64_t{1} << 63));
    w.record_numerical(0, "mixed", NumericalValue::from_u64(7));
  }));
  const std::vector<const ColumnarReader*> inputs{&a, &b, &c};
  const auto order = StackMergeOrder::stack(inputs);
  // Running totals of the row counts 3, 0 and 2: the empty file repeats the total before it, and
  // rows of c start at 3.
  EXPECT_EQ(order.cumulated_row_ids, (std::vector<uint32_t>{3, 3, 5}));
  // No input has this column; being required is enough to get it into the output.
  const std::vector<std::pair<std::string, ColumnType>> required{{"wanted", ColumnType::Str}};
  std::vector<uint8_t> out;
  VecWriter sink(out);
  ASSERT_TRUE(merge_columnar(inputs, required, MergeRowOrder(order), sink));
  const auto m = open_columnar(out);
  EXPECT_EQ(m.num_rows(), 5u);
  const auto s = column(m, "s", ColumnType::Str).as<StrColumn>().value();
  EXPECT_EQ(doc_strings(s, 5),
            (std::vector<std::vector<std::string>>{{"c"}, {}, {"a"}, {"b"}, {"c"}}));
  // The dictionaries {a, c} and {b, c} merge into a, b, c. The shared "c" is stored once, so
  // ordinals from both files must be mapped to the new ones, which the strings above confirm.
  EXPECT_EQ(s.dictionary().num_terms(), 3u);
  // I64 [-5, 3] with U64 [0, 2^63]: f64.
  const auto n = column(m, "n", ColumnType::F64).as<Column<double>>().value();
  EXPECT_EQ(doc_values(n, 5),
            (std::vector<std::vector<double>>{{-5.0}, {3.0}, {}, {0.0}, {9223372036854775808.0}}));
  // One of five rows has a value, so a column present in a single input becomes Optional over the
  // merged rows.
  EXPECT_EQ(column(m, "only_a", ColumnType::I64).get_cardinality(), Cardinality::Optional);
  // The same name as str and number: two columns in code order.
  const auto mixed = m.read_columns("mixed").value();
  ASSERT_EQ(mixed.size(), 2u);
  // The 7 was recorded as u64 but comes back as I64, because it fits. Numbers and strings are
  // separate categories and are not forced into one column.
  EXPECT_EQ(mixed[0].column_type(), ColumnType::I64);
  EXPECT_EQ(mixed[1].column_type(), ColumnType::Str);
  const auto wanted = column(m, "wanted", ColumnType::Str);
  // The required column is written with no values; with 5 rows, all of them null, it is Optional.
  EXPECT_EQ(wanted.num_values(), 0u);
  EXPECT_EQ(wanted.get_cardinality(), Cardinality::Optional);
}

TEST(ColumnarMerge, NumericTypesAfterMerge) {
  struct Case {
    std::vector<NumericalValue> first;
    std::vector<NumericalValue> second;
    ColumnType type;
  };
  const auto i = NumericalValue::from_i64;
  const auto u = NumericalValue::from_u64;
  const auto f = NumericalValue::from_f64;
  // The type follows the values of both inputs: -5 with 2^63 needs F64, 0 to 10 with 2^63 fits
  // U64, -1 to 100 fits I64, and a fraction makes it F64.
  for (const Case& c : {Case{{i(-5), i(3)}, {u(0), u(uint64_t{1} << 63)}, ColumnType::F64},
                        Case{{i(0), i(10)}, {u(0), u(uint64_t{1} << 63)}, ColumnType::U64},
                        Case{{i(-1), i(1)}, {u(0), u(100)}, ColumnType::I64},
                        Case{{i(1)}, {f(0.5)}, ColumnType::F64}}) {
    auto fill = [](const std::vector<NumericalValue>& values) {
      // The returned callback keeps a reference to the vector, so it has to be called while c is
      // in scope, as both calls below do.
      return [&values](ColumnarWriter& w) {
        for (uint32_t r = 0; r < values.size(); ++r) w.record_numerical(r, "n", values[r]);
      };
    };
    const auto a = open_columnar(write_columnar(uint32_t(c.first.size()), fill(c.first)));
    const auto b = open_columnar(write_columnar(uint32_t(c.second.size()), fill(c.second)));
    const std::vector<const ColumnarReader*> inputs{&a, &b};
    std::vector<uint8_t> out;
    VecWriter sink(out);
    ASSERT_TRUE(merge_columnar(inputs, {}, MergeRowOrder(StackMergeOrder::stack(inputs)), sink));
    const auto handles = open_columnar(out).read_columns("n").value();
    // However the two inputs differ in numerical type, they must end up in one column rather than
    // one per type.
    ASSERT_EQ(handles.size(), 1u);
    EXPECT_EQ(handles[0].column_type(), c.type);
  }
}

TEST(ColumnarMerge, ColumnsWithoutValuesDoNotDecideTheType) {
  // An f64 column without values, an input without the column, and i64
  // values: the merged column is i64 and holds the last input's values.
  const auto a = open_columnar(write_columnar(2, [](ColumnarWriter& w) {
    // Declares the column without giving it a value. If it counted, the merged type would be F64
    // and the I64 lookup below would not find the column.
    w.record_column_type("n", ColumnType::F64, false);
    w.record_numerical(0, "m", NumericalValue::from_i64(4));
  }));
  const auto b = open_columnar(write_columnar(1, [](ColumnarWriter&) {}));
  const auto c = open_columnar(write_columnar(2, [](ColumnarWriter& w) {
    w.record_numerical(0, "n", NumericalValue::from_i64(-1));
    w.record_numerical(1, "n", NumericalValue::from_i64(6));
    w.record_numerical(1, "m", NumericalValue::from_i64(5));
  }));
  const std::vector<const ColumnarReader*> inputs{&a, &b, &c};
  std::vector<uint8_t> out;
  VecWriter sink(out);
  ASSERT_TRUE(merge_columnar(inputs, {}, MergeRowOrder(StackMergeOrder::stack(inputs)), sink));
  const auto m = open_columnar(out);
  const auto n = column(m, "n", ColumnType::I64).as<Column<int64_t>>().value();
  // Rows of c start at 2 + 1 = 3, so its values land on rows 3 and 4, while the rows of a and b
  // stay empty.
  EXPECT_EQ(doc_values(n, 5), (std::vector<std::vector<int64_t>>{{}, {}, {}, {-1}, {6}}));
  const auto mm = column(m, "m", ColumnType::I64).as<Column<int64_t>>().value();
  // m has values in the first and last input: row 0 of a stays at 0, and row 1 of c becomes 3 + 1
  // = 4.
  EXPECT_EQ(doc_values(mm, 5), (std::vector<std::vector<int64_t>>{{4}, {}, {}, {}, {5}}));
}

TEST(ColumnarMerge, ShuffledDropsDeletedRowsAndTheirTerms) {
  const auto a = open_columnar(write_columnar(3, [](ColumnarWriter& w) {
    w.record_str(0, "s", "a");
    w.record_str(1, "s", "b");
    w.record_str(2, "s", "c");
    w.record_numerical(1, "gone", NumericalValue::from_u64(9));  // only on a deleted row
  }));
  const auto b =
      open_columnar(write_columnar(1, [](ColumnarWriter& w) { w.record_str(0, "s", "c"); }));
  const std::vector<const ColumnarReader*> inputs{&a, &b};
  // Row 1 of a is deleted; the rest comes in a new order.
  const auto order =
      ShuffleMergeOrder::from_rows(std::vector<uint32_t>{3, 1}, {{1, 0}, {0, 2}, {0, 0}});
  std::vector<uint8_t> out;
  VecWriter sink(out);
  ASSERT_TRUE(merge_columnar(inputs, {}, MergeRowOrder(order), sink));
  const auto m = open_columnar(out);
  EXPECT_EQ(m.num_rows(), 3u);
  const auto s = column(m, "s", ColumnType::Str).as<StrColumn>().value();
  EXPECT_EQ(s.dictionary().num_terms(), 2u);  // b is gone, ordinals stay dense
  // New row 0 is b's "c", then come rows 2 and 0 of a. The "c" from the two files must resolve to
  // the same term.
  EXPECT_EQ(doc_strings(s, 3), (std::vector<std::vector<std::string>>{{"c"}, {"c"}, {"a"}}));
  // Each of the three surviving rows has one string, so the column stays Full after the deletion.
  EXPECT_EQ(s.ords().get_cardinality(), Cardinality::Full);
  // A column whose values all sat on deleted rows is dropped entirely, unlike a required one,
  // which is kept even when empty.
  EXPECT_TRUE(m.read_columns("gone").value().empty());
}

TEST(ColumnarMerge, Errors) {
  const auto a = open_columnar(write_columnar(1, [](ColumnarWriter& w) {
    w.record_numerical(0, "n", NumericalValue::from_i64(-1));
    w.record_str(0, "s", "x");
  }));
  const std::vector<const ColumnarReader*> inputs{&a};
  const MergeRowOrder order(StackMergeOrder::stack(inputs));
  struct Case {
    std::vector<std::pair<std::string, ColumnType>> required;
    IoError error;
  };
  // I64 and U64 are both numerical, so requiring "r" as both conflicts. In the second case "n"
  // holds -1, which cannot be written as the required U64; that error has an empty message, and
  // the comparison covers kind and message.
  for (const Case& c : {
           Case{{{"r", ColumnType::I64}, {"r", ColumnType::U64}},
                IoError::custom(IoErrorKind::InvalidInput,
                                "Required column conflicts with another required column of the "
                                "same type category.")},
           Case{{{"n", ColumnType::U64}}, IoError::custom(IoErrorKind::InvalidInput, "")},
       }) {
    std::vector<uint8_t> out;
    VecWriter sink(out);
    EXPECT_EQ(merge_columnar(inputs, c.required, order, sink).error(), c.error);
  }
}

TEST(ColumnarMerge, ADamagedDirectoryEntryStopsTheWalkAndFailsTheMerge) {
  auto bytes = write_columnar(2, [](ColumnarWriter& w) {
    w.record_numerical(0, "a", NumericalValue::from_i64(1));
    w.record_numerical(1, "zzzz", NumericalValue::from_i64(2));
  });
  // The directory stores the key "zzzz", 0x00, type code: give it the code 8,
  // which names no type.
  const std::string key = "zzzz";
  std::vector<size_t> at;
  // The bound keeps both the 0x00 after the key and the type code after that inside the file.
  for (size_t i = 0; i + key.size() + 1 < bytes.size(); ++i) {
    if (std::equal(key.begin(), key.end(), bytes.begin() + i) && bytes[i + key.size()] == 0)
      at.push_back(i + key.size() + 1);
  }
  // Exactly one match shows that the patched byte is the type code in the directory and not a
  // chance match elsewhere.
  ASSERT_EQ(at.size(), 1u);
  bytes[at[0]] = 8;
  const IoError unknown = IoError::custom(IoErrorKind::InvalidData, "Unknown column code `8`");

  // Opening still succeeds: the bad type code shows up when the entry is read, not when the file
  // is opened.
  const auto damaged = open_columnar(bytes);
  auto it = damaged.iter_columns();
  const auto first = it.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->first, "a");
  // After a good entry no error is set. The end of the walk looks the same for a complete and a
  // broken directory, so a caller has to check error() once next() returns nothing.
  EXPECT_FALSE(it.error().has_value());
  EXPECT_FALSE(it.next().has_value());
  EXPECT_EQ(it.error(), std::optional(unknown));
  EXPECT_FALSE(it.next().has_value());  // the walk stays ended
  // Listing fails as a whole and does not return the entries before the bad one.
  EXPECT_EQ(damaged.list_columns().error(), unknown);
  EXPECT_EQ(damaged.read_columns("zzzz").error(), unknown);
  // A lookup by name that does not touch the bad entry still works.
  EXPECT_EQ(damaged.read_columns("a").value().size(), 1u);

  // This file has no "zzzz" column, so the error can come from the damaged input alone, which
  // stands second in the list.
  const auto intact = open_columnar(write_columnar(
      1, [](ColumnarWriter& w) { w.record_numerical(0, "a", NumericalValue::from_i64(3)); }));
  const std::vector<const ColumnarReader*> inputs{&intact, &damaged};
  const MergeRowOrder orders[] = {
      StackMergeOrder::stack(inputs),
      ShuffleMergeOrder::from_rows(std::vector<uint32_t>{1, 2}, {{1, 1}, {0, 0}})};
  // Both kinds of order must pass on the directory's own error, and not treat the stopped walk as
  // a file with fewer columns and write a merge that lacks "zzzz".
  for (const MergeRowOrder& order : orders) {
    std::vector<uint8_t> out;
    VecWriter sink(out);
    EXPECT_EQ(merge_columnar(inputs, {}, order, sink).error(), unknown);
  }
}

}  // namespace
}  // namespace tessivo::columnar
