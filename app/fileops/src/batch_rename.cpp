/*
 * Builds new names for a list of items from a prefix, a find-and-replace and an optional number,
 * and shows old and new names as a two-column table. A setter stores its input and calls
 * recompute(), which fills the proposals, the changed rows and the validity flag together.
 * canConfirm(), edits() and data() only read these results.
 */
#include "fileops/batch_rename.h"

namespace pw::fileops {

QString lastComponent(const QUrl& url) { return platform::displayPath(lastName(plainPath(url))); }

// A dot in first or last place starts no extension: ".profile" and "notes." give none, while
// "a.tar.gz" gives "gz".
QString pathExtension(const QString& name) {
  qsizetype dot = name.lastIndexOf('.');
  if (dot <= 0 || dot == name.size() - 1) return {};
  return name.mid(dot + 1);
}

BatchRename::BatchRename(std::vector<FileItem> items, QObject* parent)
    : QAbstractTableModel(parent), items_(std::move(items)) {
  names_.reserve(items_.size());
  for (const auto& item : items_) names_.push_back(lastComponent(item.url));
  recompute();
}

void BatchRename::setPrefix(const QString& text) {
  prefix_ = text;
  recompute();
}
void BatchRename::setFind(const QString& text) {
  find_ = text;
  recompute();
}
void BatchRename::setReplacement(const QString& text) {
  replacement_ = text;
  recompute();
}
void BatchRename::setNumber(bool on) {
  number_ = on;
  recompute();
}

QString BatchRename::currentName(size_t i) const { return names_[i]; }

void BatchRename::recompute() {
  proposed_.resize(items_.size());
  changed_.clear();
  allValid_ = true;
  for (size_t i = 0; i < items_.size(); ++i) {
    const QString& name = names_[i];
    QString ext = pathExtension(name);
    QString base = ext.isEmpty() ? name : name.left(name.size() - ext.size() - 1);
    // The search sees the base alone, so a match inside the extension is left as it is. An empty
    // search text is skipped because it would match between all characters.
    if (!find_.isEmpty()) base.replace(find_, replacement_, Qt::CaseSensitive);
    QString result = prefix_ + base;
    // The number is the row's position, padded to at least three digits. With find "IMG",
    // replacement "Trip" and numbering on, "IMG_7.jpg" in row 0 becomes "Trip_7-001.jpg".
    if (number_) result += QStringLiteral("-%1").arg(i + 1, 3, 10, QChar('0'));
    if (!ext.isEmpty()) result += '.' + ext;
    // Both sides are composed first, so a name stored with separate accents does not count as
    // changed when it reads the same.
    if (result.normalized(QString::NormalizationForm_C) !=
        name.normalized(QString::NormalizationForm_C)) {
      changed_.push_back(i);
      // Rows that keep their name are not checked, so an odd existing name does not block the
      // rest.
      if (!FileEdit::validName(result)) allValid_ = false;
    }
    proposed_[i] = std::move(result);
  }
  // With no rows the last index would be row -1. Column 0 holds the current names, which do not
  // change here.
  if (!items_.empty()) emit dataChanged(index(0, 1), index(rowCount() - 1, 1));
  emit recomputed();
}

bool BatchRename::canConfirm() const { return !changed_.empty() && allValid_; }

Batch BatchRename::edits() const {
  Batch batch;
  batch.reserve(changed_.size());
  for (size_t i : changed_) batch.push_back(FileEdit::Rename{items_[i], proposed_[i]});
  return batch;
}

QString BatchRename::confirmTitle() const {
  return QStringLiteral("重命名 %1 项").arg(changed_.size());
}

int BatchRename::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(items_.size());
}

int BatchRename::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 2; }

QVariant BatchRename::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  size_t i = static_cast<size_t>(index.row());
  if (role == Qt::DisplayRole || role == Qt::ToolTipRole)
    return index.column() == 0 ? names_[i] : proposed_[i];
  if (role == kValidRole && index.column() == 1) return FileEdit::validName(proposed_[i]);
  return {};
}

}  // namespace pw::fileops
