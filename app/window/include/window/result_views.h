// The pure side of the result views: the three columns of the column
// browser derived from the shown rows, the icon grid's column count, the row
// height steps of the list, the toggles of the list options, and which view
// and which empty-state message the result area shows. No widgets; the views
// in app/results_ui draw what these decide.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "browser/browser_file.h"
#include "browser/file_table.h"
#include "window/result_mode.h"

namespace pw::window {

struct WindowState;
class SourceRegistry;
using browser::BrowserFile;

// The column browser's columns in order.
inline constexpr std::array<ResultColumn, 3> kAllResultColumns = {
    ResultColumn::devices, ResultColumn::folders, ResultColumn::files};
inline int rawValue(ResultColumn column) { return static_cast<int>(column); }
// The column of a raw value 0 to 2; none for any other number.
std::optional<ResultColumn> resultColumnFrom(int raw);
// "设备", "所在目录", "文件".
const char* title(ResultColumn column);
// The widest a column may grow (175 and 220 points); none for the files,
// which take what is left.
std::optional<int> maximumWidth(ResultColumn column);

// One column's rows in display order and the id standing for the selected
// row in it.
struct ColumnContents {
  std::vector<BrowserFile> rows;
  std::string current;
};

// The rows of `column` derived from `rows` (display order) for the selected
// row: one representative per device; one per folder of the selected device,
// folder texts by code point of their NFC form; the files of the selected
// folder. Never fails: `current` falls back to the selected row's id.
ColumnContents contents(ResultColumn column, const std::vector<BrowserFile>& rows,
                        const BrowserFile& selected);

// The three columns, derived again only when the row revision or the
// selected row changed since the last call.
class ColumnContentsCache {
 public:
  const std::array<ColumnContents, 3>& get(int64_t revision, const std::vector<BrowserFile>& rows,
                                           const BrowserFile& selected);
  // How often the columns were derived (each call of contents counts once).
  int64_t derivations() const { return derivations_; }

 private:
  std::optional<int64_t> revision_;
  std::optional<BrowserFile> selected_;
  std::array<ColumnContents, 3> columns_;
  int64_t derivations_ = 0;
};

// The last path component of a folder text ("a/b" -> "b", "." -> ".") and
// its parent ("a/b" -> "a", "b" -> "").
std::string lastComponent(const std::string& folder);
std::string parentPath(const std::string& folder);

// Icon grid: the number of columns for the offered width and icon size,
// trunc((width - 24) / (iconSize + 70)), at least 1.
int gridColumnCount(double width, double iconSize);
// The width of one grid column for that count: (width - 24 - 6 (n - 1)) / n.
double gridColumnWidth(double width, int columns);

// List row heights: even values from 18 to 48, halves rounded away from 0.
double snapRowHeight(double height);
// The size buttons: one step of `delta` (-2 or +2) from `height`.
double stepRowHeight(double height, int delta);
// A pinch of magnification `m` from the height the pinch began at.
double pinchRowHeight(double start, double magnification);
// "20 pt": the integer part of the height.
std::string rowHeightText(double height);

// One column toggle of the list options: every column after the name, the
// local-only ones only while a folder is shown.
struct ColumnToggle {
  browser::FileColumn column;
  std::string title;
  bool on = false;
};
std::vector<ColumnToggle> columnToggles(const browser::ColumnChoices& choices, bool folderShown);
// The choices after switching `column` on or off.
browser::ColumnChoices toggledColumns(browser::ColumnChoices choices, browser::FileColumn column,
                                      bool on);

// Which view the result area shows for the window's mode.
enum class ModeView { icons, list, directoryColumns, columnView, gallery, nothing };
ModeView modeView(ResultMode mode, bool folderShown, bool rowSelected);

// The message layered over the mode view while there are no rows.
enum class EmptyMessage {
  none,               // rows shown, or an empty folder in the columns mode
  folderPlaceholder,  // the browsed folder's placeholder, background menu
  searching,          // "正在搜索…"
  organising,         // "正在整理文件，结果会陆续显示…"
  unavailableScope,   // "此范围暂时无法搜索"
  undecodableFolder,  // "此文件夹无法搜索": its name is not UTF-8
  emptyResults,       // the search found nothing
};
// What decides the message beyond the window state. Only work that can
// still change the answer counts: a refresh of an open catalogue does not
// hold back what it answered. A within-folder whose path is not UTF-8 holds
// nothing a catalogue can hold (such names are not catalogued), which the
// message says rather than that nothing was found.
struct EmptyFacts {
  // The scope's within-folder lies in an excluded path.
  bool withinExcluded = false;
  // Not every catalogue of the scope is open and complete yet: the saved
  // locations are being restored, or a searched one is being opened or built
  // for the first time.
  bool opening = false;
  // A content search over a searched location whose text is still being
  // indexed: it answers from what is indexed so far.
  bool indexingText = false;
};
// A failed search shows its failure at once, whatever runs; a catalogue
// being opened shows the working state; an empty answer is final otherwise.
EmptyMessage emptyMessage(const WindowState& state, const EmptyFacts& facts);
// Those facts as `registry` reports them for the window's scope.
EmptyFacts emptyFacts(const WindowState& state, const SourceRegistry& registry);
// Their `opening` alone.
bool openingLocations(const WindowState& state, const SourceRegistry& registry);

// The folder placeholder's four forms, in the order they are decided.
enum class FolderPlaceholder { reading, readingQuiet, error, filtered, empty };
FolderPlaceholder folderPlaceholder(const WindowState& state);

// The texts of the empty search result.
struct EmptyResultsText {
  std::string title;
  std::string subtitle;
  bool checkAccess = false;  // "部分位置无法读取，检查权限" is offered
};
// `unreadable`: some location reports an error, is unavailable or skipped
// entries; `indexingText`: the text searched is still being indexed.
EmptyResultsText emptyResultsText(const WindowState& state, bool unreadable,
                                  bool indexingText = false);
// Whether that is so: `registry` reports a stopped update or an automatic
// location it could not open, or a catalogue of the scope skipped entries.
bool unreadableLocations(const WindowState& state, const SourceRegistry& registry);

// The hidden-items toggle's symbol: "eye" while hidden items show.
const char* hiddenItemsSymbol(bool showHidden);

// The column chain of a browsed folder: one folder column per ancestor but
// the last, each marking the next ancestor.
struct FolderColumnSpec {
  std::string url;
  std::string selected;
};
std::vector<FolderColumnSpec> folderChain(const std::vector<std::string>& ancestors);
// "计算机" for "/", else the last path component.
std::string folderColumnTitle(const std::string& path);

// The gallery's location line: "<device> / <folder>" for search hits, the
// folder alone in a browsed folder.
std::string galleryLocation(const BrowserFile& row, bool folderShown);

}  // namespace pw::window
