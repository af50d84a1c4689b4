// Tokens are the successive leftmost matches of a regular expression. Each
// search runs on the text after the previous match as a text of its own (so
// "^" matches again at the start of every remainder); the stream ends at the
// first search that finds nothing or an empty match.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "tessivo/common/error.h"
#include "tessivo/tokenizer/token.h"

namespace re2 {
class RE2;
}

namespace tessivo {

class RegexTokenizer {
 public:
  class Stream {
   public:
    Stream(const re2::RE2* regex, std::string_view text, Token* token)
        : regex_(regex), rest_(text), token_(token) {}
    bool advance();
    const Token& token() const { return *token_; }
    Token& token_mut() { return *token_; }

   private:
    const re2::RE2* regex_;
    std::string_view rest_;  // the text after the last match
    size_t cursor_ = 0;      // offset of rest_ in the whole text
    bool done_ = false;
    Token* token_;
  };

  // Compiles `pattern` (leftmost-first matching). Fails with an
  // InvalidArgument error whose text is the pattern itself when it does not
  // compile.
  static Result<RegexTokenizer> create(std::string_view pattern);

  Stream token_stream(std::string_view text) {
    token_.reset();
    return Stream(regex_.get(), text, &token_);
  }

 private:
  explicit RegexTokenizer(std::shared_ptr<const re2::RE2> regex) : regex_(std::move(regex)) {}

  std::shared_ptr<const re2::RE2> regex_;  // compiled once, shared by copies
  Token token_;
};

}  // namespace tessivo
