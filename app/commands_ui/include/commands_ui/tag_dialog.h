// The tag sheet: the label colours as swatches, "移除颜色", a tag name with
// the names the items already carry ("已有标签", read off the main thread
// from the first 50 items), and adding or removing that name. Every choice
// hands one tag edit per item to `apply` and closes the sheet.
#pragma once

#include <QDialog>
#include <QPointer>
#include <functional>
#include <vector>

#include "platform/runtime/task.h"
#include "window/file_edit.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace pw::commands {

class TagDialog final : public QDialog {
  Q_OBJECT

 public:
  using Apply = std::function<void(window::Batch)>;
  // Window-modal over `parent`; starts reading the items' tag names.
  TagDialog(std::vector<window::FileItem> items, Apply apply, QWidget* parent);

  QLabel* title() const { return title_; }
  QToolButton* clearColour() const { return clear_; }
  // The swatches of colours 1 to 7, in that order.
  const std::vector<QToolButton*>& swatches() const { return swatches_; }
  QLineEdit* field() const { return field_; }
  // "已有标签": shown once names were found.
  QToolButton* existingMenu() const { return existing_; }
  QPushButton* removeButton() const { return remove_; }
  QPushButton* addButton() const { return add_; }
  QPushButton* cancelButton() const { return cancel_; }
  // The read of the names has come back.
  bool loaded() const { return loaded_; }

 signals:
  void existingLoaded();

 private:
  static platform::Task<void> load(QPointer<TagDialog> dialog, std::vector<window::FileItem> items);
  void showExisting(const QStringList& names);
  void commit(const fileops::TagEdit& edit);
  QString trimmed() const;

  std::vector<window::FileItem> items_;
  Apply apply_;
  QLabel* title_;
  QToolButton* clear_;
  std::vector<QToolButton*> swatches_;
  QLineEdit* field_;
  QToolButton* existing_;
  QPushButton* cancel_;
  QPushButton* remove_;
  QPushButton* add_;
  bool loaded_ = false;
  bool committed_ = false;
  platform::TaskHandle loading_;
};

}  // namespace pw::commands
