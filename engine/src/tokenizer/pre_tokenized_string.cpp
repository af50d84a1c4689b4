/*
 * Converts text that was tokenized beforehand to and from JSON, and replays its tokens as a
 * stream. Reading goes from text to a JSON value, then to the string and its tokens, and the first
 * error met on the way is returned. The binary form is that same JSON text behind a length prefix,
 * so a change to the JSON fields changes both formats.
 */
#include "tessivo/tokenizer/pre_tokenized_string.h"

#include <array>

#include "base/internal_fault.h"
#include "schema/messages.h"
#include "tessivo/schema/json_writer.h"

namespace tessivo {

using pw::json::Error;
using pw::json::FieldSpec;
using pw::json::Value;

// The keys must match the names in kFields of token_from_json, or written tokens can't be read
// back.
Value token_to_json(const Token& token) {
  Value v = jsonw::object();
  jsonw::add(v, "offset_from", jsonw::u64(token.offset_from));
  jsonw::add(v, "offset_to", jsonw::u64(token.offset_to));
  jsonw::add(v, "position", jsonw::u64(token.position));
  jsonw::add(v, "text", jsonw::string(token.text));
  jsonw::add(v, "position_length", jsonw::u64(token.position_length));
  return v;
}

std::expected<Token, Error> token_from_json(const Value& value) {
  static constexpr std::array<FieldSpec, 5> kFields = {
      FieldSpec{"offset_from"}, FieldSpec{"offset_to"}, FieldSpec{"position"}, FieldSpec{"text"},
      FieldSpec{"position_length"}};
  auto slots =
      pw::json::read_record(value, "struct Token", kFields, "struct Token with 5 elements");
  if (!slots) return std::unexpected(std::move(slots.error()));
  Token token;
  // Runs parallel to kFields, with nullptr marking the one string field. A field added or moved in
  // one array must be added or moved in the other, or values land in the wrong member.
  uint64_t* counts[] = {&token.offset_from, &token.offset_to, &token.position, nullptr,
                        &token.position_length};
  for (size_t i = 0; i < kFields.size(); ++i) {
    if (counts[i] == nullptr) {
      auto s = pw::json::read_string(*(*slots)[i]);
      if (!s) return std::unexpected(std::move(s.error()));
      token.text = std::move(*s);
      continue;
    }
    auto n = pw::json::read_u64(*(*slots)[i]);
    if (!n) return std::unexpected(std::move(n.error()));
    *counts[i] = *n;
  }
  return token;
}

Value PreTokenizedString::to_json() const {
  Value v = jsonw::object();
  jsonw::add(v, "text", jsonw::string(text));
  Value list = jsonw::array();
  for (const Token& t : tokens) list.items.push_back(token_to_json(t));
  jsonw::add(v, "tokens", std::move(list));
  return v;
}

std::string PreTokenizedString::to_json_text() const { return jsonw::to_text(to_json()); }

std::expected<PreTokenizedString, Error> PreTokenizedString::from_json(const Value& value) {
  static constexpr std::array<FieldSpec, 2> kFields = {FieldSpec{"text"}, FieldSpec{"tokens"}};
  auto slots = pw::json::read_record(value, "struct PreTokenizedString", kFields,
                                     "struct PreTokenizedString with 2 elements");
  if (!slots) return std::unexpected(std::move(slots.error()));
  PreTokenizedString out;
  auto text = pw::json::read_string(*(*slots)[0]);
  if (!text) return std::unexpected(std::move(text.error()));
  out.text = std::move(*text);
  // This refers into value, which has to outlive the loop below.
  const Value& list = *(*slots)[1];
  if (list.kind != Value::Kind::Array)
    return std::unexpected(pw::json::invalid_type(list, "a sequence"));
  out.tokens.reserve(list.items.size());
  for (const Value& item : list.items) {
    // One bad token fails the whole string; no partial result is returned.
    auto token = token_from_json(item);
    if (!token) return std::unexpected(std::move(token.error()));
    out.tokens.push_back(std::move(*token));
  }
  return out;
}

std::expected<PreTokenizedString, Error> PreTokenizedString::from_json_text(std::string_view text) {
  auto value = pw::json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  // The parsed value is local, so from_json must leave nothing in its result that points into it.
  return from_json(*value);
}

void PreTokenizedString::serialize(std::vector<uint8_t>& out) const {
  const std::string json = to_json_text();
  // The prefix counts the bytes of the JSON text, not its characters or tokens. New data is
  // appended, and what out already holds stays.
  vint_serialize_into_vec(json.size(), out);
  out.insert(out.end(), json.begin(), json.end());
}

IoResult<PreTokenizedString> PreTokenizedString::deserialize(ByteView& in) {
  auto text = deserialize_str(in);
  if (!text) return std::unexpected(std::move(text.error()));
  // A failed read keeps its own error, while malformed JSON is reported as InvalidData with a
  // fixed message that drops the parser's details.
  auto parsed = from_json_text(*text);
  if (!parsed) return io_fail(IoErrorKind::InvalidData, messages::kPreTokParseFailed);
  return std::move(*parsed);
}

const Token& PreTokenizedStream::token() const {
  // A negative index_ means the stream does not stand on a token yet, so it has to be advanced
  // before the first access. The second check covers a stream that has run past its last token.
  PW_ASSERT_MSG(index_ >= 0, std::string(messages::kPreTokStreamNotInitialized));
  PW_ASSERT(static_cast<size_t>(index_) < string_.tokens.size());
  return string_.tokens[static_cast<size_t>(index_)];
}

Token& PreTokenizedStream::token_mut() {
  PW_ASSERT_MSG(index_ >= 0, std::string(messages::kPreTokStreamNotInitialized));
  PW_ASSERT(static_cast<size_t>(index_) < string_.tokens.size());
  // The reference goes straight into string_, so a filter's edit changes the stored token itself,
  // not a copy.
  return string_.tokens[static_cast<size_t>(index_)];
}

}  // namespace tessivo
