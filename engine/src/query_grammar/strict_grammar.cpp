// The strict query grammar: recursive descent in which an alternative that
// fails gives back what it read. Each rule returns the position after what it
// read, or nothing. The leading operand of an expression is read once and
// reused when the boolean continuation fails, so that nested groups cost
// linear time.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/internal_fault.h"
#include "query_grammar/grammar_lexis.h"
#include "tessivo/query_grammar/query_grammar.h"

namespace tessivo {

namespace {

using namespace grammar;

// A failed rule yields no Parsed at all, so a caller keeps its own `pos` and can try the next
// alternative from there. `end` is the byte offset after the match; ast and operand_leaf move it
// past trailing separators as well, while the leaf rules stop right after their last character.
template <typename T>
struct Parsed {
  T value;
  size_t end;
};

// An empty `occur` means that no sign was written. That differs from Should, because the grouping
// and the query parser's default operator decide later what an unsigned operand means.
struct OccurLeaf {
  std::optional<AstOccur> occur;
  UserInputAst ast;
};

// `text` holds the content without its quotes; the delimiter is kept beside it for literals, while
// sets drop it.
struct SimpleTerm {
  Delimiter delimiter;
  std::string text;
};

// The parser works on byte offsets into `s_`, a view, so the query text must outlive the parser.
// The trees it returns hold their own strings. Apart from `depth_` there is no state to restore
// when an alternative fails.
class StrictParser {
 public:
  explicit StrictParser(std::string_view s) : s_(s) {}

  std::optional<Parsed<UserInputAst>> ast(size_t pos) {
    pos = skip_separators(s_, pos);
    std::optional<Parsed<OccurLeaf>> first = occur_leaf(pos);
    if (!first) return std::nullopt;
    size_t after_first = first->end;
    // On success the leaf has been moved into the boolean tree and `first` must not be read again.
    // On failure it is untouched, and the code below uses it without parsing the operand a second
    // time.
    if (std::optional<Parsed<UserInputAst>> boolean = boolean_continuation(*first)) {
      boolean->end = skip_separators(s_, boolean->end);
      return boolean;
    }
    UserInputAst tree = std::move(first->value.ast);
    // A lone operand has no clause to carry its sign, so `-a` is turned into a negation here. A
    // lone `+a` simply gives `a`.
    if (first->value.occur == AstOccur::MustNot) tree = negate(std::move(tree));
    return Parsed<UserInputAst>{std::move(tree), skip_separators(s_, after_first)};
  }

 private:
  // ws+ and one or more operands after the first; `first` is left intact when
  // this fails.
  std::optional<Parsed<UserInputAst>> boolean_continuation(Parsed<OccurLeaf>& first) {
    size_t pos = skip_separators(s_, first.end);
    // The first operand must be followed by at least one separator. Without one, as in `(a)` just
    // before the closing parenthesis, there is no boolean expression.
    if (pos == first.end) return std::nullopt;
    std::vector<GroupingItem> rest;
    // Each operand ends after its trailing separators, so the next one is tried right there. A
    // failed operand leaves `pos` before its operator: for `a AND ` the tree is `a`, reading stops
    // at offset 2, and parse_to_ast reports `AND ` as unread.
    while (std::optional<Parsed<GroupingItem>> operand = operand_leaf(pos)) {
      rest.push_back(std::move(operand->value));
      pos = operand->end;
    }
    if (rest.empty()) return std::nullopt;
    // The grouping only fails for an operator before the first operand, which
    // this grammar never reads; the first leaf can be handed over.
    auto tree = aggregate_binary_expressions({first.value.occur, std::move(first.value.ast)},
                                             std::move(rest));
    PW_ASSERT(tree.has_value());
    return Parsed<UserInputAst>{std::move(*tree), pos};
  }

  std::optional<Parsed<GroupingItem>> operand_leaf(size_t pos) {
    std::optional<BinaryOperand> op;
    // The trailing space is part of the match, so `ANDROID` stays a word. Operators are tried
    // before the operand because the word rule refuses a bare `AND` or `OR`.
    if (starts_with_at(s_, pos, "AND ")) {
      op = BinaryOperand::And;
      pos += 4;
    } else if (starts_with_at(s_, pos, "OR ")) {
      op = BinaryOperand::Or;
      pos += 3;
    }
    std::optional<Parsed<OccurLeaf>> leaf = occur_leaf(skip_separators(s_, pos));
    if (!leaf) return std::nullopt;
    return Parsed<GroupingItem>{GroupingItem{op, leaf->value.occur, std::move(leaf->value.ast)},
                                skip_separators(s_, leaf->end)};
  }

  std::optional<Parsed<OccurLeaf>> occur_leaf(size_t pos) {
    std::optional<AstOccur> occur;
    // The sign is taken before any literal is tried, so a leading `-5` excludes the term `5`. A
    // negative number is read as such where no sign is expected, for instance after a field name
    // or as a range bound.
    if (pos < s_.size() && s_[pos] == '-') {
      occur = AstOccur::MustNot;
      ++pos;
    } else if (pos < s_.size() && s_[pos] == '+') {
      occur = AstOccur::Must;
      ++pos;
    }
    std::optional<Parsed<UserInputAst>> tree = leaf(pos);
    if (!tree) return std::nullopt;
    size_t end = tree->end;
    // The boost is applied to the finished leaf, which may be a whole group or a NOT expression,
    // and the sign stays outside it.
    if (auto boost = read_boost(s_, end)) {
      tree->value = apply_boost(std::move(tree->value), boost->first);
      end = boost->second;
    }
    return Parsed<OccurLeaf>{{occur, std::move(tree->value)}, end};
  }

  // Runs `inner` one nesting level deeper, or fails at the nesting limit.
  template <typename F>
  auto nested(F inner) -> decltype(inner()) {
    // The limit bounds the recursion and with it the stack use. Failure is an ordinary return
    // value, so the decrement below also runs after a failed `inner`, and later alternatives see
    // the right depth.
    if (depth_ >= kMaxQueryNesting) return std::nullopt;
    ++depth_;
    auto result = inner();
    --depth_;
    return result;
  }

  std::optional<Parsed<UserInputAst>> leaf(size_t pos) {
    if (pos < s_.size() && s_[pos] == '(') {
      auto group = nested([&] { return ast(pos + 1); });
      // ast has already skipped the separators after its last operand, so the closing parenthesis
      // must stand exactly at `end`. If it is absent, the later alternatives are tried from the
      // same `pos`.
      if (group && group->end < s_.size() && s_[group->end] == ')') {
        return Parsed<UserInputAst>{std::move(group->value), group->end + 1};
      }
    }
    if (pos < s_.size() && s_[pos] == '*' && at_term_end(s_, pos + 1)) {
      return Parsed<UserInputAst>{UserInputLeaf{LeafAll{}}, pos + 1};
    }
    if (starts_with_at(s_, pos, "NOT")) {
      size_t after = skip_separators(s_, pos + 3);
      // At least one separator must follow `NOT`; otherwise a word such as `NOTE` would be read as
      // a negation of `E`.
      if (after > pos + 3) {
        auto negated = nested([&] { return leaf(after); });
        if (negated) return Parsed<UserInputAst>{negate(std::move(negated->value)), negated->end};
      }
    }
    return literal(pos);
  }

  // Reads an optional field name and then the first leaf rule that matches, in fixed order. If
  // none does and a field was read, it tries a group such as `title:(a b)`.
  std::optional<Parsed<UserInputAst>> literal(size_t pos) {
    std::optional<FieldName> field = read_field_name(s_, pos);
    size_t start = field ? field->end : pos;
    std::optional<Parsed<UserInputLeaf>> leaf = range(start);
    if (!leaf) leaf = set(start);
    // Exists is tried only with a field, since set_field treats an exists leaf without one as an
    // internal fault.
    if (!leaf && field) leaf = exists(start);
    if (!leaf) leaf = regex(start);
    if (!leaf) leaf = term_or_phrase(start);
    if (leaf) {
      std::optional<std::string> name;
      if (field) name = std::move(field->name);
      return Parsed<UserInputAst>{set_field(std::move(leaf->value), std::move(name)), leaf->end};
    }
    if (!field) return std::nullopt;
    size_t open = skip_separators(s_, field->end);
    if (open >= s_.size() || s_[open] != '(') return std::nullopt;
    auto inner = nested([&] { return ast(skip_separators(s_, open + 1)); });
    if (!inner || inner->end >= s_.size() || s_[inner->end] != ')') return std::nullopt;
    // The field reaches the leaves of the group that have none of their own: in `a:(b:x y)` the
    // term `x` keeps `b` and `y` gets `a`.
    inner->value.set_default_field(field->name);
    return Parsed<UserInputAst>{std::move(inner->value), inner->end + 1};
  }

  std::optional<Parsed<std::string>> bound_value(size_t pos) {
    if (std::optional<size_t> end = read_negative_number(s_, pos)) {
      return Parsed<std::string>{std::string(s_.substr(pos, *end - pos)), *end};
    }
    Char c = char_at(s_, pos);
    if (c.len > 0 && !is_any_whitespace(c.cp) && !is_relaxed_start_stop(c.cp)) {
      size_t end = pos + c.len;
      for (Char next = char_at(s_, end);
           next.len > 0 && !is_any_whitespace(next.cp) && !is_relaxed_stop(next.cp);
           next = char_at(s_, end)) {
        end += next.len;
      }
      return Parsed<std::string>{std::string(s_.substr(pos, end - pos)), end};
    }
    // The star is returned as plain text. bracket_range turns it into an open side; after a
    // comparison such as `>` it stays in the bound, and QueryParser::range_leaf treats it as open
    // there.
    if (c.cp == '*') return Parsed<std::string>{"*", pos + 1};
    return std::nullopt;
  }

  std::optional<Parsed<UserInputLeaf>> range(size_t pos) {
    size_t p = skip_separators(s_, pos);
    // The two-character operators must come first. With `>` ahead of `>=`, the input `>=5` would
    // match `>` and leave `=5` as the value.
    static constexpr std::string_view kComparisons[] = {">=", "<=", "<", ">"};
    for (std::string_view op : kComparisons) {
      if (!starts_with_at(s_, p, op)) continue;
      std::optional<Parsed<std::string>> value = bound_value(skip_separators(s_, p + op.size()));
      if (!value) return bracket_range(pos);
      LeafRange range;
      if (op == ">=") {
        range.lower = UserInputBound::inclusive(std::move(value->value));
      } else if (op == "<=") {
        range.upper = UserInputBound::inclusive(std::move(value->value));
      } else if (op == "<") {
        range.upper = UserInputBound::exclusive(std::move(value->value));
      } else {
        range.lower = UserInputBound::exclusive(std::move(value->value));
      }
      return Parsed<UserInputLeaf>{std::move(range), value->end};
    }
    return bracket_range(pos);
  }

  std::optional<Parsed<UserInputLeaf>> bracket_range(size_t pos) {
    if (pos >= s_.size() || (s_[pos] != '[' && s_[pos] != '{')) return std::nullopt;
    // Each side takes its own bracket, so `[1 TO 5}` includes 1 and excludes 5. `TO` needs
    // separators on both sides.
    bool lower_inclusive = s_[pos] == '[';
    std::optional<Parsed<std::string>> lower = bound_value(skip_separators(s_, pos + 1));
    if (!lower) return std::nullopt;
    size_t p = skip_separators(s_, lower->end);
    if (p == lower->end || !starts_with_at(s_, p, "TO")) return std::nullopt;
    size_t after_to = skip_separators(s_, p + 2);
    if (after_to == p + 2) return std::nullopt;
    std::optional<Parsed<std::string>> upper = bound_value(after_to);
    if (!upper) return std::nullopt;
    p = skip_separators(s_, upper->end);
    if (p >= s_.size() || (s_[p] != ']' && s_[p] != '}')) return std::nullopt;
    bool upper_inclusive = s_[p] == ']';
    LeafRange range;
    if (lower->value != "*") {
      range.lower = lower_inclusive ? UserInputBound::inclusive(std::move(lower->value))
                                    : UserInputBound::exclusive(std::move(lower->value));
    }
    if (upper->value != "*") {
      range.upper = upper_inclusive ? UserInputBound::inclusive(std::move(upper->value))
                                    : UserInputBound::exclusive(std::move(upper->value));
    }
    return Parsed<UserInputLeaf>{std::move(range), p + 1};
  }

  std::optional<Parsed<UserInputLeaf>> set(size_t pos) {
    size_t p = skip_separators(s_, pos);
    if (!starts_with_at(s_, p, "IN")) return std::nullopt;
    size_t after_in = skip_separators(s_, p + 2);
    if (after_in == p + 2 || after_in >= s_.size() || s_[after_in] != '[') return std::nullopt;
    p = skip_separators(s_, after_in + 1);
    LeafSet set;
    // An empty list is allowed: when no element is read, `p` still stands where the closing
    // bracket is expected. Further elements need a separator between them.
    if (std::optional<Parsed<SimpleTerm>> term = simple_term(p)) {
      set.elements.push_back(std::move(term->value.text));
      p = term->end;
      for (;;) {
        size_t next = skip_separators(s_, p);
        if (next == p) break;
        term = simple_term(next);
        if (!term) break;
        set.elements.push_back(std::move(term->value.text));
        p = term->end;
      }
    }
    if (p >= s_.size() || s_[p] != ']') return std::nullopt;
    return Parsed<UserInputLeaf>{std::move(set), p + 1};
  }

  std::optional<Parsed<UserInputLeaf>> exists(size_t pos) {
    size_t p = skip_separators(s_, pos);
    if (p >= s_.size() || s_[p] != '*') return std::nullopt;
    // The star must stand alone. If another word character follows, this rule fails and the text
    // is left to the later ones.
    Char next = char_at(s_, p + 1);
    if (next.len > 0 && !is_any_whitespace(next.cp) && !is_word_stop(next.cp)) return std::nullopt;
    // The field is filled in by the literal that read it.
    return Parsed<UserInputLeaf>{LeafExists{}, p + 1};
  }

  std::optional<Parsed<UserInputLeaf>> regex(size_t pos) {
    if (pos >= s_.size() || s_[pos] != '/') return std::nullopt;
    std::string pattern;
    size_t p = pos + 1;
    while (p < s_.size() && s_[p] != '/') {
      // Only the escaped slash is unescaped here; other backslashes are kept for the regex
      // compiler. `/a\/b\d/` gives the pattern `a/b\d`.
      if (s_[p] == '\\' && p + 1 < s_.size() && s_[p + 1] == '/') {
        pattern += '/';
        p += 2;
      } else {
        pattern += s_[p];
        ++p;
      }
    }
    if (pattern.empty() || p >= s_.size() || !at_term_end(s_, p + 1)) return std::nullopt;
    return Parsed<UserInputLeaf>{LeafRegex{std::nullopt, std::move(pattern)}, p + 1};
  }

  std::optional<Parsed<UserInputLeaf>> term_or_phrase(size_t pos) {
    std::optional<Parsed<SimpleTerm>> term = simple_term(pos);
    if (!term) return std::nullopt;
    SlopOrPrefix suffix = read_slop_or_prefix(s_, term->end);
    UserInputLiteral literal{std::nullopt, std::move(term->value.text), term->value.delimiter,
                             suffix.slop, suffix.prefix};
    return Parsed<UserInputLeaf>{std::move(literal), suffix.end};
  }

  std::optional<Parsed<SimpleTerm>> simple_term(size_t pos) {
    if (std::optional<size_t> end = read_negative_number(s_, pos)) {
      return Parsed<SimpleTerm>{{Delimiter::None, std::string(s_.substr(pos, *end - pos))}, *end};
    }
    for (auto [quote, delimiter] :
         {std::pair{'\'', Delimiter::SingleQuotes}, std::pair{'"', Delimiter::DoubleQuotes}}) {
      if (pos >= s_.size() || s_[pos] != quote) continue;
      auto [text, end] = read_quoted_content(s_, pos + 1, quote);
      // An opened quote that is not closed fails the term outright, without falling back to the
      // word rule.
      if (end >= s_.size()) return std::nullopt;
      return Parsed<SimpleTerm>{{delimiter, std::move(text)}, end + 1};
    }
    return word(pos);
  }

  std::optional<Parsed<SimpleTerm>> word(size_t pos) {
    size_t p = pos;
    bool escaped = false;
    for (bool first = true;; first = false) {
      Char c = char_at(s_, p);
      if (c.cp == '\\' && p + 1 < s_.size()) {
        // The escaped character is skipped at its full encoded length, so a multi-byte character
        // is not cut and a separator or stop character can be part of a word.
        p += 1 + char_at(s_, p + 1).len;
        escaped = true;
      } else if (c.len > 0 && !is_any_whitespace(c.cp) &&
                 !(first ? is_word_start_stop(c.cp) : is_word_stop(c.cp))) {
        p += c.len;
      } else {
        break;
      }
    }
    if (p == pos) return std::nullopt;
    std::string_view text = s_.substr(pos, p - pos);
    // The comparison uses the raw text, before escapes are resolved, so `\OR` is a word while `OR`
    // is refused.
    if (text == "OR" || text == "IN" || text == "AND" || text == "NOT") return std::nullopt;
    return Parsed<SimpleTerm>{
        {Delimiter::None, escaped ? interpret_escape(text) : std::string(text)}, p};
  }

  std::string_view s_;
  int depth_ = 0;  // groups, field groups and NOT around the current position
};

}  // namespace

std::expected<UserInputAst, QuerySyntaxError> parse_to_ast(std::string_view query) {
  StrictParser parser(query);
  size_t pos = grammar::skip_separators(query, 0);
  UserInputAst tree;
  if (std::optional<Parsed<UserInputAst>> parsed = parser.ast(pos)) {
    tree = std::move(parsed->value);
    pos = parsed->end;
  }
  // Success means that the whole query was read. A blank query passes too: nothing is parsed,
  // `pos` already equals the size, and the tree stays an empty clause.
  if (pos != query.size()) return std::unexpected(QuerySyntaxError{std::string(query.substr(pos))});
  return rewrite_ast(std::move(tree));
}

std::optional<UserInputAst> parse_query(std::string_view query) {
  std::expected<UserInputAst, QuerySyntaxError> parsed = parse_to_ast(query);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace tessivo
