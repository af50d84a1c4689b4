/*
 * Builds, copies, compares, hashes and prints the tree of a parsed query, and tidies it in
 * rewrite_ast. A tree is a clause of members, a boost around one child, or a leaf, and `kind_`
 * says which of the stored parts counts. Subtrees are held by unique_ptr, so copying a tree clones
 * everything below it. Equality and hashing walk the same structure and have to agree, because
 * rewrite_ast removes repeated members through a hash set built on both. The printing functions
 * append to one shared string as they descend.
 */
#include "tessivo/query_grammar/user_input_ast.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <unordered_set>

#include "base/internal_fault.h"

namespace tessivo {

char occur_display(AstOccur occur) {
  switch (occur) {
    case AstOccur::Should:
      return '?';
    case AstOccur::Must:
      return '+';
    case AstOccur::MustNot:
      return '-';
  }
  // Only a value outside the three enumerators gets here.
  pw::internal_fault("unknown occur {}", static_cast<int>(occur));
}

std::string_view occur_name(AstOccur occur) {
  switch (occur) {
    case AstOccur::Should:
      return "Should";
    case AstOccur::Must:
      return "Must";
    case AstOccur::MustNot:
      return "MustNot";
  }
  pw::internal_fault("unknown occur {}", static_cast<int>(occur));
}

// Overwrites whatever field the leaf had, also with no field at all; set_default_field, by
// contrast, fills only gaps. A LeafAll has no field and comes back unchanged.
UserInputLeaf set_field(UserInputLeaf leaf, std::optional<std::string> field) {
  if (auto* literal = std::get_if<UserInputLiteral>(&leaf)) {
    literal->field = std::move(field);
  } else if (auto* range = std::get_if<LeafRange>(&leaf)) {
    range->field = std::move(field);
  } else if (auto* set = std::get_if<LeafSet>(&leaf)) {
    set->field = std::move(field);
  } else if (auto* regex = std::get_if<LeafRegex>(&leaf)) {
    regex->field = std::move(field);
  } else if (auto* exists = std::get_if<LeafExists>(&leaf)) {
    // LeafExists stores a plain string and not an optional, so a missing field cannot be
    // represented. The strict grammar avoids this by trying exists only after it has read a field
    // name.
    if (!field) pw::internal_fault("Exist query without a field isn't allowed");
    exists->field = std::move(*field);
  }
  return leaf;
}

ClauseMember::ClauseMember(std::optional<AstOccur> o, UserInputAst a)
    : occur(o), ast(std::make_unique<UserInputAst>(std::move(a))) {}
// Copies the subtree, not the pointer. `other.ast` must not be null, so a member whose tree has
// been taken out cannot be copied.
ClauseMember::ClauseMember(const ClauseMember& other)
    : occur(other.occur), ast(std::make_unique<UserInputAst>(*other.ast)) {}
ClauseMember& ClauseMember::operator=(const ClauseMember& other) {
  // The temporary selects the move assignment, which takes over the finished copy. If building the
  // copy throws, the old value is still whole.
  if (this != &other) *this = ClauseMember(other);
  return *this;
}
// unique_ptr needs the complete UserInputAst type to delete it, and it is complete here.
ClauseMember::~ClauseMember() = default;

// Compares the trees behind the pointers. An unsigned member differs from one marked Should.
bool operator==(const ClauseMember& a, const ClauseMember& b) {
  return a.occur == b.occur && *a.ast == *b.ast;
}

UserInputAst UserInputAst::clause(std::vector<ClauseMember> members) {
  // `kind_` is left at its default, so a default-constructed tree is an empty clause. parse_to_ast
  // relies on this for a blank query.
  UserInputAst ast;
  ast.members_ = std::move(members);
  return ast;
}

UserInputAst UserInputAst::boost(UserInputAst child, double factor) {
  UserInputAst ast;
  ast.kind_ = Kind::Boost;
  ast.child_ = std::make_unique<UserInputAst>(std::move(child));
  ast.factor_ = factor;
  return ast;
}

UserInputAst::UserInputAst(const UserInputAst& other)
    : kind_(other.kind_),
      members_(other.members_),
      child_(other.child_ ? std::make_unique<UserInputAst>(*other.child_) : nullptr),
      factor_(other.factor_),
      leaf_(other.leaf_) {}

UserInputAst& UserInputAst::operator=(const UserInputAst& other) {
  if (this != &other) *this = UserInputAst(other);
  return *this;
}

UserInputAst::~UserInputAst() = default;

// Walks down through clauses and boosts and gives the field to leaves that lack one. A bare `*`
// inside a field group changes its meaning: `title:(*)` asks for documents that have a title, so
// the leaf becomes a LeafExists.
void UserInputAst::set_default_field(const std::string& field) {
  switch (kind_) {
    case Kind::Clause:
      for (ClauseMember& member : members_) member.ast->set_default_field(field);
      return;
    case Kind::Boost:
      child_->set_default_field(field);
      return;
    case Kind::Leaf:
      break;
  }
  if (std::holds_alternative<LeafAll>(leaf_)) {
    leaf_ = LeafExists{field};
    return;
  }
  std::visit(
      [&](auto& leaf) {
        // Chosen at compile time for leaf types whose `field` is an optional. LeafExists has a
        // plain string that is already set, so it is skipped.
        if constexpr (requires { leaf.field.has_value(); }) {
          if (!leaf.field) leaf.field = field;
        }
      },
      leaf_);
}

// Consumes the tree it is called on: the content moves into the only member of a new clause.
UserInputAst UserInputAst::unary(AstOccur occur) && {
  std::vector<ClauseMember> members;
  members.emplace_back(occur, std::move(*this));
  return clause(std::move(members));
}

namespace {

// Boost factors compare as ordered floats: NaN equals NaN, -0.0 equals 0.0.
uint64_t canonical_bits(double value) {
  if (std::isnan(value)) return 0x7ff8000000000000ULL;
  if (value == 0.0) return 0;
  return std::bit_cast<uint64_t>(value);
}

}  // namespace

bool operator==(const UserInputAst& a, const UserInputAst& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case UserInputAst::Kind::Clause:
      // Members are compared in order, so `a b` and `b a` are different trees.
      return a.members_ == b.members_;
    case UserInputAst::Kind::Boost:
      // A plain comparison of doubles would make a tree with a NaN factor unequal to itself.
      // hash_into feeds the same canonical bits, so equal factors hash alike.
      return *a.child_ == *b.child_ && canonical_bits(a.factor_) == canonical_bits(b.factor_);
    case UserInputAst::Kind::Leaf:
      return a.leaf_ == b.leaf_;
  }
  return false;
}

UserInputAst compose(AstOccur occur, std::vector<UserInputAst> asts) {
  PW_ASSERT_MSG(!asts.empty(), "assertion failed: !asts.is_empty()");
  // A single tree is returned as it is and `occur` is not applied to it, so a caller that needs
  // the sign kept on one operand has to wrap it with unary.
  if (asts.size() == 1) return std::move(asts.front());
  std::vector<ClauseMember> members;
  members.reserve(asts.size());
  for (UserInputAst& ast : asts) members.emplace_back(occur, std::move(ast));
  return UserInputAst::clause(std::move(members));
}

namespace {

// 64-bit FNV-1a over a structural walk: a tag byte per node, then its fields.
class Fnv {
 public:
  void byte(uint8_t b) {
    state_ ^= b;
    state_ *= 0x100000001b3ULL;
  }
  void u64(uint64_t v) {
    // The lowest byte goes first by shifting, so the hash does not depend on the byte order of the
    // machine.
    for (int i = 0; i < 8; ++i) byte(static_cast<uint8_t>(v >> (8 * i)));
  }
  void text(std::string_view s) {
    // The length keeps neighbouring strings apart: without it `ab` then `c` would feed the same
    // bytes as `a` then `bc`.
    u64(s.size());
    for (char c : s) byte(static_cast<uint8_t>(c));
  }
  void field(const std::optional<std::string>& f) {
    // The marker byte separates a missing field from an empty one.
    byte(f ? 1 : 0);
    if (f) text(*f);
  }
  void bound(const UserInputBound& b) {
    byte(static_cast<uint8_t>(b.kind));
    // Leaving out the text of an open bound can at worst cause a collision, which the equality
    // check then settles.
    if (b.kind != UserInputBound::Kind::Unbounded) text(b.text);
  }
  uint64_t value() const { return state_; }

 private:
  uint64_t state_ = 0xcbf29ce484222325ULL;
};

// Feed only what operator== compares. A value that can differ between equal trees would give them
// different hashes, and rewrite_ast would miss the duplicate.
void hash_into(Fnv& h, const UserInputAst& ast) {
  h.byte(static_cast<uint8_t>(ast.kind()));
  switch (ast.kind()) {
    case UserInputAst::Kind::Clause:
      h.u64(ast.members().size());
      for (const ClauseMember& member : ast.members()) {
        // Zero stands for no sign, so the enumerators are shifted up by one to keep an unsigned
        // member apart from the first of them.
        h.byte(member.occur ? 1 + static_cast<uint8_t>(*member.occur) : 0);
        hash_into(h, *member.ast);
      }
      return;
    case UserInputAst::Kind::Boost:
      hash_into(h, ast.boosted());
      h.u64(canonical_bits(ast.factor()));
      return;
    case UserInputAst::Kind::Leaf:
      break;
  }
  const UserInputLeaf& leaf = ast.leaf();
  // The variant index separates the leaf types. For LeafAll it is the only thing fed.
  h.byte(static_cast<uint8_t>(leaf.index()));
  if (const auto* literal = std::get_if<UserInputLiteral>(&leaf)) {
    h.field(literal->field);
    h.text(literal->phrase);
    h.byte(static_cast<uint8_t>(literal->delimiter));
    h.u64(literal->slop);
    h.byte(literal->prefix ? 1 : 0);
  } else if (const auto* range = std::get_if<LeafRange>(&leaf)) {
    h.field(range->field);
    h.bound(range->lower);
    h.bound(range->upper);
  } else if (const auto* set = std::get_if<LeafSet>(&leaf)) {
    h.field(set->field);
    h.u64(set->elements.size());
    for (const std::string& element : set->elements) h.text(element);
  } else if (const auto* exists = std::get_if<LeafExists>(&leaf)) {
    h.text(exists->field);
  } else if (const auto* regex = std::get_if<LeafRegex>(&leaf)) {
    h.field(regex->field);
    h.text(regex->pattern);
  }
}

void quoted(std::string& out, std::string_view text) {
  out += '"';
  out += text;
  out += '"';
}

void field_prefix(std::string& out, const std::optional<std::string>& field,
                  std::string_view after) {
  if (!field) return;
  quoted(out, *field);
  out += after;
}

// Shortest decimal that reads back to the same value, never with an exponent.
std::string plain_decimal(double value) {
  // Fixed notation gets long: the largest double takes 309 digits and the smallest positive one
  // 326 characters, so the buffer holds both. A factor of 2.0 comes out as `2`.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return "nan";
  return std::string(buffer, end);
}

void write_literal(std::string& out, const UserInputLiteral& literal) {
  field_prefix(out, literal.field, ":");
  switch (literal.delimiter) {
    case Delimiter::SingleQuotes:
      out += '\'';
      out += literal.phrase;
      out += '\'';
      break;
    case Delimiter::DoubleQuotes:
      quoted(out, literal.phrase);
      break;
    case Delimiter::None:
      out += literal.phrase;
      break;
  }
  // Slop wins over the prefix mark, so at most one suffix is written, as in `"a b"~2`.
  if (literal.slop > 0) {
    out += '~';
    out += std::to_string(literal.slop);
  } else if (literal.prefix) {
    out += '*';
  }
}

void write_leaf(std::string& out, const UserInputLeaf& leaf) {
  if (const auto* literal = std::get_if<UserInputLiteral>(&leaf)) {
    write_literal(out, *literal);
  } else if (std::holds_alternative<LeafAll>(leaf)) {
    out += '*';
  } else if (const auto* range = std::get_if<LeafRange>(&leaf)) {
    field_prefix(out, range->field, ":");
    switch (range->lower.kind) {
      case UserInputBound::Kind::Inclusive:
        out += '[';
        quoted(out, range->lower.text);
        break;
      case UserInputBound::Kind::Exclusive:
        out += '{';
        quoted(out, range->lower.text);
        break;
      case UserInputBound::Kind::Unbounded:
        // An open side is printed with a curly bracket and a quoted star. The range `age:[* TO 5]`
        // becomes `"age":{"*" TO "5"]`.
        out += "{\"*\"";
        break;
    }
    out += " TO ";
    switch (range->upper.kind) {
      case UserInputBound::Kind::Inclusive:
        quoted(out, range->upper.text);
        out += ']';
        break;
      case UserInputBound::Kind::Exclusive:
        quoted(out, range->upper.text);
        out += '}';
        break;
      case UserInputBound::Kind::Unbounded:
        out += "\"*\"}";
        break;
    }
  } else if (const auto* set = std::get_if<LeafSet>(&leaf)) {
    field_prefix(out, set->field, ": ");
    out += "IN [";
    for (size_t i = 0; i < set->elements.size(); ++i) {
      if (i > 0) out += ' ';
      quoted(out, set->elements[i]);
    }
    out += ']';
  } else if (const auto* exists = std::get_if<LeafExists>(&leaf)) {
    out += "$exists(";
    quoted(out, exists->field);
    out += ')';
  } else if (const auto* regex = std::get_if<LeafRegex>(&leaf)) {
    field_prefix(out, regex->field, ":");
    out += '/';
    out += regex->pattern;
    out += '/';
  }
}

void write_ast(std::string& out, const UserInputAst& ast) {
  switch (ast.kind()) {
    case UserInputAst::Kind::Clause:
      if (ast.members().empty()) {
        out += "<emptyclause>";
        return;
      }
      out += '(';
      for (size_t i = 0; i < ast.members().size(); ++i) {
        const ClauseMember& member = ast.members()[i];
        if (i > 0) out += ' ';
        // A star before a member means that it had no sign: `a +b` prints as `(*a +b)`.
        out += member.occur ? occur_display(*member.occur) : '*';
        write_ast(out, *member.ast);
      }
      out += ')';
      return;
    case UserInputAst::Kind::Boost:
      out += '(';
      write_ast(out, ast.boosted());
      out += ")^";
      out += plain_decimal(ast.factor());
      return;
    case UserInputAst::Kind::Leaf:
      write_leaf(out, ast.leaf());
      return;
  }
}

// The set stores indices and looks the members up through this pointer. The vector must keep its
// place and content for as long as the set is searched or filled.
struct MemberHash {
  const std::vector<ClauseMember>* members;
  size_t operator()(size_t i) const {
    Fnv h;
    const ClauseMember& member = (*members)[i];
    h.byte(member.occur ? 1 + static_cast<uint8_t>(*member.occur) : 0);
    hash_into(h, *member.ast);
    return h.value();
  }
};

struct MemberEqual {
  const std::vector<ClauseMember>* members;
  bool operator()(size_t a, size_t b) const { return (*members)[a] == (*members)[b]; }
};

}  // namespace

uint64_t hash_ast(const UserInputAst& ast) {
  Fnv h;
  hash_into(h, ast);
  return h.value();
}

std::string to_string(const UserInputAst& ast) {
  std::string out;
  write_ast(out, ast);
  return out;
}

std::string to_string(const UserInputLeaf& leaf) {
  std::string out;
  write_leaf(out, leaf);
  return out;
}

std::string to_string(const UserInputLiteral& literal) {
  std::string out;
  write_literal(out, literal);
  return out;
}

// Works from the bottom up, so members that become equal only after their own rewriting are still
// recognised as duplicates. Leaves and boosts are returned as they are, which means that a clause
// below a boost is not rewritten.
UserInputAst rewrite_ast(UserInputAst ast) {
  if (ast.kind() != UserInputAst::Kind::Clause) return ast;
  std::vector<ClauseMember> rewritten;
  rewritten.reserve(ast.members().size());
  for (ClauseMember& member : ast.members()) {
    rewritten.emplace_back(member.occur, rewrite_ast(std::move(*member.ast)));
  }

  std::unordered_set<size_t, MemberHash, MemberEqual> seen(rewritten.size(), MemberHash{&rewritten},
                                                           MemberEqual{&rewritten});
  std::vector<size_t> first_seen;
  for (size_t i = 0; i < rewritten.size(); ++i) {
    // The first of several equal members stays, in its old place: `a b a` becomes `a b`.
    if (seen.insert(i).second) first_seen.push_back(i);
  }
  std::vector<ClauseMember> kept;
  kept.reserve(first_seen.size());
  // Members are moved out only now, after the last lookup, because `seen` reads them through their
  // indices.
  for (size_t i : first_seen) kept.push_back(std::move(rewritten[i]));

  for (ClauseMember& member : kept) {
    // An unsigned member that wraps a clause with one member is replaced by that inner member,
    // which brings its own sign along. A signed wrapper stays, since its sign would be lost.
    if (member.occur || member.ast->kind() != UserInputAst::Kind::Clause ||
        member.ast->members().size() != 1) {
      continue;
    }
    // The inner member goes through a local because it lives inside the tree that `member` owns.
    // Assigning it directly would replace that tree while it is still the source.
    ClauseMember inner = std::move(member.ast->members().front());
    member = std::move(inner);
  }
  return UserInputAst::clause(std::move(kept));
}

}  // namespace tessivo
