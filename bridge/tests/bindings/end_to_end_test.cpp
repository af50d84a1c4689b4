// The bindings against the real core library: a catalogue of a real folder is
// opened, scanned, searched page by page and by folder columns; documents are
// previewed by the core's extraction; failures come back as IndexError with
// the core's message.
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
