// One token of an analysed text. Each tokenizer owns one Token and refills it
// for every token it produces, so a token seen through a stream is valid only
// until the stream's next advance; consumers that keep tokens copy them.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace tessivo {

struct Token {
  uint64_t offset_from = 0;  // byte offset of the token's first byte in the text
  uint64_t offset_to = 0;    // byte offset one past the token's last byte
  // Ordinal of the token in its stream. The reset value is the largest u64, so
  // that adding one with wrap-around before each token gives 0 to the first.
  uint64_t position = std::numeric_limits<uint64_t>::max();
  std::string text;              // the token's text, as the filters left it
  uint64_t position_length = 1;  // number of positions the token spans

  // Back to the default value; the text's storage is kept.
  void reset() {
    offset_from = 0;
    offset_to = 0;
    position = std::numeric_limits<uint64_t>::max();
    text.clear();
    position_length = 1;
  }

  friend bool operator==(const Token&, const Token&) = default;
};

}  // namespace tessivo
