// The regular-expression parser behind the FST's regex automaton: pattern
// text to a syntax tree whose classes are sets of Unicode scalar values
// (computed with ICU), and the split of a scalar range into sequences of
// UTF-8 byte ranges. Only the FST regex compiler uses it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessivo::fst::regex_syntax {

struct Hir {
  enum class Kind : uint8_t {
    Empty,
    Literal,      // bytes: one scalar value's UTF-8 form
    Class,        // ranges of scalar values, ascending, disjoint
    ByteClass,    // a class or literal over raw bytes (Unicode mode off)
    Look,         // an anchor or word boundary
    Repetition,   // children[0] repeated min..max times
    Group,        // children[0], a capture group
    Concat,       // children in order
    Alternation,  // one of the children
  };
  Kind kind = Kind::Empty;
  std::string bytes;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  uint32_t min = 0;
  std::optional<uint32_t> max;
  bool greedy = true;
  std::vector<Hir> children;
};

// A parse failure: what went wrong and the byte offset in the pattern.
struct ParseError {
  std::string message;
  size_t offset = 0;
  // "regex parse error at offset {}: {}"
  std::string to_string() const;
};

// Parses with the default settings: Unicode mode on, case-sensitive, `.`
// excluding the line feed. Inline flags (?imsux) and groups change them.
std::expected<Hir, ParseError> parse(std::string_view pattern);

// One sequence of 1 to 4 byte ranges that matches the UTF-8 form of a part of
// a scalar range.
using Utf8Sequence = std::vector<std::pair<uint8_t, uint8_t>>;

// Splits the scalar values [lo, hi] (surrogates are skipped) into sequences
// of byte ranges, in ascending order; at least one sequence when the range
// holds a scalar value.
std::vector<Utf8Sequence> utf8_sequences(uint32_t lo, uint32_t hi);

}  // namespace tessivo::fst::regex_syntax
