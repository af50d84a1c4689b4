// The syntax tree of a query as a person wrote it. It knows nothing of
// schemas, field types or tokenizers: a field is only the text written before
// a colon. Both grammars (query_grammar.h) produce it; the query parser turns
// it into executable queries. Every node owns its children and all its text;
// copying a tree copies it deeply.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tessivo {

// How a clause member takes part in its clause. The boolean queries share the
// same three marks with the same values; until their type lands this is the
// syntax tree's own.
enum class AstOccur : uint8_t { Should = 0, Must = 1, MustNot = 2 };

// "?", "+" or "-".
char occur_display(AstOccur occur);
// "Should", "Must" or "MustNot".
std::string_view occur_name(AstOccur occur);

enum class Delimiter : uint8_t { SingleQuotes, DoubleQuotes, None };

// A word, a number or a quoted phrase, with its field when one was written.
struct UserInputLiteral {
  std::optional<std::string> field;
  std::string phrase;  // escapes resolved, quotes removed
  Delimiter delimiter = Delimiter::None;
  uint32_t slop = 0;    // "~n" after a quoted phrase
  bool prefix = false;  // "*" after a quoted phrase

  friend bool operator==(const UserInputLiteral&, const UserInputLiteral&) = default;
};

// One end of a range. The text is kept exactly as written.
struct UserInputBound {
  enum class Kind : uint8_t { Inclusive, Exclusive, Unbounded };
  Kind kind = Kind::Unbounded;
  std::string text;  // empty for Unbounded

  static UserInputBound inclusive(std::string text) { return {Kind::Inclusive, std::move(text)}; }
  static UserInputBound exclusive(std::string text) { return {Kind::Exclusive, std::move(text)}; }
  static UserInputBound unbounded() { return {Kind::Unbounded, {}}; }

  friend bool operator==(const UserInputBound&, const UserInputBound&) = default;
};

// The six leaf kinds, in their order.
struct LeafAll {
  friend bool operator==(const LeafAll&, const LeafAll&) = default;
};
struct LeafRange {
  std::optional<std::string> field;
  UserInputBound lower;
  UserInputBound upper;
  friend bool operator==(const LeafRange&, const LeafRange&) = default;
};
struct LeafSet {
  std::optional<std::string> field;
  std::vector<std::string> elements;
  friend bool operator==(const LeafSet&, const LeafSet&) = default;
};
struct LeafExists {
  std::string field;
  friend bool operator==(const LeafExists&, const LeafExists&) = default;
};
struct LeafRegex {
  std::optional<std::string> field;
  std::string pattern;
  friend bool operator==(const LeafRegex&, const LeafRegex&) = default;
};

using UserInputLeaf =
    std::variant<UserInputLiteral, LeafAll, LeafRange, LeafSet, LeafExists, LeafRegex>;

// Returns the leaf with its field replaced; `All` ignores the field. Requires:
// a field is given when the leaf is `Exists` (a programming error otherwise).
UserInputLeaf set_field(UserInputLeaf leaf, std::optional<std::string> field);

class UserInputAst;

// One member of a clause: an optional mark and the member's tree. An absent
// mark is distinct from `Should`.
struct ClauseMember {
  ClauseMember(std::optional<AstOccur> occur, UserInputAst ast);
  ClauseMember(const ClauseMember& other);
  ClauseMember& operator=(const ClauseMember& other);
  ClauseMember(ClauseMember&&) noexcept = default;
  ClauseMember& operator=(ClauseMember&&) noexcept = default;
  ~ClauseMember();

  std::optional<AstOccur> occur;
  std::unique_ptr<UserInputAst> ast;  // never null

  friend bool operator==(const ClauseMember& a, const ClauseMember& b);
};

class UserInputAst {
 public:
  enum class Kind : uint8_t { Clause, Boost, Leaf };

  // The empty clause: the empty query.
  UserInputAst() = default;
  UserInputAst(UserInputLeaf leaf) : kind_(Kind::Leaf), leaf_(std::move(leaf)) {}  // NOLINT
  static UserInputAst clause(std::vector<ClauseMember> members);
  static UserInputAst boost(UserInputAst child, double factor);

  UserInputAst(const UserInputAst& other);
  UserInputAst& operator=(const UserInputAst& other);
  UserInputAst(UserInputAst&&) noexcept = default;
  UserInputAst& operator=(UserInputAst&&) noexcept = default;
  ~UserInputAst();

  Kind kind() const { return kind_; }
  bool is_empty_clause() const { return kind_ == Kind::Clause && members_.empty(); }
  // Requires: kind() == Clause.
  const std::vector<ClauseMember>& members() const { return members_; }
  std::vector<ClauseMember>& members() { return members_; }
  // Requires: kind() == Boost.
  const UserInputAst& boosted() const { return *child_; }
  double factor() const { return factor_; }
  // Requires: kind() == Leaf.
  const UserInputLeaf& leaf() const { return leaf_; }

  // Gives `field` to every leaf without one, at any depth; `All` becomes
  // `Exists` on that field.
  void set_default_field(const std::string& field);

  // A clause with the single member (occur, this tree).
  UserInputAst unary(AstOccur occur) &&;

  friend bool operator==(const UserInputAst& a, const UserInputAst& b);

 private:
  Kind kind_ = Kind::Clause;
  std::vector<ClauseMember> members_;    // Clause
  std::unique_ptr<UserInputAst> child_;  // Boost; never null there
  double factor_ = 1.0;                  // Boost
  UserInputLeaf leaf_;                   // Leaf
};

// One tree when the list holds one, else a clause of all of them marked
// `occur`. Requires: a non-empty list (a programming error otherwise).
UserInputAst compose(AstOccur occur, std::vector<UserInputAst> asts);
inline UserInputAst ast_and(std::vector<UserInputAst> asts) {
  return compose(AstOccur::Must, std::move(asts));
}
inline UserInputAst ast_or(std::vector<UserInputAst> asts) {
  return compose(AstOccur::Should, std::move(asts));
}

// Structural hash, consistent with ==: boost factors hash after turning every
// NaN into one value and -0.0 into +0.0.
uint64_t hash_ast(const UserInputAst& ast);

// The text forms used in diagnostics and tests, e.g. "(+a -b)" or
// "\"age\":{\"*\" TO \"5\"]". Nothing inside is escaped.
std::string to_string(const UserInputAst& ast);
std::string to_string(const UserInputLeaf& leaf);
std::string to_string(const UserInputLiteral& literal);

// The clean-up both grammars apply to their result: in every clause (not
// below a boost) duplicate members are dropped, then unmarked members holding
// a one-member clause are replaced by that inner member.
UserInputAst rewrite_ast(UserInputAst ast);

}  // namespace tessivo
