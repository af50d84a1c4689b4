/*
 * Checks that schemas and their field entries come back equal after a trip through JSON, and that
 * names and dotted paths lead to the right field. Tests add entries to a builder, build the
 * schema, and then query it or write it out. Refused JSON and failed lookups come back in the
 * result, while misuse from code, such as adding a name twice, throws an InternalFault. Order
 * matters throughout, because a field's id is its position in the order of adding.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/internal_fault.h"
#include "base/json_text.h"
#include "tessivo/schema/json_writer.h"
#include "tessivo/schema/schema.h"

namespace tessivo {
namespace {

// The optional field goes last, so the two variants agree on the ids of the first two fields and
// differ only by the third.
Schema content_schema(bool extended) {
  SchemaBuilder b = Schema::builder();
  b.add_text_field("relative", RAW_TEXT | FAST_FLAG);
  b.add_text_field("body", TOKENIZED_TEXT);
  if (extended) b.add_text_field("excerpt", STORED_FLAG);
  return b.build();
}

TEST(SchemaSchema, ContentIndexFieldsRoundTripThroughJson) {
  const Schema schema = content_schema(true);
  ASSERT_EQ(schema.field_count(), 3u);
  EXPECT_EQ(schema.get_field("relative")->id, 0u);
  EXPECT_EQ(schema.get_field("body")->id, 1u);
  EXPECT_EQ(schema.get_field("excerpt")->id, 2u);
  const std::string text = jsonw::to_text(schema.to_json());
  EXPECT_EQ(
      text,
      R"([{"name":"relative","type":"text","options":{"indexing":{"record":"basic","fieldnorms":true,"tokenizer":"raw"},"stored":false,"fast":true}},)"
      R"({"name":"body","type":"text","options":{"indexing":{"record":"position","fieldnorms":true,"tokenizer":"default"},"stored":false,"fast":false}},)"
      R"({"name":"excerpt","type":"text","options":{"stored":true,"fast":false}}])");
  // This reads the indented layout, so the added whitespace must not affect the result.
  auto back = Schema::from_json(*pw::json::parse(jsonw::to_text(schema.to_json(), true)));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, schema);
  // The JSON holds no ids; the order of the array alone has to restore them.
  EXPECT_EQ(back->get_field("excerpt")->id, 2u);
  EXPECT_NE(*back, content_schema(false));
  // The indented layout: two spaces per level.
  EXPECT_EQ(jsonw::to_text(content_schema(false).to_json(), true).substr(0, 40),
            "[\n  {\n    \"name\": \"relative\",\n    \"type\"");
}

TEST(SchemaSchema, EqualityFollowsOrderAndOptions) {
  SchemaBuilder a, b;
  a.add_text_field("x", TOKENIZED_TEXT);
  a.add_text_field("y", STORED_FLAG);
  b.add_text_field("y", STORED_FLAG);
  b.add_text_field("x", TOKENIZED_TEXT);
  // Both schemas hold the same two fields, but x has id 0 in one and id 1 in the other, so they
  // must not count as equal.
  EXPECT_NE(a.build(), b.build());
  EXPECT_EQ(Schema(), Schema::builder().build());
  auto missing = Schema().get_field("body");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), TessivoError::Kind::FieldNotFound);
}

TEST(SchemaSchema, EntriesOfEveryKindReadBackEqual) {
  SchemaBuilder b;
  // The values in braces go by position, and the order depends on the kind. Numbers take indexed,
  // field norms, fast, stored, coerce; dates end with the precision instead; IP addresses take
  // fast, stored, indexed, field norms. A swapped pair of booleans would still compile.
  b.add_field(FieldEntry::new_u64("u", {true, true, true, false, true}));
  b.add_field(FieldEntry::new_i64("i", {false, false, true, true, false}));
  b.add_field(FieldEntry::new_f64("f", {true, false, false, false, false}));
  b.add_field(FieldEntry::new_bool("b", {true, true, false, true, false}));
  b.add_field(
      FieldEntry::new_date("d", {true, true, true, false, DateTimePrecision::Microseconds}));
  b.add_field(FieldEntry::new_facet("h", {true}));
  b.add_field(FieldEntry::new_bytes("y", {false, true, true, true}));
  b.add_field(FieldEntry::new_json("j", JsonObjectOptions(TOKENIZED_TEXT | STORED_FLAG)));
  b.add_field(FieldEntry::new_ip_addr("p", {true, false, false, true}));
  const Schema schema = b.build();
  auto back = Schema::from_json(*pw::json::parse(jsonw::to_text(schema.to_json())));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, schema);

  struct Q {
    const char* name;
    bool indexed, fast, stored, norms;
    std::optional<IndexRecordOption> record;
  };
  // A record option is present exactly in the rows that are indexed. The facet's options hold
  // nothing but stored, yet it answers as indexed and fast. The JSON field reports no field norms
  // although its indexing came from TOKENIZED_TEXT, which has them on. The IP address, like bytes,
  // reports field norms without being indexed.
  const Q questions[] = {
      {"u", true, true, false, true, IndexRecordOption::Basic},
      {"i", false, true, true, false, std::nullopt},
      {"d", true, true, false, true, IndexRecordOption::Basic},
      {"h", true, true, true, false, IndexRecordOption::Basic},
      {"y", false, true, true, true, std::nullopt},  // bytes: field norms alone decide
      {"j", true, false, true, false, IndexRecordOption::WithFreqsAndPositions},
      {"p", false, true, false, true, std::nullopt},
  };
  for (const auto& q : questions) {
    const FieldEntry& e = schema.field_entry(*schema.get_field(q.name));
    EXPECT_EQ(e.is_indexed(), q.indexed) << q.name;
    EXPECT_EQ(e.is_fast(), q.fast) << q.name;
    EXPECT_EQ(e.is_stored(), q.stored) << q.name;
    EXPECT_EQ(e.has_fieldnorms(), q.norms) << q.name;
    EXPECT_EQ(e.field_type().index_record_option(), q.record) << q.name;
  }
  // A numeric entry with field norms set but not indexed has none.
  EXPECT_FALSE(FieldEntry::new_u64("n", {false, true, false, false, false}).has_fieldnorms());
}

TEST(SchemaSchema, FieldEntryJsonRules) {
  struct Case {
    std::string in;
    std::string error;  // empty: accepted
  };
  // Keys may come in any order, even options before the type that decides how to read them. The
  // type is a name or its position in the list of names: counting from 0 at text, 6 is facet and
  // 10 is one past ip_addr. Extra keys are skipped, repeated ones are refused, and an entry has no
  // array form.
  const Case cases[] = {
      {R"({"options":{"stored":true},"type":"facet","name":"f"})", ""},
      {R"({"name":"f","type":6,"options":{"stored":true},"extra":1})", ""},
      {R"({"name":"f","type":10,"options":{}})",
       "invalid value: integer `10`, expected variant index 0 <= i < 10"},
      {R"({"name":"f","type":"string","options":{}})",
       "unknown variant `string`, expected one of `text`, `u64`, `i64`, `f64`, `bool`, `date`, "
       "`facet`, `bytes`, `json_object`, `ip_addr`"},
      {R"({"name":"f","options":{}})", "missing field `type`"},
      {R"({"type":"text","options":{}})", "missing field `name`"},
      {R"({"name":"f","type":"text"})", "missing field `options`"},
      {R"({"name":"f","name":"g","type":"text","options":{}})", "duplicate field `name`"},
      {R"([1])", "invalid type: sequence, expected struct FieldEntry"},
  };
  for (const auto& c : cases) {
    auto e = FieldEntry::from_json(*pw::json::parse(c.in));
    if (c.error.empty()) {
      ASSERT_TRUE(e.has_value()) << c.in << ": " << e.error().to_string();
      // The accepted rows describe the same stored facet, so one expected entry serves them all.
      EXPECT_EQ(*e, FieldEntry::new_facet("f", {true}));
    } else {
      ASSERT_FALSE(e.has_value()) << c.in;
      EXPECT_EQ(e.error().message, c.error);
    }
  }
  auto not_array = Schema::from_json(*pw::json::parse("{}"));
  ASSERT_FALSE(not_array.has_value());
  EXPECT_EQ(not_array.error().message, "invalid type: map, expected struct Schema");
  // The name alone makes a duplicate, even though the options differ. From JSON this is an error
  // result, where the builder throws for the same clash.
  auto twice = Schema::from_json(*pw::json::parse(
      R"([{"name":"a","type":"facet","options":{"stored":true}},{"name":"a","type":"facet","options":{"stored":false}}])"));
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message, "duplicate field name `a` in schema");
}

TEST(SchemaSchema, ProgrammingErrorsAreInternalFaults) {
  SchemaBuilder b;
  b.add_text_field("a", TOKENIZED_TEXT);
  // EXPECT_THROW would check only the type, so the fault is caught by hand to compare its message.
  // FAIL returns from the test if nothing was thrown.
  try {
    b.add_text_field("a", STORED_FLAG);
    FAIL() << "no fault";
  } catch (const pw::InternalFault& f) {
    EXPECT_EQ(f.message(), "Field already exists in schema a");
  }
  EXPECT_THROW(FieldEntry::new_text("-x", STORED_FLAG), pw::InternalFault);
  EXPECT_THROW(FieldEntry::new_text("", STORED_FLAG), pw::InternalFault);
  struct V {
    const char* name;
    bool valid;
  };
  // A dash is refused at the start of a name but allowed at its end.
  for (const V& v : {V{"", false}, V{"-x", false}, V{"x-", true}, V{"_", true}})
    EXPECT_EQ(is_valid_field_name(v.name), v.valid) << v.name;
}

TEST(SchemaSchema, DottedPathsResolveToTheLongestFieldName) {
  SchemaBuilder b;
  b.add_text_field("a", TOKENIZED_TEXT);
  b.add_text_field("a.b", TOKENIZED_TEXT);
  const Schema both = b.build();
  SchemaBuilder c;
  c.add_text_field("a.b", TOKENIZED_TEXT);
  c.add_text_field("body", TOKENIZED_TEXT);
  c.add_field(FieldEntry::new_json("attrs", JsonObjectOptions(STORED_FLAG)));
  const Schema only_ab = c.build();
  struct Case {
    const Schema* schema;
    std::string path;
    std::optional<std::pair<std::string, std::string>> expected;  // field name, rest
  };
  using P = std::pair<std::string, std::string>;
  // With fields a and a.b both present, a.b.c goes to the longer name and leaves c. The rest is
  // empty for an exact match and also for a path that ends in a dot. An escaped dot matches the
  // dot in a field name just as a plain one does, and escapes in the rest are kept: a.b.c\.d
  // leaves c\.d.
  const Case cases[] = {
      {&both, "a.b.c", P{"a.b", "c"}},
      {&both, "a.x", P{"a", "x"}},
      {&both, "a.b", P{"a.b", ""}},
      {&both, "a.", P{"a", ""}},
      {&both, "x.y", std::nullopt},
      {&both, "", std::nullopt},
      {&only_ab, "a\\.b.c", P{"a.b", "c"}},
      {&only_ab, "a.b.c", P{"a.b", "c"}},
      {&only_ab, "a.b.c\\.d", P{"a.b", "c\\.d"}},
  };
  for (const auto& k : cases) {
    auto found = k.schema->find_field(k.path);
    if (!k.expected) {
      EXPECT_FALSE(found.has_value()) << k.path;
      continue;
    }
    ASSERT_TRUE(found.has_value()) << k.path;
    // The comparison goes by name because ids depend on the schema: a.b is field 1 in the first
    // and field 0 in the second.
    EXPECT_EQ(k.schema->field_name(found->first), k.expected->first) << k.path;
    EXPECT_EQ(found->second, k.expected->second) << k.path;
  }
  // Body is a text field and has nothing inside it for the rest x to point to, so the path finds
  // nothing without a default field.
  EXPECT_FALSE(only_ab.find_field_with_default("body.x", std::nullopt).has_value());
  auto attrs = only_ab.find_field_with_default("attrs", std::nullopt);
  ASSERT_TRUE(attrs.has_value());
  EXPECT_EQ(attrs->first, *only_ab.get_field("attrs"));
  EXPECT_EQ(attrs->second, "");
  // No field is called k, so the JSON default field takes the path, and all of it becomes the
  // rest.
  auto fallback = only_ab.find_field_with_default("k.v", *only_ab.get_field("attrs"));
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->second, "k.v");
  // A text field is no use as the default, since the path has to lead into a JSON value.
  EXPECT_FALSE(only_ab.find_field_with_default("k.v", *only_ab.get_field("body")).has_value());
}

}  // namespace
}  // namespace tessivo
