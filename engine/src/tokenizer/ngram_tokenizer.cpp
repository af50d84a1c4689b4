/*
 * Cuts text into n-grams of whole characters, with byte offsets. CodepointFrontiers yields the
 * character boundaries, and the stream keeps a sliding window of max_gram + 1 of them in a ring
 * lent by its caller. For each start it emits the grams from shortest to longest, then moves one
 * character on.
 */
#include "tessivo/tokenizer/ngram_tokenizer.h"

#include "schema/messages.h"

namespace tessivo {

bool CodepointFrontiers::next(size_t& frontier) {
  if (!started_) {
    started_ = true;
    frontier = 0;
    return true;
  }
  if (next_ >= text_.size()) return false;
  const auto lead = static_cast<unsigned char>(text_[next_]) >> 4;
  // The high four bits of the lead byte give the width: 0xC3 has 0xC, so 2 bytes. Valid UTF-8 is
  // assumed.
  const size_t width = lead < 0x8 ? 1 : lead < 0xE ? 2 : lead == 0xE ? 3 : 4;
  // A character cut off by the end of the text ends at the text's end.
  next_ = std::min(next_ + width, text_.size());
  frontier = next_;
  return true;
}

NgramTokenizer::Stream::Stream(std::string_view text, size_t min_gram, size_t max_gram,
                               bool prefix_only, Token* token, std::vector<size_t>* ring)
    : text_(text), frontiers_(text), ring_(ring), prefix_only_(prefix_only), token_(token) {
  ring_->clear();
  size_t f;
  while (ring_->size() < max_gram + 1 && frontiers_.next(f)) ring_->push_back(f);
  // n characters have n + 1 boundaries, so "ab" with min_gram 3 fills 3 slots and yields nothing.
  if (ring_->size() <= min_gram) {
    done_ = true;
    return;
  }
  min_ = min_gram;
  max_ = ring_->size() - 1;
  gram_len_ = min_gram;
}

bool NgramTokenizer::Stream::advance() {
  if (done_) return false;
  const size_t slots = ring_->size();
  // With "abc" and lengths 1 to 2 the ring starts as 0, 1, 2 and gives a, ab. Boundary 3 then
  // replaces 0, giving b, bc. With no boundary left, max_ drops to 1 and only c follows.
  if (gram_len_ > max_) {
    gram_len_ = min_;
    size_t f;
    if (frontiers_.next(f))
      (*ring_)[cursor_] = f;
    else
      --max_;
    cursor_ = (cursor_ + 1) % slots;
  }
  if (max_ < min_) {
    done_ = true;
    return false;
  }
  const size_t start = (*ring_)[cursor_];
  const size_t end = (*ring_)[(cursor_ + gram_len_) % slots];
  ++gram_len_;
  // Starts only grow, so the first nonzero one ends a prefix stream.
  if (prefix_only_ && start != 0) {
    done_ = true;
    return false;
  }
  token_->position = 0;
  token_->offset_from = start;
  token_->offset_to = end;
  token_->text.assign(text_.substr(start, end - start));
  return true;
}

Result<NgramTokenizer> NgramTokenizer::create(size_t min_gram, size_t max_gram, bool prefix_only) {
  if (min_gram == 0) return std::unexpected(TessivoError::invalid_argument(messages::kMinGramZero));
  if (min_gram > max_gram)
    return std::unexpected(TessivoError::invalid_argument(messages::kMinGramAboveMax));
  return NgramTokenizer(min_gram, max_gram, prefix_only);
}

}  // namespace tessivo
