// Character n-grams of a whole text, for prefix and infix matching. The
// grams come ordered by start character and, for each start, by length from
// `min_gram` to `max_gram` (fewer near the end); every gram has position 0.
// Spaces are characters like any other. In prefix-only mode only the grams
// that start at offset 0 are produced.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tessivo/common/error.h"
#include "tessivo/tokenizer/token.h"

namespace tessivo {

// The byte offsets at which the characters of a text start and end: 0, then
// the offset after each character (just 0 for the empty text). A character's
// width comes from the high four bits of its first byte.
class CodepointFrontiers {
 public:
  explicit CodepointFrontiers(std::string_view text) : text_(text) {}
  // The next frontier, or false when there is none.
  bool next(size_t& frontier);

 private:
  std::string_view text_;
  size_t next_ = 0;
  bool started_ = false;
};

class NgramTokenizer {
 public:
  class Stream {
   public:
    Stream(std::string_view text, size_t min_gram, size_t max_gram, bool prefix_only, Token* token,
           std::vector<size_t>* ring);
    bool advance();
    const Token& token() const { return *token_; }
    Token& token_mut() { return *token_; }

   private:
    std::string_view text_;
    CodepointFrontiers frontiers_;
    std::vector<size_t>* ring_;  // up to max_gram + 1 frontiers
    size_t cursor_ = 0;
    size_t gram_len_ = 0;
    size_t min_ = 1;
    size_t max_ = 0;
    bool prefix_only_;
    bool done_ = false;
    Token* token_;
  };

  // Fails with an InvalidArgument error "min_gram must be greater than 0"
  // when min_gram is 0, else "min_gram must not be greater than max_gram"
  // when min_gram exceeds max_gram.
  static Result<NgramTokenizer> create(size_t min_gram, size_t max_gram, bool prefix_only);
  static Result<NgramTokenizer> all_ngrams(size_t min_gram, size_t max_gram) {
    return create(min_gram, max_gram, false);
  }
  static Result<NgramTokenizer> prefix_only(size_t min_gram, size_t max_gram) {
    return create(min_gram, max_gram, true);
  }

  Stream token_stream(std::string_view text) {
    token_.reset();
    return Stream(text, min_gram_, max_gram_, prefix_only_, &token_, &ring_);
  }

 private:
  NgramTokenizer(size_t min_gram, size_t max_gram, bool prefix_only)
      : min_gram_(min_gram), max_gram_(max_gram), prefix_only_(prefix_only) {}

  size_t min_gram_;
  size_t max_gram_;
  bool prefix_only_;
  Token token_;
  std::vector<size_t> ring_;  // the stream's window, kept to reuse its storage
};

}  // namespace tessivo
