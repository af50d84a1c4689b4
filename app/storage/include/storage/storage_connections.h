// The application's one registry of network storage: the servers the user
// connected and chose to remember, those to reconnect automatically, the
// pinned cloud-drive folders with their bookmarks, the names the user gave to
// locations, and the one mount request that may be in flight. All of it is
// kept in the settings store; made once at start-up, main thread only.
//
// Stored values:
//   "storageServers"   string list: the servers' keys, most recent first
//   "automaticServers" string list: keys of the servers reconnected silently
//   "anonymousServers" string list: keys whose last recorded log-in was
//                      anonymous (the only answer a silent mount may give)
//   "storageAliases"   bytes: a JSON object, location path -> name
//   "storageShortcuts" bytes: a JSON object, pinned folder path -> the
//                      folder's bookmark (sources::Bookmark) in base64
//   "mounts:<key>"     string list: the mount points the last recorded
//                      successful mount of that server reported
// A malformed entry of either JSON object is dropped alone; the next write
// keeps every other one. Passwords are never stored here: the mount service
// keeps them in the Secret Service when the user asks it to.
#pragma once

#include <QObject>
#include <QPointer>
#include <QUrl>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/mount_service.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"
#include "platform/settings_store.h"
#include "sources/device.h"
#include "storage/server_address.h"
#include "storage/storage_location.h"

namespace pw::storage {

// What the registry stands on; tests give fakes.
struct StorageEnvironment {
  platform::SettingsStore& settings;
  platform::MountService& mounts;
  platform::Clock& clock;  // the reconnection loop's waits (the boot clock in the app)
  // The mounted volumes now.
  std::function<platform::Task<platform::Result<std::vector<sources::Device>>>()> mounted;
  // Whether the system asks to save power; blocking, called off the main thread.
  std::function<bool()> lowPower;
};

class StorageConnections : public QObject {
  Q_OBJECT

 public:
  using Completion = std::function<void(int32_t status, std::vector<std::string> mountPoints)>;

  static constexpr std::chrono::seconds kPassInterval{300};
  static constexpr std::chrono::seconds kMountPoll{1};

  // Loads the stored state; starts no loop.
  explicit StorageConnections(StorageEnvironment env, QObject* parent = nullptr);
  ~StorageConnections() override;

  const std::vector<ServerAddress>& servers() const { return servers_; }
  bool connecting() const { return request_.has_value(); }
  const std::map<std::string, std::string>& aliases() const { return aliases_; }
  // Paths of the pinned folders.
  std::vector<std::string> pinnedPaths() const;

  // Forgets or remembers `address`: removes it from the list, then puts it
  // first when keeping; forgetting also ends its automatic reconnection.
  // Its "mounts:" entry, aliases and mounts stay.
  void save(const ServerAddress& address, bool keeping);
  // Marks or unmarks `address` for automatic reconnection and restarts the
  // loop.
  void reconnect(const ServerAddress& address, bool enabled);
  bool automaticConnection(const ServerAddress& address) const;
  // Sets the name shown for the location at `path`; a name of only white
  // space removes it.
  void rename(const std::string& path, const std::string& name);
  // The entries of the "网络与网盘" lists: the network volumes among
  // `devices` (in their order, except those at a pinned folder's path), then
  // every pinned folder by ascending path.
  std::vector<StorageLocation> locations(const std::vector<sources::Device>& devices) const;

  // Starts mounting `address`; nothing at all while a mount is in flight.
  // Silent mounts ask nothing (see platform::SilentPrompts) and record their
  // mount points; otherwise `prompts` answers the server's questions. On
  // success a remembered server moves to the front of the list. `completion`
  // runs on the main thread, at once for an immediate refusal, never for a
  // cancelled mount.
  void connect(const ServerAddress& address, bool remember, bool silent, Completion completion,
               std::shared_ptr<platform::MountPrompts> prompts = nullptr);
  // Gives up the mount in flight, if any: its completion never runs.
  void cancel();
  // Ends the running reconnection loop and, while any server is automatic,
  // starts a new one with an immediate pass.
  void scheduleReconnect();
  // The loop runs (for tests and the window's status).
  bool reconnecting() const { return reconnectTask_ && !reconnectTask_.isDone(); }

  // Pins the folder at file URL `url`: 262 for a URL that is no file URL or
  // a file that is no folder; the folder's own error when it cannot be read.
  platform::Task<platform::Result<void>> pin(QUrl url);
  // The folder URL to open for `location`: a network volume's root at once;
  // for a pinned folder its bookmark checked (260 when the folder is gone,
  // moved or no folder any more; the cancellation error when it was unpinned
  // or pinned again meanwhile), with a live shortcut kept. Never mounts.
  platform::Task<platform::Result<QUrl>> resolve(StorageLocation location);
  // Drops the pinned folder at `path` (its alias stays).
  void unpin(const std::string& path);
  // The shortcut a window showing `url` should hold: `current` while it
  // covers `url`, else the innermost live pinned folder covering it, else
  // none.
  std::shared_ptr<FolderShortcut> lease(const QUrl& url,
                                        std::shared_ptr<FolderShortcut> current) const;

 signals:
  void serversChanged();
  void connectingChanged();
  void aliasesChanged();
  void foldersChanged();
  void automaticChanged();

 private:
  void load();
  void writeServers();
  void writeAutomatic();
  void writeAliases();
  void writeFolders();
  void setRequest(std::optional<uint64_t> request);
  void report(const ServerAddress& address, uint64_t request, bool remember, bool silent,
              const Completion& completion, platform::MountReport report);
  static platform::Task<void> loop(QPointer<StorageConnections> self);

  StorageEnvironment env_;
  std::vector<ServerAddress> servers_;
  std::map<std::string, platform::Bytes> folders_;  // pinned path -> bookmark
  std::map<std::string, std::shared_ptr<FolderShortcut>> active_;
  std::optional<uint64_t> request_;  // the mount in flight
  std::map<std::string, std::string> aliases_;
  std::set<std::string> automatic_;
  std::set<std::string> anonymous_;
  platform::TaskHandle reconnectTask_;
};

// The settings key of a server's recorded mount points.
std::string mountsKey(const ServerAddress& address);

}  // namespace pw::storage
