// What the browser model needs of the application's source registry (its
// locations, open catalogues, NAS shares, exclusions and favourites), and
// what the volume synchronisation changes in it besides. The registry lives
// on the main thread; every call is made there. The application adapts its
// registry to these interfaces; tests use a fake.
#pragma once

#include <QUuid>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/settings_store.h"
#include "sources/local_source.h"
#include "sources/nas_location.h"
#include "sources/saved_folder.h"

namespace pw::browser {

class SourceRegistry {
 public:
  virtual ~SourceRegistry() = default;

  // The location list in memory, in list order.
  virtual const std::vector<sources::SavedFolder>& folders() const = 0;
  // The open catalogue of the location `id`; null when none is open.
  virtual std::shared_ptr<const sources::LocalSource> source(const QUuid& id) const = 0;
  // The NAS shares, in list order, and the revision of that list.
  virtual const std::vector<sources::NASLocation>& shares() const = 0;
  virtual QUuid sharesRevision() const = 0;
  // Absolute paths excluded from every catalogue, and whether `path` lies in
  // (or is) one of them.
  virtual const std::vector<std::string>& exclusions() const = 0;
  virtual bool excludes(const std::string& path) const = 0;
  // The favourites of every location ("<ID>/relative").
  virtual const std::set<std::string>& starred() const = 0;
  virtual void setStarred(std::set<std::string> starred) = 0;
  // Where favourites are written.
  virtual platform::SettingsStore& settings() = 0;
};

class SyncedRegistry : public SourceRegistry {
 public:
  // Replaces the in-memory location list (its file has been written first).
  virtual void setFolders(std::vector<sources::SavedFolder> folders) = 0;
  // Replaces (or, with null, drops) the open catalogue of `id`.
  virtual void setSource(const QUuid& id, std::shared_ptr<const sources::LocalSource> source) = 0;
  // Whether a refresh task of `id` is running.
  virtual bool isRunning(const QUuid& id) const = 0;
  // Disconnected locations: their volume is gone or replaced.
  virtual const std::set<QUuid>& disconnected() const = 0;
  virtual void setDisconnected(const QUuid& id, bool disconnected) = 0;
  // Takes `id` out of the locations waiting for a restart, cancels its
  // running task, and stops its watcher.
  virtual void stop(const QUuid& id) = 0;
  // The status text of `id`; none removes it.
  virtual void setError(const QUuid& id, std::optional<std::string> text) = 0;
  // Paths of candidates the last synchronisation could not open or save.
  virtual void setUnavailable(std::vector<std::string> paths) = 0;
  // A message waiting for an alert.
  virtual void setAlert(std::string text) = 0;
  // Whether the location list could not be read (adding then fails).
  virtual void setUnreadable(bool unreadable) = 0;
  // Starts a refresh of `folder` with no changed paths, no access and no
  // checkpoint: it opens the catalogue (offline) when allowed.
  virtual void refreshOffline(const sources::SavedFolder& folder) = 0;
  // Cancels what runs for `folder` and starts its work again.
  virtual void restartFolder(const sources::SavedFolder& folder) = 0;
};

}  // namespace pw::browser
