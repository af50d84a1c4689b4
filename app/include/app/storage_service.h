// The windows' view of the storage registry: the reconnection loop and the
// pinned-folder shortcuts a window holds while it works under one. The
// storage sheet reaches the registry itself through registry().
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "storage/storage_connections.h"
#include "window/services.h"

namespace pw::app {

class StorageService final : public window::StorageConnections {
 public:
  explicit StorageService(storage::StorageConnections& registry) : registry_(registry) {}

  storage::StorageConnections& registry() { return registry_; }

  void scheduleReconnect() override { registry_.scheduleReconnect(); }
  // The shortcut of the innermost pinned folder covering `origin` (a local
  // path), or `retaining` while it still covers it. A lease this service did
  // not hand out is not trusted as a shortcut and is replaced.
  browser::FolderLease lease(const std::string& origin,
                             const browser::FolderLease& retaining) override;

 private:
  storage::StorageConnections& registry_;
  // The shortcuts handed out and still held by some window.
  std::vector<std::weak_ptr<storage::FolderShortcut>> handed_;
};

}  // namespace pw::app
