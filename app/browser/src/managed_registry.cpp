/*
 * Passes each call on to the manager behind it, with the setters moving their larger arguments
 * through. Several readers return references to what the manager's own accessors give, so those
 * accessors must return references as well: a temporary would be gone by the time the caller
 * looked at it.
 */
#include "browser/managed_registry.h"

namespace pw::browser {

using sources::LocalSource;
using sources::SavedFolder;

const std::vector<SavedFolder>& ManagedRegistry::folders() const { return manager_.folders(); }

// Null means that no source is open under this id. The returned pointer shares ownership, so the
// caller's source stays alive even if the manager later replaces or drops it.
std::shared_ptr<const LocalSource> ManagedRegistry::source(const QUuid& id) const {
  const auto& open = manager_.sources();
  auto it = open.find(id);
  return it == open.end() ? nullptr : it->second;
}

const std::vector<sources::NASLocation>& ManagedRegistry::shares() const {
  return manager_.nas().locations();
}

// Comes from the same nas() object as the list in shares(), so the two belong together.
QUuid ManagedRegistry::sharesRevision() const { return manager_.nas().revision(); }

const std::vector<std::string>& ManagedRegistry::exclusions() const {
  return manager_.exclusions();
}

bool ManagedRegistry::excludes(const std::string& path) const { return manager_.excludes(path); }

const std::set<std::string>& ManagedRegistry::starred() const { return manager_.starred(); }

void ManagedRegistry::setStarred(std::set<std::string> starred) {
  manager_.setStarred(std::move(starred));
}

platform::SettingsStore& ManagedRegistry::settings() { return manager_.settings(); }

void ManagedRegistry::setFolders(std::vector<SavedFolder> folders) {
  manager_.setFolders(std::move(folders));
}

void ManagedRegistry::setSource(const QUuid& id, std::shared_ptr<const LocalSource> source) {
  manager_.setSource(id, std::move(source));
}

bool ManagedRegistry::isRunning(const QUuid& id) const { return manager_.isRunning(id); }

const std::set<QUuid>& ManagedRegistry::disconnected() const { return manager_.disconnected(); }

void ManagedRegistry::setDisconnected(const QUuid& id, bool disconnected) {
  manager_.setDisconnected(id, disconnected);
}

void ManagedRegistry::stop(const QUuid& id) { manager_.stopLocation(id); }

// An absent text is passed on as absent, which stays distinct from an empty string.
void ManagedRegistry::setError(const QUuid& id, std::optional<std::string> text) {
  manager_.setError(id, std::move(text));
}

void ManagedRegistry::setUnavailable(std::vector<std::string> paths) {
  manager_.setUnavailable(std::move(paths));
}

void ManagedRegistry::setAlert(std::string text) { manager_.setAlert(std::move(text)); }

void ManagedRegistry::setUnreadable(bool unreadable) { manager_.setUnreadable(unreadable); }

// No changed paths, no access, no checkpoint: the task opens the catalogue
// offline when the registry lets it start.
void ManagedRegistry::refreshOffline(const SavedFolder& folder) { manager_.refresh(folder); }

void ManagedRegistry::restartFolder(const SavedFolder& folder) { manager_.restartFolder(folder); }

}  // namespace pw::browser
