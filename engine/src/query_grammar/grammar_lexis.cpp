/*
 * Scans query text for the pieces a query is made of, and joins the terms read from it into a
 * tree. The readers build on char_at, which decodes one character, and on the character class
 * tests; they hold no state and signal a mismatch through their result, so a caller can try
 * another form from the same position. The later half works on what has been read:
 * interpret_escape resolves the backslashes of a bare word, and aggregate_infallible_expressions
 * turns a flat list of items with operators and signs into clauses. aggregate_binary_expressions
 * runs the same grouping but turns its first error into a failure.
 */
#include "query_grammar/grammar_lexis.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "tessivo/query_grammar/query_grammar.h"

namespace tessivo::grammar {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

size_t skip_digits(std::string_view s, size_t pos) {
  while (pos < s.size() && is_digit(s[pos])) ++pos;
  return pos;
}

// Digits, optionally "." and digits: the end, or nothing without a digit.
std::optional<size_t> read_decimal(std::string_view s, size_t pos) {
  size_t end = skip_digits(s, pos);
  if (end == pos) return std::nullopt;
  if (end < s.size() && s[end] == '.') {
    size_t fraction = skip_digits(s, end + 1);
    // The point counts only with a digit after it: "2." ends after the 2 and leaves the point
    // unread.
    if (fraction > end + 1) end = fraction;
  }
  return end;
}

}  // namespace

Char char_at(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {};
  int32_t length = static_cast<int32_t>(s.size() - pos);
  int32_t i = 0;
  UChar32 cp;
  // U8_NEXT moves i past at least one byte even when the bytes are ill-formed, so a loop that adds
  // len cannot stall before the end.
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data() + pos), i, length, cp);
  if (cp < 0) return {-1, static_cast<size_t>(i)};
  return {cp, static_cast<size_t>(i)};
}

bool is_separator(int32_t cp) { return cp == ' ' || cp == '\t' || cp == '\r' || cp == '\n'; }

bool is_any_whitespace(int32_t cp) { return cp >= 0 && u_isUWhiteSpace(cp); }

namespace {

// The ASCII characters of a class, tested by code point.
bool in_class(int32_t cp, std::string_view members) {
  // The range test must come before the cast: U+0128 cut down to a char would be 0x28, "(", and
  // match.
  return cp >= 0 && cp < 0x80 && members.find(static_cast<char>(cp)) != std::string_view::npos;
}

constexpr std::string_view kFieldSpecial = "+^`:{}\"'[]()!\\* ";
constexpr std::string_view kWordStop = ":^`{}\"'[]()\\";
constexpr std::string_view kRelaxedStop = "\"()[]{}";

}  // namespace

bool is_field_special(int32_t cp) { return in_class(cp, kFieldSpecial); }

bool is_word_stop(int32_t cp) { return in_class(cp, kWordStop); }

bool is_word_start_stop(int32_t cp) { return cp == '-' || is_word_stop(cp); }

bool is_relaxed_stop(int32_t cp) { return in_class(cp, kRelaxedStop); }

bool is_relaxed_start_stop(int32_t cp) { return cp == '`' || is_relaxed_stop(cp); }

size_t skip_separators(std::string_view s, size_t pos) {
  while (pos < s.size() && is_separator(static_cast<unsigned char>(s[pos]))) ++pos;
  return pos;
}

bool at_term_end(std::string_view s, size_t pos) {
  // Comparing single bytes works within UTF-8 text, because the bytes of a multi-byte character
  // are all 0x80 or higher.
  return pos >= s.size() || is_separator(static_cast<unsigned char>(s[pos])) || s[pos] == ')';
}

// Collects the name, then requires a colon, with separators allowed on both sides of it. "title :
// x" gives the name "title" and end 8, the position of the x; "a\:b:x" gives the name "a:b". A "-"
// is refused only as the first character, where it is left to be read as a sign.
std::optional<FieldName> read_field_name(std::string_view s, size_t pos) {
  FieldName field;
  bool first = true;
  while (pos < s.size()) {
    Char c = char_at(s, pos);
    if (!is_field_special(c.cp) && !(first && c.cp == '-')) {
      field.name.append(s.substr(pos, c.len));
      pos += c.len;
    } else if (c.cp == '\\' && is_field_special(char_at(s, pos + 1).cp)) {
      Char escaped = char_at(s, pos + 1);
      field.name.append(s.substr(pos + 1, escaped.len));
      pos += 1 + escaped.len;
    } else if (c.cp == '\\' && !first) {
      // Before an ordinary character the backslash stays in the name. In first place it ends the
      // loop instead, and with nothing read the result is empty.
      field.name += '\\';
      pos += 1;
    } else {
      break;
    }
    first = false;
  }
  if (first) return std::nullopt;
  pos = skip_separators(s, pos);
  if (pos >= s.size() || s[pos] != ':') return std::nullopt;
  field.end = skip_separators(s, pos + 1);
  return field;
}

std::pair<std::string, size_t> read_quoted_content(std::string_view s, size_t pos, char quote) {
  std::string text;
  while (pos < s.size() && s[pos] != quote) {
    Char c = char_at(s, pos);
    // A backslash that is the last byte has nothing to escape and is kept as text by the other
    // branch.
    if (c.cp == '\\' && pos + 1 < s.size()) {
      Char escaped = char_at(s, pos + 1);
      text.append(s.substr(pos + 1, escaped.len));
      pos += 1 + escaped.len;
    } else {
      text.append(s.substr(pos, c.len));
      pos += c.len;
    }
  }
  return {std::move(text), pos};
}

SlopOrPrefix read_slop_or_prefix(std::string_view s, size_t pos) {
  if (pos < s.size() && s[pos] == '*') return {0, true, pos + 1};
  if (pos < s.size() && s[pos] == '~') {
    size_t end = skip_digits(s, pos + 1);
    uint32_t slop = 0;
    auto [ptr, ec] = std::from_chars(s.data() + pos + 1, s.data() + end, slop);
    // A "~" without digits, or with a number such as 4294967296 that overflows, falls through to
    // the return below and stays unread.
    if (end > pos + 1 && ec == std::errc() && ptr == s.data() + end) return {slop, false, end};
  }
  return {0, false, pos};
}

std::optional<std::pair<double, size_t>> read_boost(std::string_view s, size_t pos) {
  if (pos >= s.size() || s[pos] != '^') return std::nullopt;
  std::optional<size_t> end = read_decimal(s, pos + 1);
  if (!end) return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(s.data() + pos + 1, s.data() + *end, value);
  // from_chars does not store a result when the number is out of range, so the value has to be
  // chosen here.
  if (ec == std::errc::result_out_of_range) {
    // Too many digits for a double: either huge or a tiny fraction.
    value = s[pos + 1] == '0' && skip_digits(s, pos + 1) == pos + 2
                ? 0.0
                : std::numeric_limits<double>::infinity();
  }
  return std::pair{value, *end};
}

UserInputAst apply_boost(UserInputAst ast, double factor) {
  // Skipping a factor of 1 keeps a needless boost node out of the tree for input such as "a^1".
  if (std::fabs(factor - 1.0) > std::numeric_limits<double>::epsilon()) {
    return UserInputAst::boost(std::move(ast), factor);
  }
  return ast;
}

std::optional<size_t> read_negative_number(std::string_view s, size_t pos) {
  if (pos >= s.size() || s[pos] != '-') return std::nullopt;
  return read_decimal(s, pos + 1);
}

}  // namespace tessivo::grammar

namespace tessivo {

using grammar::Char;
using grammar::char_at;

// Drops a backslash only where it protected whitespace or a character that could end or start a
// word differently: "a\-b" becomes "a-b", while "a\nb" keeps its backslash. A backslash at the
// very end is dropped.
std::string interpret_escape(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  size_t pos = 0;
  while (pos < word.size()) {
    Char c = char_at(word, pos);
    if (c.cp != '\\') {
      out.append(word.substr(pos, c.len));
      pos += c.len;
      continue;
    }
    pos += 1;
    if (pos >= word.size()) break;
    Char escaped = char_at(word, pos);
    if (!grammar::is_any_whitespace(escaped.cp) && !grammar::is_word_start_stop(escaped.cp)) {
      out += '\\';
    }
    out.append(word.substr(pos, escaped.len));
    pos += escaped.len;
  }
  return out;
}

UserInputAst negate(UserInputAst ast) { return std::move(ast).unary(AstOccur::MustNot); }

std::pair<UserInputAst, std::vector<RecoverableError>> aggregate_infallible_expressions(
    std::vector<GroupingItem> items) {
  std::vector<GroupingItem> present;
  present.reserve(items.size());
  for (GroupingItem& item : items) {
    // An item without a tree is dropped together with its operator, so the neighbours on either
    // side are grouped as if it had not been written.
    if (item.ast) present.push_back(std::move(item));
  }
  std::vector<RecoverableError> errors;
  if (present.empty()) return {UserInputAst(), std::move(errors)};
  if (present.front().op) {
    // The 0 is the count of unread bytes, which places this error at the end of the query.
    errors.push_back({0, "Found unexpected boolean operator before term"});
  }

  // A negated Or alternative stays one Should member around its own clause,
  // so that it excludes only within that alternative.
  auto negated_alternative = [](UserInputAst ast) {
    std::vector<ClauseMember> members;
    members.emplace_back(AstOccur::Should, negate(std::move(ast)));
    return members;
  };

  // Each group holds operands joined by And; Or, or no operator, opens a new one, so And binds
  // tighter. "a AND b OR c" gives the groups [+a +b] and [c], and in the end a clause of two
  // Should members, the first of them a nested clause.
  std::vector<std::vector<ClauseMember>> groups;
  for (size_t i = 0; i < present.size(); ++i) {
    GroupingItem& item = present[i];
    std::optional<BinaryOperand> next =
        i + 1 < present.size() ? present[i + 1].op : std::optional<BinaryOperand>();
    UserInputAst ast = std::move(*item.ast);
    if (item.op == BinaryOperand::And) {
      // Happens only when the first item itself carries And, which was reported above.
      if (groups.empty()) groups.emplace_back();
      groups.back().emplace_back(item.occur.value_or(AstOccur::Must), std::move(ast));
      continue;
    }
    bool next_and = next == BinaryOperand::And;
    if (item.op == BinaryOperand::Or) {
      // With And following, the group gains more members and becomes a clause of its own, so the
      // MustNot can stay plain: "a OR -b AND c" becomes a, or a clause of -b and +c.
      if (item.occur == AstOccur::MustNot && !next_and) {
        groups.push_back(negated_alternative(std::move(ast)));
      } else {
        std::vector<ClauseMember> group;
        group.emplace_back(item.occur.value_or(next_and ? AstOccur::Must : AstOccur::Should),
                           std::move(ast));
        groups.push_back(std::move(group));
      }
      continue;
    }
    std::vector<ClauseMember> group;
    if (!next) {
      // No operator on either side: the sign, or its absence, is passed on unchanged.
      group.emplace_back(item.occur, std::move(ast));
    } else if (*next == BinaryOperand::Or && item.occur == AstOccur::MustNot) {
      group = negated_alternative(std::move(ast));
    } else {
      group.emplace_back(item.occur.value_or(next_and ? AstOccur::Must : AstOccur::Should),
                         std::move(ast));
    }
    groups.push_back(std::move(group));
  }

  if (groups.size() == 1) {
    std::vector<ClauseMember>& group = groups.front();
    // A lone term needs no clause around it, but a lone MustNot keeps its clause, since returning
    // the bare tree would lose the negation.
    if (group.size() == 1 && group.front().occur != AstOccur::MustNot) {
      return {std::move(*group.front().ast), std::move(errors)};
    }
    return {UserInputAst::clause(std::move(group)), std::move(errors)};
  }
  std::vector<ClauseMember> members;
  members.reserve(groups.size());
  for (std::vector<ClauseMember>& group : groups) {
    if (group.size() == 1) {
      // A single member moves up with its own occur, so in "a -b" the exclusion applies to the
      // whole clause.
      members.push_back(std::move(group.front()));
    } else {
      members.emplace_back(AstOccur::Should, UserInputAst::clause(std::move(group)));
    }
  }
  return {UserInputAst::clause(std::move(members)), std::move(errors)};
}

std::expected<UserInputAst, RecoverableError> aggregate_binary_expressions(
    std::pair<std::optional<AstOccur>, UserInputAst> first, std::vector<GroupingItem> rest) {
  std::vector<GroupingItem> items;
  items.reserve(rest.size() + 1);
  items.push_back({std::nullopt, first.first, std::move(first.second)});
  for (GroupingItem& item : rest) items.push_back(std::move(item));
  auto [ast, errors] = aggregate_infallible_expressions(std::move(items));
  if (!errors.empty()) return std::unexpected(std::move(errors.front()));
  // ast is a structured binding, which a return statement does not move from implicitly.
  return std::move(ast);
}

}  // namespace tessivo
