// The bindings against the real core library: a catalogue of a real folder is
// opened, scanned, searched page by page and by folder columns; documents are
// previewed by the core's extraction; failures come back as IndexError with
// the core's message; texts that are not UTF-8 are skipped or refused before
// they reach the core.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/os_error.h"
#include "bridge/bindings.h"
#include "extract/zip_fixture.h"

namespace pw::bindings {
namespace {

class Tree {
 public:
  Tree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pw-e2e-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~Tree() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  void file(const std::string& rel, std::string_view contents = "x") {
    auto p = std::filesystem::path(path_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << contents;
  }
  std::string sub(const std::string& rel) const { return path_ + "/" + rel; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The scan root of a folder with its current identity, as the front end makes it.
ScanRoot identity_of(const Tree& tree) {
  struct stat st {};
  EXPECT_EQ(::stat(tree.path().c_str(), &st), 0);
  return ScanRoot{{}, {}, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

SearchOptions all_by_name() {
  SearchOptions o{};
  o.sort = SortField::Name;
  o.limit = 100;
  return o;
}

std::vector<std::string> relatives(const std::vector<SearchHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.relative);
  return out;
}

TEST(EndToEnd, OpenScanSearchAndColumns) {
  Tree root, store;
  root.file("notes/a.txt", "hello\nworld\n");
  root.file("notes/b.txt");
  root.file("photos/c.jpg");
  root.file("d.md");
  Cancellation cancel;
  auto catalog = Catalog::open("src1", root.path(), store.sub("db"), std::nullopt, cancel);
  EXPECT_TRUE(catalog->stats().building);
  catalog->rebuild(identity_of(root), cancel);
  ScanStats stats = catalog->stats();
  EXPECT_FALSE(stats.building);
  EXPECT_EQ(stats.items, 6u);

  SearchSession session({catalog}, all_by_name());
  auto page = session.page(std::nullopt, std::nullopt, cancel);
  EXPECT_EQ(page.total, 6u);
  EXPECT_EQ(relatives(page.hits),
            (std::vector<std::string>{"notes/a.txt", "notes/b.txt", "photos/c.jpg", "d.md", "notes",
                                      "photos"}));
  auto window = session.page(2, 2, cancel);
  EXPECT_EQ(relatives(window.hits), (std::vector<std::string>{"photos/c.jpg", "d.md"}));

  auto columns = session.columns("src1", "notes/b.txt", 1, cancel);
  EXPECT_EQ(relatives(columns.rows),
            (std::vector<std::string>{"notes/a.txt", "notes/b.txt", "photos/c.jpg", "d.md"}));
  EXPECT_EQ(columns.positions, (std::vector<uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(columns.folderTotal, 2u);

  SearchOptions query = all_by_name();
  query.query = "TXT";
  query.excluded = {root.sub("notes/b.txt")};
  EXPECT_EQ(relatives(searchCatalogs({catalog}, query, cancel).hits),
            std::vector<std::string>{"notes/a.txt"});
}

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Documents written by libzip, previewed by the core's extraction behind the
// library; 16,777,217 bytes are refused whatever their kind.
TEST(EndToEnd, DocumentPreviewsOfTheCore) {
  using core::extract::testing::make_zip;
  const std::string zip = make_zip({{.name = "报告/", .data = "", .folder = true},
                                    {.name = "报告/摘要.txt", .data = "第一季度"},
                                    {.name = "data.bin", .data = "x"}});
  const std::string docx =
      make_zip({{.name = "word/document.xml",
                 .data = "<w:document><w:body><w:p><w:r><w:t>Fish &amp; Chips</w:t></w:r></w:p>"
                         "</w:body></w:document>"}});
  const std::string xlsx =
      make_zip({{.name = "xl/workbook.xml",
                 .data = "<workbook><sheets><sheet name=\"Q1\"/><sheet name=\"R&amp;D\"/>"
                         "</sheets></workbook>"}});
  struct Case {
    const char* name;
    std::string ext;
    std::string_view bytes;
    std::optional<uint32_t> entry;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"members", "zip", zip, std::nullopt, {"报告/", "报告/摘要.txt", "data.bin"}},
      {"member text", "zip", zip, 1, {"第一季度"}},
      {"word", "docx", docx, std::nullopt, {"Fish   Chips"}},
      {"sheets", "xlsx", xlsx, std::nullopt, {"Q1", "R&D"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(documentPreview(c.ext, as_bytes(c.bytes), c.entry), c.lines) << c.name;
  }

  std::string over(16'777'217, '\0');
  std::copy(zip.begin(), zip.end(), over.begin());
  for (const char* ext : {"zip", "docx", "xlsx"}) {
    try {
      documentPreview(ext, as_bytes(over), std::nullopt);
      ADD_FAILURE() << ext << ": no error";
    } catch (const IndexError& e) {
      EXPECT_EQ(e.message(), "格式无效或超出提取上限") << ext;
    }
  }
}

TEST(EndToEnd, FailuresComeBackAsIndexErrorWithTheCoreMessage) {
  Tree root, store;
  Cancellation cancel;
  auto catalog = Catalog::open("src1", root.sub("gone"), store.sub("db"), std::nullopt, cancel);
  // A closed catalogue of another source (an open database file cannot be
  // opened a second time).
  Catalog::open("src1", root.path(), store.sub("closed"), std::nullopt, cancel);
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
  };
  NasAccount plain{"a", "http://nas.example", "s", "t", std::nullopt, false};
  // Nothing listens on port 1 of the loopback address: the connection is refused.
  NasAccount secure{"a", "https://127.0.0.1:1", "s", "t", std::nullopt, false};
  Cancellation cancelled;
  cancelled.cancel();
  const Case cases[] = {
      {"root gone", [&] { catalog->rebuild(ScanRoot{}, cancel); }, pw::os_error_text(ENOENT)},
      {"other source", [&] { Catalog::open("src2", root.path(), store.sub("closed"), {}, cancel); },
       "索引与来源不匹配"},
      {"cancelled", [&] { catalog->disableText(cancelled); }, "任务已取消"},
      {"NAS address", [&] { checkNas(plain, false, cancel); },
       "请使用 HTTPS 或本机回环地址，并填写共享标识和访问令牌"},
      {"NAS unreachable", [&] { nasThumbnail(secure, "x.jpg"); }, "not connected"},
      {"preview of no archive", [&] { documentPreview("zip", {}, std::nullopt); },
       "ZIP 读取失败：不是 ZIP 文件"},
      // An extension the preview does not handle fails before any archive
      // is read.
      {"preview of another type", [&] { documentPreview("exe", {}, std::nullopt); },
       "格式无效或超出提取上限"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.name << ": no error";
    } catch (const IndexError& e) {
      EXPECT_EQ(e.message(), c.message) << c.name;
      EXPECT_STREQ(e.what(), c.message.c_str()) << c.name;
    }
  }
  EXPECT_TRUE(catalog->textIssues().empty());
}

// Names as other systems leave them: bytes FF FE, "三" in GBK, a lone
// continuation byte and an overlong "/".
const std::string kNotUtf8[] = {"\xff\xfe", "\xc8\xfd.txt", "lone\x80", "a\xc0\xafb"};

// Every call of the bindings that takes a path or a text, given one that is
// not UTF-8: the call skips it (what cannot be in a catalogue is left out, a
// refresh counts the path as skipped) or throws an IndexError that says which
// argument was refused. Nothing else is thrown: the core's own argument check
// (a fault of the interface, fatal to the task that meets it) never sees one.
TEST(EndToEnd, TextsThatAreNotUtf8AreSkippedOrRefusedBeforeTheCore) {
  Tree root, store;
  root.file("keep/a.txt");
  root.file("keep/b.txt");
  root.file("other.txt");
  for (const std::string& name : kNotUtf8) root.file(name);
  Cancellation cancel;
  auto catalog = Catalog::open("src1", root.path(), store.sub("db"), std::nullopt, cancel);
  const ScanRoot scan = identity_of(root);
  catalog->rebuild(scan, cancel);
  ASSERT_EQ(catalog->stats().items, 4u);
  ASSERT_EQ(catalog->stats().skipped, 4u);

  const std::string bad = root.sub(kNotUtf8[1]);
  ScanRoot badExclude = scan;
  badExclude.exclude = {bad, root.sub("keep")};
  ScanRoot badDelegated = scan;
  badDelegated.delegated = {root.sub(kNotUtf8[0])};
  auto options = [] {
    SearchOptions o = all_by_name();
    o.query = "txt";
    return o;
  };
  auto hitsOf = [&](const SearchOptions& o) {
    return relatives(searchCatalogs({catalog}, o, cancel).hits);
  };
  auto pageOf = [&](auto&& session) {
    return relatives(session.page(std::nullopt, std::nullopt, cancel).hits);
  };
  const std::vector<std::string> all = {"keep/a.txt", "keep/b.txt", "other.txt"};
  NasAccount account{"a", "https://127.0.0.1:1", "s", "t", std::nullopt, false};
  NasAccount badShare = account;
  badShare.share = "共享\xff";
  NasAccount badCache = account;
  badCache.cachePath = store.sub("\xc8\xfd");

  struct Case {
    const char* name;
    std::function<void()> call;
    // The argument refused; none when the call goes on without the text.
    std::optional<std::string> refused;
  };
  const Case cases[] = {
      {"open: id", [&] { Catalog::open("\xff", root.path(), store.sub("x"), {}, cancel); }, "id"},
      {"open: root", [&] { Catalog::open("s2", bad, store.sub("x"), {}, cancel); }, "root"},
      {"open: directory", [&] { Catalog::open("s2", root.path(), bad, {}, cancel); }, "directory"},
      {"open: legacy", [&] { Catalog::open("s2", root.path(), store.sub("x"), bad, cancel); },
       "legacy"},
      // The other paths of the scan root still apply.
      {"rebuild: excluded path",
       [&] {
         catalog->rebuild(badExclude, cancel);
         EXPECT_EQ(hitsOf(options()), std::vector<std::string>{"other.txt"});
         catalog->rebuild(scan, cancel);
       },
       std::nullopt},
      {"rebuild: delegated path",
       [&] {
         catalog->rebuild(badDelegated, cancel);
         EXPECT_EQ(hitsOf(options()), all);
       },
       std::nullopt},
      {"text batch: excluded path", [&] { catalog->processBatch(badExclude, cancel); },
       std::nullopt},
      {"refresh: excluded path",
       [&] {
         catalog->refresh(false, {}, badExclude, cancel);
         EXPECT_EQ(hitsOf(options()), std::vector<std::string>{"other.txt"});
         catalog->refresh(false, {}, scan, cancel);
       },
       std::nullopt},
      {"search: within",
       [&] {
         SearchOptions o = options();
         o.within = bad;
         EXPECT_TRUE(hitsOf(o).empty());
         SearchSession session({catalog}, o);
         EXPECT_TRUE(pageOf(session).empty());
         SearchSession after({catalog}, o, session);
         EXPECT_TRUE(pageOf(after).empty());
       },
       std::nullopt},
      {"search: within a folder of its own below one",
       [&] {
         SearchOptions o = options();
         o.within = bad + "/keep";
         EXPECT_TRUE(hitsOf(o).empty());
       },
       std::nullopt},
      {"search: excluded and favourites",
       [&] {
         SearchOptions o = options();
         o.excluded = {bad, root.sub("other.txt")};
         EXPECT_EQ(hitsOf(o), (std::vector<std::string>{"keep/a.txt", "keep/b.txt"}));
         o = options();
         o.favorites = {"src1/keep/b.txt", "src1/" + kNotUtf8[1]};
         EXPECT_EQ(hitsOf(o), std::vector<std::string>{"keep/b.txt"});
         EXPECT_EQ(pageOf(SearchSession({catalog}, o)), std::vector<std::string>{"keep/b.txt"});
       },
       std::nullopt},
      {"search: query and NAS folder",
       [&] {
         SearchOptions o = options();
         o.query = "t\xffxt";
         EXPECT_TRUE(hitsOf(o).empty());
         o.query = "txt \xc8";
         o.nasDirectory = "照片\xfe";
         EXPECT_TRUE(pageOf(SearchSession({catalog}, o)).empty());
       },
       std::nullopt},
      {"columns: source",
       [&] { SearchSession({catalog}, options()).columns("\xff", "keep/a.txt", 10, cancel); },
       "source"},
      {"columns: selected",
       [&] { SearchSession({catalog}, options()).columns("src1", "keep/\x80", 10, cancel); },
       "selected"},
      {"NAS shares of a session",
       [&] { SearchSession({catalog}, options()).includeNas({badShare}); }, "accounts"},
      {"NAS check", [&] { checkNas(badCache, false, cancel); }, "account"},
      {"NAS thumbnail: share", [&] { nasThumbnail(badShare, "x.jpg"); }, "account"},
      {"NAS thumbnail: path", [&] { nasThumbnail(account, "照片/\xc8\xfd.jpg"); }, "path"},
      {"document preview: extension", [&] { documentPreview("t\xffxt", {}, std::nullopt); }, "ext"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      EXPECT_FALSE(c.refused) << "not refused";
    } catch (const IndexError& e) {
      ASSERT_TRUE(c.refused) << "refused: " << e.message();
      EXPECT_EQ(e.message(), "名称或路径不是有效的 UTF-8 文本（" + *c.refused + "）");
    } catch (const std::exception& e) {
      ADD_FAILURE() << "threw " << e.what();
    }
  }
  // The catalogue is as it was, the skipped names counted as before.
  catalog->refresh(false, {}, scan, cancel);
  EXPECT_EQ(hitsOf(options()), all);
  EXPECT_EQ(catalog->stats().skipped, 4u);
}

// The changed paths of a refresh reach the catalogue as they are: each one
// that is not UTF-8 is counted as skipped, as a walk counts such a name, and
// the rest of the change is applied.
TEST(EndToEnd, ARefreshCountsChangedPathsThatAreNotUtf8AsSkippedAndAppliesTheRest) {
  Tree root, store;
  root.file("old.txt");
  Cancellation cancel;
  auto catalog = Catalog::open("src1", root.path(), store.sub("db"), std::nullopt, cancel);
  const ScanRoot scan = identity_of(root);
  catalog->rebuild(scan, cancel);
  ASSERT_EQ(catalog->stats().skipped, 0u);

  std::vector<std::string> changed;
  for (const std::string& name : kNotUtf8) {
    root.file("new/" + name);
    changed.push_back(root.sub("new/" + name));
  }
  root.file("new/plain.txt");
  std::filesystem::remove(root.sub("old.txt"));
  changed.push_back(root.sub("new"));
  changed.push_back(root.sub("old.txt"));
  catalog->refresh(false, changed, scan, cancel);
  EXPECT_EQ(relatives(searchCatalogs({catalog}, all_by_name(), cancel).hits),
            (std::vector<std::string>{"new", "new/plain.txt"}));
  // Counted once each, by the walk of "new".
  EXPECT_EQ(catalog->stats().skipped, 4u);

  // Named alone, each counts; so does a path below a folder whose name is
  // not UTF-8.
  root.file("new/d\xfe/more.txt");
  catalog->refresh(false, {root.sub("new/" + kNotUtf8[1]), root.sub("new/d\xfe/more.txt")}, scan,
                   cancel);
  EXPECT_EQ(catalog->stats().skipped, 6u);
  EXPECT_EQ(catalog->stats().items, 2u);
}

// A stand-in made with NoPointer: replaces every method and owns nothing, so
// destroying it calls nothing in the core (a free of null would stop the test).
class FakeCatalog final : public Catalog {
 public:
  FakeCatalog() : Catalog(NoPointer{}) {}
  void disableText(Cancellation&) override { ++calls; }
  void processBatch(const ScanRoot&, Cancellation&) override { ++calls; }
  void rebuild(const ScanRoot&, Cancellation&) override { ++calls; }
  void refresh(bool, const std::vector<std::string>&, const ScanRoot&, Cancellation&) override {
    ++calls;
  }
  ScanStats stats() override {
    ScanStats s{};
    s.items = 99;
    return s;
  }
  std::vector<std::string> textIssues() override { return {"fake"}; }
  int calls = 0;
};

TEST(EndToEnd, NoPointerSubclassStandsInThroughTheProtocol) {
  auto fake = std::make_unique<FakeCatalog>();
  CatalogProtocol& protocol = *fake;
  Cancellation cancel;
  protocol.rebuild(ScanRoot{}, cancel);
  EXPECT_EQ(protocol.stats().items, 99u);
  EXPECT_EQ(fake->calls, 1);
  EXPECT_EQ(fake->pointer(), nullptr);
  fake.reset();
}

TEST(EndToEnd, ConcurrentPagesStatsAndScans) {
  Tree root, store;
  for (int i = 0; i < 300; ++i) root.file("d" + std::to_string(i % 7) + "/f" + std::to_string(i));
  Cancellation cancel;
  auto catalog = Catalog::open("src1", root.path(), store.sub("db"), std::nullopt, cancel);
  const ScanRoot scan = identity_of(root);
  catalog->rebuild(scan, cancel);
  auto session = std::make_shared<SearchSession>(std::vector{catalog}, all_by_name());
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Cancellation own;
      for (int i = 0; i < 20; ++i) {
        if (t == 0) {
          catalog->refresh(false, {}, scan, own);
        } else if (t == 1) {
          if (catalog->stats().items != 307) ++mismatches;
        } else {
          // The session's snapshot is pinned: every page sees the same total.
          if (session->page(i, 10, own).total != 307) ++mismatches;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace pw::bindings
