/*
 * Serves a window's index controls in two ways and lists the network volumes that are mounted. The
 * recording control stores each command in a public-looking container and answers from preset
 * fields, so its results depend on what was filled in beforehand. The managed control keeps no
 * state beyond a reference to the source manager: commands go straight to it, and its signals come
 * back as the one changed() signal. The network places are filtered from the volumes the caller
 * passes in, and a chosen place is checked on a background thread before its path is handed back.
 */
#include "window/frame_services.h"

#include <sys/stat.h>

#include <algorithm>

#include "sources/source_manager.h"

namespace pw::window {

void RecordingIndexControl::setPaused(bool paused) {
  pausedFlag = paused;
  emit changed();
}

void RecordingIndexControl::setExcluded(const std::string& path, bool excluded) {
  exclusionCalls.emplace_back(path, excluded);
  emit changed();
}

void RecordingIndexControl::refresh(const sources::SavedFolder& folder,
                                    std::optional<bool> withText, bool rebuild) {
  refreshes.push_back({folder.id, withText, rebuild});
  emit changed();
}

// The id leaves running before changed() goes out, so a listener that reads running again no
// longer finds the update.
void RecordingIndexControl::cancelUpdate(const QUuid& id) {
  cancelled.push_back(id);
  running.erase(id);
  emit changed();
}

// The preset answer decides the result. The alert is raised before the task finishes, and needs
// three things at once: a false answer, a refusal text and an alert callback.
platform::Task<bool> RecordingIndexControl::add(std::string path, bool withText) {
  added.push_back({path, withText});
  if (!addAnswer && refusal && alert) alert(*refusal);
  co_return addAnswer;
}

bool RecordingIndexControl::remove(const sources::SavedFolder& folder) {
  removed.push_back(folder.id);
  return removeAnswer;
}

// Counts the call in measured even when the folder has no preset size, in which case the answer is
// 0.
int64_t RecordingIndexControl::cacheBytes(const sources::SavedFolder& folder,
                                          const platform::Cancellation&) const {
  ++measured;
  auto it = cacheSizes.find(folder.id);
  return it == cacheSizes.end() ? 0 : it->second;
}

ManagedIndexControl::ManagedIndexControl(sources::SourceManager& manager, QObject* parent)
    : IndexControl(parent), manager_(manager) {
  using M = sources::SourceManager;
  // Eight separate signals collapse into changed(), so a listener has to read the state again
  // rather than learn what moved. The commands below emit nothing themselves for the same reason:
  // they rely on the manager's signals.
  for (auto signal : {&M::foldersChanged, &M::sourcesChanged, &M::runningChanged, &M::errorsChanged,
                      &M::disconnectedChanged, &M::pausedChanged, &M::exclusionsChanged,
                      &M::unavailableChanged}) {
    connect(&manager_, signal, this, &IndexControl::changed);
  }
}

bool ManagedIndexControl::paused() const { return manager_.paused(); }
const std::vector<std::string>& ManagedIndexControl::unavailable() const {
  return manager_.unavailable();
}
bool ManagedIndexControl::isRunning(const QUuid& id) const { return manager_.isRunning(id); }
size_t ManagedIndexControl::runningCount() const { return manager_.runningCount(); }
const std::map<QUuid, std::string>& ManagedIndexControl::errors() const {
  return manager_.errors();
}
const std::set<QUuid>& ManagedIndexControl::disconnected() const { return manager_.disconnected(); }
void ManagedIndexControl::setPaused(bool paused) { manager_.setPaused(paused); }
void ManagedIndexControl::setExcluded(const std::string& path, bool excluded) {
  manager_.setExcluded(path, excluded);
}
void ManagedIndexControl::refresh(const sources::SavedFolder& folder, std::optional<bool> withText,
                                  bool rebuild) {
  manager_.refresh(folder, {.withText = withText, .rebuild = rebuild});
}
void ManagedIndexControl::cancelUpdate(const QUuid& id) { manager_.stopLocation(id); }
platform::Task<bool> ManagedIndexControl::add(std::string path, bool withText) {
  return manager_.add(std::move(path), withText);
}
bool ManagedIndexControl::remove(const sources::SavedFolder& folder) {
  // The manager replaces its list while removing: never hand it a
  // reference into that list.
  const sources::SavedFolder copy = folder;
  return manager_.remove(copy);
}

// A network volume that carries a nas value is left out; the order of the given volumes is kept.
std::vector<NetworkPlace> MountedNetworkPlaces::places(
    const std::vector<sources::Device>& volumes) const {
  std::vector<NetworkPlace> out;
  for (const auto& device : volumes) {
    if (device.kind == sources::StorageKind::network && !device.nas) {
      out.push_back({device.rawValue, device.root, false});
    }
  }
  return out;
}

// Takes the place by value because the coroutine may outlive the caller's copy.
platform::Task<platform::Result<std::string>> MountedNetworkPlaces::resolve(NetworkPlace place) {
  // A share that went away can hang a stat: ask off the main thread.
  auto check = [path = place.path](const platform::Cancellation&) -> platform::Result<std::string> {
    struct stat st {};
    // stat follows links, so a link to a directory passes. A failed stat and a path that is not a
    // directory give the same fileNoSuchFile error.
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return std::unexpected(platform::foundationError(platform::FileError::fileNoSuchFile));
    }
    return path;
  };
  co_return co_await platform::runInBackground(check);
}

}  // namespace pw::window
