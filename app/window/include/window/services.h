// The application-wide services a browser window talks to, as interfaces:
// the source registry (its error text shared by every window, network
// polling, volume reconciliation), the search backend, and the file commands
// that the operation queue will carry. Each has a stand-in here that keeps
// what it was asked, until the real service replaces it.
#pragma once

#include <QObject>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/bindings.h"
#include "browser/browser.h"
#include "browser/directory_watcher.h"
#include "browser/folder_listing.h"
#include "browser/source_registry.h"
#include "platform/error.h"
#include "sources/background_runner.h"
#include "sources/device.h"
#include "sources/local_source.h"
#include "window/file_edit.h"

namespace pw::window {

using browser::BrowserFile;
using browser::LocalRequest;

// The source registry as windows use it: what the browser model reads, the
// error text shared by every window, network polling and volume
// reconciliation. Main thread only.
class SourceRegistry : public QObject, public browser::SourceRegistry {
  Q_OBJECT

 public:
  using QObject::QObject;

  // The one error text of the application, shown by every window until one
  // dismisses it.
  const std::optional<std::string>& alert() const { return alert_; }
  void setAlert(std::optional<std::string> text);

  // Polls network locations every `seconds` (0: never); an unchanged period
  // keeps the running loop.
  virtual void pollNetwork(int64_t seconds) = 0;
  // Reconciles the locations with the mounted devices.
  virtual void updateVolumes(const std::vector<sources::Device>& devices,
                             const std::string& home) = 0;
  // Gives the NAS list a new revision, so that searches run again.
  virtual void renewSharesRevision() = 0;

 signals:
  void alertChanged();

 private:
  std::optional<std::string> alert_;
};

// Keeps what it is asked and serves the lists it is given (none at first):
// the application's registry until the real one lands.
class RecordingSourceRegistry final : public SourceRegistry {
 public:
  explicit RecordingSourceRegistry(platform::SettingsStore& settings) : settings_(settings) {}
  const std::vector<sources::SavedFolder>& folders() const override { return folderList; }
  std::shared_ptr<const sources::LocalSource> source(const QUuid& id) const override {
    auto it = sourceMap.find(id);
    return it == sourceMap.end() ? nullptr : it->second;
  }
  const std::vector<sources::NASLocation>& shares() const override { return shareList; }
  QUuid sharesRevision() const override { return revision; }
  const std::vector<std::string>& exclusions() const override { return exclusionList; }
  bool excludes(const std::string&) const override { return false; }
  const std::set<std::string>& starred() const override { return starredSet; }
  void setStarred(std::set<std::string> starred) override { starredSet = std::move(starred); }
  platform::SettingsStore& settings() override { return settings_; }
  void pollNetwork(int64_t seconds) override { polls.push_back(seconds); }
  void updateVolumes(const std::vector<sources::Device>& devices, const std::string&) override {
    volumeUpdates.push_back(devices);
  }
  void renewSharesRevision() override { revision = QUuid::createUuid(); }
  std::vector<int64_t> polls;
  std::vector<std::vector<sources::Device>> volumeUpdates;
  std::vector<sources::SavedFolder> folderList;
  std::map<QUuid, std::shared_ptr<const sources::LocalSource>> sourceMap;  // open catalogues
  std::vector<sources::NASLocation> shareList;
  QUuid revision;
  std::vector<std::string> exclusionList;
  std::set<std::string> starredSet;

 private:
  platform::SettingsStore& settings_;
};

// The storage connections: network servers and pinned cloud folders.
class StorageConnections {
 public:
  virtual ~StorageConnections() = default;
  // Restarts the reconnection loop (one loop however often it is called).
  virtual void scheduleReconnect() = 0;
  // Access to the pinned folder a window works under (`origin`), keeping
  // `retaining` while the window moves within it. Folders here need no
  // grant to be read, so by default the window keeps what it holds.
  virtual browser::FolderLease lease(const std::string& origin,
                                     const browser::FolderLease& retaining) {
    (void)origin;
    return retaining;
  }
};

// Counts what it is asked; the application's until the real registry lands.
class RecordingStorageConnections final : public StorageConnections {
 public:
  void scheduleReconnect() override { ++reconnects; }
  int reconnects = 0;
};

// Reads a folder's entries off the main thread.
class FolderReader {
 public:
  virtual ~FolderReader() = default;
  // The entries of `folder` on `device` (hidden ones only when asked); fails
  // when the folder cannot be read. Blocking; any thread.
  virtual platform::Result<std::vector<BrowserFile>> read(const std::string& folder,
                                                          const sources::Device& device,
                                                          bool showHidden,
                                                          const platform::Cancellation& cancel) = 0;
  // The read of a window's folder task (browser::readDirectory's contract:
  // reuses `previous` for the names in `changes`, hands the first 512 rows
  // of a fresh enumeration to `firstBatch`). By default a full read().
  virtual platform::Result<browser::DirectorySnapshot> readListing(
      const browser::DirectoryRequest& request, const browser::DirectorySnapshot* previous,
      const std::vector<std::string>& changes, const browser::FirstBatch& firstBatch,
      const platform::Cancellation& cancel);
  // The change notifier of the request's folder (inotify on local volumes,
  // a full re-read per event on network ones); none when it cannot watch.
  virtual std::unique_ptr<browser::DirectoryWatcher> watch(
      const browser::DirectoryRequest& request);
};

// The file system's listing of one folder level, as the browser model reads
// it (one enumeration with every row's facts; 256 when it cannot be opened).
class DiskFolderReader final : public FolderReader {
 public:
  platform::Result<std::vector<BrowserFile>> read(const std::string& folder,
                                                  const sources::Device& device, bool showHidden,
                                                  const platform::Cancellation& cancel) override;
  platform::Result<browser::DirectorySnapshot> readListing(
      const browser::DirectoryRequest& request, const browser::DirectorySnapshot* previous,
      const std::vector<std::string>& changes, const browser::FirstBatch& firstBatch,
      const platform::Cancellation& cancel) override;
};

// Where a window's searches go: a session per request, made on the main
// thread; its blocking calls run on the background runner with the work's
// cancellation. The calls default to the session's own, a core failure
// arriving as "Parrowind"/1 with the core's message.
class SearchBackend {
 public:
  virtual ~SearchBackend() = default;
  // A session over the catalogues of `sources`, in this order, for `options`.
  virtual std::shared_ptr<bindings::SearchSessionProtocol> session(
      const std::vector<std::shared_ptr<const sources::LocalSource>>& sources,
      const bindings::SearchOptions& options) = 0;
  // One page: `offset` and `limit` replace the options' own when given.
  virtual platform::Result<bindings::SearchPage> page(bindings::SearchSessionProtocol& session,
                                                      std::optional<uint64_t> offset,
                                                      std::optional<uint32_t> limit,
                                                      sources::WorkCancellation& cancel);
  // Joins the NAS shares of `accounts` to the session's later pages.
  virtual platform::Result<void> includeNas(bindings::SearchSessionProtocol& session,
                                            const std::vector<bindings::NasAccount>& accounts);
  // The folder-column rows around `selected` of `source`.
  virtual platform::Result<bindings::ColumnPage> columns(bindings::SearchSessionProtocol& session,
                                                         const std::string& source,
                                                         const std::string& selected,
                                                         uint64_t limit,
                                                         sources::WorkCancellation& cancel);
};

// The core's search: a session over the sources' catalogues.
class CoreSearchBackend final : public SearchBackend {
 public:
  std::shared_ptr<bindings::SearchSessionProtocol> session(
      const std::vector<std::shared_ptr<const sources::LocalSource>>& sources,
      const bindings::SearchOptions& options) override;
};

// File commands whose bodies belong to the operation queue. Main thread.
class FileCommands {
 public:
  virtual ~FileCommands() = default;
  // Prepares copying `items`, in this order, into `folder`.
  virtual void prepareCopy(const std::vector<FileItem>& items, const std::string& folder) = 0;
  // Runs `edits` through the queue.
  virtual void submit(const std::vector<FileEdit>& edits, bool undoing, bool redoing) = 0;
};

// Keeps every command it is given; the application's until the queue lands.
class RecordingFileCommands final : public FileCommands {
 public:
  struct Copy {
    std::vector<FileItem> items;
    std::string folder;
  };
  void prepareCopy(const std::vector<FileItem>& items, const std::string& folder) override {
    copies.push_back({items, folder});
  }
  void submit(const std::vector<FileEdit>& edits, bool, bool) override { batches.push_back(edits); }
  std::vector<Copy> copies;
  std::vector<std::vector<FileEdit>> batches;
};

}  // namespace pw::window
