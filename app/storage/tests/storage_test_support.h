// A registry over an in-memory settings store, a fake mount service, a
// manual clock and volumes and power flags set by the test.
#pragma once

#include <atomic>
#include <memory>

#include "fake_mount_service.h"
#include "platform/runtime/clock.h"
#include "platform/settings_store.h"
#include "storage/storage_connections.h"
#include "test_support.h"

namespace pw::storage::testing {

// Lets queued events and background replies run for a short while.
inline void settle() {
  for (int i = 0; i < 20; ++i) QTest::qWait(2);
}

struct Rig {
  // A loop cancelled when its registry went still has its wake-up queued,
  // and that touches the clock: let it run while the clock lives.
  ~Rig() { settle(); }
  platform::SettingsStore settings{""};
  FakeMountService mounts;
  platform::ManualClock clock;
  std::vector<sources::Device> devices;
  std::atomic<bool> lowPower = false;
  int volumeReads = 0;

  StorageEnvironment environment() {
    return StorageEnvironment{
        settings, mounts, clock,
        [this]() -> platform::Task<platform::Result<std::vector<sources::Device>>> {
          ++volumeReads;
          co_return devices;
        },
        [this] { return lowPower.load(); }};
  }
  std::unique_ptr<StorageConnections> make() {
    platform::testing::coreApplication();
    return std::make_unique<StorageConnections>(environment());
  }
};

inline ServerAddress address(const char* text) { return *ServerAddress::parse(text); }

inline sources::Device networkDevice(std::string name, std::string root) {
  sources::Device d;
  d.rawValue = std::move(name);
  d.kind = sources::StorageKind::network;
  d.root = std::move(root);
  return d;
}

}  // namespace pw::storage::testing
