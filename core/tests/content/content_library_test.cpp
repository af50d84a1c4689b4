// The content index as a new user meets it: a folder of text, Office files,
// a text PDF, a scanned PDF and a ZIP archive indexed in extended mode by
// `Library::update`, then `content:` searches through the catalogue search,
// each hit with its score and an excerpt holding the term.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/content/content.h"
#include "core/location/library.h"
#include "core/search/search.h"
#include "extract/pdf_fixture.h"
#include "extract/zip_fixture.h"
#include "temp_tree.h"

namespace pw::core {
namespace {

using extract::testing::make_zip;
using testing::TempTree;

// Builds one temporary folder of documents, indexes it, then runs a table of queries against the
// result. A second temporary folder holds the intermediate pages and the catalogue, so neither
// becomes a file to index. The snapshot taken after the update feeds both the view's catalogue and
// its content search, so the update must finish first. The flag here stays false and is passed as
// the cancel flag to both the update and the searches.
const std::atomic<bool> kGo{false};

// Folds only ASCII A to Z, byte by byte, so the bytes of multi-byte UTF-8 characters pass through
// unchanged.
std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return text;
}

TEST(ContentLibrary, EveryKindOfDocumentIsFoundByItsText) {
  TempTree tree;
  TempTree work;
  tree.mkdir("office");
  tree.write("notes.txt", "kiwi notes from the garden");
  tree.write("office/letter.docx",
             make_zip({{.name = "word/document.xml", .data = "<w:p><w:t>Dear kiwi</w:t></w:p>"}}));
  tree.write("office/book.xlsx",
             make_zip({{.name = "xl/sharedStrings.xml", .data = "<si><t>kiwi ledger</t></si>"}}));
  tree.write("office/slides.pptx",
             make_zip({{.name = "ppt/slides/slide1.xml", .data = "<a:t>kiwi slides</a:t>"}}));
  // The term is only in the entry's name, not in its data, so a hit on this archive shows that
  // entry names are searchable.
  tree.write("archive.zip", make_zip({{.name = "kiwi-list.txt", .data = "not listed"}}));
  tree.write("kiwi.bin", "kiwi");  // not text-indexed
  const std::string page = extract::testing::text_pdf("Hello Parrowind");
  tree.write("text.pdf", page);
  // The scan: that page rendered to a picture, and the picture made a page.
  work.write("page.pdf", page);
  // With -singlefile the renderer adds no page number to the output name, so the root "page" gives
  // the page.jpg read below.
  const std::string render =
      fmt::format("/usr/bin/pdftoppm -jpeg -singlefile -scale-to-x 1224 -scale-to-y 1584 {} {}",
                  work.abs("page.pdf"), work.abs("page"));
  ASSERT_EQ(std::system(render.c_str()), 0);
  tree.write("scan.pdf",
             extract::testing::picture_pdf(extract::testing::read_file(work.abs("page.jpg"))));

  auto library = Library::open(tree.path(), work.abs("catalogue"), "ID");
  ASSERT_TRUE(library) << library.error().message;
  auto updated = (*library)->update(true, kGo);
  ASSERT_TRUE(updated) << updated.error().message;
  auto snapshot = (*library)->source().snapshot();
  ASSERT_TRUE(snapshot->extended);
  // Nothing may be left waiting, or a missing hit below could just mean a file not yet indexed.
  EXPECT_EQ(snapshot->queued, 0u);
  // An empty list also shows that kiwi.bin is passed over without being reported as a failure.
  EXPECT_EQ((*library)->source().text_issues(100).value(), std::vector<std::string>{});

  const SourceView view{.within = "",
                        .excluded = {},
                        .source_id = "ID",
                        .device = "/",
                        .catalogue = snapshot,
                        .content = content_search(snapshot)};
  ASSERT_TRUE(view.content);
  // The term is written in lower case because it is looked up in the folded excerpt: "Hello
  // Parrowind" becomes "hello parrowind", which holds "parrowind".
  struct Case {
    std::string query;
    std::string term;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"content:kiwi",
       "kiwi",
       {"archive.zip", "notes.txt", "office/book.xlsx", "office/letter.docx",
        "office/slides.pptx"}},
      {"content:parrowind", "parrowind", {"scan.pdf", "text.pdf"}},
      {"content:ledger", "ledger", {"office/book.xlsx"}},
      {"content:absent", "absent", {}},
  };
  for (const Case& c : cases) {
    Search search;
    search.query = c.query;
    search.limit = 100;
    auto page = search::search(std::span(&view, 1), search, kGo);
    ASSERT_TRUE(page) << c.query << ": " << page.error().message;
    std::vector<std::string> paths;
    for (const SearchEntry& entry : page->entries) {
      paths.push_back(entry.relative);
      EXPECT_GT(entry.score, 0.0f) << c.query << " " << entry.relative;
      // This must stop the test, since the next check dereferences the excerpt.
      ASSERT_TRUE(entry.excerpt) << c.query << " " << entry.relative;
      EXPECT_NE(lower(*entry.excerpt).find(c.term), std::string::npos)
          << c.query << " " << entry.relative << ": " << *entry.excerpt;
    }
    // The expected lists are in byte order, so sorting makes the comparison independent of ranking
    // while still catching extra, missing or repeated paths. For "absent" the loop above never
    // runs and this comparison is the whole check.
    std::ranges::sort(paths);
    EXPECT_EQ(paths, c.paths) << c.query;
  }
}

}  // namespace
}  // namespace pw::core
