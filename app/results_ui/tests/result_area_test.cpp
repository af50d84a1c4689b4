// The result area offscreen: every display mode over search results and a
// browsed folder with Chinese names, the empty states and their buttons,
// tiles under the pointer, the grid's column count, the pinch, the list
// options and the folder columns. Each state is saved as a screenshot.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QGestureEvent>
#include <QHeaderView>
#include <QLabel>
#include <QNativeGestureEvent>
#include <QPinchGesture>
#include <QPointingDevice>
#include <QScrollBar>
#include <QTest>
#include <fstream>

#include "preview/file_artwork.h"
#include "preview/preview_keys.h"
#include "results_ui/column_views.h"
#include "results_ui/empty_states.h"
#include "results_ui/list_views.h"
#include "results_ui/list_warm_up.h"
#include "results_ui/mode_views.h"
#include "results_ui/result_area.h"
#include "results_ui_support.h"
#include "table/symbol_icon.h"
#include "window/preferences.h"

namespace pw::results_ui {
namespace {

namespace fs = std::filesystem;
using testing::saveScreen;
using testing::settle;
using testing::WindowFixture;
using window::EmptyMessage;
using window::ModeView;
using window::ResultColumn;
using window::ResultMode;

// A made-up external device mounted at /media/<name>. Its rawValue is the name itself, which hit()
// uses as the first part of each row id.
sources::Device disk(const std::string& name) {
  sources::Device d;
  d.rawValue = name;
  d.kind = sources::StorageKind::external;
  d.root = "/media/" + name;
  return d;
}

// Builds a search row from a path relative to the device, without touching the disk.
// "照片/2024/海边日落.jpg" on 数据盘 gives the folder 照片/2024, the extension jpg without its dot and the id
// 数据盘/照片/2024/海边日落.jpg. A file at the device's root gets the folder ".".
BrowserFile hit(const sources::Device& on, const std::string& relative,
                core::FileKind kind = core::FileKind::Image) {
  BrowserFile row;
  row.device = on;
  fs::path p(relative);
  row.name = p.filename().string();
  row.folder = p.has_parent_path() ? p.parent_path().string() : ".";
  row.relative = relative;
  row.url = on.root + "/" + relative;
  row.kind = kind;
  row.ext = p.extension().string().empty() ? "" : p.extension().string().substr(1);
  row.id = on.rawValue + "/" + relative;
  return row;
}

// The tests rely on these positions: rows 0 and 1 share a folder, row 2 is alone in 照片/2023, row 3
// is the video, row 4 the PDF, and row 5 sits at its device's root. Each call builds equal rows
// with the same ids, so ids from separate calls can be compared.
std::vector<BrowserFile> chineseHits() {
  auto data = disk("数据盘"), backup = disk("备份盘");
  return {hit(data, "照片/2024/海边日落.jpg"),
          hit(data, "照片/2024/山间小路.png"),
          hit(data, "照片/2023/春节团圆.jpg"),
          hit(backup, "视频/家庭聚会.mp4", core::FileKind::Video),
          hit(data, "文档/年度报告.pdf", core::FileKind::Document),
          hit(backup, "读我.txt", core::FileKind::Document)};
}

// The area in a top-level widget of a fixed size, shown.
struct Shown {
  Shown(window::BrowserController& controller, QSize size, preview::Thumbnails* thumbnails)
      : top(new QWidget) {
    // No layout joins the two widgets, so both are given the size here and again in resize().
    top->resize(size);
    area = new ResultArea(controller, top.get(), thumbnails);
    area->resize(size);
    top->show();
    settle();
  }
  void resize(QSize size) {
    top->resize(size);
    area->resize(size);
    settle();
  }
  std::unique_ptr<QWidget> top;
  // Owned by `top` as its child widget, so it is not deleted here.
  ResultArea* area;
};

TEST(ResultAreaTest, EveryModeOverSearchResults) {
  WindowFixture f;
  auto& w = f.search(chineseHits());
  f.registry.starredSet = {chineseHits()[3].id};
  Shown shown(w, {900, 560}, &f.thumbnails);
  struct Case {
    ResultMode mode;
    ModeView view;
    const char* screen;
  };
  // One window goes through the modes in turn, so each step also covers the switch away from the
  // view before it.
  for (Case c : {Case{ResultMode::list, ModeView::list, "results-list"},
                 Case{ResultMode::icons, ModeView::icons, "results-icons"},
                 Case{ResultMode::columns, ModeView::columnView, "results-columns"},
                 Case{ResultMode::gallery, ModeView::gallery, "results-gallery"}}) {
    SCOPED_TRACE(c.screen);
    w.setMode(c.mode);
    settle();
    EXPECT_EQ(shown.area->view(), c.view);
    EXPECT_FALSE(shown.area->emptyState().isVisible());
    saveScreen(shown.top.get(), c.screen);
  }
  // Without a focused row the gallery and the column view show nothing.
  for (ResultMode mode : {ResultMode::gallery, ResultMode::columns}) {
    // The state is written directly, past the controller's own operations, so changed() has to be
    // emitted by hand for the area to follow. There are still results here, which is why the empty
    // state must stay hidden too.
    w.stateForTests().selected = browser::FileSelection();
    w.stateForTests().mode = mode;
    emit w.changed();
    EXPECT_EQ(shown.area->view(), ModeView::nothing);
    EXPECT_FALSE(shown.area->emptyState().isVisible());
  }
}

// Follows the three search columns (devices, folders, files) from the focused row, and checks that
// a change signal without new content does not work them out again.
TEST(ResultAreaTest, ColumnBrowserDerivesItsColumnsOncePerChange) {
  WindowFixture f;
  auto rows = chineseHits();
  auto& w = f.search(rows);
  w.setMode(ResultMode::columns);
  Shown shown(w, {900, 480}, &f.thumbnails);
  ColumnBrowser& columns = shown.area->columns();
  // The first row is focused, so the folders are those of 数据盘 and the two files are the ones in
  // 照片/2024. The rows on 备份盘 add to the device count alone.
  EXPECT_EQ(columns.count(ResultColumn::devices).text(), "2");
  EXPECT_EQ(columns.count(ResultColumn::folders).text(), "3");  // 文档, 照片/2023, 照片/2024
  EXPECT_EQ(columns.count(ResultColumn::files).text(), "2");
  int64_t derived = columns.cache().derivations();
  emit w.changed();  // no new rows, same selection
  settle();
  EXPECT_EQ(columns.cache().derivations(), derived);

  // A click on another folder selects its first row and makes the folders
  // column the active one; on the marked device it keeps the focused file.
  ColumnList& folders = columns.list(ResultColumn::folders);
  // Index 1 is 照片/2023 in the order given above. It holds a single file, rows[2], so the expected
  // selection is unambiguous.
  QRect second = folders.visualRect(folders.rows().index(1));
  QTest::mouseClick(folders.viewport(), Qt::LeftButton, {}, second.center());
  settle();
  EXPECT_EQ(w.state().selection(), rows[2].id);  // 照片/2023
  EXPECT_EQ(w.state().activeColumn, ResultColumn::folders);
  // Device 0 is 数据盘, which already holds the focused file. The click therefore moves the active
  // column and leaves the selection as it was.
  ColumnList& devices = columns.list(ResultColumn::devices);
  QTest::mouseClick(devices.viewport(), Qt::LeftButton, {},
                    devices.visualRect(devices.rows().index(0)).center());
  settle();
  EXPECT_EQ(w.state().selection(), rows[2].id);
  EXPECT_EQ(w.state().activeColumn, ResultColumn::devices);
  EXPECT_EQ(devices.rows().data(devices.rows().index(1), Qt::ToolTipRole).toString(), "备份盘");
  EXPECT_EQ(folders.rows().data(folders.rows().index(0), Qt::ToolTipRole).toString(), "文档");
  saveScreen(shown.top.get(), "results-columns-devices-active");
}

TEST(TilesTest, ClicksDoubleClicksTipsAndNames) {
  WindowFixture f;
  auto rows = chineseHits();
  auto& w = f.search(rows);
  w.setMode(ResultMode::icons);
  Shown shown(w, {900, 600}, &f.thumbnails);
  IconGrid& grid = shown.area->grid();
  // The position is looked up for each click, so a relayout after an earlier click cannot leave a
  // stale point.
  auto at = [&](int row) { return grid.visualRect(grid.rows().index(row)).center(); };
  QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, at(1));
  EXPECT_EQ(w.state().selected.ids, (std::set<std::string>{rows[1].id}));
  QTest::mouseClick(grid.viewport(), Qt::LeftButton, Qt::ControlModifier, at(1));
  EXPECT_EQ(w.state().selected.ids, (std::set<std::string>{rows[1].id}));  // the only one stays
  // The range runs from the row clicked before, 1, to row 3 with both ends included, and the focus
  // moves to the far end.
  QTest::mouseClick(grid.viewport(), Qt::LeftButton, Qt::ShiftModifier, at(3));
  EXPECT_EQ(w.state().selected.ids, (std::set<std::string>{rows[1].id, rows[2].id, rows[3].id}));
  EXPECT_EQ(w.state().selection(), rows[3].id);
  settle();
  saveScreen(shown.top.get(), "tiles-range-selected");

  // The presses that make up a double click reach clickTile as well, so the range shrinks to row
  // 4. The path must still be opened exactly once.
  QTest::mouseDClick(grid.viewport(), Qt::LeftButton, {}, at(4));
  EXPECT_EQ(w.state().selected.ids, (std::set<std::string>{rows[4].id}));
  EXPECT_EQ(f.workspace.opened, (std::vector<std::string>{rows[4].path()}));

  auto index = grid.rows().index(0);
  EXPECT_EQ(grid.rows().data(index, Qt::ToolTipRole).toString(),
            QString::fromStdString(rows[0].path()));
  EXPECT_EQ(grid.rows().data(index, Qt::AccessibleTextRole).toString(), "海边日落.jpg");
}

TEST(TilesTest, FilmAndStarMarks) {
  auto rows = chineseHits();
  // The copy keeps the id of row 3, which is starred. Only isDirectory differs, so the case shows
  // that a folder loses the film mark while the star stays.
  BrowserFile folder = rows[3];
  folder.isDirectory = true;
  TileLook look;
  look.starred = {rows[3].id, rows[0].id};
  struct Case {
    const char* name;
    BrowserFile row;
    // The film mark comes first and the star second, as the expected values below are written.
    PictureMarks marks;
  };
  for (const Case& c : {Case{"a starred video: both", rows[3], {true, true}},
                        Case{"a video folder: no film", folder, {false, true}},
                        Case{"a starred photo: the star", rows[0], {false, true}},
                        Case{"a plain document: none", rows[4], {false, false}}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(marksOf(c.row, look), c.marks);
  }
}

TEST(TilesTest, ThumbnailsForLocalPicturesOnly) {
  platform::testing::TempDir dir;
  WindowFixture f;
  std::string photo = dir.path() + "/宽幅照片.jpg", pdf = dir.path() + "/说明书.pdf";
  // One byte is enough because the files are never decoded as real pictures: the expected image
  // comes through the fixture, which records the paths it was asked for.
  for (const auto& path : {photo, pdf}) std::ofstream(path) << "x";
  auto row = [&](const std::string& path, core::FileKind kind) {
    BrowserFile r = BrowserFile::listing(path, browser::FileFacts::read(path),
                                         sources::Device::startup(), dir.path());
    // The kind is set by hand, so the test does not depend on what the listing makes of a one-byte
    // file.
    r.kind = kind;
    r.bytes = 1;
    return r;
  };
  std::vector<BrowserFile> rows = {row(photo, core::FileKind::Image),
                                   row(pdf, core::FileKind::Document)};
  TileLook look;
  EXPECT_TRUE(tileThumbnailKey(rows[0], look));
  EXPECT_FALSE(tileThumbnailKey(rows[1], look));
  // The same photo now has no key, which shows that the device's state decides as well as the kind
  // of file.
  look.offline.insert(sources::Device::startup());
  EXPECT_FALSE(tileThumbnailKey(rows[0], look));  // offline rows show their icon

  auto& w = f.search(rows);
  w.setMode(ResultMode::icons);
  Shown shown(w, {700, 400}, &f.thumbnails);
  // A fresh look is needed here: `look` has the device marked offline by now, and dereferencing
  // its empty key would be undefined.
  auto key = *tileThumbnailKey(rows[0], TileLook());
  // The load runs asynchronously once the tile is on screen, so the cache is polled instead of
  // being read right after the window shows.
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.thumbnails.cached(key).has_value(); }, 20000));
  // A single entry shows two things: the PDF was never requested, and repeated layout passes did
  // not ask for the photo twice.
  EXPECT_EQ(f.pictures.paths, (std::vector<std::string>{photo}));
  saveScreen(shown.top.get(), "tiles-thumbnail");
}

TEST(IconGridTest, ColumnCountFollowsTheWidth) {
  WindowFixture f;
  std::vector<BrowserFile> rows;
  auto data = disk("数据盘");
  // With 300 rows the focused tile 280 starts far below the first screen. Even at eight columns it
  // is in tile row 35, so it is visible only if the grid scrolls to it.
  for (int i = 0; i < 300; ++i) rows.push_back(hit(data, "照片/第" + std::to_string(i) + "张.jpg"));
  auto& w = f.search(rows);
  w.setMode(ResultMode::icons);
  w.select(rows[280].id);
  Shown shown(w, {1051, 500}, &f.thumbnails);
  struct Step {
    int width;
    double size;
    int columns;
  };
  // The first two widths lie on either side of a change from seven to eight columns at the same
  // icon size. At 155 the count still has to be one, and the last step changes the icon size
  // together with the width.
  for (Step step : {Step{1051, 62, 7}, Step{1081, 62, 8}, Step{155, 62, 1}, Step{800, 144, 3}}) {
    SCOPED_TRACE(step.width);
    // Written without a signal; the resize that follows makes the grid take up the new size.
    w.stateForTests().iconSize = step.size;
    shown.resize({step.width, 500});
    // The controller keeps its own copy of the column count, so both are checked against the same
    // number.
    EXPECT_EQ(w.state().gridColumns, step.columns);
    EXPECT_EQ(shown.area->grid().columns(), step.columns);
    // The focused tile stays in view.
    IconGrid& grid = shown.area->grid();
    QRect tile = grid.visualRect(grid.rows().index(280));
    // Intersecting is enough: a tile that is partly cut off at an edge still counts as in view.
    EXPECT_TRUE(grid.viewport()->rect().intersects(tile));
  }
  saveScreen(shown.top.get(), "icons-large");
}

// Covers the paging side of checkVisible: rows that enter the viewport are passed to loadMore on a
// later turn, and the limit may grow only once the last loaded row is among them.
TEST(IconGridTest, TilesComingOnScreenAskForMoreOnlyAtTheLastRow) {
  WindowFixture f;
  auto data = disk("数据盘");
  std::vector<BrowserFile> rows;
  for (int i = 0; i < 40; ++i) rows.push_back(hit(data, "照片/第" + std::to_string(i) + "张.jpg"));
  auto& w = f.search(rows);
  auto& s = w.stateForTests();
  s.mode = ResultMode::columns;
  s.browser.setColumnRows(rows);  // a column page of the folder
  // Far more than the 40 rows loaded, so there is something left to ask for.
  s.folderTotal = 2000;
  s.selected = browser::FileSelection(rows[0].id);
  Shown shown(w, {900, 400}, &f.thumbnails);
  settle();
  EXPECT_EQ(s.columnLimit, 500);  // the last row is not on screen yet
  ColumnList& files = shown.area->columns().list(ResultColumn::files);
  // The jump to the end brings row 39 on screen. The request is queued, so the limit is not read
  // until settle() has let it run.
  files.verticalScrollBar()->setValue(files.verticalScrollBar()->maximum());
  settle();
  // One step of 500 on top of the first 500. A second request for the same rows would show here as
  // a higher number.
  EXPECT_EQ(s.columnLimit, 1000);
  EXPECT_FALSE(s.advanceFrom);  // step 0: the selection stays
  EXPECT_EQ(s.selection(), rows[0].id);
}

TEST(GalleryTest, PreviewCaptionAndCentredStrip) {
  WindowFixture f;
  auto data = disk("数据盘");
  std::vector<BrowserFile> rows;
  // Sixty rows leave nine tiles after row 50, so the strip can scroll that tile to the middle
  // without running into its end.
  for (int i = 0; i < 60; ++i)
    rows.push_back(hit(data, "照片/2024/第" + std::to_string(i) + "张.jpg"));
  auto& w = f.search(rows);
  w.select(rows[50].id);
  w.setMode(ResultMode::gallery);
  Shown shown(w, {900, 560}, &f.thumbnails);
  settle();
  Gallery& gallery = shown.area->gallery();
  EXPECT_EQ(gallery.nameLabel().fullText(), "第50张.jpg");
  EXPECT_EQ(gallery.locationLabel().fullText(), "数据盘 / 照片/2024");
  EXPECT_FALSE(gallery.offlineLabel().isVisible());
  TileView& strip = gallery.strip();
  // Allows a distance of one tile's width between the tile's centre and the middle of the strip,
  // so the check does not depend on exact pixel rounding.
  auto centred = [&](int row) {
    QRect tile = strip.visualRect(strip.rows().index(row));
    return std::abs(tile.center().x() - strip.viewport()->width() / 2) <= tile.width();
  };
  EXPECT_TRUE(centred(50));
  saveScreen(shown.top.get(), "gallery-centred");
  // Moving the selection through the controller must bring the caption and the strip along;
  // nothing in the gallery is touched directly.
  w.moveSelection(1, false);
  settle();
  EXPECT_EQ(gallery.nameLabel().fullText(), "第51张.jpg");
  EXPECT_TRUE(centred(51));
  // A double click on the large preview opens the row shown.
  QTest::mouseDClick(&gallery.artwork(), Qt::LeftButton, {}, gallery.artwork().rect().center());
  EXPECT_EQ(f.workspace.opened, (std::vector<std::string>{rows[51].path()}));
}

// A two-finger trackpad event at a fixed point. For a zoom event the value is the change in scale,
// so 0.26 means 26 percent larger; begin and end events carry 0.
QNativeGestureEvent zoom(Qt::NativeGestureType type, double value) {
  return QNativeGestureEvent(type, QPointingDevice::primaryPointingDevice(), 2, QPointF(10, 10),
                             QPointF(10, 10), QPointF(10, 10), value, QPointF());
}

TEST(ListModeTest, ColumnsSpanTheListAtEveryWidth) {
  WindowFixture f;
  auto& w = f.search(chineseHits());
  w.setMode(ResultMode::list);
  Shown shown(w, {1190, 755}, &f.thumbnails);
  table::FileTableView& table = shown.area->list().table();
  QHeaderView* header = table.horizontalHeader();
  // Header sections are addressed by the number of the FileColumn, which stays the same when
  // columns are moved.
  const int name = int(browser::FileColumn::name);
  for (QSize size : {QSize(1190, 755), QSize(900, 560), QSize(640, 400)}) {
    SCOPED_TRACE(size.width());
    shown.resize(size);
    // An exact match rules out both a gap on the right and columns that run past the edge. The
    // name column must not pay for it by falling below its default width, even at 640.
    EXPECT_EQ(header->length(), table.viewport()->width());
    EXPECT_GE(header->sectionSize(name), browser::defaultWidth(browser::FileColumn::name));
    EXPECT_EQ(table.horizontalScrollBar()->maximum(), 0);
  }
  shown.resize({1190, 755});
  saveScreen(shown.top.get(), "results-list-default-size");
}

// Once the list has been shown the window warms, at idle, what a first
// page of results loads: the page shown after it, with rows of every kind,
// makes no icon pixmap of its own, and nothing of the warm-up was shown.
TEST(ListWarmUpTest, TheFirstPageFindsItsIconsWarmed) {
  WindowFixture f;
  auto& w = f.search({});
  Shown shown(w, {900, 560}, &f.thumbnails);
  // The list must be the current view even without rows, since the warm-up belongs to it.
  ASSERT_EQ(shown.area->view(), ModeView::list);
  ListWarmUp& warm = shown.area->list().warmUp();
  EXPECT_EQ(warm.turnsTaken(), 0) << "not before the window has been idle a while";
  ASSERT_TRUE(QTest::qWaitFor([&] { return warm.done(); }, 20000));
  EXPECT_EQ(warm.turnsTaken(), ListWarmUp::turns());
  EXPECT_FALSE(warm.stopped());
  // Widgets the warm-up creates for itself may exist as top-level ones, but none may be visible.
  for (QWidget* top : QApplication::topLevelWidgets()) {
    EXPECT_FALSE(top != shown.top.get() && top->isVisible())
        << "shown: " << top->metaObject()->className();
  }

  // Read after the warm-up has finished, so a pixmap made later raises the counter above this
  // value.
  const int made = table::symbolPixmapsMade();
  auto data = disk("数据盘");
  std::vector<BrowserFile> rows;
  for (core::FileKind kind : browser::kAllKinds) {
    rows.push_back(hit(data, "文件/" + std::string(browser::displayName(kind)) + ".x", kind));
  }
  w.stateForTests().browser.setRows(rows);
  w.stateForTests().selected = browser::FileSelection(rows.front().id);
  emit w.changed();
  settle();
  // Guards the check below: if the rows had not reached the table, no icon would be needed and the
  // count would hold for the wrong reason.
  ASSERT_EQ(shown.area->list().table().fileModel().value().files.size(), rows.size());
  // Grabbing forces the page to be painted, which is when the icons are asked for.
  shown.top->grab();
  EXPECT_EQ(table::symbolPixmapsMade(), made) << "every kind's icon was made at idle";
}

// A key pressed while the warm-up runs stops it at once: no turn is taken
// after it.
TEST(ListWarmUpTest, AKeyStopsIt) {
  WindowFixture f;
  auto& w = f.search({});
  Shown shown(w, {900, 560}, &f.thumbnails);
  ListWarmUp& warm = shown.area->list().warmUp();
  while (warm.turnsTaken() == 0) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  // The loop above leaves after the first turn, and this makes sure that turns remain. Without it,
  // a warm-up that simply finished would look like one that stopped.
  ASSERT_FALSE(warm.done()) << "stopped midway";
  QTest::keyClick(shown.top.get(), Qt::Key_A);
  EXPECT_TRUE(warm.stopped());
  const int taken = warm.turnsTaken();
  // Leaves time for a turn that was already scheduled to show itself.
  QTest::qWait(100);
  EXPECT_EQ(warm.turnsTaken(), taken);
  EXPECT_FALSE(warm.done());
}

// Follows one folder list through both kinds of pinch, the expansion of a subfolder and the
// setting that makes the list remember its layout by folder.
TEST(ListModeTest, PinchTableAndLayoutKey) {
  platform::testing::TempDir dir;
  for (const char* name : {"甲.txt", "乙.txt"}) std::ofstream(dir.path() + "/" + name) << "x";
  fs::create_directory(dir.path() + "/子文件夹");
  WindowFixture f;
  auto& w = f.folder(dir.path(), dir.path());
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.state().browser.results().size() == 3; }, 20000));
  Shown shown(w, {800, 400}, &f.thumbnails);
  ResultList& list = shown.area->list();
  EXPECT_EQ(list.layoutKey(), dir.path());

  QWidget* viewport = list.table().viewport();
  auto begin = zoom(Qt::BeginNativeGesture, 0), grow = zoom(Qt::ZoomNativeGesture, 0.26),
       end = zoom(Qt::EndNativeGesture, 0);
  // The viewport receives the events, as it would from the window system. Begin must come before
  // zoom, and end is sent separately so the state can be read in the middle of the gesture.
  QApplication::sendEvent(viewport, &begin);
  QApplication::sendEvent(viewport, &grow);
  // The height starts at 20, and 20 × 1.26 = 25.2 ends up as 26. zoomStart keeps the 20 for as
  // long as the gesture lasts.
  EXPECT_EQ(w.state().rowHeight, 26);
  EXPECT_EQ(w.state().zoomStart, 20);
  QApplication::sendEvent(viewport, &end);
  EXPECT_FALSE(w.state().zoomStart);
  // A touch pinch feeds the same operation.
  QPinchGesture pinch;
  pinch.setTotalScaleFactor(3);
  QGestureEvent touch(QList<QGesture*>{&pinch});
  QApplication::sendEvent(viewport, &touch);
  // This pinch starts from the 26 left by the first one. 26 × 3 would be 78, so the result of 48
  // shows the upper limit. No end has been sent, so zoomStart is still set.
  EXPECT_EQ(w.state().rowHeight, 48);
  EXPECT_EQ(w.state().zoomStart, 26);
  settle();
  saveScreen(shown.top.get(), "list-folder-tall-rows");

  // The table expands a folder through the window.
  const BrowserFile* sub = nullptr;
  for (const auto& row : w.state().browser.results()) {
    if (row.isDirectory) sub = &row;
  }
  ASSERT_TRUE(sub);
  // Copied before the signal, because expanding the folder may replace the rows that `sub` points
  // into.
  std::string id = sub->id;
  emit list.table().expandRequested(*sub);
  EXPECT_TRUE(w.state().expanded.contains(id));

  int built = list.tablesBuilt();
  // As the settings pane turns it off: through the stored setting.
  ASSERT_TRUE(f.settings.set(window::keys::rememberLayout, false).has_value());
  settle();
  // Turning the setting off rebuilds the table exactly once, and the list then has no layout key
  // for the folder.
  EXPECT_EQ(list.tablesBuilt(), built + 1);
  EXPECT_FALSE(list.layoutKey());
}

// A search layout as the user leaves it in a window of `size`, the results
// sorted by `order`: the type column widened.
QByteArray widenedTypeColumn(QSize size, std::vector<browser::SortDescriptor> order) {
  table::FileTableView view;
  view.resize(size);
  table::FileTableValue value;
  value.files = chineseHits();
  value.revision = 1;
  value.rowHeight = 20;
  value.searching = true;
  value.sortOrder = std::move(order);
  view.update(std::move(value));
  view.show();
  settle();
  // The column is widened after the table has been shown and laid out, so the first layout cannot
  // overwrite the width.
  view.horizontalHeader()->resizeSection(int(browser::FileColumn::kind), 130);
  settle();
  // Qt's saved header state covers the sort indicator as well as widths, order and hidden columns,
  // so the bytes depend on `order` too.
  return view.horizontalHeader()->saveState();
}

// Shows the search results of chineseHits() in `w`.
void showSearch(window::BrowserController& w) {
  auto& s = w.stateForTests();
  s.browser.scope = browser::Scope::all();
  s.browser.query = "照片";
  // Kept equal to the number of rows set below, so the results count as complete.
  s.browser.total = int64_t(chineseHits().size());
  s.browser.setRows(chineseHits());
  // The rows must be set first: front() needs a list that is not empty, and the id is read from
  // the stored rows.
  s.selected = browser::FileSelection(s.browser.results().front().id);
  emit w.changed();
  settle();
}

// Once the warm-up has run, the search results' table is made at idle,
// hidden, while a folder shows: a search after the folder takes it, with
// the same picture as a table made for those rows, and back in a folder the
// search's table is kept for the next search.
TEST(ListModeTest, ASearchAfterAFolderTakesTheTableMadeAtIdle) {
  platform::testing::TempDir dir;
  for (const char* name : {"甲.txt", "乙.txt"}) std::ofstream(dir.path() + "/" + name) << "x";
  WindowFixture f;
  auto& w = f.folder(dir.path(), dir.path());
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.state().browser.results().size() == 2; }, 20000));
  Shown shown(w, {800, 400}, &f.thumbnails);
  ResultList& list = shown.area->list();
  ASSERT_EQ(list.layoutKey(), dir.path());
  EXPECT_EQ(list.keptSearchTable(), nullptr) << "not before the warm-up has run";
  ASSERT_TRUE(QTest::qWaitFor([&] { return list.warmUp().done(); }, 20000));
  // Kept for its address: the test later checks that the same table is shown, and not an equal one
  // made again.
  const table::FileTableView* kept = list.keptSearchTable();
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->isVisible());

  auto& s = w.stateForTests();
  // A copy of the whole model in its folder state, put back later to return to the folder without
  // reading it again.
  const browser::Browser folderModel = s.browser;
  auto search = [&] { showSearch(w); };
  search();
  ASSERT_EQ(&list.table(), kept) << "the table made at idle";
  EXPECT_FALSE(list.layoutKey());
  // Once taken, the table is the one on show, so no spare is left behind.
  EXPECT_EQ(list.keptSearchTable(), nullptr);
  EXPECT_TRUE(list.table().isVisible());
  EXPECT_EQ(list.table().fileModel().value().files.size(), chineseHits().size());

  // A table made for the same rows shows the same.
  WindowFixture fresh;
  auto& other = fresh.search(chineseHits());
  Shown freshShown(other, {800, 400}, &fresh.thumbnails);
  // Each grabbed as its window's active one: a selection looks otherwise
  // in an inactive window.
  QApplication::setActiveWindow(shown.top.get());
  const QImage taken = list.table().grab().toImage();
  QApplication::setActiveWindow(freshShown.top.get());
  // Compares pixels, so a difference in columns, selection or row height between the two tables
  // would fail here.
  EXPECT_EQ(taken, freshShown.area->list().table().grab().toImage());

  // Back in the folder, then searching again.
  s.browser = folderModel;
  // The selected id belongs to a search row and would match nothing in the folder.
  s.selected = {};
  emit w.changed();
  settle();
  EXPECT_EQ(list.layoutKey(), dir.path());
  EXPECT_EQ(list.keptSearchTable(), kept) << "the search's table kept";
  search();
  EXPECT_EQ(&list.table(), kept);
}

// A folder of two files shown in a window of 800×400, a search layout
// (widenedTypeColumn) saved before it showed; open() waits until the search
// table has been made at idle.
struct SavedSearchLayout {
  SavedSearchLayout() {
    for (const char* name : {"甲.txt", "乙.txt"}) std::ofstream(dir.path() + "/" + name) << "x";
    // Exists only to be asked for the sort order of a search over all devices, so that the saved
    // header fits such a search.
    browser::Browser searching(f.registry);
    searching.scope = browser::Scope::all();
    saved = widenedTypeColumn({800, 400}, searching.sortOrder());
    // The empty key is the one under which the search layout is stored; folders use their path. It
    // is saved before any window exists, so the table made at idle can find it.
    layouts.save("", saved);
  }
  // Returns false when either wait runs out, so callers have to assert on it before using `w` or
  // `shown`.
  bool open() {
    w = &f.folder(dir.path(), dir.path());
    if (!QTest::qWaitFor([&] { return w->state().browser.results().size() == 2; }, 20000)) {
      return false;
    }
    shown.emplace(*w, QSize(800, 400), &f.thumbnails);
    ResultList& list = shown->area->list();
    return QTest::qWaitFor([&] { return list.keptSearchTable() != nullptr; }, 20000);
  }
  platform::testing::TempDir dir;
  // Declared before `layouts`, which is bound to its settings, and before `shown`, which uses its
  // controller and thumbnails. Members are destroyed in reverse, so the widgets go first.
  WindowFixture f;
  table::ColumnLayouts layouts{f.settings};
  QByteArray saved;
  window::BrowserController* w = nullptr;
  std::optional<Shown> shown;
};

// With a search layout saved, the table made at idle is taken too, and shows
// the saved columns as a table made for the search does, in the window's
// size; the saved layout stays as it was.
TEST(ListModeTest, ATableMadeAtIdleShowsTheSavedSearchColumns) {
  SavedSearchLayout at;
  ASSERT_TRUE(at.open());
  auto& w = *at.w;
  ResultList& list = at.shown->area->list();
  const auto& saved = at.saved;
  const table::FileTableView* kept = list.keptSearchTable();
  showSearch(w);
  ASSERT_EQ(&list.table(), kept) << "the table made at idle";
  // Taking the table must not write its columns back: the stored bytes are compared whole, not
  // just the widened column.
  EXPECT_EQ(at.layouts.load(""), saved);

  WindowFixture fresh;
  // The second window starts from the same saved bytes in settings of its own, so its table is
  // made directly for the search with the layout already there.
  table::ColumnLayouts(fresh.settings).save("", saved);
  auto& other = fresh.search(chineseHits());
  Shown freshShown(other, {800, 400}, &fresh.thumbnails);
  const QHeaderView* taken = list.table().horizontalHeader();
  const QHeaderView* made = freshShown.area->list().table().horizontalHeader();
  // A check against the known width. Without it, two tables that both ignored the saved layout
  // would still agree with each other.
  EXPECT_EQ(taken->sectionSize(int(browser::FileColumn::kind)), 130);
  for (browser::FileColumn column : browser::kAllColumns) {
    SCOPED_TRACE(browser::title(column));
    const int section = int(column);
    // Hidden state, position and width are compared one by one, so a failure names the column and
    // the property before the pictures are compared.
    EXPECT_EQ(taken->isSectionHidden(section), made->isSectionHidden(section));
    EXPECT_EQ(taken->visualIndex(section), made->visualIndex(section));
    EXPECT_EQ(taken->sectionSize(section), made->sectionSize(section));
  }
  QApplication::setActiveWindow(at.shown->top.get());
  const QImage picture = list.table().grab().toImage();
  QApplication::setActiveWindow(freshShown.top.get());
  EXPECT_EQ(picture, freshShown.area->list().table().grab().toImage());
}

// The columns reset, the rows resized or a column hidden in a folder leave
// the saved search layout alone: the next search shows it as a new table
// would, which follows none of them.
TEST(ListModeTest, WhatAFolderChangesInItsColumnsKeepsTheSavedSearchLayout) {
  struct Case {
    const char* name;
    // The change is made through the controller while a folder is shown, as a user's command would
    // be.
    std::function<void(window::BrowserController&)> change;
  };
  for (const Case& c : {Case{"columns reset", [](auto& w) { w.resetColumns(); }},
                        Case{"rows taller", [](auto& w) { w.resizeRows(26); }},
                        Case{"size hidden", [](auto& w) {
                               w.setColumns(window::toggledColumns(
                                   w.state().columns, browser::FileColumn::size, false));
                             }}}) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, settings and window, so one change cannot leak into the next.
    SavedSearchLayout at;
    ASSERT_TRUE(at.open());
    auto& w = *at.w;
    ResultList& list = at.shown->area->list();
    const browser::Browser folderModel = w.state().browser;
    showSearch(w);
    EXPECT_FALSE(list.layoutKey());

    // Back in the folder, changed there, then searching again.
    w.stateForTests().browser = folderModel;
    w.stateForTests().selected = {};
    emit w.changed();
    settle();
    // The search table must be waiting, hidden, when the change is made; otherwise the case would
    // not cover a change that could reach it.
    ASSERT_TRUE(list.keptSearchTable());
    c.change(w);
    settle();
    showSearch(w);
    EXPECT_FALSE(list.layoutKey());
    // The stored bytes cover what was saved and the width of 130 covers what is shown, since
    // either could go wrong without the other.
    EXPECT_EQ(at.layouts.load(""), at.saved);
    EXPECT_EQ(list.table().horizontalHeader()->sectionSize(int(browser::FileColumn::kind)), 130);
  }
}

TEST(ColumnOptionsTest, StepsTogglesAndPicker) {
  WindowFixture f;
  auto& w = f.search(chineseHits());
  Shown shown(w, {800, 400}, &f.thumbnails);
  w.setColumnSettings(true);
  settle();
  ColumnOptions& options = shown.area->columnOptions();
  ASSERT_TRUE(options.isVisible());
  EXPECT_EQ(options.heightText().text(), "20 pt");
  options.minus().click();
  settle();
  EXPECT_EQ(w.state().rowHeight, 18);
  // 18 is the lowest step, so the button that would go below it is disabled.
  EXPECT_FALSE(options.minus().isEnabled());
  // 21 lies between two steps. Minus goes down to 20 and plus up to 24, so a click moves to the
  // neighbouring step and does not add or subtract a fixed amount.
  w.stateForTests().rowHeight = 21;
  emit w.changed();
  options.minus().click();
  EXPECT_EQ(w.state().rowHeight, 20);
  w.stateForTests().rowHeight = 21;
  emit w.changed();
  options.plus().click();
  EXPECT_EQ(w.state().rowHeight, 24);
  options.restoreHeight().click();
  settle();
  EXPECT_EQ(options.heightText().text(), "20 pt");

  auto titles = [&] {
    // Reads the labels in display order, so the comparison covers the order as well as the set.
    QStringList out;
    for (QCheckBox* box : options.toggles()) out << box->text();
    return out;
  };
  EXPECT_EQ(titles(),
            (QStringList{"名称", "设备", "类型", "大小", "修改日期", "扩展名", "所在目录"}));
  // Grouping is not offered for search results, and the first toggle, 名称, is disabled so that the
  // name column cannot be hidden.
  EXPECT_FALSE(options.grouping().isVisible());
  EXPECT_FALSE(options.toggles()[0]->isEnabled());
  saveScreen(&options, "column-options-search");
  options.toggles()[1]->click();  // 设备 off
  settle();
  EXPECT_FALSE(browser::isVisible(browser::FileColumn::device, w.state().columns));
  options.resetColumns().click();
  settle();
  EXPECT_TRUE(browser::isVisible(browser::FileColumn::device, w.state().columns));
  EXPECT_TRUE(options.toggles()[1]->isChecked());
  // The reset is recorded as a count, so a second reset would be visible as a change even if the
  // columns were already at their defaults.
  EXPECT_EQ(w.state().columnReset, 1);
  // Closing the panel has to clear the state as well, not just the other way round.
  options.hide();
  EXPECT_FALSE(w.state().columnSettings);
}

TEST(ColumnOptionsTest, FolderListingOffersNineTogglesAndThePicker) {
  platform::testing::TempDir dir;
  WindowFixture f;
  auto& w = f.folder(dir.path(), dir.path());
  Shown shown(w, {800, 400}, &f.thumbnails);
  w.setColumnSettings(true);
  settle();
  ColumnOptions& options = shown.area->columnOptions();
  // Ten toggles for a folder, against the seven listed for search results above.
  EXPECT_EQ(options.toggles().size(), 10u);
  EXPECT_TRUE(options.grouping().isVisible());
  EXPECT_EQ(options.grouping().count(), 6);
  options.grouping().setCurrentIndex(2);
  // Qt emits activated() only when the user picks an entry, not for setCurrentIndex, so the signal
  // is sent by hand.
  emit options.grouping().activated(2);
  EXPECT_EQ(w.state().grouping, "类型");
  saveScreen(&options, "column-options-folder");
}

TEST(EmptyStatesTest, MessagesAndTheirButtons) {
  sources::SavedFolder saved;
  saved.id = QUuid::createUuid();
  saved.path = "/home/u";
  struct Case {
    const char* screen;
    // Whether the registry knows a saved folder. Without one the scope has nothing to search,
    // which is what the unavailable case depends on.
    bool savedFolder;
    // Changes the state before the area is built, so the first picture shown is already the one
    // being tested.
    std::function<void(window::WindowState&)> setup;
    EmptyMessage message;
    QStringList texts;
  };
  std::vector<Case> cases = {
      {"empty-searching",
       true,
       [](window::WindowState& s) { s.searching = true; },
       EmptyMessage::searching,
       {"正在搜索…"}},
      {"empty-unavailable-scope",
       false,
       [](window::WindowState&) {},
       EmptyMessage::unavailableScope,
       {"此范围暂时无法搜索", "请检查访问权限、设备连接和排除的文件夹。"}},
      {"empty-results",
       true,
       [](window::WindowState&) {},
       EmptyMessage::emptyResults,
       {"没有符合条件的文件", "试试其他关键词或存储位置"}},
      {"empty-failed-search",
       true,
       [](window::WindowState& s) {
         s.searchError = "搜索结果不完整，请刷新";
         // Switched on here so that the button 显示全部文件 has a filter to clear; the check after the
         // press would otherwise prove nothing.
         s.browser.onlineOnly = true;
       },
       EmptyMessage::emptyResults,
       {"搜索结果不完整，请刷新", "请检查「搜索与索引」和搜索条件"}},
      {"empty-undecodable-folder",
       true,
       [](window::WindowState& s) {
         // The last two bytes are not valid UTF-8, which is what makes the folder's name
         // undecodable.
         s.browser.scope = browser::Scope::withinFolder("/home/u/\xc8\xfd");
       },
       EmptyMessage::undecodableFolder,
       {"此文件夹无法搜索", "文件夹的名称不是 UTF-8 编码，其中的项目没有编入索引。"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.screen);
    WindowFixture f;
    if (c.savedFolder) f.registry.folderList = {saved};
    auto& w = f.search({});
    c.setup(w.stateForTests());
    Shown shown(w, {700, 420}, &f.thumbnails);
    EmptyState& empty = shown.area->emptyState();
    EXPECT_TRUE(empty.isVisible());
    EXPECT_EQ(empty.message(), c.message);
    EXPECT_EQ(empty.texts(), c.texts);
    saveScreen(shown.top.get(), c.screen);
    if (c.message == EmptyMessage::unavailableScope) {
      // press() reports whether a button with that title was there, so the assertion covers its
      // presence and the line after it covers its effect.
      ASSERT_TRUE(empty.press("搜索与索引"));
      EXPECT_TRUE(w.state().settings);
    }
    if (c.message == EmptyMessage::undecodableFolder) {
      ASSERT_TRUE(empty.press("搜索所有设备"));
      EXPECT_TRUE(w.state().browser.scope.is<browser::Scope::All>());
    }
    if (c.message == EmptyMessage::emptyResults) {
      ASSERT_TRUE(empty.press("显示全部文件"));
      // The button has to drop the online filter and also widen the scope to all devices.
      EXPECT_FALSE(w.state().browser.onlineOnly);
      EXPECT_TRUE(w.state().browser.scope.is<browser::Scope::All>());
    }
  }
}

// The query error's title wraps inside a box that grows with it: at every
// width each line of text gets the height its wrapped lines need, and the
// subtitle points at the query.
TEST(EmptyStatesTest, TheQueryErrorShowsItsWholeTitle) {
  sources::SavedFolder saved;
  saved.id = QUuid::createUuid();
  saved.path = "/home/u";
  const QString title = "搜索条件无效，请检查引号、单位、日期和运算符";
  // From a width with ample room down to one where the title has to wrap.
  for (int width : {700, 330, 240}) {
    SCOPED_TRACE(width);
    WindowFixture f;
    f.registry.folderList = {saved};
    auto& w = f.search({});
    w.stateForTests().searchError = title.toStdString();
    // With this flag the subtitle speaks of the query alone; a search error without it, as in the
    // test above, also mentions the index.
    w.stateForTests().queryError = true;
    Shown shown(w, {width, 420}, &f.thumbnails);
    EmptyState& empty = shown.area->emptyState();
    ASSERT_EQ(empty.message(), EmptyMessage::emptyResults);
    EXPECT_EQ(empty.texts(), (QStringList{title, "请检查搜索条件"}));
    for (const QString& text : empty.texts()) {
      QLabel* label = empty.line(text);
      ASSERT_NE(label, nullptr) << text.toStdString();
      EXPECT_TRUE(label->wordWrap());
      EXPECT_GE(label->height(), label->heightForWidth(label->width())) << text.toStdString();
      // A label's geometry is in its parent's coordinates, so it is compared with the parent's own
      // rect and not with the window.
      const QRect inside = label->parentWidget()->rect();
      EXPECT_TRUE(inside.contains(label->geometry())) << text.toStdString();
    }
    const int lineHeight = empty.line(title)->fontMetrics().height();
    // Makes sure the narrow case really wraps. A title that stayed on one line could pass the
    // height check without testing anything.
    if (width == 240) EXPECT_GE(empty.line(title)->height(), 2 * lineHeight) << "wrapped";
    saveScreen(shown.top.get(), QString("empty-query-error-%1").arg(width));
  }
}

TEST(EmptyStatesTest, RegistryWorkShowsInTheTitleAndTheMessage) {
  sources::SavedFolder saved;
  saved.id = QUuid::createUuid();
  saved.path = "/home/u";
  WindowFixture f;
  f.registry.folderList = {saved};
  auto& w = f.search({});
  Shown shown(w, {700, 420}, &f.thumbnails);
  ListTitleTools& tools = shown.area->titleTools();
  EmptyState& empty = shown.area->emptyState();
  EXPECT_TRUE(tools.running().isHidden()) << "no refresh runs";
  EXPECT_EQ(empty.message(), EmptyMessage::emptyResults);
  // The button is absent as long as no location has reported an error.
  EXPECT_FALSE(empty.press("部分位置无法读取，检查权限"));

  // A refresh of the searched location starts before its catalogue is open:
  // the title counts it and the empty result says the files are being
  // organised.
  f.registry.running = {saved.id, QUuid::createUuid()};
  // The fixture's registry holds plain fields, so the signal that work has changed is sent by hand
  // after each edit.
  emit f.registry.workChanged();
  settle();
  EXPECT_FALSE(tools.running().isHidden());
  // Both running ids are counted, although only one of them belongs to the searched folder.
  EXPECT_EQ(tools.running().text(), "更新中 2");
  EXPECT_EQ(empty.message(), EmptyMessage::organising);
  EXPECT_EQ(empty.texts(), QStringList{"正在整理文件，结果会陆续显示…"});
  saveScreen(shown.top.get(), "empty-organising");
  tools.running().click();
  EXPECT_TRUE(w.state().settings) << "the counter opens 搜索与索引";
  // Cleared so that the later check on the access button cannot pass because of this click.
  w.stateForTests().settings = false;

  // It ends with the location's update stopped: the access button shows.
  f.registry.running.clear();
  f.registry.errorMap = {{saved.id, "无法读取文件夹"}};
  emit f.registry.workChanged();
  settle();
  EXPECT_TRUE(tools.running().isHidden());
  EXPECT_EQ(empty.message(), EmptyMessage::emptyResults);
  saveScreen(shown.top.get(), "empty-results-unreadable");
  ASSERT_TRUE(empty.press("部分位置无法读取，检查权限"));
  EXPECT_TRUE(w.state().settings);

  // 刷新 updates the searched location.
  ASSERT_FALSE(tools.refreshAll().isHidden());
  tools.refreshAll().click();
  // Only the saved folder is refreshed, and only once.
  EXPECT_EQ(f.registry.refreshed, std::vector<QUuid>{saved.id});
}

TEST(EmptyStatesTest, FolderPlaceholdersAndTheFilter) {
  platform::testing::TempDir dir;
  std::string empty = dir.path() + "/空文件夹", full = dir.path() + "/资料";
  fs::create_directory(empty);
  fs::create_directory(full);
  for (const char* name : {"报告.txt", "表格.csv"}) std::ofstream(full + "/" + name) << "x";
  {
    WindowFixture f;
    auto& w = f.folder(empty, dir.path());
    // An empty folder has no rows to count, so the wait is for the end of reading. Checking
    // earlier could meet a folder that merely has not been read yet.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.state().reading; }, 20000));
    w.setMode(ResultMode::columns);
    Shown shown(w, {700, 420}, &f.thumbnails);
    EXPECT_FALSE(shown.area->emptyState().isVisible());  // the columns show the emptiness
    EXPECT_EQ(shown.area->view(), ModeView::directoryColumns);
    w.setMode(ResultMode::list);
    settle();
    EXPECT_TRUE(shown.area->emptyState().isVisible());
    EXPECT_EQ(shown.area->emptyState().texts(), QStringList{"文件夹为空"});
    // These are the commands popUpRowMenu asks for when it is given no row, so a right click on
    // empty space still has something to offer.
    EXPECT_FALSE(w.editActions(nullptr, true).empty());  // the background menu's commands
    saveScreen(shown.top.get(), "empty-folder-list");
  }
  WindowFixture f;
  auto& w = f.folder(full, dir.path());
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.state().browser.results().size() == 2; }, 20000));
  Shown shown(w, {700, 420}, &f.thumbnails);
  w.filterFolder("不存在的名字");
  // Filtering finishes asynchronously, and the placeholder is only meaningful once the two rows
  // have gone.
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.state().browser.results().empty(); }, 20000));
  settle();
  EmptyState& placeholder = shown.area->emptyState();
  EXPECT_EQ(placeholder.texts(), QStringList{"当前文件夹没有符合条件的项目"});
  // A folder that is empty because of a filter offers a way to clear it, unlike the plain empty
  // folder above.
  EXPECT_EQ(placeholder.buttons(), (QStringList{"清除筛选", "搜索所有设备"}));
  saveScreen(shown.top.get(), "empty-folder-filtered");
  ASSERT_TRUE(placeholder.press("清除筛选"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.state().browser.results().size() == 2; }, 20000));
  settle();
  EXPECT_FALSE(placeholder.isVisible());

  w.stateForTests().directoryError = "权限不足，无法读取。";
  // The rows are emptied along with setting the error, so the area has no items to show in place
  // of the message.
  w.stateForTests().browser.setDirectoryRows({});
  emit w.changed();
  settle();
  EXPECT_EQ(placeholder.texts(), (QStringList{"无法打开文件夹", "权限不足，无法读取。"}));
  EXPECT_EQ(placeholder.buttons(), (QStringList{"重试", "返回个人主目录"}));
  saveScreen(shown.top.get(), "empty-folder-error");
}

// Checks the chain of parent columns to the left of the shown folder: one column for each level
// from the home folder down, then the folder's own column with its files.
TEST(FolderColumnsTest, ChainTitlesMarksAndTheOwnColumn) {
  platform::testing::TempDir dir;
  std::string photos = dir.path() + "/照片", year = photos + "/2024";
  // Parents come before their children in this list, because create_directory makes one level at a
  // time.
  for (const auto& folder : {photos, year, dir.path() + "/文档", year + "/旅行"}) {
    fs::create_directory(folder);
  }
  std::ofstream(year + "/海边.jpg") << "x";
  std::ofstream(dir.path() + "/读我.txt") << "x";
  WindowFixture f;
  auto& w = f.folder(year, dir.path());
  w.setMode(ResultMode::columns);
  // The two rows are the subfolder 旅行 and the photo; the files elsewhere in the tree do not count.
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.state().browser.results().size() == 2; }, 20000));
  Shown shown(w, {900, 420}, &f.thumbnails);
  FolderColumns& folders = shown.area->folders();
  // The shown folder is 照片/2024, so the parent columns are the home folder and 照片.
  ASSERT_EQ(folders.columns().size(), 2u);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return !folders.columns()[0]->loading() && !folders.columns()[1]->loading(); }, 20000));
  // This reference is used only up to the click below. After it the columns are fetched again,
  // since the chain may have been rebuilt.
  FolderColumn& top = *folders.columns()[0];
  EXPECT_EQ(top.title(), QString::fromStdString(fs::path(dir.path()).filename().string()));
  std::vector<std::string> names;
  for (const auto& child : top.children()) names.push_back(child.name);
  // 读我.txt is in the same folder but must not appear, as the parent columns list folders alone.
  EXPECT_EQ(names, (std::vector<std::string>{"文档", "照片"}));  // folders only
  EXPECT_EQ(folders.columns()[1]->title(), "照片");
  EXPECT_EQ(folders.own().rows().rowCount(), 2);
  EXPECT_EQ(folders.own().width(), 290);
  EXPECT_EQ(top.width(), 210);
  saveScreen(shown.top.get(), "columns-folder-chain");

  // A sibling of the shown folder's parent: the first column keeps its rows.
  int loads = top.loads();
  QTest::mouseClick(top.list().viewport(), Qt::LeftButton, {},
                    top.list().visualRect(top.list().rows().index(0)).center());
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.state().browser.directory() == dir.path() + "/文档"; },
                              20000));
  settle();
  // 文档 sits directly in the home folder, so the chain shrinks to one column. Its load count must
  // not rise: the rows on show are still right and need no second read.
  ASSERT_EQ(folders.columns().size(), 1u);
  EXPECT_EQ(folders.columns()[0]->loads(), loads);

  FolderColumn root(w);
  // "/" has no last path component to use as a title, so the column falls back to 计算机.
  root.show("/", "/tmp", false, {});
  EXPECT_EQ(root.title(), "计算机");
  FolderColumn missing(w);
  // Reading a folder that does not exist must end in an error with no children, and not in a
  // column that keeps loading.
  missing.show(dir.path() + "/不存在", "", false, {});
  ASSERT_TRUE(QTest::qWaitFor([&] { return missing.error().has_value(); }, 20000));
  EXPECT_TRUE(missing.children().empty());
}

}  // namespace
}  // namespace pw::results_ui
