/*
 * Asks the user where to save a CSV file and returns the chosen path, or nothing when the dialog
 * is dismissed.
 */
#include "app/save_dialogs.h"

#include <QFileDialog>
#include <QStandardPaths>
#include <QWidget>

namespace pw::app {

std::optional<std::string> SaveDialogs::saveFile(QObject* window, const std::string& suggested) {
  // Modal to the window that asked, over it, holding the keyboard until
  // answered.
  auto* asking = qobject_cast<QWidget*>(window);
  // An asker that is not a widget gives a null pointer, and the dialog then has no parent.
  QFileDialog dialog(asking ? asking->window() : nullptr);
  dialog.setWindowModality(Qt::WindowModal);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setDirectory(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
  dialog.selectFile(QString::fromStdString(suggested));
  dialog.setNameFilter(QStringLiteral("CSV (*.csv)"));
  // exec() runs an event loop of its own until the answer comes.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return dialog.selectedFiles().front().toStdString();
}

}  // namespace pw::app
