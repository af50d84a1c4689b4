/*
 * Serves a flat list of files, with title rows in between, to Qt's views and to the cell
 * delegates. A new value enters through setValue, which swaps it in and, when asked, rebuilds the
 * row map; every later lookup goes from view row through that map to a position in the value's
 * file list. Names and cell texts are made on first use and cached by that position, so whatever
 * changes the files or how they are worded must also empty the caches.
 */
#include "table/file_table_model.h"

#include <QColor>
#include <QFont>
#include <QMimeData>
#include <QPalette>
#include <QUrl>
#include <algorithm>
#include <ctime>
#include <functional>

#include "platform/file_url.h"
#include "table/column_widths.h"

namespace pw::table {

namespace {
// Counted in files: the name cache holds this many entries, the text cache this many times the
// column count. A full cache is emptied whole, not trimmed.
constexpr size_t kRememberedNames = 4096;
}  // namespace

bool FileTableValue::isOffline(const browser::Device& device) const {
  return std::find(offline.begin(), offline.end(), device) != offline.end();
}

// The digest that the view compares with the previous one to decide what to refresh. The files are
// not in it, only the revision: a changed list needs a new revision to be noticed.
browser::TableState FileTableValue::state() const {
  browser::TableState s;
  s.revision = revision;
  s.headers = headers;
  s.expanded = expanded;
  s.rowHeight = rowHeight;
  s.columns = browser::wantedColumns(columns, searching);
  for (const auto& device : offline) s.offlineRoots.insert(device.root);
  s.starred = starred;
  s.searching = searching;
  return s;
}

// setValue makes a font only when the row height changes, so the one for the initial height has to
// be made here.
FileTableModel::FileTableModel(QObject* parent) : QAbstractTableModel(parent) {
  cellFont_ = table::cellFont(value_.rowHeight);
  cellFontKey_ = cellFont_.key();
}

// Without `remap` no model signal is sent and the old row map stays, so the files must still fit
// that map and the caller has to repaint.
void FileTableModel::setValue(FileTableValue value, bool remap) {
  if (remap) beginResetModel();
  if (value.rowHeight != value_.rowHeight) {
    cellFont_ = table::cellFont(value.rowHeight);
    cellFontKey_ = cellFont_.key();
  }
  // An empty list under an unchanged revision means "same files as before", which spares the
  // caller a copy. Showing a list that has become empty therefore takes a new revision. This has
  // to happen before value_ is overwritten.
  if (value.files.empty() && value.revision == value_.revision) {
    value.files = std::move(value_.files);
  }
  value_ = std::move(value);
  // Names also depend on the stars, the offline devices and the keyword, so they are dropped even
  // when the files stay.
  names_.clear();
  texts_.clear();
  if (remap) {
    // Built from value_, which by now holds any files carried over, and before endResetModel, upon
    // which views ask for the new row count.
    map_ = browser::TableRowMap::build(value_.files.size(), value_.headers);
    endResetModel();
  }
}

// Null for a row without a file, such as a title. The pointer goes into value_.files and must not
// be kept across setValue.
const BrowserFile* FileTableModel::fileAt(int row) const {
  auto index = map_.file(row, value_.files.size());
  return index ? &value_.files[*index] : nullptr;
}

int FileTableModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(map_.rowCount(value_.files.size()));
}

int FileTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(std::size(browser::kAllColumns));
}

void FileTableModel::setShowFolder(bool showFolder) {
  if (showFolder == showFolder_) return;
  showFolder_ = showFolder;
  names_.clear();
  texts_.clear();
}

namespace {

QString makeCellText(const BrowserFile& file, FileColumn column) {
  using browser::BrowserFile;
  switch (column) {
    case FileColumn::name:
      return QString::fromStdString(file.displayName());
    case FileColumn::device:
      return QString::fromStdString(file.device.rawValue);
    case FileColumn::kind:
      return QString::fromStdString(file.typeName());
    case FileColumn::size:
      return QString::fromStdString(file.size());
    case FileColumn::date:
      return QString::fromStdString(file.date());
    case FileColumn::ext:
      return QString::fromStdString(file.ext);
    case FileColumn::folder:
      return QString::fromStdString(file.folder);
    case FileColumn::created:
      return QString::fromStdString(BrowserFile::display(file.created));
    case FileColumn::added:
      return QString::fromStdString(BrowserFile::display(file.added));
    case FileColumn::opened:
      return QString::fromStdString(BrowserFile::display(file.lastOpened));
  }
  return {};
}

}  // namespace

QBrush FileTableModel::secondaryText() { return QPalette().brush(QPalette::PlaceholderText); }

// Empties the text cache once local midnight has passed, so that a text made on one day is not
// served on the next.
void FileTableModel::forgetTexts() const {
  const time_t now = ::time(nullptr);
  if (now < textsUntil_) return;
  texts_.clear();
  struct tm day {};
  ::localtime_r(&now, &day);
  day.tm_sec = day.tm_min = day.tm_hour = 0;
  // mktime normalises the overflow: 31 January becomes day 32, which it reads as 1 February,
  // 00:00. The -1 below lets it work out daylight saving for that day itself.
  day.tm_mday += 1;
  day.tm_isdst = -1;
  textsUntil_ = ::mktime(&day);
}

QString FileTableModel::cellText(const BrowserFile& file, FileColumn column) const {
  static constexpr size_t kColumns = std::size(browser::kAllColumns);
  const std::less<const BrowserFile*> before;
  const BrowserFile* first = value_.files.data();
  // The position is only meaningful for a file inside the list; a copy held elsewhere gets its
  // text made anew, uncached. std::less is used because plain `<` on pointers into different
  // arrays has no specified result.
  if (before(&file, first) || !before(&file, first + value_.files.size())) {
    return makeCellText(file, column);
  }
  forgetTexts();
  // One number per file and column: with ten columns, file 3 and column 2 give 32.
  const size_t key = size_t(&file - first) * kColumns + size_t(column);
  auto known = texts_.find(key);
  if (known != texts_.end()) return known->second;
  // Scrolling through a long list keeps what a few screens need.
  if (texts_.size() >= kRememberedNames * kColumns) texts_.clear();
  return texts_.emplace(key, makeCellText(file, column)).first->second;
}

// Cached by position alone, so everything else `make` reads must stay put between clearings;
// setValue and setShowFolder both clear. Returned by value, so a later clearing cannot pull it
// from under the caller.
browser::NameCellText FileTableModel::nameText(const BrowserFile& file) const {
  auto make = [&] {
    return browser::nameCellText(file, value_.starred.contains(file.id),
                                 value_.isOffline(file.device), value_.keyword, showFolder_,
                                 kLabelColours);
  };
  const std::less<const BrowserFile*> before;
  const BrowserFile* first = value_.files.data();
  if (before(&file, first) || !before(&file, first + value_.files.size())) return make();
  const size_t index = size_t(&file - first);
  auto known = names_.find(index);
  if (known != names_.end()) return known->second;
  // Scrolling through a long list keeps what a few screens need.
  if (names_.size() >= kRememberedNames) names_.clear();
  return names_.emplace(index, make()).first->second;
}

QVariant FileTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  const FileColumn column = browser::kAllColumns[index.column()];
  // Title rows are answered first and alike for every column, since they have no file to ask.
  if (auto title = map_.titles.find(index.row()); title != map_.titles.end()) {
    if (role == Qt::DisplayRole || role == HeaderTitleRole) {
      return QString::fromStdString(title->second);
    }
    if (role == Qt::FontRole) {
      QFont font;
      font.setPixelSize(12);
      font.setWeight(QFont::DemiBold);
      return font;
    }
    // Not 0, which is the first file's position.
    if (role == FileIndexRole) return -1;
    return {};
  }
  const BrowserFile* file = fileAt(index.row());
  if (!file) return {};
  switch (role) {
    case Qt::DisplayRole:
      return column == FileColumn::name ? nameText(*file).text : cellText(*file, column);
    case Qt::ToolTipRole:
      return column == FileColumn::name ? QString::fromStdString(file->path())
                                        : cellText(*file, column);
    case Qt::FontRole:
      return cellFont_;
    case Qt::TextAlignmentRole:
      return column == FileColumn::size ? int(Qt::AlignRight | Qt::AlignVCenter)
                                        : int(Qt::AlignLeft | Qt::AlignVCenter);
    case Qt::ForegroundRole:
      if (column == FileColumn::name) return {};
      return secondaryText();
    case SymbolRole:
      return QString::fromUtf8(browser::symbol(file->kind));
    case IndentRole: {
      auto depth = value_.depths.find(file->id);
      return browser::nameIndent(depth == value_.depths.end() ? 0 : int(depth->second),
                                 value_.searching);
    }
    // The empty string tells the delegate to draw no triangle and the view's mouse handling to
    // treat a press there as an ordinary one.
    case DisclosureRole:
      if (value_.searching || !file->isDirectory) return QString();
      return value_.expanded.contains(file->id) ? QStringLiteral("chevron.down")
                                                : QStringLiteral("chevron.right");
    case FileIndexRole:
      // fileAt found a file through this same lookup above, so the optional holds a value.
      return int(*map_.file(index.row(), value_.files.size()));
    default:
      return {};
  }
}

QVariant FileTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0 ||
      section >= int(std::size(browser::kAllColumns))) {
    return {};
  }
  const FileColumn column = browser::kAllColumns[section];
  if (role == Qt::DisplayRole) return QString::fromUtf8(browser::title(column));
  // The sort indicator of the column that orders the rows, as it is read
  // aloud.
  if (role == Qt::AccessibleDescriptionRole) {
    if (value_.sortOrder.empty()) return {};
    const auto& first = value_.sortOrder.front();
    // Only the leading sort field counts; if no column shows it, no header is described.
    if (browser::columnSorting(first.field) != column) return {};
    return first.ascending ? QStringLiteral("升序") : QStringLiteral("降序");
  }
  if (role == Qt::TextAlignmentRole && column == FileColumn::size) {
    return int(Qt::AlignRight | Qt::AlignVCenter);
  }
  return {};
}

Qt::ItemFlags FileTableModel::flags(const QModelIndex& index) const {
  const BrowserFile* file = index.isValid() ? fileAt(index.row()) : nullptr;
  // Title rows stay enabled but cannot be selected or dragged.
  if (!file) return Qt::ItemIsEnabled;
  Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  if (value_.dragEnabled && !value_.isOffline(file->device) && !file->device.nas) {
    flags |= Qt::ItemIsDragEnabled;
  }
  return flags;
}

QStringList FileTableModel::mimeTypes() const { return {QStringLiteral("text/uri-list")}; }

QMimeData* FileTableModel::mimeData(const QModelIndexList& indexes) const {
  QList<QUrl> urls;
  // A selected row arrives as one index per cell; the set makes it one URL and puts the rows in
  // list order.
  std::set<int> rows;
  for (const QModelIndex& index : indexes) rows.insert(index.row());
  for (int row : rows) {
    const BrowserFile* file = fileAt(row);
    // Asked per row, so a mixed selection drags only the files that allow it.
    if (file && (flags(index(row, 0)) & Qt::ItemIsDragEnabled)) {
      urls.push_back(platform::fileUrl(file->path()));
    }
  }
  // With null, Qt's view starts no drag. Otherwise the caller owns the returned object.
  if (urls.isEmpty()) return nullptr;
  auto* mime = new QMimeData;
  mime->setUrls(urls);
  return mime;
}

}  // namespace pw::table
