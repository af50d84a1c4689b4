/*
 * Turns a query into executable Query objects. The grammar gives a UserInputAst, walk resolves its
 * leaves against the schema into a LogicalAst, and convert_to_query builds the queries from that.
 * Leaf errors are collected beside the tree instead of ending the walk: the strict entry points
 * fail with the first one, the lenient ones return the list together with a query built from what
 * is left. Field boosts are applied while leaves are resolved, but fuzzy settings only at the
 * final conversion. An empty clause is the shared sign for a part that produced nothing, and
 * trim_ast drops it before conversion.
 */
#include "tessivo/queryparser/query_parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/json_text.h"
#include "tessivo/index/index.h"
#include "tessivo/indexing/json_indexing.h"
#include "tessivo/query/automaton_query.h"
#include "tessivo/query/fast_field_range.h"
#include "tessivo/query/phrase_prefix_query.h"
#include "tessivo/query/phrase_query.h"
#include "tessivo/query/simple_queries.h"
#include "tessivo/query/term_query.h"
#include "tessivo/query_grammar/query_grammar.h"
#include "tessivo/queryparser/value_text.h"

namespace tessivo {
namespace {

using Errors = std::vector<QueryParserError>;
using LeafResult = std::pair<std::optional<LogicalAst>, Errors>;

Occur to_occur(AstOccur occur) {
  switch (occur) {
    case AstOccur::Should:
      return Occur::Should;
    case AstOccur::Must:
      return Occur::Must;
    case AstOccur::MustNot:
      break;
  }
  return Occur::MustNot;
}

// Should prints as nothing here, unlike in the user input tree, where it is a question mark.
std::string_view occur_letter(Occur occur) {
  switch (occur) {
    case Occur::Must:
      return "+";
    case Occur::MustNot:
      return "-";
    case Occur::Should:
      break;
  }
  return "";
}

// The shortest decimal text that reads back as the same float.
std::string float_text(float value) { return fmt::format("{}", value); }

// The analyzer's tokens of `text` as (position, term of `make`).
template <typename MakeTerm>
std::vector<std::pair<size_t, Term>> analyze(TextAnalyzer& analyzer, std::string_view text,
                                             MakeTerm make) {
  std::vector<std::pair<size_t, Term>> out;
  BoxTokenStream stream = analyzer.token_stream(text);
  while (stream.advance()) {
    const Token& token = stream.token();
    // The position comes from the token and not from a counter, so gaps that the analyzer leaves
    // between tokens are kept in the phrase.
    out.emplace_back(static_cast<size_t>(token.position), make(token.text));
  }
  return out;
}

// Returns null for a text or JSON field without text indexing and for other field types, so
// callers must test the result. The pointer refers to the options of `type` and is not owned.
const TextFieldIndexing* text_indexing(const FieldType& type) {
  if (const TextOptions* text = type.text_options(); text && text->indexing)
    return &*text->indexing;
  if (const JsonObjectOptions* json = type.json_object_options(); json && json->indexing)
    return &*json->indexing;
  return nullptr;
}

// One tree is passed through without a wrapper; several become alternatives. With no trees the
// result is an empty clause, which trim_ast removes later.
LogicalAst leaves_as_tree(std::vector<LogicalAst> trees) {
  if (trees.size() == 1) return std::move(trees.front());
  std::vector<LogicalAst::Child> children;
  children.reserve(trees.size());
  for (LogicalAst& tree : trees) children.emplace_back(Occur::Should, std::move(tree));
  return LogicalAst::clause(std::move(children));
}

// Takes the literal by value so that the visitor can move terms and patterns out of it into the
// query.
std::unique_ptr<Query> convert_literal(const std::unordered_map<uint32_t, Fuzzy>& field_fuzzy,
                                       LogicalLiteral literal) {
  struct Visitor {
    const std::unordered_map<uint32_t, Fuzzy>& field_fuzzy;
    std::unique_ptr<Query> operator()(Term& term) const {
      // Fuzzy settings are looked up by field id for single terms only; phrases, ranges, sets and
      // regexes ignore them.
      if (auto fuzzy = field_fuzzy.find(term.field().id); fuzzy != field_fuzzy.end())
        return std::make_unique<FuzzyTermQuery>(std::move(term), fuzzy->second.distance,
                                                fuzzy->second.transposition_cost_one,
                                                fuzzy->second.prefix);
      return std::make_unique<TermQuery>(std::move(term), IndexRecordOption::WithFreqs);
    }
    std::unique_ptr<Query> operator()(LogicalPhrase& phrase) const {
      std::vector<std::pair<uint32_t, Term>> terms;
      terms.reserve(phrase.terms.size());
      for (auto& [position, term] : phrase.terms)
        terms.emplace_back(static_cast<uint32_t>(position), std::move(term));
      // A prefix phrase is built from its terms alone; the slop is used only for plain phrases.
      if (phrase.prefix) return std::make_unique<PhrasePrefixQuery>(std::move(terms));
      return std::make_unique<PhraseQuery>(std::move(terms), phrase.slop);
    }
    std::unique_ptr<Query> operator()(LogicalRange& range) const {
      return std::make_unique<RangeQuery>(
          TermBounds{std::move(range.lower), std::move(range.upper)});
    }
    std::unique_ptr<Query> operator()(LogicalSet& set) const {
      return std::make_unique<TermSetQuery>(std::move(set.elements));
    }
    std::unique_ptr<Query> operator()(LogicalAll&) const { return std::make_unique<AllQuery>(); }
    std::unique_ptr<Query> operator()(LogicalRegex& regex) const {
      return std::make_unique<RegexQuery>(std::move(regex.pattern), regex.field);
    }
  };
  return std::visit(Visitor{field_fuzzy}, literal);
}

}  // namespace

std::string debug_string(const LogicalLiteral& literal) {
  struct Visitor {
    std::string operator()(const Term& term) const { return term.debug_string(); }
    std::string operator()(const LogicalPhrase& phrase) const {
      std::string out = "\"[";
      for (size_t i = 0; i < phrase.terms.size(); ++i) {
        if (i > 0) out += ", ";
        out +=
            fmt::format("({}, {})", phrase.terms[i].first, phrase.terms[i].second.debug_string());
      }
      out += "]\"";
      if (phrase.slop > 0) {
        out += fmt::format("~{}", phrase.slop);
      } else if (phrase.prefix) {
        out += "*";
      }
      return out;
    }
    std::string operator()(const LogicalRange& range) const {
      return fmt::format("({} TO {})", bound_debug_string(range.lower),
                         bound_debug_string(range.upper));
    }
    std::string operator()(const LogicalSet& set) const {
      constexpr size_t kListed = 10;
      const size_t n = set.elements.size();
      std::string out = "IN [";
      for (size_t i = 0; i < n && i < kListed; ++i) {
        if (i > 0) out += ", ";
        out += set.elements[i].debug_string();
        // Printed once, after the tenth element, when more follow. With 12 elements the text lists
        // ten and ends in `, ... (2 more)`.
        if (i + 1 == kListed && n > kListed) out += fmt::format(", ... ({} more)", n - kListed);
      }
      return out + "]";
    }
    std::string operator()(const LogicalAll&) const { return "*"; }
    std::string operator()(const LogicalRegex& regex) const {
      return fmt::format("Regex({}, {})", regex.field.debug_string(),
                         regex.pattern->debug_string());
    }
  };
  return std::visit(Visitor{}, literal);
}

// --- the logical tree -------------------------------------------------------

LogicalAst LogicalAst::clause(std::vector<Child> children) {
  // `kind_` keeps its default, Clause, so LogicalAst() is an empty clause. walk returns exactly
  // that for a leaf without a tree.
  LogicalAst ast;
  ast.children_ = std::move(children);
  return ast;
}

LogicalAst LogicalAst::leaf(LogicalLiteral literal) {
  LogicalAst ast;
  ast.kind_ = Kind::Leaf;
  ast.literal_ = std::make_unique<LogicalLiteral>(std::move(literal));
  return ast;
}

LogicalAst LogicalAst::boost(LogicalAst inner, float factor) {
  // A factor within float epsilon of 1 adds no node. Fields without a configured boost get 1.0
  // from field_boost, so their leaves stay bare.
  if (std::fabs(factor - 1.0f) < std::numeric_limits<float>::epsilon()) return inner;
  LogicalAst ast;
  ast.kind_ = Kind::Boost;
  ast.inner_ = std::make_unique<LogicalAst>(std::move(inner));
  ast.factor_ = factor;
  return ast;
}

// Flattens nested clauses where this cannot change the matches. Only clauses are entered, so a
// clause below a boost keeps its shape.
LogicalAst LogicalAst::simplify() && {
  if (kind_ != Kind::Clause) return std::move(*this);
  // Children come first, so a grandchild clause that can be merged is already part of its parent
  // when that parent is examined.
  for (auto& [occur, child] : children_) child = std::move(child).simplify();
  // Should members of a clause with a Must member are optional, while those
  // of a nested clause are not all optional together: they are spliced only
  // into a clause without Must members (empty ones, which vanish, aside), so
  // that the matches stay the same.
  const bool has_must = std::any_of(children_.begin(), children_.end(), [](const Child& c) {
    return c.first == Occur::Must && !c.second.is_empty_clause();
  });
  std::vector<Child> out;
  for (auto& [occur, child] : children_) {
    // A child clause is merged only if its members all carry the sign it has itself. `+(+a +b) +c`
    // becomes `+a +b +c` and `a (b c)` becomes `a b c`, but `+a (b c)` and `+(a b)` stay nested.
    // MustNot children are not merged. An empty child passes the test and disappears, unless it is
    // a Should beside a Must.
    const bool splice = (occur == Occur::Must || (occur == Occur::Should && !has_must)) &&
                        child.kind_ == Kind::Clause &&
                        std::all_of(child.children_.begin(), child.children_.end(),
                                    [occur](const Child& c) { return c.first == occur; });
    if (splice) {
      for (Child& grandchild : child.children_) out.push_back(std::move(grandchild));
    } else {
      out.emplace_back(occur, std::move(child));
    }
  }
  return clause(std::move(out));
}

std::string LogicalAst::debug_string() const {
  switch (kind_) {
    case Kind::Clause: {
      if (children_.empty()) return "<emptyclause>";
      std::string out = "(";
      for (size_t i = 0; i < children_.size(); ++i) {
        if (i > 0) out += " ";
        out += occur_letter(children_[i].first);
        out += children_[i].second.debug_string();
      }
      return out + ")";
    }
    case Kind::Boost:
      return fmt::format("{}^{}", inner_->debug_string(), float_text(factor_));
    case Kind::Leaf:
      break;
  }
  return tessivo::debug_string(*literal_);
}

// Removes empty clauses at any depth of nested clauses and returns nothing if the whole tree
// vanishes. A boost is returned unopened; convert_to_query trims its content when it converts it.
std::optional<LogicalAst> trim_ast(LogicalAst ast) {
  if (ast.kind() != LogicalAst::Kind::Clause) return ast;
  std::vector<LogicalAst::Child> kept;
  for (auto& [occur, child] : ast.children())
    if (auto trimmed = trim_ast(std::move(child))) kept.emplace_back(occur, std::move(*trimmed));
  if (kept.empty()) return std::nullopt;
  return LogicalAst::clause(std::move(kept));
}

// Tells whether a tree consists only of exclusions: true for `-a -b`, false for `-a b`. It looks
// through boosts and into nested clauses.
bool all_negative(const LogicalAst& ast) {
  const LogicalAst* node = &ast;
  while (node->kind() == LogicalAst::Kind::Boost) node = &node->boosted();
  if (node->kind() == LogicalAst::Kind::Leaf) return false;
  // all_of is true for no children, so an empty clause counts as negative.
  // compute_logical_ast_lenient therefore tests for an empty tree first, and a leaf that failed to
  // resolve does not keep its clause from being all negative.
  return std::all_of(node->children().begin(), node->children().end(),
                     [](const LogicalAst::Child& c) {
                       return c.first == Occur::MustNot || all_negative(c.second);
                     });
}

std::unique_ptr<Query> convert_to_query(const std::unordered_map<uint32_t, Fuzzy>& field_fuzzy,
                                        LogicalAst ast) {
  std::optional<LogicalAst> trimmed = trim_ast(std::move(ast));
  // Nothing is left to search for, for example after a blank query or when the analyzer produced
  // no tokens.
  if (!trimmed) return std::make_unique<EmptyQuery>();
  switch (trimmed->kind()) {
    case LogicalAst::Kind::Clause: {
      std::vector<BooleanQuery::Clause> clauses;
      bool all_should = true;
      for (auto& [occur, child] : trimmed->children()) {
        all_should = all_should && occur == Occur::Should;
        clauses.emplace_back(occur, convert_to_query(field_fuzzy, std::move(child)));
      }
      // The second argument is 1 for `a b`, where the children are all Should, and 0 for `+a b` or
      // `a -b`. It is computed after trimming, so children that vanished do not count, and the
      // list is not empty here.
      return std::make_unique<BooleanQuery>(std::move(clauses), all_should ? 1 : 0);
    }
    case LogicalAst::Kind::Boost: {
      const float factor = trimmed->factor();
      return std::make_unique<BoostQuery>(
          convert_to_query(field_fuzzy, std::move(trimmed->boosted())), factor);
    }
    case LogicalAst::Kind::Leaf:
      break;
  }
  return convert_literal(field_fuzzy, trimmed->literal());
}

// --- the parser --------------------------------------------------------------

QueryParser::QueryParser(Schema schema, std::vector<Field> default_fields,
                         TokenizerManager tokenizers)
    : schema_(std::move(schema)),
      default_fields_(std::move(default_fields)),
      tokenizers_(std::move(tokenizers)) {}

// Takes the schema and the tokenizers from the same index, so that the tokenizer names in the
// schema are looked up in the manager that belongs to it.
QueryParser QueryParser::for_index(const Index& index, std::vector<Field> default_fields) {
  return QueryParser(index.schema(), std::move(default_fields), index.tokenizers());
}

std::expected<std::unique_ptr<Query>, QueryParserError> QueryParser::parse_query(
    std::string_view text) const {
  // The qualified name is needed: inside the class, an unqualified parse_query finds the member
  // function and not the grammar's.
  std::optional<UserInputAst> ast = tessivo::parse_query(text);
  if (!ast) return std::unexpected(QueryParserError::syntax_error(std::string(text)));
  auto [logical, errors] = compute_logical_ast_lenient(*ast);
  // The first error in walk order decides. The tree is dropped even if other parts of the query
  // were resolved.
  if (!errors.empty()) return std::unexpected(std::move(errors.front()));
  // This is the only entry point that simplifies the tree. The others convert it in the shape the
  // user input tree gave it.
  return convert_to_query(field_fuzzy_, std::move(logical).simplify());
}

// Always returns a query, which is an EmptyQuery when nothing could be used. Callers have to read
// the error list to learn what was left out.
std::pair<std::unique_ptr<Query>, std::vector<QueryParserError>> QueryParser::parse_query_lenient(
    std::string_view text) const {
  auto [ast, lenient_errors] = tessivo::parse_query_lenient(text);
  Errors errors;
  // Grammar errors go first and carry their position in the text; errors from resolving fields and
  // values follow.
  for (const LenientError& e : lenient_errors)
    errors.push_back(
        QueryParserError::syntax_error(fmt::format("{} at position {}", e.message, e.pos)));
  auto [logical, more] = compute_logical_ast_lenient(ast);
  for (QueryParserError& e : more) errors.push_back(std::move(e));
  return {convert_to_query(field_fuzzy_, std::move(logical)), std::move(errors)};
}

// Starts from a tree that the caller already has, so no syntax errors can arise here, only errors
// from resolving it against the schema.
std::expected<std::unique_ptr<Query>, QueryParserError>
QueryParser::build_query_from_user_input_ast(const UserInputAst& ast) const {
  auto [logical, errors] = compute_logical_ast_lenient(ast);
  if (!errors.empty()) return std::unexpected(std::move(errors.front()));
  return convert_to_query(field_fuzzy_, std::move(logical));
}

std::pair<std::unique_ptr<Query>, std::vector<QueryParserError>>
QueryParser::build_query_from_user_input_ast_lenient(const UserInputAst& ast) const {
  auto [logical, errors] = compute_logical_ast_lenient(ast);
  return {convert_to_query(field_fuzzy_, std::move(logical)), std::move(errors)};
}

std::pair<LogicalAst, std::vector<QueryParserError>> QueryParser::compute_logical_ast_lenient(
    const UserInputAst& ast) const {
  auto [logical, errors] = walk(ast);
  // Must precede the all_negative test, which would take an empty tree for a pure exclusion and
  // report a misleading error.
  if (logical.is_empty_clause()) return {std::move(logical), std::move(errors)};
  if (all_negative(logical)) {
    // The strict callers fail on this error. For the lenient ones the tree is repaired below: `-a`
    // gains a Should member that matches everything, so the query finds the documents without `a`.
    errors.push_back(QueryParserError::all_but_query_forbidden());
    // A boost has no children of its own, so the extra member goes into the clause under it.
    // all_negative is false for a leaf, so the search ends at a clause.
    LogicalAst* node = &logical;
    while (node->kind() == LogicalAst::Kind::Boost) node = &node->boosted();
    if (node->kind() == LogicalAst::Kind::Clause)
      node->children().emplace_back(Occur::Should, LogicalAst::leaf(LogicalAll{}));
  }
  return {std::move(logical), std::move(errors)};
}

// Mirrors the user input tree node by node. Errors of the children are appended in member order,
// which makes the first error the leftmost one.
std::pair<LogicalAst, std::vector<QueryParserError>> QueryParser::walk(
    const UserInputAst& ast) const {
  switch (ast.kind()) {
    case UserInputAst::Kind::Clause: {
      // Applies only to members without a sign; a written or grammar-assigned occur wins over the
      // default operator.
      const Occur default_occur = conjunction_by_default_ ? Occur::Must : Occur::Should;
      std::vector<LogicalAst::Child> children;
      Errors errors;
      for (const ClauseMember& member : ast.members()) {
        auto [child, child_errors] = walk(*member.ast);
        children.emplace_back(member.occur ? to_occur(*member.occur) : default_occur,
                              std::move(child));
        for (QueryParserError& e : child_errors) errors.push_back(std::move(e));
      }
      return {LogicalAst::clause(std::move(children)), std::move(errors)};
    }
    case UserInputAst::Kind::Boost: {
      auto [child, errors] = walk(ast.boosted());
      // The factor is narrowed from double to float, and a factor that ends up at 1 adds no node.
      return {LogicalAst::boost(std::move(child), static_cast<float>(ast.factor())),
              std::move(errors)};
    }
    case UserInputAst::Kind::Leaf:
      break;
  }
  auto [tree, errors] = compute_logical_ast_from_leaf_lenient(ast.leaf());
  // A leaf without a tree becomes an empty clause, so the rest of its clause survives and trim_ast
  // removes the gap.
  return {tree ? std::move(*tree) : LogicalAst(), std::move(errors)};
}

std::pair<std::optional<LogicalAst>, std::vector<QueryParserError>>
QueryParser::compute_logical_ast_from_leaf_lenient(const UserInputLeaf& leaf) const {
  if (const auto* literal = std::get_if<UserInputLiteral>(&leaf)) return literal_leaf(*literal);
  if (std::holds_alternative<LeafAll>(leaf)) return {LogicalAst::leaf(LogicalAll{}), Errors{}};
  if (const auto* range = std::get_if<LeafRange>(&leaf)) return range_leaf(*range);
  if (const auto* set = std::get_if<LeafSet>(&leaf)) return set_leaf(*set);
  if (const auto* regex = std::get_if<LeafRegex>(&leaf)) return regex_leaf(*regex);
  // Only LeafExists is left at this point. Both `title:*` and a star inside a field group such as
  // `title:(*)` arrive here and are refused.
  Errors errors;
  errors.push_back(
      QueryParserError::unsupported_query("Exists queries are not supported by the query parser."));
  return {std::nullopt, std::move(errors)};
}

float QueryParser::field_boost(Field field) const {
  // The map holds only fields with an explicit boost; the fallback of 1.0 is the value that
  // LogicalAst::boost leaves out of the tree.
  auto it = field_boosts_.find(field.id);
  return it == field_boosts_.end() ? 1.0f : it->second;
}

// Selects the default fields in which an unknown field name can be read as a JSON path. A JSON
// field without text indexing is left out.
std::vector<Field> QueryParser::default_indexed_json_fields() const {
  std::vector<Field> out;
  for (Field field : default_fields_) {
    const FieldType& type = schema_.field_entry(field).field_type();
    if (type.kind() == FieldKind::JsonObject && text_indexing(type)) out.push_back(field);
  }
  return out;
}

// Lists the places where a literal has to be searched, as field, path inside the field, and
// phrase. A successful result has at least one entry.
std::expected<std::vector<QueryParser::Triplet>, QueryParserError> QueryParser::path_triplets(
    const UserInputLiteral& literal) const {
  std::vector<Triplet> out;
  if (literal.field) {
    // A name known to the schema wins, and what follows the field name is the JSON path.
    if (auto found = schema_.find_field(*literal.field)) {
      out.push_back({found->first, std::string(found->second), literal.phrase});
      return out;
    }
    // An unknown name is taken as a path in the default JSON fields. With a default JSON field
    // `attrs`, the query `color:red` searches the path `color` in `attrs`. Only if there is no
    // such field does the name count as missing.
    for (Field json : default_indexed_json_fields())
      out.push_back({json, *literal.field, literal.phrase});
    if (out.empty()) return std::unexpected(QueryParserError::field_does_not_exist(*literal.field));
    return out;
  }
  if (default_fields_.empty())
    return std::unexpected(QueryParserError::no_default_field_declared());
  for (Field field : default_fields_) out.push_back({field, {}, literal.phrase});
  return out;
}

// Resolves one literal in every place that path_triplets lists and joins the results as
// alternatives, each with the boost of its field.
LeafResult QueryParser::literal_leaf(const UserInputLiteral& literal) const {
  auto triplets = path_triplets(literal);
  if (!triplets) return {std::nullopt, Errors{std::move(triplets.error())}};
  std::vector<LogicalAst> trees;
  Errors errors;
  for (const Triplet& t : *triplets) {
    auto literals = literals_for_leaf(t.field, t.path, t.phrase, literal.slop, literal.prefix);
    if (!literals) {
      errors.push_back(std::move(literals.error()));
      continue;
    }
    for (LogicalLiteral& l : *literals)
      trees.push_back(LogicalAst::boost(LogicalAst::leaf(std::move(l)), field_boost(t.field)));
  }
  // One usable field is enough. If `abc` is searched in a text field and a number field, the
  // number field's error is dropped because the text field gave a term. If no field gives a
  // literal, the errors stay.
  if (!trees.empty()) errors.clear();
  return {leaves_as_tree(std::move(trees)), std::move(errors)};
}

// The error names both the tokenizer and the field, since the tokenizer is only known by its name
// in the field's options.
std::expected<TextAnalyzer, QueryParserError> QueryParser::analyzer_of(
    const FieldEntry& entry, const TextFieldIndexing& indexing) const {
  std::optional<TextAnalyzer> analyzer = tokenizers_.get(indexing.tokenizer);
  if (!analyzer)
    return std::unexpected(QueryParserError::unknown_tokenizer(indexing.tokenizer, entry.name()));
  return std::move(*analyzer);
}

// Turns a phrase into the literals for one field. Text goes through the field's analyzer, JSON may
// give a typed value as well as text, and other types parse the phrase as one value. An empty
// result without an error means that the analyzer left no tokens.
std::expected<std::vector<LogicalLiteral>, QueryParserError> QueryParser::literals_for_leaf(
    Field field, std::string_view path, std::string_view phrase, uint32_t slop, bool prefix) const {
  const FieldEntry& entry = schema_.field_entry(field);
  const FieldType& type = entry.field_type();
  // The field has to be indexed here; boundary_term also accepts a field that is only fast.
  if (!entry.is_indexed())
    return std::unexpected(QueryParserError::field_not_indexed(entry.name()));
  // Only JSON fields have inner paths, so `name.x` on another kind of field is reported as an
  // unknown field under its full name.
  if (type.kind() != FieldKind::JsonObject && !path.empty())
    return std::unexpected(
        QueryParserError::field_does_not_exist(fmt::format("{}.{}", entry.name(), path)));

  std::vector<LogicalLiteral> out;
  if (type.kind() == FieldKind::Str || type.kind() == FieldKind::JsonObject) {
    const TextFieldIndexing* indexing = text_indexing(type);
    if (!indexing) return std::unexpected(QueryParserError::field_not_indexed(entry.name()));
    auto analyzer = analyzer_of(entry, *indexing);
    if (!analyzer) return std::unexpected(std::move(analyzer.error()));
    const bool positions = has_positions(indexing->record);

    if (type.kind() == FieldKind::Str) {
      auto terms = analyze(*analyzer, phrase,
                           [field](std::string_view t) { return Term::from_field_text(field, t); });
      // Several tokens can only be matched as a phrase, and a phrase needs positions in the index.
      // Slop and prefix are carried by the phrase, so they have no effect on a single term.
      if (terms.size() > 1) {
        if (!positions)
          return std::unexpected(
              QueryParserError::field_does_not_have_positions_indexed(entry.name()));
        out.push_back(LogicalPhrase{std::move(terms), slop, prefix});
      } else if (prefix) {
        // The prefix applies to the last term of a phrase, so one token, or none after analysis,
        // is refused instead of being searched as an exact term.
        return std::unexpected(QueryParserError::phrase_prefix_requires_at_least_two_terms(
            std::string(phrase), indexing->tokenizer));
      } else if (!terms.empty()) {
        out.push_back(std::move(terms.front().second));
      }
      return out;
    }

    // Field and path only. It is const and copied for each token, so one token's text is not
    // appended to another's term.
    const Term base =
        Term::from_field_json_path(field, path, type.json_object_options()->expand_dots_enabled);
    // A value such as `5` may be stored in JSON as a number or as text, so the typed term is added
    // beside the text terms. literal_leaf joins them, and either one can match.
    if (auto value = indexing::convert_to_fast_value_and_append_to_json_term(base, phrase, true))
      out.push_back(std::move(*value));
    auto terms = analyze(*analyzer, phrase, [&base](std::string_view t) {
      Term term = base;
      term.append_type_and_str(t);
      return term;
    });
    if (terms.size() <= 1) {
      for (auto& [position, term] : terms) out.push_back(std::move(term));
    } else if (positions) {
      // A JSON phrase is exact: the slop and prefix arguments are not passed on.
      out.push_back(LogicalPhrase{std::move(terms), 0, false});
    } else {
      return std::unexpected(QueryParserError::field_does_not_have_positions_indexed(entry.name()));
    }
    return out;
  }

  // Dates are read at whole seconds here, while boundary_term keeps their full precision for
  // ranges and sets.
  auto term = value_term(field, type.value_type(), phrase, DatePrecision::WholeSeconds);
  if (!term) return std::unexpected(std::move(term.error()));
  out.push_back(std::move(*term));
  return out;
}

// Produces exactly one term for a range bound or a set element, or an error. Unlike
// literals_for_leaf it cannot fall back on a phrase or on several alternatives.
std::expected<Term, QueryParserError> QueryParser::boundary_term(Field field, std::string_view path,
                                                                 std::string_view text) const {
  const FieldEntry& entry = schema_.field_entry(field);
  const FieldType& type = entry.field_type();
  if (!entry.is_indexed() && !entry.is_fast())
    return std::unexpected(QueryParserError::field_not_indexed(entry.name()));
  if (!path.empty() && type.kind() != FieldKind::JsonObject)
    return std::unexpected(QueryParserError::unsupported_query(fmt::format(
        "Json path is not supported for field {}", pw::json::debug_quote(entry.name()))));
  switch (type.kind()) {
    case FieldKind::JsonObject: {
      Term base =
          Term::from_field_json_path(field, path, type.json_object_options()->expand_dots_enabled);
      // A bound has to be a single term, so the typed value replaces the text instead of joining
      // it. Text that does not convert is appended as written, without the analyzer.
      if (auto value = indexing::convert_to_fast_value_and_append_to_json_term(base, text, false))
        return std::move(*value);
      base.append_type_and_str(text);
      return base;
    }
    case FieldKind::Str: {
      const TextFieldIndexing* indexing = text_indexing(type);
      if (!indexing) return std::unexpected(QueryParserError::field_not_indexed(entry.name()));
      auto analyzer = analyzer_of(entry, *indexing);
      if (!analyzer) return std::unexpected(std::move(analyzer.error()));
      auto terms = analyze(*analyzer, text,
                           [field](std::string_view t) { return Term::from_field_text(field, t); });
      // Exactly one token is required. Both `new york`, which splits into two, and text that the
      // analyzer drops completely end in the error below.
      if (terms.size() == 1) return std::move(terms.front().second);
      std::string listed = "[";
      for (size_t i = 0; i < terms.size(); ++i)
        listed += (i > 0 ? ", " : "") + terms[i].second.debug_string();
      listed += "]";
      return std::unexpected(QueryParserError::unsupported_query(
          fmt::format("Range query boundary cannot have multiple tokens: {} [{}].",
                      pw::json::debug_quote(text), listed)));
    }
    default:
      return value_term(field, type.value_type(), text, DatePrecision::Full);
  }
}

// Resolves both bounds against one field and path. It can return a tree and errors together, when
// one bound failed and the other is usable.
LeafResult QueryParser::range_leaf(const LeafRange& range) const {
  if (!range.field)
    return {std::nullopt, Errors{QueryParserError::unsupported_query(
                              "Range query need to target a specific field.")}};
  auto found = schema_.find_field(*range.field);
  if (!found) return {std::nullopt, Errors{QueryParserError::field_does_not_exist(*range.field)}};
  const auto [field, path] = *found;
  Errors errors;
  auto resolve = [&](const UserInputBound& bound) -> TermBound {
    // The text test is needed because the comparison form keeps a star as bound text: `age:>*`
    // arrives as an exclusive bound on `*`.
    if (bound.kind == UserInputBound::Kind::Unbounded || bound.text == "*")
      return TermBound::unbounded();
    auto term = boundary_term(field, path, bound.text);
    if (!term) {
      // A bound that cannot be resolved is recorded and left open, so lenient parsing goes on with
      // the other side. Strict parsing fails on the recorded error.
      errors.push_back(std::move(term.error()));
      return TermBound::unbounded();
    }
    return bound.kind == UserInputBound::Kind::Inclusive ? TermBound::included(std::move(*term))
                                                         : TermBound::excluded(std::move(*term));
  };
  // Resolved in this order so that an error in the lower bound is listed first.
  TermBound lower = resolve(range.lower);
  TermBound upper = resolve(range.upper);
  // With both sides open there is nothing to restrict and no leaf is made. Errors from failed
  // bounds are still returned.
  if (lower.kind == TermBound::Kind::Unbounded && upper.kind == TermBound::Kind::Unbounded)
    return {std::nullopt, std::move(errors)};
  return {LogicalAst::leaf(LogicalRange{std::move(lower), std::move(upper)}), std::move(errors)};
}

LeafResult QueryParser::set_leaf(const LeafSet& set) const {
  if (!set.field)
    return {
        std::nullopt,
        Errors{QueryParserError::unsupported_query("Set query need to target a specific field.")}};
  auto found = schema_.find_field(*set.field);
  if (!found) return {std::nullopt, Errors{QueryParserError::field_does_not_exist(*set.field)}};
  LogicalSet out;
  Errors errors;
  // Elements are resolved one by one. For three elements of which the second is rejected, the set
  // keeps the first and the third and reports one error.
  for (const std::string& element : set.elements) {
    auto term = boundary_term(found->first, found->second, element);
    if (term) {
      out.elements.push_back(std::move(*term));
    } else {
      errors.push_back(std::move(term.error()));
    }
  }
  // The leaf is made even if no element was kept, so an empty list still counts as a part of the
  // query.
  return {LogicalAst::leaf(std::move(out)), std::move(errors)};
}

// The checks run from the general to the specific, and the pattern is compiled only when the field
// can use it. The pattern goes to the compiler as written, without the field's analyzer.
LeafResult QueryParser::regex_leaf(const LeafRegex& regex) const {
  auto refuse = [](std::string text) -> LeafResult {
    return {std::nullopt, Errors{QueryParserError::unsupported_query(std::move(text))}};
  };
  // The switch is tested first, so with regexes turned off no other detail of the leaf matters.
  if (!regexes_allowed_) return refuse("Regex queries are not allowed.");
  if (!regex.field) return refuse("Regex query need to target a specific field.");
  auto found = schema_.find_field(*regex.field);
  if (!found) return {std::nullopt, Errors{QueryParserError::field_does_not_exist(*regex.field)}};
  if (!found->second.empty()) return refuse("Regex query does not support json paths.");
  if (schema_.field_entry(found->first).field_type().kind() != FieldKind::Str)
    return refuse("Regex query only supported on text fields");
  // Compiling here turns a bad or oversized pattern into a parse error with the compiler's own
  // message, before any query is run.
  auto compiled = fst::Regex::with_size_limit(fst::Regex::kDefaultSizeLimit, regex.pattern);
  if (!compiled) return refuse(fmt::format("Invalid regex: {}", compiled.error().to_string()));
  // The compiled regex sits behind a shared_ptr to const, so copies of the literal and the final
  // query share it instead of compiling or copying it again.
  return {LogicalAst::leaf(
              LogicalRegex{found->first, std::make_shared<const fst::Regex>(std::move(*compiled))}),
          Errors{}};
}

}  // namespace tessivo
