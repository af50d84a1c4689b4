// The content index as the catalogue uses it: which files are eligible, the
// payload check at open, batches (issues per file, removals, a fresh index
// replacing whatever the folder held, cancellation and a root that changed
// leaving the last commit in place), and phrase matches checked against a
// brute-force reference over random documents.
#include "core/content/content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/location/source.h"
#include "core/scan/update.h"
#include "temp_tree.h"
#include "velk/database.h"

namespace pw::core {
namespace {

using testing::TempTree;
using testing::without_permission_override;

const std::atomic<bool> kGo{false};

TEST(ContentEligible, ByExtensionAndSchema) {
  struct Case {
    const char* relative;
    bool basic;
    bool extended;
  };
  const Case cases[] = {
      {"Docs/Report.PDF", false, true},
      {"notes.d/readme", false, false},
      {"Makefile", false, false},
      {"file.", false, false},
      {"a/b.MARKDOWN", true, true},
      {"a.txt", true, true},
      {"a.Md", true, true},
      {"src/main.cpp", false, true},
      {"x.tar.gz", false, false},
      {"x.gz.txt", true, true},
      {"photo.JPEG", false, true},
      {"img.tiff", false, true},
      {"data.json", false, true},
      {"site/index.htm", false, true},
      {"a.swift", false, true},
      {"a.swifts", false, false},
      {"a.markdownx", false, false},
      {"dir.txt/file", false, false},
      {".txt", true, true},
      {"a.c", false, true},
      {"a.C", false, true},
      {"a.cc", false, false},
      {"a.ｔｘｔ", false, false},
      {"a.TXT ", false, false},
      {"slides.pptx", false, true},
      {"book.xlsx", false, true},
      {"letter.docx", false, true},
      {"table.csv", false, true},
      {"conf.toml", false, true},
      {"conf.yml", false, true},
      {"conf.yaml", false, true},
      {"Main.java", false, true},
      {"app.kt", false, true},
      {"run.sh", false, true},
      {"q.sql", false, true},
      {"s.css", false, true},
      {"c.tsx", false, true},
      {"c.jsx", false, true},
      {"m.go", false, true},
      {"m.rs", false, true},
      {"m.py", false, true},
      {"m.ts", false, true},
      {"m.js", false, true},
      {"m.h", false, true},
      {"p.png", false, true},
      {"p.jpg", false, true},
      {"p.tif", false, true},
      {"z.zip", false, true},
      {"page.html", false, true},
      {"feed.xml", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(content::eligible(c.relative, false), c.basic) << c.relative;
    EXPECT_EQ(content::eligible(c.relative, true), c.extended) << c.relative;
  }
}

TEST(ContentPayload, IdSlashGeneration) {
  EXPECT_EQ(content::payload("ID-1", 0), "ID-1/0");
  EXPECT_EQ(content::payload("A/B", 18446744073709551615u), "A/B/18446744073709551615");
}

// A location with files and a content index folder beside it.
struct Location {
  TempTree tree;
  TempTree catalogue;
  std::string dir() const { return catalogue.abs("text"); }
  Root root() const { return Root(tree.path(), exclude, {}, tree.device(), tree.inode()); }
  std::vector<std::string> exclude;

  // The queue row of a file as it stands on disk.
  PendingRow row(const std::string& relative) const {
    struct stat st = tree.lstat(relative);
    return {relative, uint64_t(st.st_size), st.st_mtim.tv_sec, uint32_t(st.st_mtim.tv_nsec)};
  }
  // A sparse file of `size` bytes (holes read as zeros).
  void sparse(const std::string& relative, uint64_t size) const {
    int fd = ::open(tree.abs(relative).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(size)), 0);
    ::close(fd);
  }
};

std::expected<AppliedBatch, CatalogError> apply(const Location& loc, const Content* current,
                                                const std::vector<PendingRow>& rows,
                                                std::string_view payload, bool extended = true,
                                                const std::atomic<bool>& cancel = kGo) {
  return Content::apply(current, loc.dir(), loc.root(), rows, payload, extended, cancel);
}

std::set<std::string> hit_paths(const Content& content, std::vector<std::string> terms,
                                const PendingView* pending = nullptr) {
  auto hits = content.matches(terms, pending);
  EXPECT_TRUE(hits) << hits.error().message;
  std::set<std::string> out;
  if (hits)
    for (const auto& [path, hit] : *hits) out.insert(path);
  return out;
}

// Each file of a batch either gets its document or the issue that says why
// not; removal rows and documents of earlier batches behave as queued.
TEST(ContentApply, IssuesPerFile) {
  Location loc;
  loc.tree.mkdir("sub");
  loc.tree.mkdir("outside");
  loc.tree.write("good.txt", "Hello brave new world");
  loc.tree.write("empty.txt", "");
  loc.tree.write("blank.txt", " \n\t\u3000 ");
  loc.tree.write("nul.txt", std::string("a\0b", 3));
  loc.tree.write("latin.md", "caf\xe9");
  loc.tree.write("broken.docx", "PK\x03\x04 not an archive");
  loc.tree.write("page.html", "<p>Fish &amp; Chips</p><script>hidden()</script>");
  loc.tree.write("changed.txt", "old text");
  loc.tree.write("outside/secret.txt", "secret words");
  loc.tree.link(loc.tree.abs("outside/secret.txt"), "link.txt");
  loc.tree.link(loc.tree.abs("outside"), "linkdir");
  loc.tree.write("sub/deep.txt", "deep water");
  loc.tree.write(".hidden.txt", "hidden");
  loc.tree.write("excluded.txt", "excluded");
  loc.exclude.push_back(loc.tree.abs("excluded.txt"));

  PendingRow changed = loc.row("changed.txt");
  changed.size += 1;  // queued before its last change
  PendingRow link = loc.row("outside/secret.txt");
  link.relative = "link.txt";
  PendingRow through_link = link;
  through_link.relative = "linkdir/secret.txt";
  PendingRow missing{"gone.txt", 5, 1, 0};
  PendingRow empty_old{"empty-at-epoch.txt", 0, 0, 1};
  PendingRow hidden = loc.row(".hidden.txt");
  PendingRow too_big{"big.txt", kMaxTextFileBytes + 1, 7, 0};

  struct Case {
    PendingRow row;
    std::optional<std::string_view> issue;  // none: indexed
  };
  const std::vector<Case> cases = {
      {loc.row("good.txt"), std::nullopt},
      {loc.row("empty.txt"), kFileEmptyMessage},
      {empty_old, kFileEmptyMessage},
      {too_big, kFileTooLargeMessage},
      {loc.row("blank.txt"), kFileChangedMessage},
      {loc.row("nul.txt"), kFileChangedMessage},
      {loc.row("latin.md"), kReadFailedMessage},
      {loc.row("broken.docx"), kReadFailedMessage},
      {loc.row("page.html"), std::nullopt},
      {changed, kFileChangedMessage},
      {link, kFileChangedMessage},
      {through_link, kFileChangedMessage},
      {missing, kFileChangedMessage},
      {hidden, kReadFailedMessage},
      {loc.row("excluded.txt"), kReadFailedMessage},
      {loc.row("sub/deep.txt"), std::nullopt},
      {PendingRow{"never-indexed.txt", 0, 0, 0}, std::nullopt},
  };
  std::vector<PendingRow> rows;
  std::vector<TextIssue> expected_issues;
  size_t indexed = 0;
  for (const Case& c : cases) {
    rows.push_back(c.row);
    if (c.issue)
      expected_issues.push_back({c.row.relative, std::string(*c.issue)});
    else if (!c.row.removal())
      ++indexed;
  }
  auto batch = apply(loc, nullptr, rows, "ID/1");
  ASSERT_TRUE(batch) << batch.error().message;
  EXPECT_EQ(batch->issues, expected_issues);
  EXPECT_EQ(batch->content->num_docs(), indexed);
  EXPECT_EQ(batch->content->committed_payload(), "ID/1");
  EXPECT_EQ(hit_paths(*batch->content, {"brave new"}), (std::set<std::string>{"good.txt"}));
  EXPECT_EQ(hit_paths(*batch->content, {"fish chips"}), (std::set<std::string>{"page.html"}));
  EXPECT_TRUE(hit_paths(*batch->content, {"hidden"}).empty());
  EXPECT_TRUE(hit_paths(*batch->content, {"secret"}).empty());

  // A second batch: a removal row and a file that failed lose their
  // documents; the others stay.
  loc.tree.write("good.txt", "changed again");
  PendingRow stale = loc.row("good.txt");
  stale.nanos = (stale.nanos + 1) % 1'000'000'000;
  auto second =
      apply(loc, batch->content.get(), {PendingRow{"sub/deep.txt", 0, 0, 0}, stale}, "ID/2");
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->issues,
            (std::vector<TextIssue>{{"good.txt", std::string(kFileChangedMessage)}}));
  EXPECT_EQ(second->content->num_docs(), indexed - 2);
  EXPECT_TRUE(hit_paths(*second->content, {"deep"}).empty());
  // The earlier handle still reads its own commit.
  EXPECT_EQ(batch->content->num_docs(), indexed);
  EXPECT_EQ(hit_paths(*batch->content, {"deep"}), (std::set<std::string>{"sub/deep.txt"}));
}

TEST(ContentApply, UnreadableFileIsAPermissionIssue) {
  Location loc;
  loc.tree.write("locked.txt", "private");
  loc.tree.chmod("locked.txt", 0);
  const std::vector<PendingRow> rows = {loc.row("locked.txt")};
  auto batch = without_permission_override([&] { return apply(loc, nullptr, rows, "ID/1"); });
  ASSERT_TRUE(batch) << batch.error().message;
  EXPECT_EQ(batch->issues,
            (std::vector<TextIssue>{{"locked.txt", std::string(kNoReadPermissionMessage)}}));
}

// Sizes at the limit: a file of exactly 16 MiB is read (its zeros make no
// text), one byte more is refused without reading.
TEST(ContentApply, SixteenMiBIsTheLimit) {
  Location loc;
  loc.sparse("limit.txt", kMaxTextFileBytes);
  loc.sparse("over.txt", kMaxTextFileBytes + 1);
  auto batch = apply(loc, nullptr, {loc.row("limit.txt"), loc.row("over.txt")}, "ID/1");
  ASSERT_TRUE(batch) << batch.error().message;
  EXPECT_EQ(batch->issues, (std::vector<TextIssue>{
                               {"limit.txt", std::string(kReadFailedMessage)},
                               {"over.txt", std::string(kFileTooLargeMessage)},
                           }));
}

// Without a current index the folder is emptied and a fresh index created,
// even for a batch of removals only; an empty batch still commits.
TEST(ContentApply, FreshIndexReplacesTheFolder) {
  Location loc;
  loc.catalogue.mkdir("text/old");
  loc.catalogue.write("text/unrelated", "x");
  auto batch = apply(loc, nullptr, {PendingRow{"a.txt", 0, 0, 0}}, "ID/1");
  ASSERT_TRUE(batch) << batch.error().message;
  EXPECT_TRUE(batch->issues.empty());
  EXPECT_EQ(batch->content->num_docs(), 0u);
  EXPECT_FALSE(std::filesystem::exists(loc.catalogue.abs("text/unrelated")));
  EXPECT_FALSE(std::filesystem::exists(loc.catalogue.abs("text/old")));
  auto empty = apply(loc, batch->content.get(), {}, "ID/2");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(empty->content->committed_payload(), "ID/2");
}

// A cancelled batch, or one whose root is no longer the same folder, commits
// nothing: the index opens at the previous generation and the same rows
// succeed afterwards.
TEST(ContentApply, FailedBatchLeavesTheLastCommit) {
  Location loc;
  loc.tree.write("a.txt", "alpha");
  loc.tree.write("b.txt", "beta");
  auto first = apply(loc, nullptr, {loc.row("a.txt")}, "ID/1");
  ASSERT_TRUE(first) << first.error().message;
  const std::vector<PendingRow> rows = {PendingRow{"a.txt", 0, 0, 0}, loc.row("b.txt")};

  const std::atomic<bool> stop{true};
  auto cancelled = apply(loc, first->content.get(), rows, "ID/2", true, stop);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), CatalogError::cancelled());

  const Root moved(loc.tree.path(), {}, {}, loc.tree.device(), loc.tree.inode() + 1);
  auto refused = Content::apply(first->content.get(), loc.dir(), moved, rows, "ID/2", true, kGo);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kRootIdentityMessage);

  first.value().content.reset();  // close the store before opening it again
  auto reopened = Content::open(loc.dir(), "ID", 1, false);
  ASSERT_TRUE(reopened) << reopened.error().message;
  EXPECT_EQ(hit_paths(**reopened, {"alpha"}), (std::set<std::string>{"a.txt"}));
  EXPECT_TRUE(hit_paths(**reopened, {"beta"}).empty());
  auto again = apply(loc, reopened->get(), rows, "ID/2");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(hit_paths(*again->content, {"beta"}), (std::set<std::string>{"b.txt"}));
  EXPECT_TRUE(hit_paths(*again->content, {"alpha"}).empty());
}

// The payload decides: generation g always, g + 1 only while rows are
// queued, another id or generation never; an index without a commit or no
// index at all fails too.
TEST(ContentOpen, PayloadCheck) {
  Location loc;
  EXPECT_FALSE(Content::open(loc.dir(), "ID", 1, true));  // no index yet
  ASSERT_TRUE(apply(loc, nullptr, {}, "ID/5"));
  struct Case {
    const char* id;
    uint64_t generation;
    bool queued;
    bool opens;
  };
  const Case cases[] = {
      {"ID", 5, false, true},    {"ID", 5, true, true},  {"ID", 4, true, true},
      {"ID", 4, false, false},   {"ID", 3, true, false}, {"ID", 6, true, false},
      {"OTHER", 5, true, false}, {"I", 5, true, false},  {"ID/5", 0, false, false},
  };
  for (const Case& c : cases) {
    auto opened = Content::open(loc.dir(), c.id, c.generation, c.queued);
    EXPECT_EQ(opened.has_value(), c.opens) << c.id << " " << c.generation << " " << c.queued;
    if (!opened && c.generation != 0) {
      EXPECT_EQ(opened.error().message, kContentMismatchMessage);
    }
  }
  // A generation + 1 that would overflow never matches.
  ASSERT_TRUE(apply(loc, nullptr, {}, "ID/0"));
  EXPECT_FALSE(Content::open(loc.dir(), "ID", UINT64_MAX, true));

  // A fresh index whose first batch was cancelled holds no commit.
  const std::atomic<bool> stop{true};
  loc.tree.write("a.txt", "a");
  ASSERT_FALSE(apply(loc, nullptr, {loc.row("a.txt")}, "ID/1", true, stop));
  auto uncommitted = Content::open(loc.dir(), "ID", 1, false);
  ASSERT_FALSE(uncommitted);
  EXPECT_EQ(uncommitted.error().message, kContentMismatchMessage);
}

// Excerpts (extended schema only) are cut to 8192 bytes at a character
// boundary; a piece starts 96 bytes before the term's exact (case-sensitive)
// occurrence, or at the start when it does not occur.
TEST(ContentExcerpt, CutAtCharacterBoundary) {
  Location loc;
  // Byte 8192 falls inside the three-byte "中" that starts at byte 8191.
  std::string text =
      std::string(8150, 'a') + " needle " + std::string(33, 'b') + "中" + std::string(1000, 'c');
  ASSERT_EQ(text.substr(8191, 3), "中");
  loc.tree.write("long.txt", text);
  for (bool extended : {true, false}) {
    auto batch = apply(loc, nullptr, {loc.row("long.txt")}, "ID/1", extended);
    ASSERT_TRUE(batch) << batch.error().message;
    auto hits = batch->content->matches(std::vector<std::string>{"needle"}, nullptr);
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 1u);
    const uint64_t document = hits->begin()->second.document;
    auto piece = batch->content->excerpt(document, "needle");
    if (!extended) {
      EXPECT_FALSE(piece);
      continue;
    }
    ASSERT_TRUE(piece);
    // From byte 8151 - 96 to the stored text's end, before the cut character.
    EXPECT_EQ(*piece, text.substr(8055, 8191 - 8055));
    EXPECT_EQ(batch->content->excerpt(document, "NEEDLE"), std::string(160, 'a'));
  }
}

// Random documents over a small vocabulary (Han characters included),
// indexed in three batches (three segments, each later handle following the
// one before), and random phrase queries, against a brute-force reference
// over word lists; queued files are left out. The first batch's handle keeps
// answering for its own files alone.
TEST(ContentMatches, AgreeWithBruteForce) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::vector<std::string> vocabulary = {"alpha", "Beta", "gamma", "中", "文", "delta"};
  auto word = [&] { return vocabulary[rng() % vocabulary.size()]; };
  auto fold = [](std::string w) {
    for (char& c : w) c = char(std::tolower(uint8_t(c)));
    return w;
  };
  Location loc;
  std::map<std::string, std::vector<std::string>> docs;  // path → folded words
  std::vector<PendingRow> rows;
  for (int d = 0; d < 40; ++d) {
    const std::string path = "doc" + std::to_string(d) + ".txt";
    std::string text;
    std::vector<std::string> words;
    const int n = 1 + int(rng() % 12);
    for (int i = 0; i < n; ++i) {
      const std::string w = word();
      words.push_back(fold(w));
      const char* seps[] = {" ", ", ", "\n", "-", ""};
      // Han characters need no separator; other words do.
      std::string sep = seps[rng() % 4];
      if (i > 0 && (w == "中" || w == "文" || text.ends_with("中") || text.ends_with("文")))
        sep = seps[rng() % 5];
      text += (i ? sep : "") + w;
    }
    loc.tree.write(path, text);
    docs[path] = words;
    rows.push_back(loc.row(path));
  }
  std::shared_ptr<const Content> first;
  std::optional<AppliedBatch> batch;
  for (size_t part = 0; part < 3; ++part) {
    const std::vector<PendingRow> some(rows.begin() + ptrdiff_t(part * rows.size() / 3),
                                       rows.begin() + ptrdiff_t((part + 1) * rows.size() / 3));
    auto applied =
        apply(loc, batch ? batch->content.get() : nullptr, some, "ID/" + std::to_string(part + 1));
    ASSERT_TRUE(applied) << applied.error().message;
    ASSERT_TRUE(applied->issues.empty());
    batch = std::move(*applied);
    if (!first) {
      first = batch->content;
      // Searched before the later batches, so that they find its tables read.
      EXPECT_FALSE(hit_paths(*first, {vocabulary[0]}).empty());
    }
  }
  std::set<std::string> first_paths;
  for (size_t r = 0; r < rows.size() / 3; ++r) first_paths.insert(rows[r].relative);

  // A queue holding some of the files.
  TempTree queue_dir;
  auto db = velk::api::Database::open(queue_dir.abs("q.velk"), {}).value();
  std::set<std::string> queued;
  {
    auto txn = db->begin_write().value();
    {
      auto table = txn->open_table<std::string_view, velk::api::StampValue>("pending").value();
      for (const auto& [path, words] : docs)
        if (rng() % 4 == 0) {
          ASSERT_TRUE(table.insert(path, velk::api::StampValue{1, 1, 1}));
          queued.insert(path);
        }
    }
    ASSERT_TRUE(txn->commit());
  }
  auto read = db->begin_read().value();
  PendingView view(read->open_table<std::string_view, velk::api::StampValue>("pending").value());

  auto contains = [](const std::vector<std::string>& words, const std::vector<std::string>& p) {
    for (size_t at = 0; at + p.size() <= words.size(); ++at)
      if (std::equal(p.begin(), p.end(), words.begin() + at)) return true;
    return false;
  };
  for (int q = 0; q < 200; ++q) {
    std::vector<std::string> terms;
    std::vector<std::vector<std::string>> phrases;
    const int t = 1 + int(rng() % 2);
    for (int i = 0; i < t; ++i) {
      std::vector<std::string> phrase;
      std::string term;
      const int len = 1 + int(rng() % 3);
      for (int j = 0; j < len; ++j) {
        std::string w = word();
        term += (j ? " " : "") + w;
        phrase.push_back(fold(w));
      }
      terms.push_back(term);
      phrases.push_back(phrase);
    }
    const bool with_queue = rng() % 2;
    std::set<std::string> expected;
    for (const auto& [path, words] : docs) {
      if (with_queue && queued.contains(path)) continue;
      bool all = true;
      for (const auto& p : phrases) all = all && contains(words, p);
      if (all) expected.insert(path);
    }
    EXPECT_EQ(hit_paths(*batch->content, terms, with_queue ? &view : nullptr), expected)
        << "query " << q << ": " << terms[0];
    std::set<std::string> expected_first;
    std::ranges::set_intersection(expected, first_paths,
                                  std::inserter(expected_first, expected_first.end()));
    EXPECT_EQ(hit_paths(*first, terms, with_queue ? &view : nullptr), expected_first)
        << "query " << q << " on the first handle: " << terms[0];
  }
  // A term without a word matches nothing.
  EXPECT_TRUE(hit_paths(*batch->content, {"alpha", " - "}).empty());
}

}  // namespace
}  // namespace pw::core
