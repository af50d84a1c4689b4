#include "app/desktop_workspace.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "gio_applications.h"
#include "platform/file_url.h"

namespace pw::app {

namespace {

constexpr const char* kFileManager = "org.freedesktop.FileManager1";

}  // namespace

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

void DesktopWorkspace::reveal(const std::string& path) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected() && bus.interface()) {
    auto activatable = bus.interface()->activatableServiceNames();
    auto registered = bus.interface()->isServiceRegistered(kFileManager);
    if ((registered.isValid() && registered.value()) ||
        (activatable.isValid() && activatable.value().contains(kFileManager))) {
      QDBusMessage call = QDBusMessage::createMethodCall(
          kFileManager, "/org/freedesktop/FileManager1", kFileManager, "ShowItems");
      call << QStringList{QString::fromLatin1(platform::fileUrl(path).toEncoded())} << QString();
      QDBusMessage answer = bus.call(call, QDBus::Block, 3000);
      if (answer.type() == QDBusMessage::ReplyMessage) return;
    }
  }
  std::string folder = path.substr(0, path.rfind('/'));
  QDesktopServices::openUrl(platform::fileUrl(folder.empty() ? "/" : folder));
}

void DesktopWorkspace::openWith(const QObject* window, const std::string& path,
                                std::function<void(std::optional<std::string>)> done) {
  std::vector<ApplicationEntry> entries;
  for (const auto& choice : applicationsFor(path)) entries.push_back({choice.id, choice.name});
  // Over the window that asked, not over whatever is active as it asks (a
  // closing alert).
  auto* asking = qobject_cast<const QWidget*>(window);
  QWidget* parent = asking ? asking->window() : QApplication::activeWindow();
  QDialog* dialog = openWithDialog(
      parent, path, entries, [path](const std::string& id) { return launchApplication(id, path); },
      std::move(done));
  dialog->open();
}

QDialog* openWithDialog(QWidget* parent, const std::string& path,
                        const std::vector<ApplicationEntry>& choices,
                        std::function<std::optional<std::string>(const std::string& id)> launch,
                        std::function<void(std::optional<std::string>)> done) {
  auto* dialog = new QDialog(parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setWindowTitle("打开方式");
  dialog->resize(360, 320);
  auto* layout = new QVBoxLayout(dialog);
  auto* name = new QLabel(QFileInfo(QString::fromStdString(path)).fileName(), dialog);
  name->setObjectName("file");
  layout->addWidget(name);
  auto* list = new QListWidget(dialog);
  list->setObjectName("applications");
  for (const auto& choice : choices) {
    auto* item = new QListWidgetItem(QString::fromStdString(choice.name), list);
    item->setData(Qt::UserRole, QString::fromStdString(choice.id));
  }
  if (list->count() > 0) list->setCurrentRow(0);
  layout->addWidget(list, 1);
  auto* buttons = new QDialogButtonBox(dialog);
  QPushButton* open = buttons->addButton("打开", QDialogButtonBox::AcceptRole);
  buttons->addButton("取消", QDialogButtonBox::RejectRole);
  open->setEnabled(list->count() > 0);
  layout->addWidget(buttons);
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  QObject::connect(list, &QListWidget::itemDoubleClicked, dialog, &QDialog::accept);
  QObject::connect(dialog, &QDialog::accepted, dialog, [list, launch, done] {
    QListWidgetItem* item = list->currentItem();
    if (!item) return;
    auto error = launch(item->data(Qt::UserRole).toString().toStdString());
    if (done) done(error);
  });
  return dialog;
}

}  // namespace pw::app
