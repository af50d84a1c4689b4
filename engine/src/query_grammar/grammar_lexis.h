// The lexical rules both query grammars share: character classes, field
// names, quoted content, slop and prefix marks, boosts. Every reader takes the
// query and a byte position and returns the position after what it read, or
// nothing (having read nothing) when the text does not match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tessivo/query_grammar/user_input_ast.h"

namespace tessivo::grammar {

// One Unicode character of the query. Bytes that are not valid UTF-8 read as
// one character each with code point -1, which belongs to no class.
struct Char {
  int32_t cp = -1;
  size_t len = 0;  // 0 at the end of the input
};
Char char_at(std::string_view s, size_t pos);

// Space, tab, carriage return, line feed.
bool is_separator(int32_t cp);
// The Unicode White_Space property.
bool is_any_whitespace(int32_t cp);
bool is_field_special(int32_t cp);
bool is_word_stop(int32_t cp);
bool is_word_start_stop(int32_t cp);
bool is_relaxed_stop(int32_t cp);
bool is_relaxed_start_stop(int32_t cp);

// Skips separator whitespace.
size_t skip_separators(std::string_view s, size_t pos);
// True when `pos` is at the end or before a separator or ")".
bool at_term_end(std::string_view s, size_t pos);

struct FieldName {
  std::string name;
  size_t end = 0;  // after the colon and the separators after it
};
// A field name with its colon; escapes of field-special characters resolved.
std::optional<FieldName> read_field_name(std::string_view s, size_t pos);

// Characters up to (not including) `quote` or the end; a backslash escapes
// the character after it. Returns the text and the position of the quote.
std::pair<std::string, size_t> read_quoted_content(std::string_view s, size_t pos, char quote);

struct SlopOrPrefix {
  uint32_t slop = 0;
  bool prefix = false;
  size_t end = 0;
};
// "*" or "~n" after a phrase; reads nothing when neither is there or n does
// not fit 32 bits.
SlopOrPrefix read_slop_or_prefix(std::string_view s, size_t pos);

// "^" and a positive number: digits, optionally "." and digits. Numbers beyond
// the double range read as infinity.
std::optional<std::pair<double, size_t>> read_boost(std::string_view s, size_t pos);
// The tree boosted by `factor`, or unchanged when the factor is 1 within
// double precision.
UserInputAst apply_boost(UserInputAst ast, double factor);

// "-", digits, optionally "." and digits: the end of the number.
std::optional<size_t> read_negative_number(std::string_view s, size_t pos);

// True when s[pos..] starts with `prefix`.
inline bool starts_with_at(std::string_view s, size_t pos, std::string_view prefix) {
  return s.substr(pos).starts_with(prefix);
}

}  // namespace tessivo::grammar
