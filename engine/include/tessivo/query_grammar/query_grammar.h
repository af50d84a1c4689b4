// The user query language: a strict parser that accepts a query only when the
// whole text matches, and a lenient one that reads any text and lists what it
// had to skip or guess. Both return the tree after `rewrite_ast`.
//
// Examples of queries: title:"a b"~2   +body:lamp -title:old   price:[10 TO 20}
// age:>=18   tag:IN [a b c]   author:*   name:/jo.*n/   NOT a AND (b OR c)
//
// Nesting (groups, field groups and NOT) is limited to `kMaxQueryNesting`
// levels so that no query can exhaust the stack; parsing time is linear in
// the query length.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessivo/query_grammar/user_input_ast.h"

namespace tessivo {

inline constexpr int kMaxQueryNesting = 100;

// Why a strict parse failed: the input left where matching stopped.
struct QuerySyntaxError {
  std::string remaining;
};

// The strict grammar. On success the whole query was read.
std::expected<UserInputAst, QuerySyntaxError> parse_to_ast(std::string_view query);
// `parse_to_ast` without the failure's detail.
std::optional<UserInputAst> parse_query(std::string_view query);

// One problem met by the lenient parser: `pos` is a byte offset into the
// query (the query's length for a problem found at its end).
struct LenientError {
  size_t pos = 0;
  std::string message;
  friend bool operator==(const LenientError&, const LenientError&) = default;
};

// The lenient grammar: never fails; the tree holds what could be read (at
// worst the empty clause) and the errors come in the order they were met.
std::pair<UserInputAst, std::vector<LenientError>> parse_query_lenient(std::string_view query);
inline std::pair<UserInputAst, std::vector<LenientError>> parse_to_ast_lenient(
    std::string_view query) {
  return parse_query_lenient(query);
}

// The operator written before an operand.
enum class BinaryOperand : uint8_t { Or, And };

// One operand of a boolean expression, as the grammars read it.
struct GroupingItem {
  std::optional<BinaryOperand> op;
  std::optional<AstOccur> occur;
  std::optional<UserInputAst> ast;
};

// A problem the grouping could recover from; `remaining` counts the input
// bytes left unread where it is reported.
struct RecoverableError {
  size_t remaining = 0;
  std::string message;
};

// Groups operands into clauses: AND binds tighter than OR, a chain of OR
// alternatives becomes Should members, juxtaposed operands keep their marks.
std::pair<UserInputAst, std::vector<RecoverableError>> aggregate_infallible_expressions(
    std::vector<GroupingItem> items);
// The grouping of a first operand without operator and further operands, or
// the first error the grouping recorded.
std::expected<UserInputAst, RecoverableError> aggregate_binary_expressions(
    std::pair<std::optional<AstOccur>, UserInputAst> first, std::vector<GroupingItem> rest);

// A clause with the single member (MustNot, ast).
UserInputAst negate(UserInputAst ast);

// Resolves the backslash escapes of a word: an escaped whitespace or word
// stop character stands for itself, any other escape keeps its backslash, a
// trailing backslash is dropped.
std::string interpret_escape(std::string_view word);

}  // namespace tessivo
