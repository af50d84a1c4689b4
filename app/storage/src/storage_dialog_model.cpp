/*
 * Holds the state behind the storage dialog and turns its buttons into calls on StorageConnections
 * and the optional NASLocations. Setters write to state_, and changed(), also emitted for signals
 * relayed from both services, tells the view to read it again. A mount answers through a callback,
 * while pinning, resolving and NAS connections run as coroutines kept in tasks_; either way the
 * outcome comes back into state_. Both hold a QPointer, since the dialog may be gone before the
 * answer arrives.
 */
#include "storage/storage_dialog_model.h"

#include <QString>

#include "platform/mounts.h"

namespace pw::storage {

namespace {

// Trailing slashes go first, so "/mnt/Media/" gives "Media" and not an empty name. The root "/"
// yields an empty string, and a path without a slash comes back whole.
std::string lastComponent(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string trimmed(const std::string& text) {
  return QString::fromStdString(text).trimmed().toStdString();
}

}  // namespace

const char* label(StorageMethod method) {
  switch (method) {
    case StorageMethod::smb:
      return "SMB / NAS";
    case StorageMethod::webDAV:
      return "WebDAV";
    case StorageMethod::folder:
      return "网盘文件夹";
    case StorageMethod::index:
      return "Parrowind NAS";
  }
  return "";
}

StorageDialogModel::StorageDialogModel(StorageConnections& connections, sources::NASLocations* nas,
                                       std::vector<StorageLocation> locations, bool paused,
                                       StorageDialogActions actions, QObject* parent)
    : QObject(parent),
      connections_(connections),
      nas_(nas),
      locations_(std::move(locations)),
      paused_(paused),
      actions_(std::move(actions)) {
  state_.editing = true;  // the focus starts in the address field
  auto changed = [this] { emit this->changed(); };
  // The brace list needs one pointer type, so a signal added here must have the same signature as
  // the others.
  for (auto signal : {&StorageConnections::connectingChanged, &StorageConnections::serversChanged,
                      &StorageConnections::automaticChanged, &StorageConnections::aliasesChanged,
                      &StorageConnections::foldersChanged}) {
    links_.push_back(QObject::connect(&connections_, signal, this, changed));
  }
  if (nas_) {
    for (auto signal :
         {&sources::NASLocations::busyChanged, &sources::NASLocations::locationsChanged,
          &sources::NASLocations::lastSyncChanged, &sources::NASLocations::syncErrorsChanged}) {
      links_.push_back(QObject::connect(nas_, signal, this, changed));
    }
  }
}

StorageDialogModel::~StorageDialogModel() {
  for (auto& task : tasks_) task.cancel();
}

void StorageDialogModel::setLocations(std::vector<StorageLocation> locations) {
  if (locations == locations_) return;
  locations_ = std::move(locations);
  emit changed();
}

bool StorageDialogModel::busy() const {
  // Joins three independent sources: a mount in flight, a local pin or resolve, and the NAS
  // service, which is absent when nas_ is null.
  return connections_.connecting() || state_.working || (nas_ && nas_->busy());
}

void StorageDialogModel::setMessage(std::string message, bool problem) {
  state_.message = std::move(message);
  state_.problem = problem;
  emit changed();
}

void StorageDialogModel::setWorking(bool working) {
  state_.working = working;
  emit changed();
}

void StorageDialogModel::setMethod(StorageMethod method) {
  if (method == state_.method) return;
  state_.method = method;
  // The same field holds the server address and the NAS address of connectNASForm(), so text typed
  // for one method must not carry over to another. The share, alias and mapping are kept.
  state_.input.clear();
  state_.message.clear();
  state_.token.clear();
  state_.editing = method != StorageMethod::folder;
  emit changed();
}

std::string StorageDialogModel::footnote() const {
  if (state_.method == StorageMethod::index) {
    return "搜索在 NAS 上执行。仅在获准后保存离线文件名和属性，撤销授权在下次联网校验时生效。";
  }
  return "网络共享连接后即可浏览。点「允许搜索」选择要索引的目录，正文默认关闭。";
}

std::string StorageDialogModel::headerText() const {
  return connections_.connecting() ? "取消连接" : "完成";
}

void StorageDialogModel::headerPressed() {
  if (state_.working) return;
  if (connections_.connecting()) {
    connections_.cancel();
    // A cancelled mount does not report back through connected(), so the message has to be set
    // here.
    setMessage(kCancelled, false);
    return;
  }
  emit dismissRequested();
}

// Ends a mount in flight; with none, cancel() does nothing. Coroutines in tasks_ run on until the
// destructor cancels them.
void StorageDialogModel::closed() { connections_.cancel(); }

void StorageDialogModel::setInput(std::string text) {
  state_.input = std::move(text);
  emit changed();
}

void StorageDialogModel::setRemember(bool remember) {
  state_.remember = remember;
  emit changed();
}

void StorageDialogModel::setEditing(bool editing) { state_.editing = editing; }

std::optional<ServerAddress> StorageDialogModel::server() const {
  std::string text = trimmed(state_.input);
  bool smb = state_.method == StorageMethod::smb;
  if (text.find("://") == std::string::npos) text = (smb ? "smb://" : "https://") + text;
  auto address = ServerAddress::parse(text);
  if (!address) return std::nullopt;
  if ((address->scheme() == "smb") != smb) return std::nullopt;
  return address;
}

std::pair<std::string, bool> StorageDialogModel::hint() const {
  auto address = server();
  if (!state_.input.empty() && !address) return {kAddressWarning, true};
  if (address && address->scheme() == "http") return {kHttpWarning, true};
  if (state_.method == StorageMethod::smb)
    return {"可只填主机名，由系统提示登录并选择共享。", false};
  return {"填写 WebDAV 目录地址，由系统提示登录。", false};
}

std::string StorageDialogModel::placeholder() const {
  return state_.method == StorageMethod::smb ? "smb://nas.local/共享" : "https://nas.local/dav/";
}

void StorageDialogModel::connectForm() {
  if (busy()) return;
  if (auto address = server()) connect(*address, state_.remember);
}

void StorageDialogModel::connect(const ServerAddress& address, bool remember) {
  // Set before the call because a mount refused at once runs the callback inside connect(); set
  // afterwards, this text would overwrite the result.
  setMessage("正在连接 " + address.display() + "…", false);
  QPointer<StorageDialogModel> self(this);
  connections_.connect(
      address, remember, false,
      [self](int32_t status, std::vector<std::string> mountPoints) {
        if (self) self->connected(status, mountPoints);
      },
      actions_.prompts ? actions_.prompts() : nullptr);
}

void StorageDialogModel::connected(int32_t status, const std::vector<std::string>& mountPoints) {
  switch (status) {
    case 0: {
      if (actions_.refresh) actions_.refresh();
      // Stays empty when no mount point gave a name; the message then asks the user to choose a
      // share below.
      std::string names;
      for (const auto& point : mountPoints) {
        // A gvfs folder is named by its share ("smb-share:server=h,share=Media"
        // is Media); any other mount point by its last component.
        std::string name = platform::gvfsShareName(lastComponent(point));
        if (name.empty()) continue;
        if (!names.empty()) names += "、";
        names += name;
      }
      state_.input.clear();
      setMessage(names.empty() ? "已连接，请在下方选择共享。" : "已连接 " + names, false);
      break;
    }
    case platform::kMountAlreadyMounted:
      if (actions_.refresh) actions_.refresh();
      setMessage("该共享已挂载，请在下方打开。", false);
      break;
    // These codes mean the user gave up, so they are not marked as a problem. A log-in the server
    // refused arrives as kMountPermissionDenied, even if the mount itself ended with a cancelled
    // prompt.
    case platform::kMountCancelled:
    case platform::kMountPromptCancelled:
      setMessage(kCancelled, false);
      break;
    case platform::kMountPermissionDenied:
      // The typed address stays: the user starts again from the form.
      setMessage(kRefused, true);
      break;
    default:
      setMessage(
          "连接失败（" + std::to_string(status) + "）。请核对服务器地址、共享名称和访问权限。",
          true);
  }
}

void StorageDialogModel::setImporting(bool importing) {
  state_.importing = importing;
  emit changed();
}

void StorageDialogModel::folderPicked(platform::Result<QUrl> picked) {
  state_.importing = false;
  // Set before the result is looked at and held until pinTask() ends, so busy() covers the wait.
  // The error path below therefore has to clear it itself.
  setWorking(true);
  if (!picked) {
    setMessage("未能添加文件夹。" + picked.error().description, true);
    setWorking(false);
    return;
  }
  tasks_.push_back(platform::spawn(pinTask(QPointer<StorageDialogModel>(this), *picked)));
}

platform::Task<void> StorageDialogModel::pinTask(QPointer<StorageDialogModel> self, QUrl url) {
  auto pinned = co_await self->connections_.pin(url);
  // The dialog may have been destroyed during the wait; self is then null and its members must not
  // be touched.
  if (!self) co_return;
  if (pinned) {
    std::string name = lastComponent(url.toLocalFile().toStdString());
    self->setMessage("已将「" + name + "」固定到侧栏。", false);
  } else {
    self->setMessage("未能添加文件夹。" + pinned.error().description, true);
  }
  self->setWorking(false);
}

void StorageDialogModel::setShare(std::string text) {
  state_.share = std::move(text);
  emit changed();
}
void StorageDialogModel::setToken(std::string text) {
  state_.token = std::move(text);
  emit changed();
}
void StorageDialogModel::setAlias(std::string text) {
  state_.alias = std::move(text);
  emit changed();
}
void StorageDialogModel::setMapping(std::string path) {
  state_.mapping = std::move(path);
  emit changed();
}
void StorageDialogModel::setOffline(bool offline) {
  state_.offline = offline;
  emit changed();
}

bool StorageDialogModel::canConnectNAS() const {
  // An empty alias passes, since find() gives npos, and connectNASForm() then uses the share as
  // the name. An alias such as "a/b" is refused.
  return !state_.input.empty() && !state_.token.empty() && !state_.share.empty() &&
         state_.alias.find('/') == std::string::npos;
}

std::string StorageDialogModel::nasButtonText() const {
  return nas_ && nas_->busy() ? "正在校验…" : "连接并保存";
}

std::vector<std::string> StorageDialogModel::mappingChoices() const {
  // The leading empty entry stands for no mapping; connectNASForm() turns it into nullopt.
  std::vector<std::string> choices{""};
  for (const auto& l : locations_) {
    if (!l.pinned) choices.push_back(l.path);
  }
  return choices;
}

void StorageDialogModel::connectNASForm() {
  if (!canConnectNAS() || busy()) return;
  sources::NASLocation location{
      QUuid::createUuid(),
      state_.alias.empty() ? state_.share : state_.alias,
      state_.input,
      state_.share,
      state_.mapping.empty() ? std::nullopt : std::optional<std::string>(state_.mapping),
      state_.offline,
      std::nullopt};
  connectNAS(std::move(location), state_.token);
}

void StorageDialogModel::connectNAS(sources::NASLocation location,
                                    std::optional<std::string> secret) {
  if (!nas_) return;
  tasks_.push_back(platform::spawn(
      nasTask(QPointer<StorageDialogModel>(this), std::move(location), std::move(secret))));
}

platform::Task<void> StorageDialogModel::nasTask(QPointer<StorageDialogModel> self,
                                                 sources::NASLocation location,
                                                 std::optional<std::string> secret) {
  // setWorking() is not needed, as busy() asks nas_ directly and its busyChanged is relayed.
  // Unlike the secret, location is not moved, because its name is used in the message below.
  auto count = co_await self->nas_->connect(location, std::move(secret));
  if (!self) co_return;
  if (count) {
    // Cleared on success alone, so that after a failure the form can be sent again without
    // retyping the token.
    self->state_.token.clear();
    self->setMessage("「" + location.name + "」可搜索 " + std::to_string(*count) + " 项。", false);
  } else {
    self->setMessage(count.error().description, true);
  }
}

void StorageDialogModel::removeNAS(const sources::NASLocation& location) {
  if (!nas_) return;
  if (auto removed = nas_->remove(location); !removed)
    setMessage(removed.error().description, true);
}

void StorageDialogModel::startRename(const StorageLocation& location) {
  state_.newName = location.name;
  // Kept as a copy, so a rename in progress survives setLocations() replacing the list.
  state_.renaming = location;
  emit changed();
}

void StorageDialogModel::setNewName(std::string name) { state_.newName = std::move(name); }

void StorageDialogModel::saveRename() {
  if (state_.renaming) connections_.rename(state_.renaming->path, state_.newName);
  cancelRename();
}

void StorageDialogModel::cancelRename() {
  state_.renaming.reset();
  emit changed();
}

void StorageDialogModel::visit(const StorageLocation& location, bool authorize) {
  if (busy()) return;
  setWorking(true);
  tasks_.push_back(
      platform::spawn(visitTask(QPointer<StorageDialogModel>(this), location, authorize)));
}

// Takes location by value, because the reference given to visit() may no longer be valid when the
// coroutine resumes.
platform::Task<void> StorageDialogModel::visitTask(QPointer<StorageDialogModel> self,
                                                   StorageLocation location, bool authorize) {
  auto url = co_await self->connections_.resolve(location);
  if (!self) co_return;
  if (url) {
    auto& action = authorize ? self->actions_.authorize : self->actions_.open;
    if (action) action(*url);
    // The action is supplied from outside and may destroy the dialog, so self is checked a second
    // time.
    if (self) self->setWorking(false);
  } else {
    // Written directly, so that setMessage() announces the flag and the message with a single
    // changed().
    self->state_.working = false;
    self->setMessage(kUnreachable, true);
  }
}

void StorageDialogModel::unpin(const StorageLocation& location) {
  connections_.unpin(location.path);
}

}  // namespace pw::storage
