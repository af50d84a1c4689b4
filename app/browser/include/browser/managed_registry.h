// The application's source registry seen through the interfaces of the
// browser model and of volume synchronisation. Holds no state of its own:
// every call goes to the registry, on the main thread.
#pragma once

#include "browser/source_registry.h"
#include "sources/source_manager.h"

namespace pw::browser {

class ManagedRegistry final : public SyncedRegistry {
 public:
  // `manager` must outlive this object.
  explicit ManagedRegistry(sources::SourceManager& manager) : manager_(manager) {}

  sources::SourceManager& manager() { return manager_; }

  const std::vector<sources::SavedFolder>& folders() const override;
  std::shared_ptr<const sources::LocalSource> source(const QUuid& id) const override;
  const std::vector<sources::NASLocation>& shares() const override;
  QUuid sharesRevision() const override;
  const std::vector<std::string>& exclusions() const override;
  bool excludes(const std::string& path) const override;
  const std::set<std::string>& starred() const override;
  void setStarred(std::set<std::string> starred) override;
  platform::SettingsStore& settings() override;

  void setFolders(std::vector<sources::SavedFolder> folders) override;
  void setSource(const QUuid& id, std::shared_ptr<const sources::LocalSource> source) override;
  bool isRunning(const QUuid& id) const override;
  const std::set<QUuid>& disconnected() const override;
  void setDisconnected(const QUuid& id, bool disconnected) override;
  void stop(const QUuid& id) override;
  void setError(const QUuid& id, std::optional<std::string> text) override;
  void setUnavailable(std::vector<std::string> paths) override;
  void setAlert(std::string text) override;
  void setUnreadable(bool unreadable) override;
  void refreshOffline(const sources::SavedFolder& folder) override;
  void restartFolder(const sources::SavedFolder& folder) override;

 private:
  sources::SourceManager& manager_;
};

}  // namespace pw::browser
