// The lower-casing filter. ASCII tokens are changed in place; other tokens
// get the full Unicode lower-case mapping of each character on its own (no
// context rules: a capital sigma always becomes U+03C3), written into a
// scratch buffer that is then swapped with the token's text, so no token
// costs an allocation once the buffers have grown. Offsets and positions are
// unchanged.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "tessivo/tokenizer/token.h"

namespace tessivo {

// Writes into `out` (emptied first) the per-character full lower-case mapping
// of `text`. Bytes that are not valid UTF-8 are copied unchanged.
void to_lowercase_unicode(std::string_view text, std::string& out);

// Lower-cases ASCII letters in place; false (nothing changed) when `text`
// holds a byte above 0x7F.
bool ascii_lowercase_in_place(std::string& text);

template <typename Inner>
class LowerCaserFilter {
 public:
  using InnerStream = decltype(std::declval<Inner&>().token_stream(std::string_view()));

  class Stream {
   public:
    Stream(std::string* scratch, InnerStream inner) : scratch_(scratch), inner_(std::move(inner)) {}
    bool advance() {
      if (!inner_.advance()) return false;
      Token& token = inner_.token_mut();
      if (!ascii_lowercase_in_place(token.text)) {
        to_lowercase_unicode(token.text, *scratch_);
        std::swap(*scratch_, token.text);
      }
      return true;
    }
    const Token& token() const { return inner_.token(); }
    Token& token_mut() { return inner_.token_mut(); }

   private:
    std::string* scratch_;
    InnerStream inner_;
  };

  explicit LowerCaserFilter(Inner inner) : inner_(std::move(inner)) {}

  Stream token_stream(std::string_view text) {
    scratch_.clear();
    return Stream(&scratch_, inner_.token_stream(text));
  }

 private:
  Inner inner_;
  std::string scratch_;  // the previous token's text, reused as the next output buffer
};

}  // namespace tessivo
