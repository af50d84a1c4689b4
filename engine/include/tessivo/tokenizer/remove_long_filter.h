// The long-token filter: drops every token whose text has `limit` bytes or
// more. Dropped tokens keep their positions, so the next kept token's
// position leaves a gap.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "tessivo/tokenizer/token.h"

namespace tessivo {

template <typename Inner>
class RemoveLongFilterWrapper {
 public:
  using InnerStream = decltype(std::declval<Inner&>().token_stream(std::string_view()));

  class Stream {
   public:
    Stream(InnerStream inner, uint64_t limit) : inner_(std::move(inner)), limit_(limit) {}
    bool advance() {
      while (inner_.advance()) {
        if (inner_.token().text.size() < limit_) return true;
      }
      return false;
    }
    const Token& token() const { return inner_.token(); }
    Token& token_mut() { return inner_.token_mut(); }

   private:
    InnerStream inner_;
    uint64_t limit_;
  };

  RemoveLongFilterWrapper(Inner inner, uint64_t limit) : inner_(std::move(inner)), limit_(limit) {}

  Stream token_stream(std::string_view text) { return Stream(inner_.token_stream(text), limit_); }

 private:
  Inner inner_;
  uint64_t limit_;  // in bytes
};

}  // namespace tessivo
