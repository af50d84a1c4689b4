/*
 * Asks for one name, for a new folder or for the prompt's item. Each change of the field runs
 * nameValid, which decides whether the accept button is enabled, and accepting turns the text into
 * a FileEdit for the submit callback. The dialog does not close itself after submitting.
 */
#include "commands_ui/name_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "commands_ui/sheet_look.h"
#include "window/browser_controller.h"

namespace pw::commands {

NameDialog::NameDialog(window::NamePrompt prompt, Submit submit, QWidget* parent)
    : QDialog(parent), prompt_(std::move(prompt)), submit_(std::move(submit)) {
  const bool rename = prompt_.item.has_value();
  setWindowTitle(rename ? "重命名" : "新建文件夹");
  setWindowModality(Qt::WindowModal);
  setFixedWidth(420);
  auto* column = new QVBoxLayout(this);
  column->setSpacing(16);
  column->setContentsMargins(20, 20, 20, 20);

  title_ = new QLabel(windowTitle(), this);
  title_->setFont(headlineFont(font()));
  column->addWidget(title_);

  field_ = new QLineEdit(
      rename ? window::BrowserController::nameOf(*prompt_.item) : QStringLiteral("未命名文件夹"),
      this);
  field_->setPlaceholderText("名称");
  field_->selectAll();
  column->addWidget(field_);

  auto* row = new QHBoxLayout();
  row->addStretch(1);
  cancel_ = new QPushButton("取消", this);
  // Without auto-default, keyboard focus on this button does not take Return away from the accept
  // button.
  cancel_->setAutoDefault(false);
  accept_ = new QPushButton(rename ? "重命名" : "创建", this);
  accept_->setDefault(true);
  row->addWidget(cancel_);
  row->addWidget(accept_);
  column->addLayout(row);

  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  connect(accept_, &QPushButton::clicked, this, &NameDialog::acceptName);
  auto check = [this] {
    accept_->setEnabled(window::BrowserController::nameValid(prompt_, field_->text()));
  };
  connect(field_, &QLineEdit::textChanged, this, check);
  // The field got its text before the connection was made, so the first check is called by hand.
  check();
}

void NameDialog::acceptName() {
  auto edit = window::BrowserController::nameEdit(prompt_, field_->text());
  if (!edit) return;
  // The window closes the dialog when it takes the edit.
  submit_(prompt_.id, std::move(*edit));
}

}  // namespace pw::commands
