// The application's list of NAS locations with their synchronisation state:
// connecting new locations (the service checked through the core, the token
// kept in the keyring), re-checking them, keeping offline catalogues current
// and removing locations. Stored as JSON bytes under "nasLocations". Main
// thread; each observed field has its change signal, sent only on change.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QUuid>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/task.h"
#include "platform/secrets.h"
#include "platform/settings_store.h"
#include "sources/background_runner.h"
#include "sources/nas_location.h"

namespace pw::sources {

struct NasEnvironment {
  platform::SettingsStore& settings;
  BackgroundRunner& runner;
  platform::Secrets& secrets;
  // The core's check of a share (synchronising its offline file when asked);
  // the number of entries. Blocking; throws the core's IndexError.
  std::function<uint64_t(const bindings::NasAccount&, bool, bindings::Cancellation&)> check;
  std::function<bool()> lowPower;  // blocking
};

class NASLocations : public QObject {
  Q_OBJECT

 public:
  // Loads the list (empty when the value is missing or does not decode).
  explicit NASLocations(NasEnvironment env, QObject* parent = nullptr);

  const std::vector<NASLocation>& locations() const { return locations_; }
  const QUuid& revision() const { return revision_; }
  bool busy() const { return busy_; }
  const std::map<QUuid, QDateTime>& lastSync() const { return lastSync_; }
  const std::map<QUuid, std::string>& syncErrors() const { return syncErrors_; }

  // With a token, adds `location` (516 when another has its endpoint and
  // share, or its mapping); without, re-checks a listed one with its stored
  // token. The entry count the service reported; the cancellation error at
  // once while busy.
  platform::Task<platform::Result<uint64_t>> connect(NASLocation location,
                                                     std::optional<std::string> token);
  // Brings the offline catalogues up to date, one location after another;
  // stops when cancelled, busy, in power saving or paused ("searchPaused").
  platform::Task<void> synchronizeOffline();
  // Deletes the location's token and offline file and drops it from the list.
  platform::Result<void> remove(const NASLocation& location);

 signals:
  void locationsChanged();
  void revisionChanged();
  void busyChanged();
  void lastSyncChanged();
  void syncErrorsChanged();

 private:
  void persist();
  void setBusy(bool busy);
  void newRevision();
  void synced(const QUuid& id);
  void syncFailed(const NASLocation& location, const platform::Error& error, bool cached,
                  bool cancelled);

  NasEnvironment env_;
  std::vector<NASLocation> locations_;
  QUuid revision_ = QUuid::createUuid();
  bool busy_ = false;
  std::map<QUuid, QDateTime> lastSync_;
  std::map<QUuid, std::string> syncErrors_;
};

}  // namespace pw::sources
