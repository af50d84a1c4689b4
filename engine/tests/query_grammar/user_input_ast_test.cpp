/*
 * Builds syntax trees by hand, without the parser, and checks how they print, compare, hash, copy,
 * take a field and get rewritten. Two small builders for words and clauses make up the inputs, and
 * results are mainly compared as printed text. Equality and hashing work on pairs of trees
 * instead, where equal trees must also hash alike.
 */
#include "tessivo/query_grammar/user_input_ast.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/internal_fault.h"

namespace tessivo {
namespace {

UserInputAst word(std::string text, std::optional<std::string> field = std::nullopt) {
  return UserInputLeaf{UserInputLiteral{std::move(field), std::move(text)}};
}

// Takes the members by value so that each tree can be moved out of the list into the clause.
UserInputAst clause(std::vector<std::pair<std::optional<AstOccur>, UserInputAst>> members) {
  std::vector<ClauseMember> out;
  for (auto& [occur, ast] : members) out.emplace_back(occur, std::move(ast));
  return UserInputAst::clause(std::move(out));
}

// An empty mark is a state of its own: it prints as * and is not equal to Should.
constexpr std::optional<AstOccur> kNone;
constexpr AstOccur kShould = AstOccur::Should;
constexpr AstOccur kMust = AstOccur::Must;
constexpr AstOccur kNot = AstOccur::MustNot;

TEST(UserInputAst, OccurHasDisplayAndDiagnosticForms) {
  EXPECT_EQ(occur_display(kShould), '?');
  EXPECT_EQ(occur_display(kMust), '+');
  EXPECT_EQ(occur_display(kNot), '-');
  EXPECT_EQ(occur_name(kShould), "Should");
  EXPECT_EQ(occur_name(kMust), "Must");
  EXPECT_EQ(occur_name(kNot), "MustNot");
  // The value is pinned as well as the name, so reordering the enumerators shows up here.
  EXPECT_EQ(static_cast<int>(kNot), 2);
}

TEST(UserInputAst, TextForms) {
  struct Case {
    UserInputAst ast;
    std::string expected;
  };
  UserInputLiteral phrase{"title", "a b", Delimiter::DoubleQuotes, 2, false};
  UserInputLiteral prefix{std::nullopt, "a b", Delimiter::DoubleQuotes, 0, true};
  UserInputLiteral single{std::nullopt, "it's", Delimiter::SingleQuotes, 0, false};
  UserInputLiteral odd_chars{"a\"b", "c\\d", Delimiter::None, 0, false};
  // Nothing is escaped on output, so a field that contains a quote prints it bare inside its
  // quotes. A boost prints in plain decimals, without an exponent even at 1e21, and an unbounded
  // end prints as a quoted star with the bracket of an excluded bound.
  const Case cases[] = {
      {UserInputAst(), "<emptyclause>"},
      {clause({{kNone, UserInputAst()}}), "(*<emptyclause>)"},
      {clause({{kMust, word("a")}, {kNot, word("b")}}), "(+a -b)"},
      {clause({{kNone, word("a")}, {kShould, word("b")}}), "(*a ?b)"},
      {UserInputAst::boost(word("a"), 2.0), "(a)^2"},
      {UserInputAst::boost(word("a"), 1.5), "(a)^1.5"},
      {UserInputAst::boost(word("a"), 1e21), "(a)^1000000000000000000000"},
      {UserInputAst::boost(word("a"), 0.0001), "(a)^0.0001"},
      {UserInputLeaf{phrase}, "\"title\":\"a b\"~2"},
      {UserInputLeaf{prefix}, "\"a b\"*"},
      {UserInputLeaf{single}, "'it's'"},
      {UserInputLeaf{odd_chars}, "\"a\"b\":c\\d"},
      {UserInputLeaf{LeafAll{}}, "*"},
      {UserInputLeaf{LeafRange{"age", UserInputBound::unbounded(), UserInputBound::inclusive("5")}},
       "\"age\":{\"*\" TO \"5\"]"},
      {UserInputLeaf{
           LeafRange{std::nullopt, UserInputBound::inclusive("a"), UserInputBound::exclusive("b")}},
       "[\"a\" TO \"b\"}"},
      {UserInputLeaf{
           LeafRange{std::nullopt, UserInputBound::exclusive("a"), UserInputBound::unbounded()}},
       "{\"a\" TO \"*\"}"},
      {UserInputLeaf{LeafSet{"tag", {"a", "b c"}}}, "\"tag\": IN [\"a\" \"b c\"]"},
      {UserInputLeaf{LeafSet{std::nullopt, {}}}, "IN []"},
      {UserInputLeaf{LeafExists{"author"}}, "$exists(\"author\")"},
      {UserInputLeaf{LeafRegex{"name", "jo.*n"}}, "\"name\":/jo.*n/"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_string(c.ast), c.expected);
}

TEST(UserInputAst, ComposeKeepsOneTreeAndMarksSeveral) {
  // With a single tree the mark is dropped: compose with kNot gives back plain a, not an
  // exclusion. A caller that must exclude one tree needs unary(), which yields (-a).
  EXPECT_EQ(compose(kNot, {word("a")}), word("a"));
  EXPECT_EQ(to_string(ast_and({word("a"), word("b")})), "(+a +b)");
  EXPECT_EQ(to_string(ast_or({word("a"), word("b")})), "(?a ?b)");
  EXPECT_EQ(to_string(word("a").unary(kNot)), "(-a)");
  // The failure line is reached only if nothing was thrown; the catch then checks the message as
  // well as the type.
  try {
    compose(kMust, {});
    ADD_FAILURE() << "an empty list must be refused";
  } catch (const pw::InternalFault& fault) {
    EXPECT_STREQ(fault.what(), "assertion failed: !asts.is_empty()");
  }
}

TEST(UserInputAst, SetFieldAndDefaultField) {
  EXPECT_EQ(to_string(set_field(LeafRegex{"x", "p"}, "y")), "\"y\":/p/");
  EXPECT_EQ(to_string(set_field(LeafSet{std::nullopt, {"a"}}, "f")), "\"f\": IN [\"a\"]");
  // Match-all has no field to replace, so it stays a star here, whereas set_default_field below
  // turns it into an exists test.
  EXPECT_EQ(to_string(set_field(LeafAll{}, "f")), "*");
  EXPECT_EQ(to_string(set_field(LeafExists{"old"}, "f")), "$exists(\"f\")");
  try {
    set_field(LeafExists{"old"}, std::nullopt);
    ADD_FAILURE() << "an exists test without a field must be refused";
  } catch (const pw::InternalFault& fault) {
    EXPECT_STREQ(fault.what(), "Exist query without a field isn't allowed");
  }

  // A field that is already there stays, as for kept and e, and the walk goes down through the
  // boost and the nested clause to reach the leaves.
  UserInputAst tree = clause({
      {kMust, UserInputLeaf{LeafAll{}}},
      {kNone, word("a", "kept")},
      {kShould, UserInputAst::boost(word("b"), 2.0)},
      {kNone, UserInputLeaf{LeafRange{std::nullopt, UserInputBound::unbounded(),
                                      UserInputBound::inclusive("3")}}},
      {kNone, clause({{kNot, UserInputLeaf{LeafExists{"e"}}}})},
  });
  tree.set_default_field("f");
  EXPECT_EQ(to_string(tree),
            "(+$exists(\"f\") *\"kept\":a ?(\"f\":b)^2 *\"f\":{\"*\" TO \"3\"] "
            "*(-$exists(\"e\")))");
}

TEST(UserInputAst, EqualityAndHashAreStructural) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    UserInputAst a;
    UserInputAst b;
    bool equal;
  };
  // NaN equals NaN whatever its sign, and 0.0 equals -0.0 although their bits differ, so a hash
  // over the raw bits would break the rule that equal trees hash alike. The last pair, one element
  // ab against a and b, would collide if the elements were hashed as one run of characters.
  const Case cases[] = {
      {UserInputAst::boost(word("a"), nan), UserInputAst::boost(word("a"), -nan), true},
      {UserInputAst::boost(word("a"), 0.0), UserInputAst::boost(word("a"), -0.0), true},
      {UserInputAst::boost(word("a"), 2.0), UserInputAst::boost(word("a"), 3.0), false},
      {UserInputAst::boost(word("a"), 2.0), UserInputAst::boost(word("b"), 2.0), false},
      {clause({{kNone, word("a")}}), clause({{kShould, word("a")}}), false},
      {clause({{kMust, word("a")}}), clause({{kMust, word("a")}}), true},
      {clause({{kMust, word("a")}}), clause({{kMust, word("a")}, {kMust, word("a")}}), false},
      {word("a", "f"), word("a"), false},
      {word("a"), UserInputLeaf{UserInputLiteral{std::nullopt, "a", Delimiter::DoubleQuotes}},
       false},
      {UserInputLeaf{
           LeafRange{std::nullopt, UserInputBound::inclusive("a"), UserInputBound::unbounded()}},
       UserInputLeaf{
           LeafRange{std::nullopt, UserInputBound::exclusive("a"), UserInputBound::unbounded()}},
       false},
      {UserInputLeaf{LeafSet{std::nullopt, {"ab"}}},
       UserInputLeaf{LeafSet{std::nullopt, {"a", "b"}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(to_string(c.a) + " vs " + to_string(c.b));
    EXPECT_EQ(c.a == c.b, c.equal);
    if (c.equal) EXPECT_EQ(hash_ast(c.a), hash_ast(c.b));
    // Hashes may collide in general; for the pairs in this table the check shows that the detail
    // they differ in reaches the hash.
    if (!c.equal) EXPECT_NE(hash_ast(c.a), hash_ast(c.b));
  }
}

TEST(UserInputAst, CopiesAreDeep) {
  UserInputAst original = clause({{kMust, UserInputAst::boost(word("a"), 2.0)}});
  UserInputAst copy = original;
  // The change lands below the clause and the boost, so a child shared by both copies would show
  // the field in the original too.
  copy.set_default_field("f");
  EXPECT_EQ(to_string(original), "(+(a)^2)");
  EXPECT_EQ(to_string(copy), "(+(\"f\":a)^2)");
}

TEST(UserInputAst, RewriteRemovesDuplicatesThenLiftsSingleChildren) {
  struct Case {
    UserInputAst input;
    std::string expected;
  };
  // In the first row the nested (*a) and a are not equal when duplicates are removed, and lifting
  // then makes them alike, so both remain; lifting first would have left one. An unmarked
  // one-member clause hands its inner mark to the parent, as with -b.
  const Case cases[] = {
      // Different before lifting, so both stay.
      {clause({{kNone, clause({{kNone, word("a")}})}, {kNone, word("a")}}), "(*a *a)"},
      {clause({{kNone, clause({{kNot, word("b")}})}, {kNone, word("a")}}), "(-b *a)"},
      {clause({{kShould, word("x")}, {kShould, word("x")}, {kShould, word("y")}}), "(?x ?y)"},
      // A marked member keeps its one-member clause.
      {clause({{kMust, clause({{kNone, word("a")}})}}), "(+(*a))"},
      // Nested clauses are cleaned first.
      {clause({{kMust, clause({{kShould, word("a")}, {kShould, word("a")}})}}), "(+(?a))"},
      // Nothing below a boost changes.
      {UserInputAst::boost(clause({{kShould, word("a")}, {kShould, word("a")}}), 2.0),
       "((?a ?a))^2"},
      {word("a"), "a"},
      {UserInputAst(), "<emptyclause>"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_string(rewrite_ast(c.input)), c.expected);
}

}  // namespace
}  // namespace tessivo
