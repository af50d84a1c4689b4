/*
 * Hands out folder leases from the registry and remembers them weakly, so that a lease passed back
 * by its holder can be offered to the registry for reuse.
 */
#include "app/storage_service.h"

#include <QUrl>
#include <algorithm>

namespace pw::app {

browser::FolderLease StorageService::lease(const std::string& origin,
                                           const browser::FolderLease& retaining) {
  std::erase_if(handed_, [](const auto& held) { return held.expired(); });
  std::shared_ptr<storage::FolderShortcut> current;
  for (const auto& held : handed_) {
    auto shortcut = held.lock();
    // Comparing addresses recovers the FolderShortcut behind the retained lease. If none matches,
    // current stays null and the registry is asked without one.
    if (shortcut && retaining && shortcut.get() == retaining.get()) current = std::move(shortcut);
  }
  QUrl url = origin.empty() ? QUrl() : QUrl::fromLocalFile(QString::fromStdString(origin));
  std::shared_ptr<storage::FolderShortcut> next = registry_.lease(url, current);
  if (!next) return nullptr;
  // A lease that came back unchanged is already in the list, so it is not added twice.
  if (next != current) handed_.push_back(next);
  return next;
}

}  // namespace pw::app
