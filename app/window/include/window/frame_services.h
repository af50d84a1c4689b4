// What the window's frame (sidebar, search-and-index popover, status bar)
// drives besides the source registry's lists: the indexing controls of the
// application's SourceManager, the network and cloud-drive entries of the
// storage connections, and the facts of the running transfer batch. Each
// has a stand-in for windows made without the real service. Main thread.
#pragma once

#include <QObject>
#include <QUuid>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/runtime/cancellation.h"
#include "platform/runtime/task.h"
#include "sources/device.h"
#include "sources/saved_folder.h"

namespace pw::sources {
class SourceManager;
}

namespace pw::window {

// Pausing, excluding, adding, refreshing and removing locations, and the
// per-location facts the settings panes show. Emits changed() whenever one
// of them may have changed.
class IndexControl : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  virtual bool paused() const = 0;
  // Paths of automatic candidates that could not be opened.
  virtual const std::vector<std::string>& unavailable() const = 0;
  virtual bool isRunning(const QUuid& id) const = 0;
  virtual size_t runningCount() const = 0;
  // The last status or error text of each location.
  virtual const std::map<QUuid, std::string>& errors() const = 0;
  // Locations whose volume is not mounted.
  virtual const std::set<QUuid>& disconnected() const = 0;

  virtual void setPaused(bool paused) = 0;
  virtual void setExcluded(const std::string& path, bool excluded) = 0;
  // An update of `folder`: `withText` switches its content index on or off
  // (none keeps it), `rebuild` reads everything again.
  virtual void refresh(const sources::SavedFolder& folder, std::optional<bool> withText,
                       bool rebuild) = 0;
  // Cancels the running update of `id`.
  virtual void cancelUpdate(const QUuid& id) = 0;
  // Adds the folder at `path` as a location; true when it was added. A
  // failure has set the registry's alert.
  virtual platform::Task<bool> add(std::string path, bool withText) = 0;
  // Stops and forgets `folder`, deleting its caches; false when nothing
  // changed (the registry raised its own alert).
  virtual bool remove(const sources::SavedFolder& folder) = 0;
  // The bytes of the location's caches. Blocking, any thread.
  virtual int64_t cacheBytes(const sources::SavedFolder& folder,
                             const platform::Cancellation& cancel) const {
    return folder.cacheBytes(cancel);
  }

 signals:
  void changed();
};

// Keeps what it is asked; the facts are plain fields. The stand-in of a
// window without the application's registry, and the fake of tests.
class RecordingIndexControl final : public IndexControl {
 public:
  struct Refresh {
    QUuid id;
    std::optional<bool> withText;
    bool rebuild = false;
    friend bool operator==(const Refresh&, const Refresh&) = default;
  };
  struct Added {
    std::string path;
    bool withText = false;
    friend bool operator==(const Added&, const Added&) = default;
  };

  bool paused() const override { return pausedFlag; }
  const std::vector<std::string>& unavailable() const override { return unavailableList; }
  bool isRunning(const QUuid& id) const override { return running.contains(id); }
  size_t runningCount() const override { return running.size(); }
  const std::map<QUuid, std::string>& errors() const override { return errorMap; }
  const std::set<QUuid>& disconnected() const override { return disconnectedSet; }
  void setPaused(bool paused) override;
  void setExcluded(const std::string& path, bool excluded) override;
  void refresh(const sources::SavedFolder& folder, std::optional<bool> withText,
               bool rebuild) override;
  void cancelUpdate(const QUuid& id) override;
  platform::Task<bool> add(std::string path, bool withText) override;
  bool remove(const sources::SavedFolder& folder) override;
  int64_t cacheBytes(const sources::SavedFolder& folder,
                     const platform::Cancellation& cancel) const override;

  bool pausedFlag = false;
  std::vector<std::string> unavailableList;
  std::set<QUuid> running;
  std::map<QUuid, std::string> errorMap;
  std::set<QUuid> disconnectedSet;
  std::vector<std::pair<std::string, bool>> exclusionCalls;
  std::vector<Refresh> refreshes;
  std::vector<QUuid> cancelled;
  std::vector<Added> added;
  std::vector<QUuid> removed;
  // What add and remove answer; a refused add sets `refusal` as the alert
  // through `alert` when both are given.
  bool addAnswer = true;
  bool removeAnswer = true;
  std::optional<std::string> refusal;
  std::function<void(std::string)> alert;
  // Cache sizes by location; a location not listed measures 0.
  std::map<QUuid, int64_t> cacheSizes;
  mutable std::atomic<int> measured = 0;
};

// The application's SourceManager behind the interface; it must outlive
// this object.
class ManagedIndexControl final : public IndexControl {
 public:
  explicit ManagedIndexControl(sources::SourceManager& manager, QObject* parent = nullptr);

  bool paused() const override;
  const std::vector<std::string>& unavailable() const override;
  bool isRunning(const QUuid& id) const override;
  size_t runningCount() const override;
  const std::map<QUuid, std::string>& errors() const override;
  const std::set<QUuid>& disconnected() const override;
  void setPaused(bool paused) override;
  void setExcluded(const std::string& path, bool excluded) override;
  void refresh(const sources::SavedFolder& folder, std::optional<bool> withText,
               bool rebuild) override;
  void cancelUpdate(const QUuid& id) override;
  platform::Task<bool> add(std::string path, bool withText) override;
  bool remove(const sources::SavedFolder& folder) override;

 private:
  sources::SourceManager& manager_;
};

// One entry of the sidebar's "网络与网盘": a mounted network volume or a
// pinned cloud-drive folder.
struct NetworkPlace {
  std::string name;
  std::string path;  // the volume root or pinned folder; the identity
  bool pinned = false;
  // "icloud" for a pinned folder, "server.rack" for a network volume.
  const char* symbol() const { return pinned ? "icloud" : "server.rack"; }
  friend bool operator==(const NetworkPlace&, const NetworkPlace&) = default;
};

// The storage connections as the sidebar reads them.
class StoragePlaces {
 public:
  virtual ~StoragePlaces() = default;
  // The entries for the mounted `volumes`, in display order.
  virtual std::vector<NetworkPlace> places(const std::vector<sources::Device>& volumes) const = 0;
  // The folder to open for `place` (a pinned folder's access resolved); an
  // error when it cannot be reached.
  virtual platform::Task<platform::Result<std::string>> resolve(NetworkPlace place) = 0;
  // Calls `changed` on the main thread, while `context` lives, whenever the
  // entries may have changed for reasons other than the volumes (a pin, a
  // name). Places without such reasons never call it.
  virtual void follow(QObject* context, std::function<void()> changed) {
    (void)context;
    (void)changed;
  }
};

// Until pinned folders reach the window: the mounted network volumes, each
// opened at its root when the root still exists.
class MountedNetworkPlaces final : public StoragePlaces {
 public:
  std::vector<NetworkPlace> places(const std::vector<sources::Device>& volumes) const override;
  platform::Task<platform::Result<std::string>> resolve(NetworkPlace place) override;
};

// What the status bar shows of the running transfer batch.
struct TransferFacts {
  std::string progress;
  int64_t queued = 0;
  std::string detail;  // rate and time left of the running copy
  bool paused = false;
  bool stopping = false;

  friend bool operator==(const TransferFacts&, const TransferFacts&) = default;
};

}  // namespace pw::window
