// Turns the encoded text of a facet (segments joined by the byte 0x00, the
// root being the empty text) into one token per ancestor, root first: the
// tokens are the cumulative prefixes, so a facet query matches every
// document below a node. Positions and offsets stay 0.
#pragma once

#include <string_view>

#include "tessivo/tokenizer/token.h"

namespace tessivo {

class FacetTokenizer {
 public:
  class Stream {
   public:
    Stream(std::string_view encoded, Token* token) : text_(encoded), token_(token) {}
    bool advance() {
      switch (state_) {
        case State::RootNotEmitted:
          state_ = text_.empty() ? State::Terminated : State::EmittedUpTo;
          return true;
        case State::EmittedUpTo: {
          const size_t sep = text_.find('\0', cursor_ + 1);
          if (sep == std::string_view::npos) {
            token_->text.append(text_.substr(cursor_));
            state_ = State::Terminated;
          } else {
            token_->text.append(text_.substr(cursor_, sep - cursor_));
            cursor_ = sep;
          }
          return true;
        }
        case State::Terminated:
          return false;
      }
      return false;
    }
    const Token& token() const { return *token_; }
    Token& token_mut() { return *token_; }

   private:
    enum class State { RootNotEmitted, EmittedUpTo, Terminated };
    std::string_view text_;
    State state_ = State::RootNotEmitted;
    size_t cursor_ = 0;  // end of the prefix emitted last
    Token* token_;
  };

  // Starts over an encoded facet text with a reset token at position 0.
  Stream token_stream(std::string_view encoded) {
    token_.reset();
    token_.position = 0;
    return Stream(encoded, &token_);
  }

 private:
  Token token_;
};

}  // namespace tessivo
