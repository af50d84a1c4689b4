/*
 * Checks the query parser from typed text to matching. Parsed queries are turned into short
 * strings by describe and to_text, so that whole parses can be compared with tables of expected
 * text. Further tests call the helpers behind the parser directly: regular expressions, wildcards
 * and the literals or suffixes drawn from them, the substring finder, and the bounds of sizes and
 * dates. The shortcuts are compared with a plain reference, RE2 or std::string, on random input
 * from fixed seeds. Dates depend on a clock passed in, except in the last test, which changes the
 * time zone of the whole process.
 */
#include "core/search/query.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unicode/timezone.h>

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/text/normalize.h"

namespace pw::core {
namespace {

// Prints the two limits as words, so that an open end of a range reads as "min" or "max". The
// digits are made by hand because standard streams and std::to_string do not take 128-bit
// integers.
std::string to_text(i128 value) {
  if (value == kI128Min) return "min";
  if (value == kI128Max) return "max";
  if (value == 0) return "0";
  const bool negative = value < 0;
  // The value is converted to unsigned before it is negated, since unsigned negation wraps and
  // cannot overflow: -86400 gives the magnitude 86400, and the sign is put back at the end.
  unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(value) : value;
  std::string digits;
  while (magnitude != 0) {
    // The remainder yields the lowest digit first, so each digit goes in front of those already
    // there.
    digits.insert(digits.begin(), static_cast<char>('0' + magnitude % 10));
    magnitude /= 10;
  }
  return negative ? "-" + digits : digits;
}

// Both ends belong to the range. A strict bound therefore appears moved by one: "size:>1mb" reads
// as 1000001..max.
std::string to_text(const Int128Range& range) {
  return to_text(range.lower) + ".." + to_text(range.upper);
}

// A compact, readable form of a parsed query: groups joined by " | ", entries
// by " & ", negated entries prefixed with "!".
std::string describe(const Query& query) {
  // A query without words still has one group with no entries and comes out as "[]", which differs
  // from a failed parse.
  std::string out;
  for (size_t g = 0; g < query.groups().size(); ++g) {
    if (g > 0) out += " | ";
    out += "[";
    const QueryGroup& group = query.groups()[g];
    for (size_t e = 0; e < group.size(); ++e) {
      if (e > 0) out += " & ";
      if (group[e].negated) out += "!";
      // The branches are chosen at compile time by the type of the predicate. The last one takes
      // whatever type is left and needs both a finder and a term, so a new predicate type without
      // these members stops the build here until it gets its own branch.
      out += std::visit(
          [&](const auto& p) -> std::string {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, NameTerm>) {
              // The needle is the text after folding, so "Report.PDF" appears as name:report.pdf.
              return "name:" + p.finder.needle();
            } else if constexpr (std::is_same_v<P, PathTerm>) {
              return "path:" + p.text;
            } else if constexpr (std::is_same_v<P, DeviceTerm>) {
              return "device:" + p.text;
            } else if constexpr (std::is_same_v<P, ExtensionList>) {
              std::string list;
              // The comma goes in front of each extension after the first; a list without
              // extensions prints as "ext:{}", as "ext:," does.
              for (const auto& x : p.extensions) list += (list.empty() ? "" : ",") + x;
              return "ext:{" + list + "}";
            } else if constexpr (std::is_same_v<P, IsFolder>) {
              return p.folder ? "folder" : "file";
            } else if constexpr (std::is_same_v<P, SizeRange>) {
              return "size:" + to_text(p.bytes);
            } else if constexpr (std::is_same_v<P, ModifiedRange>) {
              return "date:" + to_text(p.seconds);
            } else if constexpr (std::is_same_v<P, Pattern>) {
              // This is the expression handed to RE2, so a wildcard shows up translated: "*.txt"
              // prints as re:(?:^|/).*\.txt$.
              return "re:" + p.regex->pattern();
            } else if constexpr (std::is_same_v<P, ContentTerm>) {
              // The predicate holds only an index into the query's list of content terms. With
              // at(), an index out of range throws instead of reading past the list.
              return "content:" + query.terms().at(p.term);
            } else {
              return "both:" + p.finder.needle() + "=" + query.terms().at(p.term);
            }
          },
          group[e].predicate);
    }
    out += "]";
  }
  return out;
}

// Dates in these tests are read in Shanghai (UTC+8, no daylight saving) at
// 2024-02-29 12:00 local time. Expected instants were computed with python3's
// zoneinfo: int(datetime(y, m, d, tzinfo=ZoneInfo(zone), fold=0).timestamp()).
const QueryClock kShanghai{1709179200, "Asia/Shanghai"};

// Compares whole parses with their described form. The clock stands at local noon, so "today"
// starts 43200 seconds earlier, at 1709136000, and ends 86399 seconds after that, at 1709222399.
// "last7days" is today and the six days before: 1709136000 - 6 * 86400 = 1708617600.
TEST(QueryParse, BuildsGroupsAndEntries) {
  // An empty expected text means that the parse must fail with the general error; it does not
  // stand for an empty query.
  const struct {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {"", "[]"},
      {" \t and  ", "[]"},
      {"report", "[name:report]"},
      {"Report.PDF", "[name:report.pdf]"},
      {"a b", "[name:a & name:b]"},
      {"a and b", "[name:a & name:b]"},
      {"a or b", "[name:a] | [name:b]"},
      {"a OR b", "[name:a] | [name:b]"},
      {"a | b", "[name:a] | [name:b]"},
      {"a Or b c", "[name:a] | [name:b & name:c]"},
      {"not a b", "[!name:a & name:b]"},
      {"not not a", "[name:a]"},
      {"not !a", "[name:a]"},
      {"!a", "[!name:a]"},
      {"ab\"c d\"e", "[name:abc de]"},
      {"\"or\" \"and\" \"not\"", "[name:or & name:and & name:not]"},
      {"\"\"", ""},
      {"mode:content report", "[content:report]"},
      {"Mode:content report", "[name:mode:content & name:report]"},
      {"mode:both report", "[both:report=report]"},
      {"mode:content a content:b", "[content:a & content:b]"},
      {"content:Beta", "[content:beta]"},
      {"ext:pdf,docx", "[ext:{pdf,docx}]"},
      {"EXT:PDF", "[ext:{pdf}]"},
      {"ext:,", "[ext:{}]"},
      {"ext:,a,,b,", "[ext:{a,b}]"},
      {"is:folder !is:file", "[folder & !file]"},
      {"path:Docs/Old", "[path:docs/old]"},
      {"device:USB", "[device:usb]"},
      {"12:30", "[name:12:30]"},
      {"size:>1mb", "[size:1000001..max]"},
      {"size:<1kib", "[size:min..1023]"},
      {"size:1.5kb", "[size:1500..1500]"},
      {"size:10kb..1mb", "[size:10000..1000000]"},
      {"size:>=2b", "[size:2..max]"},
      {"size:<=2", "[size:min..2]"},
      {"size:..5", "[size:min..5]"},
      {"size:5..", "[size:5..max]"},
      {"size:16eib", ""},
      {"size:16384pib", ""},
      {"size:16tib", "[size:17592186044416..17592186044416]"},
      {"size:0.5", "[size:1..1]"},
      {"size:+3", "[size:3..3]"},
      {"size:18446744073709551616", "[size:18446744073709551616..18446744073709551616]"},
      {"size:>18446744073709551616", "[size:18446744073709551617..max]"},
      {"*.txt", "[re:(?:^|/).*\\.txt$]"},
      {"\"*.txt\"", "[name:*.txt]"},
      {"Photo?.JPG", "[re:(?:^|/)photo.\\.jpg$]"},
      {"a+b*", "[re:(?:^|/)a\\+b.*$]"},
      {"报告*", "[re:(?:^|/)报告.*$]"},
      {"regex:^Docs/", "[re:^Docs/]"},
      {"!regex:\\d+", "[!re:\\d+]"},
      {"date:2024-01-01", "[date:1704038400..1704124799]"},
      {"date:<2024-01-01", "[date:min..1704038399]"},
      {"modified:>2024-01-01", "[date:1704124800..max]"},
      {"date:2024-2-23..2024-02-29", "[date:1708617600..1709222399]"},
      {"date:today", "[date:1709136000..1709222399]"},
      {"date:Yesterday", "[date:1709049600..1709135999]"},
      {"date:last7days", "[date:1708617600..1709222399]"},
      {"报告 OR 報告", "[name:报告] | [name:报告]"},
      {"a\u3000b\u00a0c", "[name:a & name:b & name:c]"},
      {"a\u200bb", "[name:a\u200bb]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto query = Query::parse(c.text, kShanghai);
    if (c.expected.empty()) {
      ASSERT_FALSE(query.has_value());
      EXPECT_EQ(query.error(), SearchError::invalid_query());
      // A failed parse holds no query, so the checks below must not dereference it.
      continue;
    }
    ASSERT_TRUE(query.has_value()) << query.error().message;
    EXPECT_EQ(describe(*query), c.expected);
  }
}

// Covers the ways a text can be malformed: open quotes, operators without an operand, empty or
// unknown values, reversed ranges and dates that do not exist. All must give the same kind and
// message.
TEST(QueryParse, RejectsMalformedTextWithTheOneMessage) {
  // One byte over the limit; the text of exactly kMaxQueryBytes is accepted in a test of its own
  // below.
  const std::string long_text(kMaxQueryBytes + 1, 'a');
  std::string seventeen;
  // The terms t0 to t16 are all different, so the count of seventeen does not hinge on how
  // repeated terms are counted.
  for (int i = 0; i < 17; ++i) seventeen += "content:t" + std::to_string(i) + " ";
  // Under mode:both a plain word is also a content term, so seventeen plain words reach the same
  // limit without any "content:" prefix.
  std::string mode_seventeen = "mode:both";
  for (int i = 0; i < 17; ++i) mode_seventeen += " w" + std::to_string(i);
  // The quotes around "size:1 kb" keep the blank inside one word, so that the size itself is what
  // fails. The last text ends in the byte 0xFF, which never occurs in UTF-8.
  const std::string_view texts[] = {
      long_text,
      seventeen,
      mode_seventeen,
      "\"open",
      "a \"b c",
      "or a",
      "a or",
      "a or or b",
      "| a",
      "a |",
      "not",
      "a not",
      "not or a",
      "a not or b",
      "ext:",
      "note:",
      "!",
      "is:thing",
      "is:",
      "size:5xb",
      "size:-1",
      "size:1mb..10kb",
      "size:..",
      "size:",
      "size:>",
      "size:1e3",
      "size:1.5.5",
      "size:kb",
      "\"size:1 kb\"",
      "size:1KB2",
      "size:nan",
      "size:inf",
      "size:0x10",
      "date:tomorrow",
      "date:2024-13-01",
      "date:2024-02-30",
      "date:2023-02-29",
      "date:2024-01-01x",
      "date:2024/01/01",
      "date:2024-01-01..2023-01-01",
      "date:..",
      "content:",
      "regex:",
      std::string_view("a\xff", 2),
  };
  for (const auto text : texts) {
    // Only the first 80 bytes are shown, or a failure would print the overlong text in full.
    SCOPED_TRACE(text.size() > 80 ? std::string(text.substr(0, 80)) + "..." : std::string(text));
    const auto query = Query::parse(text, kShanghai);
    // The streamed message is evaluated only when the assertion fails, that is when a query
    // exists, so the dereference is valid there.
    ASSERT_FALSE(query.has_value()) << describe(*query);
    EXPECT_EQ(query.error().kind, SearchErrorKind::Failed);
    EXPECT_EQ(query.error().message, kQueryInvalidMessage);
  }
}

// A single word fills the whole limit, which shows that the limit itself is allowed and that
// nothing of the word is cut off.
TEST(QueryParse, AcceptsExactlyTheLongestText) {
  const std::string text(kMaxQueryBytes, 'a');
  const auto query = Query::parse(text);
  ASSERT_TRUE(query.has_value());
  EXPECT_EQ(describe(*query), "[name:" + text + "]");
}

TEST(QueryParse, SixteenContentTermsFitTheSeventeenthFails) {
  std::string text;
  // The blank after each term matters: it lets the last line append "content:t16" as a word of its
  // own instead of lengthening t15.
  for (int i = 0; i < 16; ++i) text += "content:t" + std::to_string(i) + " ";
  const auto query = Query::parse(text);
  ASSERT_TRUE(query.has_value());
  ASSERT_EQ(query->terms().size(), 16u);
  // Terms keep the order in which they were typed; predicates refer to them by that position.
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(query->terms()[i], "t" + std::to_string(i));
  EXPECT_FALSE(Query::parse(text + "content:t16").has_value());
}

TEST(QueryParse, RegexErrorsCarryTheLibrarysDescription) {
  const auto query = Query::parse("regex:a(b");
  ASSERT_FALSE(query.has_value());
  EXPECT_EQ(query.error().kind, SearchErrorKind::Failed);
  EXPECT_NE(query.error().message, kQueryInvalidMessage);
  // Only a fragment of the library's message is looked for, so the rest of its wording may differ.
  EXPECT_NE(query.error().message.find("missing )"), std::string::npos) << query.error().message;

  // A program far beyond the compiled-size limit fails the same way.
  const auto huge = query::pattern("(?:a{1000}){1000}");
  ASSERT_FALSE(huge.has_value());
  EXPECT_NE(huge.error().message, kQueryInvalidMessage);
}

// Folding the expression itself would change its meaning, since an escape such as \D would turn
// into \d. The text therefore stays as typed, and case is ignored during the match.
TEST(QueryParse, RegexKeepsCaseAndMatchesWithoutIt) {
  const auto query = Query::parse("regex:^Docs/[A-Z]+\\.TXT$");
  ASSERT_TRUE(query.has_value());
  const auto& regex = *std::get<Pattern>(query->groups()[0][0].predicate).regex;
  EXPECT_EQ(regex.pattern(), "^Docs/[A-Z]+\\.TXT$");
  EXPECT_TRUE(re2::RE2::PartialMatch("docs/abc.txt", regex));
  EXPECT_TRUE(re2::RE2::PartialMatch("DOCS/Abc.Txt", regex));
  // PartialMatch may start anywhere, but "^" still ties the expression to the start of the path,
  // so a folder in front rules it out.
  EXPECT_FALSE(re2::RE2::PartialMatch("x/docs/abc.txt", regex));
}

TEST(QueryParse, WildcardsAnchorAtAComponentStartAndThePathEnd) {
  const struct {
    std::string_view word;
    std::string_view path;
    bool matches;
  } cases[] = {
      {"*.txt", "a.txt", true}, {"*.txt", "dir/a.txt", true}, {"*.txt", "a.txt.bak", false},
      {"*.txt", "atxt", false}, {"a?c", "abc", true},         {"a?c", "dir/abc", true},
      {"a?c", "xabc", false},   {"a?c", "x/xabc", false},     {"a?c", "a报c", true},
      {"a?c", "abbc", false},   {"dir/*", "dir/x", true},     {"dir/*", "top/dir/x/y", true},
      {"(a)*", "(a)b", true},   {"(a)*", "ab", false},        {"[x]*", "[x]1", true},
      {"[x]*", "x1", false},    {"a\\*", "a\\zz", true},      {"a\\*", "a\\", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.word) + " ~ " + std::string(c.path));
    const auto regex = query::pattern(query::wildcard_regex(c.word));
    ASSERT_TRUE(regex.has_value()) << regex.error().message;
    EXPECT_EQ(re2::RE2::PartialMatch(c.path, **regex), c.matches);
  }
}

// The literal is the longest usable run of plain ASCII in the word. "ab*cd*efg" gives "efg";
// "*.docs" gives ".doc", because "s" ends the run; "报告*" gives none, because its characters are
// not ASCII.
TEST(QueryParse, WildcardLiteralsAreTextEveryMatchHolds) {
  const struct {
    std::string_view word, literal;
  } cases[] = {
      {"*.pdf", ".pdf"}, {"report*", "report"}, {"*.docs", ".doc"},   {"a?bcd", "bcd"},   {"*", ""},
      {"报告*", ""},     {"*.tsk", ".t"},       {"ab*cd*efg", "efg"}, {"x报告yz*", "yz"}, {"?", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(query::wildcard_literal(c.word), c.literal);
    const auto parsed = Query::parse(c.word);
    ASSERT_TRUE(parsed.has_value());
    const auto& pattern = std::get<Pattern>(parsed->groups()[0][0].predicate);
    // A pattern without a literal holds an empty pointer here, which is read as the empty text of
    // the table.
    EXPECT_EQ(pattern.literal ? pattern.literal->needle() : "", c.literal);
  }
  // "s" and "k" are left out: their case folds include non-ASCII letters.
  const auto regex = query::pattern(query::wildcard_regex("*s"));
  ASSERT_TRUE(regex.has_value());
  // U+017F, the long s, matches "s" when case is ignored. A search for the byte "s" would not find
  // it and would wrongly rule this text out.
  EXPECT_TRUE(re2::RE2::PartialMatch("cla\u017f", **regex));
}

// More than one answer can be right. Every match of "zz(ab)+" holds "zz", "ab" and "zzab", so the
// test accepts any of them. An empty list means that no literal may be returned.
TEST(QueryParse, RegexLiteralsArePiecesEveryMatchRequires) {
  // Each expression with the literals acceptable for it (none: no literal).
  const struct {
    std::string_view expression;
    std::vector<std::string_view> allowed;
  } cases[] = {
      {"report.*[0-9]{3}\\.pdf$", {"report"}},  // the longer of report and .pdf
      {"zz(ab)+", {"zzab", "ab", "zz"}},
      {"abc|def", {}},  // either will do: neither is required
      {"(?:abc|abd)x", {}},
      {"[a-c]", {}},
      {"kelvin", {}},   // its case fold reaches the Kelvin sign
      {"classes", {}},  // and that of s the long s
      {"\\d+", {}},
      {"(", {}},  // does not compile
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    const auto literal = query::regex_literal(c.expression);
    if (c.allowed.empty()) {
      EXPECT_FALSE(literal.has_value()) << *literal;
    } else {
      ASSERT_TRUE(literal.has_value());
      EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), *literal), c.allowed.end())
          << *literal;
    }
  }
}

// The literal of an expression occurs in every lower-case (normalised) text
// the expression matches, for random expressions over random texts with the
// letters whose case folds leave ASCII (k, s) among them.
TEST(QueryParse, RegexLiteralNeverRejectsAMatch) {
  const uint32_t seed = 90210;
  SCOPED_TRACE("seed " + std::to_string(seed));
  // The output of std::mt19937 is fixed by the standard, so the seed in the trace is enough to
  // repeat a failing round.
  std::mt19937 rng(seed);
  const std::vector<std::string> atoms = {"a",   "b",    "k",       "s",  "ab", "ks", ".", "/", "x",
                                          "\\.", "[ab]", "(ab|ba)", "b+", "a*", "z?", "é", "_"};
  const std::vector<std::string> text_pieces = {"a", "b", "k",      "s",      "ab", ".",  "/", "x",
                                                "z", "é", "\u017f", "\u212a", "K",  "\n", "_"};
  size_t with_literal = 0, matched = 0;
  for (int round = 0; round < 400; ++round) {
    std::string expression;
    if (rng() % 2) expression += "^";
    // Two to six pieces are joined. Each piece is a complete expression, so any sequence of them
    // compiles, and a failed compilation below is a real failure.
    for (size_t i = 0, n = 2 + rng() % 5; i < n; ++i) expression += atoms[rng() % atoms.size()];
    if (rng() % 3 == 0) expression += "$";
    const auto literal = query::regex_literal(expression);
    const auto regex = query::pattern(expression);
    ASSERT_TRUE(regex.has_value()) << expression;
    with_literal += literal.has_value();
    for (int t = 0; t < 60; ++t) {
      std::string text;
      for (size_t i = 0, n = rng() % 10; i < n; ++i)
        text += text_pieces[rng() % text_pieces.size()];
      const std::string lower = normalize(text);
      // A text that does not match says nothing about the literal; only a match without the
      // literal would be an error.
      if (!re2::RE2::PartialMatch(lower, **regex)) continue;
      ++matched;
      if (literal) {
        ASSERT_NE(lower.find(*literal), std::string::npos)
            << expression << " matches " << lower << " without " << *literal;
      }
    }
  }
  // These floors keep the test from passing with nothing checked, for instance if regex_literal
  // stopped returning literals.
  EXPECT_GT(with_literal, 50u);
  EXPECT_GT(matched, 200u);
}

// A word qualifies only as one leading star followed by plain ASCII without "k" or "s". A second
// wildcard, text before the star, or a bare "*" leaves the word to its regular expression.
TEST(QueryParse, LeadingStarWordsAreSuffixTests) {
  const struct {
    std::string_view word;
    std::optional<std::string_view> suffix;
  } cases[] = {
      {"*.pdf", ".pdf"},        {"*/a.txt", "/a.txt"},   {"*", std::nullopt},
      {"**.pdf", std::nullopt}, {"*.p?f", std::nullopt}, {"a*.pdf", std::nullopt},
      {"*.ks", std::nullopt},   {"*报告", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    const auto suffix = query::wildcard_suffix(c.word);
    EXPECT_EQ(suffix.has_value(), c.suffix.has_value());
    // The check above does not end the test when it fails, so both values are tested again before
    // they are read.
    if (suffix && c.suffix) {
      EXPECT_EQ(*suffix, *c.suffix);
    }
  }
  // The suffix test answers exactly as the word's expression, line feeds
  // and case folds included, on random normalised texts.
  const uint32_t seed = 777;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::vector<std::string> word_pieces = {"a", "b", ".", "/", "x", "1", "-", "A"};
  const std::vector<std::string> text_pieces = {"a", "b", ".",  "/",      "x",      "1",
                                                "-", "A", "\n", "\u017f", "\u212a", "é"};
  size_t matched = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string word = "*";
    for (size_t i = 0, n = 1 + rng() % 3; i < n; ++i)
      word += word_pieces[rng() % word_pieces.size()];
    // The pieces include "A", so the word is brought to the same form as the text before the two
    // are compared byte by byte.
    word = normalize(word);
    const auto suffix = query::wildcard_suffix(word);
    ASSERT_TRUE(suffix.has_value()) << word;
    const auto regex = query::pattern(query::wildcard_regex(word));
    ASSERT_TRUE(regex.has_value());
    std::string text;
    for (size_t i = 0, n = rng() % 8; i < n; ++i) text += text_pieces[rng() % text_pieces.size()];
    // The text ends in the word's own tail, so most rounds match; in about one of four a "b"
    // follows. For "*a." the text "x1a." matches and "x1a.b" does not. Without the tail, random
    // texts would seldom match.
    text = normalize(text + word.substr(1) + (rng() % 4 == 0 ? "b" : ""));
    const bool expected = re2::RE2::PartialMatch(text, **regex);
    matched += expected;
    ASSERT_EQ(query::wildcard_suffix_matches(text, *suffix), expected) << word << " ~ " << text;
  }
  EXPECT_GT(matched, 1000u);
}

// A pattern's per-thread copies answer as the expression itself, from the
// pool's threads at once.
TEST(QueryParse, PatternCopiesAnswerAsTheExpression) {
  // Two entries in one group: a typed expression and a wildcard, so that patterns from both
  // sources are tried.
  const auto query = Query::parse("regex:(ab|ba)+\\.txt$ *.pdf");
  ASSERT_TRUE(query.has_value());
  const uint32_t seed = 31;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::vector<std::string> texts(20000);
  for (std::string& text : texts) {
    // The string has nine characters, so the index runs from 0 to 8 and never reaches the
    // terminating zero.
    for (size_t i = 0, n = rng() % 12; i < n; ++i) text += "ab.txpdf/"[rng() % 9];
  }
  for (const QueryEntry& entry : query->groups()[0]) {
    const Pattern& pattern = std::get<Pattern>(entry.predicate);
    ASSERT_NE(pattern.copies, nullptr);
    // The elements are char and not bool, because std::vector<bool> packs several results into one
    // byte and threads writing neighbouring results would then race.
    std::vector<char> got(texts.size());
#if defined(PW_TSAN_BUILD)
    // The pool's library is not built for ThreadSanitizer: plain threads.
    for (size_t i = 0; i < texts.size(); ++i) got[i] = pattern.search_in(texts[i]);
#else
    // Each index is written by one task only, so no lock is needed, and parallel_for returns after
    // all of them are done, before the results are read below.
    tbb::parallel_for(size_t{0}, texts.size(),
                      [&](size_t i) { got[i] = pattern.search_in(texts[i]); });
#endif
    for (size_t i = 0; i < texts.size(); ++i) {
      ASSERT_EQ(static_cast<bool>(got[i]), re2::RE2::PartialMatch(texts[i], *pattern.regex))
          << texts[i];
    }
  }
}

// The finder agrees with std::string_view::find on random texts from a small
// alphabet, at every alignment around its 16- and 32-byte steps.
TEST(SubstringFinder, AgreesWithFind) {
  const uint32_t seed = 4242;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // "a" and "b" appear twice to make near misses frequent. The byte 0xE9 lies above the ASCII
  // range and is negative where char is signed.
  const std::string alphabet = "abcab\xe9/";
  for (int round = 0; round < 20000; ++round) {
    std::string haystack, needle;
    for (size_t i = 0, n = rng() % 140; i < n; ++i) haystack += alphabet[rng() % alphabet.size()];
    // The needle has zero to five bytes. The empty one counts too: like std::string::find, the
    // finder must report it at position 0.
    for (size_t i = 0, n = rng() % 6; i < n; ++i) needle += alphabet[rng() % alphabet.size()];
    // A third of the rounds plant the needle, so that hits are common. The haystack must be longer
    // than the needle; with 10 and 3 bytes the start lies between 0 and 7, so the copy never
    // changes the length.
    if (rng() % 3 == 0 && haystack.size() > needle.size()) {
      haystack.replace(rng() % (haystack.size() - needle.size() + 1), needle.size(), needle);
    }
    const SubstringFinder finder(needle);
    ASSERT_EQ(finder.find(haystack), haystack.find(needle))
        << "needle '" << needle << "' in '" << haystack << "'";
    ASSERT_EQ(finder.found_in(haystack), haystack.find(needle) != std::string::npos);
  }
}

// Every occurrence the marking pass sets agrees with a look at each position,
// for needles shorter and longer than its 32-byte loads, at every length of
// haystack around its 64-position words; bits past the last position stay
// clear.
TEST(SubstringFinder, MarksEveryOccurrence) {
  const uint32_t seed = 1789;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::string alphabet = "aab\xe9/";
  size_t marked = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string haystack, needle;
    for (size_t i = 0, n = rng() % 300; i < n; ++i) haystack += alphabet[rng() % alphabet.size()];
    // Every seventh round takes a needle of 30 to 69 bytes, around and beyond one 32-byte load;
    // the others take one to five. The needle is never empty here.
    const size_t length = round % 7 == 0 ? 30 + rng() % 40 : 1 + rng() % 5;
    for (size_t i = 0; i < length; ++i) needle += alphabet[rng() % alphabet.size()];
    if (rng() % 2 == 0 && haystack.size() > needle.size()) {
      for (int copies = 0; copies < 3; ++copies) {
        haystack.replace(rng() % (haystack.size() - needle.size() + 1), needle.size(), needle);
      }
    }
    const SubstringFinder finder(needle);
    // One word more than needed, filled, to see that the pass writes only its own.
    const size_t words = (haystack.size() + 63) / 64;
    // A haystack of 65 bytes needs two words, and a third is kept as a guard. Starting from set
    // bits also shows that the pass clears the positions without a match instead of only adding
    // marks.
    std::vector<uint64_t> bits(words + 1, ~uint64_t{0});
    finder.mark_all(haystack, std::span<uint64_t>(bits.data(), words));
    for (size_t p = 0; p < words * 64; ++p) {
      // The length check comes first because compare throws for a start beyond the end. Near the
      // end compare sees fewer bytes than the needle has, so a needle that would stick out counts
      // as no match.
      const bool expected = p < haystack.size() && haystack.compare(p, needle.size(), needle) == 0;
      // Position p is bit p % 64 of word p / 64, counted from the lowest bit: position 70 is bit 6
      // of word 1.
      ASSERT_EQ((bits[p / 64] >> (p % 64) & 1) != 0, expected)
          << "needle '" << needle << "' at " << p << " of " << haystack.size();
      marked += expected;
    }
    ASSERT_EQ(bits[words], ~uint64_t{0});
  }
  EXPECT_GT(marked, 10000u);
}

TEST(QueryBounds, SizesAndRanges) {
  const struct {
    std::string_view value;
    std::string_view expected;  // empty: fails
  } cases[] = {
      {"0", "0..0"},
      {"1b", "1..1"},
      {"1kb", "1000..1000"},
      {"1gb", "1000000000..1000000000"},
      {"2tb", "2000000000000..2000000000000"},
      {"1mib", "1048576..1048576"},
      {"1gib", "1073741824..1073741824"},
      {"1.5", "2..2"},
      {"2.5", "3..3"},
      {"0.4", "0..0"},
      {"1.", "1..1"},
      {".5kb", "500..500"},
      {"-0", "0..0"},
      {">0", "1..max"},
      {"<0", "min..-1"},
      {"3..3", "3..3"},
      {"3..2", ""},
      {"1..2..3", ""},
      {"1mb", "1000000..1000000"},
      {"1MB", ""},
      {"1k", ""},
      {"-0.5", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto range = query::bounds(c.value, query::QuantityKind::Size);
    if (c.expected.empty()) {
      EXPECT_FALSE(range.has_value());
    } else {
      ASSERT_TRUE(range.has_value());
      EXPECT_EQ(to_text(*range), c.expected);
    }
  }
}

// A day runs from its local midnight to one second before the next, so its length follows the
// clock changes: 1711922399 - 1711839600 + 1 is 82800 seconds, or 23 hours. A missing midnight
// makes the range fail only where that midnight is needed, so ">=2018-11-03" works although the
// single day does not.
TEST(QueryBounds, LocalMidnightAcrossDaylightSaving) {
  const struct {
    const char* zone;
    std::string_view value;
    std::string_view expected;  // empty: fails
  } cases[] = {
      // Spring forward at 02:00: the day has 23 hours.
      {"Europe/Berlin", "2024-03-31", "1711839600..1711922399"},
      // Fall back at 03:00: the day has 25 hours.
      {"Europe/Berlin", "2024-10-27", "1729980000..1730069999"},
      // Clocks turned back from 01:00 to 00:00: midnight happens twice, the
      // earlier instant counts.
      {"America/Havana", "2023-11-05", "1699156800..1699246799"},
      // Clocks turned forward from 00:00 to 01:00: midnight does not exist.
      {"America/Havana", "2024-03-10", ""},
      {"America/Sao_Paulo", "2018-11-04", ""},
      // The day before a skipped midnight has no end either.
      {"America/Sao_Paulo", "2018-11-03", ""},
      {"America/Sao_Paulo", ">=2018-11-03", "1541214000..max"},
      {"UTC", "2024-12-31", "1735603200..1735689599"},
      {"UTC", "1969-12-31", "-86400..-1"},
      {"UTC", "0001-01-01", "-62135596800..-62135510401"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::string(c.value));
    // The current time can be 0 because all values in the table are full dates and none is
    // relative to now.
    const QueryClock clock{0, c.zone};
    const auto range = query::bounds(c.value, query::QuantityKind::Date, clock);
    if (c.expected.empty()) {
      ASSERT_FALSE(range.has_value());
      EXPECT_EQ(range.error(), SearchError::invalid_query());
    } else {
      ASSERT_TRUE(range.has_value());
      EXPECT_EQ(to_text(*range), c.expected);
    }
  }
}

TEST(QueryBounds, TodayFollowsTheProcessTimeZone) {
  // Without a zone in the clock, the process zone (TZ) is used.
  ASSERT_EQ(setenv("TZ", "Asia/Shanghai", 1), 0);
  tzset();
  // ICU keeps its own default zone once it has been set up, so changing TZ and calling tzset is
  // not enough. The zone is detected anew and handed over; adoptDefault takes ownership of it.
  icu::TimeZone::adoptDefault(icu::TimeZone::detectHostTimeZone());
  const auto range =
      query::bounds("today", query::QuantityKind::Date, QueryClock{kShanghai.now_seconds, ""});
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(to_text(*range), "1709136000..1709222399");
  // The same instant is still the 28th in Los Angeles, 16 hours behind.
  // python3: ZoneInfo("America/Los_Angeles"), 2024-02-28 → 1709107200.
  ASSERT_EQ(setenv("TZ", "America/Los_Angeles", 1), 0);
  tzset();
  icu::TimeZone::adoptDefault(icu::TimeZone::detectHostTimeZone());
  const auto west =
      query::bounds("today", query::QuantityKind::Date, QueryClock{kShanghai.now_seconds, ""});
  ASSERT_TRUE(west.has_value());
  // The instant is 20:00 on the 28th there, so the day began 72000 seconds earlier: 1709179200 -
  // 72000 = 1709107200.
  EXPECT_EQ(to_text(*west), "1709107200..1709193599");
}

}  // namespace
}  // namespace pw::core
