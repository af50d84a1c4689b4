// The application-wide services a browser window talks to, as interfaces:
// the source registry (its error text shared by every window, network
// polling, volume reconciliation), the search backend, and the file commands
// that the operation queue will carry. Each has a stand-in here that keeps
// what it was asked, until the real service replaces it.
#pragma once

#include <QObject>
#include <cstdint>
#include <functional>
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
#include "sources/source_manager.h"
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
  // A finished batch's changes: the catalogues and favourites follow the
  // items to their new places and names. `undoing` marks a batch that took
  // back earlier edits (undo, redo, putting back from the Trash).
  // A registry without catalogues of its own has nothing to update.
  virtual void apply(const std::vector<sources::FileChange>& changes, bool undoing) {
    (void)changes;
    (void)undoing;
  }

  // Background work as the result area reports it: whether a refresh of the
  // location `id` runs, how many run, the status texts of locations whose
  // update stopped, and the automatic locations that could not be opened.
  // A registry without background work has none; workChanged() follows
  // every change of them.
  virtual bool isRunning(const QUuid& id) const {
    (void)id;
    return false;
  }
  virtual size_t runningCount() const { return 0; }
  virtual const std::map<QUuid, std::string>& errors() const {
    static const std::map<QUuid, std::string> none;
    return none;
  }
  virtual const std::vector<std::string>& unavailable() const {
    static const std::vector<std::string> none;
    return none;
  }
  // Starts an update of the whole location `folder`.
  virtual void refresh(const sources::SavedFolder& folder) { (void)folder; }
  // The saved locations are still being read and their catalogues opened
  // for the first time: what a search finds is not all there yet. A
  // registry without saved locations of its own restores nothing.
  virtual bool restoring() const { return false; }

 signals:
  void alertChanged();
  // A refresh started or ended, a status text or unavailable location came
  // or went, or the restoring of the saved locations ended.
  void workChanged();
  // The locations, their open catalogues, the exclusions or the NAS list
  // changed: what a window searches may have changed.
  void locationsChanged();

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
  void apply(const std::vector<sources::FileChange>& changes, bool undoing) override {
    applied.push_back({changes, undoing});
  }
  bool isRunning(const QUuid& id) const override { return running.contains(id); }
  size_t runningCount() const override { return running.size(); }
  const std::map<QUuid, std::string>& errors() const override { return errorMap; }
  const std::vector<std::string>& unavailable() const override { return unavailableList; }
  void refresh(const sources::SavedFolder& folder) override { refreshed.push_back(folder.id); }
  struct Applied {
    std::vector<sources::FileChange> changes;
    bool undoing = false;
  };
  std::vector<Applied> applied;
  std::vector<int64_t> polls;
  std::vector<std::vector<sources::Device>> volumeUpdates;
  std::vector<sources::SavedFolder> folderList;
  std::map<QUuid, std::shared_ptr<const sources::LocalSource>> sourceMap;  // open catalogues
  std::vector<sources::NASLocation> shareList;
  QUuid revision;
  std::vector<std::string> exclusionList;
  std::set<std::string> starredSet;
  // Background work as a test sets it (then emitting workChanged()), and
  // the locations asked to refresh.
  std::set<QUuid> running;
  std::map<QUuid, std::string> errorMap;
  std::vector<std::string> unavailableList;
  std::vector<QUuid> refreshed;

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
  // The same for a window's search after `previous` (a session this backend
  // made for the window): the search may then answer a query that extends
  // the previous one from its hits, with the same results. By default a
  // session of its own.
  virtual std::shared_ptr<bindings::SearchSessionProtocol> sessionAfter(
      const bindings::SearchSessionProtocol& previous,
      const std::vector<std::shared_ptr<const sources::LocalSource>>& sources,
      const bindings::SearchOptions& options) {
    (void)previous;
    return session(sources, options);
  }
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
  // Whether the query of `options` fails by itself, over no catalogue and
  // no share: a failure of its search is then the query's. Asked on a
  // background thread after a first page failed; false here.
  virtual bool queryFails(const bindings::SearchOptions& options,
                          sources::WorkCancellation& cancel);
};

// The core's search: a session over the sources' catalogues.
class CoreSearchBackend final : public SearchBackend {
 public:
  std::shared_ptr<bindings::SearchSessionProtocol> session(
      const std::vector<std::shared_ptr<const sources::LocalSource>>& sources,
      const bindings::SearchOptions& options) override;
  // The core parses the query before it looks at any catalogue.
  bool queryFails(const bindings::SearchOptions& options,
                  sources::WorkCancellation& cancel) override;
  std::shared_ptr<bindings::SearchSessionProtocol> sessionAfter(
      const bindings::SearchSessionProtocol& previous,
      const std::vector<std::shared_ptr<const sources::LocalSource>>& sources,
      const bindings::SearchOptions& options) override;
};

// The application's operation queue as a window uses it: batches in, their
// reports out on the main thread, the undo, redo and retry edits the menus
// offer, and the clipboard. Main thread.
class FileCommands : public QObject {
  Q_OBJECT

 public:
  using Completion = std::function<void(const FileReport&)>;
  using QObject::QObject;

  // Hands `edits` to the queue: an empty batch is ignored, a normal batch
  // waits behind a running one, an undoing or redoing batch is dropped while
  // one runs; `completion` runs once when the batch ends, never when ignored.
  virtual void submit(Batch edits, bool undoing, bool redoing, bool skipExisting,
                      Completion completion) = 0;
  virtual bool running() const = 0;
  // The next batch to undo or redo, and the edits the last batch left over.
  virtual Batch undo() const = 0;
  virtual Batch redo() const = 0;
  virtual Batch retry() const = 0;
  virtual fileops::FileClipboard& clipboard() = 0;
  // The queue itself, for the Trash browser and the transfer window; none
  // when the commands are only recorded.
  virtual fileops::FileOperations* queue() { return nullptr; }

 signals:
  // Running, the stacks or the retry edits changed.
  void changed();
};

// The application's queue behind the window's interface.
class QueueFileCommands final : public FileCommands {
 public:
  explicit QueueFileCommands(fileops::FileOperations& operations, QObject* parent = nullptr);
  void submit(Batch edits, bool undoing, bool redoing, bool skipExisting,
              Completion completion) override;
  bool running() const override { return operations_.running(); }
  Batch undo() const override { return operations_.undo(); }
  Batch redo() const override { return operations_.redo(); }
  Batch retry() const override { return operations_.retry(); }
  fileops::FileClipboard& clipboard() override { return operations_.clipboard(); }
  fileops::FileOperations* queue() override { return &operations_; }

 private:
  fileops::FileOperations& operations_;
};

// Keeps every batch it is given and runs none; the stacks are what a test
// sets. Its clipboard lives in memory.
class RecordingFileCommands final : public FileCommands {
 public:
  struct Submission {
    Batch edits;
    bool undoing = false, redoing = false, skipExisting = false;
  };
  void submit(Batch edits, bool undoing, bool redoing, bool skipExisting, Completion) override {
    if (!edits.empty()) submissions.push_back({edits, undoing, redoing, skipExisting});
  }
  bool running() const override { return busy; }
  Batch undo() const override { return undoBatch; }
  Batch redo() const override { return redoBatch; }
  Batch retry() const override { return retryBatch; }
  fileops::FileClipboard& clipboard() override { return clipboard_; }

  std::vector<Submission> submissions;
  bool busy = false;
  Batch undoBatch, redoBatch, retryBatch;
  fileops::MemoryPasteboard board;

 private:
  fileops::FileClipboard clipboard_{board};
};

}  // namespace pw::window
