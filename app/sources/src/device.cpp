#include "sources/device.h"

#include <algorithm>
#include <functional>

namespace pw::sources {

using platform::Result;
using platform::Task;

const char* rawValue(StorageKind kind) {
  switch (kind) {
    case StorageKind::mac:
      return "mac";
    case StorageKind::external:
      return "external";
    case StorageKind::network:
      return "network";
  }
  return "mac";
}

std::optional<StorageKind> storageKindFrom(std::string_view raw) {
  for (auto kind : {StorageKind::mac, StorageKind::external, StorageKind::network}) {
    if (raw == rawValue(kind)) return kind;
  }
  return std::nullopt;
}

const char* symbol(StorageKind kind) {
  switch (kind) {
    case StorageKind::mac:
      return "internaldrive";
    case StorageKind::external:
      return "externaldrive";
    case StorageKind::network:
      return "server.rack";
  }
  return "internaldrive";
}

std::string idText(const QUuid& id) {
  return id.toString(QUuid::WithoutBraces).toUpper().toStdString();
}

const Device& Device::startup() {
  static const Device device{"计算机",     StorageKind::mac, "/",
                             std::nullopt, std::nullopt,     std::nullopt};
  return device;
}

std::vector<Device> Device::fromVolumes(const std::vector<platform::Volume>& volumes) {
  std::vector<Device> devices;
  for (const auto& v : volumes) {
    StorageKind kind = StorageKind::mac;
    if (v.kind == platform::VolumeKind::external) kind = StorageKind::external;
    if (v.kind == platform::VolumeKind::network) kind = StorageKind::network;
    devices.push_back(Device{v.name, kind, v.root, std::nullopt, v.uuid, std::nullopt});
  }
  if (std::none_of(devices.begin(), devices.end(), [](const Device& d) { return d.root == "/"; })) {
    devices.push_back(startup());
  }
  std::stable_sort(devices.begin(), devices.end(),
                   [](const Device& a, const Device& b) { return a.root < b.root; });
  return devices;
}

Task<Result<std::vector<Device>>> Device::mounted() {
  auto read = [](const platform::Cancellation&) -> Result<std::vector<Device>> {
    auto table = readMountTable();
    if (!table) return std::vector<Device>{startup()};
    return fromVolumes(table->volumes());
  };
  co_return co_await platform::runInBackground(read);
}

Device Device::containing(const std::string& path, const std::vector<Device>& devices) {
  const Device* best = nullptr;
  for (const auto& d : devices) {
    bool contains =
        d.root == "/" || d.root == path ||
        (path.size() > d.root.size() && path.starts_with(d.root) && path[d.root.size()] == '/');
    if (contains && (best == nullptr || d.root.size() > best->root.size())) best = &d;
  }
  return best ? *best : startup();
}

platform::Result<platform::MountTable> readMountTable() {
  platform::SystemBlockDevices disks;
  return platform::MountTable::read(disks);
}

size_t DeviceHash::operator()(const Device& d) const {
  size_t h = 0;
  auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  std::hash<std::string> text;
  mix(text(d.rawValue));
  mix(static_cast<size_t>(d.kind));
  mix(text(d.root));
  mix(d.sourceID ? 1 : 0);
  if (d.sourceID) mix(qHash(*d.sourceID));
  mix(d.volumeID ? 1 : 0);
  if (d.volumeID) mix(text(*d.volumeID));
  mix(d.nas ? 1 : 0);
  if (d.nas) {
    mix(qHash(d.nas->id));
    mix(text(d.nas->endpoint));
    mix(text(d.nas->share));
  }
  return h;
}

}  // namespace pw::sources
