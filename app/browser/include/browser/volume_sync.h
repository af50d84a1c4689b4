// Keeps the source registry in step with the mounted volumes: offers the
// automatic locations (top-level folders of the computer's own file system,
// the home folder, /usr/local, and the root of every other local volume),
// saves the new ones, and decides for every location whether its volume is
// there, gone or replaced, so that it is restarted or kept offline. Lives on
// the main thread as part of the registry; at most one pass runs at a time.
#pragma once

#include <QMetaObject>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "browser/source_registry.h"
#include "platform/runtime/task.h"
#include "platform/volumes.h"
#include "sources/background_runner.h"
#include "sources/device.h"

namespace pw::browser {

namespace search_locations {

// Top-level names of the computer's root that are never offered: system
// folders and the mount areas of other volumes.
inline constexpr const char* kSystemNames[] = {
    "bin", "boot", "dev",  "etc", "lib",  "lib32", "lib64", "libx32", "lost+found", "media",
    "mnt", "proc", "root", "run", "sbin", "snap",  "sys",   "tmp",    "usr",        "var"};

// The folders of the computer's file system offered as locations: the
// visible top-level folders of `root` (by name, system names left out), then
// `home` and `root`/usr/local, each kept only when it is a folder, not a
// link, and not on a network volume of `devices`. An unreadable root gives
// no top-level folders. Blocking.
std::vector<std::string> startupFolders(const std::string& root, const std::string& home,
                                        const std::vector<sources::Device>& devices);

// Every candidate location with the kind it would get: the startup folders
// (kind mac) when a device has the root "/", then the root of every other
// local device with its own kind. Not de-duplicated. `startupRoot` is where
// the computer's file system is read ("/" but in tests). Blocking.
std::vector<std::pair<std::string, sources::StorageKind>> candidates(
    const std::vector<sources::Device>& devices, const std::string& home,
    const std::string& startupRoot = "/");

}  // namespace search_locations

class VolumeSync {
 public:
  // "无法读取已保存的来源，已暂停修改设置。", followed directly by the reason.
  static constexpr const char* kUnreadableAlert = "无法读取已保存的来源，已暂停修改设置。";
  static constexpr const char* kReplacedVolume = "挂载位置已由其他卷使用，保留原设备缓存。";

  // Both must outlive this object and every pass it started.
  VolumeSync(SyncedRegistry& registry, sources::BackgroundRunner& runner,
             std::string startupRoot = "/");
  ~VolumeSync();
  VolumeSync(const VolumeSync&) = delete;
  VolumeSync& operator=(const VolumeSync&) = delete;

  // Cancels the running pass (it stops at its next check, changing nothing
  // more) and starts a new one for the mounted `devices` and `home`.
  void updateVolumes(std::vector<sources::Device> devices, std::string home);

  // One pass; entered through updateVolumes. Reads the location list once
  // per process (with every location's favourites into the registry's
  // starred set), adds and saves new automatic locations, then disconnects
  // the locations whose volume went or was replaced and restarts those that
  // came back, are new, or got a location added inside them.
  platform::Task<void> synchronize(std::vector<sources::Device> devices, std::string home);

  // Forgets the mounted volumes, so that the next pass restarts every
  // location as the first one of the process does.
  void forgetVolumes() { activeVolumes_.clear(); }

  // Synchronises with the devices of `volumes` and `home` (the windows give
  // Browser::home()) now and after every change `volumes` signals. `volumes`
  // must outlive this object.
  void follow(platform::Volumes& volumes, std::string home);

  // The pass running now, if any.
  const platform::TaskHandle& pass() const { return synchronization_; }
  // A pass has ended: the saved locations were read (or found unreadable)
  // and every one of them started. `done` is told when it first happens.
  bool synchronized() const { return synchronized_; }
  void onSynchronized(std::function<void()> done) { onSynchronized_ = std::move(done); }
  // Reading the location list has failed and is retried by every pass.
  bool unreadable() const { return unreadable_; }

 private:
  platform::Task<void> readAndUpdate(platform::Volumes* volumes, std::string home);
  void markSynchronized();
  void reconcile(const std::vector<sources::Device>& previous,
                 const std::vector<sources::Device>& mounted, const std::set<std::string>& added);

  SyncedRegistry& registry_;
  sources::BackgroundRunner& runner_;
  std::string startupRoot_;
  bool unreadable_ = false;
  bool restored_ = false;
  bool synchronized_ = false;
  std::function<void()> onSynchronized_;
  std::vector<sources::Device> activeVolumes_;  // as the last pass saw them, canonical roots
  platform::TaskHandle synchronization_;
  platform::TaskHandle reading_;  // the mounted devices being read for the next pass
  QMetaObject::Connection followed_;
};

}  // namespace pw::browser
