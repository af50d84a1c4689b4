// Volumes a test fills and changes by hand, in place of the system's.
#pragma once

#include <mutex>
#include <vector>

#include "platform/volumes.h"

namespace pw::platform {

// Volumes set by a test; set() replaces them and signals the change.
class FakeVolumes final : public Volumes {
 public:
  using Volumes::Volumes;
  Result<std::vector<Volume>> read() override {
    std::lock_guard lock(mutex_);
    return volumes_;
  }
  void set(std::vector<Volume> volumes) {
    {
      std::lock_guard lock(mutex_);
      volumes_ = std::move(volumes);
    }
    emit changed();
  }

 private:
  std::mutex mutex_;  // guards volumes_
  std::vector<Volume> volumes_;
};

}  // namespace pw::platform
