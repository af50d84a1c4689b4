// The state and operations of the storage dialog ("存储管理"): the connection
// method, the server form and its connecting, pinning a cloud folder, the NAS
// form, the location rows and the rename alert. The widget in app/storage_ui
// only shows this state and turns input into these calls. Lives as long as
// the sheet is shown; main thread.
#pragma once

#include <QObject>
#include <QPointer>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/mount_service.h"
#include "sources/nas_locations.h"
#include "storage/storage_connections.h"

namespace pw::storage {

enum class StorageMethod { smb, webDAV, folder, index };
inline constexpr StorageMethod kStorageMethods[] = {StorageMethod::smb, StorageMethod::webDAV,
                                                    StorageMethod::folder, StorageMethod::index};
// "SMB / NAS", "WebDAV", "网盘文件夹", "Parrowind NAS".
const char* label(StorageMethod method);

struct StorageDialogState {
  StorageMethod method = StorageMethod::smb;
  std::string input;  // server address, or NAS endpoint
  bool remember = true;
  bool importing = false;  // the folder picker is shown
  bool working = false;    // pinning, or resolving a location before it opens
  std::string message;     // the status line; empty hides it
  bool problem = false;    // the status line reports a failure
  std::string share;
  std::string token;
  std::string alias;
  std::string mapping;  // a mounted location's path, or empty for none
  bool offline = false;
  std::optional<StorageLocation> renaming;  // the rename alert is shown for it
  std::string newName;
  bool editing = false;  // focus in the first field of the form
};

// What the window gives the dialog.
struct StorageDialogActions {
  std::function<void()> refresh;               // read the mounted volumes again
  std::function<void(const QUrl&)> open;       // close and browse the folder
  std::function<void(const QUrl&)> authorize;  // close and add it as a search location
  // The prompts of an interactive mount (log-in, certificate, shares).
  std::function<std::shared_ptr<platform::MountPrompts>()> prompts;
};

class StorageDialogModel : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* kTitle = "存储管理";
  static constexpr const char* kCancelled = "已取消连接";
  // The server refused the user name or password of the log-in.
  static constexpr const char* kRefused = "服务器拒绝了用户名或密码。";
  static constexpr const char* kUnreachable =
      "无法访问此文件夹，请确认网盘已连接，或重新选择文件夹。";
  static constexpr const char* kHttpWarning = "HTTP 不加密，建议改用 HTTPS。";
  static constexpr const char* kAddressWarning = "请检查协议和地址，勿填入账号、密码或查询参数。";

  // `nas` may be null (no NAS list: the NAS form cannot connect).
  StorageDialogModel(StorageConnections& connections, sources::NASLocations* nas,
                     std::vector<StorageLocation> locations, bool paused,
                     StorageDialogActions actions, QObject* parent = nullptr);
  ~StorageDialogModel() override;

  const StorageDialogState& state() const { return state_; }
  StorageConnections& connections() { return connections_; }
  sources::NASLocations* nas() { return nas_; }
  const std::vector<StorageLocation>& locations() const { return locations_; }
  // The caller's new list (after a mount, a pin, a rename).
  void setLocations(std::vector<StorageLocation> locations);
  bool paused() const { return paused_; }
  bool busy() const;

  // Sheet.
  void setMethod(StorageMethod method);
  int sheetHeight() const { return state_.method == StorageMethod::index ? 520 : 420; }
  int areaHeight() const { return state_.method == StorageMethod::index ? 148 : 84; }
  std::string footnote() const;
  // The header button: "取消连接" while a mount is in flight, else "完成".
  std::string headerText() const;
  bool headerEnabled() const { return !state_.working; }
  // Cancels the mount in flight (the sheet stays), or asks to close.
  void headerPressed();
  // The sheet went away: a mount still in flight is given up.
  void closed();

  // Server form.
  void setInput(std::string text);
  void setRemember(bool remember);
  void setEditing(bool editing);
  // The address the form would connect to, or none.
  std::optional<ServerAddress> server() const;
  // The line under the field and whether it is a warning (orange).
  std::pair<std::string, bool> hint() const;
  std::string placeholder() const;
  // "连接": the form's address with the form's "记住地址".
  void connectForm();
  void connect(const ServerAddress& address, bool remember);
  // A saved server's "自动重连" can be switched (not for plain HTTP).
  static bool canReconnect(const ServerAddress& address) { return address.scheme() != "http"; }

  // Cloud folder.
  void setImporting(bool importing);
  // The picker's answer: a folder, or the picker's error.
  void folderPicked(platform::Result<QUrl> picked);

  // NAS form.
  void setShare(std::string text);
  void setToken(std::string text);
  void setAlias(std::string text);
  void setMapping(std::string path);
  void setOffline(bool offline);
  bool canConnectNAS() const;
  std::string nasButtonText() const;
  void connectNASForm();
  void connectNAS(sources::NASLocation location, std::optional<std::string> secret);
  void removeNAS(const sources::NASLocation& location);
  // The mapping choices: "" for "仅搜索", then every mounted network location.
  std::vector<std::string> mappingChoices() const;

  // Location rows.
  void startRename(const StorageLocation& location);
  void setNewName(std::string name);
  void saveRename();
  void cancelRename();
  // Resolves the location and hands it to open (or authorize).
  void visit(const StorageLocation& location, bool authorize);
  void unpin(const StorageLocation& location);
  static std::string authorizeTooltip(bool paused) {
    return paused ? "请先在「搜索与索引」中继续更新" : "选择要加入搜索的目录";
  }

  // The completion of a user's connect: the status line for `status`.
  void connected(int32_t status, const std::vector<std::string>& mountPoints);

 signals:
  // Something the dialog shows changed.
  void changed();
  // The sheet should close.
  void dismissRequested();

 private:
  void setMessage(std::string message, bool problem);
  void setWorking(bool working);
  static platform::Task<void> pinTask(QPointer<StorageDialogModel> self, QUrl url);
  static platform::Task<void> visitTask(QPointer<StorageDialogModel> self, StorageLocation location,
                                        bool authorize);
  static platform::Task<void> nasTask(QPointer<StorageDialogModel> self,
                                      sources::NASLocation location,
                                      std::optional<std::string> secret);

  StorageConnections& connections_;
  sources::NASLocations* nas_;
  std::vector<StorageLocation> locations_;
  bool paused_;
  StorageDialogActions actions_;
  StorageDialogState state_;
  std::vector<platform::TaskHandle> tasks_;  // cancelled when the dialog goes
  std::vector<QMetaObject::Connection> links_;
};

}  // namespace pw::storage
