/*
 * Opens and closes a browser window's command sheets so that they match the controller's state.
 * Each call of render reads the state and hands one slot per sheet to present, which opens, keeps,
 * replaces or closes the slot's dialog by comparing keys. What the user does in a sheet goes to
 * the controller through callbacks, so render must be called again whenever the state has changed.
 */
#include "commands_ui/command_sheets.h"

#include "commands_ui/name_dialog.h"
#include "commands_ui/tag_dialog.h"
#include "fileops_ui/sheets.h"

namespace pw::commands {

using Controller = window::BrowserController;

CommandSheets::CommandSheets(Controller& controller, QWidget* window, fileops::ui::Dialogs* dialogs)
    : QObject(window),
      controller_(controller),
      window_(window),
      dialogs_(dialogs ? *dialogs : systemDialogs_) {}

// A null key means that the state wants no sheet. A key equal to the slot's keeps the open dialog,
// and a different one replaces it.
void CommandSheets::present(Slot& slot, std::optional<QUuid> key,
                            const std::function<QDialog*()>& make, std::function<void()> closed) {
  if (slot.dialog && (!key || *key != slot.key)) {
    // The state moved on: the sheet goes without writing anything back.
    QDialog* old = slot.dialog;
    // The slot is emptied and the signals are blocked before the close, which would otherwise emit
    // finished and run `closed`, writing to the state from inside a render.
    slot.dialog = nullptr;
    old->blockSignals(true);
    old->close();
  }
  if (!key || slot.dialog) return;
  QDialog* dialog = make();
  if (!dialog) return;
  slot.dialog = dialog;
  slot.key = *key;
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  QPointer<QDialog> shown(dialog);
  connect(dialog, &QDialog::finished, this, [this, &slot, shown, closed = std::move(closed)] {
    if (slot.dialog != shown) return;
    // Cleared before `closed` runs, because that call may change the state and render again, and
    // the nested render must find the slot free.
    slot.dialog = nullptr;
    closed();
  });
  dialog->open();
}

void CommandSheets::render() {
  const window::WindowState& s = controller_.state();
  QPointer<Controller> controller(&controller_);
  auto closing = [controller](Controller::CommandSheet sheet) {
    return [controller, sheet] {
      if (controller) controller->commandSheetClosed(sheet);
    };
  };

  // The prompt's id is the key, so a second prompt replaces the dialog of the first.
  present(
      name_, s.namePrompt ? std::optional(s.namePrompt->id) : std::nullopt,
      [&] {
        return new NameDialog(
            *s.namePrompt,
            [controller](const QUuid& id, window::FileEdit edit) {
              if (controller) controller->acceptName(id, std::move(edit));
            },
            window_);
      },
      closing(Controller::CommandSheet::name));

  // The list has no id, so a null QUuid stands for any non-empty one: a list that changes while
  // the sheet is open does not rebuild it.
  present(
      tags_, s.tagging.empty() ? std::nullopt : std::optional(QUuid()),
      [&] {
        return new TagDialog(
            s.tagging,
            [controller](window::Batch edits) {
              if (controller) controller->submitFromSheet(std::move(edits), false);
            },
            window_);
      },
      closing(Controller::CommandSheet::tags));

  present(
      batch_, s.batch.empty() ? std::nullopt : std::optional(QUuid()),
      [&] {
        return new fileops::ui::BatchRenameSheet(
            s.batch,
            [controller](window::Batch edits, bool skip) {
              if (controller) controller->submitFromSheet(std::move(edits), skip);
            },
            window_);
      },
      closing(Controller::CommandSheet::batchRename));

  present(
      conflicts_, s.copies ? std::optional(s.copies->id) : std::nullopt,
      [&] {
        return new fileops::ui::CopyConflictsSheet(
            *s.copies,
            [controller](window::Batch edits) {
              if (controller) controller->submitFromSheet(std::move(edits), false);
            },
            window_);
      },
      closing(Controller::CommandSheet::copyConflicts));

  // The Trash browser needs the queue's history; without a queue (recorded
  // commands) the window shows no Trash.
  fileops::FileOperations* queue = controller_.services().commands.queue();
  present(
      trash_, s.browsingTrash && queue ? std::optional(QUuid()) : std::nullopt,
      [&]() -> QDialog* {
        // The sheet takes the browser in its constructor, so the browser starts without a parent
        // and is then given to the sheet, which deletes it.
        auto* browser = new fileops::TrashBrowser(
            s.volumes, *queue, [controller](window::Batch edits, bool toOriginal) {
              if (controller) controller->restoreFromTrash(std::move(edits), toOriginal);
            });
        auto* sheet = new fileops::ui::TrashBrowserSheet(*browser, dialogs_, window_);
        browser->setParent(sheet);
        return sheet;
      },
      [controller] {
        if (controller) controller->sheetClosed(Controller::Sheet::trashBrowser);
      });
}

}  // namespace pw::commands
