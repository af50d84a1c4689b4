// The rows of the list display as a Qt table model: one row per file, and a
// row before the first file of each group for its header. Holds the table
// value it was last given; views read the roles below.
#pragma once

#include <QAbstractTableModel>
#include <QBrush>
#include <QFont>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "browser/file_table.h"
#include "platform/fileops/label_colours.h"

namespace pw::table {

using browser::BrowserFile;
using browser::FileColumn;

// What the window hands the table on every change of its state.
struct FileTableValue {
  // Display order; the table never sorts them. Left empty in a value of the
  // revision the table holds, the table keeps the rows it has.
  std::vector<BrowserFile> files;
  int64_t revision = 0;                 // changes whenever the rows change
  std::optional<size_t> selectedIndex;  // the focused file
  std::set<std::string> selectedIDs;
  double rowHeight = 24;
  std::vector<browser::Device> offline;  // devices shown from an offline copy
  std::set<std::string> starred;
  bool searching = false;
  bool dragEnabled = true;
  std::string keyword;  // the query, for highlighting
  std::map<int64_t, std::string> headers;
  std::map<std::string, int64_t> depths;
  std::set<std::string> expanded;
  browser::ColumnChoices columns;
  std::vector<browser::SortDescriptor> sortOrder;
  int64_t reset = 0;  // every change restores column order and widths

  bool isOffline(const browser::Device& device) const;
  browser::TableState state() const;
};

class FileTableModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  enum Role {
    HeaderTitleRole = Qt::UserRole + 1,  // QString on header rows
    SymbolRole,                          // QString: the symbol name of the row's icon
    IndentRole,                          // int: left offset of the name cell's icon
    DisclosureRole,                      // QString: "chevron.down"/"chevron.right", "" for none
    FileIndexRole,                       // int: index into files, -1 for header rows
  };

  explicit FileTableModel(QObject* parent = nullptr);

  // Takes a new value; resets the model when `remap` (the mapping changed).
  // A value without rows, of the revision held, keeps the rows held.
  void setValue(FileTableValue value, bool remap);
  const FileTableValue& value() const { return value_; }
  const browser::TableRowMap& rowMap() const { return map_; }
  // The file a table row shows; none for header rows and rows past the data.
  const BrowserFile* fileAt(int row) const;
  // Whether a shown name column should carry the folder after the name.
  void setShowFolder(bool showFolder);
  // Number of label colours (the dot is drawn below it).
  static constexpr int kLabelColours = static_cast<int>(platform::kLabelColours.size());

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QStringList mimeTypes() const override;
  QMimeData* mimeData(const QModelIndexList& indexes) const override;

  // The name cell of `file`; made once per value for each of its files.
  browser::NameCellText nameText(const BrowserFile& file) const;
  // The text of `file` in any other column; made once per value for each of
  // its files (dates again when the day changes, for 今天 and 昨天).
  QString cellText(const BrowserFile& file, FileColumn column) const;
  // The font of file cells, and its key, for the row height.
  const QFont& cellFont() const { return cellFont_; }
  const QString& cellFontKey() const { return cellFontKey_; }
  // The brush of the text in every column but the name.
  static QBrush secondaryText();

 private:
  FileTableValue value_;
  browser::TableRowMap map_;
  bool showFolder_ = false;
  // Drops the kept cell texts once the day they were made on has ended.
  void forgetTexts() const;

  QFont cellFont_;  // for value_.rowHeight: one font, so painting finds its glyphs at once
  QString cellFontKey_;
  mutable std::unordered_map<size_t, browser::NameCellText> names_;  // by file index
  mutable std::unordered_map<size_t, QString> texts_;  // by file index × columns + column
  mutable int64_t textsUntil_ = 0;                     // the next local midnight
};

}  // namespace pw::table
