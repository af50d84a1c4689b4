/*
 * Opens a file in its default application, shows it in the desktop's file manager, or lets the
 * user pick what opens it. Launching goes through helpers whose results are turned into an outcome
 * or an optional error for the caller. The picker is built by a free function that receives its
 * choices and launch callbacks as arguments, so it does no launching of its own. It runs
 * asynchronously: the call returns while the dialog is still up, and the result arrives through a
 * callback.
 */
#include "app/desktop_workspace.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>

#include "gio_applications.h"
#include "platform/file_url.h"

namespace pw::app {

namespace {

constexpr const char* kFileManager = "org.freedesktop.FileManager1";

}  // namespace

// The failed case leaves the switch to share the final return, so a value outside the three cases
// also reports failure. A missing application stays distinct from a failed launch.
window::OpenOutcome DesktopWorkspace::open(const std::string& path) {
  switch (launchDefault(path)) {
    case DefaultLaunch::launched:
      return window::OpenOutcome::opened;
    case DefaultLaunch::noApplication:
      return window::OpenOutcome::noApplication;
    case DefaultLaunch::failed:
      break;
  }
  return window::OpenOutcome::failed;
}

// Tries the file manager's D-Bus service first, which can select the file itself, and falls back
// to opening the containing folder.
void DesktopWorkspace::reveal(const std::string& path) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected() && bus.interface()) {
    auto activatable = bus.interface()->activatableServiceNames();
    auto registered = bus.interface()->isServiceRegistered(kFileManager);
    // A service that isn't running still counts if the bus can start it on demand. Each reply is
    // checked for validity before its value is used, since either query can fail.
    if ((registered.isValid() && registered.value()) ||
        (activatable.isValid() && activatable.value().contains(kFileManager))) {
      QDBusMessage call = QDBusMessage::createMethodCall(
          kFileManager, "/org/freedesktop/FileManager1", kFileManager, "ShowItems");
      call << QStringList{QString::fromLatin1(platform::fileUrl(path).toEncoded())} << QString();
      // Blocks the calling thread for up to 3000 ms. An error or a timeout falls through to the
      // folder below.
      QDBusMessage answer = bus.call(call, QDBus::Block, 3000);
      if (answer.type() == QDBusMessage::ReplyMessage) return;
    }
  }
  // "/home/a/b.txt" gives "/home/a", while "/b.txt" gives an empty string, which is replaced by
  // "/".
  std::string folder = path.substr(0, path.rfind('/'));
  QDesktopServices::openUrl(platform::fileUrl(folder.empty() ? "/" : folder));
}

void DesktopWorkspace::openWith(const QObject* window, const std::string& path,
                                std::function<void(std::optional<std::string>)> done) {
  std::vector<ApplicationEntry> entries;
  for (const auto& choice : applicationsFor(path)) {
    entries.push_back({choice.id, choice.name, choice.registered});
  }
  // Over the window that asked, not over whatever is active as it asks (a
  // closing alert).
  auto* asking = qobject_cast<const QWidget*>(window);
  QWidget* parent = asking ? asking->window() : QApplication::activeWindow();
  QDialog* dialog = openWithDialog(
      parent, path, entries, [path](const std::string& id) { return launchApplication(id, path); },
      [path](const std::string& program) { return launchProgram(program, path); }, std::move(done));
  dialog->open();
}

// Returns the dialog unopened, owned by its parent and deleting itself on close. On acceptance,
// done receives what the launcher returned; cancelling never calls it.
QDialog* openWithDialog(
    QWidget* parent, const std::string& path, const std::vector<ApplicationEntry>& choices,
    std::function<std::optional<std::string>(const std::string& id)> launch,
    std::function<std::optional<std::string>(const std::string& program)> launchProgram,
    std::function<void(std::optional<std::string>)> done) {
  auto* dialog = new QDialog(parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setWindowTitle("打开方式");
  dialog->resize(360, 360);
  auto* layout = new QVBoxLayout(dialog);
  auto* name = new QLabel(QFileInfo(QString::fromStdString(path)).fileName(), dialog);
  name->setObjectName("file");
  layout->addWidget(name);
  auto* list = new QListWidget(dialog);
  list->setObjectName("applications");
  const bool anyRegistered = std::any_of(choices.begin(), choices.end(),
                                         [](const ApplicationEntry& e) { return e.registered; });
  // Starts out true when nothing is registered, which suppresses the heading. Otherwise the
  // heading goes in once, before the first unregistered entry: registered A, then unregistered B
  // and C, give A, heading, B, C. Registered entries must therefore come first in choices.
  bool othersHeaded = !anyRegistered;
  for (const auto& choice : choices) {
    if (!choice.registered && !othersHeaded) {
      othersHeaded = true;
      auto* heading = new QListWidgetItem("其他应用程序", list);
      heading->setFlags(Qt::NoItemFlags);
      QFont bold = heading->font();
      bold.setBold(true);
      heading->setFont(bold);
    }
    auto* item = new QListWidgetItem(QString::fromStdString(choice.name), list);
    item->setData(Qt::UserRole, QString::fromStdString(choice.id));
  }
  if (!choices.empty()) list->setCurrentRow(0);
  layout->addWidget(list, 1);
  auto* buttons = new QDialogButtonBox(dialog);
  // An ActionRole button triggers neither accepted nor rejected, so clicking it leaves this dialog
  // open behind the chooser.
  QPushButton* other = buttons->addButton("选择程序…", QDialogButtonBox::ActionRole);
  other->setObjectName("chooseProgram");
  QPushButton* open = buttons->addButton("打开", QDialogButtonBox::AcceptRole);
  buttons->addButton("取消", QDialogButtonBox::RejectRole);
  // The heading carries no UserRole data, which is how it is told apart from an application row.
  auto chosenApplication = [list] {
    QListWidgetItem* item = list->currentItem();
    return item && item->data(Qt::UserRole).isValid() ? item : nullptr;
  };
  // The current row was set before the signal is connected, so the initial state has to be set by
  // hand.
  open->setEnabled(chosenApplication() != nullptr);
  QObject::connect(list, &QListWidget::currentItemChanged, open,
                   [open, chosenApplication] { open->setEnabled(chosenApplication() != nullptr); });
  layout->addWidget(buttons);
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  QObject::connect(list, &QListWidget::itemDoubleClicked, dialog, [dialog, chosenApplication] {
    if (chosenApplication()) dialog->accept();
  });
  // A program picked by hand is launched when the dialog closes: the list's
  // choice then is not.
  auto program = std::make_shared<std::optional<std::string>>();
  QObject::connect(dialog, &QDialog::accepted, dialog,
                   [chosenApplication, launch, launchProgram, done, program] {
                     std::optional<std::string> error;
                     if (*program) {
                       error = launchProgram(**program);
                     } else if (QListWidgetItem* item = chosenApplication()) {
                       error = launch(item->data(Qt::UserRole).toString().toStdString());
                     } else {
                       return;
                     }
                     if (done) done(error);
                   });
  QObject::connect(other, &QPushButton::clicked, dialog, [dialog, program] {
    auto* chooser = new QFileDialog(dialog, "选择程序");
    chooser->setObjectName("programChooser");
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    chooser->setWindowModality(Qt::WindowModal);
    chooser->setOption(QFileDialog::DontUseNativeDialog);
    chooser->setFileMode(QFileDialog::ExistingFile);
    chooser->setFilter(QDir::AllDirs | QDir::Files | QDir::Executable | QDir::NoDotAndDotDot);
    chooser->setDirectory("/usr/bin");
    chooser->setLabelText(QFileDialog::Accept, "打开");
    chooser->setLabelText(QFileDialog::Reject, "取消");
    // Cancelling the chooser emits no fileSelected, so the application list stays open and
    // unchanged.
    QObject::connect(chooser, &QFileDialog::fileSelected, dialog,
                     [dialog, program](const QString& file) {
                       *program = file.toStdString();
                       // Runs the accepted handler synchronously, so program has to be set
                       // beforehand.
                       dialog->accept();
                     });
    chooser->open();
  });
  return dialog;
}

}  // namespace pw::app
