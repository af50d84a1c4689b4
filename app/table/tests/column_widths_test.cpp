// The list's default column widths follow the row height: at every height
// the list options allow, the kind, size and date cells show their texts
// whole (measured in the cell's own font), and a column sized by hand keeps
// its width while the others follow.
#include "table/column_widths.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetricsF>
#include <QHeaderView>

#include "table/file_table_view.h"
#include "table_application.h"

namespace pw::table {
namespace {

using browser::FileFacts;
using browser::Timestamp;

const browser::Device kLocal{
    "计算机", sources::StorageKind::mac, "/", std::nullopt, std::nullopt, std::nullopt};

// Rows with the widest texts the kind, size and date columns show: every
// type name, large sizes of each unit and dates of many digits.
FileTableValue widestRows(double rowHeight) {
  FileTableValue value;
  auto add = [&](const std::string& name, FileFacts facts) {
    const bool folder = facts.isDirectory.value_or(false);
    value.files.push_back(
        BrowserFile::listing("/docs/" + name + (folder ? "/" : ""), facts, kLocal, "/docs"));
    return &value.files.back();
  };
  const Timestamp date{977'140'800, 0};  // 2000-12-18
  add("文件夹", {.isDirectory = true, .modified = date});
  add("链接", {.isSymbolicLink = true, .modified = date});
  BrowserFile* app = add("程序.app", {.isDirectory = false, .modified = date});
  app->isPackage = true;
  app->ext = "app";
  for (uint64_t bytes : {999ull, 999'000ull, 999'900'000ull, 999'990'000'000ull}) {
    BrowserFile* f = add("大小 " + std::to_string(bytes) + ".zip",
                         {.isDirectory = false, .fileSize = int64_t(bytes), .modified = date});
    f->created = f->added = f->lastOpened = {1'288'000'000, 0};  // 2010-10-25
  }
  for (const char* ext : {"mp4", "mp3", "png", "pdf"}) {
    add(std::string("文件.") + ext, {.isDirectory = false, .fileSize = 1, .modified = date});
  }
  value.revision = 1;
  value.rowHeight = rowHeight;
  value.sortOrder = {{browser::RowField::name, true}};
  // Every column shown, the local-only dates too.
  for (FileColumn column : browser::kAllColumns) {
    value.columns[browser::rawValue(column)] = browser::ColumnVisibility::visible;
  }
  return value;
}

class ColumnWidthsTest : public ::testing::Test {
 protected:
  QApplication& app = testing::application();
  FileTableView view;
  void SetUp() override {
    view.resize(1400, 700);
    view.show();
  }
  int width(FileColumn column) { return view.horizontalHeader()->sectionSize(int(column)); }
};

TEST_F(ColumnWidthsTest, KindSizeAndDateTextsFitAtEveryRowHeight) {
  const FileColumn measured[] = {FileColumn::kind,    FileColumn::size,  FileColumn::date,
                                 FileColumn::created, FileColumn::added, FileColumn::opened};
  for (int height = 18; height <= 48; height += 2) {
    SCOPED_TRACE("rows " + std::to_string(height) + " high");
    view.update(widestRows(height));
    QApplication::processEvents();
    const FileTableModel& model = view.fileModel();
    for (FileColumn column : measured) {
      ASSERT_FALSE(view.isColumnHidden(int(column)));
      const int room = cellTextRoom(width(column), &view);
      for (int row = 0; row < model.rowCount(); ++row) {
        const QModelIndex cell = model.index(row, int(column));
        const QString text = cell.data(Qt::DisplayRole).toString();
        const QFont font = cell.data(Qt::FontRole).value<QFont>();
        EXPECT_EQ(font.pixelSize(), cellFont(height).pixelSize());
        EXPECT_LE(QFontMetricsF(font).horizontalAdvance(text), room)
            << browser::rawValue(column) << ": \"" << text.toStdString() << "\" in "
            << width(column);
      }
    }
    if (height == 18 || height == 48) {
      view.grab().save(QStringLiteral(PW_SCREENS_DIR "/file-table-widths-%1.png").arg(height));
    }
  }
}

TEST_F(ColumnWidthsTest, DefaultsGrowWithTheFontAndNeverFallBelowTheBaseWidths) {
  for (FileColumn column : browser::kAllColumns) {
    SCOPED_TRACE(browser::rawValue(column));
    int previous = 0;
    for (int height = 18; height <= 48; height += 2) {
      const int w = defaultColumnWidth(column, height, &view);
      EXPECT_GE(w, browser::defaultWidth(column));
      EXPECT_GE(w, previous) << "rows " << height;
      previous = w;
    }
    EXPECT_GT(defaultColumnWidth(column, 48, &view), defaultColumnWidth(column, 20, &view))
        << "the 17-point font of tall rows widens every column";
  }
  EXPECT_EQ(defaultColumnWidth(FileColumn::device, 20, &view),
            browser::defaultWidth(FileColumn::device));
}

TEST_F(ColumnWidthsTest, ColumnsAtTheirDefaultsFollowTheRowHeightAndHandSizedOnesStay) {
  FileTableValue value = widestRows(20);
  view.update(value);
  QApplication::processEvents();
  for (FileColumn column : {FileColumn::device, FileColumn::kind, FileColumn::date}) {
    EXPECT_EQ(width(column), defaultColumnWidth(column, 20, &view)) << browser::rawValue(column);
  }
  value.rowHeight = 48;
  view.update(value);
  QApplication::processEvents();
  for (FileColumn column : {FileColumn::device, FileColumn::kind, FileColumn::size}) {
    EXPECT_EQ(width(column), defaultColumnWidth(column, 48, &view)) << browser::rawValue(column);
  }
  // Sized by hand: kept through the next heights; the others follow.
  view.horizontalHeader()->resizeSection(int(FileColumn::size), 230);
  value.rowHeight = 30;
  view.update(value);
  QApplication::processEvents();
  EXPECT_EQ(width(FileColumn::size), 230);
  EXPECT_EQ(width(FileColumn::kind), defaultColumnWidth(FileColumn::kind, 30, &view));
  // A hidden column takes the default of the height while hidden.
  value.columns["date"] = browser::ColumnVisibility::hidden;
  view.update(value);
  value.rowHeight = 40;
  view.update(value);
  value.columns["date"] = browser::ColumnVisibility::visible;
  view.update(value);
  QApplication::processEvents();
  EXPECT_EQ(width(FileColumn::date), defaultColumnWidth(FileColumn::date, 40, &view));
  // The name column fills the rest, never narrower than its own default.
  EXPECT_GE(width(FileColumn::name), defaultColumnWidth(FileColumn::name, 40, &view));
  // Resetting the columns restores every default of the current height.
  value.reset = 1;
  view.update(value);
  QApplication::processEvents();
  for (FileColumn column : browser::kAllColumns) {
    if (column == FileColumn::name) continue;
    EXPECT_EQ(width(column), defaultColumnWidth(column, 40, &view)) << browser::rawValue(column);
  }
}

}  // namespace
}  // namespace pw::table
