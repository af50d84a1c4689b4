// The sidebar's pinned folders as the window's context menus and sidebar
// change them.
#include <algorithm>

#include "window/browser_controller.h"
#include "window/frame_views.h"
#include "window/preferences.h"

namespace pw::window {

void BrowserController::moveShortcut(const std::string& path, std::optional<int> offset) {
  std::vector<std::string> list = sidebarShortcuts();
  const auto at = static_cast<int64_t>(std::find(list.begin(), list.end(), path) - list.begin());
  std::erase(list, path);
  if (offset) {
    const int64_t to = std::clamp<int64_t>(at + *offset, 0, static_cast<int64_t>(list.size()));
    list.insert(list.begin() + to, path);
  }
  state_.places = pinnedFoldersValue(list);
  // Every window hears of the change through the store, this one included.
  (void)services_.settings.set(keys::sidebarPlaces, state_.places);
  touch();
}

}  // namespace pw::window
