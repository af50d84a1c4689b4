// The content index on the full-text engine: Han separation, the payload
// check at open, a batch of damaged and oversized documents, phrase order,
// BM25-scored hits mapped to their paths, and excerpts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "content/engine_index.h"
#include "core/content/content.h"
#include "core/scan/update.h"
#include "extract/zip_fixture.h"
#include "temp_tree.h"
#include "tessivo/common/file_slice.h"
#include "tessivo/index/index.h"
#include "tessivo/writer/index_writer.h"

namespace pw::core::content {
namespace {

using extract::testing::make_zip;
using testing::TempTree;

const std::atomic<bool> kGo{false};

TEST(ContentSeparateHan, SpacesAroundEveryHanCharacter) {
  struct Case {
    std::string_view text;
    std::string_view separated;
  };
  const Case cases[] = {
      {"中文ab", " 中  文 ab"},
      {"\xF0\xA0\x80\x80x", " \xF0\xA0\x80\x80 x"},  // U+20000
      {"ｱ한", "ｱ한"},                                // neither is Han
      {"㐀鿿", " 㐀  鿿 "},                      // U+3400 and U+9FFF, the range's ends
      {"\xEF\xA4\x80", "\xEF\xA4\x80"},              // U+F900, a compatibility ideograph
      {"a\xFF中", "a\xFF 中 "},                      // a stray byte is copied
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(separate_han(c.text), c.separated) << c.text;
}

// A location with files and its content index folder.
struct Location {
  TempTree tree;
  TempTree catalogue;
  std::string dir() const { return catalogue.abs("text"); }
  Root root() const { return Root(tree.path(), {}, {}, tree.device(), tree.inode()); }
  PendingRow row(const std::string& relative) const {
    struct stat st = tree.lstat(relative);
    return {relative, uint64_t(st.st_size), st.st_mtim.tv_sec, uint32_t(st.st_mtim.tv_nsec)};
  }
  std::expected<AppliedBatch, CatalogError> apply(const Content* current,
                                                  const std::vector<PendingRow>& rows,
                                                  std::string_view payload,
                                                  bool extended = true) const {
    return Content::apply(current, dir(), root(), rows, payload, extended, kGo);
  }
};

std::set<std::string> hit_paths(const Content& index, std::vector<std::string> terms) {
  auto hits = index.matches(terms, nullptr);
  EXPECT_TRUE(hits) << hits.error().message;
  std::set<std::string> out;
  if (hits)
    for (const auto& [path, hit] : *hits) out.insert(path);
  return out;
}

TEST(ContentEngineOpen, PayloadNamesLocationAndGeneration) {
  Location loc;
  loc.tree.write("a.txt", "alpha");
  auto batch = loc.apply(nullptr, {loc.row("a.txt")}, payload("LOC", 4));
  ASSERT_TRUE(batch) << batch.error().message;
  struct Case {
    std::string_view id;
    uint64_t generation;
    bool rows_queued;
    bool opens;
  };
  const Case cases[] = {
      {"LOC", 4, false, true},    {"LOC", 4, true, true},    // g itself
      {"LOC", 3, true, true},     {"LOC", 3, false, false},  // g + 1 only with rows queued
      {"LOC", 2, true, false},    {"LOC", 5, true, false},
      {"OTHER", 4, false, false}, {"LO", 4, true, false},
  };
  for (const Case& c : cases) {
    auto opened = Content::open(loc.dir(), c.id, c.generation, c.rows_queued);
    EXPECT_EQ(opened.has_value(), c.opens) << c.id << "/" << c.generation << " " << c.rows_queued;
    if (opened) {
      EXPECT_EQ((*opened)->num_docs(), 1u);
      EXPECT_EQ((*opened)->committed_payload(), "LOC/4");
      EXPECT_EQ(hit_paths(**opened, {"alpha"}), (std::set<std::string>{"a.txt"}));
    } else {
      EXPECT_EQ(opened.error(), CatalogError::other(std::string(kContentMismatchMessage)));
    }
  }
  // A basic index opens as well; a committed index without documents counts
  // none and matches nothing.
  Location basic;
  auto nothing = basic.apply(nullptr, {PendingRow{"gone.txt", 0, 0, 0}}, "B/7", false);
  ASSERT_TRUE(nothing) << nothing.error().message;
  auto opened_basic = Content::open(basic.dir(), "B", 7, false);
  ASSERT_TRUE(opened_basic) << opened_basic.error().message;
  EXPECT_FALSE((*opened_basic)->extended_schema());
  EXPECT_EQ((*opened_basic)->num_docs(), 0u);
  EXPECT_TRUE(hit_paths(**opened_basic, {"alpha"}).empty());

  // No payload, or a schema of another shape: never.
  for (bool own_schema : {true, false}) {
    TempTree other;
    tessivo::SchemaBuilder builder = tessivo::Schema::builder();
    builder.add_text_field("relative", tessivo::RAW_TEXT);
    tessivo::Schema foreign = builder.build();
    auto index = tessivo::Index::create_in_dir(other.path(), own_schema ? schema(false) : foreign);
    ASSERT_TRUE(index);
    auto writer = index->writer_with_num_threads(1, 20'000'000);
    ASSERT_TRUE(writer);
    auto prepared = writer->prepare_commit();
    ASSERT_TRUE(prepared);
    if (!own_schema) prepared->set_payload("LOC/4");
    ASSERT_TRUE(std::move(*prepared).commit_future().wait());
    ASSERT_TRUE(std::move(*writer).wait_merging_threads());
    auto opened = Content::open(other.path(), "LOC", 4, true);
    ASSERT_FALSE(opened) << own_schema;
    EXPECT_EQ(opened.error(), CatalogError::other(std::string(kContentMismatchMessage)));
  }
  // The key-value store's document table an earlier version kept there is
  // no index; the first batch replaces it.
  Location earlier;
  earlier.catalogue.mkdir("text");
  earlier.catalogue.write("text/documents.velk", std::string(4096, '\0'));
  ASSERT_FALSE(Content::open(earlier.dir(), "E", 1, true));
  earlier.tree.write("b.txt", "beta");
  auto replaced = earlier.apply(nullptr, {earlier.row("b.txt")}, "E/1");
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_FALSE(std::filesystem::exists(earlier.catalogue.abs("text/documents.velk")));
  auto reopened = Content::open(earlier.dir(), "E", 1, false);
  ASSERT_TRUE(reopened) << reopened.error().message;
  EXPECT_EQ(hit_paths(**reopened, {"beta"}), (std::set<std::string>{"b.txt"}));

  // No index at all: the engine's own failure.
  TempTree empty;
  auto missing = Content::open(empty.path(), "LOC", 4, true);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message, kContentMismatchMessage);
}

TEST(ContentEngineMatches, PhrasesInOrderScoredAndMapped) {
  Location loc;
  loc.tree.write("han.txt", "我们的中文资料");
  loc.tree.write("reverse.txt", "文中有话");
  loc.tree.write("hello.md", "HELLO there, hello again");
  loc.tree.write("once.md", "hello once among many other words here");
  std::vector<PendingRow> rows;
  for (const char* name : {"han.txt", "reverse.txt", "hello.md", "once.md"})
    rows.push_back(loc.row(name));
  auto batch = loc.apply(nullptr, rows, "L/1");
  ASSERT_TRUE(batch) << batch.error().message;
  ASSERT_TRUE(batch->issues.empty());
  const Content& index = *batch->content;

  EXPECT_EQ(hit_paths(index, {"中文"}), (std::set<std::string>{"han.txt"}));
  EXPECT_EQ(hit_paths(index, {"文中"}), (std::set<std::string>{"reverse.txt"}));
  EXPECT_EQ(hit_paths(index, {"中文资料"}), (std::set<std::string>{"han.txt"}));
  EXPECT_TRUE(hit_paths(index, {"资料中文"}).empty());
  EXPECT_EQ(hit_paths(index, {"Hello"}), (std::set<std::string>{"hello.md", "once.md"}));
  EXPECT_EQ(hit_paths(index, {"hello", "again"}), (std::set<std::string>{"hello.md"}));
  EXPECT_TRUE(hit_paths(index, {"hello", "..."}).empty());  // a term without a token

  // BM25: two occurrences in a shorter body score above one in a longer one;
  // the address names a segment and a document of this searcher.
  auto hits = index.matches(std::vector<std::string>{"hello"}, nullptr);
  ASSERT_TRUE(hits);
  const ContentHit twice = hits->at("hello.md");
  const ContentHit once = hits->at("once.md");
  EXPECT_GT(once.score, 0.0f);
  EXPECT_GT(twice.score, once.score);
  EXPECT_NE(twice.document, once.document);
  for (const ContentHit& hit : {twice, once}) EXPECT_LT(hit.document >> 32, 1u << 16);
}

// A file written anew in a later batch matches only by its new text: its
// old document stays in the earlier segment, deleted, and is never a hit;
// the other files of that segment still are.
TEST(ContentEngineMatches, RewrittenFileMatchesOnlyItsNewText) {
  Location loc;
  loc.tree.write("a.txt", "alpha shared");
  loc.tree.write("b.txt", "bravo shared");
  auto first = loc.apply(nullptr, {loc.row("a.txt"), loc.row("b.txt")}, "R/1");
  ASSERT_TRUE(first) << first.error().message;
  loc.tree.write("a.txt", "charlie shared words");
  auto second = loc.apply(first->content.get(), {loc.row("a.txt")}, "R/2");
  ASSERT_TRUE(second) << second.error().message;
  const Content& index = *second->content;
  struct Case {
    const char* term;
    std::set<std::string> paths;
  };
  const Case cases[] = {
      {"alpha", {}},
      {"charlie", {"a.txt"}},
      {"bravo", {"b.txt"}},
      {"shared", {"a.txt", "b.txt"}},
  };
  for (const Case& c : cases) EXPECT_EQ(hit_paths(index, {c.term}), c.paths) << c.term;
  EXPECT_EQ(index.num_docs(), 2u);
  // The earlier handle still reads the old text.
  EXPECT_EQ(hit_paths(*first->content, {"alpha"}), (std::set<std::string>{"a.txt"}));
}

// A damaged document never stops its batch; a file grown past 16 MiB loses
// the document it had.
TEST(ContentEngineApply, DamagedAndOversizedFiles) {
  Location loc;
  const std::string docx = make_zip({{.name = "word/document.xml", .data = "<w:t>kiwi</w:t>"}});
  const std::string declared_big = make_zip(
      {{.name = "word/document.xml", .data = "<p>" + std::string(5 * 1024 * 1024, 'a') + "</p>"}});
  loc.tree.write("good.docx", docx);
  loc.tree.write("truncated.docx", docx.substr(0, docx.size() / 2));
  loc.tree.write("big-part.docx", declared_big);
  loc.tree.write("plain.txt", "mango kiwi");
  loc.tree.write("grows.txt", "papaya");
  std::vector<PendingRow> rows;
  for (const char* name :
       {"good.docx", "truncated.docx", "big-part.docx", "plain.txt", "grows.txt"})
    rows.push_back(loc.row(name));
  auto first = loc.apply(nullptr, rows, "L/1");
  ASSERT_TRUE(first) << first.error().message;
  const std::string failed(kReadFailedMessage);
  EXPECT_EQ(first->issues,
            (std::vector<TextIssue>{{"truncated.docx", failed}, {"big-part.docx", failed}}));
  EXPECT_EQ(first->content->num_docs(), 3u);
  EXPECT_EQ(hit_paths(*first->content, {"kiwi"}),
            (std::set<std::string>{"good.docx", "plain.txt"}));
  EXPECT_EQ(hit_paths(*first->content, {"papaya"}), (std::set<std::string>{"grows.txt"}));

  // 16,777,216 bytes are read; one more byte is over the limit.
  const int fd = ::open(loc.tree.abs("grows.txt").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t(kMaxTextFileBytes + 1)), 0);
  ::close(fd);
  // A ZIP listing of exactly 16 MiB: one stored member padded to that size.
  auto listing = [](size_t padding) {
    return make_zip(
        {{.name = "melon-kiwi.txt", .data = std::string(padding, 'z'), .stored = true}});
  };
  const std::string edge = listing(kMaxTextFileBytes - listing(0).size());
  ASSERT_EQ(edge.size(), kMaxTextFileBytes);
  loc.tree.write("edge.zip", edge);
  auto second = loc.apply(first->content.get(), {loc.row("grows.txt"), loc.row("edge.zip")}, "L/2");
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->issues,
            (std::vector<TextIssue>{{"grows.txt", std::string(kFileTooLargeMessage)}}));
  EXPECT_TRUE(hit_paths(*second->content, {"papaya"}).empty());
  EXPECT_EQ(hit_paths(*second->content, {"melon"}), (std::set<std::string>{"edge.zip"}));
  EXPECT_EQ(second->content->num_docs(), 3u);
  // One term over both batches' segments: each hit mapped through its own
  // segment's path column.
  EXPECT_EQ(hit_paths(*second->content, {"kiwi"}),
            (std::set<std::string>{"good.docx", "plain.txt", "edge.zip"}));
  EXPECT_EQ(second->content->committed_payload(), "L/2");
  // The earlier handle keeps reading its own commit.
  EXPECT_EQ(hit_paths(*first->content, {"papaya"}), (std::set<std::string>{"grows.txt"}));
  // The index on disk is the second commit.
  auto reopened = Content::open(loc.dir(), "L", 2, false);
  ASSERT_TRUE(reopened) << reopened.error().message;
  EXPECT_EQ(hit_paths(**reopened, {"melon"}), (std::set<std::string>{"edge.zip"}));
}

TEST(ContentEngineExcerpt, WindowAroundTheTerm) {
  Location loc;
  // The term at byte 500; the window starts 96 bytes before it.
  std::string text;
  for (int i = 0; text.size() < 480; ++i) text += "w" + std::to_string(i % 10) + "   ";
  text.resize(500, ' ');
  text += "target ";
  text += std::string(300, 'y');
  loc.tree.write("long.txt", text);
  loc.tree.write("short.md", "Mixed\tCase\n\n text");
  auto batch = loc.apply(nullptr, {loc.row("long.txt"), loc.row("short.md")}, "L/1");
  ASSERT_TRUE(batch) << batch.error().message;
  auto hits = batch->content->matches(std::vector<std::string>{"target"}, nullptr);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  auto piece = batch->content->excerpt(hits->at("long.txt").document, "target");
  ASSERT_TRUE(piece);
  // 160 characters from byte 404, white space runs collapsed.
  std::string expected;
  bool gap = false;
  for (char c : text.substr(404, 160)) {
    if (c == ' ') {
      gap = !expected.empty();
      continue;
    }
    if (gap) expected += ' ';
    gap = false;
    expected += c;
  }
  EXPECT_EQ(*piece, expected);
  EXPECT_NE(piece->find("target"), std::string::npos);

  // Not found (the stored text keeps its case): from the start.
  auto mixed = batch->content->matches(std::vector<std::string>{"mixed"}, nullptr);
  ASSERT_TRUE(mixed);
  EXPECT_EQ(batch->content->excerpt(mixed->at("short.md").document, "mixed"), "Mixed Case text");

  // A basic index stores no excerpt.
  Location basic;
  basic.tree.write("a.txt", "plain words");
  auto plain = basic.apply(nullptr, {basic.row("a.txt")}, "B/1", false);
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_FALSE(plain->content->extended_schema());
  auto found = plain->content->matches(std::vector<std::string>{"plain"}, nullptr);
  ASSERT_TRUE(found);
  EXPECT_EQ(plain->content->excerpt(found->at("a.txt").document, "plain"), std::nullopt);
}

// The excerpt as read one character at a time: from 96 bytes before the
// term's first occurrence (moved back to a character's start), at most 160
// characters, each white space run one space, none leading or trailing.
std::string excerpt_by_characters(std::string_view text, std::string_view term) {
  const size_t found = text.find(term);
  size_t start = found != std::string_view::npos && found >= 96 ? found - 96 : 0;
  while (start > 0 && (uint8_t(text[start]) & 0xC0) == 0x80) --start;
  std::string out;
  bool gap = false;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = int32_t(text.size());
  int32_t i = int32_t(start);
  for (int characters = 0; i < length && characters < 160; ++characters) {
    const int32_t from = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (u_isUWhiteSpace(c)) {
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out.append(text.substr(size_t(from), size_t(i - from)));
  }
  return out;
}

// Excerpts of English, Han and mixed texts: white space of every kind
// (tabs, line ends, NEL, no-break and ideographic spaces, the line
// separator) collapsed, characters counted rather than bytes, the window
// starting inside a four-byte character moved back to its start.
TEST(ContentEngineExcerpt, WhiteSpaceAndCharactersOfEveryWidth) {
  struct Case {
    std::string text;
    std::string term;
    std::optional<std::string> expected;  // besides the reading by characters
  };
  std::string han_long;
  for (int i = 0; i < 200; ++i) han_long += i % 7 == 6 ? "\u3000" : "中文";
  std::string many_spaces;
  for (int i = 0; i < 100; ++i) many_spaces += "w \t\n";
  const Case cases[] = {
      {"\u3000中\u00A0文\u2028字 ", "中", "doc0 中 文 字"},
      {"  lead\t\ttab\r\nline\x1c end", "lead", "doc1 lead tab line\x1c end"},
      {"a\u0085b", "b", "doc2 a b"},
      {han_long + "目标" + han_long, "目标", std::nullopt},
      // The window's start falls inside the four-byte character.
      {"\U00020000" + std::string(94, 'b') + "needle" + std::string(40, ' ') + "end", "needle",
       "\U00020000" + std::string(94, 'b') + "needle end"},
      {many_spaces + "mark" + many_spaces, "mark", std::nullopt},
      {"short text without it", "absent", "doc6 short text without it"},
      {std::string(170, 'z') + "   tail", "zzz", "doc7 " + std::string(155, 'z')},
      {std::string(150, 'q') + "          trailing", "q", "doc8 " + std::string(150, 'q')},
  };
  Location loc;
  std::vector<PendingRow> rows;
  for (size_t i = 0; i < std::size(cases); ++i) {
    loc.tree.write("c" + std::to_string(i) + ".txt",
                   "doc" + std::to_string(i) + " " + cases[i].text);
    rows.push_back(loc.row("c" + std::to_string(i) + ".txt"));
  }
  auto batch = loc.apply(nullptr, rows, "X/1");
  ASSERT_TRUE(batch) << batch.error().message;
  ASSERT_TRUE(batch->issues.empty());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string name = "c" + std::to_string(i) + ".txt";
    auto hits =
        batch->content->matches(std::vector<std::string>{"doc" + std::to_string(i)}, nullptr);
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 1u) << name;
    const std::string stored = "doc" + std::to_string(i) + " " + c.text;
    auto piece = batch->content->excerpt(hits->at(name).document, c.term);
    ASSERT_TRUE(piece) << name;
    EXPECT_EQ(*piece, excerpt_by_characters(stored, c.term)) << name;
    if (c.expected) EXPECT_EQ(*piece, *c.expected) << name;
  }
  // An address past the index's segments reads nothing.
  EXPECT_EQ(batch->content->excerpt(uint64_t{7} << 32, "doc"), std::nullopt);
}

// More documents than the stored-block cache holds blocks: every excerpt is
// its own document's, read in any order and again after its block left the
// cache, and every path maps back by document.
TEST(ContentEngineExcerpt, ManyBlocksThroughTheCache) {
  Location loc;
  std::vector<PendingRow> rows;
  std::vector<std::string> texts;
  constexpr int kFiles = 700;
  for (int i = 0; i < kFiles; ++i) {
    std::string text = "shared ";
    for (int k = 0; k < 110; ++k) text += "w" + std::to_string((i * 7 + k) % 97) + " ";
    text += "tag" + std::to_string(i) + " after the tag";
    const std::string name = "d" + std::to_string(i % 9) + "/f" + std::to_string(i) + ".txt";
    loc.tree.mkdir("d" + std::to_string(i % 9));
    loc.tree.write(name, text);
    rows.push_back(loc.row(name));
    texts.push_back(text);
  }
  auto batch = loc.apply(nullptr, rows, "M/1");
  ASSERT_TRUE(batch) << batch.error().message;
  ASSERT_TRUE(batch->issues.empty());
  const Content& index = *batch->content;
  auto all = index.matches(std::vector<std::string>{"shared"}, nullptr);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), size_t(kFiles));
  for (const int order : {1, -1}) {
    for (int n = 0; n < kFiles; ++n) {
      const int i = order > 0 ? n : kFiles - 1 - n;
      const std::string name = "d" + std::to_string(i % 9) + "/f" + std::to_string(i) + ".txt";
      ASSERT_TRUE(all->contains(name)) << name;
      const std::string tag = "tag" + std::to_string(i);
      auto piece = index.excerpt(all->at(name).document, tag);
      ASSERT_TRUE(piece) << name;
      EXPECT_EQ(*piece, excerpt_by_characters(texts[size_t(i)], tag)) << name;
      EXPECT_NE(piece->find(tag + " after the tag"), std::string::npos) << name;
    }
  }
}

// An index file cut short by another program while a handle holds the
// index: the search or excerpt that reads the lost bytes fails as a failed
// search and a missing excerpt do (never a hit list or an excerpt made of
// the zeros its mapping reads from then on), the process lives on, and the
// index opened again once the file is whole answers as before.
TEST(ContentEngineCutFile, ASearchOverACutFileFailsAndTheWholeFileOpensAgain) {
  Location loc;
  std::vector<PendingRow> rows;
  constexpr int kFiles = 400;
  for (int i = 0; i < kFiles; ++i) {
    std::string text = i % 3 == 0 ? "quick brown fox " : "slow ";
    for (int k = 0; k < 60; ++k) text += "w" + std::to_string((i * 13 + k * 7) % 211) + " ";
    const std::string name = "f" + std::to_string(i) + ".txt";
    loc.tree.write(name, text + "common");
    rows.push_back(loc.row(name));
  }
  auto batch = loc.apply(nullptr, rows, "CUT/1");
  ASSERT_TRUE(batch) << batch.error().message;
  const std::vector<std::string> word = {"common"}, phrase = {"quick brown"};
  const auto intact_words = batch->content->matches(word, nullptr);
  const auto intact_phrase = batch->content->matches(phrase, nullptr);
  ASSERT_TRUE(intact_words && intact_phrase);
  ASSERT_EQ(intact_words->size(), size_t(kFiles));
  const uint64_t first = intact_words->at("f0.txt").document;
  const auto intact_excerpt = batch->content->excerpt(first, "quick");
  ASSERT_TRUE(intact_excerpt);
  const std::string io_error = tessivo::TessivoError(tessivo::mapped_read_error()).to_string();

  enum class Reads { Words, Phrase, Excerpt };
  struct Case {
    std::string extension;
    Reads reads;  // what must fail once the file is cut to nothing
  };
  const Case cases[] = {{".idx", Reads::Words},     {".term", Reads::Words},
                        {".pos", Reads::Phrase},    {".fast", Reads::Words},
                        {".store", Reads::Excerpt}, {".fieldnorm", Reads::Words}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extension);
    // A copy of the index folder, opened as the application opens it.
    TempTree copy;
    std::filesystem::copy(loc.dir(), copy.abs("text"), std::filesystem::copy_options::recursive);
    auto opened = Content::open(copy.abs("text"), "CUT", 1, false);
    ASSERT_TRUE(opened) << opened.error().message;
    std::map<std::string, std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(copy.abs("text"))) {
      if (!entry.path().string().ends_with(c.extension)) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      kept[entry.path()] = std::string(std::istreambuf_iterator<char>(in), {});
      ASSERT_EQ(::truncate(entry.path().c_str(), 0), 0);
    }
    ASSERT_FALSE(kept.empty());
    const Content& index = **opened;
    // The one that reads the cut file first, then the others: each fails
    // with the I/O error or answers as the whole index does.
    std::vector<Reads> order = {c.reads};
    for (Reads r : {Reads::Words, Reads::Phrase, Reads::Excerpt})
      if (r != c.reads) order.push_back(r);
    for (Reads r : order) {
      if (r == Reads::Excerpt) {
        auto piece = index.excerpt(first, "quick");
        if (r == c.reads) {
          EXPECT_FALSE(piece.has_value()) << "an excerpt of zeros";
        }
        if (piece) {
          EXPECT_EQ(piece, intact_excerpt);
        }
        continue;
      }
      auto hits = index.matches(r == Reads::Words ? word : phrase, nullptr);
      const auto& intact = r == Reads::Words ? intact_words : intact_phrase;
      if (r == c.reads) {
        ASSERT_FALSE(hits.has_value()) << "hits made of zeros";
      }
      if (hits) {
        EXPECT_EQ(hits->size(), intact->size());
        for (const auto& [path, hit] : *hits) EXPECT_TRUE(intact->contains(path)) << path;
        continue;
      }
      EXPECT_EQ(hits.error().kind, SearchErrorKind::Failed);
      EXPECT_EQ(hits.error().message, io_error);
    }
    // Whole again: a new handle answers as before.
    for (const auto& [path, bytes] : kept) std::ofstream(path, std::ios::binary) << bytes;
    auto again = Content::open(copy.abs("text"), "CUT", 1, false);
    ASSERT_TRUE(again) << again.error().message;
    auto hits = (*again)->matches(word, nullptr);
    ASSERT_TRUE(hits) << hits.error().message;
    EXPECT_EQ(hits->size(), intact_words->size());
    auto phrased = (*again)->matches(phrase, nullptr);
    ASSERT_TRUE(phrased) << phrased.error().message;
    EXPECT_EQ(phrased->size(), intact_phrase->size());
    EXPECT_EQ((*again)->excerpt(first, "quick"), intact_excerpt);
  }
}

}  // namespace
}  // namespace pw::core::content
