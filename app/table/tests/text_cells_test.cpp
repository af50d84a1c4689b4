// The list's plain cells (everything but the name) as the table's own
// delegate paints them from kept text layouts: pixel for pixel what Qt's
// default item delegate draws for the same rows, and the model's kept texts
// follow each new value.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QImage>
#include <QStyleFactory>

#include "table/file_table_view.h"
#include "table_application.h"

namespace pw::table {
namespace {

using pw::table::testing::application;

const browser::Device kDisk{"数据盘",        sources::StorageKind::external,
                            "/media/数据盘", std::nullopt,
                            std::nullopt,    std::nullopt};

BrowserFile file(const std::string& folder, const std::string& name, int64_t bytes,
                 int64_t modified) {
  browser::FileFacts facts;
  facts.fileSize = bytes;
  facts.modified = browser::Timestamp{modified, 0};
  return BrowserFile::listing(kDisk.root + "/" + folder + "/" + name, facts, kDisk,
                              kDisk.root + "/" + folder);
}

// Search results with short and long folders, small and large sizes, old
// dates and today's.
FileTableValue hits(double rowHeight) {
  FileTableValue value;
  const int64_t now = ::time(nullptr);
  value.files = {
      file("项目", "季度报告.pdf", 12, 1700000000),
      file("项目/二〇二四年/第三季度/各地区销售资料汇总", "销售数据.xlsx", 4'800'000, now),
      file("a", "notes.txt", 999, now - 86400),
      file("很长很长的文件夹名字/又一层/再一层/还有一层", "合同扫描件（已签字）.pdf",
           73'000'000'000, 1600000000),
      file("b", "README", 0, 1500000000),
  };
  value.revision = 1;
  value.searching = true;
  value.rowHeight = rowHeight;
  value.columns[browser::rawValue(FileColumn::folder)] = browser::ColumnVisibility::visible;
  value.columns[browser::rawValue(FileColumn::ext)] = browser::ColumnVisibility::visible;
  return value;
}

QImage cells(FileTableView& view) {
  QApplication::processEvents();  // the name column's fit runs on the next turn
  return view.viewport()->grab().toImage();
}

TEST(TextCells, PaintTheSamePixelsAsTheDefaultDelegate) {
  application();
  std::unique_ptr<QStyle> fusion(QStyleFactory::create("Fusion"));
  QStyledItemDelegate plain;
  struct Case {
    const char* what;
    double rowHeight;
    int width;  // of the view: narrow views cut the folder texts
    std::optional<size_t> selected;
    bool focused;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"rows 20 high", 20, 1100, std::nullopt, false},
           {"a selected row", 20, 1100, 1, false},
           {"the focused table", 20, 1100, 3, true},
           {"rows 36 high, larger font", 36, 1100, 0, false},
           {"narrow columns, cut texts", 24, 1100, std::nullopt, false},
       }) {
    FileTableView view;
    view.setStyle(fusion.get());
    view.resize(c.width, 220);
    view.show();
    FileTableValue value = hits(c.rowHeight);
    if (c.selected) {
      value.selectedIndex = c.selected;
      value.selectedIDs = {value.files[*c.selected].id};
    }
    view.update(value);
    if (c.focused) view.setFocus();
    if (std::string(c.what).starts_with("narrow")) {
      for (FileColumn column : {FileColumn::folder, FileColumn::size, FileColumn::date}) {
        view.horizontalHeader()->resizeSection(int(column), 60);
      }
    }
    const QImage ours = cells(view);
    const QImage again = cells(view);
    view.setItemDelegate(&plain);  // the name column keeps its own delegate
    const QImage theirs = cells(view);
    EXPECT_EQ(ours, again) << c.what << ": a repaint from the kept layouts";
    EXPECT_EQ(ours, theirs) << c.what;
    if (ours != theirs) {
      ours.save(QStringLiteral(PW_SCREENS_DIR "/text-cells-ours.png"));
      theirs.save(QStringLiteral(PW_SCREENS_DIR "/text-cells-default.png"));
    }
  }
}

TEST(TextCells, TheModelsTextsFollowEachNewValue) {
  application();
  FileTableModel model;
  FileTableValue value = hits(20);
  model.setValue(value, true);
  const auto text = [&](size_t row, FileColumn column) {
    return model.index(int(row), int(column)).data().toString();
  };
  EXPECT_EQ(text(0, FileColumn::size), QStringLiteral("12 字节"));
  EXPECT_EQ(text(1, FileColumn::date), QStringLiteral("今天"));
  EXPECT_EQ(text(2, FileColumn::date), QStringLiteral("昨天"));
  EXPECT_EQ(text(0, FileColumn::folder), QStringLiteral("/media/数据盘/项目"));
  EXPECT_EQ(text(0, FileColumn::size), QStringLiteral("12 字节")) << "asked again";

  // A new value with other files in the same places: new texts.
  value.files[0] = file("其他", "季度报告.pdf", 5, 1700000000);
  model.setValue(value, false);
  EXPECT_EQ(text(0, FileColumn::size), QStringLiteral("5 字节"));
  EXPECT_EQ(text(0, FileColumn::folder), QStringLiteral("/media/数据盘/其他"));

  // A file that is not one of the value's own gets its texts all the same.
  const BrowserFile other = file("c", "d.txt", 2000, 1700000000);
  EXPECT_EQ(model.cellText(other, FileColumn::size), QString::fromStdString(other.size()));
  EXPECT_EQ(model.cellText(other, FileColumn::kind), QString::fromStdString(other.typeName()));
}

}  // namespace
}  // namespace pw::table
