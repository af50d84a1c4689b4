/*
 * Emits the successive non-empty matches of an RE2 pattern as tokens. create compiles the pattern
 * once into a shared regex, and the stream searches what is left of the text at each step.
 */
#include "tessivo/tokenizer/regex_tokenizer.h"

#include <re2/re2.h>

namespace tessivo {

Result<RegexTokenizer> RegexTokenizer::create(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  auto regex =
      std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  // The error message is the pattern itself, not RE2's explanation.
  if (!regex->ok()) return std::unexpected(TessivoError::invalid_argument(std::string(pattern)));
  return RegexTokenizer(std::move(regex));
}

bool RegexTokenizer::Stream::advance() {
  if (done_) return false;
  re2::StringPiece text(rest_.data(), rest_.size());
  re2::StringPiece match;
  // An empty match ends the stream, since it would not move rest_ forward and would be found again
  // forever.
  if (!regex_->Match(text, 0, text.size(), RE2::UNANCHORED, &match, 1) || match.empty()) {
    done_ = true;
    return false;
  }
  const size_t match_start = static_cast<size_t>(match.data() - rest_.data());
  const size_t match_end = match_start + match.size();
  token_->text.assign(match.data(), match.size());
  // cursor_ is the byte offset of rest_ in the full text. For \w+ on "ab cd", the second search
  // sees " cd" with cursor_ 2, giving offsets 3 to 5.
  token_->offset_from = cursor_ + match_start;
  cursor_ += match_end;
  token_->offset_to = cursor_;
  token_->position += 1;
  rest_ = rest_.substr(match_end);
  return true;
}

}  // namespace tessivo
