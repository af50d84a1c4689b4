/*
 * Keeps the saved servers, the display names and the pinned folders in memory, writes each change
 * back to the settings, and mounts servers one at a time. The id in request_ marks the mount in
 * flight: connect() sets it, and report() or cancel() clears it, so a report with another id is
 * dropped. A background loop mounts the servers marked for reconnecting through the same
 * connect(), without prompts. Pinned folders have a stored bookmark in folders_ and, once pinned
 * or resolved in this run, a live shortcut in active_. The coroutines check after a wait that the
 * registry still exists before they touch it.
 */
#include "storage/storage_connections.h"

#include <sys/stat.h>

#include <QByteArray>
#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "sources/bookmark.h"

namespace pw::storage {

using platform::Result;
using platform::Task;

namespace {

constexpr const char* kServers = "storageServers";
constexpr const char* kAutomatic = "automaticServers";
constexpr const char* kAnonymous = "anonymousServers";
constexpr const char* kAliases = "storageAliases";
constexpr const char* kShortcuts = "storageShortcuts";

// The object stored under `key` as bytes of JSON; an empty object when the
// value is missing, of another type or no JSON object.
nlohmann::json storedObject(const platform::SettingsStore& settings, const char* key) {
  auto bytes = settings.bytes(key);
  if (!bytes) return nlohmann::json::object();
  // With exceptions turned off, malformed JSON yields a discarded value, which is no object and so
  // falls through to the empty result.
  auto parsed = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (!parsed.is_object()) return nlohmann::json::object();
  return parsed;
}

// The prompts of one mount, passed on, except a log-in asked again for the
// same step: the server refused the user name or password. That request is
// not shown again; it is refused, and the mount ends as refused (13).
class RefusalWatch final : public platform::MountPrompts {
 public:
  explicit RefusalWatch(std::shared_ptr<platform::MountPrompts> prompts)
      : prompts_(std::move(prompts)) {}
  void askPassword(const platform::PasswordRequest& request,
                   std::function<void(platform::PasswordReply)> reply) override {
    // The cancelled reply alone would look like the user giving up. The flag lets the callback in
    // connect() tell the two apart and report a refusal.
    if (request.repeated) {
      refused_ = true;
      reply(platform::PasswordReply{.cancelled = true});
      return;
    }
    prompts_->askPassword(request, std::move(reply));
  }
  void askQuestion(const platform::MountQuestion& question,
                   std::function<void(int)> reply) override {
    prompts_->askQuestion(question, std::move(reply));
  }
  void chooseShares(const std::string& host, const std::vector<std::string>& shares,
                    std::function<void(std::optional<std::vector<std::string>>)> reply) override {
    prompts_->chooseShares(host, shares, std::move(reply));
  }
  bool refused() const { return refused_; }

 private:
  std::shared_ptr<platform::MountPrompts> prompts_;
  bool refused_ = false;
};

void storeObject(platform::SettingsStore& settings, const char* key, const nlohmann::json& value) {
  std::string text = value.dump();
  (void)settings.set(key, platform::Bytes(text.begin(), text.end()));
}

std::set<std::string> storedSet(const platform::SettingsStore& settings, const char* key) {
  auto list = settings.stringList(key);
  if (!list) return {};
  return {list->begin(), list->end()};
}

// The round trip through QString also replaces invalid bytes, so a stored alias is valid UTF-8,
// which dumping it as JSON requires.
std::string trimmed(const std::string& text) {
  return QString::fromStdString(text).trimmed().toStdString();
}

// "/mnt/cloud" gives "cloud"; a path that ends in a slash, such as "/", is returned whole so that
// the name is not empty.
std::string lastComponent(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return path;
  std::string last = path.substr(slash + 1);
  return last.empty() ? path : last;
}

// The bookmark of the folder at `path`: 262 when it is no folder.
Result<platform::Bytes> makeBookmark(const std::string& path) {
  // stat() follows links, so a link to a folder is accepted and the inode and device recorded are
  // those of its target.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(platform::fileError(errno, platform::FileAccess::read));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(
        platform::foundationError(platform::FileError::fileReadUnsupportedScheme));
  }
  sources::Bookmark mark;
  mark.path = path;
  mark.inode = st.st_ino;
  mark.device = st.st_dev;
  // The volume stays unset when the mount table cannot be read; checkBookmark() then compares the
  // device number instead.
  if (auto table = sources::readMountTable()) mark.volume = table->uuidOf(path, st.st_dev);
  return mark.encode();
}

// Checks that `bytes` still lead to the folder at `path`; 260 otherwise.
Result<void> checkBookmark(const platform::Bytes& bytes, const std::string& path) {
  auto noSuchFile = [] {
    return std::unexpected(platform::foundationError(platform::FileError::fileReadNoSuchFile));
  };
  auto mark = sources::Bookmark::decode(bytes);
  if (!mark) return std::unexpected(mark.error());
  if (mark->path != path) return noSuchFile();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return noSuchFile();
  // A folder replaced by another one at the same path shows up here as a different inode.
  if (st.st_ino != mark->inode) return noSuchFile();
  // The volume's UUID is preferred because a device number can change when the same volume is
  // mounted again. The number decides only for a bookmark without a UUID.
  if (mark->volume) {
    auto table = sources::readMountTable();
    if (table && table->uuidOf(path, st.st_dev) != mark->volume) return noSuchFile();
  } else if (st.st_dev != mark->device) {
    return noSuchFile();
  }
  return {};
}

}  // namespace

std::string mountsKey(const ServerAddress& address) { return "mounts:" + address.key(); }

StorageConnections::StorageConnections(StorageEnvironment env, QObject* parent)
    : QObject(parent), env_(std::move(env)) {
  // Only fills the in-memory state; the reconnect loop is started by scheduleReconnect().
  load();
}

StorageConnections::~StorageConnections() {
  reconnectTask_.cancel();
  if (request_) env_.mounts.cancel(*request_);
}

void StorageConnections::load() {
  if (auto list = env_.settings.stringList(kServers)) {
    for (const auto& text : *list) {
      // An entry that no longer parses is skipped, and so disappears from the settings with the
      // next writeServers().
      if (auto address = ServerAddress::parse(text)) servers_.push_back(*address);
    }
  }
  nlohmann::json shortcuts = storedObject(env_.settings, kShortcuts);
  for (auto& [path, value] : shortcuts.items()) {
    if (!value.is_string()) continue;
    QByteArray text = QByteArray::fromStdString(value.get<std::string>());
    auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    // An entry with broken or empty base64 is skipped, while the other shortcuts still load.
    if (!decoded || decoded.decoded.isEmpty()) continue;
    folders_[path] = platform::Bytes(decoded.decoded.begin(), decoded.decoded.end());
  }
  nlohmann::json aliases = storedObject(env_.settings, kAliases);
  for (auto& [path, value] : aliases.items()) {
    if (value.is_string()) aliases_[path] = value.get<std::string>();
  }
  automatic_ = storedSet(env_.settings, kAutomatic);
  anonymous_ = storedSet(env_.settings, kAnonymous);
}

void StorageConnections::writeServers() {
  std::vector<std::string> keys;
  for (const auto& s : servers_) keys.push_back(s.key());
  (void)env_.settings.set(kServers, keys);
}

void StorageConnections::writeAutomatic() {
  (void)env_.settings.set(kAutomatic,
                          std::vector<std::string>(automatic_.begin(), automatic_.end()));
}

void StorageConnections::writeAliases() {
  nlohmann::json object = nlohmann::json::object();
  // A JSON key is UTF-8: the name of a mount whose path is not stays for
  // this run only.
  for (const auto& [path, name] : aliases_) {
    if (is_utf8(path)) object[path] = name;
  }
  storeObject(env_.settings, kAliases, object);
}

void StorageConnections::writeFolders() {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [path, bytes] : folders_) {
    QByteArray raw(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<qsizetype>(bytes.size()));
    object[path] = raw.toBase64().toStdString();
  }
  storeObject(env_.settings, kShortcuts, object);
}

std::vector<std::string> StorageConnections::pinnedPaths() const {
  std::vector<std::string> paths;
  for (const auto& [path, bytes] : folders_) paths.push_back(path);
  return paths;
}

void StorageConnections::save(const ServerAddress& address, bool keeping) {
  // Erasing first moves a known server to the front instead of listing it twice: saving C in [A,
  // B, C] gives [C, A, B].
  std::erase(servers_, address);
  if (keeping) {
    servers_.insert(servers_.begin(), address);
  } else {
    // A forgotten server must lose its reconnect mark too, or saving the same address later would
    // bring automatic mounting back.
    reconnect(address, false);
  }
  writeServers();
  emit serversChanged();
}

void StorageConnections::reconnect(const ServerAddress& address, bool enabled) {
  if (enabled) {
    automatic_.insert(address.key());
  } else {
    automatic_.erase(address.key());
  }
  writeAutomatic();
  emit automaticChanged();
  // Restarts the loop, which begins with a pass and waits only afterwards, so a newly marked
  // server is tried without waiting for the next interval. When the last mark is removed, the loop
  // just stops.
  scheduleReconnect();
}

bool StorageConnections::automaticConnection(const ServerAddress& address) const {
  return automatic_.contains(address.key());
}

void StorageConnections::rename(const std::string& path, const std::string& name) {
  std::string clean = trimmed(name);
  // A blank name removes the alias, and locations() shows the volume's or folder's own name again.
  if (clean.empty()) {
    aliases_.erase(path);
  } else {
    aliases_[path] = clean;
  }
  writeAliases();
  emit aliasesChanged();
}

std::vector<StorageLocation> StorageConnections::locations(
    const std::vector<sources::Device>& devices) const {
  auto nameOf = [&](const std::string& path, const std::string& fallback) {
    auto alias = aliases_.find(path);
    return alias != aliases_.end() ? alias->second : fallback;
  };
  std::vector<StorageLocation> result;
  for (const auto& device : devices) {
    // A network volume whose root is also pinned is listed only once, as the pinned folder.
    if (device.isLocal() || folders_.contains(device.root)) continue;
    result.push_back({nameOf(device.root, device.rawValue), device.root, false});
  }
  for (const auto& [path, bytes] : folders_) {  // a std::map: ascending by path
    result.push_back({nameOf(path, lastComponent(path)), path, true});
  }
  return result;
}

void StorageConnections::setRequest(std::optional<uint64_t> request) {
  // The signal is sent only for a real change, and after the new value is in place, so slots see
  // the current state.
  if (request == request_) return;
  request_ = request;
  emit connectingChanged();
}

void StorageConnections::connect(const ServerAddress& address, bool remember, bool silent,
                                 Completion completion,
                                 std::shared_ptr<platform::MountPrompts> prompts) {
  // A call during another mount is dropped, and its completion does not run. Callers that need an
  // answer must check for a mount in flight first.
  if (request_) return;
  if (silent || !prompts) {
    // Nobody can answer here, so the silent prompts are told whether this server's last recorded
    // mount was anonymous.
    prompts = std::make_shared<platform::SilentPrompts>(anonymous_.contains(address.key()));
  }
  // The callback holds the watch as well, so that it can still read the refusal when the mount
  // ends.
  auto watch = std::make_shared<RefusalWatch>(std::move(prompts));
  // The request's id is known only once mount() returns; a report can come
  // no earlier than the next turn of the event loop.
  auto id = std::make_shared<uint64_t>(0);
  QPointer<StorageConnections> self(this);
  auto started = env_.mounts.mount(
      address.key(), watch,
      [self, id, address, remember, silent, completion, watch](platform::MountReport r) {
        // However the mount ended after a refused log-in, it was refused.
        if (watch->refused() && r.status != 0) r.status = platform::kMountPermissionDenied;
        // The guarded pointer is null once the registry is gone; the report is then dropped
        // without running the completion.
        if (self) self->report(address, *id, remember, silent, completion, std::move(r));
      });
  // The mount did not start, so request_ stays empty and the error goes straight to the
  // completion.
  if (!started) {
    if (completion) completion(started.error(), {});
    return;
  }
  *id = *started;
  setRequest(*started);
}

void StorageConnections::report(const ServerAddress& address, uint64_t request, bool remember,
                                bool silent, const Completion& completion,
                                platform::MountReport r) {
  // Drops the report of a mount that was cancelled or followed by another: if 7 is cancelled and 8
  // started, a late report for 7 must neither clear 8 nor run a completion.
  if (!request_ || *request_ != request) return;
  // Cleared before the completion runs, so that the completion can start another connect().
  setRequest(std::nullopt);
  if (r.status == 0) {
    if (remember) save(address, true);
    // A silent mount passes remember as false but must still record its mount points, or the loop
    // could not recognise them on the next pass. A one-off mount by the user leaves no trace in
    // the settings.
    if (remember || silent) {
      (void)env_.settings.set(mountsKey(address), r.mountPoints);
      // Both branches say whether the set really changed: insert() reports a new key, erase() the
      // number removed. The settings are written only then.
      bool changed = r.anonymous ? anonymous_.insert(address.key()).second
                                 : anonymous_.erase(address.key()) > 0;
      if (changed) {
        (void)env_.settings.set(kAnonymous,
                                std::vector<std::string>(anonymous_.begin(), anonymous_.end()));
      }
    }
  }
  if (completion) completion(r.status, std::move(r.mountPoints));
}

void StorageConnections::cancel() {
  if (!request_) return;
  uint64_t id = *request_;
  // Cleared before the mount is cancelled, so a report caused by the cancelling finds no matching
  // id and the completion does not run.
  setRequest(std::nullopt);
  env_.mounts.cancel(id);
}

void StorageConnections::scheduleReconnect() {
  // The old loop is cancelled before a new one starts, so two loops never compete for the single
  // request.
  reconnectTask_.cancel();
  reconnectTask_ = platform::TaskHandle();
  if (automatic_.empty()) return;
  reconnectTask_ = platform::spawn(loop(QPointer<StorageConnections>(this)));
}

Task<void> StorageConnections::loop(QPointer<StorageConnections> self) {
  if (!self) co_return;
  // Kept by value: the registry may go while the loop waits.
  platform::Clock& clock = self->env_.clock;
  auto mounted = self->env_.mounted;
  auto lowPower = self->env_.lowPower;
  platform::SettingsStore& settings = self->env_.settings;
  platform::Cancellation cancellation = co_await platform::currentCancellation();
  while (!cancellation.isCancelled()) {
    // A copy, because servers_ can change while the loop waits. The reconnect mark is therefore
    // checked again for each server below.
    std::vector<ServerAddress> servers = self ? self->servers_ : std::vector<ServerAddress>{};
    for (const auto& server : servers) {
      // A mount in flight, such as one the user started, takes precedence; the server is tried
      // again in the next pass.
      if (!self || cancellation.isCancelled() || !self->automatic_.contains(server.key()) ||
          self->request_) {
        continue;
      }
      // No silent log-in travels unencrypted.
      if (server.scheme() == "http") continue;
      auto askPower = [lowPower](const platform::Cancellation&) -> Result<bool> {
        return lowPower ? lowPower() : false;
      };
      auto power = co_await platform::runInBackground(askPower);
      // A failed power query counts like low power: nothing is mounted in this pass. The registry
      // and the request are checked again because both can change during the wait.
      if (!power || *power || !self || self->request_) continue;
      std::vector<std::string> recorded =
          settings.stringList(mountsKey(server)).value_or(std::vector<std::string>{});
      Result<std::vector<sources::Device>> devices = std::vector<sources::Device>{};
      if (mounted) devices = co_await mounted();
      if (cancellation.isCancelled() || !self) continue;
      // One recorded mount point among the mounted roots is enough: with "/a" and "/b" recorded
      // and only "/b" mounted, the server counts as mounted.
      bool isMounted =
          devices && std::any_of(devices->begin(), devices->end(), [&](auto& d) {
            return std::find(recorded.begin(), recorded.end(), d.root) != recorded.end();
          });
      if (isMounted) continue;
      // With remember false the order of the saved servers stays as it is; a success would
      // otherwise move the server to the front.
      self->connect(server, false, true, {});
      // Waits for this mount to end, since connect() takes one at a time and the remaining servers
      // would otherwise be skipped in this pass.
      while (self && self->request_ && !cancellation.isCancelled()) {
        auto slept = co_await platform::sleep(clock, kMountPoll);
        if (!slept) break;
      }
    }
    auto slept = co_await platform::sleep(clock, kPassInterval);
    // The wait fails when the task is cancelled, which ends the loop.
    if (!slept) co_return;
  }
}

Task<Result<void>> StorageConnections::pin(QUrl url) {
  QPointer<StorageConnections> self(this);
  auto shortcut = std::make_shared<FolderShortcut>(url);
  if (!url.isLocalFile()) {
    co_return std::unexpected(
        platform::foundationError(platform::FileError::fileReadUnsupportedScheme));
  }
  // Trailing slashes are removed so that "/mnt/cloud/" and "/mnt/cloud" share one entry; "/"
  // itself stays.
  std::string path = url.toLocalFile().toStdString();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Runs in the background because stat() and reading the mount table can block, for instance on a
  // slow network folder.
  auto work = [path](const platform::Cancellation&) { return makeBookmark(path); };
  auto bookmark = co_await platform::runInBackground(work);
  if (!bookmark) co_return std::unexpected(bookmark.error());
  if (!self) co_return std::unexpected(platform::cancelledError());
  // Pinning the same path again replaces both the bookmark and the live shortcut.
  self->folders_[path] = *bookmark;
  self->active_[path] = shortcut;
  self->writeFolders();
  emit self->foldersChanged();
  co_return Result<void>{};
}

Task<Result<QUrl>> StorageConnections::resolve(StorageLocation location) {
  // A mounted volume has no bookmark, so its URL is returned without a check.
  if (!location.pinned) co_return location.url();
  auto stored = folders_.find(location.path);
  if (stored == folders_.end()) {
    co_return std::unexpected(platform::foundationError(platform::FileError::fileReadNoSuchFile));
  }
  QPointer<StorageConnections> self(this);
  // Copied because the entry may be removed or replaced while the background work runs; the copy
  // also serves for the comparison afterwards.
  platform::Bytes bookmark = stored->second;
  std::string path = location.path;
  auto work = [bookmark,
               path](const platform::Cancellation&) -> Result<std::shared_ptr<FolderShortcut>> {
    auto shortcut =
        std::make_shared<FolderShortcut>(QUrl::fromLocalFile(QString::fromStdString(path + "/")));
    if (auto checked = checkBookmark(bookmark, path); !checked) {
      return std::unexpected(checked.error());
    }
    return shortcut;
  };
  auto shortcut = co_await platform::runInBackground(work);
  if (!shortcut) co_return std::unexpected(shortcut.error());
  if (!self) co_return std::unexpected(platform::cancelledError());
  // The folder may have been unpinned or pinned anew during the wait. Storing the shortcut then
  // would undo the unpin or overwrite the newer one, so the call ends as cancelled.
  auto now = self->folders_.find(path);
  if (now == self->folders_.end() || now->second != bookmark) {
    co_return std::unexpected(platform::cancelledError());
  }
  self->active_[path] = *shortcut;
  co_return (*shortcut)->url();
}

void StorageConnections::unpin(const std::string& path) {
  // Only the registry's share is released: a window holding a lease keeps its shortcut alive. The
  // alias is kept too, so pinning the folder again shows the same name.
  active_.erase(path);
  folders_.erase(path);
  writeFolders();
  emit foldersChanged();
}

std::shared_ptr<FolderShortcut> StorageConnections::lease(
    const QUrl& url, std::shared_ptr<FolderShortcut> current) const {
  // Keeping the current lease lets a window stay on its shortcut while it browses inside the
  // folder, even after the folder is unpinned.
  if (current && current->covers(url)) return current;
  std::shared_ptr<FolderShortcut> best;
  for (const auto& [path, shortcut] : active_) {
    if (!shortcut->covers(url)) continue;
    // The deepest folder wins: with "/c" and "/c/work" live, a URL under "/c/work" gets the
    // latter. Without a match the result is null.
    if (!best || shortcut->path().size() > best->path().size()) best = shortcut;
  }
  return best;
}

}  // namespace pw::storage
