// A text whose tokens the caller computed: indexed from its token list as
// given, bypassing the field's analyzer. Nothing ties the tokens to the text.
//
// JSON form: {"text": ..., "tokens": [token, ...]}, each token as
// {"offset_from","offset_to","position","text","position_length"}.
// Serialized form: that compact JSON text as a length-prefixed string (VInt
// byte length, then the UTF-8 bytes).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.h"
#include "tessivo/common/binary_serializable.h"
#include "tessivo/tokenizer/token.h"

namespace tessivo {

struct PreTokenizedString {
  std::string text;
  std::vector<Token> tokens;

  // The compact JSON text.
  std::string to_json_text() const;
  pw::json::Value to_json() const;
  // Reads the JSON form: an object with "text" and "tokens" in any order
  // (other keys skipped) or an array of exactly those two values.
  static std::expected<PreTokenizedString, pw::json::Error> from_json(const pw::json::Value& value);
  static std::expected<PreTokenizedString, pw::json::Error> from_json_text(std::string_view text);

  // Appends the serialized form.
  void serialize(std::vector<uint8_t>& out) const;
  // Reads the serialized form from the front of `in`. A text that is not
  // the JSON form fails "Failed to parse string data as PreTokenizedString."
  // (invalid data); errors of the string reader pass through.
  static IoResult<PreTokenizedString> deserialize(ByteView& in);

  friend bool operator==(const PreTokenizedString&, const PreTokenizedString&) = default;
};

pw::json::Value token_to_json(const Token& token);
// An object with the five keys in any order (others skipped) or an array of
// exactly five values.
std::expected<Token, pw::json::Error> token_from_json(const pw::json::Value& value);

// Streams the tokens of a pre-tokenized string, in list order, unchanged.
class PreTokenizedStream {
 public:
  explicit PreTokenizedStream(PreTokenizedString s) : string_(std::move(s)) {}
  bool advance() {
    if (index_ < static_cast<int64_t>(string_.tokens.size())) ++index_;
    return index_ < static_cast<int64_t>(string_.tokens.size());
  }
  // Asking before the first advance is a caller error (internal fault
  // "TokenStream not initialized. You should call advance() at least once.").
  const Token& token() const;
  Token& token_mut();

 private:
  PreTokenizedString string_;
  int64_t index_ = -1;
};

}  // namespace tessivo
