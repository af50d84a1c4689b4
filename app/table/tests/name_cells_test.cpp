// The list's name cells as the model keeps them and the delegate paints
// them: what is made once per value must follow every change of that value.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <cmath>

#include "table/file_table_view.h"
#include "table_application.h"

namespace pw::table {
namespace {

const browser::Device kLocal{
    "计算机", sources::StorageKind::mac, "/", std::nullopt, std::nullopt, std::nullopt};

using pw::table::testing::application;

// The "/docs" prefix matters to the callers: the starred entry "/docs/Annual Report.pdf" and the
// folder text "/docs" in the tests below both rely on it.
BrowserFile file(const std::string& name) {
  browser::FileFacts facts;
  facts.fileSize = 10;
  return BrowserFile::listing("/docs/" + name, facts, kLocal, "/docs");
}

// Each call returns revision 1, so successive values can differ in keyword, stars or row height
// while the revision stays the same. For "report", rows 0 and 3 contain the keyword and rows 1 and
// 2 do not.
FileTableValue reports(const std::string& keyword) {
  FileTableValue value;
  for (const char* name : {"Annual Report.pdf", "budget.xlsx", "报告 2024.txt", "report.md"}) {
    value.files.push_back(file(name));
  }
  value.revision = 1;
  value.searching = true;
  value.keyword = keyword;
  return value;
}

TEST(NameCells, TheModelsNamesFollowEachNewValue) {
  application();
  FileTableModel model;
  model.setValue(reports("report"), true);
  // Passes the model's own element by reference and looks it up again on each call, so it stays
  // valid after setValue replaces the files.
  const auto name = [&](size_t i) { return model.nameText(model.value().files[i]); };
  using Range = std::pair<qsizetype, qsizetype>;
  // A range is start and length: "Annual " takes 7 characters and "Report" 6. The match ignores
  // case, as the keyword is lower case.
  EXPECT_EQ(name(0).highlight, Range(7, 6));
  EXPECT_EQ(name(0).highlight, Range(7, 6)) << "asked again";
  EXPECT_EQ(name(1).highlight, std::nullopt);

  FileTableValue starred = reports("report");
  starred.starred = {"/docs/Annual Report.pdf"};
  model.setValue(starred, false);
  EXPECT_EQ(name(0).text, QStringLiteral("★ Annual Report.pdf"));
  // The star and its space come before the name, so the match moves from 7 to 9.
  EXPECT_EQ(name(0).highlight, Range(9, 6));

  model.setValue(reports("报告"), false);
  EXPECT_EQ(name(0).text, QStringLiteral("Annual Report.pdf"));
  EXPECT_EQ(name(0).highlight, std::nullopt);
  EXPECT_EQ(name(2).highlight, Range(0, 2));

  model.setShowFolder(true);
  EXPECT_EQ(name(2).text, QStringLiteral("报告 2024.txt   /docs"));
  // Counted in UTF-16 units: 2 for the Chinese word, 1 for the space, 8 for "2024.txt". The folder
  // part therefore begins at the first separating space, not at the slash.
  EXPECT_EQ(name(2).folderStart, 11);
  model.setShowFolder(false);
  EXPECT_EQ(name(2).text, QStringLiteral("报告 2024.txt"));

  // A file that is not one of the value's own is named all the same.
  const BrowserFile copy = model.value().files[2];
  EXPECT_EQ(model.nameText(copy).text, name(2).text);
  EXPECT_EQ(model.nameText(copy).highlight, name(2).highlight);
  // The display role is the same text.
  EXPECT_EQ(model.index(2, 0).data().toString(), name(2).text);
}

TEST(NameCells, TheCellFontFollowsTheRowHeight) {
  application();
  FileTableModel model;
  // Going back to 20 shows that the font also shrinks again after the larger row height.
  for (double height : {20.0, 36.0, 20.0}) {
    FileTableValue value = reports("");
    value.rowHeight = height;
    model.setValue(value, true);
    EXPECT_EQ(model.index(0, 2).data(Qt::FontRole).value<QFont>().pixelSize(),
              std::lround(browser::cellFontSize(height)));
  }
}

QImage nameColumn(FileTableView& view) {
  // Spans rows 0 to 3, which are all the rows reports() makes.
  const QRect column =
      view.visualRect(view.model()->index(0, 0)).united(view.visualRect(view.model()->index(3, 0)));
  return view.viewport()->grab(column).toImage();
}

int yellowish(const QImage& image) {
  int count = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      // White fails on its blue of 255 and dark text on its red, so neither counts as highlight.
      if (c.red() > 200 && c.green() > 180 && c.blue() < 170) ++count;
    }
  }
  return count;
}

TEST(NameCells, RepaintsDrawTheSameAndFollowTheKeyword) {
  application();
  FileTableView view;
  view.resize(700, 200);
  view.show();
  view.update(reports("report"));
  const QImage first = nameColumn(view);
  const QImage again = nameColumn(view);
  EXPECT_EQ(first, again) << "a repaint from the kept layouts draws what the first paint drew";
  EXPECT_GT(yellowish(first), 0) << "the matches are highlighted";
  view.grab().save(QStringLiteral(PW_SCREENS_DIR "/file-table-highlights.png"));

  view.update(reports("nothing-matches"));
  const QImage plain = nameColumn(view);
  EXPECT_NE(plain, first);
  EXPECT_EQ(yellowish(plain), 0) << "no highlight left from the earlier keyword";

  view.update(reports("report"));
  EXPECT_EQ(nameColumn(view), first) << "back to the first keyword, the same picture";
}

}  // namespace
}  // namespace pw::table
