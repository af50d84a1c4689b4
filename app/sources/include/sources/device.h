// Where files live, as the front end sees it: a mounted volume, a search
// location standing for a saved folder, or a NAS share. Plain values.
#pragma once

#include <QUuid>
#include <optional>
#include <string>
#include <vector>

#include "platform/mounts.h"
#include "platform/runtime/task.h"
#include "platform/volumes.h"
#include "sources/nas_location.h"

namespace pw::sources {

enum class StorageKind { mac, external, network };

// "mac", "external", "network": the stored form.
const char* rawValue(StorageKind kind);
// The kind of a stored raw value; none for any other text (case matters).
std::optional<StorageKind> storageKindFrom(std::string_view raw);
// The symbol name: "internaldrive", "externaldrive", "server.rack".
const char* symbol(StorageKind kind);

// The storage kind of a volume: internal is mac.
StorageKind storageKindOf(platform::VolumeKind kind);

// The canonical upper-case text of an id (36 characters).
std::string idText(const QUuid& id);

struct Device {
  std::string rawValue;  // display name
  StorageKind kind = StorageKind::mac;
  std::string root;  // absolute, no trailing slash ("/" for the computer)
  std::optional<QUuid> sourceID;
  std::optional<std::string> volumeID;
  std::optional<NASLocation> nas;

  bool isLocal() const { return kind != StorageKind::network; }
  const char* symbol() const { return sources::symbol(kind); }
  friend bool operator==(const Device&, const Device&) = default;

  // The computer's own file system: "计算机", mac, "/".
  static const Device& startup();

  // The devices of the visible volumes: sorted by root (stable, byte order),
  // with the startup device added when no volume has the root "/".
  static std::vector<Device> fromVolumes(const std::vector<platform::Volume>& volumes);

  // Reads `volumes` (the system's when none) on the background pool; an
  // unreadable table gives the startup device alone. Cancelled with the
  // awaiting task. `volumes` must outlive the call.
  static platform::Task<platform::Result<std::vector<Device>>> mounted(
      platform::Volumes* volumes = nullptr);

  // The device whose root contains `path` (whole components, links not
  // resolved): the longest root, the first listed among equals; the startup
  // device when none does.
  static Device containing(const std::string& path, const std::vector<Device>& devices);
};

// The system's mount table now; blocking.
platform::Result<platform::MountTable> readMountTable();

struct DeviceHash {
  size_t operator()(const Device& device) const;
};

}  // namespace pw::sources
