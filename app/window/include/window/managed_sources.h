// The application's source registry as the windows see it: the locations,
// open catalogues, NAS shares, exclusions and favourites of the one
// SourceManager, the volume reconciliation that offers automatic locations,
// network polling, and the one alert text, kept the same as the manager's.
// Idle until start(): before it a window's volume list is only remembered,
// so that nothing is read or scanned until the program asks. Main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser/managed_registry.h"
#include "browser/volume_sync.h"
#include "platform/volumes.h"
#include "window/services.h"

namespace pw::window {

class ManagedSourceRegistry final : public SourceRegistry {
 public:
  // Where automatic locations are looked for.
  struct Setup {
    // The computer's own file system, whose top-level folders are offered.
    std::string startupRoot = "/";
    // The home folder offered as a location; empty: the one each window
    // reports.
    std::string home;
  };

  // `manager` and `runner` must outlive this object.
  ManagedSourceRegistry(sources::SourceManager& manager, sources::BackgroundRunner& runner,
                        QObject* parent = nullptr);
  // Cancels the volume pass and waits until it has ended.
  ~ManagedSourceRegistry() override;

  sources::SourceManager& manager() { return manager_; }
  const sources::SourceManager& manager() const { return manager_; }
  bool started() const { return static_cast<bool>(sync_); }

  // Starts following the volumes: with `volumes` after every change it
  // signals (which must outlive this object), else with the lists the
  // windows report, the last one reported before now at once. The saved
  // locations are read by the first pass; their catalogues open on the
  // background runner. Once only; later calls do nothing.
  void start(Setup setup, platform::Volumes* volumes);

  const std::vector<sources::SavedFolder>& folders() const override;
  std::shared_ptr<const sources::LocalSource> source(const QUuid& id) const override;
  const std::vector<sources::NASLocation>& shares() const override;
  QUuid sharesRevision() const override { return revision_; }
  const std::vector<std::string>& exclusions() const override;
  bool excludes(const std::string& path) const override;
  const std::set<std::string>& starred() const override;
  void setStarred(std::set<std::string> starred) override;
  platform::SettingsStore& settings() override;

  void pollNetwork(int64_t seconds) override;
  // Ignored while a followed Volumes object reports the volumes itself.
  void updateVolumes(const std::vector<sources::Device>& devices, const std::string& home) override;
  void renewSharesRevision() override;
  void apply(const std::vector<sources::FileChange>& changes, bool undoing) override;

  // The manager's background work; workChanged() follows its changes.
  bool isRunning(const QUuid& id) const override { return manager_.isRunning(id); }
  size_t runningCount() const override { return manager_.runningCount(); }
  const std::map<QUuid, std::string>& errors() const override { return manager_.errors(); }
  const std::vector<std::string>& unavailable() const override { return manager_.unavailable(); }
  void refresh(const sources::SavedFolder& folder) override;
  // Started, and the first volume pass has not yet started every location.
  bool restoring() const override { return sync_ && !sync_->synchronized(); }

 private:
  sources::SourceManager& manager_;
  sources::BackgroundRunner& runner_;
  browser::ManagedRegistry synced_;
  std::unique_ptr<browser::VolumeSync> sync_;  // made by start()
  Setup setup_;
  bool following_ = false;  // a Volumes object reports the volumes
  // The last list a window reported before start().
  std::optional<std::pair<std::vector<sources::Device>, std::string>> reported_;
  QUuid revision_ = QUuid::createUuid();
};

}  // namespace pw::window
