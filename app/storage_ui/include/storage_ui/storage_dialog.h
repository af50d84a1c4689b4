// The storage sheet ("存储管理") over a StorageDialogModel: header, method
// picker, the server, folder and NAS forms, the status line, the lists of
// NAS locations, network and cloud locations and saved servers, the
// footnote, and the rename alert. Thin: it shows the model's state and turns
// input into one model call.
#pragma once

#include <QDialog>
#include <functional>

#include "platform/error.h"
#include "storage/storage_dialog_model.h"

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace pw::storage::ui {

class StorageDialog : public QDialog {
  Q_OBJECT

 public:
  // Asks the user for a folder; answers with it or with the picker's error.
  // Cancelling the picker answers nothing.
  using FolderPicker =
      std::function<void(QWidget* parent, std::function<void(platform::Result<QUrl>)> picked)>;

  StorageDialog(StorageDialogModel& model, FolderPicker pickFolder, QWidget* parent = nullptr);
  ~StorageDialog() override;

  StorageDialogModel& model() { return model_; }
  // The rename alert while it is shown.
  QDialog* renameAlert() const { return renameAlert_; }

  void reject() override;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void build();
  void refresh();
  void rebuildLists();
  void showRenameAlert();
  QWidget* locationRow(const StorageLocation& location);
  QWidget* serverRow(const ServerAddress& address);
  QWidget* nasRow(const sources::NASLocation& location);
  QPushButton* removeButton(const QString& help, std::function<void()> action);

  StorageDialogModel& model_;
  FolderPicker pickFolder_;
  QPushButton* header_ = nullptr;
  QButtonGroup* methods_ = nullptr;
  QStackedWidget* area_ = nullptr;
  QLineEdit* address_ = nullptr;
  QPushButton* connect_ = nullptr;
  QCheckBox* remember_ = nullptr;
  QLabel* hint_ = nullptr;
  QPushButton* chooseFolder_ = nullptr;
  QLineEdit* endpoint_ = nullptr;
  QLineEdit* share_ = nullptr;
  QLineEdit* alias_ = nullptr;
  QLineEdit* token_ = nullptr;
  QComboBox* mapping_ = nullptr;
  QCheckBox* offline_ = nullptr;
  QPushButton* connectNAS_ = nullptr;
  QWidget* status_ = nullptr;
  QLabel* statusIcon_ = nullptr;
  QLabel* statusText_ = nullptr;
  QWidget* lists_ = nullptr;
  QVBoxLayout* listLayout_ = nullptr;
  QLabel* footnote_ = nullptr;
  QDialog* renameAlert_ = nullptr;
  bool refreshing_ = false;
};

// Our prompts for an interactive mount: a log-in sheet (user, domain,
// password, anonymous when offered, "记住密码"), the certificate and other
// questions as message boxes, and a share chooser for a host-only address.
// Each is window-modal on `parent`; a prompt still open when the mount is
// given up closes.
class DialogPrompts final : public QObject, public platform::MountPrompts {
  Q_OBJECT

 public:
  explicit DialogPrompts(QWidget* parent);
  ~DialogPrompts() override;
  void askPassword(const platform::PasswordRequest& request,
                   std::function<void(platform::PasswordReply)> reply) override;
  void askQuestion(const platform::MountQuestion& question,
                   std::function<void(int)> reply) override;
  void chooseShares(const std::string& host, const std::vector<std::string>& shares,
                    std::function<void(std::optional<std::vector<std::string>>)> reply) override;
  // The prompt shown now, if any (for tests).
  QDialog* current() const { return current_; }

 signals:
  void prompted(QDialog* dialog);

 private:
  void show(QDialog* dialog);
  QPointer<QWidget> parent_;
  QPointer<QDialog> current_;
};

}  // namespace pw::storage::ui
