/*
 * Checks strings whose tokens were made beforehand: a stream must replay them untouched, the JSON
 * reader must take object and array forms and report exact errors, and the binary form must be a
 * length followed by the JSON text. The make helper builds the tokens, and whole values are
 * compared after each round trip, so a lost field shows up as a difference.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/internal_fault.h"
#include "tessivo/tokenizer/pre_tokenized_string.h"
#include "tessivo/tokenizer/token_stream.h"

namespace tessivo {
namespace {

Token make(uint64_t from, uint64_t to, uint64_t pos, std::string text, uint64_t len = 1) {
  Token t;
  t.offset_from = from;
  t.offset_to = to;
  t.position = pos;
  t.text = std::move(text);
  t.position_length = len;
  return t;
}

TEST(TokenizerPreTokenized, StreamDeliversTokensUnchanged) {
  // The values are odd on purpose: the first token's offsets run backwards, two tokens share
  // position 5 and one has length 2. The stream must neither reject, sort nor repair them.
  PreTokenizedString s{"whatever", {make(9, 3, 5, "x"), make(0, 2, 5, "y", 2), make(1, 1, 9, "z")}};
  PreTokenizedStream stream(s);
  // Reading a token before the first advance() is an internal fault, not an empty token.
  EXPECT_THROW(stream.token(), pw::InternalFault);
  std::vector<Token> seen;
  while (stream.advance()) seen.push_back(stream.token());
  EXPECT_EQ(seen, s.tokens);
  EXPECT_FALSE(stream.advance());
  // Boxed, through the generic operations.
  BoxTokenStream boxed = box_stream(PreTokenizedStream(s));
  // next() has already used up "x", so process() below delivers just the two tokens that remain.
  ASSERT_NE(boxed.next(), nullptr);
  std::vector<std::string> rest;
  boxed.process([&](const Token& t) { rest.push_back(t.text); });
  EXPECT_EQ(rest, (std::vector<std::string>{"y", "z"}));
  PreTokenizedStream empty(PreTokenizedString{"text only", {}});
  EXPECT_FALSE(empty.advance());
}

TEST(TokenizerPreTokenized, JsonForms) {
  // The quotes in the text and in the second token force escaping in both places.
  const PreTokenizedString s{"a \"b\"", {make(0, 1, 0, "a"), make(2, 5, 1, "\"b\"")}};
  const std::string json = s.to_json_text();
  EXPECT_EQ(
      json,
      R"({"text":"a \"b\"","tokens":[{"offset_from":0,"offset_to":1,"position":0,"text":"a","position_length":1},)"
      R"({"offset_from":2,"offset_to":5,"position":1,"text":"\"b\"","position_length":1}]})");
  struct Case {
    std::string in;
    std::string error;  // empty: reads back equal to `s`
  };
  // An object may have its keys in any order and carry unknown ones, such as "extra" here.
  const std::string tok_a =
      R"({"position_length":1,"text":"a","position":0,"offset_to":1,"offset_from":0,"extra":[1]})";
  // The array form has no names, so its values must stand in the order in which to_json_text
  // writes the fields.
  const std::string tok_b = R"([2,5,1,"\"b\"",1])";
  // Arrays that are too long and too short get different wording: six values for a token end in
  // "expected 5 elements in sequence", four in "expected struct Token with 5 elements". Unknown
  // keys are skipped, but a repeated known key is an error.
  const Case cases[] = {
      {json, ""},
      {R"({"tokens":[)" + tok_a + "," + tok_b + R"(],"text":"a \"b\"","x":null})", ""},
      {R"(["a \"b\"",[)" + tok_a + "," + tok_b + "]]", ""},
      {R"(["a \"b\"",[],1])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["a \"b\""])", "invalid length 1, expected struct PreTokenizedString with 2 elements"},
      {R"({"text":"t"})", "missing field `tokens`"},
      {R"({"text":"t","tokens":[[0,1,0,"a"]]})",
       "invalid length 4, expected struct Token with 5 elements"},
      {R"({"text":"t","tokens":[[0,1,0,"a",1,2]]})",
       "invalid length 6, expected 5 elements in sequence"},
      {R"({"text":"t","tokens":[{"offset_from":0,"offset_to":1,"position":0,"text":"a"}]})",
       "missing field `position_length`"},
      {R"({"text":"t","text":"u","tokens":[]})", "duplicate field `text`"},
      {R"("t")", "invalid type: string \"t\", expected struct PreTokenizedString"},
      {R"({"text":"t","tokens":[5]})", "invalid type: integer `5`, expected struct Token"},
      {R"({"text":"t","tokens":[{"offset_from":-1,"offset_to":1,"position":0,"text":"a","position_length":1}]})",
       "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) {
    auto r = PreTokenizedString::from_json_text(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().to_string();
      EXPECT_EQ(*r, s);
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().message, c.error) << c.in;
    }
  }
}

TEST(TokenizerPreTokenized, SerializedForm) {
  const PreTokenizedString s{"\xC3\xA9t\xC3\xA9", {make(0, 5, 0, "\xC3\xA9t\xC3\xA9", 3)}};
  std::vector<uint8_t> bytes;
  s.serialize(bytes);
  const std::string json = s.to_json_text();
  ASSERT_GT(json.size(), 127u - 60u);
  // VInt of the JSON length (least significant group first, last byte marked).
  ASSERT_EQ(bytes.size(), json.size() + 1);
  // A VInt byte holds seven bits of the length, and the high bit marks the last byte. A JSON text
  // under 128 bytes thus needs one length byte: 100 would be stored as 0xE4.
  EXPECT_EQ(bytes[0], 0x80 | json.size());
  ByteView view(bytes);
  auto back = PreTokenizedString::deserialize(view);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
  // Reading moves the view forward, so an empty view shows that exactly the written bytes were
  // consumed.
  EXPECT_TRUE(view.empty());
  // A JSON text without "tokens".
  const std::string bad = R"({"text":"x"})";
  std::vector<uint8_t> raw = {static_cast<uint8_t>(0x80 | bad.size())};
  raw.insert(raw.end(), bad.begin(), bad.end());
  ByteView bad_view(raw);
  auto err = PreTokenizedString::deserialize(bad_view);
  ASSERT_FALSE(err.has_value());
  // The binary reader replaces the detailed JSON message, here a missing field, with one general
  // text.
  EXPECT_EQ(err.error().message, "Failed to parse string data as PreTokenizedString.");
  EXPECT_EQ(err.error().kind, IoErrorKind::InvalidData);
  // A length running past the end is the string reader's error.
  std::vector<uint8_t> cut = {0x85, '{'};
  // The length byte 0x85 announces five bytes and one follows, so the read fails before any JSON
  // is parsed.
  ByteView cut_view(cut);
  EXPECT_EQ(PreTokenizedString::deserialize(cut_view).error().message,
            "failed to fill whole buffer");
}

}  // namespace
}  // namespace tessivo
