/*
 * Presents the application's source manager to the windows as a SourceRegistry. Reads go through
 * the synced_ wrapper, while polling, refreshing and file changes go to the manager directly, and
 * the manager's signals are regrouped into the registry's own. Volume reports need the
 * synchronisation that start() creates: one that arrives earlier is kept in reported_ and replayed
 * then. Once start() has been given a Volumes object, later reports from callers are ignored.
 * Destruction waits for a running pass to end.
 */
#include "window/managed_sources.h"

#include <QCoreApplication>
#include <algorithm>
#include <cstdint>

namespace pw::window {

using sources::SourceManager;

ManagedSourceRegistry::ManagedSourceRegistry(SourceManager& manager,
                                             sources::BackgroundRunner& runner, QObject* parent)
    : SourceRegistry(parent), manager_(manager), runner_(runner), synced_(manager) {
  // One alert for the whole application: a failure the manager reports (an
  // addition refused, a list that cannot be read) is the windows' alert, and
  // a window dismissing or raising one tells the manager. Equal texts end
  // the exchange.
  setAlert(manager_.alert());
  connect(&manager_, &SourceManager::alertChanged, this, [this] { setAlert(manager_.alert()); });
  connect(this, &SourceRegistry::alertChanged, this, [this] { manager_.setAlert(alert()); });

  // Signals about which locations exist or can be reached become locationsChanged; those about
  // progress and failures, in the next loop, become workChanged.
  for (auto signal : {&SourceManager::foldersChanged, &SourceManager::sourcesChanged,
                      &SourceManager::exclusionsChanged, &SourceManager::disconnectedChanged}) {
    connect(&manager_, signal, this, &SourceRegistry::locationsChanged);
  }
  for (auto signal : {&SourceManager::runningChanged, &SourceManager::errorsChanged,
                      &SourceManager::unavailableChanged}) {
    connect(&manager_, signal, this, &SourceRegistry::workChanged);
  }
  connect(&manager_.nas(), &sources::NASLocations::locationsChanged, this,
          &SourceRegistry::locationsChanged);
  connect(&manager_.nas(), &sources::NASLocations::revisionChanged, this,
          &ManagedSourceRegistry::renewSharesRevision);
}

ManagedSourceRegistry::~ManagedSourceRegistry() {
  if (!sync_) return;
  // The handle is taken before the synchronisation is destroyed, as it is the means of watching
  // the pass afterwards.
  platform::TaskHandle pass = sync_->pass();
  sync_.reset();  // cancels the pass; it ends at its next check
  // The pass refers to this registry through its synchronisation: wait
  // until its body has gone.
  while (pass && !pass.isDone()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

// Takes effect once: with sync_ set, a second call returns without touching the setup.
void ManagedSourceRegistry::start(Setup setup, platform::Volumes* volumes) {
  if (sync_) return;
  setup_ = std::move(setup);
  sync_ = std::make_unique<browser::VolumeSync>(synced_, runner_, setup_.startupRoot);
  sync_->onSynchronized([this] { emit workChanged(); });
  if (volumes) {
    following_ = true;
    // The followed volumes replace whatever was reported earlier, so the kept report is dropped.
    reported_.reset();
    sync_->follow(*volumes, setup_.home.empty() ? browser::Browser::home() : setup_.home);
  } else if (auto reported = std::exchange(reported_, std::nullopt)) {
    // sync_ already exists at this point, so the report is applied and not stored again; the
    // exchange has emptied reported_.
    updateVolumes(reported->first, reported->second);
  }
}

const std::vector<sources::SavedFolder>& ManagedSourceRegistry::folders() const {
  return synced_.folders();
}

std::shared_ptr<const sources::LocalSource> ManagedSourceRegistry::source(const QUuid& id) const {
  return synced_.source(id);
}

const std::vector<sources::NASLocation>& ManagedSourceRegistry::shares() const {
  return synced_.shares();
}

const std::vector<std::string>& ManagedSourceRegistry::exclusions() const {
  return synced_.exclusions();
}

bool ManagedSourceRegistry::excludes(const std::string& path) const {
  return synced_.excludes(path);
}

const std::set<std::string>& ManagedSourceRegistry::starred() const { return synced_.starred(); }

void ManagedSourceRegistry::setStarred(std::set<std::string> starred) {
  synced_.setStarred(std::move(starred));
}

platform::SettingsStore& ManagedSourceRegistry::settings() { return synced_.settings(); }

// The manager takes an int, so the value is clamped before narrowing: -5 becomes 0 and 3000000000
// becomes 2147483647.
void ManagedSourceRegistry::pollNetwork(int64_t seconds) {
  manager_.pollNetwork(static_cast<int>(std::clamp<int64_t>(seconds, 0, INT32_MAX)));
}

void ManagedSourceRegistry::updateVolumes(const std::vector<sources::Device>& devices,
                                          const std::string& home) {
  if (!sync_) {
    // A newer report replaces the kept one, so start() replays just the latest.
    reported_.emplace(devices, home);
    return;
  }
  if (following_) return;
  // A home given in the setup takes precedence over the reported one.
  sync_->updateVolumes(devices, setup_.home.empty() ? home : setup_.home);
}

void ManagedSourceRegistry::renewSharesRevision() {
  // The new revision is in place before the signal, so a listener comparing revisions sees the
  // change.
  revision_ = QUuid::createUuid();
  emit locationsChanged();
}

void ManagedSourceRegistry::refresh(const sources::SavedFolder& folder) {
  const sources::SavedFolder copy = folder;  // never a reference into the manager's list
  manager_.refresh(copy);
}

void ManagedSourceRegistry::apply(const std::vector<sources::FileChange>& changes, bool undoing) {
  manager_.apply(changes, undoing);
}

}  // namespace pw::window
