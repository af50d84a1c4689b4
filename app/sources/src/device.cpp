/*
 * Turns the mounted volumes into devices sorted by root and finds the device a path lies on. The
 * volumes are read in the background, and the resulting list has a device for "/" in every case,
 * so a lookup can fall back on it. One table ties the storage kinds to their raw text and symbol,
 * which keeps the conversions in step.
 */
#include "sources/device.h"

#include <algorithm>
#include <functional>

namespace pw::sources {

using platform::Result;
using platform::Task;

namespace {

struct KindRow {
  StorageKind kind;
  const char* raw;
  const char* symbol;
};

constexpr KindRow kKinds[] = {{StorageKind::mac, "mac", "internaldrive"},
                              {StorageKind::external, "external", "externaldrive"},
                              {StorageKind::network, "network", "server.rack"}};

const KindRow& rowOf(StorageKind kind) {
  for (const auto& row : kKinds) {
    if (row.kind == kind) return row;
  }
  // A kind without a row passes for mac instead of failing.
  return kKinds[0];
}

}  // namespace

const char* rawValue(StorageKind kind) { return rowOf(kind).raw; }

const char* symbol(StorageKind kind) { return rowOf(kind).symbol; }

std::optional<StorageKind> storageKindFrom(std::string_view raw) {
  for (const auto& row : kKinds) {
    if (raw == row.raw) return row.kind;
  }
  return std::nullopt;
}

StorageKind storageKindOf(platform::VolumeKind kind) {
  switch (kind) {
    case platform::VolumeKind::external:
      return StorageKind::external;
    case platform::VolumeKind::network:
      return StorageKind::network;
    case platform::VolumeKind::internal:
      break;
  }
  return StorageKind::mac;
}

// This spelling, upper case without braces, keys the NAS secrets and names the NAS cache files, so
// changing it would cut off the ones already stored.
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
    devices.push_back(
        Device{v.name, storageKindOf(v.kind), v.root, std::nullopt, v.uuid, std::nullopt});
  }
  // With no "/" among the volumes, the startup device is added before sorting, so that it takes
  // its place by root like the others.
  if (std::none_of(devices.begin(), devices.end(), [](const Device& d) { return d.root == "/"; })) {
    devices.push_back(startup());
  }
  std::stable_sort(devices.begin(), devices.end(),
                   [](const Device& a, const Device& b) { return a.root < b.root; });
  return devices;
}

// The pointer is used in the background and must stay valid until the task ends. A failed listing
// is not passed on: the caller gets the startup device alone.
Task<Result<std::vector<Device>>> Device::mounted(platform::Volumes* volumes) {
  auto read = [volumes](const platform::Cancellation&) -> Result<std::vector<Device>> {
    if (volumes != nullptr) {
      auto listed = volumes->read();
      if (!listed) return std::vector<Device>{startup()};
      return fromVolumes(*listed);
    }
    auto table = readMountTable();
    if (!table) return std::vector<Device>{startup()};
    return fromVolumes(table->volumes());
  };
  co_return co_await platform::runInBackground(read);
}

Device Device::containing(const std::string& path, const std::vector<Device>& devices) {
  const Device* best = nullptr;
  for (const auto& d : devices) {
    // The character after the root must be a slash, so "/media/usb" doesn't claim "/media/usb2/a".
    // Of the roots that match, the longest wins: "/media/usb" beats "/" for "/media/usb/a".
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
  // A flag goes in ahead of each optional value, so a missing one still changes the hash.
  mix(d.sourceID ? 1 : 0);
  if (d.sourceID) mix(qHash(*d.sourceID));
  mix(d.volumeID ? 1 : 0);
  if (d.volumeID) mix(text(*d.volumeID));
  mix(d.nas ? 1 : 0);
  // Only these three fields of the NAS location count. Devices that differ elsewhere in it may
  // collide, which a hash allows.
  if (d.nas) {
    mix(qHash(d.nas->id));
    mix(text(d.nas->endpoint));
    mix(text(d.nas->share));
  }
  return h;
}

}  // namespace pw::sources
