/*
 * Builds the volume list from a fresh mount table on each read, and forwards the monitor's signal
 * so that listeners know when to read again.
 */
#include "platform/volumes.h"

namespace pw::platform {

SystemVolumes::SystemVolumes(QObject* parent)
    : Volumes(parent), monitor_(new MountMonitor("/proc/self/mountinfo", this)) {
  connect(monitor_, &MountMonitor::changed, this, &Volumes::changed);
}

Result<std::vector<Volume>> SystemVolumes::read() {
  auto table = MountTable::read(devices_);
  if (!table) return std::unexpected(table.error());
  return table->volumes();
}

}  // namespace pw::platform
