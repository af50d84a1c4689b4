// The name sheet of a browser window: a new folder in the browsed folder or
// a new name for one item. It checks the name as typed and hands one edit
// to `submit`; the window closes it.
#pragma once

#include <QDialog>
#include <functional>

#include "window/window_state.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace pw::commands {

class NameDialog final : public QDialog {
  Q_OBJECT

 public:
  // Receives the prompt's id and the edit of an accepted name.
  using Submit = std::function<void(const QUuid&, window::FileEdit)>;
  // Window-modal over `parent`; the field starts as "未命名文件夹" or the
  // item's current name, selected.
  NameDialog(window::NamePrompt prompt, Submit submit, QWidget* parent);

  const window::NamePrompt& prompt() const { return prompt_; }
  QLabel* title() const { return title_; }
  QLineEdit* field() const { return field_; }
  QPushButton* acceptButton() const { return accept_; }
  QPushButton* cancelButton() const { return cancel_; }

 private:
  void acceptName();

  window::NamePrompt prompt_;
  Submit submit_;
  QLabel* title_;
  QLineEdit* field_;
  QPushButton* cancel_;
  QPushButton* accept_;
};

}  // namespace pw::commands
