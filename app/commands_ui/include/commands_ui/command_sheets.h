// The sheets of a browser window's file commands, presented from its state:
// the name dialog (keyed by its prompt), the tag dialog, batch rename, the
// copy conflicts (keyed by their plan), and the Trash browser. Each is
// window-modal over the window; what it hands back goes to the controller,
// and closing it writes its flag back.
#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QUuid>
#include <functional>
#include <optional>

#include "fileops/trash_browser.h"
#include "fileops_ui/dialogs.h"
#include "window/browser_controller.h"

namespace pw::commands {

class CommandSheets final : public QObject {
  Q_OBJECT

 public:
  // `controller` and `dialogs` must outlive the host; sheets open over
  // `window`. Without `dialogs` the Trash browser picks folders with the
  // system's folder chooser.
  CommandSheets(window::BrowserController& controller, QWidget* window,
                fileops::ui::Dialogs* dialogs = nullptr);

  // Opens the sheets the state asks for and closes the others.
  void render();

  // The open sheets, for tests.
  QDialog* nameDialog() const { return name_.dialog; }
  QDialog* tagDialog() const { return tags_.dialog; }
  QDialog* batchRename() const { return batch_.dialog; }
  QDialog* conflicts() const { return conflicts_.dialog; }
  QDialog* trashBrowser() const { return trash_.dialog; }

 private:
  struct Slot {
    QPointer<QDialog> dialog;
    QUuid key;  // what the open sheet shows (the prompt's or the plan's id)
  };
  // Shows the sheet of `key` (none: no sheet); a new key replaces the sheet.
  void present(Slot& slot, std::optional<QUuid> key, const std::function<QDialog*()>& make,
               std::function<void()> closed);

  window::BrowserController& controller_;
  QWidget* window_;
  fileops::ui::SystemDialogs systemDialogs_;
  fileops::ui::Dialogs& dialogs_;
  Slot name_, tags_, batch_, conflicts_, trash_;
};

}  // namespace pw::commands
