// The tokenizer that makes the whole text one token, unchanged (case, spaces
// and punctuation kept). Paths are indexed with it, so a path is one term.
#pragma once

#include <string_view>

#include "tessivo/tokenizer/token.h"

namespace tessivo {

class RawTokenizer {
 public:
  class Stream {
   public:
    explicit Stream(Token* token) : token_(token) {}
    // True once, then false.
    bool advance() {
      bool had = has_token_;
      has_token_ = false;
      return had;
    }
    const Token& token() const { return *token_; }
    Token& token_mut() { return *token_; }

   private:
    Token* token_;
    bool has_token_ = true;
  };

  // The one token: position 0, offsets 0 to the text's byte length, the text
  // copied. The empty text also gives one (empty) token.
  Stream token_stream(std::string_view text) {
    token_.reset();
    token_.position = 0;
    token_.position_length = 1;
    token_.offset_from = 0;
    token_.offset_to = text.size();
    token_.text.assign(text);
    return Stream(&token_);
  }

 private:
  Token token_;
};

}  // namespace tessivo
