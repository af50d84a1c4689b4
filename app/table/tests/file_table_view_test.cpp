/*
 * Plays the window that owns a file list: each view test builds a FileTableValue, hands it to
 * update() and reads back rows, header geometry, pixels, menus, signals or accessibility nodes. A
 * click, menu entry or press is checked by the signal it sends, and where the outcome matters the
 * test feeds the new state back through a further update(). Files changed after a first update
 * come with a higher revision, as the view keeps its rows otherwise. Some work happens on later
 * turns of the event loop, so geometry that depends on it is read after processEvents(). The last
 * tests add a ColumnLayouts store, which carries header layouts from one view to the next.
 */
#include "table/file_table_view.h"

#include <gtest/gtest.h>

#include <functional>

#include <QAccessible>
#include <QApplication>
#include <QHeaderView>
#include <QMenu>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QVector3D>

#include "table/column_widths.h"
#include "table/symbol_icon.h"
#include "table_application.h"

namespace pw::table {
namespace {

using browser::RowField;
using browser::SortDescriptor;

// Every row made by file() sits on this device; the drag test copies it and changes rawValue and
// root to get a second one that is offline.
const browser::Device kLocal{
    "计算机", sources::StorageKind::mac, "/", std::nullopt, std::nullopt, std::nullopt};

using pw::table::testing::application;

// A folder's path goes in with a trailing slash, but its id comes out without one: file("top",
// true) is addressed as "/docs/top" in expanded and depths.
BrowserFile file(const std::string& name, bool folder = false) {
  return BrowserFile::listing("/docs/" + name + (folder ? "/" : ""),
                              browser::FileFacts{.isDirectory = folder, .fileSize = 10}, kLocal,
                              "/docs");
}

// Headers are keyed by the index of the file they precede, so {0, 3} puts one before a and one
// before d. The table then has seven rows: 0 header, 1 to 3 for a to c, 4 header, 5 and 6 for d
// and e. selectedIndex counts files, not table rows: 0 is a, shown on table row 1. Tests that
// clear the headers get file index and table row equal again.
FileTableValue fiveFiles() {
  FileTableValue value;
  for (const char* name : {"a", "b", "c", "d", "e"}) value.files.push_back(file(name));
  value.revision = 1;
  value.headers = {{0, "今天"}, {3, "昨天"}};
  value.sortOrder = {{RowField::name, true}};
  value.selectedIndex = 0;
  value.selectedIDs = {"/docs/a"};
  return value;
}

class FileTableViewTest : public ::testing::Test {
 protected:
  // Declared before the view because members are built in order, and no widget may be constructed
  // before the QApplication exists.
  QApplication& app = application();
  FileTableView view;
  // The size matters to the tests that scroll: five rows fit into 400 pixels, while the lists of
  // 200 and more do not.
  void SetUp() override {
    view.resize(800, 400);
    view.show();
  }
};

TEST_F(FileTableViewTest, GroupHeadersSpanTheirRowAndCannotBeSelected) {
  view.update(fiveFiles());
  ASSERT_EQ(view.model()->rowCount(), 7);
  EXPECT_EQ(view.fileModel().rowMap().positions, (std::vector<int>{1, 2, 3, 5, 6}));
  for (int row : {0, 4}) {
    // The header's text lives in column 0, and its cell is stretched across all ten columns.
    EXPECT_EQ(view.columnSpan(row, 0), 10) << row;
    EXPECT_FALSE(view.model()->flags(view.model()->index(row, 0)) & Qt::ItemIsSelectable);
  }
  EXPECT_EQ(view.model()->index(0, 0).data().toString(), QStringLiteral("今天"));
  EXPECT_EQ(view.model()->index(5, 0).data().toString(), QStringLiteral("d"));
  view.grab().save(QStringLiteral(PW_SCREENS_DIR "/file-table-groups.png"));
  // The window's selection is shown on the file's table row.
  EXPECT_TRUE(view.selectionModel()->isRowSelected(1));

  // The user's choice goes out; the header row is no file.
  QSignalSpy chosen(&view, &FileTableView::selectionChosen);
  // selectRow counts table rows: 5 is file index 3 plus the two headers above it, hence d. The spy
  // was made after update(), so the one signal it holds comes from this call and not from the
  // selection the window set.
  view.selectRow(5);
  ASSERT_EQ(chosen.size(), 1);
  auto files = chosen.front().front().value<std::vector<BrowserFile>>();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.front().name, "d");

  QSignalSpy opened(&view, &FileTableView::opened);
  // Row 4 is the second group header and row 6 is e. Both get the same clicks, so the single
  // signal expected below has to be the one for e.
  for (int row : {4, 6}) {
    const QPoint at = view.visualRect(view.model()->index(row, 0)).center();
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(view.viewport(), Qt::LeftButton, {}, at);
  }
  ASSERT_EQ(opened.size(), 1) << "a double click on a header row opens nothing";
  EXPECT_EQ(opened.front().front().value<BrowserFile>().name, "e");
}

// A selected search result's folder after its name is drawn in the
// highlighted text's colour (fainter), not in the grey meant for plain rows.
TEST_F(FileTableViewTest, TheFolderOfASelectedResultIsReadableOnTheHighlight) {
  FileTableValue value = fiveFiles();
  // Without headers the selected file a is table row 0, the row measured below.
  value.headers.clear();
  value.searching = true;
  view.update(value);
  QApplication::processEvents();
  const QImage shot = view.viewport()->grab().toImage();
  const QRect cell = view.visualRect(view.model()->index(0, 0));
  ASSERT_TRUE(view.selectionModel()->isRowSelected(0));
  // The Active group is read because the selection of a focused window is painted with it; the
  // Inactive colours can differ.
  const QColor highlight = view.palette().color(QPalette::Active, QPalette::Highlight);
  const QColor text = view.palette().color(QPalette::Active, QPalette::HighlightedText);
  // Every pixel right of the icon lies between the highlight and its text's
  // colour (glyph edges blend the two); grey glyphs leave that line.
  const QVector3D from(highlight.red(), highlight.green(), highlight.blue());
  const QVector3D to(text.red(), text.green(), text.blue());
  double farthest = 0;
  // Counts pixels that differ clearly from the bare highlight. An empty cell would have a distance
  // of 0 everywhere and pass the colour check, so some ink has to be proved as well.
  int inked = 0;
  for (int x = cell.left() + 24; x < cell.right() - 2; ++x) {
    for (int y = cell.top() + 1; y < cell.bottom(); ++y) {
      const QColor c = shot.pixelColor(x, y);
      const QVector3D p(c.red(), c.green(), c.blue());
      if (p.distanceToPoint(from) > 8) ++inked;
      // distanceToLine needs a unit vector as direction, hence normalized(). As an example, with a
      // highlight of (0, 0, 200) and white text, a grey glyph pixel of (128, 128, 128) lies about
      // 98 from the line, far over the limit of 24, while any blend of the two colours lies near
      // 0.
      farthest = std::max(farthest, double(p.distanceToLine(from, (to - from).normalized())));
    }
  }
  EXPECT_GT(inked, 20) << "the name and its folder are drawn";
  EXPECT_LT(farthest, 24) << "a glyph in another colour than the highlighted text";
}

TEST_F(FileTableViewTest, HeaderClicksAskForTheNextOrder) {
  FileTableValue value = fiveFiles();
  view.update(value);
  QSignalSpy sort(&view, &FileTableView::sortChosen);
  const int size = int(FileColumn::size);
  // Ten pixels into the section keeps the press off its edge, where QHeaderView would start a
  // resize instead of a click.
  QTest::mouseClick(view.horizontalHeader()->viewport(), Qt::LeftButton, {},
                    QPoint(view.horizontalHeader()->sectionViewportPosition(size) + 10, 5));
  ASSERT_EQ(sort.size(), 1);
  auto order = sort.takeFirst().front().value<std::vector<SortDescriptor>>();
  // The size column sorts by the field bytes, and its first click asks for descending order
  // (false), unlike the ascending name order the list started with.
  EXPECT_EQ(order, (std::vector<SortDescriptor>{{RowField::bytes, false}}));
  // The click only asks. The test hands the order back as the window would, which moves the
  // indicator and lets the next click turn false into true.
  value.sortOrder = order;
  view.update(value);
  EXPECT_EQ(view.horizontalHeader()->sortIndicatorSection(), size);
  QTest::mouseClick(view.horizontalHeader()->viewport(), Qt::LeftButton, {},
                    QPoint(view.horizontalHeader()->sectionViewportPosition(size) + 10, 5));
  ASSERT_EQ(sort.size(), 1);
  EXPECT_EQ(sort.takeFirst().front().value<std::vector<SortDescriptor>>(),
            (std::vector<SortDescriptor>{{RowField::bytes, true}}));
}

TEST_F(FileTableViewTest, SearchingHidesLocalColumnsAndShortensTheHeaderMenu) {
  FileTableValue value = fiveFiles();
  // A partial map is enough: columns not named in it keep their default visibility.
  value.columns = {{"created", browser::ColumnVisibility::visible}};
  view.update(value);
  EXPECT_FALSE(view.isColumnHidden(int(FileColumn::created)));
  EXPECT_EQ(view.headerMenu()->actions().size(), 10);

  value.searching = true;
  value.headers.clear();
  view.update(value);
  // The user's choice for this column is still visible in value.columns; searching overrides it
  // without changing it.
  EXPECT_TRUE(view.isColumnHidden(int(FileColumn::created)));
  // The menu is asked for again after the update, since its entries depend on the state: three of
  // the ten are gone while searching.
  auto menu = view.headerMenu();
  ASSERT_EQ(menu->actions().size(), 7);
  EXPECT_FALSE(menu->actions().front()->isEnabled()) << "the name column cannot be hidden";

  QSignalSpy columns(&view, &FileTableView::columnsChosen);
  menu->actions()[1]->trigger();  // device, shown
  ASSERT_EQ(columns.size(), 1);
  // The signal carries column choices by name, ready to be put into FileTableValue::columns; the
  // view's own value is not what is checked here.
  auto choices = columns.front().front().value<browser::ColumnChoices>();
  EXPECT_EQ(choices.at("device"), browser::ColumnVisibility::hidden);
}

TEST_F(FileTableViewTest, SearchResultsAskForMoreWhenTheLastRowShows) {
  FileTableValue value = fiveFiles();
  value.headers.clear();
  value.searching = true;
  QSignalSpy more(&view, &FileTableView::moreRequested);
  view.update(value);
  EXPECT_TRUE(more.isEmpty()) << "never during the update itself";
  // The request comes from a later turn of the event loop. The minute is only an upper limit, as
  // qWaitFor returns as soon as the condition holds.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !more.isEmpty(); }, 60000));
  EXPECT_EQ(more.front().front().value<BrowserFile>().name, "e");

  // A long list asks only once scrolled to its end.
  for (int i = 0; i < 200; ++i) value.files.push_back(file("more" + std::to_string(i)));
  value.revision = 2;
  // Drops the request made for e, so that what the spy holds from here on belongs to the long
  // list.
  more.clear();
  view.update(value);
  QCoreApplication::processEvents();
  EXPECT_TRUE(more.isEmpty());
  view.scrollToBottom();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !more.isEmpty(); }, 60000));
  // The file sent along is the last one of the list, now more199 in place of e.
  EXPECT_EQ(more.back().front().value<BrowserFile>().name, "more199");
}

TEST(SymbolIconTest, SymbolsComeFromTheTheme) {
  // Plain TEST without the fixture, so the application has to be created here: symbolIcon sets up
  // the icon theme on its first call, and icons need a running QGuiApplication.
  application();
  for (const char* symbol : {"folder.fill", "doc.text.fill", "photo.fill", "film.fill", "waveform",
                             "archivebox.fill", "chevron.down", "chevron.right"}) {
    EXPECT_FALSE(symbolIcon(QString::fromLatin1(symbol)).isNull()) << symbol;
  }
  // One the theme lacks is drawn by us.
  EXPECT_FALSE(symbolIcon(QStringLiteral("line.3.horizontal.decrease.circle")).isNull());
  // Neither the theme table nor the bundled symbols know this name, so both lookups in symbolIcon
  // miss and the null icon is what gets cached and returned.
  EXPECT_TRUE(symbolIcon(QStringLiteral("no.such.symbol")).isNull());
}

TEST_F(FileTableViewTest, OnlyChangesThatNeedItReloadTheRows) {
  FileTableValue value = fiveFiles();
  view.update(value);
  // Made after the first update, whose own loading of the rows must not be counted.
  QSignalSpy resets(view.model(), &QAbstractItemModel::modelReset);
  value.keyword = "b";
  view.update(value);
  EXPECT_EQ(resets.size(), 0) << "a keyword-only change";
  // The files are the same as before: the revision number alone decides on the reset, not a
  // comparison of the rows.
  value.revision = 2;
  view.update(value);
  EXPECT_EQ(resets.size(), 1);
}

// The window hands the rows only with a new revision; a value of the held
// revision without rows keeps them, a new revision without rows empties it.
TEST_F(FileTableViewTest, AValueOfTheHeldRevisionMayLeaveTheRowsOut) {
  FileTableValue value = fiveFiles();
  view.update(value);
  QSignalSpy resets(view.model(), &QAbstractItemModel::modelReset);
  FileTableValue same = value;
  same.files.clear();
  same.keyword = "b";
  view.update(same);
  EXPECT_EQ(resets.size(), 0);
  ASSERT_EQ(view.model()->rowCount(), 7);
  ASSERT_NE(view.fileModel().fileAt(2), nullptr);
  // fileAt takes a table row: row 2 is b because the first group header holds row 0.
  EXPECT_EQ(view.fileModel().fileAt(2)->name, "b");
  // The value without rows is still taken over in its other parts, here the keyword.
  EXPECT_EQ(view.fileModel().value().keyword, "b");

  FileTableValue none;
  none.revision = 2;
  view.update(none);
  EXPECT_EQ(resets.size(), 1);
  EXPECT_EQ(view.model()->rowCount(), 0);
}

TEST_F(FileTableViewTest, RowsAreAsHighAsAskedEvenBelowTheHeadersFontMinimum) {
  // A large UI font makes the header's own minimum section size larger
  // than the smallest row heights.
  QFont large = view.font();
  large.setPixelSize(24);
  view.setFont(large);
  FileTableValue value = fiveFiles();
  // 18 comes again after 48 to show that rows shrink back as well as grow.
  for (double height : {18.0, 20.0, 48.0, 18.0}) {
    value.rowHeight = height;
    view.update(value);
    QApplication::processEvents();
    // Row 0 is a group header and the row measured next is a file: both kinds follow the asked
    // height.
    EXPECT_EQ(view.rowHeight(0), int(height));
    EXPECT_EQ(view.visualRect(view.model()->index(1, 0)).height(), int(height));
  }
}

TEST_F(FileTableViewTest, CellFontIndentationAndDisclosure) {
  FileTableValue value;
  value.files = {file("top", true), file("inner", true), file("deep", true), file("x.txt")};
  value.depths = {{"/docs/inner", 1}, {"/docs/deep", 2}};
  value.expanded = {"/docs/top", "/docs/inner"};
  for (double height : {20.0, 36.0}) {
    value.rowHeight = height;
    view.update(value);
    EXPECT_EQ(view.verticalHeader()->defaultSectionSize(), int(height));
    // The font follows the row height in steps: 13 pixels at 20, 17 at 36.
    EXPECT_EQ(view.model()->index(0, 1).data(Qt::FontRole).value<QFont>().pixelSize(),
              height == 20 ? 13 : 17);
  }
  auto indent = [&](int row) {
    return view.model()->index(row, 0).data(FileTableModel::IndentRole);
  };
  auto disclosure = [&](int row) {
    return view.model()->index(row, 0).data(FileTableModel::DisclosureRole).toString();
  };
  EXPECT_EQ(indent(2).toInt(), 48);
  // The icon starts at the indentation itself and the triangle 16 pixels before it: with 48, the
  // icon is at 48 and the triangle at 32.
  auto parts = NameCellDelegate::layout(QRect(0, 0, 200, 36), 48);
  EXPECT_EQ(parts.disclosure.x(), 32);
  EXPECT_EQ(parts.icon.x(), 48);
  EXPECT_EQ(disclosure(0), QStringLiteral("chevron.down"));
  // The folder deep is missing from expanded, so its triangle points right although its parents
  // are open.
  EXPECT_EQ(disclosure(2), QStringLiteral("chevron.right"));
  EXPECT_EQ(disclosure(3), QString()) << "files have no disclosure";

  QSignalSpy expand(&view, &FileTableView::expandRequested);
  const QRect cell = view.visualRect(view.model()->index(2, 0));
  // The click point comes from the same layout() with the same indentation of 48. A click
  // elsewhere in the cell would select the row instead of asking for the folder.
  QTest::mouseClick(view.viewport(), Qt::LeftButton, {},
                    NameCellDelegate::layout(cell, 48).disclosure.center());
  ASSERT_EQ(expand.size(), 1);
  EXPECT_EQ(expand.front().front().value<BrowserFile>().name, "deep");

  view.grab().save(QStringLiteral(PW_SCREENS_DIR "/file-table-expanded.png"));
  value.searching = true;
  view.update(value);
  // depths and expanded are still set in the value; search results are a flat list, so both are
  // ignored.
  EXPECT_EQ(indent(2).toInt(), 0);
  EXPECT_EQ(disclosure(0), QString());
}

TEST_F(FileTableViewTest, ANewRowHeightKeepsTheFirstVisibleRowOnTop) {
  FileTableValue value;
  for (int i = 0; i < 300; ++i) value.files.push_back(file("f" + std::to_string(i)));
  value.rowHeight = 20;
  view.update(value);
  QCoreApplication::processEvents();
  // The scroll bar counts pixels, so 50 rows of 20 put row 50 at the top. To keep it there the
  // offset has to become 50 * 36 = 1800 and then 50 * 24 = 1200; an offset left at 1000 would show
  // row 27 at a height of 36.
  view.verticalScrollBar()->setValue(50 * 20);
  ASSERT_EQ(view.rowAt(0), 50);
  for (double height : {36.0, 24.0}) {
    value.rowHeight = height;
    view.update(value);
    EXPECT_EQ(view.rowAt(0), 50) << height;
    EXPECT_EQ(view.rowViewportPosition(50), 0) << height;
  }
}

TEST_F(FileTableViewTest, TheNameColumnStaysFirstAndResetRestoresTheDefaults) {
  FileTableValue value = fiveFiles();
  value.columns = {{"device", browser::ColumnVisibility::hidden}};
  view.update(value);
  QHeaderView* header = view.horizontalHeader();
  // moveSection takes visual positions, while visualIndex is asked with a column's logical number.
  header->moveSection(0, 2);
  EXPECT_EQ(header->visualIndex(int(FileColumn::name)), 0) << "moving name away is undone";
  header->moveSection(3, 0);
  EXPECT_EQ(header->visualIndex(int(FileColumn::name)), 0) << "nothing goes before name";
  header->moveSection(4, 2);
  header->resizeSection(int(FileColumn::size), 200);
  // Makes sure the moves really left a changed order behind, or the reset below would prove
  // nothing.
  ASSERT_NE(header->visualIndex(int(FileColumn::date)), int(FileColumn::date));

  // A reset restores order and widths only. columns is left as it was, so device has to stay
  // hidden.
  value.reset = 1;
  view.update(value);
  for (FileColumn column : browser::kAllColumns) {
    EXPECT_EQ(header->visualIndex(int(column)), int(column)) << browser::rawValue(column);
    // A hidden section has no width; the name column fills what is left.
    if (view.isColumnHidden(int(column)) || column == FileColumn::name) continue;
    EXPECT_EQ(header->sectionSize(int(column)), defaultColumnWidth(column, value.rowHeight, &view))
        << browser::rawValue(column);
  }
  EXPECT_EQ(header->length(), view.viewport()->width());
  EXPECT_TRUE(view.isColumnHidden(int(FileColumn::device))) << "hidden stays hidden";
}

TEST_F(FileTableViewTest, TheNameColumnTakesTheWidthTheOthersLeave) {
  FileTableValue value = fiveFiles();
  view.update(value);
  QHeaderView* header = view.horizontalHeader();
  const int name = int(FileColumn::name);
  // Computed on each call, since the widths change from case to case.
  auto others = [&] { return header->length() - header->sectionSize(name); };
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  // The cases run in order on one view and each builds on the one before: size is still 60 wide
  // when ext appears, for example. Reordering them changes what each one tests.
  const std::vector<Case> cases = {
      {"as shown", [] {}},
      {"a wider window", [&] { view.resize(1190, 400); }},
      {"a narrower window", [&] { view.resize(700, 400); }},
      {"another column widened", [&] { header->resizeSection(int(FileColumn::size), 180); }},
      {"another column narrowed", [&] { header->resizeSection(int(FileColumn::size), 60); }},
      {"a column shown",
       [&] {
         value.columns = {{"ext", browser::ColumnVisibility::visible}};
         view.update(value);
       }},
      {"a column hidden",
       [&] {
         // The map replaces the former one as a whole, so ext has to be named again to stay
         // visible.
         value.columns = {{"ext", browser::ColumnVisibility::visible},
                          {"device", browser::ColumnVisibility::hidden}};
         view.update(value);
       }},
      {"rows enough for a vertical scroll bar",
       [&] {
         // 65 files no longer fit the height of 400, and the scroll bar this brings takes its
         // width from the viewport, so the name column has to give way.
         for (int i = 0; i < 60; ++i) value.files.push_back(file("n" + std::to_string(i)));
         value.revision = 2;
         view.update(value);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    // The fit follows a resize on the next turn, and a scroll bar that came
    // with it on the one after.
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    EXPECT_EQ(header->length(), view.viewport()->width());
    EXPECT_EQ(header->sectionSize(name), view.viewport()->width() - others());
    EXPECT_EQ(view.horizontalScrollBar()->maximum(), 0) << "nothing to scroll sideways";
  }
  EXPECT_FALSE(view.isColumnHidden(int(FileColumn::ext)));
  EXPECT_TRUE(view.isColumnHidden(int(FileColumn::device)));
  // Too narrow for every column: the name keeps its default width and the
  // list scrolls sideways instead.
  view.resize(300, 400);
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
  EXPECT_EQ(header->sectionSize(name),
            defaultColumnWidth(FileColumn::name, value.rowHeight, &view));
  EXPECT_GT(view.horizontalScrollBar()->maximum(), 0);
}

TEST_F(FileTableViewTest, DraggingAndTheRowMenu) {
  FileTableValue value = fiveFiles();
  value.headers.clear();
  browser::Device offline = kLocal;
  offline.rawValue = "U 盘";
  offline.root = "/media/u";
  // The device is set on the file and also listed in value.offline below; b alone sits on it, so a
  // stays draggable.
  value.files[1].device = offline;
  value.offline = {offline};
  view.update(value);
  auto draggable = [&](int row) {
    return bool(view.model()->flags(view.model()->index(row, 0)) & Qt::ItemIsDragEnabled);
  };
  EXPECT_TRUE(draggable(0));
  EXPECT_FALSE(draggable(1)) << "a row of an offline device";
  value.dragEnabled = false;
  value.revision = 2;
  view.update(value);
  EXPECT_FALSE(draggable(0));

  std::vector<std::string> asked;
  int performed = 0;
  // The callback is asked for the actions of one row, or with a null file when the menu belongs to
  // no row. It notes an empty name in that case.
  view.setActions([&](const BrowserFile* file) {
    asked.push_back(file ? file->name : "");
    return std::vector<FileAction>{{"打开", [&] { ++performed; }}, {"拷贝", nullptr}};
  });
  auto menu = view.rowMenu(2);
  ASSERT_EQ(menu->actions().size(), 2);
  menu->actions()[0]->trigger();
  EXPECT_EQ(performed, 1);
  // No row is at -1, as for a click below the last file; the actions are asked for all the same.
  view.rowMenu(-1);
  EXPECT_EQ(asked, (std::vector<std::string>{"c", ""}));
}

}  // namespace
}  // namespace pw::table

namespace pw::table {
namespace {

TEST(ColumnLayoutsTest, KeepsTheMostRecent200Keys) {
  platform::SettingsStore store("");
  ColumnLayouts layouts(store);
  // Fills the store to its limit exactly, so nothing is dropped yet. Saving /f0 again moves it
  // from the oldest to the newest place without adding a key, which leaves /f1 as the oldest when
  // /f200 becomes number 201.
  for (int i = 0; i < 200; ++i) layouts.save("/f" + std::to_string(i), QByteArray::number(i));
  layouts.save("/f0", "again");  // the oldest becomes the newest
  layouts.save("/f200", "new");
  EXPECT_EQ(layouts.load("/f0"), QByteArray("again"));
  EXPECT_EQ(layouts.load("/f1"), std::nullopt) << "dropped as the oldest";
  EXPECT_EQ(layouts.load("/f2"), QByteArray("2"));
  EXPECT_EQ(layouts.load("/f200"), QByteArray("new"));
  // The order of use is kept as a list of keys of its own, next to one entry of bytes per layout;
  // both have to stay in step.
  EXPECT_EQ(store.stringList(ColumnLayouts::kKeysKey)->size(), 200u);
  EXPECT_TRUE(store.bytes("ParrowindFileList/f200").has_value());
}

TEST(ColumnLayoutsTest, AViewRestoresWidthsAndOrderOfItsKey) {
  application();
  platform::SettingsStore store("");
  ColumnLayouts layouts(store);
  {
    FileTableView view;
    view.rememberLayout(layouts, "/docs");
    view.update(fiveFiles());
    view.horizontalHeader()->resizeSection(int(FileColumn::kind), 120);
    // Moves the column at visual position 3, which is size, to position 1. Nothing is saved by
    // hand: the layout has to be in the store by the time the view is destroyed at the end of this
    // block.
    view.horizontalHeader()->moveSection(3, 1);
  }
  FileTableView same;
  same.resize(900, 300);
  same.rememberLayout(layouts, "/docs");
  // The layout was restored before the first value arrives, so this update must not put the
  // default widths back.
  same.update(fiveFiles());
  same.show();
  QApplication::processEvents();
  QHeaderView* header = same.horizontalHeader();
  EXPECT_EQ(header->sectionSize(int(FileColumn::kind)), 120);
  EXPECT_EQ(header->visualIndex(int(FileColumn::size)), 1);
  EXPECT_EQ(header->length(), same.viewport()->width()) << "the name still fills the rest";
  // QHeaderView's saved state holds the resize modes too, so a restore could bring back another
  // mode and break the fitting of the name column.
  EXPECT_EQ(header->sectionResizeMode(int(FileColumn::name)), QHeaderView::Fixed);
  FileTableView other;
  other.rememberLayout(layouts, "/elsewhere");
  EXPECT_EQ(other.horizontalHeader()->sectionSize(int(FileColumn::kind)),
            defaultColumnWidth(FileColumn::kind, 20, &other));
}

// The name column follows the view's width without writing the settings;
// a width the user chose is kept, and the same layout is not written again.
TEST(ColumnLayoutsTest, FittingTheNameColumnKeepsNothing) {
  application();
  platform::SettingsStore store("");
  ColumnLayouts layouts(store);
  FileTableView view;
  view.resize(700, 300);
  view.rememberLayout(layouts, "/docs");
  view.update(fiveFiles());
  view.show();
  QApplication::processEvents();
  QHeaderView* header = view.horizontalHeader();
  // Created once the view is shown and settled, so writes during the set-up do not count.
  QSignalSpy writes(&store, &platform::SettingsStore::changed);

  view.resize(1000, 300);
  QApplication::processEvents();
  EXPECT_EQ(header->length(), view.viewport()->width()) << "the name fills the wider view";
  EXPECT_EQ(writes.size(), 0) << "a fit is no choice of the user's";

  header->resizeSection(int(FileColumn::kind), 130);
  QApplication::processEvents();
  EXPECT_EQ(header->length(), view.viewport()->width());
  // Only at least one write is required; how many a single resize causes is left open.
  ASSERT_GT(writes.size(), 0);
  // This first save brings the store level with the header's present state, so the count taken
  // next is a firm base: a second save of equal bytes must not emit changed.
  layouts.save("/docs", header->saveState());
  const auto written = writes.size();
  layouts.save("/docs", header->saveState());
  EXPECT_EQ(writes.size(), written) << "the same layout again";
  FileTableView again;
  again.rememberLayout(layouts, "/docs");
  EXPECT_EQ(again.horizontalHeader()->sectionSize(int(FileColumn::kind)), 130);
}

// The list as assistive technology reads it, through Qt's accessibility
// interfaces only.
QAccessibleTableInterface* accessibleTable(FileTableView& view) {
  QAccessibleInterface* list = QAccessible::queryAccessibleInterface(&view);
  // EXPECT and a plain return stand here because the ASSERT macros work only in functions
  // returning void. Callers check for null themselves.
  EXPECT_NE(list, nullptr);
  if (!list) return nullptr;
  EXPECT_EQ(list->role(), QAccessible::Table);
  return list->tableInterface();
}

// The controls inside the name cell of table row `row`.
std::vector<QAccessibleInterface*> controlsOf(FileTableView& view, int row) {
  // Stays empty both when there is no such cell and when the cell has no controls. The test
  // asserts once that the table interface exists before it calls this.
  std::vector<QAccessibleInterface*> out;
  QAccessibleInterface* cell = accessibleTable(view)->cellAt(row, 0);
  if (!cell) return out;
  for (int i = 0; i < cell->childCount(); ++i) out.push_back(cell->child(i));
  return out;
}

TEST_F(FileTableViewTest, FolderRowsHaveDisclosureButtons) {
  FileTableValue value;
  value.files = {file("Photos", true), file("notes.txt"), file("Music", true)};
  value.revision = 1;
  // Expanded folders are named by file id; Music is the open one, which is why row 2 alone expects
  // the collapsing text.
  value.expanded = {value.files[2].id};
  value.sortOrder = {{RowField::name, true}};
  view.update(value);
  ASSERT_NE(accessibleTable(view), nullptr);
  ASSERT_EQ(accessibleTable(view)->rowCount(), 3);
  EXPECT_EQ(accessibleTable(view)->cellAt(0, 0)->text(QAccessible::Name), QStringLiteral("Photos"));

  struct Case {
    int row;
    const char* description;  // none: no control in the cell
  };
  for (const Case c : {Case{0, "展开"}, Case{1, nullptr}, Case{2, "收起"}}) {
    SCOPED_TRACE(c.row);
    const auto controls = controlsOf(view, c.row);
    if (!c.description) {
      EXPECT_TRUE(controls.empty());
      continue;
    }
    ASSERT_EQ(controls.size(), 1u);
    QAccessibleInterface* button = controls[0];
    EXPECT_EQ(button->role(), QAccessible::Button);
    EXPECT_EQ(button->text(QAccessible::Description), QString::fromUtf8(c.description));
    EXPECT_EQ(button->text(QAccessible::Name), QString::fromUtf8(c.description));
    EXPECT_TRUE(button->state().expandable);
    EXPECT_EQ(bool(button->state().expanded), c.row == 2);
    EXPECT_EQ(button->parent(), accessibleTable(view)->cellAt(c.row, 0));
    EXPECT_EQ(accessibleTable(view)->cellAt(c.row, 0)->indexOfChild(button), 0);
    // It sits where the triangle is drawn, at the start of the name cell.
    const QRect cell = accessibleTable(view)->cellAt(c.row, 0)->rect();
    EXPECT_TRUE(cell.contains(button->rect())) << c.row;
    // rect() and childAt() both work in screen coordinates, so the button's centre can be passed
    // on unchanged.
    EXPECT_EQ(accessibleTable(view)->cellAt(c.row, 0)->childAt(button->rect().center().x(),
                                                               button->rect().center().y()),
              button);
    ASSERT_NE(button->actionInterface(), nullptr);
    EXPECT_EQ(button->actionInterface()->actionNames(),
              QStringList{QAccessibleActionInterface::pressAction()});
  }

  // Pressing the button asks for the folder as a click on the triangle does.
  QSignalSpy expand(&view, &FileTableView::expandRequested);
  // The press only sends the request. The row stays closed until the window's next value lists the
  // folder in expanded.
  controlsOf(view, 0)[0]->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  ASSERT_EQ(expand.size(), 1);
  EXPECT_EQ(expand.front().front().value<BrowserFile>().name, "Photos");

  // Once expanded by the window, the same row's button says "收起"; while
  // searching there are no disclosures at all.
  value.expanded.insert(value.files[0].id);
  ++value.revision;
  view.update(value);
  ASSERT_EQ(controlsOf(view, 0).size(), 1u);
  EXPECT_EQ(controlsOf(view, 0)[0]->text(QAccessible::Description), QStringLiteral("收起"));
  value.searching = true;
  ++value.revision;
  view.update(value);
  for (int row = 0; row < 3; ++row) EXPECT_TRUE(controlsOf(view, row).empty()) << row;
}

TEST_F(FileTableViewTest, TheSortIndicatorIsDescribed) {
  FileTableValue value;
  value.files = {file("a"), file("b")};
  value.revision = 1;
  auto headerOf = [&](FileColumn column) {
    // A column's header is reached through its cell in row 0, so this works only while the list
    // holds at least one row.
    QAccessibleInterface* cell = accessibleTable(view)->cellAt(0, int(column));
    const QList<QAccessibleInterface*> headers = cell->tableCellInterface()->columnHeaderCells();
    EXPECT_EQ(headers.size(), 1);
    // value(0) yields a null pointer for an empty list, where an index would be out of range.
    return headers.value(0);
  };
  struct Case {
    RowField field;
    bool ascending;
    FileColumn column;
    const char* description;
  };
  const Case cases[] = {
      {RowField::name, true, FileColumn::name, "升序"},
      {RowField::bytes, false, FileColumn::size, "降序"},
      {RowField::modified, true, FileColumn::date, "升序"},
  };
  for (const Case& c : cases) {
    // Replaces the order of the round before, so the loop over the other columns also shows that
    // the former header lost its description.
    value.sortOrder = {{c.field, c.ascending}};
    view.update(value);
    SCOPED_TRACE(c.description);
    QAccessibleInterface* header = headerOf(c.column);
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->role(), QAccessible::ColumnHeader);
    EXPECT_EQ(header->text(QAccessible::Name), QString::fromUtf8(browser::title(c.column)));
    EXPECT_EQ(header->text(QAccessible::Description), QString::fromUtf8(c.description));
    // Every other column's header describes no order.
    for (FileColumn other : browser::kAllColumns)
      if (other != c.column) EXPECT_TRUE(headerOf(other)->text(QAccessible::Description).isEmpty());
  }
  // With no sort order at all, no header may keep one.
  value.sortOrder.clear();
  view.update(value);
  for (FileColumn column : browser::kAllColumns)
    EXPECT_TRUE(headerOf(column)->text(QAccessible::Description).isEmpty());
}

}  // namespace
}  // namespace pw::table
