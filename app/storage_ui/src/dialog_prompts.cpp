// Our log-in, question and share prompts of an interactive mount.
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QUrl>
#include <QVBoxLayout>
#include <utility>

#include "storage_ui/storage_dialog.h"

namespace pw::storage::ui {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// Calls `reply` at most once, when the dialog finishes or goes.
template <typename R>
struct Once {
  std::function<void(R)> reply;
  bool done = false;
  void operator()(R value) {
    if (done) return;
    // Set before the call, so that a reply which ends up here again finds the work done and does
    // not answer twice.
    done = true;
    reply(std::move(value));
  }
};

// Adds the prompt's two buttons: `accept` and 取消.
void addButtons(QDialog* dialog, QVBoxLayout* layout, const QString& accept) {
  auto* buttons = new QDialogButtonBox;
  buttons->addButton(accept, QDialogButtonBox::AcceptRole)->setObjectName(QStringLiteral("accept"));
  buttons->addButton(QStringLiteral("取消"), QDialogButtonBox::RejectRole)
      ->setObjectName(QStringLiteral("cancel"));
  // Both buttons end in the dialog's finished signal, as do Escape and closing the window, so the
  // prompts answer from that one place.
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  layout->addWidget(buttons);
}

// The server and the share a log-in is for: from the address being mounted,
// else from the names the mount's text quotes ("… share “Docs” on “nas”:").
std::pair<QString, QString> serverAndShare(const platform::PasswordRequest& request) {
  const QUrl address(q(request.address));
  if (address.isValid() && !address.host().isEmpty()) {
    return {address.host(), address.path().section('/', 0, 0, QString::SectionSkipEmpty)};
  }
  // Matches a name in curly or straight quotes and captures it without them. It is static so that
  // the pattern is built once.
  static const QRegularExpression quoted(QStringLiteral("[“\"']([^”\"']+)[”\"']"));
  QStringList names;
  for (auto it = quoted.globalMatch(q(request.message)); it.hasNext();) {
    names << it.next().captured(1);
  }
  // The text names the share before the server, so the pair is turned round: “Docs” on “nas” gives
  // the names Docs, nas and the result nas, Docs. A single name is taken for the server, and with
  // none the caller uses its general wording.
  if (names.size() >= 2) return {names[1], names[0]};
  if (names.size() == 1) return {names[0], QString()};
  return {};
}

}  // namespace

DialogPrompts::DialogPrompts(QWidget* parent) : parent_(parent) {}

// Deletion is put off to the event loop, which keeps the dialog alive if this destructor runs
// inside one of its signal handlers. The pointer is a QPointer, so a prompt that has already been
// deleted reads as null here.
DialogPrompts::~DialogPrompts() {
  // Given up: the mount no longer waits for the prompt.
  if (current_) current_->deleteLater();
}

// Last step of the three prompts. open() returns at once, so the answer arrives later through
// finished, and a caller must have connected its handler before coming here. The current prompt is
// recorded before the signal goes out, so a listener already finds it through current().
void DialogPrompts::show(QDialog* dialog) {
  current_ = dialog;
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->open();
  emit prompted(dialog);
}

void DialogPrompts::askPassword(const platform::PasswordRequest& request,
                                std::function<void(platform::PasswordReply)> reply) {
  // The handler below is a lambda that copies its captures and cannot change them. The shared
  // object gives it a flag it can set, and keeps the reply alive after this method has returned.
  auto once = std::make_shared<Once<platform::PasswordReply>>();
  once->reply = std::move(reply);
  auto* dialog = new QDialog(parent_);
  dialog->setObjectName(QStringLiteral("loginPrompt"));
  dialog->setWindowTitle(QStringLiteral("登录服务器"));
  auto* layout = new QVBoxLayout(dialog);
  // Our words, not the mount's English; the names it is for kept.
  auto* title = new QLabel(QStringLiteral("需要登录"));
  title->setObjectName(QStringLiteral("loginTitle"));
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  layout->addWidget(title);
  const auto [server, share] = serverAndShare(request);
  QString lead = QStringLiteral("请输入用户名和密码。");
  if (!server.isEmpty() && !share.isEmpty()) {
    // Passing both names in one call fills the places in a single pass, so a server name that
    // itself contains "%2" is shown as it is and not replaced by the share.
    lead = QStringLiteral("请输入服务器“%1”上共享“%2”的用户名和密码。").arg(server, share);
  } else if (!server.isEmpty()) {
    lead = QStringLiteral("请输入服务器“%1”的用户名和密码。").arg(server);
  }
  auto* message = new QLabel(lead);
  message->setObjectName(QStringLiteral("loginMessage"));
  message->setWordWrap(true);
  layout->addWidget(message);
  auto* anonymous = new QCheckBox(QStringLiteral("匿名连接"));
  anonymous->setObjectName(QStringLiteral("anonymous"));
  // When it is not offered the box is hidden and stays unchecked, so the handler below takes the
  // typed name and password.
  anonymous->setVisible(request.anonymousSupported);
  layout->addWidget(anonymous);
  auto* form = new QFormLayout;
  auto* user = new QLineEdit(q(request.user));
  user->setObjectName(QStringLiteral("user"));
  auto* domain = new QLineEdit(q(request.domain));
  domain->setObjectName(QStringLiteral("domain"));
  auto* password = new QLineEdit;
  password->setObjectName(QStringLiteral("password"));
  password->setEchoMode(QLineEdit::Password);
  form->addRow(QStringLiteral("用户名"), user);
  if (request.needDomain) form->addRow(QStringLiteral("域"), domain);
  form->addRow(QStringLiteral("密码"), password);
  domain->setVisible(request.needDomain);
  layout->addLayout(form);
  auto* remember = new QCheckBox(QStringLiteral("记住密码"));
  remember->setObjectName(QStringLiteral("rememberPassword"));
  remember->setVisible(request.savingSupported);
  layout->addWidget(remember);
  QObject::connect(anonymous, &QCheckBox::toggled, dialog, [=](bool on) {
    // The list type is spelled out because line edits and a check box have no common type to
    // deduce. The entries are disabled, not cleared, so unticking the box brings back what was
    // typed.
    for (QWidget* w : std::initializer_list<QWidget*>{user, domain, password, remember})
      w->setEnabled(!on);
  });
  addButtons(dialog, layout, QStringLiteral("连接"));
  QObject::connect(dialog, &QDialog::finished, dialog, [=](int result) {
    platform::PasswordReply answer;
    // Any end other than the accept button counts as cancelled. The typed text is still copied
    // into a cancelled answer, so the receiver has to look at this flag before the other fields.
    answer.cancelled = result != QDialog::Accepted;
    answer.anonymous = anonymous->isChecked();
    if (!answer.anonymous) {
      answer.user = user->text().toStdString();
      answer.domain = domain->text().toStdString();
      answer.password = password->text().toStdString();
      answer.remember = remember->isChecked();
    }
    (*once)(std::move(answer));
  });
  show(dialog);
}

void DialogPrompts::askQuestion(const platform::MountQuestion& question,
                                std::function<void(int)> reply) {
  auto once = std::make_shared<Once<int>>();
  once->reply = std::move(reply);
  auto* box = new QMessageBox(parent_);
  box->setObjectName(QStringLiteral("questionPrompt"));
  box->setIcon(QMessageBox::Warning);
  box->setText(q(question.message));
  std::vector<QAbstractButton*> buttons;
  // The index of the refusing choice, or a negative number when the choices have none. It is also
  // the answer when no button can be matched below.
  int no = platform::noChoice(question.choices);
  for (size_t i = 0; i < question.choices.size(); ++i) {
    // An underscore marks the shortcut letter in such labels: "_Yes" is shown as "Yes".
    QString text = q(question.choices[i]).remove('_');
    // The refusing choice gets the reject role, and a message box with a single such button uses
    // it for Escape. With "_Yes" and "_No" and the index 1 for no, the buttons answer 0 and 1, and
    // Escape answers 1.
    auto role = static_cast<int>(i) == no ? QMessageBox::RejectRole : QMessageBox::AcceptRole;
    buttons.push_back(box->addButton(text, role));
  }
  // 取消 answers like the explicit "No" (or refuses when there is none).
  auto* cancel = no < 0 ? box->addButton(QStringLiteral("取消"), QMessageBox::RejectRole) : nullptr;
  QObject::connect(box, &QMessageBox::finished, box, [=](int) {
    // The number passed to finished is of no use for buttons added by hand, so the answer is found
    // by comparing the clicked button with those kept in the order of the choices.
    QAbstractButton* clicked = box->clickedButton();
    int answer = no;
    for (size_t i = 0; i < buttons.size(); ++i) {
      if (buttons[i] == clicked) answer = static_cast<int>(i);
    }
    if (cancel != nullptr && clicked == cancel) answer = -1;
    (*once)(answer);
  });
  show(box);
}

void DialogPrompts::chooseShares(
    const std::string& host, const std::vector<std::string>& shares,
    std::function<void(std::optional<std::vector<std::string>>)> reply) {
  auto once = std::make_shared<Once<std::optional<std::vector<std::string>>>>();
  once->reply = std::move(reply);
  auto* dialog = new QDialog(parent_);
  dialog->setObjectName(QStringLiteral("sharePrompt"));
  dialog->setWindowTitle(QStringLiteral("选择共享"));
  auto* layout = new QVBoxLayout(dialog);
  layout->addWidget(
      new QLabel(QStringLiteral("选择要在 ") + q(host) + QStringLiteral(" 上挂载的共享：")));
  auto* list = new QListWidget;
  list->setObjectName(QStringLiteral("shares"));
  for (const auto& share : shares) {
    auto* item = new QListWidgetItem(q(share), list);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    // A list item shows a check box once it has a check state, so this line is needed even for an
    // unticked one.
    item->setCheckState(Qt::Unchecked);
  }
  layout->addWidget(list);
  addButtons(dialog, layout, QStringLiteral("挂载"));
  QObject::connect(dialog, &QDialog::finished, dialog, [=](int result) {
    // Cancelling and mounting with nothing ticked are different answers: the first gives no value,
    // the second an empty list.
    if (result != QDialog::Accepted) {
      (*once)(std::nullopt);
      return;
    }
    std::vector<std::string> picked;
    for (int i = 0; i < list->count(); ++i) {
      if (list->item(i)->checkState() == Qt::Checked)
        picked.push_back(list->item(i)->text().toStdString());
    }
    (*once)(std::move(picked));
  });
  show(dialog);
}

}  // namespace pw::storage::ui
