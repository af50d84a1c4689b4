// What the tokenizer tests compare: a token's text, offsets and position.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tessivo/tokenizer/token.h"

namespace tessivo::testing {

struct Tok {
  std::string text;
  uint64_t from;
  uint64_t to;
  uint64_t position;
  friend bool operator==(const Tok&, const Tok&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Tok& t) {
    return os << "<" << t.text << " " << t.from << "-" << t.to << " @" << t.position << ">";
  }
};

inline Tok tok_of(const Token& t) { return {t.text, t.offset_from, t.offset_to, t.position}; }

}  // namespace tessivo::testing
