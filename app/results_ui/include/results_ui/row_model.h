// The rows of a result view as a Qt list model. It reads the window's row
// list in place (no copy): the view points it at the list on every change of
// window state, and it resets only when the row revision or the list moved.
#pragma once

#include <QAbstractListModel>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "browser/browser_file.h"

namespace pw::results_ui {

using browser::BrowserFile;

class RowModel : public QAbstractListModel {
  Q_OBJECT
 public:
  using QAbstractListModel::QAbstractListModel;

  // Shows `rows`, which must stay alive and unchanged until the next call;
  // `revision` changes whenever the rows do.
  void setRows(const std::vector<BrowserFile>* rows, int64_t revision);
  // The row at `row`; null past the end.
  const BrowserFile* rowAt(int row) const;
  // The position of the row with `id`; -1 when none.
  int indexOf(const std::string& id) const;

  // The tool tip of a row; the row's path when none is set.
  void setToolTip(std::function<QString(const BrowserFile&)> tip) { tip_ = std::move(tip); }

  int rowCount(const QModelIndex& parent = {}) const override;
  // Display: the name; tool tip: the path; accessible text: the name.
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

 private:
  const std::vector<BrowserFile>* rows_ = nullptr;
  std::function<QString(const BrowserFile&)> tip_;
  int64_t revision_ = -1;
  int count_ = 0;
  mutable std::unordered_map<std::string, int> positions_;  // built on first lookup
  mutable bool indexed_ = false;
};

}  // namespace pw::results_ui
