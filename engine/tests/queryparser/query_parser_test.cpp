// The query parser over a small schema: logical trees of typed words,
// phrases, ranges, sets and regexes, the strict and lenient entry points,
// and parsed queries searched next to the same queries built by hand.
#include "tessivo/queryparser/query_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "query/doc_index_support.h"
#include "tessivo/collector/basic_collectors.h"
#include "tessivo/indexing/json_indexing.h"
#include "tessivo/query/automaton_query.h"
#include "tessivo/query/fast_field_range.h"
#include "tessivo/query/phrase_query.h"
#include "tessivo/query/simple_queries.h"
#include "tessivo/query/term_query.h"
#include "tessivo/query_grammar/query_grammar.h"

namespace tessivo {
namespace {

// title: text with positions; flat: text without positions; n: indexed u64;
// ip: indexed address.
Schema parser_schema() {
  SchemaBuilder b = Schema::builder();
  b.add_text_field("title", TOKENIZED_TEXT);
  // Frequencies without positions, so a phrase on flat has no word order to check and is refused.
  b.add_text_field("flat", TextOptions().set_indexing_options(
                               TextFieldIndexing().set_index_option(IndexRecordOption::WithFreqs)));
  b.add_field(FieldEntry::new_u64("n", NumericOptions{.indexed = true}));
  b.add_field(FieldEntry::new_ip_addr("ip", IpAddrOptions{.indexed = true}));
  return b.build();
}

// Holds one schema and its field handles; the tests make their own parsers with the default fields
// they need, as the defaults decide what a word without a field means. The helpers turn parses and
// terms into debug text, so expected trees can be put together from terms rather than written out.
class QueryParserTest : public ::testing::Test {
 protected:
  QueryParserTest()
      : schema_(parser_schema()),
        title_(schema_.get_field("title").value()),
        flat_(schema_.get_field("flat").value()),
        n_(schema_.get_field("n").value()),
        ip_(schema_.get_field("ip").value()) {}

  // An empty list is accepted and leaves a word without a field unresolvable, as the bare "lamp"
  // in FieldsAreResolvedByNameAndType expects.
  QueryParser parser(std::vector<Field> defaults) const {
    return QueryParser(schema_, std::move(defaults), TokenizerManager());
  }
  // The logical tree of a lenient parse and its errors.
  static std::pair<std::string, std::vector<QueryParserError>> logical(const QueryParser& p,
                                                                       std::string_view text) {
    // The grammar errors are checked here and not returned, so the errors a test sees come from
    // resolving fields and values alone. A query with broken syntax does not belong in this
    // helper.
    auto [ast, grammar_errors] = parse_query_lenient(text);
    EXPECT_TRUE(grammar_errors.empty()) << text;
    auto [tree, errors] = p.compute_logical_ast_lenient(ast);
    return {tree.debug_string(), std::move(errors)};
  }
  // Builds the title term as given, without the analyzer; pass the lowercase form that an analyzed
  // word would have.
  std::string word(std::string_view w) const {
    return Term::from_field_text(title_, w).debug_string();
  }

  // Must stay ahead of the field handles: members are initialized in the order of their
  // declaration, and the handles are looked up in schema_.
  Schema schema_;
  Field title_, flat_, n_, ip_;
};

TEST_F(QueryParserTest, ALoneExcludedWordIsRefusedStrictlyAndMatchesAllButItLeniently) {
  const QueryParser p = parser({title_});
  auto strict = p.parse_query("-lamp");
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error(), QueryParserError::all_but_query_forbidden());
  EXPECT_EQ(strict.error().to_string(), "Invalid query: Only excluding terms given");

  auto [query, errors] = p.parse_query_lenient("-lamp");
  EXPECT_EQ(errors, std::vector{QueryParserError::all_but_query_forbidden()});
  const auto* boolean = dynamic_cast<const BooleanQuery*>(query.get());
  ASSERT_NE(boolean, nullptr);
  // The lenient query joins the excluded word with a clause over all documents. Without that
  // second clause the exclusion would have nothing to take away from.
  ASSERT_EQ(boolean->clauses().size(), 2u);
  EXPECT_EQ(boolean->clauses()[0].first, Occur::MustNot);
  EXPECT_EQ(boolean->clauses()[0].second->debug_string(),
            TermQuery(Term::from_field_text(title_, "lamp"), IndexRecordOption::WithFreqs)
                .debug_string());
  EXPECT_EQ(boolean->clauses()[1].first, Occur::Should);
  EXPECT_NE(dynamic_cast<const AllQuery*>(boolean->clauses()[1].second.get()), nullptr);

  // A positive word the analyzer drops leaves the query all-negative too.
  auto punct = p.parse_query("!! -lamp");
  ASSERT_FALSE(punct.has_value());
  EXPECT_EQ(punct.error(), QueryParserError::all_but_query_forbidden());
}

TEST_F(QueryParserTest, AWordSearchesEveryDefaultFieldItsTypeAccepts) {
  const Term text_42 = Term::from_field_text(title_, "42");
  const Term u64_42 = Term::from_field_u64(n_, 42);
  struct Case {
    std::vector<Field> defaults;
    std::string_view word;
    std::string tree;
    std::vector<QueryParserError> errors;
  };
  // A value that does not fit one default field is forgiven if another field takes it: lamp is no
  // number, yet with title beside n no error appears. With n alone the same word gives the error
  // and an empty tree. Where both fit, as with 42, the tree holds a term for each. The word !!
  // leaves no tokens, which gives an empty tree but no error.
  const Case cases[] = {
      {{title_, n_}, "lamp", word("lamp"), {}},
      {{title_, n_}, "42", "(" + text_42.debug_string() + " " + u64_42.debug_string() + ")", {}},
      {{n_},
       "lamp",
       "<emptyclause>",
       {QueryParserError::expected_int(ParseIntErrorKind::InvalidDigit)}},
      {{n_}, "+7", Term::from_field_u64(n_, 7).debug_string(), {}},
      {{title_}, "!!", "<emptyclause>", {}},
  };
  for (const Case& c : cases) {
    const QueryParser p = parser(c.defaults);
    // The literal goes in directly, past the grammar, which would read the plus of +7 as a mark
    // instead of a part of the number.
    auto [tree, errors] =
        p.compute_logical_ast_from_leaf_lenient(UserInputLiteral{.phrase = std::string(c.word)});
    ASSERT_TRUE(tree.has_value()) << c.word;
    EXPECT_EQ(tree->debug_string(), c.tree) << c.word;
    EXPECT_EQ(errors, c.errors) << c.word;
  }
}

TEST_F(QueryParserTest, FieldsAreResolvedByNameAndType) {
  const QueryParser p = parser({});
  // An IPv4 address is looked up in its IPv6-mapped form: ten zero bytes, two 0xFF bytes, then the
  // four octets.
  Ipv6Addr mapped{};
  mapped[10] = 0xFF;
  mapped[11] = 0xFF;
  mapped[12] = 192;
  mapped[13] = 168;
  mapped[14] = 0;
  mapped[15] = 7;
  struct Case {
    std::string_view query;
    std::string tree;
    std::vector<QueryParserError> errors;
  };
  // Words pass through the field's analyzer, so Red becomes red, while title.sub is reported under
  // its full dotted name. A prefix phrase needs at least two tokens and "lamp" gives one. A boost
  // of 1.0 leaves no trace in the tree, so in (Lamp^2 old^1.0) just lamp carries a factor.
  const Case cases[] = {
      {"ip:192.168.0.7", Term::from_field_ip_addr(ip_, mapped).debug_string(), {}},
      {"ip:lamp", "<emptyclause>", {QueryParserError::ip_format_error()}},
      {"lamp", "<emptyclause>", {QueryParserError::no_default_field_declared()}},
      {"colour:red", "<emptyclause>", {QueryParserError::field_does_not_exist("colour")}},
      {"title.sub:red", "<emptyclause>", {QueryParserError::field_does_not_exist("title.sub")}},
      {"flat:\"red lamp\"",
       "<emptyclause>",
       {QueryParserError::field_does_not_have_positions_indexed("flat")}},
      {"title:\"lamp\"*",
       "<emptyclause>",
       {QueryParserError::phrase_prefix_requires_at_least_two_terms("lamp", "default")}},
      {"title:\"Red lamp\"~2", "\"[(0, " + word("red") + "), (1, " + word("lamp") + ")]\"~2", {}},
      {"title:\"red la\"*", "\"[(0, " + word("red") + "), (1, " + word("la") + ")]\"*", {}},
      {"title:(Lamp^2 old^1.0)", "(" + word("lamp") + "^2 " + word("old") + ")", {}},
  };
  for (const Case& c : cases) {
    auto [tree, errors] = logical(p, c.query);
    EXPECT_EQ(tree, c.tree) << c.query;
    EXPECT_EQ(errors, c.errors) << c.query;
  }
}

TEST_F(QueryParserTest, ClauseMarksFollowTheTextAndTheConjunctionSetting) {
  QueryParser p = parser({title_});
  EXPECT_EQ(logical(p, "red lamp").first, "(" + word("red") + " " + word("lamp") + ")");
  EXPECT_EQ(logical(p, "+red lamp -old").first,
            "(+" + word("red") + " " + word("lamp") + " -" + word("old") + ")");
  // The setting changes the parser for later parses too, so the checks of the default behaviour
  // have to come before it. From here on a word without a mark counts as required.
  p.set_conjunction_by_default();
  EXPECT_EQ(logical(p, "red lamp").first, "(+" + word("red") + " +" + word("lamp") + ")");
  // The field's factor is applied to the term itself, so lamp prints with ^3 although the query
  // text has no boost.
  p.set_field_boost(title_, 3.0f);
  EXPECT_EQ(logical(p, "lamp").first, word("lamp") + "^3");
}

TEST_F(QueryParserTest, RangesAndSetsReadTheirBoundsByFieldType) {
  const QueryParser p = parser({});
  const auto u = [this](uint64_t v) { return Term::from_field_u64(n_, v).debug_string(); };
  struct Case {
    std::string_view query;
    std::string tree;
    std::vector<QueryParserError> errors;
  };
  // A bound that cannot be read is reported and then treated as open: [a TO 5] on n becomes
  // everything up to 5. A text bound must give a single token, so red-lamp, which splits in two,
  // ends up open as well. With both ends written as stars the tree is empty, without an error. A
  // set drops the elements it cannot read, with one error for each, and keeps the rest in their
  // order, even if none remain.
  const Case cases[] = {
      {"n:[10 TO *]", "(Included(" + u(10) + ") TO Unbounded)", {}},
      {"n:{10 TO 20}", "(Excluded(" + u(10) + ") TO Excluded(" + u(20) + "))", {}},
      {"n:[* TO *]", "<emptyclause>", {}},
      {"n:[a TO 5]",
       "(Unbounded TO Included(" + u(5) + "))",
       {QueryParserError::expected_int(ParseIntErrorKind::InvalidDigit)}},
      {"title:[a TO b]", "(Included(" + word("a") + ") TO Included(" + word("b") + "))", {}},
      {"title:[red-lamp TO z]",
       "(Unbounded TO Included(" + word("z") + "))",
       {QueryParserError::unsupported_query(
           "Range query boundary cannot have multiple tokens: \"red-lamp\" [[" + word("red") +
           ", " + word("lamp") + "]].")}},
      {"colour:[a TO b]", "<emptyclause>", {QueryParserError::field_does_not_exist("colour")}},
      {"n: IN [3 x 1]",
       "IN [" + u(3) + ", " + u(1) + "]",
       {QueryParserError::expected_int(ParseIntErrorKind::InvalidDigit)}},
      {"n: IN [x y]",
       "IN []",
       {QueryParserError::expected_int(ParseIntErrorKind::InvalidDigit),
        QueryParserError::expected_int(ParseIntErrorKind::InvalidDigit)}},
  };
  for (const Case& c : cases) {
    auto [tree, errors] = logical(p, c.query);
    EXPECT_EQ(tree, c.tree) << c.query;
    EXPECT_EQ(errors, c.errors) << c.query;
  }
}

TEST_F(QueryParserTest, ASetListsTenElementsThenCountsTheRest) {
  // Ten is the last count printed in full; 11 ends in "(1 more)" and 13 in "(3 more)".
  for (size_t count : {10u, 11u, 13u}) {
    LeafSet set{.field = "n"};
    std::string expected = "IN [";
    for (size_t i = 1; i <= count; ++i) {
      set.elements.push_back(std::to_string(i));
      // Counting starts at 1, so this takes the first ten elements, and the comma is left out
      // before the first.
      if (i <= 10) expected += (i > 1 ? ", " : "") + Term::from_field_u64(n_, i).debug_string();
    }
    if (count > 10) expected += ", ... (" + std::to_string(count - 10) + " more)";
    expected += "]";
    auto [tree, errors] = parser({}).compute_logical_ast_from_leaf_lenient(set);
    ASSERT_TRUE(tree.has_value());
    EXPECT_EQ(tree->debug_string(), expected) << count;
    EXPECT_TRUE(errors.empty());
  }
}

TEST_F(QueryParserTest, RegexesAreRefusedUnlessAllowedAndOnTextFieldsOnly) {
  QueryParser p = parser({});
  const auto refused = [](std::string text) {
    return std::vector{QueryParserError::unsupported_query(std::move(text))};
  };
  // The permission is checked before the field: colour does not exist, yet the first answer is
  // that regexes are not allowed. Once they are, the same query reports the missing field.
  EXPECT_EQ(logical(p, "colour:/a.*/").second, refused("Regex queries are not allowed."));
  p.set_regexes_allowed(true);
  EXPECT_EQ(logical(p, "colour:/a.*/").second,
            std::vector{QueryParserError::field_does_not_exist("colour")});
  EXPECT_EQ(logical(p, "n:/1.*/").second, refused("Regex query only supported on text fields"));
  EXPECT_EQ(logical(p, "title.x:/a/").second, refused("Regex query does not support json paths."));
  auto [tree, errors] = logical(p, "title:/la.*p/");
  EXPECT_TRUE(errors.empty());
  // The comparison stops after the field and leaves open how the pattern is printed.
  EXPECT_TRUE(tree.starts_with("Regex(" + title_.debug_string() + ", ")) << tree;
  auto query = p.parse_query("title:/la.*p/");
  ASSERT_TRUE(query.has_value());
  EXPECT_NE(dynamic_cast<const RegexQuery*>(query->get()), nullptr);
}

TEST_F(QueryParserTest, StrictAndLenientEntryPointsReportErrorsTheirWay) {
  const QueryParser p = parser({n_});
  auto syntax = p.parse_query("title:-abc");
  ASSERT_FALSE(syntax.has_value());
  // The strict syntax error carries the whole query, not just the part that could not be read.
  EXPECT_EQ(syntax.error(), QueryParserError::syntax_error("title:-abc"));

  // Only the leftmost failure strictly; every failure leniently.
  auto first = p.parse_query("a 3 b");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), QueryParserError::expected_int(ParseIntErrorKind::InvalidDigit));
  auto [query, errors] = p.parse_query_lenient("a 3 b");
  EXPECT_EQ(errors,
            std::vector(2, QueryParserError::expected_int(ParseIntErrorKind::InvalidDigit)));
  // Not simplified: the clause keeps its one surviving member.
  const auto* survivor = dynamic_cast<const BooleanQuery*>(query.get());
  ASSERT_NE(survivor, nullptr);
  ASSERT_EQ(survivor->clauses().size(), 1u);
  EXPECT_EQ(survivor->clauses()[0].second->debug_string(),
            TermQuery(Term::from_field_u64(n_, 3), IndexRecordOption::WithFreqs).debug_string());

  // The lenient grammar goes on after a broken range and reports where it stumbled; the check
  // looks for the position wording without fixing the number.
  auto [recovered, grammar_errors] = p.parse_query_lenient("[TO 5]");
  ASSERT_FALSE(grammar_errors.empty());
  EXPECT_EQ(grammar_errors.front().kind(), QueryParserError::Kind::SyntaxError);
  EXPECT_NE(grammar_errors.front().to_string().find(" at position "), std::string::npos);

  // Blank input is no error on the strict path, even without a word to search for; it converts to
  // an EmptyQuery.
  for (std::string_view blank : {"", "   "}) {
    auto empty = p.parse_query(blank);
    ASSERT_TRUE(empty.has_value());
    EXPECT_NE(dynamic_cast<const EmptyQuery*>(empty->get()), nullptr);
  }
}

TEST_F(QueryParserTest, OnlyTheStrictEntryPointFlattensNestedClauses) {
  const QueryParser p = parser({title_});
  auto flat = p.parse_query("a (b c)");
  ASSERT_TRUE(flat.has_value());
  const auto* strict = dynamic_cast<const BooleanQuery*>(flat->get());
  ASSERT_NE(strict, nullptr);
  // b and c move up beside a, all three optional, and since no clause is required at least one of
  // them has to match.
  EXPECT_EQ(strict->clauses().size(), 3u);
  EXPECT_EQ(strict->minimum_should_match(), 1u);

  auto [nested, errors] = p.parse_query_lenient("a (b c)");
  EXPECT_TRUE(errors.empty());
  const auto* lenient = dynamic_cast<const BooleanQuery*>(nested.get());
  ASSERT_NE(lenient, nullptr);
  // Here a and the clause of b and c stay two members, so code that counts clauses gets different
  // numbers from the two entry points for the same text.
  ASSERT_EQ(lenient->clauses().size(), 2u);
  EXPECT_NE(dynamic_cast<const BooleanQuery*>(lenient->clauses()[1].second.get()), nullptr);

  auto must = p.parse_query("+a (b c)");
  ASSERT_TRUE(must.has_value());
  const auto* kept = dynamic_cast<const BooleanQuery*>(must->get());
  ASSERT_NE(kept, nullptr);
  // The required a keeps the optional group from being flattened. With a required clause present
  // the optional one need not match, hence the minimum of 0.
  EXPECT_EQ(kept->clauses().size(), 2u);
  EXPECT_EQ(kept->minimum_should_match(), 0u);
}

// Drives simplify(), trim_ast() and the boost factory on trees built by hand, with short lambdas
// for leaves, clauses and marked children. simplify() merges nested clauses where the marks allow
// it, while trim_ast() gives no tree at all when a clause holds nothing but empty members.
TEST(LogicalAst, SimplifyTrimAndBoost) {
  const Field f{0};
  const auto leaf = [f](std::string_view w) {
    return LogicalAst::leaf(Term::from_field_text(f, w));
  };
  const auto clause = [](std::vector<LogicalAst::Child> c) {
    return LogicalAst::clause(std::move(c));
  };
  const auto pair = [](Occur o, LogicalAst a) { return LogicalAst::Child(o, std::move(a)); };
  const std::string a = Term::from_field_text(f, "a").debug_string();
  const std::string b = Term::from_field_text(f, "b").debug_string();
  const std::string c = Term::from_field_text(f, "c").debug_string();

  std::vector<LogicalAst::Child> inner;
  inner.push_back(pair(Occur::Should, leaf("b")));
  inner.push_back(pair(Occur::Should, leaf("c")));
  std::vector<LogicalAst::Child> outer;
  outer.push_back(pair(Occur::Should, leaf("a")));
  outer.push_back(pair(Occur::Should, clause(std::move(inner))));
  outer.push_back(pair(Occur::Must, LogicalAst()));
  // The optional clause is spliced into its optional parent and the empty required member goes.
  // That member does not count as a required sibling either, or b and c would have stayed nested
  // as in the next case.
  EXPECT_EQ(clause(std::move(outer)).simplify().debug_string(), "(" + a + " " + b + " " + c + ")");

  // Should members nested under a clause with a Must member stay nested;
  // Must members of a Must child are spliced.
  std::vector<LogicalAst::Child> optional_inner;
  optional_inner.push_back(pair(Occur::Should, leaf("b")));
  optional_inner.push_back(pair(Occur::Should, leaf("c")));
  std::vector<LogicalAst::Child> required_inner;
  required_inner.push_back(pair(Occur::Must, leaf("c")));
  std::vector<LogicalAst::Child> mixed;
  mixed.push_back(pair(Occur::Must, leaf("a")));
  mixed.push_back(pair(Occur::Should, clause(std::move(optional_inner))));
  mixed.push_back(pair(Occur::Must, clause(std::move(required_inner))));
  // The term c appears twice in the result: simplify() moves members up but does not merge equal
  // ones.
  EXPECT_EQ(clause(std::move(mixed)).simplify().debug_string(),
            "(+" + a + " (" + b + " " + c + ") +" + c + ")");

  std::vector<LogicalAst::Child> not_inner;
  not_inner.push_back(pair(Occur::MustNot, leaf("b")));
  std::vector<LogicalAst::Child> not_outer;
  not_outer.push_back(pair(Occur::MustNot, clause(std::move(not_inner))));
  not_outer.push_back(pair(Occur::MustNot, LogicalAst()));
  // Excluded members are left as they are. Splicing the inner exclusion of b into the outer clause
  // would turn a double exclusion into a single one, and even the empty member stays.
  EXPECT_EQ(clause(std::move(not_outer)).simplify().debug_string(),
            "(-(-" + b + ") -<emptyclause>)");

  // A factor of 1 adds no node, so the result is the leaf itself.
  EXPECT_EQ(LogicalAst::boost(leaf("a"), 1.0f).kind(), LogicalAst::Kind::Leaf);
  EXPECT_EQ(LogicalAst::boost(leaf("a"), 1.5f).debug_string(), a + "^1.5");

  std::vector<LogicalAst::Child> empties;
  empties.push_back(pair(Occur::Should, LogicalAst()));
  empties.push_back(pair(Occur::Must, LogicalAst()));
  EXPECT_FALSE(trim_ast(clause(std::move(empties))).has_value());
  // Emptiness does not pass through a boost: the conversion keeps the BoostQuery instead of
  // reducing the whole to an empty query.
  auto boosted_empty = convert_to_query({}, LogicalAst::boost(LogicalAst(), 2.0f));
  const auto* boost = dynamic_cast<const BoostQuery*>(boosted_empty.get());
  EXPECT_NE(boost, nullptr);
}

TEST(LogicalAst, FuzzyFieldsGiveFuzzyTermQueries) {
  const Field fuzzy{0}, plain{1};
  // The settings are keyed by field id, not by name, and a field without an entry gets an ordinary
  // term query.
  std::unordered_map<uint32_t, Fuzzy> settings{{fuzzy.id, Fuzzy{false, 1, true}}};
  auto q = convert_to_query(settings, LogicalAst::leaf(Term::from_field_text(fuzzy, "lamp")));
  EXPECT_NE(dynamic_cast<const FuzzyTermQuery*>(q.get()), nullptr);
  auto t = convert_to_query(settings, LogicalAst::leaf(Term::from_field_text(plain, "lamp")));
  EXPECT_NE(dynamic_cast<const TermQuery*>(t.get()), nullptr);
}

TEST(QueryParserJson, WordsOnJsonPathsGiveTypedAndTextTerms) {
  SchemaBuilder b = Schema::builder();
  const Field title = b.add_text_field("title", TOKENIZED_TEXT);
  const Field attrs = b.add_field(FieldEntry::new_json("attrs", JsonObjectOptions(TOKENIZED_TEXT)));
  const QueryParser p(b.build(), {title, attrs}, TokenizerManager());
  // The path goes in first and the text after it; the order matters because append_type_and_str()
  // adds to what the term already holds.
  const auto text_term = [attrs](std::string_view path, std::string_view text) {
    Term t = Term::from_field_json_path(attrs, path, false);
    t.append_type_and_str(text);
    return t.debug_string();
  };
  // Reads 42 as a typed value for the expected tree. value() throws if the text gives no such
  // value, which ends the test here and not in a later comparison.
  const Term size_value = indexing::convert_to_fast_value_and_append_to_json_term(
                              Term::from_field_json_path(attrs, "size", false), "42", true)
                              .value();
  struct Case {
    std::string_view query;
    std::string tree;
  };
  // On a JSON path 42 may be a number or a word, so both terms are searched, whereas Red and the
  // range bounds give text terms alone. For "colour:red" the other default field, title, plays no
  // part; the unknown name becomes the path in attrs.
  const Case cases[] = {
      {"attrs.colour:Red", text_term("colour", "red")},
      // A typed value comes before the text term.
      {"attrs.size:42", "(" + size_value.debug_string() + " " + text_term("size", "42") + ")"},
      // A field that does not exist is a path inside the default JSON field.
      {"colour:red", text_term("colour", "red")},
      {"attrs.colour:\"dark red\"~3",
       "\"[(0, " + text_term("colour", "dark") + "), (1, " + text_term("colour", "red") + ")]\""},
      {"attrs.colour:[a TO b]", "(Included(" + text_term("colour", "a") + ") TO Included(" +
                                    text_term("colour", "b") + "))"},
  };
  for (const Case& c : cases) {
    auto [ast, grammar_errors] = parse_query_lenient(c.query);
    auto [tree, errors] = p.compute_logical_ast_lenient(ast);
    EXPECT_EQ(tree.debug_string(), c.tree) << c.query;
    // The message is evaluated when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(errors.empty()) << c.query << ": " << errors.front().to_string();
  }
}

TEST_F(QueryParserTest, LeavesTheParserCannotResolveGiveNoTree) {
  const QueryParser p = parser({title_});
  struct Case {
    UserInputLeaf leaf;
    QueryParserError error;
  };
  // The default field title does not help here: a set or a range without a field is refused rather
  // than tried on the defaults. A refused leaf comes back as no tree at all, unlike the empty
  // clause that compute_logical_ast_lenient() gives for "colour:[a TO b]".
  const Case cases[] = {
      {LeafExists{"title"}, QueryParserError::unsupported_query(
                                "Exists queries are not supported by the query parser.")},
      {LeafSet{.elements = {"a"}},
       QueryParserError::unsupported_query("Set query need to target a specific field.")},
      {LeafRange{.lower = UserInputBound::inclusive("a"), .upper = UserInputBound::unbounded()},
       QueryParserError::unsupported_query("Range query need to target a specific field.")},
      {LeafSet{.field = "colour", .elements = {"a"}},
       QueryParserError::field_does_not_exist("colour")},
  };
  for (const Case& c : cases) {
    auto [tree, errors] = p.compute_logical_ast_from_leaf_lenient(c.leaf);
    EXPECT_FALSE(tree.has_value()) << c.error.to_string();
    EXPECT_EQ(errors, std::vector{c.error});
  }
  // A tree built by the caller: converted without flattening.
  auto built = p.build_query_from_user_input_ast(parse_query("a (b c)").value());
  ASSERT_TRUE(built.has_value());
  const auto* boolean = dynamic_cast<const BooleanQuery*>(built->get());
  ASSERT_NE(boolean, nullptr);
  EXPECT_EQ(boolean->clauses().size(), 2u);
  // Leaving out the flattening does not leave out the check for exclusions: the strict variant
  // refuses the tree, and the lenient one below reports the same error beside its query.
  auto refused = p.build_query_from_user_input_ast(parse_query("-a").value());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), QueryParserError::all_but_query_forbidden());
  auto [lenient, errors] = p.build_query_from_user_input_ast_lenient(parse_query("-a").value());
  EXPECT_EQ(errors, std::vector{QueryParserError::all_but_query_forbidden()});
}

// Parsed queries find the documents their hand-built equivalents find.
TEST_F(QueryParserTest, ParsedQueriesFindWhatDirectQueriesFind) {
  // The position in this list is also the value of n. The first five titles go into one segment
  // and the other three into a second, so a query has to find its documents across both.
  const char* titles[] = {"red lamp", "old red chair", "lamp shade",  "blue lamp on red table",
                          "chair",    "red old lamp",  "green shade", "lamp"};
  query_testing::DocSegment first, second;
  for (uint64_t i = 0; i < std::size(titles); ++i) {
    CompactDoc doc;
    doc.add_text(title_, titles[i]);
    doc.add_u64(n_, i);
    (i < 5 ? first : second).docs.push_back(std::move(doc));
  }
  // Deletes the first document of the second segment, "red old lamp" with n 5; positions start
  // again at 0 in each segment.
  second.deleted = {0};
  Index index = query_testing::index_of_docs(schema_, {std::move(first), std::move(second)});
  auto reader = index.reader_builder().reload_policy(ReloadPolicy::Manual).try_into();
  ASSERT_TRUE(reader.has_value());
  const Searcher searcher = reader->searcher();
  const QueryParser p = QueryParser::for_index(index, {title_});

  const auto term = [this](std::string_view w) {
    return std::make_unique<TermQuery>(Term::from_field_text(title_, w),
                                       IndexRecordOption::WithFreqs);
  };
  const auto u = [this](uint64_t v) { return Term::from_field_u64(n_, v); };
  // Collects addresses into a set, so the order of the hits does not affect the comparison. A
  // failed search is reported and gives an empty set, which the check for a non-empty result below
  // catches for the direct queries.
  const auto docs = [&searcher](const Query& q) {
    auto found = searcher.search(q, DocSetCollector{});
    EXPECT_TRUE(found.has_value()) << found.error().to_string();
    return found ? std::set<DocAddress>(found->begin(), found->end()) : std::set<DocAddress>{};
  };

  // Pairs a query text with the same query built by hand. Traced over the titles, lamp finds n 0,
  // 2, 3 and 7, as 5 is deleted; red AND lamp finds 0 and 3, but the phrase just 0, because in 3
  // the words stand apart. The range from 2 to below 5 finds 2, 3 and 4, and the set finds 1, 6
  // and 7.
  std::vector<std::pair<std::string, std::unique_ptr<Query>>> cases;
  cases.emplace_back("lamp", term("lamp"));
  {
    std::vector<BooleanQuery::Clause> c;
    c.emplace_back(Occur::Must, term("lamp"));
    c.emplace_back(Occur::MustNot, term("old"));
    cases.emplace_back("+lamp -old", std::make_unique<BooleanQuery>(std::move(c)));
  }
  {
    // Filled by push_back because a unique_ptr cannot be copied, which an initializer list would
    // require.
    std::vector<std::unique_ptr<Query>> c;
    c.push_back(term("chair"));
    c.push_back(term("shade"));
    cases.emplace_back("chair OR shade",
                       std::make_unique<BooleanQuery>(BooleanQuery::union_of(std::move(c))));
  }
  {
    std::vector<std::unique_ptr<Query>> c;
    c.push_back(term("red"));
    c.push_back(term("lamp"));
    cases.emplace_back("red AND lamp",
                       std::make_unique<BooleanQuery>(BooleanQuery::intersection(std::move(c))));
  }
  cases.emplace_back("\"red lamp\"", std::make_unique<PhraseQuery>(
                                         std::vector{Term::from_field_text(title_, "red"),
                                                     Term::from_field_text(title_, "lamp")}));
  cases.emplace_back("n:[2 TO 5}", std::make_unique<RangeQuery>(TermBounds{
                                       TermBound::included(u(2)), TermBound::excluded(u(5))}));
  cases.emplace_back("n: IN [1 6 7]",
                     std::make_unique<TermSetQuery>(std::vector{u(1), u(6), u(7)}));

  for (const auto& [text, direct] : cases) {
    auto parsed = p.parse_query(text);
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error().to_string();
    const std::set<DocAddress> expected = docs(*direct);
    // Two empty results would also be equal, so the direct query must find something for the
    // comparison below to mean anything.
    EXPECT_FALSE(expected.empty()) << text;
    EXPECT_EQ(docs(**parsed), expected) << text;
  }

  // Leniently, a lone excluded word matches every other live document.
  auto [all_but, errors] = p.parse_query_lenient("-old");
  EXPECT_EQ(errors, std::vector{QueryParserError::all_but_query_forbidden()});
  // The same shape the lenient parser builds: the exclusion plus an optional clause over all
  // documents. Of n 0 to 7, 5 is deleted and 1 holds old, which leaves 0, 2, 3, 4, 6 and 7.
  std::vector<BooleanQuery::Clause> c;
  c.emplace_back(Occur::MustNot, term("old"));
  c.emplace_back(Occur::Should, std::make_unique<AllQuery>());
  const std::set<DocAddress> expected = docs(BooleanQuery(std::move(c)));
  EXPECT_EQ(expected.size(), 6u);  // eight documents, one deleted, one holding "old" left
  EXPECT_EQ(docs(*all_but), expected);
}

}  // namespace
}  // namespace tessivo
