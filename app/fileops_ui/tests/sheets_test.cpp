#include "fileops_ui/sheets.h"

#include <QLabel>
#include <QProgressBar>
#include <QTest>

#include "edit_fixture.h"
#include "platform/fileops/trash.h"
#include "ui_test_support.h"

namespace pw::fileops::ui {
namespace {

using fileops::testing::EditFixture;
using fileops::testing::writeFile;
using testing::saveScreen;
using testing::widgetApplication;

class SheetsTest : public EditFixture {
 protected:
  SheetsTest() {
    widgetApplication();
    window_ = std::make_unique<QWidget>();
    window_->resize(1190, 755);
    parent_ = window_.get();
  }
  std::unique_ptr<QWidget> window_;  // the browser window the sheets belong to
  QWidget* parent_ = nullptr;
};

TEST_F(SheetsTest, BatchRenameFollowsEveryKeystroke) {
  writeFile(path("报告.txt"), "r");
  ::mkdir(path("照片").c_str(), 0755);
  writeFile(path("a1"), "");
  std::optional<std::pair<Batch, bool>> submitted;
  BatchRenameSheet sheet(
      {item("报告.txt"), item("照片"), item("a1")},
      [&](Batch edits, bool skip) { submitted.emplace(edits, skip); }, parent_);
  sheet.open();
  EXPECT_EQ(sheet.size(), QSize(560, 460));
  EXPECT_EQ(sheet.windowModality(), Qt::WindowModal);
  EXPECT_TRUE(sheet.skipToggle()->isChecked());
  EXPECT_EQ(sheet.renameButton()->text(), QStringLiteral("重命名 0 项"));
  EXPECT_FALSE(sheet.renameButton()->isEnabled());

  QTest::mouseClick(sheet.numberToggle(), Qt::LeftButton);
  EXPECT_EQ(sheet.model().proposed(0), QStringLiteral("报告-001.txt"));
  EXPECT_EQ(sheet.model().proposed(1), QStringLiteral("照片-002"));
  EXPECT_EQ(sheet.renameButton()->text(), QStringLiteral("重命名 3 项"));
  EXPECT_TRUE(sheet.renameButton()->isEnabled());
  saveScreen(&sheet, "batch-rename-numbered");

  // Typed key by key: a "/" in the replacement disables the button.
  QTest::keyClicks(sheet.findField(), "1");
  QTest::keyClicks(sheet.replacementField(), "x/");
  EXPECT_EQ(sheet.model().proposed(2), QStringLiteral("ax/-003"));
  EXPECT_FALSE(sheet.renameButton()->isEnabled());
  saveScreen(&sheet, "batch-rename-invalid");
  QTest::keyClick(sheet.replacementField(), Qt::Key_Backspace);
  EXPECT_TRUE(sheet.renameButton()->isEnabled());

  QTest::mouseClick(sheet.skipToggle(), Qt::LeftButton);
  QTest::mouseClick(sheet.renameButton(), Qt::LeftButton);
  ASSERT_TRUE(submitted);
  EXPECT_EQ(submitted->first, sheet.model().edits());
  EXPECT_EQ(submitted->first.size(), 3u);
  EXPECT_FALSE(submitted->second);
  EXPECT_FALSE(sheet.isVisible());
}

TEST_F(SheetsTest, ConflictSheetOffersReplaceOnlyWhereItCan) {
  ::mkdir(path("A").c_str(), 0755);
  ::mkdir(path("B").c_str(), 0755);
  for (const char* n : {"p", "q", "r"}) {
    writeFile(path(std::string("A/") + n), "old");
    writeFile(path(std::string("B/") + n), "new");
  }
  ::unlink(path("A/q").c_str());
  ASSERT_EQ(::symlink("nowhere", path("A/q").c_str()), 0);
  std::optional<Batch> submitted;
  CopyConflictsSheet sheet(
      CopyPlan::build({item("B/p"), item("B/q"), item("B/r")}, url("A"), false),
      [&](Batch edits) { submitted = std::move(edits); }, parent_);
  sheet.open();
  EXPECT_EQ(sheet.width(), 560);
  EXPECT_EQ(sheet.listArea()->height(), 126);
  EXPECT_EQ(sheet.picker(1)->count(), 2) << "a dangling link: keep a copy or skip";
  EXPECT_EQ(sheet.picker(1)->itemText(0), QStringLiteral("保留副本"));
  EXPECT_EQ(sheet.picker(1)->itemText(1), QStringLiteral("跳过"));
  EXPECT_EQ(sheet.picker(0)->count(), 3);
  EXPECT_EQ(sheet.picker(0)->currentText(), QStringLiteral("保留副本"));

  sheet.applyAllToggle()->click();
  sheet.picker(0)->setCurrentIndex(2);
  emit sheet.picker(0)->activated(2);
  EXPECT_EQ(sheet.picker(0)->currentText(), QStringLiteral("替换"));
  EXPECT_EQ(sheet.picker(1)->currentText(), QStringLiteral("保留副本"));
  EXPECT_EQ(sheet.picker(2)->currentText(), QStringLiteral("替换"));
  saveScreen(&sheet, "copy-conflicts");

  QTest::mouseClick(sheet.confirmButton(), Qt::LeftButton);
  ASSERT_TRUE(submitted);
  ASSERT_EQ(submitted->size(), 3u);
  EXPECT_TRUE(std::holds_alternative<FileEdit::Replace>((*submitted)[0].value()));
  EXPECT_TRUE(std::holds_alternative<FileEdit::Copy>((*submitted)[1].value()));
  EXPECT_TRUE(std::holds_alternative<FileEdit::Replace>((*submitted)[2].value()));
}

TEST_F(SheetsTest, TrashBrowserListsSelectsAndRestoresIntoAChosenFolder) {
  for (const char* d : {"t", "t/files", "t/info", "out", "docs"}) ::mkdir(path(d).c_str(), 0755);
  for (const char* n : {"x10", "x9", "报告.txt"}) writeFile(path(std::string("t/files/") + n), "");
  // Another program recorded where "报告.txt" came from.
  writeFile(path("t/info/报告.txt.trashinfo"),
            "[Trash Info]\nPath=" + platform::Trash::encode_path(path("docs/报告.txt")) +
                "\nDeletionDate=2024-03-05T10:11:12\n");
  MemoryPasteboard board;
  FileOperations ops(std::make_unique<FileClipboard>(board), performHere(),
                     platform::backgroundQueue());
  std::optional<FileReport> report;
  sources::Device local;
  local.root = root_;
  TrashBrowser browser(
      {local}, ops,
      [&](Batch edits, bool) {
        ops.submit(std::move(edits), false, false, false, [&](const FileReport& r) { report = r; });
      },
      [this](const std::vector<std::string>&) {
        return std::vector<QUrl>{url("t/files"), url("gone/files")};
      });
  ScriptedDialogs dialogs;
  TrashBrowserSheet sheet(browser, dialogs, parent_);
  sheet.open();
  EXPECT_GE(sheet.width(), 730);
  EXPECT_GE(sheet.height(), 420);
  EXPECT_TRUE(sheet.spinner()->isVisibleTo(&sheet));
  EXPECT_FALSE(sheet.refreshButton()->isEnabled());
  ASSERT_TRUE(platform::testing::runUntil([&] { return !browser.loading(); }));
  EXPECT_FALSE(sheet.spinner()->isVisibleTo(&sheet));
  EXPECT_FALSE(sheet.emptyNote()->isVisibleTo(&sheet));
  EXPECT_TRUE(sheet.unavailableNote()->isVisibleTo(&sheet));
  QAbstractItemModel* rows = sheet.table()->model();
  ASSERT_EQ(rows->rowCount(), 3);
  auto rowOf = [&](const QString& name) {
    for (int r = 0; r < rows->rowCount(); ++r)
      if (rows->index(r, 0).data().toString() == name) return r;
    return -1;
  };
  int x9 = rowOf("x9");
  EXPECT_LT(x9, rowOf("x10"));
  EXPECT_EQ(rows->index(x9, 1).data().toString(), QStringLiteral("未知"));
  EXPECT_EQ(rows->index(x9, 2).data().toString(), QString::fromStdString(path("t/files")));
  int recorded = rowOf("报告.txt");
  EXPECT_EQ(rows->index(recorded, 1).data().toString(), QString::fromStdString(path("docs")));
  EXPECT_EQ(sheet.footer()->text(), QStringLiteral("已选 0 / 3"));
  EXPECT_FALSE(sheet.restoreIntoButton()->isEnabled());
  const QList<QLabel*> labels = sheet.findChildren<QLabel*>();
  EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](QLabel* l) {
    return l->text().startsWith(QStringLiteral("可将有原位置记录的项目放回原处。"));
  }));

  sheet.table()->selectRow(recorded);
  EXPECT_TRUE(sheet.putBackButton()->isEnabled()) << "its origin is on record";
  saveScreen(&sheet, "trash-browser-origin");

  sheet.table()->selectRow(x9);
  EXPECT_EQ(sheet.footer()->text(), QStringLiteral("已选 1 / 3"));
  EXPECT_TRUE(sheet.restoreIntoButton()->isEnabled());
  EXPECT_FALSE(sheet.putBackButton()->isEnabled()) << "no recorded origin";
  saveScreen(&sheet, "trash-browser");

  // A cancelled folder choice leaves the sheet open with its selection.
  QTest::mouseClick(sheet.restoreIntoButton(), Qt::LeftButton);
  EXPECT_EQ(dialogs.asked, 1);
  EXPECT_TRUE(sheet.isVisible());
  EXPECT_EQ(browser.selected().size(), 1u);

  dialogs.answers.push_back(url("out"));
  QTest::mouseClick(sheet.restoreIntoButton(), Qt::LeftButton);
  EXPECT_FALSE(sheet.isVisible());
  ASSERT_TRUE(platform::testing::runUntil([&] { return report.has_value(); }));
  EXPECT_TRUE(fileops::testing::exists(path("out/x9")));

  // Opened again on an emptied Trash: the empty note.
  ::unlink(path("t/files/x10").c_str());
  ::unlink(path("t/files/报告.txt").c_str());
  TrashBrowser again({}, ops, nullptr, [this](const std::vector<std::string>&) {
    return std::vector<QUrl>{url("t/files")};
  });
  TrashBrowserSheet empty(again, dialogs, parent_);
  empty.open();
  ASSERT_TRUE(platform::testing::runUntil([&] { return !again.loading(); }));
  EXPECT_TRUE(empty.emptyNote()->isVisibleTo(&empty));
  EXPECT_FALSE(empty.unavailableNote()->isVisibleTo(&empty));
  saveScreen(&empty, "trash-browser-empty");
}

}  // namespace
}  // namespace pw::fileops::ui
