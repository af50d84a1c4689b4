// The rows of the batch-rename sheet: every item's current name and the name
// the sheet's fields make of it, recomputed on every change of a field. A
// table model (column 0 the current name, column 1 the new name) so that the
// sheet's list view reads it directly. Main thread only.
#pragma once

#include <vector>

#include <QAbstractTableModel>
#include <QString>

#include "fileops/file_edit.h"
#include "fileops/file_item.h"

namespace pw::fileops {

class BatchRename : public QAbstractTableModel {
  Q_OBJECT

 public:
  // Data role of column 1: true when the new name is usable.
  static constexpr int kValidRole = Qt::UserRole + 1;

  explicit BatchRename(std::vector<FileItem> items, QObject* parent = nullptr);

  // The fields; each setter recomputes every new name.
  void setPrefix(const QString& text);
  void setFind(const QString& text);
  void setReplacement(const QString& text);
  void setNumber(bool on);
  void setSkip(bool on) { skip_ = on; }
  const QString& prefix() const { return prefix_; }
  const QString& find() const { return find_; }
  const QString& replacement() const { return replacement_; }
  bool number() const { return number_; }
  // Skip renames whose target name is taken; on at the start.
  bool skip() const { return skip_; }

  const std::vector<FileItem>& items() const { return items_; }
  // The item's last path component.
  QString currentName(size_t i) const;
  // The new name of the item at `i`: prefix, base name with `find` replaced,
  // "-%03d" of i + 1 when numbering, then the extension unchanged.
  QString proposed(size_t i) const { return proposed_[i]; }
  // Positions whose new name differs from the current one (NFC, case counts).
  const std::vector<size_t>& changed() const { return changed_; }
  // At least one change, and every changed name usable.
  bool canConfirm() const;
  // One rename per changed position, in order.
  Batch edits() const;
  // "重命名 N 项".
  QString confirmTitle() const;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

 signals:
  // The new names were recomputed.
  void recomputed();

 private:
  void recompute();

  std::vector<FileItem> items_;
  std::vector<QString> names_;  // current last path components
  std::vector<QString> proposed_;
  std::vector<size_t> changed_;
  bool allValid_ = true;  // every changed name passes validName
  QString prefix_, find_, replacement_;
  bool number_ = false;
  bool skip_ = true;
};

// The last path component of a file URL, trailing slashes ignored, as people
// read it (U+FFFD for bytes that are not UTF-8).
QString lastComponent(const QUrl& url);
// The extension as a path's last component carries it: the text after its
// last ".", when that is neither the first nor the last character.
QString pathExtension(const QString& name);

}  // namespace pw::fileops
