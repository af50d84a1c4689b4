/*
 * Lists the network places a window can offer, resolves a chosen one to a local path, and lets
 * others follow changes to the list, all with the help of the storage registry.
 */
#include "app/storage_places.h"

#include <algorithm>

namespace pw::app {

std::vector<window::NetworkPlace> StoragePlacesService::places(
    const std::vector<sources::Device>& volumes) const {
  std::vector<sources::Device> mounted = volumes;
  // Devices that carry a nas value are left out before the registry sees them; the caller's list
  // is not touched.
  std::erase_if(mounted, [](const sources::Device& d) { return d.nas.has_value(); });
  std::vector<window::NetworkPlace> out;
  for (const storage::StorageLocation& location : registry_.locations(mounted)) {
    out.push_back({location.name, location.path, location.pinned});
  }
  return out;
}

platform::Task<platform::Result<std::string>> StoragePlacesService::resolve(
    window::NetworkPlace place) {
  // The pinned flag, set in places(), decides who resolves: volumes_ for unpinned places, the
  // registry for pinned ones.
  if (!place.pinned) co_return co_await volumes_.resolve(std::move(place));
  // A named argument: a braced temporary inside co_await is destroyed twice
  // by this compiler.
  storage::StorageLocation location{place.name, place.path, true};
  auto url = co_await registry_.resolve(std::move(location));
  if (!url) co_return std::unexpected(url.error());
  // Trailing slashes are cut: "/mnt/a/" gives "/mnt/a", while a lone "/" stays because of the size
  // test.
  std::string path = url->toLocalFile().toStdString();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  co_return path;
}

void StoragePlacesService::follow(QObject* context, std::function<void()> changed) {
  using R = storage::StorageConnections;
  for (auto signal : {&R::foldersChanged, &R::aliasesChanged}) {
    // With context as receiver, the connection ends when that object is destroyed, and changed is
    // not called after that.
    QObject::connect(&registry_, signal, context, changed);
  }
}

}  // namespace pw::app
