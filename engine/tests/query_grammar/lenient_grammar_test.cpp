/*
 * Feeds well-formed and broken query strings to parse_query_lenient and checks both parts of its
 * result, the recovered tree and the list of errors with their positions. A table pins exact trees
 * and errors, and separate tests look at leaf kinds, whitespace inside a set and the nesting limit
 * of 100. The last test joins random pieces and also runs parse_query on them, whose result it
 * ignores. Trees are mostly compared through to_string, so a change in the printed form fails here
 * too.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tessivo/query_grammar/query_grammar.h"

namespace tessivo {
namespace {

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

constexpr std::string_view kNotAsTerm = "parsed keyword NOT as term. It should be quoted";
constexpr std::string_view kFieldAsTerm = "parsed possible invalid field as term";
constexpr std::string_view kRegexFollower =
    "expected whitespace, closing parenthesis, or end of input";
// Reported behind the term, not at the operator: "AND a" gives position 5, the length of the
// query.
constexpr std::string_view kOperatorFirst = "Found unexpected boolean operator before term";

TEST(LenientGrammar, RecoversAndReportsPositions) {
  struct Case {
    std::string_view query;
    std::string_view tree;
    // Compared as a whole list, so order and number count: "[a TO" must give two errors, both at
    // 5.
    std::vector<LenientError> errors;
  };
  // Positions are zero-based byte offsets, and something missing at the end is reported at the
  // query's length, as 4 for "(a b". In printed ranges a square bracket includes the bound and a
  // brace excludes it. An open side prints as "*" with a brace, even where the query wrote "[*",
  // while an upper bound without its delimiter counts as included: "{a TO b" ends in "]".
  const Case cases[] = {
      {"", "<emptyclause>", {}},
      {" \xE3\x80\x80 ", "<emptyclause>", {}},
      {"a)", "a", {{1, "unparsed end of query"}}},
      {"(a b", "(*a *b)", {{4, "expected ')'"}}},
      {"()", "<emptyclause>", {{1, "expected word"}}},
      {"\"ab", "\"ab\"", {{3, "missing delimiter \\\""}}},
      {"'ab", "'ab'", {{3, "missing delimiter \\'"}}},
      {"a\"b", "a\"b", {}},
      {"AND a", "a", {{5, std::string(kOperatorFirst)}}},
      {"a AND", "(*a *AND)", {}},
      {"NOT", "NOT", {{0, std::string(kNotAsTerm)}}},
      {"a NOT", "(*a *NOT)", {{2, std::string(kNotAsTerm)}}},
      {"f:NOT", "\"f\":NOT", {}},
      {"a:", "<emptyclause>", {{2, "expected word"}}},
      {"f:IN [a b", "\"f\": IN [\"a\" \"b\"]", {{9, "missing ]"}}},
      {"f:IN [a  b]", "\"f\": IN [\"a\" \"b\"]", {}},
      {"f:IN [\"a\"b]", "\"f\": IN [\"a\" \"b\"]", {{9, "missing space"}}},
      {"IN[a]", "IN [\"a\"]", {}},
      {"[a TO", "[\"a\" TO \"*\"}", {{5, "expected word"}, {5, "missing range delimiter"}}},
      {"[TO b]", "{\"*\" TO \"b\"]", {{4, "missing keyword TO"}}},
      {"{a TO b", "{\"a\" TO \"b\"]", {{7, "missing range delimiter"}}},
      {"[* TO b}", "{\"*\" TO \"b\"}", {}},
      {">=", "{\"*\" TO \"*\"}", {{2, "expected word"}}},
      {"age:<5", "\"age\":{\"*\" TO \"5\"}", {}},
      {"/ab", "/ab/", {{3, "missing delimiter /"}}},
      {"/a/b", "(*/a/ *b)", {{3, std::string(kRegexFollower)}, {3, "missing space"}}},
      {"a:b:c", "\"a\":b:c", {{2, std::string(kFieldAsTerm)}}},
      {":a", ":a", {{0, std::string(kFieldAsTerm)}}},
      {"a\\:b", "a:b", {}},
      {"a^1", "a", {}},
      {"a^2", "(a)^2", {}},
      {"a NOT b", "(*a -b)", {}},
      {"a - b", "(*a -b)", {}},
      {"title:-abc", "\"title\":-abc", {}},
      {"-5", "(-5)", {}},
      {"a(b a[b]", "(*a(b *a[b])", {}},
      {"f:(a b", "(*\"f\":a *\"f\":b)", {{6, "expected ')'"}}},
      {"f:*", "$exists(\"f\")", {}},
      {"\"a b\"~3 c*", "(*\"a b\"~3 *c*)", {}},
      {"a OR b AND c", "(?a ?(+b +c))", {}},
  };
  for (const Case& c : cases) {
    auto [ast, errors] = parse_query_lenient(c.query);
    EXPECT_EQ(to_string(ast), c.tree) << c.query;
    EXPECT_EQ(errors, c.errors) << c.query;
  }
}

TEST(LenientGrammar, KeepsAPatternFollowedByAWord) {
  // Both leaves print with slashes or without; check their kinds.
  auto [ast, errors] = parse_query_lenient("/a/b");
  ASSERT_EQ(ast.kind(), UserInputAst::Kind::Clause);
  // Must stop the test on failure, since both members are indexed below.
  ASSERT_EQ(ast.members().size(), 2u);
  // std::get throws if the leaf holds another alternative, so this checks the kind as well as the
  // text.
  EXPECT_EQ(std::get<LeafRegex>(ast.members()[0].ast->leaf()).pattern, "a");
  EXPECT_EQ(std::get<UserInputLiteral>(ast.members()[1].ast->leaf()).phrase, "b");
}

TEST(LenientGrammar, SetEndsAtWhitespaceThatDoesNotSeparate) {
  // U+3000 is neither a separator nor a word character: the set stops there
  // and the rest is reported at the top level.
  auto [ast, errors] = parse_query_lenient("f:IN [a \xE3\x80\x80]");
  EXPECT_EQ(to_string(ast), "\"f\": IN [\"a\"]");
  // back() on an empty vector is undefined, hence the assertion first.
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back().message, "unparsed end of query");
}

TEST(LenientGrammar, NestingLimitReadsFurtherGroupsAsText) {
  {
    auto [ast, errors] = parse_query_lenient(repeat("(", 100) + "a" + repeat(")", 100));
    EXPECT_EQ(to_string(ast), "a");
    EXPECT_TRUE(errors.empty());
  }
  {
    // The 101st parenthesis is the start of the word; only the extra ")" is
    // reported.
    std::string query = repeat("(", 101) + "a" + repeat(")", 101);
    auto [ast, errors] = parse_query_lenient(query);
    EXPECT_EQ(to_string(ast), "(a");
    // The query has 203 bytes: 100 of the closing parentheses match the open groups, and the last
    // one, at 202, is left over.
    EXPECT_EQ(errors, (std::vector<LenientError>{{query.size() - 1, "unparsed end of query"}}));
  }
  {
    // A NOT beyond the limit is the term negated by the innermost NOT, without
    // the keyword message.
    auto [ast, errors] = parse_query_lenient(repeat("NOT ", 101) + "a");
    // 100 negations nest, and the 101st NOT is the innermost term. 99 parentheses close before "
    // *a", which therefore joins the outermost clause.
    EXPECT_EQ(to_string(ast), "(-" + repeat("(-", 99) + "NOT" + repeat(")", 99) + " *a)");
    EXPECT_TRUE(errors.empty());
  }
  {
    auto [ast, errors] = parse_query_lenient(repeat("(", 100000) + "a");
    // Only the 100 groups really opened miss their end; the other 99900 parentheses belong to the
    // word.
    EXPECT_EQ(errors.size(), 100u);
    for (const LenientError& e : errors) EXPECT_EQ(e.message, "expected ')'");
  }
}

// Random texts over the grammar's own characters: neither parser may crash or
// read out of bounds (the sanitizers watch), and every lenient position lies
// in the query.
TEST(LenientGrammar, RandomTextsNeverBreakEitherParser) {
  // Keywords and multi-byte characters are added whole, as random single bytes would seldom form
  // them. The byte 0xFF never occurs in valid UTF-8.
  const std::string_view pieces[] = {
      "a",    "b",  "1",  "-",    "+",   ":",    "(",  ")", "[",        "]",
      "{",    "}",  "\"", "'",    "\\",  "*",    "^",  "~", "/",        " ",
      "\t",   "TO", "IN", "AND ", "OR ", "NOT ", ">=", "<", "\xC3\xA9", "\xE3\x80\x80",
      "\xFF", ".",  "2",
  };
  const uint32_t seed = 20261218;
  std::mt19937 rng(seed);
  // Both bounds are inclusive, hence the - 1.
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> length(0, 24);
  for (int round = 0; round < 5000; ++round) {
    std::string query;
    for (int n = length(rng); n > 0; --n) query += pieces[pick(rng)];
    // Carries the query itself, because the standard leaves the distributions' algorithm to the
    // library and a seed alone may not reproduce the text elsewhere.
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round) + ": " + query);
    auto [ast, errors] = parse_query_lenient(query);
    // Equality is allowed, since errors at the end of input carry the query's size.
    for (const LenientError& e : errors) ASSERT_LE(e.pos, query.size());
    (void)parse_query(query);
  }
}

}  // namespace
}  // namespace tessivo
