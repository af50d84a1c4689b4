/*
 * Fixes how field options are read from JSON and written back: the accepted shapes, the defaults,
 * the order of the keys and the wording of refusals. Most tables go through check_round_trip,
 * which parses a text, hands it to the reader under test and compares the rewritten JSON or the
 * error. Further tests cover joining text options with the | operator, their equality, and their
 * conversion to JSON object options.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json_text.h"
#include "tessivo/schema/field_options.h"
#include "tessivo/schema/json_object_options.h"
#include "tessivo/schema/json_writer.h"
#include "tessivo/schema/text_options.h"

namespace tessivo {
namespace {

// ASSERT macros need a function that returns void, so a bad text is recorded with EXPECT and a
// default value lets the test go on.
pw::json::Value parse(std::string_view text) {
  auto v = pw::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(pw::json::Value{});
}

// Reads `in` with `read`, then expects either the written form `out` or the
// error message `error` (without its position).
template <typename Read>
void check_round_trip(Read read, std::string_view in, std::string_view out,
                      std::string_view error) {
  // A failed ASSERT in this helper leaves the helper, not the calling test, so the remaining rows
  // of a table still run.
  auto options = read(parse(in));
  if (!error.empty()) {
    ASSERT_FALSE(options.has_value()) << in;
    EXPECT_EQ(options.error().message, error) << in;
    return;
  }
  // The streamed operands are evaluated only when the assertion fails, so error() is not called on
  // a successful result.
  ASSERT_TRUE(options.has_value()) << in << ": " << options.error().to_string();
  // Comparing text rather than values also pins the key order and which keys are left out.
  EXPECT_EQ(jsonw::to_text(to_json(*options)), out) << in;
}

struct Case {
  std::string in;
  std::string out;    // the written form after reading
  std::string error;  // or the refusal
};

// The option is read from a bare name or from a map with one key whose value is null or an empty
// map. Names are case-sensitive, and a map with no key or two keys is refused before any choice is
// made between them.
TEST(SchemaOptions, IndexRecordOptionJson) {
  const Case cases[] = {
      {R"("basic")", R"("basic")", ""},
      {R"("freq")", R"("freq")", ""},
      {R"("position")", R"("position")", ""},
      {R"({"position": null})", R"("position")", ""},
      {R"({"freq": {}})", R"("freq")", ""},
      {R"("Position")", "",
       "unknown variant `Position`, expected one of `basic`, `freq`, `position`"},
      {R"("positions")", "",
       "unknown variant `positions`, expected one of `basic`, `freq`, `position`"},
      {"1", "", "invalid type: integer `1`, expected string or map"},
      {"null", "", "invalid type: null, expected string or map"},
      {R"({"position": 1})", "", "invalid type: integer `1`, expected unit"},
      {R"({"basic": null, "freq": null})", "",
       "invalid value: map, expected map with a single key"},
      {"{}", "", "invalid value: map, expected map with a single key"},
  };
  for (const auto& c : cases) {
    auto r = index_record_option_from_json(parse(c.in));
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().message, c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << c.in;
      // The name comes without quotes, so they are added to match the JSON string in the table.
      EXPECT_EQ("\"" + std::string(index_record_option_json_name(*r)) + "\"", c.out);
    }
  }
  // The result is the lesser of the two options, whichever side it is on: asking for positions
  // does not raise Basic.
  EXPECT_EQ(downgrade(IndexRecordOption::WithFreqsAndPositions, IndexRecordOption::Basic),
            IndexRecordOption::Basic);
  EXPECT_EQ(downgrade(IndexRecordOption::WithFreqsAndPositions, IndexRecordOption::WithFreqs),
            IndexRecordOption::WithFreqs);
  EXPECT_EQ(downgrade(IndexRecordOption::Basic, IndexRecordOption::WithFreqsAndPositions),
            IndexRecordOption::Basic);
  EXPECT_EQ(index_record_option_debug(IndexRecordOption::WithFreqs), "WithFreqs");
}

// Every key may be missing here. Absent or null indexing is left out of the output, but an empty
// indexing object turns indexing on with basic, field norms and the default tokenizer. Coerce is
// written only when true, and unknown keys are skipped. An array is read by position as indexing,
// stored, fast, coerce; a short one takes defaults, so [null,true] means stored, while a fifth
// element is refused. Fast takes a boolean or an object with a string with_tokenizer, and other
// shapes share one general message.
TEST(SchemaOptions, TextOptionsJson) {
  const Case cases[] = {
      {"{}", R"({"stored":false,"fast":false})", ""},
      {R"({"indexing":{}})",
       R"({"indexing":{"record":"basic","fieldnorms":true,"tokenizer":"default"},"stored":false,"fast":false})",
       ""},
      {R"({"indexing":null,"stored":true})", R"({"stored":true,"fast":false})", ""},
      {R"({"fast":{"with_tokenizer":"raw","extra":1}})",
       R"({"stored":false,"fast":{"with_tokenizer":"raw"}})", ""},
      {R"({"coerce":false,"other":[1,2]})", R"({"stored":false,"fast":false})", ""},
      {R"({"coerce":true,"stored":true})", R"({"stored":true,"fast":false,"coerce":true})", ""},
      {R"([null,true])", R"({"stored":true,"fast":false})", ""},
      {R"([{"record":"freq"},false,true,true])",
       R"({"indexing":{"record":"freq","fieldnorms":true,"tokenizer":"default"},"stored":false,"fast":true,"coerce":true})",
       ""},
      {R"({"fast":"true"})", "",
       "data did not match any variant of untagged enum FastFieldTextOptions"},
      {R"({"fast":{}})", "",
       "data did not match any variant of untagged enum FastFieldTextOptions"},
      {R"({"fast":{"with_tokenizer":3}})", "",
       "data did not match any variant of untagged enum FastFieldTextOptions"},
      {R"({"fast":null})", "",
       "data did not match any variant of untagged enum FastFieldTextOptions"},
      {R"({"stored":1})", "", "invalid type: integer `1`, expected a boolean"},
      {R"({"stored":true,"stored":false})", "", "duplicate field `stored`"},
      {R"([null,true,false,false,1])", "", "invalid length 5, expected 4 elements in sequence"},
      {R"("text")", "", "invalid type: string \"text\", expected struct TextOptions"},
      {R"({"indexing":{"fieldnorms":"no"}})", "",
       "invalid type: string \"no\", expected a boolean"},
      {R"({"indexing":{"tokenizer":1}})", "", "invalid type: integer `1`, expected a string"},
      {R"({"indexing":5})", "", "invalid type: integer `5`, expected struct TextFieldIndexing"},
  };
  for (const auto& c : cases) check_round_trip(text_options_from_json, c.in, c.out, c.error);
}

TEST(SchemaOptions, TextOptionsOfTheContentIndex) {
  const TextOptions relative = RAW_TEXT | FAST_FLAG;
  const TextOptions excerpt = STORED_FLAG;
  EXPECT_EQ(
      jsonw::to_text(to_json(relative)),
      R"({"indexing":{"record":"basic","fieldnorms":true,"tokenizer":"raw"},"stored":false,"fast":true})");
  EXPECT_EQ(
      jsonw::to_text(to_json(TOKENIZED_TEXT)),
      R"({"indexing":{"record":"position","fieldnorms":true,"tokenizer":"default"},"stored":false,"fast":false})");
  EXPECT_EQ(jsonw::to_text(to_json(excerpt)), R"({"stored":true,"fast":false})");
  auto back = text_options_from_json(parse(jsonw::to_text(to_json(relative))));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, relative);
  // Each text differs from the original in one value inside indexing, first the field norms and
  // then the tokenizer, so equality has to compare the nested values and not just whether indexing
  // is present.
  for (
      const char* changed :
      {R"({"indexing":{"record":"basic","fieldnorms":false,"tokenizer":"raw"},"stored":false,"fast":true})",
       R"({"indexing":{"record":"basic","fieldnorms":true,"tokenizer":"default"},"stored":false,"fast":true})"}) {
    auto other = text_options_from_json(parse(changed));
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(*other, relative) << changed;
  }
}

TEST(SchemaOptions, TextOptionsCombine) {
  // Left indexing wins.
  const TextOptions both = TOKENIZED_TEXT | RAW_TEXT;
  // The left side is taken whole, not merged value by value: the tokenizer and the record option
  // both come from TOKENIZED_TEXT.
  EXPECT_EQ(both.indexing->tokenizer, "default");
  EXPECT_EQ(both.indexing->record, IndexRecordOption::WithFreqsAndPositions);
  // A fast tokenizer survives FAST_FLAG; set_fast() without a name drops it.
  const TextOptions with_tok = TextOptions().set_fast("raw");
  // Both orders are checked because a named tokenizer has to win over the plain flag from either
  // side; taking the left value, as for indexing, would fail one of them.
  EXPECT_EQ((with_tok | FAST_FLAG).fast, FastFieldTextOptions::enabled_with_tokenizer("raw"));
  EXPECT_EQ((TextOptions(FAST_FLAG) | with_tok).fast,
            FastFieldTextOptions::enabled_with_tokenizer("raw"));
  EXPECT_EQ(TextOptions(with_tok).set_fast().fast, FastFieldTextOptions::is_enabled(true));
  // STORED_FLAG alone and TOKENIZED_TEXT | STORED_FLAG differ only in indexing.
  TextOptions a = STORED_FLAG;
  TextOptions b = TOKENIZED_TEXT | STORED_FLAG;
  EXPECT_NE(a, b);
  b.indexing.reset();
  EXPECT_EQ(a, b);
  // Coerce is set on the right side alone and must survive the join.
  EXPECT_TRUE((TextOptions(STORED_FLAG) | TextOptions().set_coerce()).coerce);
  EXPECT_EQ(FastFieldTextOptions::is_enabled(true).debug_string(), "IsEnabled(true)");
  EXPECT_EQ(FastFieldTextOptions::enabled_with_tokenizer("raw").debug_string(),
            "EnabledWithTokenizer { with_tokenizer: \"raw\" }");
}

TEST(SchemaOptions, ScalarOptionsJson) {
  // Indexed and stored are required, and fast defaults to false. Missing or null field norms take
  // the value of indexed, so the row with indexed false writes fieldnorms false. Array order is
  // indexed, fieldnorms, fast, stored, coerce. For [true], positions 1 and 2 fall back to defaults
  // and position 3, stored, is the first that cannot, so the message says length 3 although the
  // array has one element.
  const Case numeric[] = {
      {R"({"indexed":true,"stored":false})",
       R"({"indexed":true,"fieldnorms":true,"fast":false,"stored":false})", ""},
      {R"({"indexed":true,"fieldnorms":null,"stored":true})",
       R"({"indexed":true,"fieldnorms":true,"fast":false,"stored":true})", ""},
      {R"({"indexed":true,"fieldnorms":false,"stored":true})",
       R"({"indexed":true,"fieldnorms":false,"fast":false,"stored":true})", ""},
      {R"({"indexed":false,"stored":false,"fast":true,"coerce":true})",
       R"({"indexed":false,"fieldnorms":false,"fast":true,"stored":false,"coerce":true})", ""},
      {R"({"indexed":true,"stored":false,"coerce":false})",
       R"({"indexed":true,"fieldnorms":true,"fast":false,"stored":false})", ""},
      {R"([true])", "", "invalid length 3, expected struct NumericOptionsDeser with 5 elements"},
      {R"([true,null,false,true])",
       R"({"indexed":true,"fieldnorms":true,"fast":false,"stored":true})", ""},
      {R"({"stored":true})", "", "missing field `indexed`"},
      {R"({"indexed":true})", "", "missing field `stored`"},
      {R"({"indexed":"true","stored":true})", "",
       "invalid type: string \"true\", expected a boolean"},
      {"7", "", "invalid type: integer `7`, expected struct NumericOptionsDeser"},
  };
  for (const auto& c : numeric) check_round_trip(numeric_options_from_json, c.in, c.out, c.error);
  // Unlike the numeric options, dates require fieldnorms. Precision defaults to seconds and is
  // written even when it was not given. Coerce is not a date option, so it is skipped like an
  // unknown key and is gone from the output.
  const Case date[] = {
      {R"({"indexed":true,"fieldnorms":true,"stored":false})",
       R"({"indexed":true,"fieldnorms":true,"fast":false,"stored":false,"precision":"seconds"})",
       ""},
      {R"({"indexed":false,"fieldnorms":false,"fast":true,"stored":true,"precision":"milliseconds","coerce":true})",
       R"({"indexed":false,"fieldnorms":false,"fast":true,"stored":true,"precision":"milliseconds"})",
       ""},
      {R"({"indexed":true,"stored":false})", "", "missing field `fieldnorms`"},
      {R"({"indexed":true,"fieldnorms":true,"stored":false,"precision":"hours"})", "",
       "unknown variant `hours`, expected one of `seconds`, `milliseconds`, `microseconds`, "
       "`nanoseconds`"},
  };
  for (const auto& c : date) check_round_trip(date_options_from_json, c.in, c.out, c.error);
  // Fast is required here, and the keys are written in another order than for numbers: fast,
  // stored, indexed, fieldnorms. The array form needs all four elements.
  const Case ip[] = {
      {R"({"fast":true,"stored":false,"indexed":true,"fieldnorms":false})",
       R"({"fast":true,"stored":false,"indexed":true,"fieldnorms":false})", ""},
      {R"({"stored":true,"indexed":true,"fieldnorms":true})", "", "missing field `fast`"},
      {R"([true,true,true])", "",
       "invalid length 3, expected struct IpAddrOptions with 4 elements"},
  };
  for (const auto& c : ip) check_round_trip(ip_addr_options_from_json, c.in, c.out, c.error);
  // Field norms may be left out for bytes, but fast may not.
  const Case bytes[] = {
      {R"({"indexed":false,"fast":true,"stored":true})",
       R"({"indexed":false,"fieldnorms":false,"fast":true,"stored":true})", ""},
      {R"({"indexed":true,"stored":true})", "", "missing field `fast`"},
  };
  for (const auto& c : bytes) check_round_trip(bytes_options_from_json, c.in, c.out, c.error);
  // Stored is the sole option of a facet and has no default, so an empty object is refused, and so
  // is an array with a second element.
  const Case facet[] = {
      {R"({"stored":true})", R"({"stored":true})", ""},
      {"{}", "", "missing field `stored`"},
      {"[true,false]", "", "invalid length 2, expected 1 element in sequence"},
  };
  for (const auto& c : facet) check_round_trip(facet_options_from_json, c.in, c.out, c.error);
}

// In contrast to text options, stored and fast are required, missing indexing is written as null,
// and expand_dots_enabled is written even when false. When both required keys are missing, stored
// is reported. The array order is stored, indexing, fast, expand_dots_enabled. Indexing may be
// missing as a key but not as an array position, so [true] fails at length 1, while
// [true,null,false] passes because the fourth element has a default.
TEST(SchemaOptions, JsonObjectOptionsJson) {
  const Case cases[] = {
      {R"({"stored":false,"fast":true})",
       R"({"stored":false,"indexing":null,"fast":true,"expand_dots_enabled":false})", ""},
      {R"({"stored":true,"fast":false,"indexing":{}})",
       R"({"stored":true,"indexing":{"record":"basic","fieldnorms":true,"tokenizer":"default"},"fast":false,"expand_dots_enabled":false})",
       ""},
      {R"([true,null,false])",
       R"({"stored":true,"indexing":null,"fast":false,"expand_dots_enabled":false})", ""},
      {R"({"fast":false})", "", "missing field `stored`"},
      {R"({"stored":true})", "", "missing field `fast`"},
      {R"({})", "", "missing field `stored`"},
      {R"([true])", "", "invalid length 1, expected struct JsonObjectOptions with 4 elements"},
      {R"({"stored":true,"fast":"x"})", "",
       "data did not match any variant of untagged enum FastFieldTextOptions"},
  };
  for (const auto& c : cases) check_round_trip(json_object_options_from_json, c.in, c.out, c.error);
  // The source also sets coerce, which has no place in the four-element JSON form above. Stored,
  // indexing and fast must carry over all the same, and dot expansion starts switched off.
  JsonObjectOptions converted(RAW_TEXT | FAST_FLAG | TextOptions().set_coerce());
  EXPECT_FALSE(converted.stored);
  EXPECT_EQ(converted.indexing, RAW_TEXT.indexing);
  EXPECT_EQ(converted.fast, FastFieldTextOptions::is_enabled(true));
  EXPECT_FALSE(converted.expand_dots_enabled);
}

}  // namespace
}  // namespace tessivo
