/*
 * Keeps the registry's folders in step with the mounted volumes. A volume change makes follow
 * start readAndUpdate, which hands the device list to updateVolumes and so to synchronize. That
 * run restores the saved folders once, adds new candidate folders, and lets reconcile disconnect
 * or restart folders by comparing the previous devices with the current ones. A newer read or run
 * cancels the one before it, so synchronize checks for cancellation after its waits.
 */
#include "browser/volume_sync.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "platform/paths.h"
#include "sources/folder_access.h"
#include "sources/local_source.h"

namespace pw::browser {

using sources::Device;
using sources::SavedFolder;
using sources::StorageKind;

namespace search_locations {
namespace {

// The root already ends in a slash: "/" and "home" must give "/home", not "//home".
std::string joined(const std::string& root, const std::string& name) {
  return root == "/" ? "/" + name : root + "/" + name;
}

bool isSystemName(const std::string& name) {
  return std::any_of(std::begin(kSystemNames), std::end(kSystemNames),
                     [&](const char* system) { return name == system; });
}

}  // namespace

// Lists the root's visible, non-system entries in name order, then home and usr/local, and keeps
// those that are real directories on a local device.
std::vector<std::string> startupFolders(const std::string& root, const std::string& home,
                                        const std::vector<Device>& devices) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(".") && !isSystemName(name)) names.push_back(std::move(name));
  }
  // A listing that fails midway is dropped whole rather than used in part; home and usr/local are
  // still tried.
  if (ec) names.clear();
  std::sort(names.begin(), names.end());

  std::vector<std::string> entries;
  for (const auto& name : names) entries.push_back(joined(root, name));
  entries.push_back(home);
  entries.push_back(joined(root, "usr/local"));

  std::vector<std::string> kept;
  for (const auto& path : entries) {
    struct stat st {};
    // lstat does not follow links, so a link at the root, such as one to usr/bin, is left out even
    // when its target is a directory.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // The device is looked up by the resolved path, since a path can lead through links onto
    // another mount. An unresolvable path is judged as written.
    if (!Device::containing(platform::canonicalPath(path).value_or(path), devices).isLocal())
      continue;
    kept.push_back(path);
  }
  return kept;
}

// The startup disk is offered folder by folder, and only if a device rooted at "/" is present;
// other local devices are offered as one whole root.
std::vector<std::pair<std::string, StorageKind>> candidates(const std::vector<Device>& devices,
                                                            const std::string& home,
                                                            const std::string& startupRoot) {
  std::vector<std::pair<std::string, StorageKind>> found;
  if (std::any_of(devices.begin(), devices.end(), [](const auto& d) { return d.root == "/"; })) {
    for (auto& path : startupFolders(startupRoot, home, devices)) {
      found.emplace_back(std::move(path), StorageKind::mac);
    }
  }
  for (const auto& device : devices) {
    if (device.isLocal() && device.root != "/") found.emplace_back(device.root, device.kind);
  }
  return found;
}

}  // namespace search_locations

namespace {

// What the background look hands back: the devices with local roots resolved, and the candidates
// derived from those same devices.
struct Picture {
  std::vector<Device> mounted;
  std::vector<std::pair<std::string, StorageKind>> candidates;
};

}  // namespace

VolumeSync::VolumeSync(SyncedRegistry& registry, sources::BackgroundRunner& runner,
                       std::string startupRoot)
    : registry_(registry), runner_(runner), startupRoot_(std::move(startupRoot)) {}

// The signal handler and both coroutines use this, so they are cut off before the members go.
VolumeSync::~VolumeSync() {
  QObject::disconnect(followed_);
  if (reading_) reading_.cancel();
  if (synchronization_) synchronization_.cancel();
}

// May be called again: the earlier connection is replaced. volumes is captured by reference and
// must outlive the reads started here.
void VolumeSync::follow(platform::Volumes& volumes, std::string home) {
  QObject::disconnect(followed_);
  auto read = [this, &volumes, home] {
    if (reading_) reading_.cancel();
    reading_ = platform::spawn(readAndUpdate(&volumes, home));
  };
  // The connection has no context object, so Qt will not drop it when this object dies; followed_
  // is kept to disconnect it by hand.
  followed_ = QObject::connect(&volumes, &platform::Volumes::changed, read);
  read();
}

platform::Task<void> VolumeSync::readAndUpdate(platform::Volumes* volumes, std::string home) {
  auto devices = co_await Device::mounted(volumes);
  // A failed read changes nothing: the last known volumes stay in force.
  if (!devices) co_return;
  updateVolumes(std::move(*devices), std::move(home));
}

void VolumeSync::updateVolumes(std::vector<Device> devices, std::string home) {
  if (synchronization_) synchronization_.cancel();
  synchronization_ = platform::spawn(synchronize(std::move(devices), std::move(home)));
}

platform::Task<void> VolumeSync::synchronize(std::vector<Device> devices, std::string home) {
  const platform::Cancellation cancelled = co_await platform::currentCancellation();
  // restored_ is set only by a successful read, so a failed one is tried again on the next run.
  if (!restored_) {
    auto read = SavedFolder::read();
    if (!read) {
      unreadable_ = true;
      registry_.setUnreadable(true);
      registry_.setAlert(std::string(kUnreadableAlert) + read.error().description);
    } else {
      std::set<std::string> starred;
      // Favourites are gathered before the list is moved into the registry below.
      for (const auto& folder : *read) starred.merge(folder.favorites(registry_.settings()));
      registry_.setFolders(std::move(*read));
      unreadable_ = false;
      registry_.setUnreadable(false);
      registry_.setStarred(std::move(starred));
      restored_ = true;
    }
  }
  // Going on would save a folder list built without the stored one. The run still counts as
  // synchronized, so the callback is not held back.
  if (unreadable_) {
    markSynchronized();
    co_return;
  }

  // Works on copies, because it runs in the background while the members may change.
  auto look = [devices, home,
               root = startupRoot_](const platform::Cancellation&) -> platform::Result<Picture> {
    Picture picture;
    for (Device device : devices) {
      if (device.isLocal() && device.root != "/") {
        if (auto resolved = platform::canonicalPath(device.root)) device.root = *resolved;
      }
      picture.mounted.push_back(std::move(device));
    }
    picture.candidates = search_locations::candidates(picture.mounted, home, root);
    return picture;
  };
  auto picture = co_await platform::runInBackground(look);
  if (!picture || cancelled.isCancelled()) co_return;

  // Empty until a run first gets this far; reconcile takes that to mean that no folder is
  // unchanged.
  std::vector<Device> previous = std::move(activeVolumes_);
  activeVolumes_ = picture->mounted;
  std::vector<std::string> unavailable;
  registry_.setUnavailable(unavailable);
  std::set<std::string> added;

  // Asks the registry afresh at each call, so folders added earlier in the loop count as known.
  auto known = [this](const std::string& path) {
    const auto& folders = registry_.folders();
    return std::any_of(folders.begin(), folders.end(),
                       [&](const SavedFolder& f) { return f.path == path; });
  };
  for (const auto& candidate : picture->candidates) {
    const std::string path = candidate.first;
    const StorageKind kind = candidate.second;
    if (registry_.excludes(path) || known(path)) continue;
    auto open = [path, kind](sources::WorkCancellation&) {
      return sources::FolderAccess::open(path, nullptr, kind, false);
    };
    auto access = co_await runner_.run(true, open);
    if (cancelled.isCancelled()) co_return;
    if (!access || !*access) {
      unavailable.push_back(path);
      registry_.setUnavailable(unavailable);
      continue;
    }
    SavedFolder saved = (**access)->saved();
    // The opened folder's own path is what gets stored, so it is tested as well as the
    // candidate's; the registry may also have changed during the wait.
    if (known(saved.path) || registry_.excludes(saved.path)) continue;
    std::vector<SavedFolder> folders = registry_.folders();
    folders.push_back(saved);
    // Written to storage first and shown in the registry second, so a failed write leaves the
    // registry's list as it was.
    if (auto written = SavedFolder::save(folders); !written) {
      if (cancelled.isCancelled()) co_return;
      unavailable.push_back(path);
      registry_.setUnavailable(unavailable);
      continue;
    }
    registry_.setFolders(std::move(folders));
    added.insert(saved.path);
  }
  reconcile(previous, picture->mounted, added);
  markSynchronized();
}

// The callback runs at most once, however many runs finish.
void VolumeSync::markSynchronized() {
  if (synchronized_) return;
  synchronized_ = true;
  if (onSynchronized_) onSynchronized_();
}

void VolumeSync::reconcile(const std::vector<Device>& previous, const std::vector<Device>& mounted,
                           const std::set<std::string>& added) {
  // A copy, so registry calls in the loop cannot disturb the iteration.
  const std::vector<SavedFolder> folders = registry_.folders();
  for (const auto& folder : folders) {
    Device before = Device::containing(folder.path, previous);
    Device after = Device::containing(folder.path, mounted);
    // Another volume sits at the folder's mount point. Both identifiers must be known: saved "A"
    // against mounted "B" is a conflict, a missing one is not.
    bool conflict =
        after.root != "/" && after.volumeID && folder.volume && *after.volumeID != *folder.volume;
    // The second test catches an unmounted volume: a folder that belonged to /media/u/Disk is now
    // matched to "/".
    if (conflict || (before.root != "/" && after.root == "/")) {
      registry_.setDisconnected(folder.id, true);
      registry_.stop(folder.id);
      if (auto source = registry_.source(folder.id)) {
        // The catalogue stays searchable, without access to the folder.
        registry_.setSource(folder.id, std::make_shared<const sources::LocalSource>(
                                           folder, nullptr, source->catalog()));
      } else if (!registry_.isRunning(folder.id)) {
        registry_.refreshOffline(folder);
      }
      registry_.setError(folder.id,
                         conflict ? std::optional<std::string>(kReplacedVolume) : std::nullopt);
      continue;
    }
    // Folders matched to "/" count as unchanged without comparing devices. A folder with no source
    // never does, so it gets restarted.
    bool unchanged =
        !previous.empty() && registry_.source(folder.id) && (after.root == "/" || before == after);
    if (unchanged && std::none_of(added.begin(), added.end(),
                                  [&](const std::string& p) { return folder.contains(p); })) {
      continue;
    }
    // A folder that now falls under "/" after an earlier run may belong to an absent volume, so
    // its disconnected mark is left alone.
    if (previous.empty() || after.root != "/") registry_.setDisconnected(folder.id, false);
    registry_.restartFolder(folder);
  }
}

}  // namespace pw::browser
