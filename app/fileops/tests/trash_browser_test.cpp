/*
 * Drives a TrashBrowser over Trash folders in a temporary directory, from loading through
 * selection to restoring. The browser hands its restores as a batch to a callback, which submits
 * them to the queue ops_ and stores the outcome in report_. Loads and restores both finish later,
 * so the tests turn the event loop with runUntil() before they look at results. Files on disk are
 * checked as well as what the browser says.
 */
#include "fileops/trash_browser.h"

#include "edit_fixture.h"

namespace pw::fileops {
namespace {

using platform::testing::runUntil;
using testing::EditFixture;
using testing::exists;
using testing::run;
using testing::writeFile;

const QString kNameTaken = QStringLiteral("目标位置已有同名项目，已保留原件。");

class TrashBrowserTest : public EditFixture {
 protected:
  TrashBrowserTest() {
    platform::testing::coreApplication();
    for (const char* d : {"t1", "t1/files", "t2", "t2/files", "out"})
      ::mkdir(path(d).c_str(), 0755);
    // Both devices are given to the browser, but just local_ should be searched; network_ is there
    // to be left out, and its root need not exist.
    local_.root = root_;
    network_.root = "/net/share";
    network_.kind = sources::StorageKind::network;
  }

  // A browser over the given Trash folders; restores go through the queue.
  std::unique_ptr<TrashBrowser> browser(std::vector<std::string> trashFolders) {
    // The callbacks hold the fixture's this, so the browser must not outlive the test that made
    // it.
    auto b = std::make_unique<TrashBrowser>(
        std::vector<sources::Device>{local_, network_}, ops_,
        [this](Batch edits, bool original) {
          // Notes which kind of restore was asked for, then queues it. report_ stays empty until
          // the queue is done, which is what the tests wait for.
          restoredToOriginal_ = original;
          ops_.submit(std::move(edits), false, false, false,
                      [this](const FileReport& r) { report_ = r; });
        },
        [this, trashFolders](const std::vector<std::string>& roots) {
          // Keeps the roots for the test to check, and answers with the folders the test chose,
          // whatever the roots are.
          askedRoots_ = roots;
          std::vector<QUrl> urls;
          for (const auto& f : trashFolders) urls.push_back(url(f));
          return urls;
        });
    // start() merely begins the load: loading() is true as soon as it returns and turns false
    // while the event loop runs.
    b->start();
    EXPECT_TRUE(b->loading());
    EXPECT_TRUE(runUntil([&] { return !b->loading(); }));
    return b;
  }
  FileReport runBatch(Batch edits) { return testing::runBatch(ops_, std::move(edits)); }
  static QStringList names(const std::vector<TrashEntry>& entries) {
    QStringList out;
    for (const auto& e : entries) out.append(e.name());
    return out;
  }

  sources::Device local_, network_;
  std::vector<std::string> askedRoots_;
  std::optional<FileReport> report_;
  std::optional<bool> restoredToOriginal_;
  MemoryPasteboard board_;
  // Keep this below board_: members are built in the order declared, and the clipboard made here
  // takes board_. Destruction runs the other way, so ops_ goes first.
  FileOperations ops_{std::make_unique<FileClipboard>(board_), performHere(),
                      platform::backgroundQueue(), [this] { return now_; }};
};

TEST_F(TrashBrowserTest, ListsTrashAndHistoryAndPutsItemsBack) {
  writeFile(path("t1/files/x10"), "");
  writeFile(path("t1/files/x9"), "");
  writeFile(path("doc.txt"), "doc");
  runBatch({FileEdit::Trash{item("doc.txt")}});
  ASSERT_FALSE(exists(path("doc.txt")));
  ASSERT_EQ(ops_.trashRecords().size(), 1u);

  // doc.txt is in neither folder named here; it is listed because ops_ has a record of trashing
  // it. The missing folder adds one to unavailable() and does not spoil the rest of the listing.
  // Names sort by number, x9 before x10, where a plain text sort would put x10 first.
  auto b = browser({"t1/files", "missing/files"});
  EXPECT_EQ(askedRoots_, std::vector<std::string>({root_})) << "network volumes are not listed";
  EXPECT_EQ(names(b->entries()), QStringList({"doc.txt", "x9", "x10"}));
  EXPECT_EQ(b->unavailable(), 1);
  EXPECT_EQ(TrashBrowser::originalFolder(b->entries()[0]), QString::fromStdString(root_));
  EXPECT_EQ(TrashBrowser::originalFolder(b->entries()[1]), QStringLiteral("未知"));
  EXPECT_EQ(TrashBrowser::trashFolder(b->entries()[1]), QString::fromStdString(path("t1/files")));

  // Selections: nothing, a mix with and without a recorded origin, a known one.
  struct Case {
    std::set<std::string> ids;
    bool into, original;
    const char* footer;
  };
  // x9 was written straight into the Trash folder, so no origin is known for it. Selected with
  // doc.txt it rules out going back to the original place, while a chosen folder still works. An
  // id that is not listed is ignored: {doc, "/not/listed"} counts as 1 of 3 and keeps both ways
  // open.
  std::string doc = b->entries()[0].id(), x9 = b->entries()[1].id();
  const Case cases[] = {
      {{}, false, false, "已选 0 / 3"},
      {{doc, x9}, true, false, "已选 2 / 3"},
      {{doc, "/not/listed"}, true, true, "已选 1 / 3"},
  };
  for (const auto& c : cases) {
    b->setSelected(c.ids);
    EXPECT_EQ(b->canRestoreInto(), c.into);
    EXPECT_EQ(b->canRestoreToOriginal(), c.original);
    EXPECT_EQ(b->footer(), QString::fromUtf8(c.footer));
  }

  bool finished = false;
  QObject::connect(b.get(), &TrashBrowser::finished, [&] { finished = true; });
  // Acts on the selection the last case left, which is doc.txt alone. finished is emitted before
  // the call returns, while the restore itself is still in the queue, so the file is checked after
  // the report arrives.
  b->restoreToOriginal();
  EXPECT_TRUE(finished);
  EXPECT_EQ(restoredToOriginal_, true);
  EXPECT_FALSE(b->canRestoreInto()) << "the queue is busy";
  ASSERT_TRUE(runUntil([&] { return report_.has_value(); }));
  EXPECT_EQ(report_->message(), std::nullopt);
  EXPECT_EQ(testing::readFile(path("doc.txt")), "doc");
  EXPECT_TRUE(ops_.trashRecords().empty()) << "the way out of the Trash was pruned";
}

TEST_F(TrashBrowserTest, SameNamesRestoredIntoOneFolderKeepTheSecondInTheTrash) {
  writeFile(path("t1/files/a"), "1");
  writeFile(path("t2/files/a"), "2");
  auto b = browser({"t1/files", "t2/files"});
  ASSERT_EQ(b->entries().size(), 2u);
  b->setSelected({b->entries()[0].id(), b->entries()[1].id()});
  b->restoreInto(url("out"));
  EXPECT_EQ(restoredToOriginal_, false);
  ASSERT_TRUE(runUntil([&] { return report_.has_value(); }));
  EXPECT_EQ(report_->changes.size(), 1u);
  // The name clash fails one item and not the batch: one change and one failure are reported
  // together.
  EXPECT_EQ(report_->failures, QStringList({"“a” " + kNameTaken}));
  EXPECT_TRUE(exists(path("out/a")));
  // The two flags add up to 1 when exactly one file is still in its Trash folder. The sum leaves
  // open which of the two was restored first.
  EXPECT_EQ(exists(path("t1/files/a")) + exists(path("t2/files/a")), 1);

  // A refresh after the Trash was emptied elsewhere: nothing, nothing selected.
  ::unlink(path("t1/files/a").c_str());
  ::unlink(path("t2/files/a").c_str());
  // Selects an entry whose file has just been deleted, so the refresh has a selection to drop
  // along with the entry.
  b->setSelected({b->entries()[0].id()});
  b->refresh();
  EXPECT_TRUE(b->loading());
  EXPECT_FALSE(b->canRefresh());
  EXPECT_FALSE(b->canRestoreInto());
  ASSERT_TRUE(runUntil([&] { return !b->loading(); }));
  EXPECT_TRUE(b->entries().empty());
  EXPECT_EQ(b->footer(), QStringLiteral("已选 0 / 0"));
  // Two loads have ended by now, the first from start() and the second from refresh(), yet the
  // value is 1, so it is not a plain count of loads.
  EXPECT_EQ(b->revision(), 1);

  // Shown again: a fresh load.
  writeFile(path("t1/files/b"), "");
  b->start();
  EXPECT_TRUE(b->loading());
  ASSERT_TRUE(runUntil([&] { return !b->loading(); }));
  EXPECT_EQ(names(b->entries()), QStringList({"b"}));
}

// An item another program put in the Trash: its ".trashinfo" names the
// origin, which the sheet shows and restores to like an item of this run.
TEST_F(TrashBrowserTest, ItemsTrashedByGioShowTheirOriginAndGoBack) {
  // Points this process at the test's own Trash, the same one the gio commands below are given, so
  // the browser's own lookup finds what they put there.
  platform::testing::ScopedEnv home("XDG_DATA_HOME", root_ + "/xdg");
  ASSERT_EQ(::mkdir(path("docs").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path("gone").c_str(), 0755), 0);
  writeFile(path("docs/报告 1.txt"), "report");
  writeFile(path("gone/note.txt"), "note");
  for (const char* file : {"docs/报告 1.txt", "gone/note.txt"}) {
    int status = 0;
    // The quotes keep the space in "报告 1.txt" from splitting the path, and 2>&1 brings gio's error
    // text into the assertion message.
    std::string said =
        run("XDG_DATA_HOME='" + root_ + "/xdg' gio trash '" + path(file) + "' 2>&1", &status);
    ASSERT_EQ(status, 0) << said;
    ASSERT_FALSE(exists(path(file)));
  }
  // The folder is empty once its file is trashed, so rmdir works. From here note.txt has an origin
  // on record but no folder to return to.
  ASSERT_EQ(::rmdir(path("gone").c_str()), 0);
  ASSERT_TRUE(ops_.trashRecords().empty()) << "nothing of this run";

  // The application's own lookup of the Trash of the volume.
  auto b = std::make_unique<TrashBrowser>(
      std::vector<sources::Device>{local_}, ops_, [this](Batch edits, bool original) {
        restoredToOriginal_ = original;
        ops_.submit(std::move(edits), false, false, false,
                    [this](const FileReport& r) { report_ = r; });
      });
  b->start();
  ASSERT_TRUE(runUntil([&] { return !b->loading(); }));
  ASSERT_EQ(b->entries().size(), 2u);
  // Returns a copy, so the entries stay usable whatever the browser does with its list. ASSERT
  // macros cannot be used in a lambda that returns a value, hence the recorded failure and an
  // empty entry.
  auto named = [&](const std::string& name) {
    for (const auto& e : b->entries())
      if (e.fileName() == name) return e;
    ADD_FAILURE() << name << " is not listed";
    return TrashEntry{};
  };
  const TrashEntry report = named("报告 1.txt"), note = named("note.txt");
  EXPECT_EQ(report.original, url("docs/报告 1.txt"));
  EXPECT_EQ(TrashBrowser::originalFolder(report), QString::fromStdString(path("docs")));
  EXPECT_EQ(TrashBrowser::trashFolder(report), QString::fromStdString(root_ + "/xdg/Trash/files"));
  // The origin is still shown although its folder no longer exists; the missing folder matters
  // below, when a restore to it is considered.
  EXPECT_EQ(TrashBrowser::originalFolder(note), QString::fromStdString(path("gone")));

  // Its folder gone, an origin on record cannot be gone back to.
  b->setSelected({note.id()});
  EXPECT_TRUE(b->canRestoreInto());
  EXPECT_FALSE(b->canRestoreToOriginal());
  b->setSelected({report.id()});
  EXPECT_TRUE(b->canRestoreToOriginal());
  b->restoreToOriginal();
  EXPECT_EQ(restoredToOriginal_, true);
  ASSERT_TRUE(runUntil([&] { return report_.has_value(); }));
  EXPECT_EQ(report_->message(), std::nullopt);
  EXPECT_EQ(testing::readFile(path("docs/报告 1.txt")), "report");
  // A restore removes the record of the item it brought back and no other: note.txt is still in
  // the Trash and keeps its own.
  EXPECT_FALSE(exists(root_ + "/xdg/Trash/info/报告 1.txt.trashinfo")) << "its record went too";
  EXPECT_TRUE(exists(root_ + "/xdg/Trash/info/note.txt.trashinfo"));
}

}  // namespace
}  // namespace pw::fileops
