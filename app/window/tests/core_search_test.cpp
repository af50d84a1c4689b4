// A window searching real catalogues through the core: a small tree scanned
// into its catalogue, searched as the user types, paged, shown in the column
// view and exported to CSV.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "search_fakes.h"
#include "window_fixtures.h"

namespace pw::window {
namespace {

using testing::SearchFixture;

// A folder of `count` files "n<i>.txt" under "notes/" and one picture, in
// its own catalogue opened as a location of the window's registry.
struct CoreFixture : testing::RecordedServices {
  explicit CoreFixture(int count) {
    // The destructor pumps QCoreApplication, so the application object has to be in place before
    // anything else in the fixture is built.
    platform::testing::coreApplication();
    // The root is resolved first because the tests compare it verbatim with the rows' device root
    // and with the CSV text; a symlink in the temporary path would make equal folders look
    // different.
    root = std::filesystem::canonical(tree.path()).string();
    std::filesystem::create_directories(root + "/notes");
    for (int i = 0; i < count; ++i) {
      // Sizes run from 0 to 6 bytes and repeat: n6.txt holds six, n7.txt is empty again, so the
      // export's byte column has different values to get right.
      std::ofstream(root + "/notes/n" + std::to_string(i) + ".txt") << std::string(i % 7, 'x');
    }
    std::filesystem::create_directories(root + "/photos");
    std::ofstream(root + "/photos/p.jpg") << "jpg";
    struct stat st {};
    ::stat(root.c_str(), &st);
    // The inode comes from the same stat call as the scan root below, so the saved location and
    // its catalogue name one folder.
    saved = {QUuid::createUuid(),       root, {}, std::nullopt, static_cast<uint64_t>(st.st_ino),
             sources::StorageKind::mac, false};
    // The catalogue answers with the location's id as the hits' source.
    bindings::Cancellation cancel;
    auto catalog = bindings::Catalog::open(sources::idText(saved.id), root, store / "db",
                                           std::nullopt, cancel);
    // The scan finishes before the location is registered, so a window made by this fixture
    // searches a filled catalogue from its first query.
    catalog->rebuild(
        bindings::ScanRoot{
            {}, {}, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)},
        cancel);
    registry.folderList.push_back(saved);
    // The source goes under the same id that the catalogue was opened with, so a hit's source id
    // leads back to this location.
    registry.sourceMap[saved.id] =
        std::make_shared<const sources::LocalSource>(saved, nullptr, catalog);
  }
  ~CoreFixture() {
    // The queue goes first, while the other members still exist; the rounds of event processing
    // after it then run what was already posted to this thread.
    queue.reset();
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
  }
  // The window is handed the fixture's members and its queue, so the caller has to destroy it
  // before the fixture. Both tests do so by declaring the window second.
  std::unique_ptr<BrowserController> window(const std::string& query) {
    browser::Browser model(registry);
    model.scope = browser::Scope::mac();
    model.query = query;
    WindowServices s{registry, search, commands, connections, folders, settings, clock, *queue};
    s.dialogs = &dialogs;
    s.secrets = &secrets;
    auto w = std::make_unique<BrowserController>(
        s, model, std::nullopt, std::vector<sources::Device>{sources::Device::startup()});
    w->windowShown();
    return w;
  }

  platform::testing::TempDir tree;
  platform::testing::TempDir store;
  std::string root;
  sources::SavedFolder saved;
  DiskFolderReader folders;
  ScriptedDialogs dialogs;
  testing::TokenSecrets secrets;
  std::unique_ptr<platform::WorkerQueue> queue = std::make_unique<platform::WorkerQueue>(2);
};

TEST(CoreSearchTest, TypingPagingAndExportOverARealCatalogue) {
  CoreFixture f(450);
  auto w = f.window("");
  // No event loop turn comes between the three strings, so they arrive like fast typing and the
  // last one has to win.
  for (std::string typed : {"n", "n1", "txt"}) w->updateSearch(typed);
  // Session and searching alone could describe the answer to an earlier string; comparing the
  // active request with the browser's present one waits for the answer to "txt".
  ASSERT_TRUE(SearchFixture::until([&] {
    return w->state().session && !w->state().searching &&
           w->state().activeRequest == w->state().browser.request();
  }));
  const auto& s = w->state();
  EXPECT_EQ(s.activeRequest->options.query, "txt");
  EXPECT_EQ(s.browser.total, 450);
  // The first page stops at 200 of the 450 hits, which leaves something for loadMore to fetch. The
  // picture under photos does not match "txt".
  ASSERT_EQ(s.browser.rows().size(), 200u);
  for (const auto& row : s.browser.rows()) {
    EXPECT_TRUE(row.relative->starts_with("notes/n") && row.relative->ends_with(".txt"));
    EXPECT_EQ(row.device.root, f.root);
  }

  // One call is enough for the rest: 200 rows loaded and 250 added make 450.
  w->loadMore(std::nullopt, 0, false, false);
  ASSERT_TRUE(SearchFixture::until([&] { return !w->state().loadingMore; }));
  ASSERT_EQ(s.browser.rows().size(), 450u);
  // A page that repeated rows could still reach 450 in number, so the ids are counted without
  // duplicates.
  std::set<std::string> distinct;
  for (const auto& row : s.browser.rows()) distinct.insert(row.id);
  EXPECT_EQ(distinct.size(), 450u) << "the pages join without overlap";

  platform::testing::TempDir out;
  // The answer is queued before the export starts, so the save dialog finds its path without a
  // user.
  f.dialogs.answers.push_back(out / "hits.csv");
  w->exportResults();
  ASSERT_TRUE(SearchFixture::until([&] { return w->state().copied.has_value(); }));
  std::ifstream in(out / "hits.csv", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  // One header line and 450 hits; row i of the window is therefore line i + 1 of the file.
  ASSERT_EQ(lines.size(), 451u);
  EXPECT_EQ(lines[0], "设备,相对路径,字节,修改时间");
  // Every hit once, in the window's order, with the location's root.
  for (size_t i = 0; i < 450; ++i) {
    // The comparison ends at the comma after the size, so the modification time is left out of it.
    EXPECT_TRUE(lines[i + 1].starts_with("\"" + f.root + "\",\"" + *s.browser.rows()[i].relative +
                                         "\"," + std::to_string(s.browser.rows()[i].bytes) + ","))
        << lines[i + 1];
  }
}

TEST(CoreSearchTest, TheColumnViewListsEveryFolderOfTheSearch) {
  CoreFixture f(600);
  auto w = f.window("");
  ASSERT_TRUE(SearchFixture::until([&] { return w->state().session && !w->state().searching; }));
  // The page must be smaller than the total here. With every hit already loaded, finding "photos"
  // below would say nothing about collecting folders.
  ASSERT_LT(w->state().browser.rows().size(), static_cast<size_t>(w->state().browser.total));
  w->setMode(ResultMode::columns);
  // Switching the mode starts a collection that ends later, so the wait needs both the rows and
  // the end of collecting.
  ASSERT_TRUE(SearchFixture::until([&] {
    return w->state().browser.columnRows().has_value() && !w->state().collectingFolders;
  }));
  std::set<std::string> folders;
  for (const auto& row : *w->state().browser.columnRows()) folders.insert(row.folder);
  EXPECT_TRUE(folders.contains("photos")) << "a folder beyond the loaded page";
  EXPECT_TRUE(folders.contains("notes"));
  EXPECT_EQ(w->state().browser.columnRows()->size(), w->state().columnPositions.size());
  EXPECT_GT(w->state().folderTotal, 0);
}

}  // namespace
}  // namespace pw::window
