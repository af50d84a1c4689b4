// Fast fields end to end: documents recorded by FastFieldsWriter, the
// ".fast" bytes opened by FastFieldReaders and read back by document id.
#include <gtest/gtest.h>

#include "columnar_test_support.h"
#include "tessivo/fastfield/fast_field_readers.h"
#include "tessivo/fastfield/fast_fields_writer.h"

namespace tessivo::fastfield {
namespace {

using columnar::ColumnType;
using columnar::testing::doc_strings;
using columnar::testing::doc_values;
using Doc = std::vector<std::pair<Field, OwnedValue>>;

struct Fixture {
  Schema schema;
  FastFieldsWriter writer;

  // The writer is built from the member schema, since s has been moved from by then; this relies
  // on schema being declared before writer.
  explicit Fixture(Schema s)
      : schema(std::move(s)), writer(FastFieldsWriter::from_schema(schema).value()) {}
  Field field(std::string_view name) const { return schema.get_field(name).value(); }
  Result<void> add(const Doc& doc) {
    return writer.add_document(std::span<const std::pair<Field, OwnedValue>>(doc));
  }
  // Serializes into memory and opens the result with the same schema. Call it after the last add:
  // the readers see only what was recorded up to then.
  FastFieldReaders readers() {
    std::vector<uint8_t> out;
    VecWriter sink(out);
    EXPECT_TRUE(writer.serialize(sink).has_value());
    return FastFieldReaders::open(FileSlice(std::move(out)), schema).value();
  }
};

// One field for each case: relative keeps a value whole, body is indexed without being fast, title
// is tokenized before it goes into its column, and the two JSON fields differ only in whether a
// dot inside a key counts as a path step.
Schema content_schema() {
  auto b = Schema::builder();
  b.add_text_field("relative", TextOptions(STORED_FLAG | FAST_FLAG));
  b.add_text_field("body", TOKENIZED_TEXT);
  b.add_text_field("title", TextOptions(FAST_FLAG).set_fast("default"));
  b.add_field(FieldEntry::new_u64("n", NumericOptions{.fast = true}));
  b.add_field(FieldEntry::new_i64("delta", NumericOptions{.fast = true}));
  b.add_field(FieldEntry::new_date("when", DateOptions{.fast = true}));
  b.add_field(FieldEntry::new_json("attrs", [] {
    JsonObjectOptions o;
    o.fast = FastFieldTextOptions::is_enabled(true);
    return o;
  }()));
  b.add_field(FieldEntry::new_json("dotted", [] {
    JsonObjectOptions o;
    o.fast = FastFieldTextOptions::is_enabled(true);
    o.expand_dots_enabled = true;
    return o;
  }()));
  return b.build();
}

// Documents without a value still take a row, so the fourth one reads back as an empty list.
TEST(FastFields, RelativePathsReadBackByDocument) {
  Fixture f(content_schema());
  const Field relative = f.field("relative");
  const Field body = f.field("body");
  for (std::string path : {"docs/b.txt", "a.txt", "docs/b.txt"}) {
    ASSERT_TRUE(
        f.add({{relative, OwnedValue::str(path)}, {body, OwnedValue::str("ignored text")}}));
  }
  ASSERT_TRUE(f.add({{body, OwnedValue::str("no path")}}));
  EXPECT_EQ(f.writer.num_docs(), 4u);
  auto readers = f.readers();
  EXPECT_EQ(readers.columnar().num_rows(), 4u);
  const auto col = readers.str("relative").value().value();
  EXPECT_EQ(doc_strings(col, 4),
            (std::vector<std::vector<std::string>>{{"docs/b.txt"}, {"a.txt"}, {"docs/b.txt"}, {}}));
  // Three values but two distinct strings: a repeated string shares one dictionary term.
  EXPECT_EQ(col.dictionary().num_terms(), 2u);
  // The indexed-only field has no column; asking for it is an error.
  auto not_fast = readers.str("body");
  ASSERT_FALSE(not_fast.has_value());
  EXPECT_EQ(not_fast.error().kind(), TessivoError::Kind::InvalidArgument);
  EXPECT_EQ(not_fast.error().text(), "Field \"body\" is not configured as fast field");
  // A name unknown to the schema, or a subpath below a plain text field, yields no column, not an
  // error.
  EXPECT_EQ(readers.str("no such field").value(), std::nullopt);
  EXPECT_EQ(readers.str("relative.sub").value(), std::nullopt);
}

TEST(FastFields, TokenizedTextNumbersAndDates) {
  Fixture f(content_schema());
  // n appears twice in this document, so its column holds several values for one document: {1, 2}
  // for the first, none for the second.
  ASSERT_TRUE(
      f.add({{f.field("title"), OwnedValue::str("Hello World")},
             {f.field("n"), OwnedValue::u64(1)},
             {f.field("n"), OwnedValue::u64(2)},
             {f.field("when"), OwnedValue::date(DateTime::from_timestamp_nanos(1'500'000'000))}}));
  // delta is an i64 field given an unsigned 5; the value is converted to the type of the column.
  ASSERT_TRUE(
      f.add({{f.field("when"), OwnedValue::date(DateTime::from_timestamp_nanos(-1'500'000'000))},
             {f.field("delta"), OwnedValue::u64(5)}}));
  auto readers = f.readers();
  EXPECT_EQ(doc_strings(readers.str("title").value().value(), 2),
            (std::vector<std::vector<std::string>>{{"hello", "world"}, {}}));
  EXPECT_EQ(doc_values(readers.u64("n").value(), 2),
            (std::vector<std::vector<uint64_t>>{{1, 2}, {}}));
  EXPECT_EQ(doc_values(readers.i64("delta").value(), 2),
            (std::vector<std::vector<int64_t>>{{}, {5}}));
  // Dates are cut to whole seconds, toward zero: 1.5 s becomes 1 s and -1.5 s becomes -1 s, not -2
  // s.
  EXPECT_EQ(doc_values(readers.date("when").value(), 2),
            (std::vector<std::vector<DateTime>>{{DateTime::from_timestamp_secs(1)},
                                                {DateTime::from_timestamp_secs(-1)}}));
  // A u64 request for the i64 column finds nothing of that type.
  auto missing = readers.u64("delta");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), TessivoError::Kind::SchemaError);
  EXPECT_EQ(missing.error().text(),
            "Field `delta` is missing or is not configured as a fast field.");
  // The lenient accessor returns the raw u64 form together with the column's type. For strings
  // that is the term ordinal, so "hello" reads as 0 and "world" as 1.
  const ColumnType only_str[] = {ColumnType::Str};
  const auto lenient = readers.u64_lenient_for_type(only_str, "title").value().value();
  EXPECT_EQ(lenient.second, ColumnType::Str);
  EXPECT_EQ(doc_values(lenient.first, 2), (std::vector<std::vector<uint64_t>>{{0, 1}, {}}));
  EXPECT_EQ(readers.u64_lenient("delta").value()->second, ColumnType::I64);
  EXPECT_GT(readers.column_num_bytes("n").value(), 0u);
  EXPECT_EQ(readers.column_num_bytes("nothing").value(), 0u);
}

TEST(FastFields, FieldWithoutValuesIsMissing) {
  Fixture f(content_schema());
  ASSERT_TRUE(f.add({{f.field("relative"), OwnedValue::str("x")}}));
  auto readers = f.readers();
  // The writer creates the column of every fast field up front: it is there,
  // without values, and no document has one.
  auto n = readers.u64("n");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->values()->num_vals(), 0u);
  EXPECT_FALSE(n->first(0).has_value());
  // A segment whose file holds no value and no column for the field (written
  // before the field was made fast, say): the typed accessor names it.
  const auto bytes = columnar::testing::write_columnar(
      2, [](columnar::ColumnarWriter& w) { w.record_str(1, "relative", "y"); });
  const auto old = FastFieldReaders::open(FileSlice(bytes), content_schema()).value();
  auto missing = old.u64("n");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), TessivoError::Kind::SchemaError);
  EXPECT_EQ(missing.error().text(), "Field `n` is missing or is not configured as a fast field.");
  // For the same kind of gap, str and column_opt answer with an empty optional where the typed
  // accessor above gives an error.
  EXPECT_EQ(old.str("title").value(), std::nullopt);
  EXPECT_EQ(old.column_opt<uint64_t>("n").value(), std::nullopt);
  EXPECT_FALSE(FastFieldReaders::open(FileSlice(std::vector<uint8_t>{1, 2, 3}), content_schema()));
}

TEST(FastFields, JsonObjectsFlattenIntoPathColumns) {
  Fixture f(content_schema());
  auto obj = [](OwnedValue::Object o) { return OwnedValue::object(std::move(o)); };
  OwnedValue deep = OwnedValue::u64(7);
  // Nest 20 levels: recorded; one more level is left out.
  for (int i = 0; i < 19; ++i) deep = obj({{"d", std::move(deep)}});
  // deep is 19 objects, which inside the attrs object makes 20 levels; this copy adds one and
  // makes 21. It has to be a copy because deep itself is recorded too.
  OwnedValue too_deep = obj({{"d", deep}});
  ASSERT_TRUE(f.add({{f.field("attrs"),
                      obj({{"a", obj({{"b", OwnedValue::u64(1)}})},
                           {"s", OwnedValue::str("x")},
                           {"list", OwnedValue::array({OwnedValue::i64(-1), OwnedValue::i64(2)})},
                           {"deep", deep},
                           {"deeper", too_deep}})},
                     {f.field("dotted"), obj({{"a.b", OwnedValue::boolean(true)}})}}));
  auto readers = f.readers();
  // The expected names are split into several literals because a hex escape takes every hex digit
  // that follows: \x01 directly before an "a" would be read as one longer escape.
  EXPECT_EQ(encode_column_name("attrs", "a.b", false),
            "attrs\x01"
            "a\x01"
            "b");
  // The dot in the field name is left alone. An escaped dot in the path stays a dot here, and
  // becomes a separator when dots are expanded, as in the next check.
  EXPECT_EQ(encode_column_name("at.trs", "a\\.b", false),
            "at.trs\x01"
            "a.b");
  EXPECT_EQ(encode_column_name("at.trs", "a\\.b", true),
            "at.trs\x01"
            "a\x01"
            "b");
  // JSON numbers take the type of the column, not that of the value given: the unsigned 1 is read
  // as i64.
  EXPECT_EQ(doc_values(readers.i64("attrs.a.b").value(), 1),
            (std::vector<std::vector<int64_t>>{{1}}));
  EXPECT_EQ(doc_values(readers.i64("attrs.list").value(), 1),
            (std::vector<std::vector<int64_t>>{{-1, 2}}));
  EXPECT_EQ(doc_strings(readers.str("attrs.s").value().value(), 1),
            (std::vector<std::vector<std::string>>{{"x"}}));
  std::string deep_path = "attrs.deep";
  for (int i = 0; i < 19; ++i) deep_path += ".d";
  EXPECT_TRUE(readers.i64(deep_path).has_value());
  // substr(10) drops "attrs.deep" and leaves the 19 steps, so this asks for attrs.deeper followed
  // by 20 steps, the value that was left out.
  EXPECT_FALSE(readers.i64("attrs.deeper" + deep_path.substr(10) + ".d").has_value());
  // The key "a.b" was split when it was recorded, so the plain path finds it without an escape.
  EXPECT_EQ(doc_values(readers.boolean("dotted.a.b").value(), 1),
            (std::vector<std::vector<bool>>{{true}}));
  // The four are a.b, s, list and the deep path; deeper has none. No column is named attrs alone,
  // hence the empty list after it.
  EXPECT_EQ(readers.dynamic_subpath_column_handles("attrs").value().size(), 4u);
  EXPECT_TRUE(readers.dynamic_column_handles("attrs").value().empty());
}

// A document is taken whole or not at all: a valid value that precedes the refused one must not
// stay in a column, and the refused document must not use up a document id.
TEST(FastFields, RefusedDocumentsLeaveNothingBehind) {
  Fixture f(content_schema());
  struct Case {
    OwnedValue attrs;  // a value of the JSON field
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({OwnedValue::object({{"f", OwnedValue::facet(Facet::from_encoded("a"))}}),
                   "not implemented: Facet support in dynamic fields is not yet implemented"});
  cases.push_back({OwnedValue::object({{"b", OwnedValue::bytes({1})}}),
                   "not implemented: Bytes support in dynamic fields is not yet implemented"});
  cases.push_back({OwnedValue::object({{"ip", OwnedValue::ip_addr({})}}),
                   "not implemented: IP address support in dynamic fields is not yet implemented"});
  cases.push_back(
      {OwnedValue::object({{"p", OwnedValue::pre_tok({"x", {}})}}),
       "not implemented: Pre-tokenized string support in dynamic fields is not yet implemented"});
  for (const Case& c : cases) {
    auto r =
        f.add({{f.field("relative"), OwnedValue::str("kept out")}, {f.field("attrs"), c.attrs}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), TessivoError::Kind::InvalidArgument);
    EXPECT_EQ(r.error().text(), c.message);
  }
  // One byte over the limit: 65535 bytes is the longest string accepted, as the document added
  // further down shows.
  auto too_long = f.add({{f.field("relative"), OwnedValue::str("first value is fine")},
                         {f.field("relative"), OwnedValue::str(std::string(65536, 'x'))}});
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind(), TessivoError::Kind::InvalidArgument);
  auto bad_number = f.add({{f.field("n"), OwnedValue::i64(-1)}});
  ASSERT_FALSE(bad_number.has_value());
  ASSERT_TRUE(f.add({{f.field("relative"), OwnedValue::str(std::string(65535, 'y'))}}));
  EXPECT_EQ(f.writer.num_docs(), 1u);
  auto readers = f.readers();
  const auto col = readers.str("relative").value().value();
  // The single term is the 65535-byte string; "kept out" and "first value is fine" did not reach
  // the dictionary.
  EXPECT_EQ(col.dictionary().num_terms(), 1u);
  EXPECT_EQ(doc_strings(col, 1)[0][0].size(), 65535u);
  EXPECT_EQ(readers.dynamic_subpath_column_handles("attrs").value().size(), 0u);
}

// The schema builds with an unknown tokenizer name; the error comes when the writer is
// constructed, before any document.
TEST(FastFields, UnknownTokenizerFailsConstruction) {
  auto b = Schema::builder();
  b.add_text_field("t", TextOptions(FAST_FLAG).set_fast("missing"));
  auto w = FastFieldsWriter::from_schema(b.build());
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind(), TessivoError::Kind::InvalidArgument);
  EXPECT_EQ(w.error().text(), "Tokenizer \"missing\" not found");
}

}  // namespace
}  // namespace tessivo::fastfield
