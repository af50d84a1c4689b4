// The vocabulary and the decisions of the list display: its columns, the
// text of a name cell, the mapping of files and group headers onto table
// rows, and what a new table value requires of the view (a rebuilt mapping,
// a reload, a new sort indicator). Widgets only carry these out.
#pragma once

#include <QString>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "browser/browser_file.h"
#include "browser/sort_order.h"

namespace pw::browser {

enum class FileColumn { name, device, kind, size, date, ext, folder, created, added, opened };

inline constexpr FileColumn kAllColumns[] = {
    FileColumn::name,  FileColumn::device, FileColumn::kind,   FileColumn::size,
    FileColumn::date,  FileColumn::ext,    FileColumn::folder, FileColumn::created,
    FileColumn::added, FileColumn::opened};

// "name", "device" … (identifiers of columns, cells and menu items).
const char* rawValue(FileColumn column);
// The column whose raw value is exactly `raw`.
std::optional<FileColumn> columnNamed(const std::string& raw);
// Header text: "名称", "设备", "类型", "大小", "修改日期", "扩展名", "所在目录",
// "创建日期", "添加日期", "访问日期".
const char* title(FileColumn column);
// Default width in device-independent pixels.
int defaultWidth(FileColumn column);
// Created, added and opened dates: not shown or offered while searching.
bool localOnly(FileColumn column);
// The column's sort key in its default direction (only size starts
// descending).
SortDescriptor comparator(FileColumn column);
// The column whose key sorts on `field`, if any.
std::optional<FileColumn> columnSorting(RowField field);

// The user's choice per column, by raw value; a column not named is
// automatic.
enum class ColumnVisibility { automatic, visible, hidden };
using ColumnChoices = std::map<std::string, ColumnVisibility>;

// Name always; automatic: the first five columns; else as chosen.
bool isVisible(FileColumn column, const ColumnChoices& choices);
// The columns shown, in declaration order; local-only ones never while
// searching.
std::vector<FileColumn> wantedColumns(const ColumnChoices& choices, bool searching);

// The one key a click on `column`'s header sorts by: the column's default,
// or the reverse of the current direction when it already sorts first.
std::vector<SortDescriptor> sortForHeaderClick(FileColumn column,
                                               const std::vector<SortDescriptor>& current);

// An item of the header's menu.
struct HeaderMenuItem {
  FileColumn column;
  bool checked = false;  // the column is shown
  bool enabled = true;   // the name column cannot be hidden
  friend bool operator==(const HeaderMenuItem&, const HeaderMenuItem&) = default;
};
std::vector<HeaderMenuItem> headerMenu(const std::vector<FileColumn>& shown, bool searching);

// Point size of the cell font for rows `rowHeight` high: 13 at 20, up to 17.
double cellFontSize(double rowHeight);
// Left offset of a name cell's icon: (depth + 1) × 16, 0 while searching.
int nameIndent(int depth, bool searching);

// The text of a name cell and the runs that colour it. Offsets are UTF-16
// positions in `text`.
struct NameCellText {
  QString text;
  bool styled = false;       // else plain text: the name alone
  qsizetype prefixEnd = 0;   // "★ " and "离线  " in orange before this
  std::optional<int> label;  // colour index of the "● " dot after the prefix
  std::optional<std::pair<qsizetype, qsizetype>> highlight;  // start, length
  std::optional<qsizetype> folderStart;  // the folder suffix, secondary colour, from here
};

// The name cell of `file`. `labelColours` is the number of label colours
// (the dot shows for 0 < number < labelColours). The highlight is the first
// occurrence, ignoring case and accents, of the first piece of `keyword`
// without ":"; only that piece is tried.
NameCellText nameCellText(const BrowserFile& file, bool starred, bool offline,
                          const std::string& keyword, bool showFolder, int labelColours);

// The table rows of files under group headers: each header row (-1 in rows)
// precedes the file it is recorded for. All empty without headers or files,
// the mapping then being the identity.
struct TableRowMap {
  std::vector<int> rows;              // table row -> file index, -1 for a header
  std::vector<int> positions;         // file index -> table row
  std::map<int, std::string> titles;  // table row -> header title

  static TableRowMap build(size_t files, const std::map<int64_t, std::string>& headers);
  size_t rowCount(size_t files) const { return rows.empty() ? files : rows.size(); }
  // The file a table row shows, none for headers and rows past the data.
  std::optional<size_t> file(int row, size_t files) const;
  // The table row of file `index`.
  int row(size_t index) const { return positions.empty() ? int(index) : positions[index]; }
};

// The parts of a table value that decide what the view has to redo.
struct TableState {
  int64_t revision = 0;
  std::map<int64_t, std::string> headers;
  std::set<std::string> expanded;
  double rowHeight = 24;
  std::vector<FileColumn> columns;  // wanted columns
  std::set<std::string> offlineRoots;
  std::set<std::string> starred;
  bool searching = false;
};

struct TableChanges {
  bool data = false;       // rebuild the row mapping
  bool rowHeight = false;  // keep the first visible row at the top
  bool reload = false;
};
// What going from `previous` (none before the first update) to `next` needs.
TableChanges tableChanges(const std::optional<TableState>& previous, const TableState& next);

}  // namespace pw::browser
