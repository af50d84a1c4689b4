/*
 * Holds the decisions behind the file table: which columns appear, how a header click sorts, what
 * a name cell says, which file a table row stands for and what must be refreshed. Facts about
 * columns come from kColumns, and the functions work from their arguments. The one thing kept
 * between calls is the search that findLoosely stores for each thread. tableChanges compares two
 * table states and reports how far an update has to go.
 */
#include "browser/file_table.h"

#include <unicode/coll.h>
#include <unicode/stsearch.h>
#include <unicode/tblcoll.h>

#include <QStringList>
#include <algorithm>
#include <memory>

namespace pw::browser {
namespace {

// `raw` is the key used by ColumnChoices and columnNamed, while `title` is the text shown.
// `ascending` is the direction of the first sort on the column.
struct ColumnInfo {
  FileColumn column;
  const char* raw;
  const char* title;
  int width;
  RowField field;
  bool ascending;
};
// info uses the enum value as an index, so the rows must stand in the order of the FileColumn
// enumerators.
constexpr ColumnInfo kColumns[] = {
    {FileColumn::name, "name", "名称", 160, RowField::name, true},
    {FileColumn::device, "device", "设备", 94, RowField::device, true},
    {FileColumn::kind, "kind", "类型", 50, RowField::kind, true},
    {FileColumn::size, "size", "大小", 66, RowField::bytes, false},
    {FileColumn::date, "date", "修改日期", 94, RowField::modified, true},
    {FileColumn::ext, "ext", "扩展名", 72, RowField::ext, true},
    {FileColumn::folder, "folder", "所在目录", 168, RowField::folder, true},
    {FileColumn::created, "created", "创建日期", 94, RowField::created, true},
    {FileColumn::added, "added", "添加日期", 94, RowField::added, true},
    {FileColumn::opened, "opened", "访问日期", 94, RowField::lastOpened, true},
};

const ColumnInfo& info(FileColumn column) { return kColumns[size_t(column)]; }

// The first occurrence of `piece` in `text`, ignoring case and accents. A
// list paints dozens of names a frame with one keyword, and the collator and
// a search prepared for a pattern are costly to make: each thread keeps its
// collator and the search of the last pattern, given each new text.
std::optional<std::pair<qsizetype, qsizetype>> findLoosely(const QString& text,
                                                           const QString& piece) {
  // Members are destroyed in reverse order, so the search goes before the collator it points to.
  struct Searcher {
    std::unique_ptr<icu::RuleBasedCollator> collator;
    QString pattern;
    std::unique_ptr<icu::StringSearch> search;
  };
  thread_local Searcher searcher;
  UErrorCode status = U_ZERO_ERROR;
  if (!searcher.collator) {
    std::unique_ptr<icu::Collator> made(
        icu::Collator::createInstance(icu::Locale::getRoot(), status));
    // StringSearch needs the rule-based type. Ownership moves only after the check, so `made`
    // still frees the collator when the cast fails.
    auto* rules = dynamic_cast<icu::RuleBasedCollator*>(made.get());
    if (U_FAILURE(status) || !rules) return std::nullopt;
    made.release();
    searcher.collator.reset(rules);
    // Primary strength compares base letters only, so "resume" finds "Résumé".
    searcher.collator->setStrength(icu::Collator::PRIMARY);
  }
  // QString and ICU both count UTF-16 units, so the offsets found here fit the QString without
  // conversion.
  icu::UnicodeString target(reinterpret_cast<const UChar*>(text.utf16()), int32_t(text.size()));
  if (!searcher.search || searcher.pattern != piece) {
    // Dropping the old search first means a failure below leaves none at all, and the next call
    // builds one again rather than using one for another pattern.
    searcher.search.reset();
    icu::UnicodeString pattern(reinterpret_cast<const UChar*>(piece.utf16()),
                               int32_t(piece.size()));
    auto search = std::make_unique<icu::StringSearch>(pattern, target, searcher.collator.get(),
                                                      nullptr, status);
    if (U_FAILURE(status)) return std::nullopt;
    searcher.search = std::move(search);
    searcher.pattern = piece;
  } else {
    searcher.search->setText(target, status);
    if (U_FAILURE(status)) {
      searcher.search.reset();
      return std::nullopt;
    }
  }
  int32_t start = searcher.search->first(status);
  if (U_FAILURE(status) || start == USEARCH_DONE) return std::nullopt;
  return std::pair<qsizetype, qsizetype>{start, searcher.search->getMatchedLength()};
}

}  // namespace

const char* rawValue(FileColumn column) { return info(column).raw; }
const char* title(FileColumn column) { return info(column).title; }
int defaultWidth(FileColumn column) { return info(column).width; }
// BrowserFile::hit fills in none of these three dates, so wantedColumns and headerMenu leave the
// columns out during a search.
bool localOnly(FileColumn column) {
  return column == FileColumn::created || column == FileColumn::added ||
         column == FileColumn::opened;
}
SortDescriptor comparator(FileColumn column) {
  return {info(column).field, info(column).ascending};
}

std::optional<FileColumn> columnNamed(const std::string& raw) {
  for (const auto& c : kColumns) {
    if (raw == c.raw) return c.column;
  }
  return std::nullopt;
}

// Gives no column when the rows are sorted by a field that no column shows.
std::optional<FileColumn> columnSorting(RowField field) {
  for (const auto& c : kColumns) {
    if (c.field == field) return c.column;
  }
  return std::nullopt;
}

bool isVisible(FileColumn column, const ColumnChoices& choices) {
  // The name column cannot be hidden, whatever `choices` says.
  if (column == FileColumn::name) return true;
  auto it = choices.find(rawValue(column));
  ColumnVisibility choice = it == choices.end() ? ColumnVisibility::automatic : it->second;
  // Without an explicit choice the first five columns, name to date, are shown, so this too
  // depends on the order of the enumerators.
  if (choice == ColumnVisibility::automatic) return size_t(column) < 5;
  return choice == ColumnVisibility::visible;
}

std::vector<FileColumn> wantedColumns(const ColumnChoices& choices, bool searching) {
  std::vector<FileColumn> wanted;
  for (FileColumn column : kAllColumns) {
    if (searching && localOnly(column)) continue;
    if (isVisible(column, choices)) wanted.push_back(column);
  }
  return wanted;
}

std::vector<SortDescriptor> sortForHeaderClick(FileColumn column,
                                               const std::vector<SortDescriptor>& current) {
  SortDescriptor key = comparator(column);
  // Only the leading key matters. A first click on size sorts descending, a second one ascending,
  // and a click on another column starts with that column's own direction.
  if (!current.empty() && current.front().field == key.field) {
    key.ascending = !current.front().ascending;
  }
  return {key};
}

std::vector<HeaderMenuItem> headerMenu(const std::vector<FileColumn>& shown, bool searching) {
  std::vector<HeaderMenuItem> items;
  for (FileColumn column : kAllColumns) {
    if (searching && localOnly(column)) continue;
    // The last value is false for the name column alone, in line with isVisible.
    items.push_back({column, std::find(shown.begin(), shown.end(), column) != shown.end(),
                     column != FileColumn::name});
  }
  return items;
}

// Grows by a quarter point for each point of row height and stops at 17: height 24 gives 14, and
// 36 or more gives 17.
double cellFontSize(double rowHeight) { return std::min((rowHeight - 20) * 0.25 + 13, 17.0); }

// Search results are a flat list without indent; otherwise depth 0 gives 16 and depth 2 gives 48.
int nameIndent(int depth, bool searching) { return searching ? 0 : (depth + 1) * 16; }

NameCellText nameCellText(const BrowserFile& file, bool starred, bool offline,
                          const std::string& keyword, bool showFolder, int labelColours) {
  NameCellText cell;
  const QString name = QString::fromStdString(file.displayName());
  QString prefix;
  if (starred) prefix += QStringLiteral("★ ");
  if (offline) prefix += QStringLiteral("离线  ");
  // With nothing to add or mark, the cell is plain text and the other fields keep their defaults.
  if (prefix.isEmpty() && !showFolder && keyword.empty() && file.labelNumber == 0) {
    cell.text = name;
    return cell;
  }
  cell.styled = true;
  cell.text = prefix;
  cell.prefixEnd = prefix.size();
  // A number outside the range of known colours gets no dot, though the cell still counts as
  // styled.
  if (file.labelNumber > 0 && file.labelNumber < labelColours) {
    cell.label = int(file.labelNumber);
    cell.text += QStringLiteral("● ");
  }
  const qsizetype nameStart = cell.text.size();
  cell.text += name;
  const QStringList pieces = QString::fromStdString(keyword).split(u' ', Qt::SkipEmptyParts);
  for (const QString& piece : pieces) {
    // Pieces with a colon are passed over. The first one without is searched for, and the loop
    // then ends whether or not it was found.
    if (piece.contains(u':')) continue;
    if (auto found = findLoosely(name, piece)) {
      // The match is counted from the start of the name, so it is shifted past the prefix and dot:
      // after "★ " and "● ", a match at 3 lands at 7.
      cell.highlight = std::pair{found->first + nameStart, found->second};
    }
    break;
  }
  if (showFolder) {
    // The start is taken before the three spaces, so they belong to the folder part.
    cell.folderStart = cell.text.size();
    cell.text += QStringLiteral("   ") + QString::fromStdString(file.folder);
  }
  return cell;
}

// A header keyed by a file's index goes above that file. Three files with headers at 0 and 2 give
// rows -1, 0, 1, -1, 2 and positions 1, 2, 4, with titles at rows 0 and 3. Without headers the map
// stays empty, which means that row and file index are the same.
TableRowMap TableRowMap::build(size_t files, const std::map<int64_t, std::string>& headers) {
  TableRowMap map;
  if (headers.empty() || files == 0) return map;
  for (size_t i = 0; i < files; ++i) {
    if (auto it = headers.find(int64_t(i)); it != headers.end()) {
      map.titles[int(map.rows.size())] = it->second;
      map.rows.push_back(-1);
    }
    map.positions.push_back(int(map.rows.size()));
    map.rows.push_back(int(i));
  }
  return map;
}

std::optional<size_t> TableRowMap::file(int row, size_t files) const {
  // Header rows and rows outside the map both become -1 and give no file. The check against
  // `files` also covers a map built for a longer list.
  int64_t index = rows.empty() ? row : (row >= 0 && size_t(row) < rows.size() ? rows[row] : -1);
  if (index < 0 || size_t(index) >= files) return std::nullopt;
  return size_t(index);
}

TableChanges tableChanges(const std::optional<TableState>& previous, const TableState& next) {
  TableChanges changes;
  if (!previous) {
    changes.data = changes.reload = true;
    return changes;
  }
  // Rows are not compared one by one: a new revision number is what tells that their content
  // changed, so it has to differ whenever the files do.
  changes.data = previous->revision != next.revision || previous->headers != next.headers ||
                 previous->expanded != next.expanded;
  changes.rowHeight = previous->rowHeight != next.rowHeight;
  // `reload` covers everything in `data` and `rowHeight` as well as changes in appearance. A newly
  // starred file, for example, sets `reload` but leaves `data` false.
  changes.reload = changes.data || changes.rowHeight || previous->columns != next.columns ||
                   previous->offlineRoots != next.offlineRoots ||
                   previous->starred != next.starred || previous->searching != next.searching;
  return changes;
}

}  // namespace pw::browser
