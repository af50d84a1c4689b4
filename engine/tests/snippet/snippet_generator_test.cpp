/*
 * Checks how a short piece of text is chosen for display and how its query words are marked in
 * HTML. A generator holds a score per word, either worked out from an index by create or handed in
 * by a test. It breaks the text into tokens, groups them into fragments of at most 150 bytes and
 * keeps the one with the best score. The Snippet it returns holds that fragment with highlighted
 * byte ranges counted from the fragment's start, and to_html merges overlapping ranges, escapes
 * the text and adds the marks.
 */
#include "tessivo/snippet/snippet_generator.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "index/segment_fixture.h"
#include "tessivo/reader/index_reader.h"

namespace tessivo {
namespace {

using testing_support::commit;
using testing_support::DocSpec;
using testing_support::write_segment;

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// An index whose body holds "rare" once, "common" three times.
struct SnippetFixture {
  // Has to stay the first member: members are initialised in order of declaration, and the three
  // fields below are looked up in its schema.
  Index index = Index::create_in_ram(testing_support::content_schema());
  Field body = index.schema().get_field("body").value();
  Field relative = index.schema().get_field("relative").value();
  Field excerpt = index.schema().get_field("excerpt").value();

  SnippetFixture() {
    const std::vector<DocSpec> docs = {
        {"a.txt", {"rare", "common"}, ""},
        {"b.txt", {"common"}, ""},
        {"c.txt", {"common", "other"}, ""},
    };
    // The three documents go into a single segment, committed before any test opens a searcher.
    commit(index, {write_segment(index, {docs})});
  }

  Searcher searcher() const {
    auto reader = index.reader_builder().reload_policy(ReloadPolicy::Manual).try_into();
    EXPECT_TRUE(reader.has_value());
    return reader->searcher();
  }

  // Goes around create, so a test can fix the scores itself, while the text is still split by the
  // analyzer of the body field.
  SnippetGenerator generator(std::map<std::string, float> words) const {
    return SnippetGenerator(std::move(words), index.tokenizer_for_field(body).value(), body);
  }
};

TEST(SnippetGenerator, CreateScoresTheFieldsTextTermsByRarity) {
  SnippetFixture f;
  Searcher searcher = f.searcher();
  const uint8_t invalid[] = {0xFF, 0xFE};
  // The expected scores equal 1 / (1 + documents with the word): common is in three, giving 0.25,
  // and rare in one, giving 0.5. Giving rare twice does not raise its score. The absent word, the
  // term of another field, the number and the invalid UTF-8 are all passed over without an error.
  const std::vector<Term> terms = {
      Term::from_field_text(f.body, "common"),
      Term::from_field_text(f.body, "rare"),
      Term::from_field_text(f.body, "rare"),
      Term::from_field_text(f.body, "absent"),
      Term::from_field_text(f.relative, "other"),
      Term::from_field_u64(f.body, 7),
      Term::with_bytes_and_field_and_payload(Type::Str, f.body, invalid),
  };
  auto generator = SnippetGenerator::create(searcher, terms, f.body);
  ASSERT_TRUE(generator.has_value()) << generator.error().to_string();
  EXPECT_EQ(generator->terms_text(),
            (std::map<std::string, float>{{"common", 0.25f}, {"rare", 0.5f}}));
  // The query word is lower case and still matches, and the output keeps the spelling of the text.
  EXPECT_EQ(generator->snippet("A Rare find").to_html(), "A <b>Rare</b> find");

  // A stored-only field has no analyzer.
  EXPECT_FALSE(SnippetGenerator::create(searcher, terms, f.excerpt).has_value());
}

TEST(SnippetGenerator, ChoosesTheBestFragment) {
  SnippetFixture f;
  SnippetGenerator generator = f.generator({{"a", 0.25f}, {"b", 0.5f}, {"c", 0.25f}});
  const std::string filler = repeat(" zz", 60);  // 180 bytes without a query word

  Snippet none = generator.snippet("nothing to see" + filler);
  EXPECT_TRUE(none.is_empty());
  EXPECT_EQ(none.to_html(), "");

  // The later, rarer word wins; its fragment starts at the token that no
  // longer fitted the first one.
  std::string text = "a" + filler + " b";
  Snippet better = generator.snippet(text);
  EXPECT_LE(better.fragment().size(), SnippetGenerator::kMaxNumChars);
  // Word k of the filler ends at byte 1 + 3k. Word 49 ends at 148 and fits, word 50 would end at
  // 151, so the second fragment starts there, at byte 149, and runs to the end at 183.
  EXPECT_TRUE(text.ends_with(better.fragment()));
  EXPECT_TRUE(better.fragment().starts_with("zz"));
  EXPECT_EQ(better.highlighted(),
            (std::vector<ByteRange>{{better.fragment().size() - 1, better.fragment().size()}}));

  // Equal scores: the earlier fragment.
  Snippet earlier = generator.snippet("a" + filler + " c");
  EXPECT_TRUE(earlier.fragment().starts_with("a zz"));
  // Both words score 0.25, so a later fragment must be strictly better to replace an earlier one.
  EXPECT_EQ(earlier.highlighted(), (std::vector<ByteRange>{{0, 1}}));
}

TEST(SnippetGenerator, AFragmentHoldsAtMost150Bytes) {
  SnippetFixture f;
  // "a", 37 words "zz", then a last word ending at byte 150 or 151 (the
  // analyzer drops words of 40 bytes or more).
  const std::string last_at_150 = repeat("y", 37);
  const std::string last_at_151 = repeat("x", 38);
  SnippetGenerator generator =
      f.generator({{"a", 0.25f}, {last_at_150, 0.5f}, {last_at_151, 0.5f}});

  // The sizes add up as 1 + 37 * 3 = 112, one space, then 37 letters from 113 to 150.
  std::string fits = "a" + repeat(" zz", 37) + " " + last_at_150;
  ASSERT_EQ(fits.size(), 150u);
  Snippet whole = generator.snippet(fits);
  EXPECT_EQ(whole.fragment(), fits);
  EXPECT_EQ(whole.highlighted(), (std::vector<ByteRange>{{0, 1}, {113, 150}}));

  std::string overflows = "a" + repeat(" zz", 37) + " " + last_at_151;
  ASSERT_EQ(overflows.size(), 151u);
  Snippet cut = generator.snippet(overflows);
  // The long word opens a fragment of its own, and its 0.5 beats the 0.25 of the first. Its range
  // is counted from the new start, so it is 0 to 38 and not 113 to 151.
  EXPECT_EQ(cut.fragment(), last_at_151);
  EXPECT_EQ(cut.highlighted(), (std::vector<ByteRange>{{0, 38}}));
}

TEST(SnippetGenerator, HtmlEscapesInsideAndOutsideTheMarks) {
  SnippetFixture f;
  SnippetGenerator generator = f.generator({{"rare", 0.5f}});
  // The fragment ends with its last token.
  Snippet snippet = generator.snippet("\"&<>' rare'&\"<>end!");
  EXPECT_EQ(snippet.to_html(), "&quot;&amp;&lt;&gt;&#x27; <b>rare</b>&#x27;&amp;&quot;&lt;&gt;end");

  // Ranges exclude their end, so 1 to 6 covers the five special characters between a and b.
  Snippet marked("a\"&<>'b", {{1, 6}});
  EXPECT_EQ(marked.to_html(), "a<b>&quot;&amp;&lt;&gt;&#x27;</b>b");
  // The marks are put out as given, quotes included; only the snippet's text is escaped.
  marked.set_snippet_prefix_postfix("<em class=\"hit\">", "</em>");
  EXPECT_EQ(marked.to_html(), "a<em class=\"hit\">&quot;&amp;&lt;&gt;&#x27;</em>b");
}

TEST(SnippetGenerator, OverlappingRangesMergeAndTouchingOnesStayApart) {
  struct Case {
    std::vector<ByteRange> input;
    std::vector<ByteRange> expected;
  };
  // The input need not be sorted. In the second case 0-3 and 2-4 share a byte and become 0-4,
  // while 4-5 merely starts where that ends and stays separate. Repeated and nested ranges vanish
  // into the larger one.
  const Case cases[] = {
      {{}, {}},
      {{{4, 5}, {0, 3}, {2, 4}}, {{0, 4}, {4, 5}}},
      {{{0, 3}, {0, 3}, {1, 2}}, {{0, 3}}},
      {{{5, 9}, {0, 2}, {6, 7}, {2, 3}}, {{0, 2}, {2, 3}, {5, 9}}},
  };
  for (const Case& c : cases) EXPECT_EQ(collapse_overlapped_ranges(c.input), c.expected);

  // The ranges are passed in overlapping, so the merge has to happen on the way to HTML; otherwise
  // c would be marked twice.
  Snippet snippet("abcdef", {{0, 3}, {2, 4}, {4, 5}});
  EXPECT_EQ(snippet.to_html(), "<b>abcd</b><b>e</b>f");
}

}  // namespace
}  // namespace tessivo
