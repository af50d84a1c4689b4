// Tokenizers whose tokens are the maximal runs of "word" characters of a
// text, the other characters separating them: `SimpleTokenizer` (letters and
// digits of every script) and `WhitespaceTokenizer` (everything but the five
// ASCII white-space characters). Positions count tokens without gaps;
// offsets are byte offsets on character boundaries. Bytes that are not valid
// UTF-8 are taken one at a time as characters of their own.
#pragma once

#include <cstdint>
#include <string_view>

#include "tessivo/tokenizer/token.h"

namespace tessivo {

// Decodes the character starting at `text[pos]` (pos < text.size()): its
// code point and its byte length. An invalid sequence is one byte long,
// decodes to U+FFFD and is marked invalid.
struct DecodedChar {
  char32_t code_point;
  uint32_t length;
  bool valid = true;
};
DecodedChar decode_utf8_at(std::string_view text, size_t pos);

// True for ASCII letters and digits, characters with the Unicode property
// Alphabetic and characters of the numeric categories Nd, Nl and No.
bool is_alphanumeric(char32_t c);

// The stream of a run tokenizer; `IsWord` says which characters belong to
// tokens.
template <typename IsWord>
class CharRunStream {
 public:
  CharRunStream(std::string_view text, Token* token) : text_(text), token_(token) {}

  bool advance() {
    token_->text.clear();
    token_->position += 1;
    const size_t n = text_.size();
    size_t pos = pos_;
    while (pos < n) {
      DecodedChar c = decode(pos);
      if (IsWord{}(c.code_point)) break;
      pos += c.length;
    }
    if (pos >= n) {
      pos_ = n;
      return false;
    }
    const size_t start = pos;
    size_t end = n;
    while (pos < n) {
      DecodedChar c = decode(pos);
      if (!IsWord{}(c.code_point)) {
        end = pos;
        pos += c.length;
        break;
      }
      pos += c.length;
    }
    pos_ = pos;
    token_->offset_from = start;
    token_->offset_to = end;
    token_->text.assign(text_.substr(start, end - start));
    return true;
  }
  const Token& token() const { return *token_; }
  Token& token_mut() { return *token_; }

 private:
  DecodedChar decode(size_t pos) const {
    auto b = static_cast<unsigned char>(text_[pos]);
    if (b < 0x80) return {b, 1, true};
    return decode_utf8_at(text_, pos);
  }

  std::string_view text_;
  size_t pos_ = 0;
  Token* token_;
};

template <typename IsWord>
class CharRunTokenizer {
 public:
  using Stream = CharRunStream<IsWord>;
  Stream token_stream(std::string_view text) {
    token_.reset();
    return Stream(text, &token_);
  }

 private:
  Token token_;
};

struct IsAlphanumeric {
  bool operator()(char32_t c) const {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return is_alphanumeric(c);
  }
};

struct IsNotAsciiWhitespace {
  bool operator()(char32_t c) const {
    return !(c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20);
  }
};

// Words: runs of letters and digits of any script. Spaces, punctuation
// (underscore, hyphen and apostrophe too), symbols and emoji separate them.
using SimpleTokenizer = CharRunTokenizer<IsAlphanumeric>;

// Runs of anything but tab, line feed, form feed, carriage return and space;
// case and punctuation are kept.
using WhitespaceTokenizer = CharRunTokenizer<IsNotAsciiWhitespace>;

}  // namespace tessivo
