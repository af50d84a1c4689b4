#include "fileops_ui/dialogs.h"

#include <QFileDialog>

namespace pw::fileops::ui {

std::optional<QUrl> SystemDialogs::chooseFolder(QWidget* parent, const QString& confirm) {
  QFileDialog dialog(parent ? parent->window() : nullptr);
  dialog.setWindowModality(Qt::WindowModal);
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly);
  dialog.setLabelText(QFileDialog::Accept, confirm);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedUrls().isEmpty()) return std::nullopt;
  return dialog.selectedUrls().front();
}

}  // namespace pw::fileops::ui
