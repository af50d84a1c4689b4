// The mounted volumes as a source the front end reads and watches: the
// system's (the mount table, re-read when mountinfo signals a change), or in
// tests a fake filled and changed by hand (platform/testing/doubles).
#pragma once

#include <QObject>
#include <memory>
#include <vector>

#include "platform/error.h"
#include "platform/mounts.h"

namespace pw::platform {

class Volumes : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  // The visible volumes now. Blocking (may read the mount table and probe
  // block devices): call it off the main thread. Any thread.
  virtual Result<std::vector<Volume>> read() = 0;

 signals:
  // The set of mounts changed (main thread).
  void changed();
};

// The running system's volumes. Make it on the main thread.
class SystemVolumes final : public Volumes {
 public:
  explicit SystemVolumes(QObject* parent = nullptr);
  Result<std::vector<Volume>> read() override;

 private:
  MountMonitor* monitor_;
  SystemBlockDevices devices_;  // holds nothing between probes: any thread
};

}  // namespace pw::platform
