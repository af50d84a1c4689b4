// The result views' pure decisions and the controller operations behind
// them: column contents, the grid formula, row-height steps and the pinch,
// list-option toggles, expansion, the column arrows, the empty states.
#include <gtest/gtest.h>

#include <filesystem>

#include "search_fakes.h"
#include "test_support.h"
#include "window/browser_controller.h"
#include "window/result_views.h"
#include "window_fixtures.h"

namespace pw::window {
namespace {

using testing::externalDevice;
using testing::hitRow;
using testing::NoFolders;
using testing::pathRow;
using testing::rowIDs;

// Drops each job without running it. Background work never reports back, so the tests see only
// what the controller does synchronously and what they write into its state.
class NoQueue final : public platform::JobQueue {
 public:
  void submit(std::function<void()>) override {}
};

struct Fixture : testing::RecordedServices {
  Fixture() { platform::testing::coreApplication(); }
  // The window is destroyed first, while the folders and queue handed to it still exist. The event
  // rounds then deliver whatever its destruction left posted, before the remaining members go.
  ~Fixture() {
    window.reset();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }
  // Opens a window over the given rows, as a search when `folder` is empty and as a shown folder
  // otherwise. The reference stays valid until the next call or the end of the fixture, since both
  // replace or destroy the window.
  BrowserController& open(std::vector<BrowserFile> rows,
                          std::optional<std::string> folder = std::nullopt) {
    WindowServices services{registry, search, commands, connections, folders,
                            settings, clock,  queue,    nullptr,     nullptr};
    std::function<void(BrowserController&)> doneReading;
    // The queue never runs a folder read, so the end of reading is set by hand. Otherwise the
    // window would stay in its reading state.
    if (folder) doneReading = [](BrowserController& w) { w.stateForTests().reading = false; };
    window = testing::rowsWindow(services, std::move(rows), folder, doneReading);
    return *window;
  }
  NoFolders folders;
  NoQueue queue;
  std::unique_ptr<BrowserController> window;
};

TEST(ColumnContentsTest, DevicesFoldersAndFiles) {
  auto disk = externalDevice("数据盘"), other = externalDevice("备份");
  // The order matters: the two devices alternate, rows 0 and 4 share the folder b/x, and "B/y"
  // differs from "b/x" in case. Row 5 lies directly at its location's top.
  std::vector<BrowserFile> rows = {hitRow(disk, "b/x/1.txt"), hitRow(other, "z/2.txt"),
                                   hitRow(disk, "B/y/3.txt"), hitRow(disk, "a/4.txt"),
                                   hitRow(disk, "b/x/5.txt"), hitRow(other, "6.txt")};
  struct Case {
    const char* name;
    ResultColumn column;
    BrowserFile selected;
    std::vector<std::string> rows;
    std::string current;
  };
  // The devices and folders columns hold one representative row per group, the first in row order,
  // and `current` names that representative rather than the selected row. Selecting rows[3] marks
  // rows[0] among the devices, because both are on the same disk. Only the files column marks the
  // selected row itself. Folders are sorted, so "." comes before "z" although its row stands
  // later.
  std::vector<Case> cases = {
      {"one representative per device, first appearance order",
       ResultColumn::devices,
       rows[3],
       {rows[0].id, rows[1].id},
       rows[0].id},
      {"the second device stands for itself by its first row",
       ResultColumn::devices,
       rows[5],
       {rows[0].id, rows[1].id},
       rows[1].id},
      {"folders of the selected device by code point: B before a before b",
       ResultColumn::folders,
       rows[4],
       {rows[2].id, rows[3].id, rows[0].id},
       rows[0].id},
      {"files of the selected folder in row order",
       ResultColumn::files,
       rows[4],
       {rows[0].id, rows[4].id},
       rows[4].id},
      {"hits at a location's top: one \".\" folder",
       ResultColumn::folders,
       rows[5],
       {rows[5].id, rows[1].id},
       rows[5].id},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ColumnContents got = contents(c.column, rows, c.selected);
    EXPECT_EQ(rowIDs(got.rows), c.rows);
    EXPECT_EQ(got.current, c.current);
  }
  // The top folder "." has no parent line.
  EXPECT_EQ(lastComponent("."), ".");
  EXPECT_EQ(parentPath("."), "");
  EXPECT_EQ(lastComponent("b/x"), "x");
  EXPECT_EQ(parentPath("b/x"), "b");
  EXPECT_EQ(parentPath("a"), "");
}

TEST(ColumnContentsTest, FallbacksWithoutRowsOrWithAStrangerSelected) {
  auto disk = externalDevice("数据盘");
  BrowserFile selected = hitRow(disk, "a/1.txt");
  // Without rows each column is empty, yet `current` still carries the selected id, so callers
  // need no special case for a missing value.
  for (ResultColumn column : kAllResultColumns) {
    SCOPED_TRACE(title(column));
    ColumnContents got = contents(column, {}, selected);
    EXPECT_TRUE(got.rows.empty());
    EXPECT_EQ(got.current, selected.id);
  }
  // Not among the rows: its device's and folder's first rows are still marked.
  std::vector<BrowserFile> rows = {hitRow(disk, "a/2.txt"), hitRow(disk, "c/3.txt")};
  EXPECT_EQ(contents(ResultColumn::devices, rows, selected).current, rows[0].id);
  EXPECT_EQ(contents(ResultColumn::folders, rows, selected).current, rows[0].id);
  // The files column follows the folder of the selected file, "a", and so lists only a/2.txt. Its
  // `current` keeps the stranger's id, which then matches none of the listed rows.
  ColumnContents files = contents(ResultColumn::files, rows, selected);
  EXPECT_EQ(rowIDs(files.rows), (std::vector<std::string>{rows[0].id}));
  EXPECT_EQ(files.current, selected.id);
}

TEST(ColumnContentsTest, FolderTextsCompareAfterCanonicalForm) {
  auto disk = externalDevice("数据盘");
  // "é" precomposed and decomposed are one text after NFC; both sort after
  // "f" ("é" U+00E9 > "f"), and "Z" comes first.
  std::vector<BrowserFile> rows = {hitRow(disk, "e\xcc\x81t\xc3\xa9/1.txt"),
                                   hitRow(disk, "f/2.txt"), hitRow(disk, "Z/3.txt"),
                                   hitRow(disk, "\xc3\xa9t\xc3\xa9/4.txt")};
  ColumnContents got = contents(ResultColumn::folders, rows, rows[1]);
  // Four rows come back, so the two spellings stay separate folders: canonical form decides the
  // order, not whether two folders are the same.
  ASSERT_EQ(got.rows.size(), 4u);
  EXPECT_EQ(got.rows[0].folder, "Z");
  // Comparing raw bytes would put the decomposed spelling before "f", because it starts with a
  // plain "e". This line fails if the normalisation is lost.
  EXPECT_EQ(got.rows[1].folder, "f");
}

TEST(ColumnContentsTest, CacheDerivesOncePerRevisionAndSelection) {
  auto disk = externalDevice("数据盘");
  std::vector<BrowserFile> rows = {hitRow(disk, "a/1.txt"), hitRow(disk, "b/2.txt")};
  ColumnContentsCache cache;
  cache.get(1, rows, rows[0]);
  // The same revision and selection again: the stored columns are returned and the count stays at
  // 1.
  cache.get(1, rows, rows[0]);
  EXPECT_EQ(cache.derivations(), 1);
  cache.get(1, rows, rows[1]);
  EXPECT_EQ(cache.derivations(), 2);
  // The rows and the selection are unchanged here; a new revision alone makes the cache derive
  // again.
  const auto& columns = cache.get(2, rows, rows[1]);
  EXPECT_EQ(cache.derivations(), 3);
  // The cached result holds all the columns at once, indexed by the raw value of the column.
  EXPECT_EQ(columns[rawValue(ResultColumn::files)].current, rows[1].id);
  // Raw values outside the known columns give nullopt on both sides of the range, so a stored
  // number can be converted without a check beforehand.
  EXPECT_EQ(resultColumnFrom(3), std::nullopt);
  EXPECT_EQ(resultColumnFrom(-1), std::nullopt);
  EXPECT_EQ(maximumWidth(ResultColumn::devices), 175);
  EXPECT_EQ(maximumWidth(ResultColumn::folders), 220);
  // The files column has no upper limit, unlike the two others.
  EXPECT_EQ(maximumWidth(ResultColumn::files), std::nullopt);
}

TEST(GridFormulaTest, ColumnsFromWidthAndIconSize) {
  struct Case {
    double width, size;
    int columns;
  };
  // The expected counts all fit floor((width - 24) / (size + 70)) with a minimum of 1. At size 62,
  // width 287 gives 263 / 132, so 1, and 288 gives 264 / 132, exactly 2. Widths too small for a
  // single cell, even negative ones, still give one column, which keeps later divisions by the
  // count valid.
  std::vector<Case> cases = {{1051, 62, 7}, {1081, 62, 8}, {155, 62, 1}, {800, 144, 3},
                             {800, 62, 5},  {1000, 62, 7}, {287, 62, 1}, {288, 62, 2},
                             {20, 62, 1},   {-5, 62, 1},   {800, 70, 5}, {800, 94, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " at " + std::to_string(c.size));
    EXPECT_EQ(gridColumnCount(c.width, c.size), c.columns);
  }
  // 752 points remain for 5 columns, 150.4 each: the width is not rounded to whole points.
  EXPECT_DOUBLE_EQ(gridColumnWidth(800, 5), (800 - 24 - 24) / 5.0);
}

TEST(GridFormulaTest, GridColumnsWrittenOnlyOnChange) {
  Fixture f;
  BrowserController& w = f.open({});
  int changes = 0;
  // Connected after the window is open, so signals from opening it are not counted.
  QObject::connect(&w, &BrowserController::changed, [&] { ++changes; });
  struct Step {
    double width, size;
    int columns;
  };
  for (Step step : {Step{1051, 62, 7}, Step{1081, 62, 8}, Step{1090, 62, 8}, Step{155, 62, 1},
                    Step{800, 144, 3}}) {
    // Runs on every change of width, so an unchanged count must not emit `changed`. The steps give
    // 7, 8, 8, 1 and 3, and only the repeated 8 stays silent.
    w.setGridColumns(gridColumnCount(step.width, step.size));
    EXPECT_EQ(w.state().gridColumns, step.columns);
  }
  EXPECT_EQ(changes, 4);  // 1090 keeps 8 columns
}

TEST(RowHeightTest, StepsPinchAndSnapping) {
  struct Case {
    const char* name;
    double got, expected;
  };
  // Results snap to even heights and stay within 18 to 48. Half steps round away from zero: 21 - 2
  // = 19 becomes 20 and 21 + 2 = 23 becomes 24. A pinch multiplies first: 20 * 1.26 = 25.2 snaps
  // to 26, 20 * 3 = 60 is cut to 48, and 20 * 0.5 = 10 is raised to 18.
  std::vector<Case> cases = {
      {"minus from 20", stepRowHeight(20, -2), 18},
      {"minus from 18 stays", stepRowHeight(18, -2), 18},
      {"plus from 46", stepRowHeight(46, 2), 48},
      {"minus from 21", stepRowHeight(21, -2), 20},
      {"plus from 21", stepRowHeight(21, 2), 24},
      {"pinch 1.26 from 20", pinchRowHeight(20, 1.26), 26},
      {"pinch 3 from 20", pinchRowHeight(20, 3), 48},
      {"pinch 0.5 from 20", pinchRowHeight(20, 0.5), 18},
      {"pinch 1.05 from 20, half away from zero", pinchRowHeight(20, 1.05), 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exact comparison of doubles is fine here, since the results are small whole numbers.
    EXPECT_EQ(c.got, c.expected);
  }
  EXPECT_EQ(rowHeightText(20), "20 pt");
  // The fraction is cut off, not rounded: 21.7 shows as 21.
  EXPECT_EQ(rowHeightText(21.7), "21 pt");
}

TEST(RowHeightTest, OnePinchScalesFromItsStart) {
  Fixture f;
  BrowserController& w = f.open({});
  // The factor is measured from the start of the gesture, and the first call stores the height at
  // that moment in `zoomStart`. Here 20 * 1.26 = 25.2 gives 26.
  w.pinch(1.26);
  EXPECT_EQ(w.state().rowHeight, 26);
  EXPECT_EQ(w.state().zoomStart, 20);
  w.pinch(1.05);  // from 20 again, not from 26
  // 20 * 1.05 = 21 snaps to 22. Scaling the current 26 instead would give 27.3 and snap to 28, so
  // the heights would drift during a gesture.
  EXPECT_EQ(w.state().rowHeight, 22);
  // Ending the gesture clears the start. Without this call the next pinch would still scale from
  // 20.
  w.pinchEnded();
  EXPECT_FALSE(w.state().zoomStart);
  w.pinch(1.2);  // a new pinch starts at 22
  // 22 * 1.2 = 26.4, which snaps to 26.
  EXPECT_EQ(w.state().rowHeight, 26);
  w.stepRows(-2);
  EXPECT_EQ(w.state().rowHeight, 24);
}

TEST(ColumnOptionsTest, TogglesForSearchAndFolder) {
  auto titles = [](const std::vector<ColumnToggle>& toggles) {
    std::vector<std::string> out;
    for (const auto& t : toggles) out.push_back(t.title);
    return out;
  };
  auto search = columnToggles({}, false);
  EXPECT_EQ(titles(search),
            (std::vector<std::string>{"设备", "类型", "大小", "修改日期", "扩展名", "所在目录"}));
  auto folder = columnToggles({}, true);
  // A shown folder offers nine toggles against six for a search. With default choices the first
  // four are on.
  EXPECT_EQ(folder.size(), 9u);
  std::vector<bool> on;
  for (const auto& t : folder) on.push_back(t.on);
  EXPECT_EQ(on, (std::vector<bool>{true, true, true, true, false, false, false, false, false}));

  Fixture f;
  BrowserController& w = f.open({}, "/home/u");
  // `toggledColumns` only computes the new choices, and `setColumns` stores them. The second call
  // has to start from the updated state, or the first toggle would be lost.
  w.setColumns(toggledColumns(w.state().columns, browser::FileColumn::device, false));
  w.setColumns(toggledColumns(w.state().columns, browser::FileColumn::opened, true));
  auto changed = columnToggles(w.state().columns, true);
  // Positions follow the folder list of toggles: index 0 is the device column just hidden, index 8
  // the opened column just shown.
  EXPECT_FALSE(changed[0].on);
  EXPECT_TRUE(changed[8].on);
  // The name cannot be hidden.
  EXPECT_EQ(toggledColumns({}, browser::FileColumn::name, false), browser::ColumnChoices{});
  // The counter rises with each reset, so a reset can be noticed even apart from the choices
  // themselves. Only the difference is checked, not the starting value.
  int reset = w.state().columnReset;
  w.resetColumns();
  EXPECT_EQ(w.state().columnReset, reset + 1);
  auto back = columnToggles(w.state().columns, true);
  EXPECT_TRUE(back[0].on);
  EXPECT_FALSE(back[8].on);
  w.setGrouping("类型");
  EXPECT_EQ(w.state().grouping, "类型");
  // An unknown grouping name is ignored and the previous grouping stays.
  w.setGrouping("无此分组");
  EXPECT_EQ(w.state().grouping, "类型");
}

TEST(ExpansionTest, CollapseForgetsWhatLiesBelow) {
  struct Case {
    const char* name;
    bool folderShown;
    BrowserFile row;
    std::set<std::string> before, after;
  };
  // "/ab" shares its first characters with "/a" but does not lie below it. It is there to catch a
  // plain prefix comparison, which would forget it along with "/a/b".
  std::set<std::string> three = {"/a", "/a/b", "/ab"};
  // Collapsing removes the folder and its descendants, so expanding it again starts with
  // everything below closed. Expanding adds the one path. Files, and any row of a search, leave
  // the set alone.
  std::vector<Case> cases = {
      {"collapsing /a leaves /ab", true, pathRow("/a", true), three, {"/ab"}},
      {"expanding /c adds it", true, pathRow("/c", true), three, {"/a", "/a/b", "/ab", "/c"}},
      {"a file row changes nothing", true, pathRow("/f.txt", false), three, three},
      {"a search row changes nothing", false, hitRow(externalDevice("数据盘"), "a", true), three,
       three},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    BrowserController& w = c.folderShown ? f.open({c.row}, "/") : f.open({c.row});
    // The set is written directly, since building it by toggling would need a row for each path.
    w.stateForTests().expanded = c.before;
    w.toggleExpansion(c.row);
    EXPECT_EQ(w.state().expanded, c.after);
  }
}

TEST(ColumnKeysTest, ArrowsInTheColumnBrowser) {
  auto disk = externalDevice("数据盘"), other = externalDevice("备份");
  std::vector<BrowserFile> rows = {hitRow(disk, "a/1.txt"), hitRow(disk, "a/2.txt"),
                                   hitRow(disk, "b/3.txt"), hitRow(other, "c/4.txt")};
  struct Case {
    const char* name;
    ResultColumn active;
    size_t selected;
    int64_t step;
    bool horizontal;
    ResultColumn activeAfter;
    std::string selectedAfter;
  };
  // Left and Right change only the active column and keep the selection. Up and Down move by one
  // entry of the active column and select its first row: from rows[1] in folder "a", Down skips to
  // rows[2], the first of "b", and from rows[0] in devices it goes to rows[3]. Nothing wraps
  // around at either end.
  std::vector<Case> cases = {
      {"Left in devices does nothing", ResultColumn::devices, 0, -1, true, ResultColumn::devices,
       rows[0].id},
      {"Right in files does nothing", ResultColumn::files, 0, 1, true, ResultColumn::files,
       rows[0].id},
      {"Left from files to folders", ResultColumn::files, 1, -1, true, ResultColumn::folders,
       rows[1].id},
      {"Down in files: next file", ResultColumn::files, 0, 1, false, ResultColumn::files,
       rows[1].id},
      {"Down in folders: first row of the next folder", ResultColumn::folders, 1, 1, false,
       ResultColumn::folders, rows[2].id},
      {"Down in devices: the next device", ResultColumn::devices, 0, 1, false,
       ResultColumn::devices, rows[3].id},
      {"Down on the last device does nothing", ResultColumn::devices, 3, 1, false,
       ResultColumn::devices, rows[3].id},
      {"Up on the first folder does nothing", ResultColumn::folders, 0, -1, false,
       ResultColumn::folders, rows[0].id},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    BrowserController& w = f.open(rows);
    // A reference into the controller, so the checks after the move read its live state and not a
    // snapshot.
    WindowState& s = w.stateForTests();
    s.mode = ResultMode::columns;
    s.activeColumn = c.active;
    s.selected = FileSelection(rows[c.selected].id);
    w.moveInColumns(c.step, c.horizontal);
    EXPECT_EQ(s.activeColumn, c.activeAfter);
    EXPECT_EQ(s.selected.primary, c.selectedAfter);
    // Moving replaces the selection, it does not extend it.
    EXPECT_EQ(s.selected.ids.size(), 1u);
  }
}

TEST(ColumnKeysTest, DownPastTheLastFileAsksForMoreOnlyWithAPage) {
  auto disk = externalDevice("数据盘");
  std::vector<BrowserFile> rows = {hitRow(disk, "a/1.txt"), hitRow(disk, "a/2.txt")};
  struct Case {
    const char* name;
    bool page;
    int64_t total;
    bool collecting;
    int64_t limitAfter;
  };
  // The limit starts at 500 and grows to 1000. That takes all three: rows that come from a page, a
  // folder total above the current limit (900 > 500, but not 500 > 500), and no fetch already
  // under way. The last condition keeps repeated key presses from raising the limit again and
  // again.
  std::vector<Case> cases = {
      {"a page and a larger folder raise the limit", true, 900, false, 1000},
      {"the folder holds no more", true, 500, false, 500},
      {"a page is being fetched", true, 900, true, 500},
      {"all hits loaded: no page", false, 900, false, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    BrowserController& w = f.open(rows);
    WindowState& s = w.stateForTests();
    s.mode = ResultMode::columns;
    // Setting the column rows is what makes this a paged state; without it the window works on the
    // full list of hits.
    if (c.page) s.browser.setColumnRows(rows);
    s.folderTotal = c.total;
    s.collectingFolders = c.collecting;
    s.selected = FileSelection(rows[1].id);
    w.moveInColumns(1, false);
    EXPECT_EQ(s.columnLimit, c.limitAfter);
    // `advanceFrom` is set exactly when the limit was raised. It records that a move is still due,
    // while the selection stays on the last file for now.
    EXPECT_EQ(s.advanceFrom.has_value(), c.limitAfter > 500);
    EXPECT_EQ(s.selected.primary, rows[1].id);
  }
}

TEST(EmptyStateTest, MessagesByState) {
  sources::SavedFolder saved;
  saved.id = QUuid::createUuid();
  saved.path = "/home/u";
  saved.location = sources::StorageKind::mac;
  struct Case {
    const char* name;
    std::optional<std::string> folder;
    bool withSavedFolder;
    std::function<void(WindowState&)> setup;
    EmptyFacts facts;
    EmptyMessage expected;
  };
  auto none = [](WindowState&) {};
  // Shown folders and searches are decided separately. A folder gives its placeholder, except in
  // columns without an error. For a search, running wins over an opening catalogue, and a failed
  // query wins over that catalogue too. A scope without any saved folder is unavailable. Text
  // still being indexed does not change the message here; it only changes the wording of the empty
  // result.
  std::vector<Case> cases = {
      {"empty folder in columns: no message",
       "/home/u",
       false,
       [](WindowState& s) { s.mode = ResultMode::columns; },
       {},
       EmptyMessage::none},
      {"empty folder in the list: the placeholder",
       "/home/u",
       false,
       none,
       {},
       EmptyMessage::folderPlaceholder},
      {"failed folder in columns: the placeholder",
       "/home/u",
       false,
       [](WindowState& s) {
         s.mode = ResultMode::columns;
         s.directoryError = "权限不足";
       },
       {},
       EmptyMessage::folderPlaceholder},
      {"searching wins over opening",
       std::nullopt,
       true,
       [](WindowState& s) { s.searching = true; },
       {.opening = true},
       EmptyMessage::searching},
      {"a searched catalogue opening",
       std::nullopt,
       true,
       none,
       {.opening = true},
       EmptyMessage::organising},
      // The query's failure is its answer: no catalogue changes it.
      {"a failed query while a catalogue opens",
       std::nullopt,
       true,
       [](WindowState& s) { s.searchError = "搜索条件无效，请检查引号、单位、日期和运算符"; },
       {.opening = true},
       EmptyMessage::emptyResults},
      {"a content search over text still indexed",
       std::nullopt,
       true,
       none,
       {.indexingText = true},
       EmptyMessage::emptyResults},
      {"nothing searchable in the scope",
       std::nullopt,
       false,
       none,
       {},
       EmptyMessage::unavailableScope},
      {"searchable, nothing found", std::nullopt, true, none, {}, EmptyMessage::emptyResults},
      {"within a folder whose name is not UTF-8, also while indexing",
       std::nullopt,
       true,
       [](WindowState& s) { s.browser.scope = browser::Scope::withinFolder("/home/u/\xc8\xfd"); },
       {true, false},
       EmptyMessage::undecodableFolder},
      {"within an ordinary folder, nothing found",
       std::nullopt,
       true,
       [](WindowState& s) { s.browser.scope = browser::Scope::withinFolder("/home/u/三"); },
       {},
       EmptyMessage::emptyResults},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The registry is filled before the window opens, so the window never sees it without the
    // saved folder.
    if (c.withSavedFolder) f.registry.folderList = {saved};
    BrowserController& w = f.open({}, c.folder);
    // Runs after opening, so the state set here is not overwritten by the window's own start.
    c.setup(w.stateForTests());
    EXPECT_EQ(emptyMessage(w.state(), c.facts), c.expected);
  }
  // Rows present: no message at all, whatever searching says.
  Fixture f;
  BrowserController& w = f.open({pathRow("/home/u/a.txt", false)});
  // Even a running search gives no message while rows are on screen, so results stay visible
  // during a new search.
  w.stateForTests().searching = true;
  EXPECT_EQ(emptyMessage(w.state(), {}), EmptyMessage::none);
}

TEST(EmptyStateTest, FolderPlaceholderFormsAndTheirButtons) {
  Fixture f;
  BrowserController& w = f.open({}, "/home/u");
  WindowState& s = w.stateForTests();
  // Reading has two forms: quiet until `showProgress` is set, and visible after that.
  s.reading = true;
  EXPECT_EQ(folderPlaceholder(s), FolderPlaceholder::readingQuiet);
  s.showProgress = true;
  EXPECT_EQ(folderPlaceholder(s), FolderPlaceholder::reading);
  // `showProgress` stays true on purpose: once reading has ended, the flag no longer matters and
  // the error decides.
  s.reading = false;
  s.directoryError = "无法读取";
  EXPECT_EQ(folderPlaceholder(s), FolderPlaceholder::error);
  // The error has to go first, because it would hide both the empty and the filtered form.
  s.directoryError.reset();
  EXPECT_EQ(folderPlaceholder(s), FolderPlaceholder::empty);
  // The filter text is kept in the browser's query. A non-empty query turns "empty" into
  // "filtered", and clearing it brings "empty" back.
  w.filterFolder("zz");
  EXPECT_EQ(folderPlaceholder(s), FolderPlaceholder::filtered);
  w.clearFolderFilter();
  EXPECT_EQ(s.browser.query, "");
  EXPECT_EQ(folderPlaceholder(s), FolderPlaceholder::empty);
  // A refresh is requested by raising the revision by one. The starting value is read first,
  // because the filter calls above may have changed it.
  int64_t revision = s.refreshRevision;
  w.refreshFolder();
  EXPECT_EQ(s.refreshRevision, revision + 1);
}

TEST(EmptyStateTest, EmptyResultTexts) {
  struct Case {
    const char* name;
    std::optional<std::string> error;
    bool queryError;
    bool onlineOnly;
    bool indexingText;
    std::string title, subtitle;
  };
  // An error is looked at first and its text becomes the title; `queryError` then decides whether
  // the hint mentions the index. A regular expression's fault swaps places: a fixed title, with
  // the library's message below. Without an error, indexing in progress wins over the online-only
  // hint, and the general advice comes last.
  std::vector<Case> cases = {
      {"failed search", "搜索结果不完整，请刷新", false, false, false, "搜索结果不完整，请刷新",
       "请检查「搜索与索引」和搜索条件"},
      {"failed search with 仅在线", "搜索结果不完整，请刷新", false, true, false,
       "搜索结果不完整，请刷新", "请检查「搜索与索引」和搜索条件"},
      // The query's own fault points at the query, not at the index.
      {"invalid query", "搜索条件无效，请检查引号、单位、日期和运算符", true, false, true,
       "搜索条件无效，请检查引号、单位、日期和运算符", "请检查搜索条件"},
      // A regular expression's fault is told in the library's words.
      {"invalid regular expression with 仅在线", "missing ]: [a-z", true, true, false,
       "正则表达式无效", "missing ]: [a-z"},
      {"仅在线 without error", std::nullopt, false, true, false, "没有符合条件的文件",
       "关闭「仅在线」可查看离线缓存"},
      // What is indexed so far holds nothing: more may come.
      {"text still indexed", std::nullopt, false, true, true, "没有符合条件的文件",
       "正文索引进行中，结果会陆续增加"},
      {"plain", std::nullopt, false, false, false, "没有符合条件的文件",
       "试试其他关键词或存储位置"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    BrowserController& w = f.open({});
    w.stateForTests().searchError = c.error;
    w.stateForTests().queryError = c.queryError;
    w.stateForTests().browser.onlineOnly = c.onlineOnly;
    // The second argument says whether a searched location could not be read. It stays false here,
    // and the registry tests cover the other value.
    auto text = emptyResultsText(w.state(), false, c.indexingText);
    EXPECT_EQ(text.title, c.title);
    EXPECT_EQ(text.subtitle, c.subtitle);
  }
  Fixture f;
  BrowserController& w = f.open({});
  // Showing all files has to lift this filter as well as the scope and the query; otherwise "all"
  // would still leave offline files out.
  w.stateForTests().browser.onlineOnly = true;
  w.showAllFiles();
  EXPECT_FALSE(w.state().browser.onlineOnly);
  EXPECT_TRUE(w.state().browser.scope.is<browser::Scope::All>());
  EXPECT_EQ(w.state().browser.query, "");
  w.openSearchSettings();
  EXPECT_TRUE(w.state().settings);
}

TEST(ModeViewTest, ViewsByModeAndSelection) {
  struct Case {
    ResultMode mode;
    bool folder, selected;
    ModeView view;
  };
  // In columns mode a shown folder gets its own view and needs no selection. A search in columns
  // needs a selected row, because the columns are built around it, and shows nothing without one.
  // The gallery also shows nothing when a search has no selection.
  std::vector<Case> cases = {
      {ResultMode::icons, false, false, ModeView::icons},
      {ResultMode::list, true, false, ModeView::list},
      {ResultMode::columns, true, false, ModeView::directoryColumns},
      {ResultMode::columns, false, true, ModeView::columnView},
      {ResultMode::columns, false, false, ModeView::nothing},
      {ResultMode::gallery, true, true, ModeView::gallery},
      {ResultMode::gallery, false, false, ModeView::nothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(rawValue(c.mode));
    EXPECT_EQ(modeView(c.mode, c.folder, c.selected), c.view);
  }
}

TEST(FolderChainTest, ColumnsTitlesAndLocations) {
  // Each folder but the last becomes a column whose selected entry is the next folder, so three
  // paths give two columns. A lone root has no next folder and gives none.
  auto chain = folderChain({"/", "/home", "/home/u"});
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0].url, "/");
  EXPECT_EQ(chain[0].selected, "/home");
  EXPECT_EQ(chain[1].selected, "/home/u");
  EXPECT_TRUE(folderChain({"/"}).empty());
  // The root has no last component to show, so it gets a fixed title.
  EXPECT_EQ(folderColumnTitle("/"), "计算机");
  EXPECT_EQ(folderColumnTitle("/home/u"), "u");
  BrowserFile row = hitRow(externalDevice("数据盘"), "照片/2024/a.jpg");
  // The flag leaves out the device name, which a row in a shown folder does not need. The path is
  // the folder of the file, without its name.
  EXPECT_EQ(galleryLocation(row, false), "数据盘 / 照片/2024");
  EXPECT_EQ(galleryLocation(row, true), "照片/2024");
  EXPECT_STREQ(hiddenItemsSymbol(true), "eye");
  EXPECT_STREQ(hiddenItemsSymbol(false), "eye.slash");
}

// Each call makes a new id, so two saved folders differ even when their paths are the same.
sources::SavedFolder savedOnComputer(const std::string& path) {
  return sources::SavedFolder{QUuid::createUuid(),       path, {}, std::nullopt, 1,
                              sources::StorageKind::mac, false};
}

TEST(RegistryWorkTest, RefreshesAndStatusTextsDecideTheEmptyResult) {
  Fixture f;
  const auto data = savedOnComputer("/data"), photos = savedOnComputer("/photos");
  // Both folders are in the window's scope. The cases below tell them apart by whether their
  // catalogue is open.
  f.registry.folderList = {data, photos};
  BrowserController& w = f.open({});
  struct Case {
    const char* name;
    std::set<QUuid> running;
    std::map<QUuid, std::string> errors;
    std::vector<std::string> unavailable;
    EmptyMessage message;
    bool unreadable;
  };
  // Only `data` gets an open catalogue. That is why a running `photos` gives "organising" while a
  // running `data` still gives the ordinary empty result.
  testing::openSource(f.registry, data);
  // `message` and `unreadable` vary independently: failed updates and locations that did not open
  // keep the empty result and only add the hint to check access.
  const std::vector<Case> cases = {
      {"nothing runs, nothing failed", {}, {}, {}, EmptyMessage::emptyResults, false},
      {"a searched catalogue opening", {photos.id}, {}, {}, EmptyMessage::organising, false},
      // Its catalogue is open: an update does not hold back the answer.
      {"a searched open location refreshing", {data.id}, {}, {}, EmptyMessage::emptyResults, false},
      {"a location outside the scope refreshing",
       {QUuid::createUuid()},
       {},
       {},
       EmptyMessage::emptyResults,
       false},
      {"a stopped update", {}, {{data.id, "无法读取"}}, {}, EmptyMessage::emptyResults, true},
      {"an automatic location that did not open",
       {},
       {},
       {"/media/坏盘"},
       EmptyMessage::emptyResults,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The window is shared by all the cases, so all three registry fields are assigned each time.
    // Leaving one out would carry a previous case's value over.
    f.registry.running = c.running;
    f.registry.errorMap = c.errors;
    f.registry.unavailableList = c.unavailable;
    EXPECT_EQ(emptyMessage(w.state(), emptyFacts(w.state(), f.registry)), c.message);
    EXPECT_EQ(unreadableLocations(w.state(), f.registry), c.unreadable);
    // The text takes its access hint straight from `unreadableLocations`, so the two have to agree
    // in every case.
    EXPECT_EQ(emptyResultsText(w.state(), unreadableLocations(w.state(), f.registry)).checkAccess,
              c.unreadable);
  }
  // While the search itself runs, a refresh does not replace "正在搜索…".
  f.registry.running = {data.id};
  // Set last, because it stays on the shared window and would turn every earlier case into
  // "searching".
  w.stateForTests().searching = true;
  EXPECT_EQ(emptyMessage(w.state(), emptyFacts(w.state(), f.registry)), EmptyMessage::searching);
}

TEST(RegistryWorkTest, RefreshAllUpdatesEverySearchedLocationAndRenewsTheShares) {
  Fixture f;
  const auto data = savedOnComputer("/data"), photos = savedOnComputer("/photos");
  f.registry.folderList = {data, photos};
  BrowserController& w = f.open({});
  // The revision is a fresh id after each renewal, so the check can only ask whether it differs,
  // not whether it grew.
  const QUuid before = f.registry.sharesRevision();
  w.refreshLocations();
  // The locations are refreshed once each, in the order of the saved folder list.
  EXPECT_EQ(f.registry.refreshed, (std::vector<QUuid>{data.id, photos.id}));
  EXPECT_NE(f.registry.sharesRevision(), before);
  // A scope covering no saved folder refreshes none, but the shares still.
  Fixture none;
  BrowserController& empty = none.open({});
  const QUuid was = none.registry.sharesRevision();
  empty.refreshLocations();
  // Together with the next check this shows that renewing the shares does not depend on finding a
  // location to refresh.
  EXPECT_TRUE(none.registry.refreshed.empty());
  EXPECT_NE(none.registry.sharesRevision(), was);
}

}  // namespace
}  // namespace pw::window
