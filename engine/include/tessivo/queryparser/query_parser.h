// The query parser: the text a person types, read by one of the two grammars
// (query_grammar.h), resolved against a schema into a logical tree whose
// leaves are terms, phrases, ranges, sets, regexes or "all documents", and
// converted into the engine's queries.
//
// Strict entry points stop at the first problem and return it; lenient ones
// build a query from whatever could be resolved and return every problem
// beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "tessivo/fst/regex.h"
#include "tessivo/query/boolean_query.h"
#include "tessivo/query/query.h"
#include "tessivo/query/range_query.h"
#include "tessivo/query_grammar/user_input_ast.h"
#include "tessivo/queryparser/query_parser_error.h"
#include "tessivo/schema/schema.h"
#include "tessivo/schema/term.h"
#include "tessivo/tokenizer/tokenizer_manager.h"

namespace tessivo {

class Index;

// Term literals of a field with this setting become fuzzy term queries.
struct Fuzzy {
  bool prefix = false;
  uint8_t distance = 0;
  bool transposition_cost_one = false;
};

struct LogicalPhrase {
  std::vector<std::pair<size_t, Term>> terms;  // (token position, term), in token order
  uint32_t slop = 0;
  bool prefix = false;  // the last term is a prefix
};
struct LogicalRange {
  TermBound lower;
  TermBound upper;
};
struct LogicalSet {
  std::vector<Term> elements;
};
struct LogicalAll {};
struct LogicalRegex {
  Field field;
  std::shared_ptr<const fst::Regex> pattern;
};

// A resolved leaf, in this order of kinds.
using LogicalLiteral =
    std::variant<Term, LogicalPhrase, LogicalRange, LogicalSet, LogicalAll, LogicalRegex>;

// The debug text: a term's debug form, "\"[(0, ..), (1, ..)]\"~2", "(Included(..) TO
// Unbounded)", "IN [..]" (ten elements at most, then "... (n more)"), "*" or
// "Regex(Field(n), ..)".
std::string debug_string(const LogicalLiteral& literal);

// The logical tree. A clause with no children stands for nothing; it is
// dropped when the tree is trimmed.
class LogicalAst {
 public:
  enum class Kind : uint8_t { Clause, Leaf, Boost };
  using Child = std::pair<Occur, LogicalAst>;

  // The empty clause.
  LogicalAst() = default;
  static LogicalAst clause(std::vector<Child> children);
  static LogicalAst leaf(LogicalLiteral literal);
  // The tree itself when |factor - 1| is below the float epsilon, else the
  // tree under a boost node.
  static LogicalAst boost(LogicalAst inner, float factor);

  LogicalAst(LogicalAst&&) noexcept = default;
  LogicalAst& operator=(LogicalAst&&) noexcept = default;

  Kind kind() const { return kind_; }
  bool is_empty_clause() const { return kind_ == Kind::Clause && children_.empty(); }
  // Requires: kind() == Clause.
  const std::vector<Child>& children() const { return children_; }
  std::vector<Child>& children() { return children_; }
  // Requires: kind() == Leaf.
  const LogicalLiteral& literal() const { return *literal_; }
  // Requires: kind() == Boost.
  const LogicalAst& boosted() const { return *inner_; }
  LogicalAst& boosted() { return *inner_; }
  float factor() const { return factor_; }

  // Splices into each clause the children of a Must child clause whose own
  // children are all Must, and, in a clause without Must children, those of
  // a Should child clause whose own children are all Should; MustNot
  // children and the inside of boosts are left alone.
  LogicalAst simplify() &&;

  // "<emptyclause>", "(+a -b c)", "inner^2" or the literal's debug text.
  std::string debug_string() const;

 private:
  Kind kind_ = Kind::Clause;
  std::vector<Child> children_;
  std::unique_ptr<LogicalLiteral> literal_;
  std::unique_ptr<LogicalAst> inner_;
  float factor_ = 1.0f;
};

// The tree without its empty clauses, or nothing when nothing is left.
std::optional<LogicalAst> trim_ast(LogicalAst ast);

// Whether every leaf of the tree is excluded (an empty clause counts as
// excluded; boosts are looked through).
bool all_negative(const LogicalAst& ast);

// The engine query of the tree; a tree with nothing left is EmptyQuery.
std::unique_ptr<Query> convert_to_query(const std::unordered_map<uint32_t, Fuzzy>& field_fuzzy,
                                        LogicalAst ast);

class QueryParser {
 public:
  QueryParser(Schema schema, std::vector<Field> default_fields, TokenizerManager tokenizers);
  // Over the index's schema and tokenizers.
  static QueryParser for_index(const Index& index, std::vector<Field> default_fields);

  // Unmarked clause members become Must instead of Should.
  void set_conjunction_by_default() { conjunction_by_default_ = true; }
  void set_regexes_allowed(bool allowed) { regexes_allowed_ = allowed; }
  void set_field_boost(Field field, float boost) { field_boosts_[field.id] = boost; }
  void set_field_fuzzy(Field field, bool prefix, uint8_t distance, bool transposition_cost_one) {
    field_fuzzy_[field.id] = Fuzzy{prefix, distance, transposition_cost_one};
  }

  // The strict entry point: a text the grammar refuses is SyntaxError with
  // the whole text; otherwise the first error met, or the simplified query.
  std::expected<std::unique_ptr<Query>, QueryParserError> parse_query(std::string_view text) const;
  // Never fails: the grammar's problems as SyntaxError "<message> at
  // position <byte>", then those of resolving the tree.
  std::pair<std::unique_ptr<Query>, std::vector<QueryParserError>> parse_query_lenient(
      std::string_view text) const;
  std::expected<std::unique_ptr<Query>, QueryParserError> build_query_from_user_input_ast(
      const UserInputAst& ast) const;
  std::pair<std::unique_ptr<Query>, std::vector<QueryParserError>>
  build_query_from_user_input_ast_lenient(const UserInputAst& ast) const;

  // The logical tree of a syntax tree and the problems met, in text order;
  // an all-negative tree gets AllButQueryForbidden and a Should "all
  // documents" child.
  std::pair<LogicalAst, std::vector<QueryParserError>> compute_logical_ast_lenient(
      const UserInputAst& ast) const;
  // One leaf: no tree when it contributes nothing.
  std::pair<std::optional<LogicalAst>, std::vector<QueryParserError>>
  compute_logical_ast_from_leaf_lenient(const UserInputLeaf& leaf) const;

 private:
  struct Triplet {
    Field field;
    std::string path;
    std::string_view phrase;
  };

  std::pair<LogicalAst, std::vector<QueryParserError>> walk(const UserInputAst& ast) const;
  std::pair<std::optional<LogicalAst>, std::vector<QueryParserError>> literal_leaf(
      const UserInputLiteral& literal) const;
  std::pair<std::optional<LogicalAst>, std::vector<QueryParserError>> range_leaf(
      const LeafRange& range) const;
  std::pair<std::optional<LogicalAst>, std::vector<QueryParserError>> set_leaf(
      const LeafSet& set) const;
  std::pair<std::optional<LogicalAst>, std::vector<QueryParserError>> regex_leaf(
      const LeafRegex& regex) const;

  std::expected<std::vector<Triplet>, QueryParserError> path_triplets(
      const UserInputLiteral& literal) const;
  std::vector<Field> default_indexed_json_fields() const;
  std::expected<std::vector<LogicalLiteral>, QueryParserError> literals_for_leaf(
      Field field, std::string_view path, std::string_view phrase, uint32_t slop,
      bool prefix) const;
  std::expected<TextAnalyzer, QueryParserError> analyzer_of(
      const FieldEntry& entry, const TextFieldIndexing& indexing) const;
  std::expected<Term, QueryParserError> boundary_term(Field field, std::string_view path,
                                                      std::string_view text) const;
  float field_boost(Field field) const;

  Schema schema_;
  std::vector<Field> default_fields_;
  TokenizerManager tokenizers_;
  std::unordered_map<uint32_t, float> field_boosts_;
  std::unordered_map<uint32_t, Fuzzy> field_fuzzy_;
  bool conjunction_by_default_ = false;
  bool regexes_allowed_ = false;
};

}  // namespace tessivo
