/*
 * Offers a borrowed vector of files to Qt's views as a flat list, and finds a row's position by
 * its id. The vector must outlive its use here, and its owner has to pass a new revision when the
 * contents change, as setRows ignores a call with the same pointer and revision.
 */
#include "results_ui/row_model.h"

namespace pw::results_ui {

void RowModel::setRows(const std::vector<BrowserFile>* rows, int64_t revision) {
  if (rows == rows_ && revision == revision_) return;
  beginResetModel();
  rows_ = rows;
  revision_ = revision;
  count_ = rows ? static_cast<int>(rows->size()) : 0;
  // Positions belong to the old rows; indexOf builds them again when first asked.
  positions_.clear();
  indexed_ = false;
  endResetModel();
}

const BrowserFile* RowModel::rowAt(int row) const {
  // The vector's own size is checked too, as it may have shrunk since count_ was taken.
  if (!rows_ || row < 0 || row >= count_ || static_cast<size_t>(row) >= rows_->size()) {
    return nullptr;
  }
  return &(*rows_)[static_cast<size_t>(row)];
}

int RowModel::indexOf(const std::string& id) const {
  if (!rows_) return -1;
  if (!indexed_) {
    positions_.reserve(static_cast<size_t>(count_));
    // emplace keeps the first entry, so for a repeated id the lowest row is returned.
    for (int i = 0; i < count_; ++i) positions_.emplace((*rows_)[static_cast<size_t>(i)].id, i);
    indexed_ = true;
  }
  auto it = positions_.find(id);
  return it == positions_.end() ? -1 : it->second;
}

// A valid parent is a row, and rows have no children.
int RowModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count_; }

QVariant RowModel::data(const QModelIndex& index, int role) const {
  const BrowserFile* row = rowAt(index.row());
  if (!row) return {};
  switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
      return QString::fromStdString(row->displayName());
    case Qt::ToolTipRole:
      return tip_ ? tip_(*row) : QString::fromStdString(row->path());
    default:
      return {};
  }
}

}  // namespace pw::results_ui
