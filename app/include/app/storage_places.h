// The sidebar's "网络与网盘" entries from the application's storage
// registry: the mounted network volumes under their aliases, then the
// pinned cloud-drive folders. Main thread.
#pragma once

#include "storage/storage_connections.h"
#include "window/frame_services.h"

namespace pw::app {

class StoragePlacesService final : public window::StoragePlaces {
 public:
  // `registry` must outlive this object.
  explicit StoragePlacesService(storage::StorageConnections& registry) : registry_(registry) {}

  // The registry's locations among `volumes` (NAS rows left out: they are
  // listed as NAS shares).
  std::vector<window::NetworkPlace> places(
      const std::vector<sources::Device>& volumes) const override;
  // A volume's root when it still is a folder; a pinned folder's bookmark
  // checked off the main thread (260 when it is gone or moved).
  platform::Task<platform::Result<std::string>> resolve(window::NetworkPlace place) override;
  // A pin, an unpin or a new name.
  void follow(QObject* context, std::function<void()> changed) override;

 private:
  storage::StorageConnections& registry_;
  window::MountedNetworkPlaces volumes_;
};

}  // namespace pw::app
