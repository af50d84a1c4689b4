// The lenient query grammar: every rule succeeds. A missing part is recorded
// as an error (with the number of input bytes still unread) and reading goes
// on; forms are chosen by a short lookahead that commits. Bare words run until
// whitespace or a small per-context set of stop characters.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query_grammar/grammar_lexis.h"
#include "tessivo/query_grammar/query_grammar.h"

namespace tessivo {

namespace {

using namespace grammar;

constexpr std::string_view kMissingSpace = "missing space";
constexpr std::string_view kExpectedWord = "expected word";
constexpr std::string_view kFieldAsTerm = "parsed possible invalid field as term";
constexpr std::string_view kMissingSetEnd = "missing ]";
constexpr std::string_view kMissingTo = "missing keyword TO";
constexpr std::string_view kMissingRangeEnd = "missing range delimiter";
constexpr std::string_view kMissingRegexEnd = "missing delimiter /";
constexpr std::string_view kRegexFollower =
    "expected whitespace, closing parenthesis, or end of input";
constexpr std::string_view kMissingParen = "expected ')'";
constexpr std::string_view kNotAsTerm = "parsed keyword NOT as term. It should be quoted";
constexpr std::string_view kUnparsedEnd = "unparsed end of query";

using Errors = std::vector<RecoverableError>;

struct Word {
  std::string text;
  size_t end;
};

// A bare word or a quoted text after its escapes have been handled; the delimiter tells which of
// them it was.
struct SimpleTerm {
  Delimiter delimiter;
  std::string text;
};

// Recursive descent over one query: ast reads items, item reads a leaf, and leaf either goes back
// into ast for a group or on to literal. Each rule takes pos by reference and moves it past what
// it read; a rule that finds nothing leaves it in place, and the loops in ast and set rely on that
// to stop. The parser keeps only a view, so the query text must outlive it.
class LenientParser {
 public:
  explicit LenientParser(std::string_view s) : s_(s) {}

  // Reads a query: items separated by whitespace, grouped into clauses.
  UserInputAst ast(size_t& pos, Errors& errors) {
    pos = skip_separators(s_, pos);
    std::vector<GroupingItem> items;
    items.push_back(item(pos, errors));
    for (;;) {
      // Each pass works on copies of the position and errors, which are kept only if the item read
      // something. At the end of "a b " the attempt for a third item would otherwise leave a false
      // "expected word" behind.
      size_t p = pos;
      Errors pass_errors;
      space1(p, pass_errors);
      size_t item_start = p;
      GroupingItem next = item(p, pass_errors);
      // Without this exit, input that no rule can take, such as a ")", would repeat the loop
      // forever. In a group this is also how control gets back to the caller that consumes the
      // ")".
      if (p == item_start) break;
      // The item may lack a tree: in "a AND " the operator was consumed but no operand follows.
      // Grouping then drops it, and the recorded error remains.
      items.push_back(std::move(next));
      pos = p;
      append(errors, std::move(pass_errors));
    }
    pos = skip_separators(s_, pos);
    auto [tree, grouping_errors] = aggregate_infallible_expressions(std::move(items));
    append(errors, std::move(grouping_errors));
    return std::move(tree);
  }

 private:
  static void append(Errors& to, Errors from) {
    for (RecoverableError& e : from) to.push_back(std::move(e));
  }

  void record(Errors& errors, size_t pos, std::string_view message) {
    errors.push_back({s_.size() - pos, std::string(message)});
  }

  // ws+, or "missing space" when there is none.
  void space1(size_t& pos, Errors& errors) {
    size_t after = skip_separators(s_, pos);
    if (after == pos) record(errors, pos, kMissingSpace);
    pos = after;
  }

  // Records `message` unless `c` is next; consumes `c` when it is.
  void expect_char(size_t& pos, char c, std::string_view message, Errors& errors) {
    if (pos < s_.size() && s_[pos] == c) {
      ++pos;
    } else {
      record(errors, pos, message);
    }
  }

  GroupingItem item(size_t& pos, Errors& errors) {
    GroupingItem out;
    // The space is part of the match, so "ANDROID" and an "AND" at the end of the query are read
    // as ordinary words.
    if (starts_with_at(s_, pos, "AND ")) {
      out.op = BinaryOperand::And;
      pos += 4;
    } else if (starts_with_at(s_, pos, "OR ")) {
      out.op = BinaryOperand::Or;
      pos += 3;
    }
    pos = skip_separators(s_, pos);
    if (pos < s_.size() && s_[pos] == '-') {
      out.occur = AstOccur::MustNot;
      ++pos;
    } else if (pos < s_.size() && s_[pos] == '+') {
      out.occur = AstOccur::Must;
      ++pos;
    }
    out.ast = leaf(pos, errors);
    // The boost applies to the whole leaf, so "(a b)^2" boosts the group. It is consumed even when
    // no leaf was read.
    if (auto boost = read_boost(s_, pos)) {
      pos = boost->second;
      if (out.ast) out.ast = apply_boost(std::move(*out.ast), boost->first);
    }
    return out;
  }

  // Bounds the recursion, as groups, field groups and NOT each call back into the parser. Once the
  // limit is reached, a "(" is no longer an opening mark and is read as a character of a bare
  // word.
  bool can_nest() const { return depth_ < kMaxQueryNesting; }

  std::optional<UserInputAst> leaf(size_t& pos, Errors& errors) {
    if (pos < s_.size() && s_[pos] == '(' && can_nest()) {
      ++pos;
      ++depth_;
      UserInputAst inner = ast(pos, errors);
      --depth_;
      expect_char(pos, ')', kMissingParen, errors);
      return inner;
    }
    // The star stands for all documents only on its own: "*" or "*)" match, while "*abc" goes on
    // to be read as a word.
    if (pos < s_.size() && s_[pos] == '*' && at_term_end(s_, pos + 1)) {
      ++pos;
      return UserInputAst(UserInputLeaf{LeafAll{}});
    }
    bool not_refused = false;
    if (starts_with_at(s_, pos, "NOT ")) {
      if (can_nest()) {
        pos = skip_separators(s_, pos + 4);
        ++depth_;
        // Only the next leaf is negated: in "NOT a b" the b is unaffected. When that leaf is
        // missing its error is already recorded, and there is nothing to negate.
        std::optional<UserInputAst> negated = leaf(pos, errors);
        --depth_;
        if (negated) return negate(std::move(*negated));
        return std::nullopt;
      }
      // Tells literal that this NOT is read as a word because of the nesting limit, so that it
      // does not add the advice to quote it.
      not_refused = true;
    }
    // This is a lookahead: pos moves only if a group or an existence test follows. Otherwise
    // literal reads the field name again from the same place.
    if (std::optional<FieldName> field = read_field_name(s_, pos)) {
      size_t after = skip_separators(s_, field->end);
      if (after < s_.size() && s_[after] == '(' && can_nest()) {
        pos = skip_separators(s_, after + 1);
        ++depth_;
        UserInputAst inner = ast(pos, errors);
        --depth_;
        expect_char(pos, ')', kMissingParen, errors);
        // The field name is handed to the finished group: in "title:(a b)" it is set on the tree
        // that holds both a and b.
        inner.set_default_field(field->name);
        return inner;
      }
      if (after < s_.size() && s_[after] == '*') {
        Char next = char_at(s_, after + 1);
        // The length is tested because a code point of -1 also stands for invalid bytes; only
        // length 0 means the end. "title:*" asks for existence, but "title:*abc" is left to
        // literal.
        if (next.len == 0 || is_any_whitespace(next.cp) || is_word_stop(next.cp)) {
          pos = after + 1;
          return UserInputAst(UserInputLeaf{LeafExists{std::move(field->name)}});
        }
      }
    }
    return literal(pos, errors, not_refused);
  }

  // Reads an optional field name and picks the form by the next characters. When a name is
  // followed by no value, as in "title:", the name is consumed, "expected word" is recorded and no
  // leaf is returned.
  std::optional<UserInputAst> literal(size_t& pos, Errors& errors, bool not_refused) {
    size_t start = pos;
    std::optional<std::string> field;
    if (std::optional<FieldName> name = read_field_name(s_, pos)) {
      field = std::move(name->name);
      pos = name->end;
    }
    pos = skip_separators(s_, pos);
    std::optional<UserInputLeaf> leaf;
    size_t after_in = skip_separators(s_, pos + 2);
    // IN opens a set only if "[" follows, directly or after separators; otherwise it is an
    // ordinary word, as in "INDEX".
    if (starts_with_at(s_, pos, "IN") && after_in < s_.size() && s_[after_in] == '[') {
      pos = after_in + 1;
      leaf = set(pos, errors);
    } else if (pos < s_.size() &&
               (s_[pos] == '{' || s_[pos] == '[' || s_[pos] == '>' || s_[pos] == '<')) {
      leaf = range(pos, errors);
    } else if (pos < s_.size() && s_[pos] == '/') {
      leaf = regex(pos, errors);
    } else {
      pos = skip_separators(s_, pos);
      leaf = term_or_phrase(pos, errors);
    }
    if (!leaf) return std::nullopt;
    if (!field && !not_refused) {
      const auto* literal = std::get_if<UserInputLiteral>(&*leaf);
      // Only a bare word counts here; a quoted "NOT" or one with a field is a deliberate term.
      if (literal && literal->delimiter == Delimiter::None && literal->phrase == "NOT") {
        record(errors, start, kNotAsTerm);
      }
    }
    return UserInputAst(set_field(std::move(*leaf), std::move(field)));
  }

  std::optional<UserInputLeaf> term_or_phrase(size_t& pos, Errors& errors) {
    // The stops leave ")" for the enclosing group and "^" for the boost read in item. "*" and "~"
    // are not among them, so a bare "ab~2" is one word and the suffix below is found only after
    // quoted text.
    std::optional<SimpleTerm> term = simple_term(pos, ")^", errors);
    if (!term) return std::nullopt;
    SlopOrPrefix suffix = read_slop_or_prefix(s_, pos);
    pos = suffix.end;
    return UserInputLiteral{std::nullopt, std::move(term->text), term->delimiter, suffix.slop,
                            suffix.prefix};
  }

  std::optional<SimpleTerm> simple_term(size_t& pos, std::string_view stops, Errors& errors) {
    for (auto [quote, delimiter] :
         {std::pair{'"', Delimiter::DoubleQuotes}, std::pair{'\'', Delimiter::SingleQuotes}}) {
      if (pos >= s_.size() || s_[pos] != quote) continue;
      auto [text, end] = read_quoted_content(s_, pos + 1, quote);
      pos = end;
      std::string message = "missing delimiter \\";
      message += quote;
      // A missing closing quote is reported at the end of the query, and the text up to there is
      // kept as the term.
      expect_char(pos, quote, message, errors);
      return SimpleTerm{delimiter, std::move(text)};
    }
    std::optional<std::string> text = word(pos, stops, true, errors);
    if (!text) return std::nullopt;
    return SimpleTerm{Delimiter::None, std::move(*text)};
  }

  // ws*, then one or more characters that are not whitespace nor one of
  // `stops` (a backslash takes the next character with it). Records "expected
  // word" and reads nothing when there is none.
  std::optional<std::string> word(size_t& pos, std::string_view stops, bool colon_check,
                                  Errors& errors) {
    size_t start = skip_separators(s_, pos);
    size_t p = start;
    bool escaped = false;
    for (;;) {
      Char c = char_at(s_, p);
      if (c.cp == '\\' && p + 1 < s_.size()) {
        p += 1 + char_at(s_, p + 1).len;
        // Unicode whitespace ends a word, yet space1 skips only the four ASCII separators. With a
        // no-break space between a and b, reading stops after a and the rest is reported as
        // unparsed.
        escaped = true;
      } else if (c.len > 0 && !is_any_whitespace(c.cp) &&
                 (c.cp < 0 || c.cp > 0x7f ||
                  stops.find(static_cast<char>(c.cp)) == std::string_view::npos)) {
        p += c.len;
      } else {
        break;
      }
    }
    if (p == start) {
      record(errors, pos, kExpectedWord);
      return std::nullopt;
    }
    std::string_view text = s_.substr(start, p - start);
    // Checks the raw text, since interpret_escape would remove the backslash that marks an escaped
    // colon. In "title:a:b" the field is title, and the word "a:b" is reported at position 6 but
    // still used as a term.
    if (colon_check && has_unescaped_colon(text)) record(errors, start, kFieldAsTerm);
    pos = p;
    return escaped ? interpret_escape(text) : std::string(text);
  }

  static bool has_unescaped_colon(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == ':' && (i == 0 || text[i - 1] != '\\')) return true;
    }
    return false;
  }

  // Expects pos just after the "[" and reads elements until "]", keeping their text but not their
  // quoting.
  LeafSet set(size_t& pos, Errors& errors) {
    LeafSet set;
    for (bool first = true;; first = false) {
      size_t p = pos;
      Errors pass_errors;
      // The error stays in pass_errors until an element follows. In "[a]" the missing space before
      // "]" is thus forgotten, while two quoted elements with nothing between them do report it.
      if (!first) space1(p, pass_errors);
      if (p >= s_.size()) {
        pos = p;
        errors.push_back({0, std::string(kMissingSetEnd)});
        return set;
      }
      if (s_[p] == ']') {
        pos = p + 1;
        return set;
      }
      size_t term_start = p;
      std::optional<SimpleTerm> term = simple_term(p, "]", pass_errors);
      // A term that reads nothing (before whitespace that does not separate)
      // ends the set; what follows is left to the enclosing rules.
      if (p == term_start) return set;
      append(errors, std::move(pass_errors));
      if (term) set.elements.push_back(std::move(term->text));
      pos = p;
    }
  }

  LeafRange range(size_t& pos, Errors& errors) {
    LeafRange range;
    // The longer operators come first; otherwise ">=5" would match ">" and take "=5" as its value.
    static constexpr std::string_view kComparisons[] = {">=", "<=", ">", "<"};
    for (std::string_view op : kComparisons) {
      if (!starts_with_at(s_, pos, op)) continue;
      pos += op.size();
      std::optional<std::string> value = word(pos, ")", false, errors);
      // Without a value the range goes back with neither bound set, and word has already recorded
      // the error.
      if (!value) return range;
      if (op == ">=") {
        range.lower = UserInputBound::inclusive(std::move(*value));
      } else if (op == "<=") {
        range.upper = UserInputBound::inclusive(std::move(*value));
      } else if (op == ">") {
        range.lower = UserInputBound::exclusive(std::move(*value));
      } else {
        range.upper = UserInputBound::exclusive(std::move(*value));
      }
      return range;
    }

    // The comparisons have returned by now and literal calls this only for four opening
    // characters, so "[" or "{" is here.
    bool lower_inclusive = s_[pos] == '[';
    pos += char_at(s_, pos).len;
    pos = skip_separators(s_, pos);
    std::optional<std::string> lower = word(pos, "]}", false, errors);
    space1(pos, errors);
    // TO must stand alone: in "[a TOP]" it is reported as missing and "TOP" becomes the upper
    // bound.
    bool found_to = starts_with_at(s_, pos, "TO") &&
                    (pos + 2 == s_.size() || skip_separators(s_, pos + 2) > pos + 2);
    if (found_to) {
      pos = skip_separators(s_, pos + 2);
    } else {
      record(errors, pos, kMissingTo);
    }
    std::optional<std::string> upper = word(pos, "]}", false, errors);
    // Must be noted before the delimiter is consumed. With no closing delimiter the upper bound
    // counts as inclusive.
    bool upper_exclusive = pos < s_.size() && s_[pos] == '}';
    if (pos < s_.size() && (s_[pos] == ']' || s_[pos] == '}')) {
      ++pos;
    } else {
      record(errors, pos, kMissingRangeEnd);
    }
    // A star leaves its side open. In "[TO 5]" the first word read is the keyword itself, so it is
    // not used as a lower bound, and only the upper bound 5 is set.
    if (lower && *lower != "*" && (found_to || *lower != "TO")) {
      range.lower = lower_inclusive ? UserInputBound::inclusive(std::move(*lower))
                                    : UserInputBound::exclusive(std::move(*lower));
    }
    if (upper && *upper != "*") {
      range.upper = upper_exclusive ? UserInputBound::exclusive(std::move(*upper))
                                    : UserInputBound::inclusive(std::move(*upper));
    }
    return range;
  }

  LeafRegex regex(size_t& pos, Errors& errors) {
    expect_char(pos, '/', kMissingRegexEnd, errors);
    std::string pattern;
    while (pos < s_.size() && s_[pos] != '/') {
      // Only "\/" is resolved here; other backslashes belong to the pattern, so "a\/b\.c" becomes
      // "a/b\.c". An unclosed pattern runs to the end of the query.
      if (s_[pos] == '\\' && pos + 1 < s_.size() && s_[pos + 1] == '/') {
        pattern += '/';
        pos += 2;
      } else {
        pattern += s_[pos];
        ++pos;
      }
    }
    expect_char(pos, '/', kMissingRegexEnd, errors);
    if (!at_term_end(s_, pos)) record(errors, pos, kRegexFollower);
    return LeafRegex{std::nullopt, std::move(pattern)};
  }

  std::string_view s_;
  int depth_ = 0;  // groups, field groups and NOT around the current position
};

}  // namespace

std::pair<UserInputAst, std::vector<LenientError>> parse_query_lenient(std::string_view query) {
  std::vector<LenientError> out;
  bool blank = true;
  for (size_t pos = 0; pos < query.size() && blank;) {
    Char c = char_at(query, pos);
    blank = is_any_whitespace(c.cp);
    pos += c.len;
  }
  // An empty or blank query gives an empty tree without errors; the parser would record "expected
  // word" for it.
  if (blank) return {UserInputAst(), std::move(out)};

  LenientParser parser(query);
  Errors errors;
  size_t pos = 0;
  UserInputAst tree = parser.ast(pos, errors);
  // Looks past leftover whitespace with its own index, so the error points to where parsing
  // stopped. In "a)" the parser stops at the ")", and the error has position 1.
  for (size_t p = pos; p < query.size();) {
    Char c = char_at(query, p);
    if (!is_any_whitespace(c.cp)) {
      errors.push_back({query.size() - pos, std::string(kUnparsedEnd)});
      break;
    }
    p += c.len;
  }
  out.reserve(errors.size());
  // Turns unread byte counts into offsets from the start: in a query of 9 bytes, 3 unread become
  // position 6. Errors keep the order in which they were recorded, which need not be that of their
  // positions.
  for (RecoverableError& e : errors)
    out.push_back({query.size() - e.remaining, std::move(e.message)});
  return {rewrite_ast(std::move(tree)), std::move(out)};
}

}  // namespace tessivo
