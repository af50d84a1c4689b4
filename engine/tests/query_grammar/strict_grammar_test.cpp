/*
 * Feeds query strings to the strict grammar and compares the printed form of the resulting tree,
 * so a table row pins the parse and the text form together. A query without a tree prints as
 * kFail, which lets accepted and refused input share one table. Where the printed text says too
 * little, as for slop, an infinite boost or the unread rest of the input, the tests look into the
 * tree or the error itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>

#include "tessivo/query_grammar/query_grammar.h"

namespace tessivo {
namespace {

constexpr std::string_view kFail = "<fails>";

std::string strict(std::string_view query) {
  std::optional<UserInputAst> ast = parse_query(query);
  return ast ? to_string(*ast) : std::string(kFail);
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(StrictGrammar, GroupsOperatorsAndMarks) {
  struct Case {
    std::string_view query;
    std::string_view expected;
  };
  // AND binds tighter than OR: "a OR b AND c" gives two optional members, the second a clause that
  // requires b and c. In the printed form * stands before a member without a mark. A repeated
  // member goes, so "a OR b OR a" keeps two. A lone "+a" loses its clause while "-a" keeps it,
  // since dropping that one would lose the exclusion.
  const Case cases[] = {
      {"a OR b AND c", "(?a ?(+b +c))"},
      {"a b -c", "(*a *b -c)"},
      {"a AND b", "(+a +b)"},
      {"a OR b", "(?a ?b)"},
      {"a AND b OR c", "(?(+a +b) ?c)"},
      {"a OR -b", "(?a ?(-b))"},
      {"a OR -b AND c", "(?a ?(-b +c))"},
      {"-a OR b", "(?(-a) ?b)"},
      {"-a", "(-a)"},
      {"+a", "a"},
      {"+a +b", "(+a +b)"},
      {"a AND b OR c AND d", "(?(+a +b) ?(+c +d))"},
      {"a OR b OR a", "(?a ?b)"},
      {"NOT a AND (b OR c)", "(+(-a) +(?b ?c))"},
      {"  a   b  ", "(*a *b)"},
      {"a(b)", kFail},
      {"a (b)(c)", "(*a *b *c)"},
      {"", "<emptyclause>"},
      {" \t\r\n", "<emptyclause>"},
      // Keywords are never bare words; quoted they are phrases.
      {"a AND", kFail},
      {"NOT", kFail},
      {"AND", kFail},
      {"a OR", kFail},
      {"\"AND\"", "\"AND\""},
      {"and", "and"},
      // An operator needs a space right after it.
      {"a AND\tb", kFail},
      // A mark must touch its leaf.
      {"a - b", kFail},
      {"\xC2\xA0\xC2\xA0", kFail},
  };
  for (const Case& c : cases) EXPECT_EQ(strict(c.query), c.expected) << c.query;
}

TEST(StrictGrammar, Leaves) {
  struct Case {
    std::string_view query;
    std::string_view expected;
  };
  // A field before a group reaches only the leaves that have none: in "title:(body:a b)" a stays
  // in body and b gets title. A minus after a field belongs to a number, so "price:-5" is a value
  // and "title:-abc" fails, while a bare "-5" excludes 5. One-sided comparisons become ranges with
  // an open end, and a boost of 1 disappears.
  const Case cases[] = {
      {"-5", "(-5)"},
      {"price:-5", "\"price\":-5"},
      {"price:-5.25", "\"price\":-5.25"},
      {"title:-abc", kFail},
      {"IN [-5 a]", "IN [\"-5\" \"a\"]"},
      {"tag:IN [a b c]", "\"tag\": IN [\"a\" \"b\" \"c\"]"},
      {"tag:IN []", "\"tag\": IN []"},
      {"tag:IN ['x y' \"z\"]", "\"tag\": IN [\"x y\" \"z\"]"},
      {"IN [a b ]", kFail},
      {"IN[a]", kFail},
      {"IN [AND]", kFail},
      {"field:*", "$exists(\"field\")"},
      {"field:* a", "(*$exists(\"field\") *a)"},
      {"*", "*"},
      {"(*)", "*"},
      {"field:*abc", "\"field\":*abc"},
      {"*^2", "(*)^2"},
      {"*:", kFail},
      {"title:(a b)", "(*\"title\":a *\"title\":b)"},
      {"title:(body:a b)", "(*\"body\":a *\"title\":b)"},
      {"title : ( a )", "\"title\":a"},
      {"title:(a OR b)^2", "((?\"title\":a ?\"title\":b))^2"},
      {"f:(*)", "$exists(\"f\")"},
      {"[a TO *}", "[\"a\" TO \"*\"}"},
      {"{* TO 5]", "{\"*\" TO \"5\"]"},
      {"price:[10 TO 20}", "\"price\":[\"10\" TO \"20\"}"},
      {"x:{-1.5 TO 2014-01-01T00:00:00Z]", "\"x\":{\"-1.5\" TO \"2014-01-01T00:00:00Z\"]"},
      {"[a TO]", kFail},
      {"[aTO b]", kFail},
      {"age:>*", "\"age\":{\"*\" TO \"*\"}"},
      {"age:>=18", "\"age\":[\"18\" TO \"*\"}"},
      {"age:<=18", "\"age\":{\"*\" TO \"18\"]"},
      {"age:< 18", "\"age\":{\"*\" TO \"18\"}"},
      {"age:> -3", "\"age\":{\"-3\" TO \"*\"}"},
      {"name:/jo.*n/", "\"name\":/jo.*n/"},
      {"/a\\/b\\d/", "/a/b\\d/"},
      {"/ab/c", "/ab/c"},  // a word: the closing slash must end the term
      {"//", "//"},
      {"a^1", "a"},
      {"a^1.0", "a"},
      {"a^1.5", "(a)^1.5"},
      {"a^", kFail},
      {"a^-2", kFail},
      {"\"a b\"~2", "\"a b\"~2"},
      {"\"a b\"*", "\"a b\"*"},
      {"'x \\' y'", "'x ' y'"},
      {"\"unclosed", kFail},
      {"title:\"a b\"~2 AND -body:c^2", "(+\"title\":\"a b\"~2 -(\"body\":c)^2)"},
      {"a\\ b", "a b"},
      {"a\\:b", "a:b"},
      {"a\\*b", "a\\*b"},
      {"a:b:c", kFail},
      {"f\\:x:a", "\"f:x\":a"},
      {"f\\x:a", "\"f\\x\":a"},
      {"caf\xC3\xA9:th\xC3\xA9", "\"caf\xC3\xA9\":th\xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(strict(c.query), c.expected) << c.query;
}

TEST(StrictGrammar, WordSuffixesStayInTheWord) {
  struct Case {
    std::string_view query;
    std::string_view phrase;
    Delimiter delimiter;
    uint32_t slop;
    bool prefix;
  };
  // In a bare word ~2 and * are ordinary characters: a~2 is one phrase with slop 0, while "a"~2
  // has the phrase a with slop 2. The last row shows a negative number after a field taking the
  // star as a prefix mark.
  const Case cases[] = {
      {"a~2", "a~2", Delimiter::None, 0, false},
      {"a*", "a*", Delimiter::None, 0, false},
      {"/ab/c", "/ab/c", Delimiter::None, 0, false},
      {"\"a\"~2", "a", Delimiter::DoubleQuotes, 2, false},
      {"'a'*", "a", Delimiter::SingleQuotes, 0, true},
      {"x:-5*", "-5", Delimiter::None, 0, true},
  };
  for (const Case& c : cases) {
    std::optional<UserInputAst> ast = parse_query(c.query);
    // Has to come before the tree is read through the optional, just as the kind is checked before
    // the literal is taken from the leaf.
    ASSERT_TRUE(ast) << c.query;
    ASSERT_EQ(ast->kind(), UserInputAst::Kind::Leaf) << c.query;
    const auto& literal = std::get<UserInputLiteral>(ast->leaf());
    EXPECT_EQ(literal.phrase, c.phrase) << c.query;
    EXPECT_EQ(literal.delimiter, c.delimiter) << c.query;
    EXPECT_EQ(literal.slop, c.slop) << c.query;
    EXPECT_EQ(literal.prefix, c.prefix) << c.query;
  }
  // A slop beyond 32 bits is not a slop; the rest cannot be read.
  EXPECT_FALSE(parse_query("\"a\"~99999999999"));
}

TEST(StrictGrammar, HugeBoostIsInfinity) {
  // Four hundred nines come to about 1e400, beyond the largest double of about 1.8e308; the parse
  // still succeeds and the factor is infinity.
  std::optional<UserInputAst> ast = parse_query("a^" + repeat("9", 400));
  ASSERT_TRUE(ast);
  ASSERT_EQ(ast->kind(), UserInputAst::Kind::Boost);
  EXPECT_TRUE(std::isinf(ast->factor()));
}

TEST(StrictGrammar, ErrorCarriesTheUnreadInput) {
  auto parsed = parse_to_ast("a b)");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().remaining, ")");
  ASSERT_TRUE(parse_to_ast("a b"));
}

TEST(StrictGrammar, InterpretEscape) {
  struct Case {
    std::string_view word;
    std::string_view expected;
  };
  // A backslash goes and the character after it stays, except before a star, where both stay; a
  // backslash at the end goes too. The last word is split into two literals because a hex escape
  // in C++ takes all hex digits after it, and b is one.
  const Case cases[] = {
      {"a\\ b", "a b"},
      {"a\\:b", "a:b"},
      {"a\\*b", "a\\*b"},
      {"a\\-b", "a-b"},
      {"ab\\", "ab"},
      {"\\\\", "\\"},
      {"a\\\xE3\x80\x80"
       "b",
       "a\xE3\x80\x80"
       "b"},
  };
  for (const Case& c : cases) EXPECT_EQ(interpret_escape(c.word), c.expected) << c.word;
}

TEST(StrictGrammar, NestingIsLimited) {
  // A hundred levels pass and one more fails; groups, groups after a field and NOT are held to the
  // same limit.
  EXPECT_EQ(strict(repeat("(", 100) + "a" + repeat(")", 100)), "a");
  EXPECT_EQ(strict(repeat("(", 101) + "a" + repeat(")", 101)), kFail);
  EXPECT_EQ(strict(repeat("f:(", 100) + "a" + repeat(")", 100)), "\"f\":a");
  EXPECT_EQ(strict(repeat("f:(", 101) + "a" + repeat(")", 101)), kFail);
  // Nested NOTs do not cancel out, so a hundred of them print as a hundred one-member clauses.
  EXPECT_EQ(strict(repeat("NOT ", 100) + "a"), repeat("(-", 100) + "a" + repeat(")", 100));
  EXPECT_EQ(strict(repeat("NOT ", 101) + "a"), kFail);
  // Far too deep, and unbalanced groups that each try the boolean form first:
  // both end quickly instead of exhausting the stack or backtracking
  // exponentially.
  EXPECT_EQ(strict(repeat("(", 100000) + "a"), kFail);
  EXPECT_EQ(strict(repeat("(a ", 100) + "b"), kFail);
  EXPECT_EQ(strict(repeat("(a (", 50) + "b"), kFail);
}

}  // namespace
}  // namespace tessivo
