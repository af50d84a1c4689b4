#include "core/search/match.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <bit>
#include <random>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "core/catalogue/block.h"
#include "core/text/normalize.h"
#include "core/text/pinyin.h"

namespace pw::core {
namespace {

constexpr uint64_t kFolder = ~uint64_t{0};

// A record with its strings laid out the way the catalogue stores them: the
// relative path, its normalised form, and the principal reading and initials
// of the name for names that are not pure ASCII.
struct OwnedRecord {
  uint64_t size = 0;
  int64_t seconds = 0;
  std::string relative, normalized, pinyin, initials;

  RecordView view() const {
    return {size,
            seconds,
            relative,
            normalized,
            pinyin,
            initials,
            RecordView::kUnknownRunMask,
            RecordView::kUnknownExtension,
            PathTail{}};
  }
};

std::vector<char32_t> decode(std::string_view text) {
  std::vector<char32_t> out;
  UChar32 c;
  for (int32_t i = 0; i < static_cast<int32_t>(text.size());) {
    U8_NEXT(text.data(), i, static_cast<int32_t>(text.size()), c);
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

std::string encode(char32_t c) {
  char buf[4];
  int32_t len = 0;
  UBool error = false;
  U8_APPEND(buf, len, 4, static_cast<UChar32>(c), error);
  EXPECT_FALSE(error);
  return std::string(buf, static_cast<size_t>(len));
}

OwnedRecord make_record(std::string relative, uint64_t size, int64_t seconds = 0) {
  OwnedRecord r;
  r.size = size;
  r.seconds = seconds;
  r.relative = std::move(relative);
  r.normalized = normalize(r.relative);
  const std::string_view name = r.view().name();
  if (!is_ascii(name)) {
    for (const char32_t c : decode(name)) {
      const std::string_view reading = principal_reading(c);
      if (!reading.empty()) {
        r.pinyin += reading;
        r.initials += reading[0];
      } else if (u_isUAlphabetic(static_cast<UChar32>(c)) ||
                 (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0) {
        r.pinyin += encode(c);
        r.initials += encode(c);
      }
    }
  }
  return r;
}

uint32_t letters_of(std::string_view text) {
  uint32_t mask = 0;
  for (const char c : text) {
    if (c >= 'a' && c <= 'z') mask |= uint32_t{1} << (c - 'a');
  }
  return mask;
}

// The reading mask of one name: its letters and those of every reading of its
// non-ASCII characters, when one of them is a polyphone; 0 otherwise.
uint32_t reading_mask(std::string_view name) {
  if (is_ascii(name)) return 0;
  uint32_t bits = letters_of(name);
  bool polyphone = false;
  for (const char32_t c : decode(name)) {
    if (c < 0x80) continue;
    const auto readings = pinyin_readings(c);
    polyphone |= readings.size() >= 2;
    for (const std::string_view r : readings) bits |= letters_of(r);
  }
  return polyphone ? bits : 0;
}

Query parse(std::string_view text) {
  auto query = Query::parse(text, QueryClock{1709179200, "UTC"});
  EXPECT_TRUE(query.has_value()) << text << ": " << query.error().message;
  return query ? std::move(*query) : Query{};
}

TEST(Match, PinyinReadingsFromTheTableUsedHere) {
  // The cases below rely on these readings; a different table fails here first.
  const auto zhong = pinyin_readings(U'重');
  EXPECT_NE(std::find(zhong.begin(), zhong.end(), "zhong"), zhong.end());
  EXPECT_NE(std::find(zhong.begin(), zhong.end(), "chong"), zhong.end());
  EXPECT_EQ(principal_reading(U'庆'), "qing");
  EXPECT_FALSE(is_polyphone(U'庆'));
}

TEST(Match, ReadingTestSpellsWholeReadingsOrInitials) {
  const struct {
    std::string_view term;
    std::string_view name;
    bool expected;
  } cases[] = {
      {"chongqing", "重庆", true},
      {"zhongqing", "重庆", true},
      {"chongq", "重庆", true},
      {"cq", "重庆", true},
      {"zq", "重庆", true},
      {"zqing", "重庆", false},
      {"qing", "重庆", true},
      {"q", "重庆", true},
      {"zhongqingx", "重庆", false},
      {"chongqin", "重庆", true},
      {"hong", "重庆", false},
      {"cqv2", "重庆 v2", true},
      {"qv2", "重庆-v2", true},
      {"qingv", "重庆v2", true},
      {"qing v", "重庆 v2", false},
      {"qing-v", "重庆-v2", false},
      {"", "重庆", false},
      {"xm", "项目.txt", true},
      {"xmt", "项目.txt", true},
      {"xiangmut", "项目.txt", true},
      {"xiangmutxt", "项目.txt", true},
      {"mt", "项目.txt", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.term) + " in " + std::string(c.name));
    EXPECT_EQ(reading_test(c.term, c.name), c.expected);
  }
  EXPECT_FALSE(reading_test(std::string(128, 'a'), std::string(200, 'a')));
}

// The reading test is tried only for a term beginning with one of the
// record's reading starts: "cq" in 重庆 needs it (the stored initials are
// "zq"), and starts that lacked "c" would lose the match.
TEST(Match, NameTestTriesTheReadingTestFromTheReadingStarts) {
  OwnedRecord r = make_record("重庆", 1);
  ASSERT_EQ(r.initials, "zq");
  RecordView view = r.view();
  view.run_mask = reading_mask("重庆");
  ASSERT_NE(view.run_mask, 0u);
  const Query query = parse("cq");
  EXPECT_TRUE(matches(query, view, "", {}));  // starts not known
  view.reading_starts = reading_starts("重庆");
  EXPECT_TRUE(matches(query, view, "", {}));
  view.reading_starts = start_bit('z') | start_bit('q');
  EXPECT_FALSE(matches(query, view, "", {}));
}

// A match of the reading test begins with a letter some reading of the
// name begins with, or with one of the name's own letters and digits: a
// term beginning otherwise is never tested. Checked over every term of up
// to three bytes from the letters, digits and "_" against names of
// polyphones, other Han characters, letters of either case, digits and
// separators.
TEST(Match, ReadingTestMatchesBeginWithAReadingStart) {
  EXPECT_EQ(reading_starts("行A_7"), uint32_t{1} << ('x' - 'a') | uint32_t{1} << ('h' - 'a') |
                                         uint32_t{1} << ('a' - 'a') | kDigitStart);
  EXPECT_EQ(reading_starts("é-"), 0u);
  EXPECT_EQ(start_bit('Q'), start_bit('q'));
  EXPECT_EQ(start_bit('_'), 0u);

  const std::vector<std::string_view> pieces = {"重", "庆", "行", "长", "乐", "安", "项", "目",
                                                "Ab", "x",  "7",  "_",  ".",  " ",  "é"};
  std::string alphabet;
  for (char c = 'a'; c <= 'z'; ++c) alphabet += c;
  alphabet += "AZ059_";
  std::vector<std::string> terms;
  for (const char a : alphabet) {
    terms.emplace_back(1, a);
    for (const char b : alphabet) {
      terms.push_back(std::string{a, b});
      for (const char c : std::string_view("aghinoqx2")) terms.push_back(std::string{a, b, c});
    }
  }
  std::mt19937 random(20261220);
  size_t matched = 0;
  for (int n = 0; n < 200; ++n) {
    std::string name;
    const size_t length = 1 + random() % 5;
    for (size_t k = 0; k < length; ++k) name += pieces[random() % pieces.size()];
    const uint32_t starts = reading_starts(name);
    for (const std::string& term : terms) {
      if (!reading_test(term, name)) continue;
      ++matched;
      ASSERT_EQ(start_bit(static_cast<unsigned char>(term[0])) & ~starts, 0u)
          << term << " in " << name;
    }
  }
  EXPECT_GT(matched, 1000u);  // the property was put to the test
}

TEST(Match, PredicatesOverATableOfRecords) {
  const std::vector<OwnedRecord> records = {
      make_record("Docs/Report.PDF", 2000, 1704067200),              // 0
      make_record("Docs", kFolder, 1704067100),                      // 1
      make_record("photos/重庆/IMG_01.jpg", 5'000'000, 1709000000),  // 2
      make_record("photos/重庆", kFolder, 0),                        // 3
      make_record("music/song.mp3", 0, -5),                          // 4
      make_record("archive.tar.gz", 1'000'001, 1709179200),          // 5
      make_record("Notes.", 1023, 1704067199),                       // 6
      make_record("報告.TXT", 1024, 1704067200),                     // 7
  };
  const struct {
    std::string_view query;
    std::string_view device;
    std::string_view expected;  // indexes of the matching records
  } cases[] = {
      {"", "", "0 1 2 3 4 5 6 7"},
      {"docs", "", "0 1"},
      {"REPORT", "", "0"},
      {"!docs", "", "2 3 4 5 6 7"},
      {"docs !pdf", "", "1"},
      {"chongqing", "", "3"},  // readings cover the last component only
      {"photos/重庆", "", "2 3"},
      {"cq", "", "3"},
      {"zq", "", "3"},
      {"重慶", "", "2 3"},
      {"报告", "", "7"},
      {"bg", "", "7"},
      {"baogao", "", "7"},
      {"is:folder", "", "1 3"},
      {"is:file", "", "0 2 4 5 6 7"},
      {"ext:pdf,gz", "", "0 5"},
      {"ext:,", "", ""},
      {"ext:txt", "", "7"},
      {"size:>1mb", "", "2 5"},
      {"size:<1kib", "", "4 6"},
      {"!size:<1kib", "", "0 1 2 3 5 7"},
      {"size:0", "", "4"},
      {"date:<2024-01-01", "", "1 3 4 6"},
      {"date:2024-01-01", "", "0 7"},
      {"date:today", "", "5"},
      {"modified:2024-02-01..", "", "2 5"},
      {"path:photos/", "", "2 3"},
      {"path:重庆", "", "2 3"},
      {"device:usb", "My USB", ""},
      {"device:usb", "my usb", "0 1 2 3 4 5 6 7"},
      {"*.jpg", "", "2"},
      {"img*", "", "2"},
      {"mg*", "", ""},
      {"regex:^docs", "", "0 1"},
      {"regex:^DOCS$", "", "1"},
      {"docs or music", "", "0 1 4"},
      {"is:folder not docs or ext:mp3", "", "3 4"},
      {"mode:both report", "", "0"},
      {"mode:content report", "", ""},
      {"content:report", "", ""},
      {"!content:report", "", "0 1 2 3 4 5 6 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const Query query = parse(c.query);
    std::string found;
    for (size_t i = 0; i < records.size(); ++i) {
      if (matches(query, records[i].view(), c.device, {})) {
        found += (found.empty() ? "" : " ") + std::to_string(i);
      }
    }
    EXPECT_EQ(found, c.expected);
  }
}

TEST(Match, ContentTermsLookUpTheirOwnHitMap) {
  const OwnedRecord a = make_record("a.txt", 1), b = make_record("b.txt", 1);
  std::vector<ContentHits> hits(2);
  hits[0].emplace("a.txt", ContentHit{1.5f, 7});
  hits[1].emplace("b.txt", ContentHit{0.5f, 8});
  const struct {
    std::string_view query;
    bool a, b;
  } cases[] = {
      {"content:x", true, false},
      {"content:x content:y", false, false},
      {"content:x or content:y", true, true},
      {"!content:x", false, true},
      {"mode:both b.txt content:x", false, true},  // "x" is term 1
      {"mode:both a.txt", true, false},
      {"mode:both zzz content:zzz", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const Query query = parse(c.query);
    EXPECT_EQ(matches(query, a.view(), "", hits), c.a);
    EXPECT_EQ(matches(query, b.view(), "", hits), c.b);
  }
  // Fewer maps than terms: the missing ones are empty.
  EXPECT_FALSE(matches(parse("content:x content:y"), a.view(), "", {}));
  // "mode:both" terms match by name, or through their hit map.
  const Query both = parse("mode:both nothing-by-name");
  std::vector<ContentHits> by_content(1);
  by_content[0].emplace("b.txt", ContentHit{});
  EXPECT_TRUE(matches(both, b.view(), "", by_content));
  EXPECT_FALSE(matches(both, a.view(), "", by_content));
}

TEST(Match, QueryWithoutGroupsMatchesNothing) {
  EXPECT_FALSE(matches(Query{}, make_record("a", 1).view(), "", {}));
  EXPECT_TRUE(Query{}.requires_content());
}

TEST(Match, PrefilterAndRequiresContent) {
  const struct {
    std::string_view query;
    std::string_view prefilter;  // "-" for none
    bool requires_content;
  } cases[] = {
      {"", "-", false},
      {"abc", "abc", false},
      {"!abc def", "def", false},
      {"size:>1 abc", "abc", false},
      {"abc or def", "-", false},
      {"*.txt", "-", false},
      {"content:a", "-", true},
      {"content:a or content:b", "-", true},
      {"content:a or b", "-", false},
      {"!content:a", "-", false},
      {"mode:both a", "-", false},
      {"mode:content a b", "-", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const Query query = parse(c.query);
    const SubstringFinder* finder = query.prefilter();
    EXPECT_EQ(finder ? finder->needle() : "-", c.prefilter);
    EXPECT_EQ(query.requires_content(), c.requires_content);
  }
}

TEST(Match, LetterMaskUsability) {
  const struct {
    std::string_view term;
    uint32_t mask;
    bool usable, readable;
  } cases[] = {
      {"", 0, true, false},     {"abc", 0b111, true, true}, {"z9", uint32_t{1} << 25, true, true},
      {"a b", 0, false, false}, {"a-b", 0, false, false},   {"重庆", 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.term);
    const SubstringFinder finder{std::string(c.term)};
    if (c.usable) {
      EXPECT_EQ(finder.letter_mask(), c.mask);
    }
    EXPECT_EQ(finder.mask_usable(), c.usable);
    EXPECT_EQ(finder.readable(), c.readable);
  }
  EXPECT_FALSE(SubstringFinder(std::string(128, 'a')).mask_usable());
  EXPECT_TRUE(SubstringFinder(std::string(127, 'a')).readable());
}

// Random names from a small alphabet of ASCII letters, Han characters (some
// polyphonic) and separators, with random short terms: a run the prefilter
// rejects never holds a record that passes the name test.
TEST(Match, PrefilterNeverRejectsAMatchingRun) {
  const uint32_t seed = 20261217;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::vector<std::string> pieces = {"a",  "b",  "c",  "g",  "q",  "z",  "h",  "o",  "n",
                                           "i",  "1",  " ",  "-",  ".",  "重", "庆", "行", "长",
                                           "乐", "项", "目", "報", "告", "Ä",  "é"};
  auto random_text = [&](size_t max) {
    std::string text;
    const size_t len = 1 + rng() % max;
    for (size_t i = 0; i < len; ++i) text += pieces[rng() % pieces.size()];
    return text;
  };
  const std::vector<std::string> term_pieces = {
      "a",    "c",    "g",    "q",  "z",   "h",   "o",   "n", "i",  "zhong", "chong",
      "qing", "hang", "xing", "le", "yue", "bao", "gao", "1", "zh", "ch"};
  size_t examined = 0, matched = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<OwnedRecord> run;
    std::string run_text;
    uint32_t run_mask = 0;
    for (int i = 0; i < 64; ++i) {
      const std::string path =
          (rng() % 2 ? random_text(4) + "/" : std::string()) + random_text(6) + "x";
      run.push_back(make_record(path, 1));
      const OwnedRecord& r = run.back();
      run_text += r.relative;
      if (r.normalized != r.relative) run_text += r.normalized;
      run_text += r.pinyin;
      run_text += r.initials;
      run_mask |= reading_mask(r.view().name());
    }
    for (int t = 0; t < 20; ++t) {
      std::string term;
      const size_t parts = 1 + rng() % 3;
      for (size_t i = 0; i < parts; ++i) term += term_pieces[rng() % term_pieces.size()];
      const SubstringFinder finder(term);
      const bool admitted = RunPrefilter(&finder).admits(run_text, run_mask);
      for (const OwnedRecord& r : run) {
        if (!name_test(finder, r.view())) continue;
        ++matched;
        ASSERT_TRUE(admitted) << "term " << term << " matches " << r.relative;
      }
      examined += admitted;
    }
  }
  // The corpus must exercise both outcomes for the test to mean anything.
  EXPECT_GT(examined, 0u);
  EXPECT_GT(matched, 100u);
  EXPECT_LT(examined, 300u * 20u);
}

// A run of records laid out in one pool as a block stores them: the relative
// path, its normalised copy when it differs, the reading and the initials.
struct LaidOutRun {
  std::vector<OwnedRecord> owned;
  std::vector<Record> records;
  std::string pool;

  void add(std::string relative) {
    OwnedRecord r = make_record(std::move(relative), 1);
    Record record;
    record.path_start = static_cast<uint32_t>(pool.size());
    pool += r.relative;
    record.path_end = static_cast<uint32_t>(pool.size());
    if (r.normalized != r.relative) pool += r.normalized;
    record.normalized_end = static_cast<uint32_t>(pool.size());
    pool += r.pinyin;
    record.pinyin_end = static_cast<uint32_t>(pool.size());
    pool += r.initials;
    record.initials_end = static_cast<uint32_t>(pool.size());
    owned.push_back(std::move(r));
    records.push_back(record);
  }
};

struct RunOutcome {
  RunFilter::RunVerdict verdict;
  std::vector<uint64_t> holders, proven;
};

// With `shared` (one count per record) the run is tested as a search does
// with a block's shared prefixes (and `letters`, the records' letters);
// without, by marking its whole text.
RunOutcome admit_whole_run(const RunFilter& filter, const LaidOutRun& run,
                           std::span<const uint8_t> shared = {},
                           std::span<const uint32_t> letters = {},
                           std::span<const uint16_t> fresh = {}, uint64_t wanted = ~uint64_t{0}) {
  RunOutcome out;
  const std::vector<RunSet> runs(filter.run_set_count(), RunSet::all());
  out.holders.assign(filter.group_count(), 0);
  out.proven.assign(filter.group_count(), 0);
  std::vector<uint64_t> marks;
  out.verdict = filter.admit_run(run.pool, 0, 0, runs, run.records, out.holders, out.proven, marks,
                                 shared, letters, fresh, wanted);
  return out;
}

// Which records of a run hold a group's literal and which pass its plain
// name term by it, on hand-made runs: an occurrence counts only inside the
// normalised path, the reading or the initials, never in a relative path
// that has a normalised copy nor across two records or two strings.
TEST(Match, RunHoldersOnlyCountTheStringsTheTermsRead) {
  const struct {
    std::vector<std::string> paths;
    std::string_view query;
    uint64_t holders;  // bit i for record i
    uint64_t proven;
    bool text;  // the group is let in by its text
  } cases[] = {
      {{"Ab/Xy"}, "ab", 1, 1, true},
      {{"q/x", "y/q"}, "xy", 0, 0, false},  // across two records
      {{"X/a"}, "ax", 0, 0, false},         // from the relative path into its copy
      {{"x/重"}, "重z", 0, 0, false},       // from the path into the reading
      {{"x/重庆"}, "qingz", 0, 0, false},   // from the reading into the initials
      {{"Ab/重庆"}, "庆z b", 0, 0, false},  // not a plain group either
      {{"x/重庆"}, "qing", 1, 1, true},     // inside the reading
      {{"x/重庆"}, "zq", 1, 1, true},       // inside the initials
      {{"q/a", "Ab/Zz", "bab"}, "ab", 0b110, 0b110, true},
      // Several name terms: the records holding every literal, which pass
      // a group of name terms alone.
      {{"Ab/Zx", "ab", "x/ab"}, "ab x", 0b101, 0b101, true},
      {{"Ab/Zz", "ab"}, "a b", 0b11, 0b11, true},
      {{"Ab/Zx", "ab", "x/ab"}, "x ab", 0b101, 0b101, true},  // the longest literal leads
      {{"ab", "x"}, "ab x", 0, 0, false},                     // none holds both
      {{"x/重庆", "x/ab"}, "qing x", 0b1, 0b1, true},         // one in the reading
      // Not a group of name terms alone: holders only.
      {{"Ab/Zx", "ab", "x/ab"}, "ab x !q", 0b101, 0, true},
      {{"Ab/Zx", "ab", "x/ab"}, "ab !x", 0b111, 0, true},
      {{"ccc", "ddd"}, "cd", 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.query));
    LaidOutRun run;
    for (const std::string& path : c.paths) run.add(path);
    const Query query = parse(c.query);
    const RunFilter filter(query, true);
    ASSERT_EQ(filter.group_count(), 1u);
    const RunOutcome got = admit_whole_run(filter, run);
    EXPECT_EQ((got.verdict.text & 1) != 0, c.text);
    if (c.text) {
      EXPECT_EQ(got.holders[0], c.holders);
      EXPECT_EQ(got.proven[0], c.proven);
    }
  }
}

// The records of a laid-out run (bit i for record i) whose normalised path,
// or reading or initials (for a name with initials), hold `needle`.
uint64_t holders_by_search(const LaidOutRun& run, std::string_view needle) {
  auto holds = [&](std::string_view text) { return text.find(needle) != std::string_view::npos; };
  uint64_t holders = 0;
  for (size_t i = 0; i < run.records.size(); ++i) {
    const OwnedRecord& o = run.owned[i];
    if (holds(o.normalized) || (!o.initials.empty() && (holds(o.initials) || holds(o.pinyin)))) {
      holders |= uint64_t{1} << i;
    }
  }
  return holders;
}

// The records of a laid-out run holding the literal of every non-negated
// name term of a group, and those that pass the group by it: all of them
// for a group of non-negated name terms only, else none.
struct GroupHolders {
  uint64_t holders = 0;
  uint64_t proven = 0;
};
GroupHolders group_holders_by_search(const LaidOutRun& run, const QueryGroup& group) {
  uint64_t holders = ~uint64_t{0} >> (64 - run.records.size());
  bool only_terms = true;
  for (const QueryEntry& entry : group) {
    const auto* term = std::get_if<NameTerm>(&entry.predicate);
    if (entry.negated || term == nullptr) {
      only_terms = false;
      continue;
    }
    holders &= holders_by_search(run, term->finder.needle());
  }
  return {holders, only_terms ? holders : 0};
}

// Random runs with upper-case letters (so that many paths keep a normalised
// copy) and Han names: for every group the holders are exactly the records
// whose normalised path, or reading or initials (for a name with initials),
// hold the literal, and for a plain name term the proven ones are all of
// them.
TEST(Match, RunHoldersAgreeWithEachRecordsStrings) {
  const uint32_t seed = 90210;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::vector<std::string> pieces = {"a", "b",  "A",  "B",  "n", "N", "/",
                                           ".", "重", "庆", "行", "z", "q", "h"};
  // Every path ends in "x": terms starting with it run from a path into its
  // reading or into the next record.
  const std::vector<std::string> terms = {
      "an",   "ab",   "ba",     "zq",     "qing", "a.",    "b/a",     "na",       "n",
      "重",   "重q",  "nb",     "aba",    "hang", "xz",    "xa",      "xc",       "xn",
      "an b", "a nb", "b an z", "qing a", "n 重", "ab !n", "zq xa q", "ab ba aba"};
  auto random_text = [&](size_t max) {
    std::string text;
    for (size_t i = 0, n = 1 + rng() % max; i < n; ++i) text += pieces[rng() % pieces.size()];
    return text;
  };
  auto holds = [](std::string_view text, std::string_view needle) {
    return text.find(needle) != std::string_view::npos;
  };
  size_t held = 0, proven = 0;
  for (int round = 0; round < 300; ++round) {
    LaidOutRun run;
    // Up to a full run, long enough for the marking pass's whole words.
    for (size_t i = 0, n = 1 + rng() % 64; i < n; ++i) {
      run.add(random_text(6) + "/" + random_text(8) + "x");
    }
    for (int q = 0; q < 6; ++q) {
      std::string text = terms[rng() % terms.size()];
      for (size_t g = 0, n = rng() % 3; g < n; ++g) text += " or " + terms[rng() % terms.size()];
      const Query query = parse(text);
      const RunFilter filter(query, true);
      const RunOutcome got = admit_whole_run(filter, run);
      for (size_t g = 0; g < filter.group_count(); ++g) {
        // The holders of every name term of the group, which alone prove a
        // group of name terms only.
        const QueryGroup& group = query.groups()[g];
        const auto [holders, sure] = group_holders_by_search(run, group);
        const bool plain = group.size() == 1;
        const std::string& needle = std::get<NameTerm>(group.front().predicate).finder.needle();
        const bool deciding = needle.size() == 1 && plain;
        ASSERT_EQ((got.verdict.text >> g & 1) != 0,
                  deciding ? holds(run.pool, needle) : holders != 0)
            << text << " group " << g;
        if (deciding || holders == 0) continue;
        ASSERT_EQ(got.holders[g], holders) << text << " group " << g;
        ASSERT_EQ(got.proven[g], sure) << text << " group " << g;
        held += static_cast<size_t>(std::popcount(holders));
        proven += static_cast<size_t>(std::popcount(sure));
      }
    }
  }
  EXPECT_GT(held, 1000u);
  EXPECT_GT(proven, 500u);
  EXPECT_GT(held, proven);
}

// Long strings and long terms: paths of up to 600 bytes, whose strings span
// one to ten words of the marking pass's positions, and terms of 1 to 150
// bytes cut from the records' own strings (so that most are found, some at
// the very start or end of a string, some running into the next one). The
// holders are exactly those of a plain search of each record's strings.
TEST(Match, RunHoldersOfLongStringsAndLongTerms) {
  const uint32_t seed = 4711;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::vector<std::string> pieces = {"a",  "b",  "A",  "B", "n", "N", "/", ".",
                                           "重", "庆", "行", "z", "q", "7", "_"};
  auto random_text = [&](size_t max) {
    std::string text;
    for (size_t i = 0, n = 1 + rng() % max; i < n; ++i) text += pieces[rng() % pieces.size()];
    return text;
  };
  size_t tried = 0, held = 0, long_terms = 0;
  for (int round = 0; round < 60; ++round) {
    LaidOutRun run;
    for (size_t i = 0, n = 1 + rng() % 64; i < n; ++i) {
      const size_t size = rng() % 4 == 0 ? 200 : 40;
      run.add(random_text(size) + "/" + random_text(rng() % 3 == 0 ? 8 : size));
    }
    for (int q = 0; q < 20; ++q) {
      // A cut of the pool itself: inside one string, or across two.
      const std::string& pool = run.pool;
      size_t begin = rng() % pool.size();
      size_t end = std::min(pool.size(), begin + 1 + rng() % (rng() % 4 == 0 ? 150 : 12));
      while (begin > 0 && (static_cast<unsigned char>(pool[begin]) & 0xC0) == 0x80) --begin;
      while (end < pool.size() && (static_cast<unsigned char>(pool[end]) & 0xC0) == 0x80) ++end;
      const std::string needle = normalize(pool.substr(begin, end - begin));
      const Query query = parse(needle);
      if (query.groups().size() != 1 || query.groups()[0].size() != 1) continue;
      const auto* term = std::get_if<NameTerm>(&query.groups()[0][0].predicate);
      if (term == nullptr || term->finder.needle() != needle) continue;
      const RunFilter filter(query, true);
      const RunOutcome got = admit_whole_run(filter, run);
      const uint64_t holders = holders_by_search(run, needle);
      ++tried;
      long_terms += needle.size() > 64;
      const bool deciding = needle.size() == 1 && needle[0] >= 'a' && needle[0] <= 'z';
      if (deciding) continue;  // decided by the record's letters, not by holders
      ASSERT_EQ((got.verdict.text & 1) != 0, holders != 0) << needle;
      if (holders == 0) continue;
      ASSERT_EQ(got.holders[0], holders) << needle;
      ASSERT_EQ(got.proven[0], holders) << needle;
      held += static_cast<size_t>(std::popcount(holders));
    }
  }
  EXPECT_GT(tried, 600u);
  EXPECT_GT(long_terms, 50u);
  EXPECT_GT(held, 2000u);
}

// One to `max` pieces drawn at random.
std::string random_pieces(std::mt19937& rng, const std::vector<std::string>& pieces, size_t max) {
  std::string text;
  for (size_t i = 0, n = 1 + rng() % max; i < n; ++i) text += pieces[rng() % pieces.size()];
  return text;
}

// How many leading bytes each record's normalised path shares with the one
// before, at most `cap` (0 for the first record), as a block's sketch counts
// them.
std::vector<uint8_t> shared_prefixes(const LaidOutRun& run, size_t cap = BlockSketch::kMostShared) {
  std::vector<uint8_t> out(run.owned.size(), 0);
  for (size_t i = 1; i < run.owned.size(); ++i) {
    const std::string& a = run.owned[i - 1].normalized;
    const std::string& b = run.owned[i].normalized;
    size_t k = 0;
    while (k < cap && k < a.size() && k < b.size() && a[k] == b[k]) ++k;
    out[i] = static_cast<uint8_t>(k);
  }
  return out;
}

// The holders and proven records of a one-group query over a run, tested
// with the given shared prefixes, without the records' letters, with them
// and with more letters than they hold, and with the letters of the bytes
// past the shared ones (as the sketch works them out from those counts, and
// with more), must be those of a plain search of each record's strings;
// with `wanted`, those among its records.
void expect_holders_by_search(const LaidOutRun& run, std::string_view text,
                              std::span<const uint8_t> shared, uint64_t wanted = ~uint64_t{0}) {
  SCOPED_TRACE(std::string(text) + " wanted " + std::to_string(wanted));
  const Query query = parse(text);
  const RunFilter filter(query, true);
  ASSERT_EQ(filter.group_count(), 1u);
  const auto [every, every_proven] = group_holders_by_search(run, query.groups()[0]);
  const uint64_t holders = every & wanted;
  std::vector<uint32_t> exact, more;
  std::vector<uint16_t> fresh, more_fresh;
  for (size_t i = 0; i < run.owned.size(); ++i) {
    const OwnedRecord& r = run.owned[i];
    exact.push_back(letters_of(r.normalized + r.pinyin + r.initials));
    more.push_back(exact.back() | letters_of("bdfnz"));
    const size_t kept = i == 0 ? 0 : shared[i];
    const size_t from = kept > BlockSketch::kFreshLead ? kept - BlockSketch::kFreshLead : 0;
    fresh.push_back(BlockSketch::fold_letters(letters_of(r.normalized.substr(from)) |
                                              letters_of(r.pinyin + r.initials)));
    more_fresh.push_back(fresh.back() | BlockSketch::fold_letters(letters_of("cq")));
  }
  const struct {
    std::vector<uint32_t> letters;
    std::vector<uint16_t> fresh;
    const char* label;
  } ways[] = {{{}, {}, "no letters"},
              {exact, {}, "letters"},
              {more, {}, "more letters"},
              {exact, fresh, "fresh letters"},
              {more, more_fresh, "more fresh letters"}};
  for (const auto& way : ways) {
    const RunOutcome got = admit_whole_run(filter, run, shared, way.letters, way.fresh, wanted);
    ASSERT_EQ((got.verdict.text & 1) != 0, holders != 0) << way.label;
    if (holders == 0) continue;
    EXPECT_EQ(got.holders[0] & wanted, holders) << way.label;
    EXPECT_EQ(got.proven[0] & wanted, every_proven & wanted) << way.label;
  }
}

// Passing over shared folders: pairs of paths sharing every length of
// prefix around an occurrence of the literal, with the literal wholly
// before the end of the shared bytes, straddling it by each of its bytes, or
// after it; every smaller count (which only means fewer bytes passed over)
// gives the same holders, and a count for the first record is never read.
TEST(Match, RunHoldersPassOverSharedFoldersAsTheWholeTextWould) {
  size_t cases = 0;
  for (const std::string literal : {"an", "abc", "重庆", "q/r", "/"}) {
    const size_t n = literal.size();
    for (size_t pad = 0; pad <= n + 2; ++pad) {
      for (size_t j = 0; j <= n; ++j) {
        // Both paths hold `common`, the first j bytes of the literal last;
        // the second completes the literal right after the shared bytes.
        const std::string common = "d/" + std::string(pad, 'x') + literal.substr(0, j);
        LaidOutRun run;
        run.add(common + "Zw/p");
        run.add(common + literal.substr(j) + "w/p");
        run.add(common + literal.substr(j) + "w/p2");  // shares the whole path before
        run.add("e/" + std::string(pad, 'x') + "w");
        std::vector<uint8_t> shared = shared_prefixes(run);
        ASSERT_GE(shared[1], common.size()) << common;
        const std::vector<uint8_t> exact = shared;
        // Every count up to the exact one, for the second record and the
        // third; the first record's is never read.
        for (size_t second = 0; second <= exact[1]; ++second) {
          for (const size_t third : {size_t{0}, size_t{exact[2]} / 2, size_t{exact[2]}}) {
            shared[0] = static_cast<uint8_t>(BlockSketch::kMostShared);
            shared[1] = static_cast<uint8_t>(second);
            shared[2] = static_cast<uint8_t>(third);
            expect_holders_by_search(run, literal, shared);
            expect_holders_by_search(run, literal + " !zz", shared);  // holders only
            ++cases;
          }
        }
      }
    }
  }
  EXPECT_GT(cases, 2000u);
}

// The edges of the counts: a folder longer than the most a count holds, the
// literal before, across and after that many bytes; the first record of a
// run, whose count is not read; and names with readings and initials, which
// hold a literal by their reading only for themselves and hand nothing on.
TEST(Match, RunHoldersAtTheEdgesOfSharedPrefixes) {
  const std::string deep(300, 'd');
  const struct {
    std::vector<std::string> paths;
    std::string_view query;
  } cases[] = {
      // The literal at 250 to 258 bytes and at 290 into a 300-byte folder.
      {{deep.substr(0, 250) + "pdf" + deep + "/x", deep.substr(0, 250) + "pdf" + deep + "/y"},
       "pdf"},
      {{deep.substr(0, 253) + "pdf" + deep + "/x", deep.substr(0, 253) + "pdf" + deep + "/y"},
       "pdf"},
      {{deep.substr(0, 254) + "pdf" + deep + "/x", deep.substr(0, 254) + "pdf" + deep + "/y",
        deep.substr(0, 254) + "pdf" + deep + "/z"},
       "pdf"},
      {{deep.substr(0, 256) + "pdf" + deep + "/x", deep.substr(0, 256) + "pdf" + deep + "/y"},
       "pdf"},
      {{deep.substr(0, 290) + "pdf/x", deep.substr(0, 290) + "pdf/y", deep + "/pdf"}, "pdf"},
      {{deep + "/x", deep + "/y", deep + "/pdf"}, "pdf"},
      // Only the first record holds it; only the later ones do.
      {{"an/x", "bn/x", "bn/y"}, "an"},
      {{"bn/x", "an/x", "an/y"}, "an"},
      // A record lacking the literal's letters, whose successor shares more
      // of it than the occurrence before it spans.
      {{"an/x", "bb/x", "bb/y"}, "an"},
      // Readings: the first name holds "qing" by its reading only, and the
      // next shares its folder and first character but not the reading.
      {{"x/重庆", "x/重x", "x/重庆2"}, "qing"},
      {{"x/重庆", "x/重x", "x/重庆2"}, "zq"},
      {{"zq/重x", "zq/重庆", "zq/重y"}, "zq"},
      {{"x/重庆", "x/重庆a", "x/重庆b"}, "重庆"},
      {{"Chong/重庆", "Chong/庆", "Chong/行"}, "chong"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(
        c.paths.back().substr(c.paths.back().size() > 12 ? c.paths.back().size() - 12 : 0));
    LaidOutRun run;
    for (const std::string& path : c.paths) run.add(path);
    std::vector<uint8_t> shared = shared_prefixes(run);
    expect_holders_by_search(run, c.query, shared);
    shared[0] = static_cast<uint8_t>(BlockSketch::kMostShared);
    expect_holders_by_search(run, c.query, shared);
    // Counts capped lower still only pass over fewer bytes.
    expect_holders_by_search(run, c.query, shared_prefixes(run, 2));
  }
}

// Random runs of sorted paths, so that neighbours share folders as in a
// catalogue (some longer than a count holds), Han names and upper-case
// letters: with the exact counts, and with counts lowered at random, the
// holders are those of a plain search and the verdict that of marking the
// whole text, for fixed terms and for cuts of the pool itself.
TEST(Match, RunHoldersOfSortedPathsAgreeWithEachRecordsStrings) {
  const uint32_t seed = 1212;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::vector<std::string> pieces = {"a", "n", "A", "N", "b", "/", ".", "重", "庆", "q", "7"};
  const std::vector<std::string> terms = {"an",   "na",  "ana", "a/n", "n/", "qing", "zq", "重",
                                          "重庆", "an.", "/a",  "ba",  "7a", "nn",   "aan"};
  const auto random_text = [&](size_t max) { return random_pieces(rng, pieces, max); };
  size_t checked = 0, held = 0;
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> folders;
    for (size_t f = 0, n = 1 + rng() % 6; f < n; ++f) {
      folders.push_back(random_text(rng() % 5 == 0 ? 150 : 10));
    }
    std::vector<std::string> paths;
    for (size_t i = 0, n = 1 + rng() % 64; i < n; ++i) {
      std::string path = folders[rng() % folders.size()];
      if (rng() % 2 == 0) path += "/" + folders[rng() % folders.size()];
      paths.push_back(path + "/" + random_text(5));
    }
    std::sort(paths.begin(), paths.end());
    LaidOutRun run;
    for (const std::string& path : paths) run.add(path);
    const std::vector<uint8_t> exact = shared_prefixes(run);
    std::vector<uint8_t> lowered = exact;
    for (uint8_t& count : lowered) count = static_cast<uint8_t>(rng() % (count + 1));
    for (int q = 0; q < 12; ++q) {
      std::string text = terms[rng() % terms.size()];
      if (q % 3 == 0) {
        // A cut of the pool: inside one string, or across two.
        const size_t begin = rng() % run.pool.size();
        const size_t size = 1 + rng() % 6;
        text = run.pool.substr(begin, size);
        if (!is_utf8(text) || text.find_first_of(" \"|!:*?\\\\") != std::string::npos) continue;
        text = normalize(text);
        const Query probe = parse(text);
        if (probe.groups().size() != 1 || probe.groups()[0].size() != 1) continue;
        const auto* term = std::get_if<NameTerm>(&probe.groups()[0][0].predicate);
        if (term == nullptr || term->finder.needle() != text) continue;
      }
      const std::string needle = text;
      if (needle.size() == 1 && needle[0] >= 'a' && needle[0] <= 'z') continue;  // letters decide
      expect_holders_by_search(run, needle, exact);
      expect_holders_by_search(run, needle, lowered);
      // Only some records wanted (a narrowed search), and a second name
      // term, whose holders are sought among the first's only.
      const uint64_t wanted = (uint64_t{rng()} << 32 | rng()) & (uint64_t{rng()} << 32 | rng());
      expect_holders_by_search(run, needle, exact, wanted);
      expect_holders_by_search(run, needle, lowered, wanted);
      const std::string both = needle + " " + terms[rng() % terms.size()];
      expect_holders_by_search(run, both, exact);
      expect_holders_by_search(run, both, lowered, wanted);
      expect_holders_by_search(run, both + " !zz", exact, wanted);
      // The verdict agrees with the pass over the whole text.
      const Query query = parse(needle);
      const RunFilter filter(query, true);
      const RunOutcome whole = admit_whole_run(filter, run);
      const RunOutcome chained = admit_whole_run(filter, run, exact);
      ASSERT_EQ(chained.verdict.text, whole.verdict.text) << needle;
      ASSERT_EQ(chained.verdict.masked, whole.verdict.masked) << needle;
      ++checked;
      held += static_cast<size_t>(std::popcount(holders_by_search(run, needle)));
    }
  }
  EXPECT_GT(checked, 1500u);
  EXPECT_GT(held, 10000u);
}

// The reading test alone for the plain groups of a query, as a search uses it
// for polyphonic names whose strings hold none of the literals: a group of
// one name term passes by any reading of the name's characters, other
// groups never do here, and a name without a polyphone (mask 0) or whose
// readings lack the term's letters passes nothing.
TEST(Match, PlainGroupsPassByTheReadingTestAlone) {
  const uint32_t chongqing = reading_mask("重庆");
  const uint32_t changle = reading_mask("长乐");
  ASSERT_NE(chongqing, 0u);
  ASSERT_NE(changle, 0u);
  const struct {
    std::string_view query;
    std::string_view name;
    uint32_t mask;
    bool passes;
  } cases[] = {
      {"chongqing", "重庆", chongqing, true},
      {"zhongqing", "重庆", chongqing, true},
      {"cq", "重庆", chongqing, true},
      {"chongq", "重庆", chongqing, true},
      {"zqing", "重庆", chongqing, false},    // an initial, then a whole reading
      {"chongqing", "重庆", 0, false},        // no polyphone: the stored strings decide
      {"chongqing", "重庆", changle, false},  // letters missing from the readings
      {"xyz or zhangyue", "长乐", changle, true},
      {"xyz or changle", "重庆", chongqing, false},
      {"chongqing b", "重庆", chongqing, false},  // not a plain group
      {"chongqing b or cq", "重庆", chongqing, true},
      {"!chongqing", "重庆", chongqing, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " / " + std::string(c.name));
    const Query query = parse(c.query);
    const RunFilter filter(query, true);
    const uint64_t every =
        filter.group_count() == 64 ? ~uint64_t{0} : (uint64_t{1} << filter.group_count()) - 1;
    EXPECT_EQ(filter.passes_by_reading(filter.plain_groups(every), c.name, c.mask,
                                       reading_starts(c.name)),
              c.passes);
  }
}

// The same corpus with queries of several groups and wildcards: the run filter
// and the run masks never change what matches, and a skipped run holds no match.
TEST(Match, RunFilterAndRunMasksKeepEveryMatch) {
  const uint32_t seed = 77031;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::vector<std::string> pieces = {"a", "b", "c",  "q",  "z",  "h",  "o",  "n",  "g",  "1",
                                           " ", ".", "重", "庆", "行", "长", "乐", "報", "告", "é"};
  const std::vector<std::string> terms = {
      "zhong", "chong", "cq",  "zq", "hang", "xing",    "le",       "yue", "bao", "a",
      "ab",    "o1",    "*.a", "b*", "!a",   "changle", "zhangyue", "重",  "報"};
  auto random_text = [&](size_t max) {
    std::string text;
    for (size_t i = 0, n = 1 + rng() % max; i < n; ++i) text += pieces[rng() % pieces.size()];
    return text;
  };
  size_t skipped = 0, matched = 0;
  for (int round = 0; round < 400; ++round) {
    std::vector<OwnedRecord> run;
    std::string run_text;
    uint32_t run_mask = 0;
    // Short runs, so that many of them lack a term (the rules do not depend
    // on the run length).
    for (size_t i = 0, n = 1 + rng() % 12; i < n; ++i) {
      run.push_back(make_record(random_text(3) + "/" + random_text(5) + "x", 1));
      const OwnedRecord& r = run.back();
      run_text += r.relative;
      if (r.normalized != r.relative) run_text += r.normalized;
      run_text += r.pinyin + r.initials;
      run_mask |= reading_mask(r.view().name());
    }
    for (int q = 0; q < 10; ++q) {
      std::string text = terms[rng() % terms.size()];
      for (size_t g = 0, n = rng() % 3; g < n; ++g) text += " or " + terms[rng() % terms.size()];
      if (rng() % 3 == 0) text += " " + terms[rng() % terms.size()];
      const Query query = parse(text);
      const RunFilter filter(query, true);
      const uint64_t groups = filter.admit(run_text, run_mask);
      skipped += groups == 0;
      for (const OwnedRecord& r : run) {
        RecordView full = r.view();
        RecordView masked = full;
        masked.run_mask = run_mask;
        // The record's own reading mask and reading starts, as the search
        // takes them from the sketch.
        RecordView own = full;
        own.run_mask = reading_mask(full.name());
        own.reading_starts = reading_starts(full.name());
        const bool expected = matches(query, full, "", {});
        matched += expected;
        ASSERT_EQ(groups != 0 && matches(query, masked, "", {}, groups), expected)
            << text << " on " << r.relative;
        ASSERT_EQ(matches(query, own, "", {}), expected) << text << " on " << r.relative;
      }
    }
  }
  EXPECT_GT(skipped, 100u);
  EXPECT_GT(matched, 100u);
}

// The facts a search takes from a block's sketch (extension codes, the path
// ends they tell) never change whether a record matches, line feeds, long
// extensions and suffixes longer than the known end included.
TEST(Match, SketchFactsNeverChangeAMatch) {
  const uint32_t seed = 4711;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::vector<std::string> pieces = {"a",  "b",   ".", "pdf", "gz",      ".tar", "x/",
                                           "\n", "PDF", "é", "重",  "longext", "c"};
  Block block;
  for (int i = 0; i < 3000; ++i) {
    std::string path;
    for (size_t p = 0, n = 1 + rng() % 6; p < n; ++p) path += pieces[rng() % pieces.size()];
    if (path.front() == '.' || path.front() == '/' || path.back() == '/' ||
        path.find("/.") != std::string::npos || path.find("//") != std::string::npos) {
      path = "z" + path + "z";
    }
    if (!block.push(path, rng() % 5 == 0 ? kFolderSize : rng() % 100, FileTime{0, 0})) continue;
  }
  ASSERT_GT(block.size(), 2000u);
  const BlockSketch& sketch = block.sketch();
  const std::vector<std::string> queries = {
      "*.pdf",    "*pdf",       "*.gz",  "*.tar.gz",    "*b",      "*.a",
      "*.\"ab\"", "ext:pdf,gz", "ext:a", "ext:longext", "ext:tar", "*a.pdf ext:pdf",
      "!*.pdf",   "*é",         "*a.gz", "*z.pdf",      "*.",      "*gz"};
  size_t matched = 0;
  for (const std::string& text : queries) {
    SCOPED_TRACE(text);
    const Query query = parse(text);
    for (size_t i = 0; i < block.size(); ++i) {
      const Record& r = block.record(i);
      RecordView plain{r.size,
                       r.modified_secs,
                       relative(r, block.pool()),
                       normalized(r, block.pool()),
                       pinyin(r, block.pool()),
                       initials(r, block.pool()),
                       RecordView::kUnknownRunMask,
                       RecordView::kUnknownExtension,
                       PathTail{}};
      RecordView sketched = plain;
      sketched.extension = sketch.extension(i);
      sketched.tail = sketch.tail(i);
      // Only the class of the last byte, as for a name without an extension.
      RecordView read = sketched;
      read.tail = PathTail{0, 0, sketch.tail(i).last_class};
      const bool expected = matches(query, plain, "", {});
      matched += expected;
      ASSERT_EQ(matches(query, sketched, "", {}), expected) << plain.normalized;
      ASSERT_EQ(matches(query, read, "", {}), expected) << plain.normalized;
    }
  }
  EXPECT_GT(matched, 1000u);
}

// A query whose every group is one plain name term equal to one of a
// block's common characters or pairs of them (two, three or four bytes
// each) is decided by the records' words: a record passes exactly when its
// normalised path, reading or initials hold the literal. A group whose
// alternative is ASCII, a longer word or a further term is not decided,
// and a query of ASCII alone looks at no character.
TEST(Match, CommonCharactersDecideAQueryOfOneOfThem) {
  const std::vector<std::string> names = {"报告.doc", "报", "あい", "数据报告", "x", "😀ж", "告"};
  Block block;
  for (size_t i = 0; i < 3 * 64 + 5; ++i) {
    const std::string path =
        "d" + std::to_string(i % 5) + "/" + names[i % names.size()] + std::to_string(i);
    ASSERT_TRUE(block.push(path, 1, FileTime{0, 0})) << path;
  }
  const BlockSketch& sketch = block.sketch();
  bool whole = false;
  EXPECT_NE(sketch.char_need("😀ж", whole), 0u);
  EXPECT_TRUE(whole);
  struct Case {
    const char* query;
    bool wide;     // some literal holds a byte beyond ASCII
    bool decided;  // the words decide it
  };
  const Case cases[] = {
      {"报", true, true},        {"报告", true, true},     {"あい", true, true},
      {"😀ж", true, true},        {"报 or 告", true, true}, {"报 or x", true, false},
      {"数据报告", true, false}, {"报告 a", true, false},  {"报 告", true, false},
      {"x", false, false},       {"docs a", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Query query = parse(c.query);
    const RunFilter filter(query, true);
    EXPECT_EQ(filter.has_wide_literals(), c.wide);
    std::array<uint64_t, 64> needs{};
    EXPECT_EQ(filter.char_needs(sketch, needs), c.decided);
    if (!c.decided) continue;
    std::array<RunSet, 64> runs;
    filter.block_runs(sketch, runs);
    std::array<uint64_t, 64> holders, proven;
    for (size_t first = 0; first < block.size(); first += 64) {
      const size_t count = std::min<size_t>(64, block.size() - first);
      const size_t run = first / 64;
      filter.admit_by_chars(sketch.char_words(first, count), needs, 0, run, runs, holders, proven);
      for (size_t g = 0; g < filter.group_count(); ++g) {
        EXPECT_NE(needs[g], 0u) << g;
        // The decided queries are words apart by " or ", one a group.
        std::string_view literal = c.query;
        for (size_t k = 0; k < g; ++k) literal = literal.substr(literal.find(" or ") + 4);
        literal = literal.substr(0, literal.find(" or "));
        for (size_t i = 0; i < count; ++i) {
          const Record& r = block.record(first + i);
          const bool holds = normalized(r, block.pool()).find(literal) != std::string_view::npos ||
                             pinyin(r, block.pool()).find(literal) != std::string_view::npos ||
                             initials(r, block.pool()).find(literal) != std::string_view::npos;
          EXPECT_EQ((holders[g] >> i & 1) != 0, holds) << literal << " in record " << first + i;
          EXPECT_EQ(holders[g], proven[g]);
        }
      }
    }
  }
}

}  // namespace
}  // namespace pw::core
