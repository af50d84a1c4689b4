// The file-operation sheets: window-modal dialogs over the models of
// app/fileops. The window creates one, connects its callback and calls open().
#pragma once

#include <functional>
#include <memory>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>

#include "fileops/batch_rename.h"
#include "fileops/copy_plan.h"
#include "fileops/trash_browser.h"
#include "fileops_ui/dialogs.h"

class QProgressBar;
class QStandardItemModel;

namespace pw::fileops::ui {

// "批量重命名", 560 × 460. Hands the renames and the skip flag to `submit`.
class BatchRenameSheet final : public QDialog {
  Q_OBJECT

 public:
  using Submit = std::function<void(Batch, bool)>;
  BatchRenameSheet(std::vector<FileItem> items, Submit submit, QWidget* parent = nullptr);

  BatchRename& model() { return *model_; }
  QLineEdit* findField() const { return find_; }
  QLineEdit* replacementField() const { return replacement_; }
  QLineEdit* prefixField() const { return prefix_; }
  QCheckBox* numberToggle() const { return number_; }
  QCheckBox* skipToggle() const { return skip_; }
  QPushButton* renameButton() const { return rename_; }
  QTableView* list() const { return list_; }

 private:
  void update();

  Submit submit_;
  BatchRename* model_;
  QLineEdit* find_;
  QLineEdit* replacement_;
  QLineEdit* prefix_;
  QCheckBox* number_;
  QCheckBox* skip_;
  QTableView* list_;
  QPushButton* rename_;
};

// The name-conflict sheet of a paste, 560 wide: one row per conflict with a
// choice; "确认复制" hands the edits to `submit`.
class CopyConflictsSheet final : public QDialog {
  Q_OBJECT

 public:
  using Submit = std::function<void(Batch)>;
  CopyConflictsSheet(CopyPlan plan, Submit submit, QWidget* parent = nullptr);

  CopyConflicts& conflicts() { return conflicts_; }
  QCheckBox* applyAllToggle() const { return applyAll_; }
  // The picker of the conflict at plan position `position`.
  QComboBox* picker(int position) const;
  QWidget* listArea() const { return list_; }
  QPushButton* confirmButton() const { return confirm_; }

 private:
  void showChoices();

  Submit submit_;
  CopyConflicts conflicts_;
  QCheckBox* applyAll_;
  QWidget* list_;
  std::map<int, QComboBox*> pickers_;
  QPushButton* confirm_;
};

// "废纸篓", at least 730 × 420: lists the browser's entries and restores the
// selection through it.
class TrashBrowserSheet final : public QDialog {
  Q_OBJECT

 public:
  // `browser` and `dialogs` must outlive the sheet; the sheet starts the load.
  TrashBrowserSheet(TrashBrowser& browser, Dialogs& dialogs, QWidget* parent = nullptr);

  QTableView* table() const { return table_; }
  QPushButton* refreshButton() const { return refresh_; }
  QPushButton* restoreIntoButton() const { return restoreInto_; }
  QPushButton* putBackButton() const { return putBack_; }
  QLabel* footer() const { return footer_; }
  QLabel* emptyNote() const { return empty_; }
  QLabel* unavailableNote() const { return unavailable_; }
  QProgressBar* spinner() const { return spinner_; }

 private:
  void showState();
  void selectionEdited();
  void placeOverlay();
  bool eventFilter(QObject* watched, QEvent* event) override;

  TrashBrowser& browser_;
  Dialogs& dialogs_;
  QStandardItemModel* rows_;
  QTableView* table_;
  QLabel* empty_;
  QProgressBar* spinner_;
  QLabel* unavailable_;
  QLabel* footer_;
  QPushButton* refresh_;
  QPushButton* restoreInto_;
  QPushButton* putBack_;
  bool filling_ = false;  // the table is being refilled from the browser
};

// Opens the system's Trash window: "trash:///" when a handler takes it, else
// the home Trash's "files/" folder.
void openSystemTrash();

}  // namespace pw::fileops::ui
